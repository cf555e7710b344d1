"""Joint thermo-physiology on a Vulkan scene: the CPU module's solve over the
longwave the device re-traces, checked against the CPU module on the same
scene, domain and request, against Kirchhoff in an isothermal enclosure,
and for atomicity: every fault hook is one-shot, and a refused or
non-converged call leaves the generations, the published temperatures and
the Turbid state as they were. Budgets are small: lavapipe traces on the
CPU."""
import math

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from test_joint_thermo_physiology import (CLIMATE, ELEMENT, FARQUHAR, PRECOMMIT, SIGMA, check_energy_identities,
                                          check_sensible_heat_follows_temperature, effective_temperature,
                                          joint_request)
from test_turbid_stages import radiation_request

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

F = np.float32
FUNCTIONS = ["_fail_next_joint_generation_vulkan", "_fail_next_joint_result_validation_vulkan",
             "_debug_joint_thermo_physiology_vulkan", "_debug_joint_thermal_publication_vulkan",
             "_execute_joint_thermo_physiology_vulkan"]
COUNTERS = ["joint_generation", "mesh_generation", "turbid_generation", "iteration_dispatches", "scalar_downloads",
            "element_downloads"]
PUBLICATION = ["primitive_temperature", "primitive_emissivity", "instance_temperature_sunlit",
               "instance_temperature_shaded", "instance_sunlit_fraction", "instance_emissivity"]
GENERATION_FAILED = "^Vulkan joint thermo-physiology generation allocation failed. No fallback was performed.$"


def execute(scene, request):
    return vk._execute_joint_thermo_physiology_vulkan(scene, request)


def debug(scene):
    return vk._debug_joint_thermo_physiology_vulkan(scene)


def scene_state(scene):
    """Everything a joint call may change, as plain values."""
    publication = {k: v.tolist() for k, v in vk._debug_joint_thermal_publication_vulkan(scene).items()}
    return publication, debug(scene), vk._debug_turbid_state_residency_vulkan(scene)


@pytest.fixture
def canopy(vulkan_context, vulkan_shader):
    from test_vulkan_turbid_stages import Canopy

    def make(**kw):
        """The CPU joint tests' small canopy (LAI 2, 16 samples, a ground of
        two triangles) in a CPU and a Vulkan scene, with a radiation state
        of its leaves in both."""
        c = Canopy(vulkan_context, vulkan_shader, 2.0, budget=16, repetitions=2, **kw)
        c.radiation(radiation_request(c, sky=[5.0], rays=2))
        return c
    return make


def owner(domain, hull, **changes):
    return dict(dict(representation=1, local_index=0, domain_id=domain, owner_id=1, transport_medium_id=0,
                     transport_instance_id=hull, emissivity=0.97), **changes)


def lit_requests(c, **controls):
    """The CPU tests' lit canopy: a photosynthesising leaf on ground triangle
    0, the canopy's owner, the other ground triangle as terrain; the CPU
    scene's request and the Vulkan scene's (its own domain id)."""
    leaf = dict(FARQUHAR, ground_heat_fraction=0.1, ground_heat=5.0)
    physiology = {k: v for k, v in FARQUHAR.items() if k not in ELEMENT or k in (
        "mode", "farquhar_index", "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept",
        "quantum_yield")}
    soil = dict(representation=2, emissivity=0.95, sunlit_fraction=1.0, absorbed_shortwave_sunlit=300.0)
    return [joint_request([leaf, owner(domain, c.hull, **physiology), soil], terrain=[1], **controls)
            for domain in (c.host_domain, c.domain)]


# --- the functions and the hooks ------------------------------------------------------------------


def test_the_five_functions_are_installed_together_in_their_order():
    names = list(vars(vk))
    first = names.index(FUNCTIONS[0])
    assert names[first:first + 5] == FUNCTIONS
    for name in FUNCTIONS:
        assert "/)" in getattr(vk, name).__doc__.splitlines()[0]  # positional only


