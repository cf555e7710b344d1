"""A key that a dict reader does not know (a misspelt optional switch above
all, which would otherwise leave its default in force) is refused with a
ValueError naming the key, the dict it was found in and the nearest accepted
key, before anything in the scene changes; the complete requests of every
reader are still taken."""
import math
import re

import numpy as np
import pytest

import _engine_cpu as cpu
from lavapipe import sampling_shader, skip_unless_lavapipe
from optix_platform import PROGRAMS, SAMPLING_PTX
from plant_process_cases import SCENE_CASES, physiology, spectral
from test_joint_thermo_physiology import joint_request
from test_scene_plant_processes import NO_NORMALS, scene_of, square
from test_sif_processes import finalisation_request, leaf_samples, mesh_request
from test_turbid_domains import config, two_owner_request
from test_turbid_stages import (Canopy, energy_balance_request, physiology_stage_request, radiation_request)


def refusal(key, place, nearest=None):
    """The whole message, as a regex."""
    text = f"unknown key '{key}' in the {place}"
    if nearest is not None:
        text += f"; did you mean '{nearest}'?"
    return "^" + re.escape(text) + "$"


def misspelt(d, key, wrong):
    """`d` with `key` renamed to `wrong` (its value kept)."""
    out = {k: v for k, v in d.items() if k != key}
    out[wrong] = d[key]
    return out


class Cpu:
    name = "cpu"

    def scene(self):
        return cpu.EmbreeSceneManager()

    def process(self, name, scene, request_):
        return getattr(cpu, name + "_cpu")(scene, request_)

    def build_domain(self, scene, request_, cfg):
        return cpu._build_turbid_domain_embree(scene, request_, cfg)

    def residency(self, scene):
        return cpu._debug_turbid_residency_embree(scene)


class Vulkan:
    name = "vk"

    def __init__(self, build_dir):
        skip_unless_lavapipe()
        self.vk = pytest.importorskip("_engine_vk")
        self.shader = str(build_dir / "python" / "shaders" / "trace_closest.spv")
        self.context = self.vk.VulkanContext()

    def scene(self):
        return self.vk.VulkanSceneManager(self.context, self.shader)

    def process(self, name, scene, request_):
        return getattr(self.vk, name + "_vulkan")(scene, request_)

    def build_domain(self, scene, request_, cfg):
        return self.vk._build_turbid_domain_vulkan(self.context, scene, sampling_shader(self.shader), request_, cfg)

    def residency(self, scene):
        return self.vk._debug_turbid_residency_vulkan(scene)


class Cuda:
    name = "cuda"
    WITHOUT_SCENE = ("solve_physiology", "assemble_sif_source", "assemble_mesh_sif_source")

    def __init__(self):
        self.cu = pytest.importorskip("_engine_cuda")
        self.context = self.cu.OptiXContext()
        self.sim = self.cu.Simulator(self.context, PROGRAMS)

    def scene(self):
        s = self.cu.SceneManager(self.context)
        s.set_populate_primitive_soa(True)
        return s

    def process(self, name, scene, request_):
        function = getattr(self.cu, name + "_optix")
        return function(self.sim, request_) if name in self.WITHOUT_SCENE else function(self.sim, scene, request_)

    def build_domain(self, scene, request_, cfg):
        return self.cu._build_turbid_domain_optix(self.context, scene, SAMPLING_PTX, request_, cfg)

    def residency(self, scene):
        return self.cu._debug_turbid_residency_optix(scene)


@pytest.fixture(scope="module", params=["cpu", "vk", "cuda"])
def module(request):
    if request.param == "cpu":
        return Cpu()
    if request.param == "vk":
        return Vulkan(request.getfixturevalue("build_dir"))
    return Cuda()


# --- plant processes and SIF ----------------------------------------------------------

