"""Dict inputs say what to pass. Each dict-taking entry is fed a valid dict
lacking each required key in turn (nested dicts and list items included):
the KeyError names the key, the type it wants and the dict it belongs to.
A value of the wrong type names the key and the dict after the binding's
own text. Field-program mismatches and unknown identifiers name what was
given and what is accepted."""
import copy
import functools
import os

import numpy as np
import pytest

import _engine_cpu as cpu
import _engine_cuda
import _engine_vk
import test_joint_thermo_physiology as joint
import test_lidar_survey as survey
import test_plant_processes as plant
import test_scene_plant_processes as scene_plant
import test_sif_processes as sif
import test_turbid_domains as turbid_domains
import test_turbid_states as turbid_states


def paths(d, prefix=()):
    """The path of every key of `d`, of its nested dicts and of the first item of its lists of dicts."""
    for key, value in d.items():
        yield prefix + (key,)
        if isinstance(value, dict):
            yield from paths(value, prefix + (key,))
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            yield from paths(value[0], prefix + (key, 0))


def changed(d, path, value=None, remove=False):
    out = copy.deepcopy(d)
    holder = out
    for step in path[:-1]:
        holder = holder[step]
    if remove:
        del holder[path[-1]]
    else:
        holder[path[-1]] = value
    return out


def wrong_value(value):
    """A value of another type than the valid one, that no conversion accepts."""
    if isinstance(value, str):
        return 1.5
    if value is None or isinstance(value, (bool, int, float, np.generic)):
        return "x"
    if isinstance(value, (np.ndarray, list, tuple)) and np.asarray(value).dtype.kind in "biuf":
        return "x"
    return None


class Entry:
    """One dict-taking function, a valid dict for it, and how it words its dicts.

    names maps a path prefix (without the key) to the dict's name in messages;
    optional lists keys that may be left out; untyped lists keys whose wrong
    type is refused by a check of their own (fixed messages that name the key)."""

    def __init__(self, id, call, valid, names, optional=(), untyped=(), within=()):
        self.id, self.call, self.valid, self.names = id, call, valid, names
        self.optional, self.untyped, self.within = set(optional), set(untyped), within

    def paths(self):
        """The key paths this entry is checked on (those under `within` when it is given)."""
        return [p for p in paths(self.valid) if p[:len(self.within)] == self.within and p != self.within]

    def dict_name(self, path):
        return self.names[path[:-1]]


def survey_entry(module):
    decl = survey.declaration(legs=[survey.waypoint(10.0, 0.0), survey.waypoint(10.0, 20.0)],
                              pulse_rate=400.0, scan_freq=100.0)
    names = {(): "LiDAR survey declaration", ("scanner",): "LiDAR survey scanner",
             ("platform",): "LiDAR survey platform", ("legs", 0): "LiDAR survey legs[0]"}
    return Entry(f"compile_lidar_survey[{module.__name__}]", module.compile_lidar_survey, decl, names)


@functools.cache
def state_token():
    """A scene holding one Turbid state, and the state's token (a token is valid in its own scene only)."""
    scene = cpu.EmbreeSceneManager()
    domain_id = turbid_states.domain(scene)
    return scene, turbid_states.build(scene, domain_id, turbid_states.values(2 * turbid_states.BUDGET))


def validate_token(token):
    return turbid_states.validate(state_token()[0], token)


def build_domain(request=None, config=None):
    return turbid_domains.build(cpu.EmbreeSceneManager(), request or turbid_domains.two_owner_request(),
                                config or turbid_domains.config(budget=16))


def on_scene(make_scene, function):
    return lambda request: function(make_scene(), request)


def two_leaves():
    return scene_plant.scene_of(scene_plant.leaf(), scene_plant.leaf(z=2.0))