def test_before_any_publication_the_counters_are_zero_and_the_hooks_store_only(vulkan_context, vulkan_shader):
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    assert debug(scene) == dict({k: 0 for k in COUNTERS}, state_id=0, has_values=False)
    assert list(debug(scene)) == COUNTERS + ["state_id", "has_values"]
    published = vk._debug_joint_thermal_publication_vulkan(scene)
    assert list(published) == PUBLICATION
    assert all(v.dtype == F and v.shape == (0,) for v in published.values())
    # Code 255 stores code + 1 in a byte, 0: it disarms, as in every module.
    assert vk._fail_next_joint_result_validation_vulkan(scene, 255) is None
    for bad in (256, -1, 1.0, None):
        with pytest.raises(TypeError):
            vk._fail_next_joint_result_validation_vulkan(scene, bad)
    vk._fail_next_joint_result_validation_vulkan(scene, 0)
    vk._fail_next_joint_generation_vulkan(scene)
    assert debug(scene) == dict({k: 0 for k in COUNTERS}, state_id=0, has_values=False)


# --- the solve against the CPU module's -----------------------------------------------------------


ROWS = ["temperature", "temperature_sunlit", "temperature_shaded", "an", "gs", "phi_f", "absorbed_longwave",
        "emitted_longwave", "net_radiation", "sensible_heat", "latent_heat"]


def test_mesh_terrain_and_turbid_elements_agree_with_the_cpu_solve_and_publish_one_generation(canopy):
    c = canopy()
    host_request, request = lit_requests(c)
    before = scene_state(c.scene)
    host = cpu._execute_joint_thermo_physiology_embree(c.host, host_request)
    result = execute(c.scene, request)
    assert (result["backend"], result["executor"]) == ("vulkan", "vulkan.slang.joint_thermo_physiology")
    assert list(result) == list(host) + ["residency"]
    # Both modules draw the same unseeded streams of the same walks: the
    # same passes, and the same values to float rounding.
    assert (result["converged"], result["iterations"]) == (host["converged"], host["iterations"]) == (True, host["iterations"])
    for key in ROWS:
        np.testing.assert_allclose(result[key], host[key], rtol=1e-5, atol=1e-4, err_msg=key)
    assert result["formulation"].tolist() == host["formulation"].tolist() == [1, 1, 255]
    check_energy_identities(request, result)

    # Published: the leaf, the terrain and the canopy's instance, as on the CPU.
    published = vk._debug_joint_thermal_publication_vulkan(c.scene)
    for key, values in cpu._debug_joint_thermal_publication_embree(c.host).items():
        np.testing.assert_allclose(published[key], values, rtol=1e-6, err_msg=key)
    for i, k in ((0, 0), (2, 1)):
        assert float(published["primitive_temperature"][k]) == pytest.approx(effective_temperature(result, i), rel=1e-6)
    np.testing.assert_array_equal(c.scene.get_primitive_temperatures(), published["primitive_temperature"])
    assert published["instance_temperature_sunlit"][c.hull] == result["temperature_sunlit"][1]

    # One generation; the residency the call foretold is what the scene holds.
    after = debug(c.scene)
    assert {k: after[k] for k in COUNTERS} == result["residency"]
    assert list(result["residency"]) == COUNTERS
    assert after["joint_generation"] == after["mesh_generation"] == after["turbid_generation"] == 1
    assert after["iteration_dispatches"] == result["iterations"] and after["element_downloads"] == 0
    assert after["scalar_downloads"] > after["iteration_dispatches"]  # the confirmations' too
    assert after["state_id"] > 0 and after["has_values"]

    # The owner's static-physiology state, staged and now resident.
    (token,) = result["turbid_state_tokens"].values()
    assert list(result["turbid_state_tokens"]) == [c.domain]
    (host_token,) = host["turbid_state_tokens"].values()
    assert token["stage"] == host_token["stage"] == "static_physiology"
    assert token["state_revision"] == host_token["state_revision"]
    assert (token["workflow"], token["executor"]) == ("joint_thermo_physiology", "vulkan.slang.joint_thermo_physiology")
    states = scene_state(c.scene)[2]["states"]
    assert [(s["domain_id"], s["state_id"]) for s in states] == [(c.domain, token["state_id"])]
    v = vk._aggregate_turbid_state_vulkan(c.scene, token, ["temperature", "an"], "samples", c.ids)["samples"]
    np.testing.assert_array_equal(v["p_sun"], np.full(16, result["sunlit_fraction"][1]))
    for side in ("sunlit", "shaded"):
        np.testing.assert_array_equal(v["temperature"][side], np.full(16, result["temperature_" + side][1]))

    # The domain now holds a physiology state: a second solve is refused at
    # once and changes nothing.
    published_state = scene_state(c.scene)
    assert published_state != before
    with pytest.raises(ValueError, match="^Vulkan joint Turbid state requires resident radiation$"):
        execute(c.scene, request)
    assert scene_state(c.scene) == published_state