RNG = np.random.default_rng(83)
# function, a complete request (every optional key given), the dict's name, a
# key of it and its misspelling
PROCESS_CASES = [
    ("solve_physiology", physiology(RNG, energy=True, n=3), "physiology request",
     "dynamic_energy_balance", "dynamic_energy_balanse"),
    ("execute_photosynthesis_process_static", spectral(RNG, n=4, selection=True), "photosynthesis process request",
     "oxygen", "oxigen"),
    ("extract_absorbed_par", spectral(RNG, n=4, material=None, selection=True), "absorbed PAR request",
     "absorption_partition_valid", "absorption_partition_valis"),
    ("finalize_sif_process", dict(finalisation_request(np.random.default_rng(1), n=6), element_phi_f=np.linspace(0, 1, 6)),
     "SIF process request", "element_phi_f", "element_phif"),
    ("assemble_sif_source", leaf_samples(np.random.default_rng(2), per_instance=(20, 10))[0], "SIF assembly request",
     "cell_stride", "cell_strides"),
    ("assemble_mesh_sif_source", mesh_request(np.random.default_rng(3), n=5), "mesh SIF request",
     "backward_matrices", "backwards_matrices"),
]


@pytest.mark.parametrize("name, request_, place, key, wrong", PROCESS_CASES, ids=[c[0] for c in PROCESS_CASES])
def test_a_misspelt_process_key_is_refused_with_the_nearest_key_and_the_whole_request_is_taken(
        module, name, request_, place, key, wrong):
    scene = module.scene()
    if name == "finalize_sif_process":
        from plant_process_cases import gate
        gate(scene, "sif")
    complete = module.process(name, scene, request_)
    with pytest.raises(ValueError, match=refusal(wrong, place, key)):
        module.process(name, scene, misspelt(request_, key, wrong))
    # A key no field resembles is refused without a suggestion.
    with pytest.raises(ValueError, match=refusal("_execution", place)):
        module.process(name, scene, dict(request_, _execution=complete["_execution"]))


def test_the_misspelt_energy_balance_switch_no_longer_runs_without_the_energy_balance():
    # The case: the misspelling used to return An and gs of a run without it.
    r = physiology(np.random.default_rng(5), energy=True, n=2)
    with pytest.raises(ValueError, match="did you mean 'dynamic_energy_balance'"):
        cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), misspelt(r, "dynamic_energy_balance",
                                                                     "dynamic_energy_balanse"))
    assert "temperature" in cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), r)["payload"]


SCENE_PROCESS_CASES = [
    ("traced", "energy-balance process request", "sw_diffuse_radiance", "sw_diffuse_radiace"),
    ("canopy", "dynamic photosynthesis request", "physiology_tolerance", "physiology_tolerence"),
]


@pytest.mark.parametrize("case, place, key, wrong", SCENE_PROCESS_CASES, ids=[c[0] for c in SCENE_PROCESS_CASES])
def test_a_scene_coupled_process_refuses_a_misspelt_key_before_the_scene_changes(case, place, key, wrong):
    name, meshes, request_ = SCENE_CASES[case]
    scene = scene_of(*meshes)
    before = (scene.get_primitive_temperatures().tolist(), scene.get_primitive_emissivities().tolist())
    with pytest.raises(ValueError, match=refusal(wrong, place, key)):
        getattr(cpu, name + "_cpu")(scene, misspelt(request_, key, wrong))
    assert (scene.get_primitive_temperatures().tolist(), scene.get_primitive_emissivities().tolist()) == before
    getattr(cpu, name + "_cpu")(scene, request_)


# --- Turbid domain descriptions -------------------------------------------------------

def description(**changes):
    r = two_owner_request(key=7)
    r.update(changes)
    return r


def component_misspelt(key, wrong):
    r = description()
    r["components"] = [r["components"][0], misspelt(r["components"][1], key, wrong)]
    return r


def component_with(index, **extra):
    r = description()
    r["components"] = [dict(c, **extra) if i == index else c for i, c in enumerate(r["components"])]
    return r


DOMAIN_CASES = [
    # the two component keys
    (lambda: (component_misspelt("object_to_world", "object_to_wrld"), config()),
     "object_to_wrld", "Turbid components[1]", "object_to_world"),
    (lambda: (component_with(0, closed_orientaton=1), config()),
     "closed_orientaton", "Turbid components[0]", "closed_orientation"),
    (lambda: (misspelt(description(), "domain_key", "domian_key"), config()),
     "domian_key", "Turbid description", "domain_key"),
    (lambda: (description(), misspelt(config(), "sample_budget", "samples_budget")),
     "samples_budget", "Turbid sampling config", "sample_budget"),
]