ENTRIES = [
    survey_entry(cpu), survey_entry(_engine_vk), survey_entry(_engine_cuda),
    Entry("solve_physiology_cpu", on_scene(cpu.EmbreeSceneManager, cpu.solve_physiology_cpu), plant.PHYS,
          {(): "physiology request"}, optional={"dynamic_energy_balance"}),
    Entry("solve_physiology_cpu[energy balance]", on_scene(cpu.EmbreeSceneManager, cpu.solve_physiology_cpu),
          dict(plant.PHYS_EB, dynamic_energy_balance=True), {(): "physiology request"},
          optional={"dynamic_energy_balance"}),
    Entry("execute_photosynthesis_process_static_cpu",
          on_scene(cpu.EmbreeSceneManager, cpu.execute_photosynthesis_process_static_cpu), plant.STATIC,
          {(): "photosynthesis process request"}, untyped={"formulation"},
          optional={"selected_absorbed_top", "selected_absorbed_bottom", "selected_absorbed_direct",
                    "absorption_partition_valid"}),
    Entry("extract_absorbed_par_cpu", on_scene(cpu.EmbreeSceneManager, cpu.extract_absorbed_par_cpu), plant.PAR,
          {(): "absorbed PAR request"},
          optional={"selected_absorbed_top", "selected_absorbed_bottom", "selected_absorbed_direct",
                    "absorption_partition_valid"}),
    Entry("execute_energy_balance_process_cpu", on_scene(two_leaves, cpu.execute_energy_balance_process_cpu),
          scene_plant.EB, {(): "energy-balance process request"}),
    Entry("execute_photosynthesis_process_dynamic_cpu",
          on_scene(two_leaves, cpu.execute_photosynthesis_process_dynamic_cpu), scene_plant.DP,
          {(): "dynamic photosynthesis request"}),
    Entry("finalize_sif_process_cpu", on_scene(sif.gated_scene, cpu.finalize_sif_process_cpu), sif.FIN,
          {(): "SIF process request"},
          optional={"selected_absorbed_top", "selected_absorbed_bottom", "absorption_partition_valid",
                    "element_phi_f"}),
    Entry("assemble_sif_source_cpu", on_scene(sif.gated_scene, cpu.assemble_sif_source_cpu), sif.ASM,
          {(): "SIF assembly request"}),
    Entry("assemble_mesh_sif_source_cpu", on_scene(sif.gated_scene, cpu.assemble_mesh_sif_source_cpu), sif.MESH,
          {(): "mesh SIF request"}),
    Entry("execute_joint_thermo_physiology_cpu",
          on_scene(lambda: joint.scene_of(joint.square(0.5, 1.0)), joint.execute),
          joint.joint_request([{}, dict(local_index=1)]),
          {(): "joint thermo-physiology request", ("microclimate",): "joint thermo-physiology microclimate"},
          # Arrays of a wrong kind fail the array check, whose message names the key.
          untyped={key for key, value in joint.joint_request([{}]).items() if isinstance(value, np.ndarray)}),
    Entry("_build_turbid_domain_embree[config]", lambda c: build_domain(config=c), turbid_domains.config(budget=16),
          {(): "Turbid sampling config"}),
    # The components of a Turbid description; its arrays and offset tables have checks of their own.
    Entry("_build_turbid_domain_embree[components]", lambda r: build_domain(request=r),
          turbid_domains.two_owner_request(), {("components", 0): "Turbid components[0]"}, within=("components", 0),
          optional={"object_to_world", "bounds_min", "bounds_max"},
          untyped={"object_to_world", "bounds_min", "bounds_max"}),
    # The token of a result dict: the result's own keys are not read; the fingerprint goes through int().
    Entry("_validate_turbid_state_token_embree", validate_token, state_token()[1], {(): "Turbid state token"},
          optional={"scientific_fingerprint", "backend", "workflow", "executor", "native"},
          untyped={"scientific_fingerprint", "backend", "workflow", "executor", "native"}),
]


def missing_key_cases():
    for entry in ENTRIES:
        for path in entry.paths():
            if path[-1] not in entry.optional:
                yield pytest.param(entry, path, id=f"{entry.id}-{'.'.join(map(str, path))}")