@pytest.mark.parametrize("emissivity, sidedness, within", [(1.0, 1.0, 1e-3), (0.9, 2.0, 0.5)])
def test_an_isothermal_enclosure_keeps_every_leaf_at_the_air_temperature(canopy, emissivity, sidedness, within):
    # Kirchhoff: in an enclosure at Ta every face sees sigma Ta^4 and a leaf
    # absorbs what it emits at Ta.
    c = canopy()
    ta = CLIMATE["air_temperature"]
    ground = dict(mode=0, dynamic=0, emissivity=1.0, initial_temperature=ta, initial_temperature_sunlit=ta,
                  initial_temperature_shaded=ta, absorbed_shortwave_sunlit=0.0, absorbed_shortwave_shaded=0.0)
    leaves = owner(c.domain, c.hull, emissivity=emissivity, sidedness=sidedness, absorbed_shortwave_sunlit=0.0,
                   absorbed_shortwave_shaded=0.0)
    request = joint_request([ground, dict(ground, local_index=1), leaves], sky_lw_radiance=SIGMA * ta**4 / math.pi,
                            rays_per_element=64, max_depth=8)
    result = execute(c.scene, request)
    assert result["converged"]
    for face in ("temperature_sunlit", "temperature_shaded"):
        assert abs(float(result[face][2]) - ta) < within
    check_energy_identities(request, result)


# --- one-shot hooks and atomicity -----------------------------------------------------------------


FAULTS = [(0, "non-finite packed state"), (4, "turbid domain set"), (8, "primitive thermal publication"),
          (11, "instance thermal publication"), (14, "dynamic energy identity"), (26, "turbid token stage")]


@pytest.fixture
def armed_canopy(canopy):
    c = canopy()
    return c, lit_requests(c)[1]


def test_armed_corruptions_and_failures_are_one_shot_and_leave_the_scene_as_it_was(armed_canopy):
    c, request = armed_canopy
    before = scene_state(c.scene)
    for code, detail in FAULTS:
        vk._fail_next_joint_result_validation_vulkan(c.scene, code)
        with pytest.raises(RuntimeError) as refused:
            execute(c.scene, request)
        assert str(refused.value).startswith(PRECOMMIT + ": ") and detail in str(refused.value), code
        assert scene_state(c.scene) == before
    vk._fail_next_joint_result_validation_vulkan(c.scene, 40)
    with pytest.raises(RuntimeError, match="^unknown joint validation fault$"):
        execute(c.scene, request)
    assert scene_state(c.scene) == before
    # A Turbid commit failure inside the publication: nothing of it stays.
    vk._set_turbid_commit_failure_vulkan(c.scene, "derived_prune_stage")
    with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: derived_prune_stage$"):
        execute(c.scene, request)
    assert scene_state(c.scene) == before

    # A solve that does not converge consumes an armed fault but leaves the
    # generation failure armed, and publishes nothing.
    vk._fail_next_joint_generation_vulkan(c.scene)
    vk._fail_next_joint_result_validation_vulkan(c.scene, 0)
    stopped = execute(c.scene, dict(request, max_iterations=1))
    assert not stopped["converged"] and stopped["turbid_state_tokens"] == {}
    assert not np.isfinite(stopped["temperature"][0])  # corrupted, returned as is
    r = stopped["residency"]
    assert (r["joint_generation"], r["mesh_generation"], r["turbid_generation"], r["element_downloads"]) == (0, 0, 0, 0)
    assert r["iteration_dispatches"] == 1 and r["scalar_downloads"] >= 1  # this call's, though nothing moved
    assert scene_state(c.scene) == before
    with pytest.raises(RuntimeError, match=GENERATION_FAILED):
        execute(c.scene, request)
    assert scene_state(c.scene) == before

    # Code 255 disarms an earlier arm: the next call is not corrupted.
    vk._fail_next_joint_result_validation_vulkan(c.scene, 0)
    vk._fail_next_joint_result_validation_vulkan(c.scene, 255)
    # Every arm was consumed: the next call publishes.
    result = execute(c.scene, request)
    assert result["converged"]
    after = debug(c.scene)
    assert (after["joint_generation"], after["has_values"]) == (1, True)
    assert after["state_id"] > before[1]["state_id"]


