"""Ctrl-C reaches long native calls: SIGINT sent to a process busy in
simulate_cpu, simulate_brf_cpu, execute_energy_balance_process_cpu or
trace_closest raises KeyboardInterrupt there, without any progress callback,
and the scene stays usable.

Each call below would run for far longer than the time the test allows; the
scene is made of thin slivers whose bounding boxes every ray crosses but whose
triangles it misses, so that every ray tests every sliver."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from lavapipe import skip_unless_lavapipe

# How long a child may take from SIGINT to its report; the calls themselves
# would take minutes (and a call that only noticed SIGINT when it returned
# would still report "interrupted").
BOUND_SECONDS = 30

SETUP = """
import signal
import sys
import numpy as np

# A child started from a non-interactive background job inherits SIGINT
# ignored, and Python then installs no handler of its own: take it back.
signal.signal(signal.SIGINT, signal.default_int_handler)

def slivers(count):
    # Diagonal slivers stacked in z: a vertical ray at (0.9, 0.1) misses all of them.
    z = np.repeat(np.arange(count) / count, 3)
    xy = np.tile([[0, 0], [1, 1], [1, 1.001]], (count, 1))
    v = np.column_stack([xy, z]).astype(np.float32)
    return v, np.arange(3 * count, dtype=np.int32).reshape(count, 3)

def fill(scene, count):
    v, t = slivers(count)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(14, 0, [0.0] * 8, 0, "surface.lambertian")
    scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (len(v), 1)), t, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    xf = np.float32([1, 0, 0, 0.9, 0, 1, 0, 0.1, 0, 0, 1, 2, 0, 0, 0, 1])
    scene.set_sensor(0, 16, 16, 0.01, 0.01, xf, 60.0)
    scene.build()
    scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, "0" * 64)
    return scene

def rays(n):
    o = np.tile(np.float32([0.9, 0.1, 2.0]), (n, 1))
    d = np.tile(np.float32([0.0, 0.0, -1.0]), (n, 1))
    return o, d
"""

CALLS = {
    "simulate_cpu": ("""
import _engine_cpu as m
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.simulate_cpu(scene, spp=10**8)
def still_usable(): return m.simulate_cpu(scene, spp=1)["payload"].shape == (16, 16, 1)
"""),
    "simulate_brf_cpu": ("""
import _engine_cpu as m
scene = fill(m.EmbreeSceneManager(), 4000)
sensor = scene.sensor_config()
def busy(): m.simulate_brf_cpu(scene, np.float32([0, 0, 1]), 10**12)
def still_usable():
    same = repr(scene.sensor_config()) == repr(sensor)  # the run's own sensor was taken back
    return same and m.simulate_brf_cpu(scene, np.float32([0, 0, 1]), 64)["brf"].shape == (1, 1)
"""),
    "execute_energy_balance_process_cpu": ("""
import _engine_cpu as m
scene = fill(m.EmbreeSceneManager(), 4000)
def request(iterations):
    one = lambda v: np.float32([v])
    return dict(primitive_material_ids=np.zeros(4000, np.int32), material_active=np.uint8([1]),
                material_initial_temperature=one(250), material_emissivity=one(0.9), material_sidedness=one(2),
                material_sensible_derivative=one(10), material_latent_coefficient=one(0),
                material_ground_heat=one(0), material_sw_albedo=one(0.2),
                absorbed_shortwave_top=np.zeros(0, np.float32), absorbed_shortwave_bottom=np.zeros(0, np.float32),
                precomputed_shortwave=False, air_temperature=300.0, vapor_pressure=1000.0, sky_lw_radiance=100.0,
                sw_direct=800.0, sw_diffuse_radiance=30.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0,
                n_samples=4, max_iterations=iterations, convergence_tolerance=1e-30, damping=0.01,
                newton_max_iterations=20, newton_tolerance=1e-4)
def busy(): m.execute_energy_balance_process_cpu(scene, request(10**6))
def still_usable():
    # Nothing of the interrupted call stays in the scene.
    untouched = scene.get_primitive_temperatures().size == 0 and scene.get_primitive_emissivities().size == 0
    return untouched and m.execute_energy_balance_process_cpu(scene, request(1))["payload"]["iterations"] == 1
"""),
    "trace_closest_cpu": ("""
import _engine_cpu as m
scene = fill(m.EmbreeSceneManager(), 20000)
origins, directions = rays(1 << 22)
def busy(): scene.trace_closest(origins, directions)
def still_usable():
    scene.add_instance(0, 0.0, 0.0, 0.0)  # the scene takes changes again
    return not scene.trace_closest(origins[:5], directions[:5])["hit"].any()
"""),
    "trace_closest_vulkan": ("""
import os
import _engine_vk as m
scene = fill(m.VulkanSceneManager(m.VulkanContext(), os.environ["VORN_TEST_SHADER"]), 2000)
origins, directions = rays(1 << 22)
def busy(): scene.trace_closest(origins, directions)
def still_usable():
    return not scene.trace_closest(origins[:5], directions[:5])["hit"].any()
"""),
}

RUN = """
print("ready", flush=True)
try:
    busy()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", still_usable(), flush=True)
"""


@pytest.mark.parametrize("call", sorted(CALLS))
def test_sigint_interrupts_a_long_call_and_leaves_the_scene_usable(call, build_dir):
    if call.endswith("vulkan"):
        pytest.importorskip("_engine_vk")
        skip_unless_lavapipe()
    env = dict(os.environ, VORN_TEST_SHADER=str(build_dir / "python" / "shaders" / "trace_closest.spv"))
    code = textwrap.dedent(SETUP) + CALLS[call] + RUN
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        # Let the call get under way, then press Ctrl-C.
        try:
            child.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{call} went on for {BOUND_SECONDS} s after SIGINT")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted True", err