def wrong_type_cases():
    for entry in ENTRIES:
        for path in entry.paths():
            holder = entry.valid
            for step in path:
                holder = holder[step]
            if path[-1] in entry.untyped or wrong_value(holder) is None:
                continue
            yield pytest.param(entry, path, wrong_value(holder), id=f"{entry.id}-{'.'.join(map(str, path))}")


def test_the_valid_dicts_pass():
    for entry in ENTRIES:
        entry.call(copy.deepcopy(entry.valid))


@pytest.mark.parametrize("entry, path", list(missing_key_cases()))
def test_a_missing_key_names_itself_its_type_and_its_dict(entry, path):
    with pytest.raises(KeyError) as info:
        entry.call(changed(entry.valid, path, remove=True))
    message = info.value.args[0]
    assert message.startswith(f"'{path[-1]}': required key (") and \
        message.endswith(f") missing from the {entry.dict_name(path)} dict"), message


@pytest.mark.parametrize("entry, path, value", list(wrong_type_cases()))
def test_a_wrongly_typed_value_names_its_key_and_its_dict(entry, path, value):
    with pytest.raises((RuntimeError, TypeError, ValueError)) as info:
        entry.call(changed(entry.valid, path, value))
    message = str(info.value)
    assert f"'{path[-1]}' of the {entry.dict_name(path)} dict" in message, message
    assert "C++ type '?'" not in message


def test_a_wrongly_typed_scalar_keeps_the_cast_error_and_says_the_type_wanted():
    with pytest.raises(RuntimeError) as info:
        cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), dict(plant.PHYS, max_iterations=10.0))
    assert str(info.value) == ("Unable to cast Python instance of type <class 'float'>: 'max_iterations' of the "
                               "physiology request dict must be int")
    decl = survey.declaration()
    decl["scanner"]["optics"] = 3
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'int'>: 'optics' of "
                                           r"the LiDAR survey scanner dict must be str$"):
        cpu.compile_lidar_survey(decl)


@pytest.mark.parametrize("module", [cpu, _engine_vk, _engine_cuda])
@pytest.mark.parametrize("path, value, message", [
    (("platform", "kind"), "boat",
     "unknown LiDAR platform kind: boat (accepted: 'aircraft', 'uav', 'tripod', 'vehicle')"),
    (("legs",), [dict(survey.waypoint(0.0, 0.0), kind="hover")],
     "unknown LiDAR survey leg kind: hover (accepted: 'waypoint', 'scan_position')"),
])
def test_an_unknown_survey_word_lists_the_accepted_ones(module, path, value, message):
    with pytest.raises(ValueError) as info:
        module.compile_lidar_survey(changed(survey.declaration(), path, value))
    assert str(info.value) == message


def with_leaf_angles(name):
    request = turbid_domains.two_owner_request()
    request["components"][0]["leaf_angle_distribution"] = name
    return request


@pytest.mark.parametrize("call, message", [
    (lambda: build_domain(config=dict(turbid_domains.config(budget=16), quality="best")),
     "unknown Turbid sampling quality: best (accepted: 'preview', 'standard', 'high')"),
    (lambda: build_domain(request=with_leaf_angles("Spherical")),
     "unknown de Wit leaf-angle distribution: Spherical (accepted: 'spherical', 'planophile', 'erectophile', "
     "'plagiophile', 'extremophile', 'uniform')"),
    (lambda: validate_token(dict(state_token()[1], stage="Radiation")),
     "reserved Turbid workflow stage (accepted: 'generic', 'radiation', 'static_physiology', 'energy_balance')"),
], ids=["quality", "leaf angles", "stage"])
def test_an_unknown_turbid_word_lists_the_accepted_ones(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


SURFACES = "'surface.diffuse_transmitter', 'surface.lambertian', 'surface.rpv', 'surface.water'"


@pytest.mark.parametrize("surface_id", ["surface.chalk", "surface.Water", ""])
def test_an_unknown_surface_identifier_lists_the_accepted_ones(surface_id):
    scene = cpu.EmbreeSceneManager()
    with pytest.raises(ValueError) as info:
        scene.add_material(14, 0, scalar_params=[0.5], surface_id=surface_id)
    assert str(info.value) == f"unknown built-in Surface identifier: {surface_id} (accepted: {SURFACES})"
    # Nothing was added: the next material is still the first.
    assert scene.add_material(14, 0, scalar_params=[0.5], surface_id="surface.lambertian") == 0


IDENTITY = "0" * 64
# A scene without materials or media: the compiler record it agrees with.
AGREED = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
              filters=0, wraps=0, quantities=0, models=8, domains=1, requires_footprint=False, semantic_version=1,
              identity_sha256=IDENTITY)