def test_a_scene_without_the_domains_buffers_or_with_two_domains_is_refused(canopy):
    c = canopy()
    _, request = lit_requests(c)
    before = scene_state(c.scene)
    two = dict(request, domain_ids=np.array([0, c.domain, c.domain + 7], np.uint64),
               representation_codes=np.array([0, 1, 1], np.uint8), local_indices=np.array([0, 0, 0], np.uint32),
               transport_medium_ids=np.array([-1, 0, 0], np.int32),
               transport_instance_ids=np.array([-1, c.hull, c.hull], np.int32))
    with pytest.raises(RuntimeError, match="currently requires one resident Turbid domain"):
        execute(c.scene, two)
    # An owner's instance outside the scene, and a domain owner no element
    # names, are refused before any pass.
    outside = dict(request, transport_instance_ids=np.array([-1, 99, -1], np.int32))
    with pytest.raises(ValueError, match="^Vulkan joint Turbid instance is outside the scene$"):
        execute(c.scene, outside)
    uncovered = dict(request, local_indices=np.array([0, 1, 0], np.uint32))
    with pytest.raises(ValueError, match="^Vulkan joint request does not cover every resident Turbid owner$"):
        execute(c.scene, uncovered)
    assert scene_state(c.scene) == before


def test_an_owner_traced_in_a_medium_its_instance_does_not_hold_is_refused(canopy):
    # The domain's samples are traced on the device as its owners' media: an
    # owner naming the cover's medium on the canopy's hull would trace its
    # leaves in the wrong medium, so the request is refused, as in every
    # module, before any pass, and nothing changes.
    c = canopy(cover=0.5)
    _, request = lit_requests(c)
    before = scene_state(c.scene)
    wrong = dict(request, transport_medium_ids=np.array([-1, 1, -1], np.int32))
    with pytest.raises(ValueError, match=f"^joint transport_instance_ids\\[1\\] = {c.hull} names an instance that "
                                         "does not hold the optical turbid medium of transport_medium_ids\\[1\\] = 1 "
                                         "\\(its mesh bounds medium 0\\)"):
        execute(c.scene, wrong)
    assert scene_state(c.scene) == before
    assert execute(c.scene, request)["converged"]


def test_a_thermal_image_sees_the_published_temperatures(vulkan_context, vulkan_shader):
    # A black plane whose material says 260 K, held at 315 K by the solve:
    # every pixel is the Planck radiance of the published temperature.
    from plane_scenes import planck, plane_scene

    wavelengths, held = [8000.0, 10500.0, 12500.0], 315.0
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [1.0] * 3, [0.0] * 3, 0.0, sky=[0.0] * 3,
                    thermal=(wavelengths, 260.0))
    prescribed = dict(mode=0, dynamic=0, emissivity=1.0, initial_temperature=held, initial_temperature_sunlit=held,
                      initial_temperature_shaded=held)
    result = execute(s, joint_request([prescribed, dict(prescribed, local_index=1)]))
    assert result["converged"] and result["iterations"] == 1
    np.testing.assert_array_equal(s.get_primitive_temperatures(), F([held, held]))
    image = s.simulate_backward(spp=4, outputs=("radiance",))["payload"].astype(np.float64)
    expected = np.array([planck(w, held) for w in wavelengths])
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)


def test_two_owners_on_one_instance_publish_only_a_state_they_share(vulkan_context, vulkan_shader):
    # Both owners of a two-owner canopy live in the one hull instance, which
    # holds one thermal state: owners that disagree are refused before
    # anything is published, in both modules; owners that agree publish it.
    from test_vulkan_turbid_stages import Canopy

    from turbid_stage_pairs import owner_requests

    c = Canopy(vulkan_context, vulkan_shader, 2.0, budget=16, repetitions=2, owners=2)
    c.radiation(owner_requests(c, radiation_request(c, rays=1)))
    held = dict(mode=0, dynamic=0, absorbed_shortwave_sunlit=0.0, absorbed_shortwave_shaded=0.0,
                initial_temperature=300.0, initial_temperature_sunlit=302.0, initial_temperature_shaded=298.0,
                sunlit_fraction=0.7, emissivity=0.95)
    cooler = dict(held, initial_temperature_sunlit=281.0)
    modules = ((c.host, c.host_domain, cpu._execute_joint_thermo_physiology_embree),
               (c.scene, c.domain, execute))
    before = scene_state(c.scene)
    for scene, domain, run in modules:
        request = joint_request([owner(domain, c.hull, **cooler), owner(domain, c.hull, local_index=1, **held)])
        with pytest.raises(RuntimeError, match="^" + PRECOMMIT + ": turbid instance source$"):
            run(scene, request)
    assert scene_state(c.scene) == before
    for scene, domain, run in modules:
        assert run(scene, joint_request([owner(domain, c.hull, **held),
                                         owner(domain, c.hull, local_index=1, **held)]))["converged"]
    published = vk._debug_joint_thermal_publication_vulkan(c.scene)
    host = cpu._debug_joint_thermal_publication_embree(c.host)
    for key, value in (("instance_temperature_sunlit", 302.0), ("instance_temperature_shaded", 298.0),
                       ("instance_sunlit_fraction", 0.7), ("instance_emissivity", 0.95)):
        assert published[key][c.hull] == host[key][c.hull] == F(value), key


