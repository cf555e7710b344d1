"""Joint thermo-physiology in the CUDA module: the same solve as the CPU
module's on the same scene (mesh leaves and terrain under a resident Turbid
canopy), Kirchhoff in an isothermal enclosure, the "residency" counts, and
atomicity: every one-shot fault and every armed corruption leaves the
generations, the published temperatures (device and host copies, and which
buffers hold them), the process StateFields and the Turbid states as they
were; a solve that does not converge publishes nothing."""
import math
from types import SimpleNamespace

import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import PROGRAMS, SAMPLING_PTX, context, fresh_platform  # noqa: F401,E402 (fixtures)
from test_cuda_turbid_stages import Canopy  # noqa: E402
from test_joint_thermo_physiology import (CLIMATE, ELEMENT, FARQUHAR, FAULTS, PRECOMMIT, SIGMA,  # noqa: E402
                                          check_energy_identities, check_sensible_heat_follows_temperature,
                                          effective_temperature, joint_request, lit_canopy_request, owner)
from test_turbid_stages import radiation_request  # noqa: E402
from turbid_stage_pairs import owner_requests  # noqa: E402
from joint_mesh_scenes import (leaves_and_terrain, leaves_and_terrain_request,  # noqa: E402
                               photosynthesising_leaf_grid)
from test_cuda_turbid_observation import ObservedCanopy  # noqa: E402

F = np.float32
TA = CLIMATE["air_temperature"]
JOINT_FUNCTIONS = ["_fail_next_joint_generation_optix", "_fail_next_joint_result_validation_optix",
                   "_fail_next_joint_thermal_stage_allocation_optix", "_debug_joint_thermo_physiology_optix",
                   "_debug_joint_thermal_publication_optix", "_debug_joint_thermal_host_publication_optix",
                   "_debug_joint_thermal_allocation_identity_optix", "_execute_joint_thermo_physiology_optix"]
RESIDENCY_KEYS = ["joint_generation", "mesh_generation", "turbid_generation", "transport_traces",
                  "iteration_dispatches", "scalar_downloads", "element_downloads"]


def lit_canopy(ctx, **kwargs):
    """The CPU joint tests' lit canopy (a slab over two ground triangles,
    primitives 0 and 1) in both modules, with a radiation state of its leaves
    in each."""
    c = Canopy(ctx, 2.0, budget=16, repetitions=2, **kwargs)
    req = radiation_request(c, sky=[5.0], rays=2)
    if c.owners > 1:
        req = owner_requests(c, req)
    c.radiation(req)
    return c


def on_cpu(c):
    """The canopy as the CPU joint helpers name it: its CPU domain."""
    return SimpleNamespace(domain=c.host_domain, hull=c.hull)


def execute(c, request):
    return cu._execute_joint_thermo_physiology_optix(c.sim, c.scene, request)


def execute_cpu(c, request):
    return cpu._execute_joint_thermo_physiology_embree(c.host, request)


def device_state(c):
    """Everything a joint call may change in the CUDA scene, as plain values."""
    def plain(d):
        return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in d.items()}
    return (cu._debug_joint_thermo_physiology_optix(c.scene), plain(cu._debug_joint_thermal_publication_optix(c.scene)),
            plain(cu._debug_joint_thermal_host_publication_optix(c.scene)),
            cu._debug_joint_thermal_allocation_identity_optix(c.scene),
            c.scene.get_primitive_temperatures().tolist(), turbid_states(c))


# Device work a failed commit did and undid (buffers made, filled and freed).
WORK_COUNTS = ("allocation_count", "upload_count", "free_count")


def turbid_states(c):
    return {k: v for k, v in cu._debug_turbid_state_residency_optix(c.scene).items() if k not in WORK_COUNTS}


# --- the functions -------------------------------------------------------------------------------