@pytest.mark.parametrize("change, detail, values", [
    (dict(domains=3), "compiler and native event domains differ",
     "domains: the compiler gave 0x3, the scene needs 0x1"),
    (dict(profile="sampled"), "compiler and native minimum profiles differ",
     "profile: the compiler gave sampled, the scene needs constant"),
    (dict(quantities=2), "compiler and native quantities differ",
     "quantities: the compiler gave 0x2, the scene needs 0x0"),
    (dict(requires_footprint=True), "compiler and native footprint requirements differ",
     "requires_footprint: the compiler gave True, the scene needs False"),
])
def test_a_field_program_mismatch_names_the_field_and_both_values(change, detail, values):
    scene = cpu.EmbreeSceneManager()
    scene.set_field_program_requirements(**AGREED)
    cpu.extract_absorbed_par_cpu(scene, plant.PAR)
    scene.set_field_program_requirements(**dict(AGREED, **change))
    with pytest.raises(RuntimeError) as info:
        cpu.extract_absorbed_par_cpu(scene, plant.PAR)
    assert str(info.value) == (f"Field program requirement mismatch: {detail}. No fallback was performed. "
                               f"{values}.")


def test_an_unknown_field_program_word_lists_the_accepted_ones():
    scene = cpu.EmbreeSceneManager()
    with pytest.raises(RuntimeError) as info:
        scene.set_field_program_requirements(**dict(AGREED, workflow="optical"))
    assert str(info.value).endswith("No fallback was performed. workflow: accepted are 'optical_surface', "
                                    "'optical_flux', 'lidar', 'thermal_surface', 'energy_balance', 'sif'.")


F = np.float32
# Runs, stages and the joint solve of an unbuilt scene, with their workflow.
UNBUILT_CALLS = {
    "simulate_cpu": ("optical_surface", lambda s: cpu.simulate_cpu(s, spp=1)),
    "simulate_brf_cpu": ("optical_surface", lambda s: cpu.simulate_brf_cpu(s, F([0, 0, 1]), 10)),
    "simulate_forward_cpu": ("optical_surface", lambda s: cpu.simulate_forward_cpu(
        s, nx=1, ny=1, layer_heights=F([0, 1]), num_photons=10, num_bands=1)),
    "simulate_flux_cpu": ("optical_surface", lambda s: cpu.simulate_flux_cpu(s, 1, 1, 10, 1)),
    "run_energy_balance_multiband_cpu": ("optical_surface", lambda s: cpu.run_energy_balance_multiband_cpu(
        s, 1, n_samples=1, sun_irradiance=F([1]), sky_diffuse_radiance=F([0]))),
    "simulate_lidar_cpu": ("lidar", lambda s: cpu.simulate_lidar_cpu(s, F([0.5, 0.5, 2]), F([0, 0, -1]),
                                                                     np.zeros(1), 1)),
    "_execute_turbid_radiation_field_embree": ("optical_surface",
                                               lambda s: cpu._execute_turbid_radiation_field_embree(s, 1, {})),
    "_execute_joint_thermo_physiology_embree": ("optical_surface",
                                                lambda s: cpu._execute_joint_thermo_physiology_embree(s, {})),
}
# The joint solves say it in their own words.
UNBUILT = {"_execute_joint_thermo_physiology_embree": "Embree joint thermo-physiology requires a built scene. "
                                                      "No fallback was performed."}