def test_a_scene_of_mesh_leaves_and_terrain_alone_solves_as_on_the_cpu_module(vulkan_context, vulkan_shader):
    # No optical turbid medium: the one longwave pass traces the primitives,
    # whose samples name no medium, as the CPU module's does.
    from joint_mesh_scenes import leaves_and_terrain, leaves_and_terrain_request
    from test_vulkan_energy_balance import VulkanScene

    scene = leaves_and_terrain(VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader)))._s
    host_scene = leaves_and_terrain(cpu.EmbreeSceneManager())
    request = leaves_and_terrain_request()
    host = cpu._execute_joint_thermo_physiology_embree(host_scene, request)
    result = execute(scene, request)
    assert (result["converged"], result["iterations"]) == (host["converged"], host["iterations"])
    assert result["converged"] and result["iterations"] > 1
    for key in ROWS:
        np.testing.assert_allclose(result[key], host[key], rtol=1e-5, atol=1e-4, err_msg=key)
    check_energy_identities(request, result)
    # The two-sided leaf's lower face sees the warm ground, not the sky.
    assert result["absorbed_longwave"][1] > 1.5 * 0.96 * math.pi * request["sky_lw_radiance"]
    assert result["turbid_state_tokens"] == {}
    published = vk._debug_joint_thermal_publication_vulkan(scene)
    for key, values in cpu._debug_joint_thermal_publication_embree(host_scene).items():
        np.testing.assert_allclose(published[key], values, rtol=1e-5, err_msg=key)
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), published["primitive_temperature"])


def test_the_sensible_heat_is_that_of_the_temperature_each_module_returns(vulkan_context, vulkan_shader):
    # Mesh leaves over a terrain: where the face temperatures of the two
    # modules differ in their last float steps, the sensible heat differs by
    # the conductance times that difference alone, and each module's is that
    # of its own temperature (check_energy_identities).
    from joint_mesh_scenes import photosynthesising_leaf_grid
    from test_vulkan_energy_balance import VulkanScene

    scene = VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader))
    request = photosynthesising_leaf_grid(scene)
    host_scene = cpu.EmbreeSceneManager()
    photosynthesising_leaf_grid(host_scene)
    host = cpu._execute_joint_thermo_physiology_embree(host_scene, request)
    result = execute(scene._s, request)
    assert host["converged"] and result["converged"] and result["iterations"] == host["iterations"]
    check_energy_identities(request, host)
    check_energy_identities(request, result)
    check_sensible_heat_follows_temperature(request, result, host)


# How a solve that does not converge ends, and what it reads back: one
# 16-byte status per element dispatch. Tolerances no pass meets end the loop
# with a final evaluation (phase 0, re-trace, phase 2) after its steps; a
# temperature tolerance every step meets with an energy tolerance no
# confirmation meets gives every pass a confirmation and no final evaluation.
ENDINGS = [
    (dict(convergence_tolerance=1e-30), 2 + 1),
    (dict(convergence_tolerance=1e3, energy_tolerance=1e-30), 2 + 2),
]