@pytest.mark.parametrize("make, wrong, place, nearest", DOMAIN_CASES, ids=[c[1] for c in DOMAIN_CASES])
def test_a_domain_build_refuses_a_misspelt_key_and_leaves_nothing_resident(module, make, wrong, place, nearest):
    scene = module.scene()
    kept = module.build_domain(scene, description(), config())
    before = module.residency(scene)
    request_, cfg = make()
    with pytest.raises(ValueError, match=refusal(wrong, place, nearest)):
        module.build_domain(scene, request_, cfg)
    assert module.residency(scene) == before
    assert kept["domain_id"] in [d["domain_id"] for d in before["domains"]]


def test_a_description_with_every_optional_key_is_built(module):
    revisions = {k: 2 for k in ("contract_revision", "domain_revision", "geometry_revision", "transport_revision",
                                "property_revision", "illumination_revision", "microclimate_revision",
                                "sampling_revision")}
    revisions["contract_revision"] = 1
    r = description(overlap_offsets=[0, 0, 0], overlap_medium_ids=[], **revisions)
    r["components"] = [dict(c, sidedness=2, closed_orientation=1, property_ids=[1, 2, 3, 4])
                       for c in r["components"]]
    built = module.build_domain(module.scene(), r, config())
    assert built["domain_key"] == 7


# --- Turbid stage requests (one parser serves the three modules) --------------------

@pytest.fixture(scope="module")
def canopy():
    return Canopy(1.0, budget=64)


def stage_state(c):
    return (cpu._debug_turbid_state_residency_embree(c.scene), cpu._debug_turbid_residency_embree(c.scene))


def owner_misspelt(req, key, wrong):
    return dict(req, owners=[misspelt(req["owners"][0], key, wrong)])


STAGE_CASES = [
    ("radiation", lambda c, t: misspelt(radiation_request(c), "rays_per_sample", "ray_per_sample"),
     "ray_per_sample", "Turbid radiation request", "rays_per_sample"),
    ("radiation", lambda c, t: owner_misspelt(radiation_request(c), "back_reflectance", "back_reflectence"),
     "back_reflectence", "Turbid radiation request owners[0]", "back_reflectance"),
    ("energy_balance", lambda c, t: misspelt(energy_balance_request(c, t), "newton_tolerance", "newton_tolerence"),
     "newton_tolerence", "Turbid energy-balance request", "newton_tolerance"),
    ("energy_balance", lambda c, t: owner_misspelt(energy_balance_request(c, t), "ground_heat_fraction",
                                                   "ground_heat_fractoin"),
     "ground_heat_fractoin", "Turbid energy-balance request owners[0]", "ground_heat_fraction"),
    ("static_physiology", lambda c, t: misspelt(physiology_stage_request(t), "tolerance", "tolerence"),
     "tolerence", "Turbid static physiology request", "tolerance"),
    ("static_physiology", lambda c, t: owner_misspelt(physiology_stage_request(t), "vapor_pressure",
                                                      "vapour_pressure"),
     "vapour_pressure", "Turbid static physiology request owners[0]", "vapor_pressure"),
]


@pytest.mark.parametrize("stage, make, wrong, place, nearest", STAGE_CASES, ids=[c[2] for c in STAGE_CASES])
def test_a_stage_refuses_a_misspelt_key_before_the_scene_changes(canopy, stage, make, wrong, place, nearest):
    c = canopy
    token = cpu._execute_turbid_radiation_field_embree(c.scene, c.domain, radiation_request(c, rays=1))["state_token"]
    before = stage_state(c)
    function = getattr(cpu, f"_execute_turbid_{'radiation_field' if stage == 'radiation' else stage}_embree")
    with pytest.raises(ValueError, match=refusal(wrong, place, nearest)):
        function(c.scene, c.domain, make(c, token))
    assert stage_state(c) == before
    # The complete request runs; the source token is a result dict, whose extra keys are taken.
    complete = make(c, token)
    complete = {(nearest if k == wrong else k): v for k, v in complete.items()}
    if "owners" in complete:
        complete["owners"] = [{(nearest if k == wrong else k): v for k, v in o.items()} for o in complete["owners"]]
    if stage == "energy_balance":
        complete["max_iterations"] = 1
    function(c.scene, c.domain, complete)


# --- joint thermo-physiology ----------------------------------------------------------