def test_the_capability_installs_its_functions_in_order_with_the_simulator_first():
    names = [n for n in vars(cu) if "_joint_" in n]
    assert names == JOINT_FUNCTIONS
    line = cu._execute_joint_thermo_physiology_optix.__doc__.splitlines()[0]
    assert line.startswith("_execute_joint_thermo_physiology_optix(simulator: ") and "request: dict, /)" in line


# --- the solve against the CPU module's ---------------------------------------------------------


def test_the_solve_agrees_with_the_cpu_module_and_publishes_what_it_solved(context):
    c = lit_canopy(context)
    request = lit_canopy_request(c)
    host = execute_cpu(c, lit_canopy_request(on_cpu(c)))
    result = execute(c, request)
    assert host["converged"] and result["converged"]
    assert (result["backend"], result["executor"]) == ("optix", "optix.cuda.joint_thermo_physiology")
    assert [k for k in result if k != "residency"] == list(host)
    # Both modules trace the same leaf walks from the same streams: the same
    # passes and the same temperatures up to float rounding.
    assert result["iterations"] == host["iterations"]
    for key in ("temperature_sunlit", "temperature_shaded", "absorbed_longwave", "an", "gs", "phi_f"):
        np.testing.assert_allclose(result[key], host[key], rtol=1e-5, atol=1e-7, err_msg=key)
    check_energy_identities(request, result)
    assert result["formulation"].tolist() == [1, 1, 255]

    (token,) = result["turbid_state_tokens"].values()
    assert list(result["turbid_state_tokens"]) == [c.domain]
    assert token["stage"] == "static_physiology" and token["executor"] == "optix.cuda.joint_thermo_physiology"
    v = cu._aggregate_turbid_state_optix(c.scene, token, ["temperature", "phi_f"], "samples", c.ids)["samples"]
    for key in ("temperature", "phi_f"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(v[key][side], np.full(16, result[key + "_" + side][1]))

    # Published on the device, in the host copies and in the StateField.
    published = cu._debug_joint_thermal_publication_optix(c.scene)
    host_copy = cu._debug_joint_thermal_host_publication_optix(c.scene)
    for key in published:
        np.testing.assert_array_equal(published[key], host_copy[key], err_msg=key)
    for i, k in ((0, 0), (2, 1)):
        assert float(published["primitive_temperature"][k]) == pytest.approx(effective_temperature(result, i), rel=1e-6)
    assert (published["primitive_temperature"][2:] == F(TA)).all()
    assert published["instance_temperature_sunlit"][c.hull] == result["temperature_sunlit"][1]
    assert published["instance_emissivity"][c.hull] == F(0.97)
    np.testing.assert_array_equal(c.scene.get_primitive_temperatures(), published["primitive_temperature"])


def test_a_scene_of_mesh_leaves_and_terrain_alone_solves_as_on_the_cpu_module(context):
    # No optical turbid medium: the one longwave pass traces the primitives,
    # whose samples name no medium, as the CPU module's does.
    scene = cu.SceneManager(context)
    scene.set_populate_primitive_soa(True)
    leaves_and_terrain(scene)
    host_scene = leaves_and_terrain(cpu.EmbreeSceneManager())
    request = leaves_and_terrain_request()
    host = cpu._execute_joint_thermo_physiology_embree(host_scene, request)
    result = cu._execute_joint_thermo_physiology_optix(cu.Simulator(context, PROGRAMS), scene, request)
    assert host["converged"] and result["converged"] and result["iterations"] > 1
    assert result["iterations"] == host["iterations"]
    assert [k for k in result if k != "residency"] == list(host)
    for key in ("temperature_sunlit", "temperature_shaded", "absorbed_longwave", "an", "gs", "phi_f"):
        np.testing.assert_allclose(result[key], host[key], rtol=1e-5, atol=1e-7, err_msg=key)
    check_energy_identities(request, result)
    # The two-sided leaf's lower face sees the warm ground, not the sky.
    assert result["absorbed_longwave"][1] > 1.5 * 0.96 * math.pi * request["sky_lw_radiance"]
    assert result["turbid_state_tokens"] == {}
    published = cu._debug_joint_thermal_publication_optix(scene)
    for key, values in cpu._debug_joint_thermal_publication_embree(host_scene).items():
        np.testing.assert_allclose(published[key], values, rtol=1e-5, err_msg=key)
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), published["primitive_temperature"])


