"""A run reads one state of its scene from its first ray to its result: every
kind of scene change asked for from the progress callback of every run kind
of every module is refused with the run's name (and so is one from a thread
the callback lets in), leaving the run's result bit for bit that of a run
without the callback; and the CPU energy balance reads the transforms the
last build or refit committed, as the traced scene does, never an instance
transform still waiting for its refit."""
import math
import os
import re
import threading

import numpy as np
import pytest

import _engine_cpu as cpu
from lavapipe import skip_unless_lavapipe
from plane_scenes import IDENTITY_SHA, camera, plane_scene

F = np.float32
I = np.int32
NO_NORMALS = np.zeros((0, 3), F)
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])
DIRECTIONS = F([0, 0, 1, 0.3, 0, 1, 0, 0.3, 1])  # three BRF directions


def lift(z):
    return F([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, z])


# Every kind of change a scene takes, each valid on the plane scene (two
# primitives, one band): geometry, structures, materials and spectra, sun,
# sky and sensor, media, per-primitive state and modes, the Field-program
# requirements.
CHANGES = {
    "add_mesh": lambda s: s.add_mesh(F([[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]), NO_NORMALS, QUAD, 0),
    "add_instance_xform": lambda s: s.add_instance_xform(0, lift(0.5)),
    "update_instance_transform": lambda s: s.update_instance_transform(0, lift(0.5)),
    "refit_instances": lambda s: s.refit_instances(),
    "build": lambda s: s.build(),
    "build_reuse_gas": lambda s: s.build_reuse_gas(),
    "clear_for_reuse": lambda s: s.clear_for_reuse(),
    "add_material": lambda s: s.add_material(14, 0, surface_id="surface.lambertian"),
    "upload_spectral_params": lambda s: s.upload_spectral_params(F([0.9, 1.0, 0.1])),
    "set_num_bands": lambda s: s.set_num_bands(1),
    "set_emitter": lambda s: s.set_emitter(0, F([0, 0, 1]), 1),
    "update_emitter_direction": lambda s: s.update_emitter_direction(F([0, 0, 1])),
    "set_sky": lambda s: s.set_sky(2),
    "set_sensor": lambda s: s.set_sensor(*camera(size=4)),
    "set_repetitive": lambda s: s.set_repetitive(0, 0.0, 0.0),
    "set_measurement_plane": lambda s: s.set_measurement_plane(1.0),
    "set_optical_turbid_media": lambda s: s.set_optical_turbid_media(F([1.0]), I([0]), I([1]), F([0.0]), I([-1])),
    "set_thermal_mode": lambda s: s.set_thermal_mode(True, [10000.0]),
    "set_primitive_temperatures": lambda s: s.set_primitive_temperatures(F([300, 300])),
    "set_primitive_emissivities": lambda s: s.set_primitive_emissivities(F([0.9, 0.9])),
    "set_field_program_requirements": lambda s: s.set_field_program_requirements(
        "optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA),
}
# Changes only some modules offer.
OPTIONAL_CHANGES = {
    "update_spectral_params": lambda s: s.update_spectral_params(0, F([0.9])),
    "clear_primitive_emissivities": lambda s: s.clear_primitive_emissivities(),
}


def process_request(n):
    """A one-step energy-balance process over n primitives of material 0: it
    publishes temperatures into the scene."""
    one = lambda v: F([v])  # noqa: E731
    return dict(primitive_material_ids=np.zeros(n, I), material_active=np.uint8([1]),
                material_initial_temperature=one(250), material_emissivity=one(0.9), material_sidedness=one(2),
                material_sensible_derivative=one(10), material_latent_coefficient=one(0),
                material_ground_heat=one(0), material_sw_albedo=one(0.2), absorbed_shortwave_top=np.zeros(0, F),
                absorbed_shortwave_bottom=np.zeros(0, F), precomputed_shortwave=False, air_temperature=300.0,
                vapor_pressure=1000.0, sky_lw_radiance=100.0, sw_direct=800.0, sw_diffuse_radiance=30.0,
                sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, n_samples=4, max_iterations=1,
                convergence_tolerance=1e-30, damping=0.01, newton_max_iterations=20, newton_tolerance=1e-4)


def changes_of(module, s):
    changes = dict(CHANGES)
    changes.update({name: f for name, f in OPTIONAL_CHANGES.items() if hasattr(s, name)})
    if module == "cpu":
        # A scene-coupled process changes the scene's primitive temperatures.
        changes["execute_energy_balance_process_cpu"] = \
            lambda s: cpu.execute_energy_balance_process_cpu(s, process_request(2))
    return changes


def cpu_runs():
    return {
        "simulate_cpu": lambda s, progress: cpu.simulate_cpu(s, spp=3, progress=progress),
        "simulate_brf_cpu": lambda s, progress: cpu.simulate_brf_cpu(s, DIRECTIONS, 1000, progress=progress),
        "simulate_forward_cpu": lambda s, progress: cpu.simulate_forward_cpu(
            s, 2, 2, F([-1, 1]), 3000, 1, brf_directions=DIRECTIONS, num_brf_dirs=3, progress=progress),
        "simulate_flux_cpu": lambda s, progress: cpu.simulate_flux_cpu(s, 2, 2, 3000, 1, prob_sun=0.5,
                                                                       progress=progress),
    }


def vulkan_runs():
    return {
        "VulkanSceneManager.simulate_backward": lambda s, progress: s.simulate_backward(spp=20, progress=progress),
        "VulkanSceneManager.simulate_brf": lambda s, progress: s.simulate_brf(DIRECTIONS, 1000, progress=progress),
        "VulkanSceneManager.simulate_flux": lambda s, progress: s.simulate_flux(2, 2, 3000, 1, prob_sun=0.5,
                                                                                progress=progress),
        "VulkanSceneManager.simulate_forward_radiation": lambda s, progress: s.simulate_forward_radiation(
            2, 2, F([-1, 1]), 3000, 1, progress=progress),
    }


def cuda_runs(sim):
    return {
        "Simulator.simulate": lambda s, progress: sim.simulate(s, spp=20, progress=progress),
        "Simulator.simulate_forward": lambda s, progress: sim.simulate_forward(
            s, 2, 2, F([-1, 1]), 3000, 1, brf_directions=DIRECTIONS, num_brf_dirs=3, progress=progress),
        "Simulator.simulate_flux": lambda s, progress: sim.simulate_flux(s, 2, 2, 3000, 1, prob_sun=0.5,
                                                                         progress=progress),
    }


RUN_NAMES = [("cpu", n) for n in cpu_runs()] + [("vulkan", n) for n in vulkan_runs()] + \
    [("cuda", n) for n in cuda_runs(None)]


def plane_and_runs(module, request):
    """A fresh plane scene of the module and the module's runs on it."""
    if module == "cpu":
        return plane_scene(cpu.EmbreeSceneManager(), [0.3], [1.0], 30.0, sky=[0.1]), cpu_runs()
    if module == "vulkan":
        skip_unless_lavapipe()
        vk = pytest.importorskip("_engine_vk")
        s = vk.VulkanSceneManager(request.getfixturevalue("vulkan_context"), request.getfixturevalue("vulkan_shader"))
        return plane_scene(s, [0.3], [1.0], 30.0, sky=[0.1]), vulkan_runs()
    cu = pytest.importorskip("_engine_cuda")
    if not hasattr(cu, "_test_reset_platform_optix"):
        pytest.skip("needs the emulated CUDA platform")
    context = cu.OptiXContext()
    sim = cu.Simulator(context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)
    return plane_scene(cu.SceneManager(context), [0.3], [1.0], 30.0, sky=[0.1]), cuda_runs(sim)


def arrays(result):
    """Every array a run returned, in order, without its execution record."""
    if isinstance(result, dict):
        return [a for key, v in result.items() if key != "_execution" for a in arrays(v)]
    if isinstance(result, (tuple, list)):
        return [a for v in result for a in arrays(v)]
    return [np.asarray(result)]


@pytest.mark.parametrize("module, run_name", RUN_NAMES, ids=[name for _, name in RUN_NAMES])
def test_changes_from_a_progress_callback_are_refused_and_the_run_reads_one_scene(request, module, run_name):
    s, runs = plane_and_runs(module, request)
    run = runs[run_name]
    reference = arrays(run(s, None))
    changes = changes_of(module, s)
    outcomes, calls = {}, []

    def attempt(name, change):
        try:
            change(s)
            outcomes.setdefault(name, "changed the scene")
        except Exception as exc:  # every kind of error is reported below
            outcomes.setdefault(name, f"{type(exc).__name__}: {exc}")

    def progress(*args):
        calls.append(args)
        for name, change in changes.items():
            attempt(name, change)
        # A thread the callback lets in is refused too: waiting for the run
        # would wait for this callback, which waits for the thread.
        thread = threading.Thread(target=attempt, args=("from another thread", lambda s: s.set_sky(2)))
        thread.start()
        thread.join()

    got = arrays(run(s, progress))
    assert calls, "the run called its progress callback"
    mine = f"RuntimeError: {run_name}: the scene cannot change while a run or query on this thread still reads it"
    other = f"RuntimeError: {run_name}: the scene cannot change while a run on another thread reads it"
    wrong = {name: outcome for name, outcome in outcomes.items()
             if not outcome.startswith(other if name == "from another thread" else mine)}
    assert not wrong and len(outcomes) == len(changes) + 1, wrong
    # Nothing changed: every direction, batch and pass saw the scene as it began.
    assert len(got) == len(reference)
    for a, b in zip(got, reference):
        np.testing.assert_array_equal(a, b)
    # The refusal ends with the run, and with a run that failed.
    def fail(*args):
        raise KeyError("stop")
    with pytest.raises(KeyError):
        run(s, fail)
    s.set_sky(0)
    s.set_sky(2)  # the plane scene's own sky
    for a, b in zip(arrays(run(s, None)), reference):
        np.testing.assert_array_equal(a, b)


def test_a_run_started_from_a_callback_may_not_change_the_outer_runs_scene():
    """simulate_brf_cpu sets a sensor of its own per direction: started from
    the callback of a run on the same scene, that is a change under the outer
    run, refused with the outer run's name; on another scene it runs."""
    s = plane_scene(cpu.EmbreeSceneManager(), [0.3], [1.0], 30.0, sky=[0.1])
    other = plane_scene(cpu.EmbreeSceneManager(), [0.3], [1.0], 30.0, sky=[0.1])
    seen = []

    def progress(*args):
        try:
            cpu.simulate_brf_cpu(s, DIRECTIONS[:3], 1000)
        except RuntimeError as exc:
            seen.append(str(exc))
        seen.append(cpu.simulate_brf_cpu(other, DIRECTIONS[:3], 1000)["brf"])

    cpu.simulate_cpu(s, spp=1, progress=progress)
    assert re.match("simulate_cpu: the scene cannot change", seen[0])
    np.testing.assert_array_equal(seen[1], cpu.simulate_brf_cpu(other, DIRECTIONS[:3], 1000)["brf"])


# --- the energy balance reads the committed transforms ---------------------

def quad(half, z=0.0):
    return F([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]]), QUAD


def roof_scene(roof_z):
    """A small leaf at z = 1 (instance 0) under a 4 x 4 roof at roof_z
    (instance 1) over a wide ground (instance 2); plain materials, optics
    from the call's albedos."""
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0)
    for (v, t), z in [(quad(0.5), 1.0), (quad(2.0), roof_z), (quad(20.0), 0.0)]:
        s.add_instance_xform(s.add_mesh(v, NO_NORMALS, t, 0), lift(z))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    return s