@pytest.mark.parametrize("edit, wrong, place, nearest", [
    (lambda r: misspelt(r, "rays_per_element", "ray_per_element"), "ray_per_element",
     "joint thermo-physiology request", "rays_per_element"),
    (lambda r: misspelt(r, "initial_temperature", "initial_temprature"), "initial_temprature",
     "joint thermo-physiology request", "initial_temperature"),
    (lambda r: dict(r, microclimate=misspelt(r["microclimate"], "wind_speed", "windspeed")), "windspeed",
     "joint thermo-physiology microclimate", "wind_speed"),
])
def test_a_joint_request_refuses_a_misspelt_key_and_changes_nothing(edit, wrong, place, nearest):
    scene = scene_of(square(0.5, 1.0))
    request_ = joint_request([{}, dict(local_index=1)])
    cpu._execute_joint_thermo_physiology_embree(scene, request_)
    before = cpu._debug_joint_thermo_physiology_embree(scene)
    with pytest.raises(ValueError, match=refusal(wrong, place, nearest)):
        cpu._execute_joint_thermo_physiology_embree(scene, edit(request_))
    assert cpu._debug_joint_thermo_physiology_embree(scene) == before


# --- other dict readers ---------------------------------------------------------------

def test_water_lidar_parameters_refuse_a_misspelt_optional_key():
    with pytest.raises(ValueError, match=refusal("water_depth", "water LiDAR parameters", "water_depth_m")):
        cpu._debug_homogeneous_water_lidar_embree({"water_depth": 5.0})


def test_a_key_that_is_not_text_is_named_by_its_repr():
    with pytest.raises(ValueError, match=r"^unknown key 3 in the physiology request \(keys are str\)$"):
        cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), {3: 1.0})


def test_the_suggestion_is_given_only_for_a_near_key():
    r = physiology(np.random.default_rng(6), n=2)
    for wrong, nearest in [("Temperature", "temperature"), ("max_iteration", "max_iterations"),
                           ("ball_berry_slop", "ball_berry_slope"), ("colour", None), ("tol", None)]:
        with pytest.raises(ValueError, match=refusal(wrong, "physiology request", nearest)):
            cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), dict(r, **{wrong: 1.0}))
    assert math.isfinite(float(cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), r)["payload"]["an"][0]))


# --- the same stage and joint readers in every module ---------------------------------

class Hull:
    hull = 0