def test_the_sensible_heat_is_that_of_the_temperature_each_module_returns(context):
    # Mesh leaves over a terrain: each module's sensible heat is that of its
    # own temperature (check_energy_identities). The re-trace adds each
    # leaf's rays in float64 in ray order and weights the sum once, as the
    # CPU module does: the longwave, and with it the temperatures and a
    # sensible heat of a degree or two above the air (where one float step
    # of T is 3e-5 of the heat), are the CPU's.
    scene = cu.SceneManager(context)
    scene.set_populate_primitive_soa(True)
    request = photosynthesising_leaf_grid(scene)
    host_scene = cpu.EmbreeSceneManager()
    photosynthesising_leaf_grid(host_scene)
    host = cpu._execute_joint_thermo_physiology_embree(host_scene, request)
    result = cu._execute_joint_thermo_physiology_optix(cu.Simulator(context, PROGRAMS), scene, request)
    assert host["converged"] and result["converged"] and result["iterations"] == host["iterations"]
    check_energy_identities(request, host)
    check_energy_identities(request, result)
    check_sensible_heat_follows_temperature(request, result, host)
    for key in ("absorbed_longwave", "temperature_sunlit", "temperature_shaded", "sensible_heat",
                "sensible_heat_sunlit", "sensible_heat_shaded", "latent_heat", "net_radiation"):
        np.testing.assert_allclose(result[key], host[key], rtol=1e-6, atol=0, err_msg=key)


def unchanged_scene(scene):
    """What a refused joint call must leave as it was, as plain values."""
    def plain(d):
        return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in d.items()}
    return (cu._debug_joint_thermo_physiology_optix(scene), plain(cu._debug_joint_thermal_publication_optix(scene)),
            cu._debug_turbid_state_residency_optix(scene))


@pytest.mark.parametrize("thermal, missing", [(False, "instance lookup tables"), (True, "primitive areas")])
def test_a_scene_built_without_its_per_primitive_tables_is_refused_before_any_pass(context, thermal, missing):
    # The re-traces start from every primitive of those tables: without them
    # the leaves saw the sky alone and settled colder than on the CPU module.
    scene = cu.SceneManager(context)
    scene.set_thermal_mode(thermal, [10000.0])
    leaves_and_terrain(scene)
    before = unchanged_scene(scene)
    with pytest.raises(RuntimeError) as info:
        cu._execute_joint_thermo_physiology_optix(cu.Simulator(context, PROGRAMS), scene,
                                                  leaves_and_terrain_request())
    assert str(info.value) == (f"OptiX joint_thermo_physiology requires resident {missing}. Call "
                               "set_populate_primitive_soa(True) before build(). No fallback was performed.")
    assert unchanged_scene(scene) == before
    # Rebuilt with the tables, the same request solves.
    scene.set_populate_primitive_soa(True)
    scene.build()
    assert cu._execute_joint_thermo_physiology_optix(cu.Simulator(context, PROGRAMS), scene,
                                                     leaves_and_terrain_request())["converged"]