@pytest.mark.parametrize("controls, downloads", ENDINGS)
def test_a_solve_that_does_not_converge_ends_as_on_the_cpu_and_reads_one_status_per_dispatch(
        vulkan_context, vulkan_shader, controls, downloads):
    from joint_mesh_scenes import leaves_and_terrain, leaves_and_terrain_request
    from test_vulkan_energy_balance import VulkanScene

    scene = leaves_and_terrain(VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader)))._s
    host_scene = leaves_and_terrain(cpu.EmbreeSceneManager())
    request = leaves_and_terrain_request(max_iterations=2, **controls)
    before = scene_state(scene)
    host = cpu._execute_joint_thermo_physiology_embree(host_scene, request)
    result = execute(scene, request)
    assert (result["converged"], result["iterations"]) == (host["converged"], host["iterations"]) == (False, 2)
    # The last residuals are those of the final evaluation or the last
    # confirmation, on both modules.
    for key in ("max_temperature_change", "max_energy_residual", "max_physiology_change"):
        assert result[key] == pytest.approx(host[key], rel=1e-4, abs=1e-5), key
    for key in ROWS:
        np.testing.assert_allclose(result[key], host[key], rtol=1e-5, atol=1e-4, err_msg=key)
    r = result["residency"]
    assert (r["iteration_dispatches"], r["scalar_downloads"], r["element_downloads"]) == (2, downloads, 0)
    assert scene_state(scene) == before


def test_held_prescribed_and_uncovered_elements_solve_and_publish_as_on_the_cpu(vulkan_context, vulkan_shader):
    # A prescribed leaf held at 305 K warms its neighbours through the
    # longwave; a terrain element with no primitive of its own changes no
    # primitive, so the ground emits at the air temperature with the
    # uncovered emissivity.
    from joint_mesh_scenes import leaves_and_terrain
    from test_joint_thermo_physiology import ELEMENT
    from test_vulkan_energy_balance import VulkanScene

    scene = leaves_and_terrain(VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader)))._s
    host_scene = leaves_and_terrain(cpu.EmbreeSceneManager())
    held = dict(ELEMENT, local_index=2, mode=0, dynamic=0, initial_temperature=305.0,
                initial_temperature_sunlit=305.0, initial_temperature_shaded=305.0, sunlit_fraction=1.0)
    plain = dict(ELEMENT, local_index=3, sidedness=2.0, absorbed_shortwave_sunlit=300.0)
    soil = dict(representation=2, emissivity=0.95, sunlit_fraction=1.0, absorbed_shortwave_sunlit=300.0)
    request = joint_request([held, plain, soil], terrain=[])
    host = cpu._execute_joint_thermo_physiology_embree(host_scene, request)
    result = execute(scene, request)
    assert (result["converged"], result["iterations"]) == (host["converged"], host["iterations"])
    assert result["converged"]
    for key in ROWS:
        np.testing.assert_allclose(result[key], host[key], rtol=1e-5, atol=1e-4, err_msg=key)
    assert result["temperature"][0] == F(305.0)
    published = vk._debug_joint_thermal_publication_vulkan(scene)
    for key, values in cpu._debug_joint_thermal_publication_embree(host_scene).items():
        np.testing.assert_allclose(published[key], values, rtol=1e-5, err_msg=key)
    ta = CLIMATE["air_temperature"]
    assert published["primitive_temperature"].tolist()[:3] == [ta, ta, 305.0]
    assert published["primitive_emissivity"][:2].tolist() == [F(0.96)] * 2


def test_the_field_program_gate_presents_the_longwave_shader_and_refuses_a_mismatch_first(canopy, build_dir):
    import hashlib

    from media_scenes import SHA

    c = canopy()
    _, request = lit_requests(c)
    assert not any(k.startswith("field_program") for k in execute(c.scene, dict(request, max_iterations=1)))
    # A scene with an optical turbid medium selects the entry "turbid"; the
    # source is the solve's own program, joint_thermo_physiology.spv, by its
    # file's digest.
    c.scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    result = execute(c.scene, dict(request, max_iterations=1))
    assert result["field_program_key"] == "vulkan:optical_surface:turbid:constant:128:v1"
    digest = hashlib.sha256((build_dir / "python" / "shaders" / "joint_thermo_physiology.spv").read_bytes())
    assert result["field_program_source_sha256"] == digest.hexdigest()
    # Requirements that disagree with the scene refuse the call before the
    # request is read, and an armed fault survives it.
    c.scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    before = scene_state(c.scene)
    vk._fail_next_joint_result_validation_vulkan(c.scene, 40)
    with pytest.raises(RuntimeError, match="^Field program requirement mismatch: .*No fallback was performed"):
        execute(c.scene, {})
    assert scene_state(c.scene) == before
    c.scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    with pytest.raises(RuntimeError, match="^unknown joint validation fault$"):
        execute(c.scene, request)