def built(scene):
    """`scene` with one square leaf, built: the stages and the joint solve read a built scene."""
    v, tris = square(0.5, 1.0)
    scene.add_material(0, 0, scalar_params=[0.0] * 8)
    scene.add_mesh(np.asarray(v, np.float32), NO_NORMALS, np.asarray(tris, np.int32), 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.build()
    return scene


def stage(module, kind):
    if module.name == "cpu":
        return lambda scene, domain, r: getattr(cpu, f"_execute_turbid_{kind}_embree")(scene, domain, r)
    if module.name == "vk":
        return lambda scene, domain, r: getattr(module.vk, f"_execute_turbid_{kind}_vulkan")(scene, domain, r)
    return lambda scene, domain, r: getattr(module.cu, f"_execute_turbid_{kind}_optix")(module.sim, scene, domain, r)


def joint(module, scene, r):
    if module.name == "cpu":
        return cpu._execute_joint_thermo_physiology_embree(scene, r)
    if module.name == "vk":
        return module.vk._execute_joint_thermo_physiology_vulkan(scene, r)
    return module.cu._execute_joint_thermo_physiology_optix(module.sim, scene, r)


# A token dict: the request is refused before its token is read.
TOKEN = {"state_id": 1, "domain_id": 1, "stage": "radiation"}
EVERY_MODULE_STAGE_CASES = [
    ("radiation_field", misspelt(radiation_request(Hull()), "rays_per_sample", "ray_per_sample"),
     "ray_per_sample", "Turbid radiation request", "rays_per_sample"),
    ("energy_balance", misspelt(energy_balance_request(Hull(), TOKEN), "sky_lw_radiance", "sky_lw_radience"),
     "sky_lw_radience", "Turbid energy-balance request", "sky_lw_radiance"),
    ("static_physiology", misspelt(physiology_stage_request(TOKEN), "environment_fingerprint",
                                   "enviroment_fingerprint"),
     "enviroment_fingerprint", "Turbid static physiology request", "environment_fingerprint"),
]


@pytest.mark.parametrize("kind, request_, wrong, place, nearest", EVERY_MODULE_STAGE_CASES,
                         ids=[c[0] for c in EVERY_MODULE_STAGE_CASES])
def test_every_module_refuses_a_misspelt_stage_key_and_keeps_its_domain(module, kind, request_, wrong, place,
                                                                        nearest):
    scene = built(module.scene())
    domain = module.build_domain(scene, description(), config())["domain_id"]
    before = module.residency(scene)
    with pytest.raises(ValueError, match=refusal(wrong, place, nearest)):
        stage(module, kind)(scene, domain, request_)
    assert module.residency(scene) == before


def test_every_module_refuses_a_misspelt_joint_key(module):
    r = joint_request([{}])
    with pytest.raises(ValueError, match=refusal("max_iteration", "joint thermo-physiology request",
                                                 "max_iterations")):
        joint(module, built(module.scene()), misspelt(r, "max_iterations", "max_iteration"))


def relation_table(req):
    from turbid_relation_scenes import relations_of
    return relations_of([req], [0] * len(req["components"]))


BATCH_CASES = [
    (lambda req: [{"request": req, "config": config(), "scene_relation": relation_table(req)}],
     "scene_relation", "Turbid batch item 0", "scene_relations"),
    (lambda req: [{"request": req, "config": config(),
                   "scene_relations": misspelt(relation_table(req), "relation_revision", "relations_revision")}],
     "relations_revision", "Turbid scene relations", "relation_revision"),
    (lambda req: [{"request": req, "config": config(),
                   "scene_relations": dict(relation_table(req), parts=[
                       misspelt(p, "backend_instance_id", "backend_instance") for p in relation_table(req)["parts"]])}],
     "backend_instance", "Turbid scene relations parts[0]", "backend_instance_id"),
]


@pytest.mark.parametrize("make, wrong, place, nearest", BATCH_CASES, ids=[c[1] for c in BATCH_CASES])
def test_a_batch_build_refuses_a_misspelt_item_or_relation_key(make, wrong, place, nearest):
    scene = built(cpu.EmbreeSceneManager())
    req = description()
    before = (cpu._debug_turbid_residency_embree(scene), cpu._debug_turbid_scene_relations_embree(scene))
    with pytest.raises(ValueError, match=refusal(wrong, place, nearest)):
        cpu._build_turbid_domains_embree(scene, make(req))
    assert (cpu._debug_turbid_residency_embree(scene), cpu._debug_turbid_scene_relations_embree(scene)) == before
    # Spelt right, the same batch is taken as far as its keys go.
    try:
        cpu._build_turbid_domains_embree(scene, [{"request": req, "config": config(),
                                                  "scene_relations": relation_table(req)}])
    except ValueError as e:
        assert "unknown key" not in str(e)


def survey_module(module):
    return cpu if module.name == "cpu" else module.vk if module.name == "vk" else module.cu


def survey_declaration(**changes):
    from test_lidar_survey import declaration, waypoint
    d = declaration(legs=[waypoint(0.0, 0.0), waypoint(10.0, 0.0)])
    d.update(changes)
    return d


SURVEY_CASES = [
    (lambda d: misspelt(d, "scene_depth", "scene_deph"), "scene_deph", "LiDAR survey declaration", "scene_depth"),
    (lambda d: dict(d, scanner=misspelt(d["scanner"], "scan_freq", "scan_frequency")), "scan_frequency",
     "LiDAR survey scanner", None),
    (lambda d: dict(d, platform=misspelt(d["platform"], "altitude", "altitde")), "altitde",
     "LiDAR survey platform", "altitude"),
    (lambda d: dict(d, legs=[d["legs"][0], misspelt(d["legs"][1], "active", "actve")]), "actve",
     "LiDAR survey legs[1]", "active"),
]


@pytest.mark.parametrize("edit, wrong, place, nearest", SURVEY_CASES, ids=[c[1] for c in SURVEY_CASES])
def test_every_module_refuses_a_misspelt_survey_key(module, edit, wrong, place, nearest):
    m = survey_module(module)
    assert m.compile_lidar_survey(survey_declaration())["pulses"].shape[0] > 0
    with pytest.raises(ValueError, match=refusal(wrong, place, nearest)):
        m.compile_lidar_survey(edit(survey_declaration()))