def test_two_resident_domains_solve_on_the_cpu_module_and_are_refused_here_before_any_pass(context):
    # The CPU solve walks each domain its elements name; this module's (and
    # the Vulkan module's) solves one domain, and says so before any pass.
    c = ObservedCanopy(context, halves=2, size=4, budget=16)
    for h in range(2):
        c.radiation(h)

    def request(domains):
        owners = [dict(representation=1, local_index=0, domain_id=d, owner_id=1, transport_medium_id=0,
                       transport_instance_id=h, emissivity=0.97, absorbed_shortwave_sunlit=200.0)
                  for h, d in enumerate(domains)]
        return joint_request(owners, rays_per_element=2, max_depth=2)

    host = cpu._execute_joint_thermo_physiology_embree(c.host, request(c.host_domains))
    assert host["converged"]
    assert list(host["turbid_state_tokens"]) == c.host_domains
    check_energy_identities(request(c.host_domains), host)

    before = unchanged_scene(c.scene)
    sim = cu.Simulator(context, PROGRAMS)
    with pytest.raises(RuntimeError) as info:
        cu._execute_joint_thermo_physiology_optix(sim, c.scene, request(c.domains))
    assert str(info.value) == ("OptiX joint_thermo_physiology currently requires one resident Turbid domain. "
                               "No fallback was performed.")
    # A Turbid element without a domain is refused as well.
    with pytest.raises(RuntimeError) as info:
        cu._execute_joint_thermo_physiology_optix(sim, c.scene, request([c.domains[0], 0]))
    assert str(info.value) == ("OptiX joint_thermo_physiology requires a resident Turbid domain. "
                               "No fallback was performed.")
    assert unchanged_scene(c.scene) == before


@pytest.mark.parametrize("emissivity, sidedness, within", [(1.0, 1.0, 1e-3), (0.9, 2.0, 0.5)])
def test_an_isothermal_enclosure_keeps_every_leaf_at_the_air_temperature(context, emissivity, sidedness, within):
    c = Canopy(context, 2.0, budget=16, repetitions=2)
    c.radiation(radiation_request(c, rays=1))
    ground = dict(mode=0, dynamic=0, emissivity=1.0, initial_temperature=TA, initial_temperature_sunlit=TA,
                  initial_temperature_shaded=TA, absorbed_shortwave_sunlit=0.0, absorbed_shortwave_shaded=0.0)
    leaves = owner(c, emissivity=emissivity, sidedness=sidedness, absorbed_shortwave_sunlit=0.0,
                   absorbed_shortwave_shaded=0.0)
    request = joint_request([ground, dict(ground, local_index=1), leaves], sky_lw_radiance=SIGMA * TA**4 / math.pi,
                            rays_per_element=64, max_depth=8)
    result = execute(c, request)
    assert result["converged"]
    for face in ("temperature_sunlit", "temperature_shaded"):
        assert abs(float(result[face][2]) - TA) < within
    check_energy_identities(request, result)


def test_owners_sharing_an_instance_emit_the_later_elements_temperatures(context):
    # Both owners of a two-owner canopy are leaves of the one hull instance:
    # its longwave source is the later element's, decided on the host, so
    # the passes are those of the CPU module, run after run. Publishing two
    # temperatures for one instance is refused by the pre-commit check in
    # both modules, and changes nothing.
    c = lit_canopy(context, owners=2)
    cool = dict(mode=0, dynamic=0, initial_temperature=280.0, initial_temperature_sunlit=281.0,
                initial_temperature_shaded=279.0, sunlit_fraction=0.25)
    warm = dict(cool, initial_temperature=300.0, initial_temperature_sunlit=302.0, initial_temperature_shaded=298.0,
                sunlit_fraction=0.75)

    def request(canopy, **controls):
        return joint_request([owner(canopy, local_index=0, owner_id=1, emissivity=0.91, **cool),
                              owner(canopy, local_index=1, owner_id=2, emissivity=0.93, **warm)], **controls)

    before = device_state(c)
    for run in (execute, lambda c, r: execute_cpu(c, r)):
        target = c if run is execute else on_cpu(c)
        with pytest.raises(RuntimeError, match=f"^{PRECOMMIT}: turbid instance source"):
            run(c, request(target))
    assert device_state(c) == before
    # Solving leaves (one pass: not converged), so returned without a check
    # or a publication.
    once = dict(max_iterations=1)
    cool.update(mode=1, dynamic=1)
    warm.update(mode=1, dynamic=1)
    first, second = (execute(c, request(c, **once)) for _ in range(2))
    host = execute_cpu(c, request(on_cpu(c), **once))
    assert not first["converged"]
    np.testing.assert_array_equal(first["absorbed_longwave"], second["absorbed_longwave"])
    np.testing.assert_allclose(first["absorbed_longwave"], host["absorbed_longwave"], rtol=1e-4)
    # The canopy's leaves see the warm owner's emission (its effective
    # temperature), not the cool one's: more than a cool canopy would give.
    cool_canopy = execute_cpu(c, joint_request([owner(on_cpu(c), local_index=0, owner_id=1, emissivity=0.91, **cool),
                                                owner(on_cpu(c), local_index=1, owner_id=2, emissivity=0.93, **cool)],
                                               **once))
    assert (first["absorbed_longwave"] > cool_canopy["absorbed_longwave"]).all()
    assert device_state(c) == before