SUN = dict(sun_irradiance=F([800.0]), sky_diffuse_radiance=F([20.0]), sw_albedos=F([0.3] * 6),
           sun_dir_x=math.sin(math.radians(15)), sun_dir_y=0.0, sun_dir_z=math.cos(math.radians(15)))
ENERGY_BALANCES = {
    "run_energy_balance_multiband_cpu":
        lambda s: cpu.run_energy_balance_multiband_cpu(s, 1, n_samples=16, **SUN)["payload"],
    "run_energy_balance_cpu": lambda s: cpu.run_energy_balance_cpu(s, n_samples=16, **SUN),
}


@pytest.mark.parametrize("name", ENERGY_BALANCES)
def test_energy_balance_reads_the_committed_transforms_until_the_refit(name):
    """The roof moves from above the leaf (z = 2) to below it (z = 0.5). Until
    the refit the run is that of the roof above, bit for bit, although its
    elements would now lie below: elements placed from the new transform and
    traced against the committed scene would see the underside of the old
    roof from their top face. After the refit the run is that of a scene built
    with the roof below."""
    run = ENERGY_BALANCES[name]
    above, below = arrays(run(roof_scene(2.0))), arrays(run(roof_scene(0.5)))
    s = roof_scene(2.0)
    s.update_instance_transform(1, lift(0.5))
    for a, b in zip(arrays(run(s)), above):
        np.testing.assert_array_equal(a, b)
    s.refit_instances()
    for a, b in zip(arrays(run(s)), below):
        np.testing.assert_array_equal(a, b)
    # The two states differ where it shows: the leaf lies in the roof's
    # shadow only while the roof is above it; up there the roof's top faces
    # take the whole direct beam, (1 - a) E cos 15 deg, and some sky.
    top = lambda result: result[0].reshape(-1)  # noqa: E731
    direct = 0.7 * 800.0 * math.cos(math.radians(15))
    assert top(above)[0] < 0.5 * direct < top(below)[0]
    assert min(top(above)[2:4]) > direct