@pytest.mark.parametrize("name", sorted(UNBUILT_CALLS))
def test_an_unbuilt_scene_is_told_to_build_before_which_field_models_it_needs(name):
    # Requirements naming RPV models for a Lambertian plane: the build is
    # what the scene lacks first; built, the mismatch is what it lacks.
    workflow, call = UNBUILT_CALLS[name]
    scene = cpu.EmbreeSceneManager()
    scene.upload_spectral_params(F([0.5, 1.0]))
    scene.add_material(14, 0, surface_id="surface.lambertian")
    scene.add_instance(scene.add_mesh(F([[0, 0, 0], [1, 0, 0], [1, 1, 0]]), np.zeros((0, 3), F),
                                      np.int32([[0, 1, 2]]), 0))
    scene.set_emitter(0, F([0, 0, 1]), 1)
    scene.set_sensor(0, 2, 2, 1.0, 1.0, np.eye(4, dtype=F).ravel())
    scene.set_field_program_requirements(**dict(AGREED, workflow=workflow, models=2))
    with pytest.raises(RuntimeError) as info:
        call(scene)
    assert str(info.value) == UNBUILT.get(name, "Embree: build the scene before tracing rays")
    scene.build()
    scene.set_field_program_requirements(**dict(AGREED, workflow=workflow, models=2))
    with pytest.raises(RuntimeError, match="^Field program requirement mismatch: compiler and native Property "
                                           "models differ"):
        call(scene)


def lambertian_triangle(scene):
    """One Lambertian triangle under a zenith sun, one band at 550 nm, unbuilt."""
    scene.set_num_bands(1)
    scene.set_thermal_mode(False, [550.0])
    scene.upload_spectral_params(F([0.5, 1.0]))
    scene.add_material(14, 0, surface_id="surface.lambertian")
    scene.add_instance(scene.add_mesh(F([[0, 0, 0], [1, 0, 0], [1, 1, 0]]), np.tile(F([0, 0, 1]), (3, 1)),
                                      np.int32([[0, 1, 2]]), 0), 0.0, 0.0, 0.0)
    scene.set_emitter(0, F([0, 0, 1]), 1)
    return scene


@pytest.mark.parametrize("call", ["_execute_turbid_radiation_field", "_execute_joint_thermo_physiology"])
@pytest.mark.parametrize("module", ["vk", "cuda"])
def test_an_unbuilt_gpu_scene_is_told_to_build_before_which_field_models_it_needs(module, call, request):
    # The Turbid stages and the joint solve of the GPU modules, as the CPU
    # module's: requirements naming RPV models, the build comes first.
    if module == "vk":
        scene = lambertian_triangle(_engine_vk.VulkanSceneManager(request.getfixturevalue("vulkan_context"),
                                                                  request.getfixturevalue("vulkan_shader")))
        word, lead = "Vulkan", ()
    else:
        context = _engine_cuda.OptiXContext()
        programs = os.path.join(os.path.dirname(_engine_cuda.__file__), "programs") + os.sep
        scene, word, lead = lambertian_triangle(_engine_cuda.SceneManager(context)), "OptiX", (
            _engine_cuda.Simulator(context, programs),)
    run = getattr({"vk": _engine_vk, "cuda": _engine_cuda}[module], call + {"vk": "_vulkan", "cuda": "_optix"}[module])
    arguments = (1, {}) if "turbid" in call else ({},)
    scene.set_field_program_requirements(**dict(AGREED, models=2))
    with pytest.raises(RuntimeError) as info:
        run(*lead, scene, *arguments)
    expected = (f"{word}: build the scene before tracing rays" if "turbid" in call else
                f"{word} joint_thermo_physiology requires a built scene. No fallback was performed.")
    assert str(info.value) == expected