# --- the residency counts --------------------------------------------------------------------------


def test_the_residency_counts_are_those_the_commit_installs(context):
    c = lit_canopy(context)
    request = lit_canopy_request(c)
    first = execute(c, request)
    assert first["converged"] and list(first["residency"]) == RESIDENCY_KEYS
    debug = cu._debug_joint_thermo_physiology_optix(c.scene)
    assert list(debug) == RESIDENCY_KEYS + ["state_id", "has_values"] and debug["has_values"]
    assert {k: debug[k] for k in RESIDENCY_KEYS} == first["residency"]
    r = first["residency"]
    assert r["joint_generation"] == r["mesh_generation"] == r["turbid_generation"] == 1
    # One longwave re-trace per publish, one dispatch per update pass, one
    # status read per pass of either kind.
    assert r["iteration_dispatches"] == first["iterations"]
    assert r["iteration_dispatches"] < r["scalar_downloads"] and 0 < r["transport_traces"] <= r["scalar_downloads"]
    # The element values stay on the device from the seed to the commit: a
    # pass reads back its status alone, and the solve its value rows once at
    # the end, however many re-traces it ran.
    assert r["transport_traces"] > 1 and r["element_downloads"] == 1

    # A solve that does not converge (from a fresh radiation state) reports
    # the generation it leaves in place, and this call's work on top.
    c.radiation(radiation_request(c, sky=[5.0], rays=2))
    stopped = execute(c, dict(request, max_iterations=1))
    assert not stopped["converged"]
    s = stopped["residency"]
    assert s["joint_generation"] == s["mesh_generation"] == s["turbid_generation"] == 1
    assert s["iteration_dispatches"] == r["iteration_dispatches"] + 1
    assert s["scalar_downloads"] == r["scalar_downloads"] + 2  # the pass and the final one
    assert s["element_downloads"] == r["element_downloads"] + 1
    assert cu._debug_joint_thermo_physiology_optix(c.scene) == debug


def test_the_new_turbid_state_is_assembled_where_the_radiation_state_lies(context):
    # The solve's static-physiology state comes from the resident radiation
    # values and the value rows on the device: nothing of it is uploaded, the
    # commit counts one device reduction, and the samples read back are the
    # rows of the owner's element (temperatures and sunlit fraction).
    c = lit_canopy(context)
    request = lit_canopy_request(c)
    before = cu._debug_turbid_state_residency_optix(c.scene)
    result = execute(c, request)
    assert result["converged"]
    after = cu._debug_turbid_state_residency_optix(c.scene)
    assert after["upload_count"] == before["upload_count"]
    assert after["device_reduction_count"] == before["device_reduction_count"] + 1
    assert after["allocation_count"] == before["allocation_count"] + 2  # values and convergence words
    (token,) = result["turbid_state_tokens"].values()
    ids = [int(i) for i in cu._debug_turbid_domain_samples_optix(c.scene, c.domain)["sample_id"]]
    samples = cu._aggregate_turbid_state_optix(c.scene, token, ["temperature"], "samples", ids)["samples"]
    (j,) = np.flatnonzero(request["representation_codes"] == 1)
    assert np.all(samples["temperature"]["sunlit"] == result["temperature_sunlit"][j])
    assert np.all(samples["p_sun"] == result["sunlit_fraction"][j])


# --- all or nothing ------------------------------------------------------------------------------


@pytest.fixture
def armed_canopy(context):
    """A canopy after one published solve (so every buffer and generation
    has something to keep), with a fresh radiation state to solve from."""
    c = lit_canopy(context)
    request = lit_canopy_request(c)
    assert execute(c, request)["converged"]
    c.radiation(radiation_request(c, sky=[5.0], rays=2))
    return c, request


def test_every_armed_corruption_is_refused_before_anything_is_published(armed_canopy):
    c, request = armed_canopy
    before = device_state(c)
    for code, detail in FAULTS:
        cu._fail_next_joint_result_validation_optix(c.scene, code)
        with pytest.raises(RuntimeError) as refused:
            execute(c, request)
        assert str(refused.value).startswith(PRECOMMIT + ": ") and detail in str(refused.value), code
        assert device_state(c) == before, code


HOOKS = [
    # (arm, exception, message)
    (lambda s: cu._fail_next_joint_generation_optix(s), OverflowError,
     "^Injected OptiX joint generation allocation failure. No fallback was performed.$"),
    (lambda s: cu._fail_next_joint_thermal_stage_allocation_optix(s), RuntimeError,
     "^Injected OptiX joint thermal staged allocation failure$"),
    (lambda s: cu._fail_next_joint_result_validation_optix(s, 40), RuntimeError, "^unknown joint validation fault$"),
    (lambda s: cu._set_turbid_commit_failure_optix(s, "joint_before_publish"), RuntimeError,
     "^Injected OptiX Turbid commit failure: joint_before_publish$"),
    (lambda s: cu._set_turbid_commit_failure_optix(s, "derived_prune_stage"), RuntimeError,
     "^Injected OptiX Turbid commit failure: derived_prune_stage$"),
    (lambda s: cu._set_turbid_commit_failure_optix(s, "state_table_replace"), RuntimeError,
     "^Injected OptiX Turbid commit failure: state_table_replace$"),
]


@pytest.mark.parametrize("arm, error, message", HOOKS)
def test_each_one_shot_fault_fires_once_and_leaves_the_scene_as_it_was(armed_canopy, arm, error, message):
    c, request = armed_canopy
    before = device_state(c)
    arm(c.scene)
    with pytest.raises(error, match=message):
        execute(c, request)
    assert device_state(c) == before
    # Fired and gone: the next solve publishes under the next generation.
    result = execute(c, request)
    assert result["converged"] and result["residency"]["joint_generation"] == before[0]["joint_generation"] + 1
    after = device_state(c)
    assert after[0]["joint_generation"] == before[0]["joint_generation"] + 1
    assert after[3] != before[3]  # new buffers hold the new publication


# Device steps of a solve, from its set-up to its last read-back.
DEVICE_STEPS = ["joint values clear", "joint shaded temperature seed", "joint source publish", "joint primitive longwave top copy", "joint status clear",
                "joint solve", "joint status download", "joint final values download"]


@pytest.mark.parametrize("step", DEVICE_STEPS)
def test_a_failed_device_step_leaves_the_scene_and_the_device_as_they_were(armed_canopy, step):
    c, request = armed_canopy
    reference = execute(c, request)
    c.radiation(radiation_request(c, sky=[5.0], rays=2))
    before = device_state(c)
    allocations = cu._test_platform_state_optix()["allocations"]
    cu._fail_next_platform_call_optix(step)
    with pytest.raises(RuntimeError, match=f"^CUDA: {step} - "):
        execute(c, request)
    assert device_state(c) == before
    assert cu._test_platform_state_optix()["allocations"] == allocations
    # Nothing of the failed solve lingers: the next one is the solve it would have been.
    result = execute(c, request)
    assert result["converged"] and result["iterations"] == reference["iterations"]
    for key in ("temperature_sunlit", "temperature_shaded", "absorbed_longwave", "an", "gs"):
        assert np.asarray(result[key]).tobytes() == np.asarray(reference[key]).tobytes(), key


def test_a_request_refused_before_its_solve_leaves_the_staged_allocation_arm(context):
    # The arm fires at the third array a solve stages: a request refused
    # before any staging leaves it for the next solve.
    c = lit_canopy(context)
    request = lit_canopy_request(c)
    cu._fail_next_joint_thermal_stage_allocation_optix(c.scene)
    with pytest.raises(ValueError):
        execute(c, dict(request, damping=0.0))
    with pytest.raises(RuntimeError, match="staged allocation failure"):
        execute(c, request)
    assert execute(c, request)["converged"]


def test_a_solve_that_does_not_converge_publishes_nothing_and_a_later_one_publishes(context):
    c = lit_canopy(context)
    request = lit_canopy_request(c)
    before = device_state(c)
    # Fault 255 arms nothing; floats and codes outside a byte are refused by the conversion.
    cu._fail_next_joint_result_validation_optix(c.scene, 255)
    for bad in (256, -1, 1.0):
        with pytest.raises(TypeError):
            cu._fail_next_joint_result_validation_optix(c.scene, bad)
    cu._fail_next_joint_result_validation_optix(c.scene, 0)  # consumed, not validated
    stopped = execute(c, dict(request, max_iterations=1))
    assert not stopped["converged"] and stopped["turbid_state_tokens"] == {}
    assert not np.isfinite(stopped["temperature"][0])
    assert device_state(c) == before
    assert before[0]["joint_generation"] == 0 and not before[0]["has_values"]
    result = execute(c, request)
    assert result["converged"]
    after = device_state(c)
    assert after[0]["joint_generation"] == 1 and after[0]["has_values"] and after[0]["state_id"] == result_state(c)
    states = after[5]["states"]
    assert [(s["domain_id"], s["state_revision"]) for s in states] == [(c.domain, 2)]


def result_state(c):
    return cu._debug_joint_thermo_physiology_optix(c.scene)["state_id"]


def test_refusals_before_any_launch(context):
    c = lit_canopy(context)
    request = lit_canopy_request(c)
    before = device_state(c)
    unbuilt = cu.SceneManager(context)
    with pytest.raises(RuntimeError, match="^OptiX joint_thermo_physiology requires a built scene"):
        cu._execute_joint_thermo_physiology_optix(c.sim, unbuilt, request)
    # A scene without optical turbid media solves its mesh, but a Turbid
    # element there names a domain the scene does not hold.
    plain = cu.SceneManager(context)
    plain.set_populate_primitive_soa(True)
    plain.add_material(14, 0, surface_id="surface.lambertian")
    plain.add_instance(plain.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F),
                                      np.zeros((0, 3), F), np.int32([[0, 1, 2], [0, 2, 3]]), 0))
    plain.build()
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        cu._execute_joint_thermo_physiology_optix(c.sim, plain,
                                                  dict(request, transport_instance_ids=np.int32([-1, 0, -1])))
    # A domain the scene does not hold, an instance outside the scene, an owner no element names.
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        execute(c, dict(request, domain_ids=np.uint64([0, c.domain + 1000, 0])))
    with pytest.raises(ValueError, match="^OptiX joint Turbid instance is outside the scene$"):
        execute(c, dict(request, transport_instance_ids=np.int32([-1, 99, -1])))
    with pytest.raises(ValueError, match="^OptiX joint request does not cover every resident Turbid owner$"):
        execute(c, dict(request, local_indices=np.uint32([0, 5, 0])))
    assert device_state(c) == before
    # The domain now holds the joint's physiology state: a second solve is
    # refused at once, before any pass, and changes nothing.
    assert execute(c, request)["converged"]
    published = device_state(c)
    with pytest.raises(ValueError, match="^OptiX joint Turbid state requires resident radiation$"):
        execute(c, request)
    assert device_state(c) == published


# --- a thermal image of the published state --------------------------------------------------------


def thermal_canopy(ctx):
    """The CPU thermal-field tests' canopy (black spherical leaves over a
    black ground at T_FIELD, leaf material at T_MATERIAL, thermal mode) in a
    CUDA scene, with a radiation state of its leaves."""
    from media_scenes import CELL, emitting_leaf_box
    from test_turbid_domains import config
    from test_turbid_fields import LAI, T_FIELD, T_MATERIAL, WAVELENGTHS
    from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request

    s = cu.SceneManager(ctx)
    s.set_populate_primitive_soa(True)
    hull = emitting_leaf_box(s, LAI, T_FIELD, T_MATERIAL, WAVELENGTHS)
    xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
    req = request([component(1, CUBE_VERTICES, xform, lad=LAI)], CUBE_VERTICES, cube_triangles())
    req["domain_key"] = 51
    item = {"request": req, "config": config(budget=64)}
    domain = cu._build_turbid_domains_optix(ctx, s, SAMPLING_PTX, [item])[0]["domain_id"]
    sim = cu.Simulator(ctx, PROGRAMS)
    n = 1
    cu._execute_turbid_radiation_field_optix(sim, s, domain, {
        "contract_revision": 4, "workflow_revision": 1, "wavelengths": F([550.0]), "band_widths": F([10.0]),
        "direct_irradiance": F([0.0]), "sky_radiance": F([0.0]), "sun_direction": F([0, 0, 1]),
        "rays_per_sample": 1, "max_depth": 4, "seed": 0,
        "owners": [{"instance_id": 1, "model_id": 101, "medium_id": 201, "transport_medium_id": 0,
                    "transport_instance_id": hull, "reflectance": np.zeros(n, F), "back_reflectance": np.zeros(n, F),
                    "transmittance": np.zeros(n, F), "absorption_driver_fraction": np.ones(n, F)}]})
    return SimpleNamespace(scene=s, sim=sim, domain=domain, hull=hull, wavelengths=WAVELENGTHS,
                           temperatures=(T_FIELD, T_MATERIAL))


def test_a_thermal_image_sees_the_published_temperatures(context):
    # Black leaves on a black ground: with the ground's triangles and the
    # canopy's owner held at one temperature, every pixel is its Planck
    # radiance, whatever the materials' own temperatures say.
    from plane_scenes import planck

    c = thermal_canopy(context)
    held = 315.0
    assert held not in c.temperatures
    prescribed = dict(mode=0, dynamic=0, emissivity=1.0, initial_temperature=held, initial_temperature_sunlit=held,
                      initial_temperature_shaded=held)
    ground = c.scene.get_instance_primitive_offsets()[1]  # the ground's first primitive
    canopy = dict(prescribed, representation=1, local_index=0, domain_id=c.domain, owner_id=1, transport_medium_id=0,
                  transport_instance_id=c.hull)
    request = joint_request([dict(prescribed, local_index=ground), dict(prescribed, representation=2), canopy],
                            terrain=[ground + 1])
    result = cu._execute_joint_thermo_physiology_optix(c.sim, c.scene, request)
    assert result["converged"] and result["iterations"] == 1
    (token,) = result["turbid_state_tokens"].values()
    assert token["stage"] == "static_physiology"

    image = c.sim.simulate(c.scene, spp=4)["payload"].astype(np.float64)
    expected = np.array([planck(w, held) for w in c.wavelengths])
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)
