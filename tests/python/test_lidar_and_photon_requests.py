"""What the LiDAR, forward and flux runs take from the caller, in every
module, on one scene: a Lambertian ground under the sun. A LiDAR return lies
at origin + range x direction, so pulses must come with finite origins and
unit directions; a waveform larger than the machine's memory is refused
before anything is allocated; layer boundaries book absorptions only when
they are finite and strictly increasing; negative depths and counts are
refused by every module's forward and flux runs alike."""
import math
import re

import numpy as np
import pytest

import _engine_cpu as cpu
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, modules_fixture

F = np.float32
SHA = "0" * 64
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.tile(F([0, 0, 1]), (4, 1))
TILE = 4.0
REFLECTANCE = 0.5
HEIGHT = 10.0              # pulse origins, metres above the ground
OBLIQUE = math.radians(30)


def ground_scene(s, workflow):
    """A Lambertian ground of reflectance 0.5 filling a repeated 4 m tile at
    z = 0, lit by the sun, seen from above, left to defaults otherwise."""
    s.set_num_bands(1)
    s.set_thermal_mode(False, [650.0])  # the band's wavelength (LiDAR)
    s.upload_spectral_params(F([REFLECTANCE, 1.0, 0.0]))  # ground | sun | sky
    s.add_material(14, 0, surface_id="surface.lambertian")
    floor = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], F)
    s.add_instance(s.add_mesh(floor, UP, QUAD, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, F([0, 0, 1]), 1)
    s.set_repetitive(1000, TILE, TILE)
    s.set_measurement_plane(1.0)
    s.set_sensor(0, 8, 8, TILE, TILE, F([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 5, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


class Cpu(CpuScenes):
    def lidar(self, s, *pulses, **k):
        return cpu.simulate_lidar_cpu(s, *pulses, **k)

    def forward(self, s, layer_heights, **k):
        return cpu.simulate_forward_cpu(s, layer_heights=F(layer_heights), num_photons=1000, **k)

    def flux(self, s, **k):
        return cpu.simulate_flux_cpu(s, 2, 2, 1000, 1, **k)


class Vulkan(VulkanScenes):
    def lidar(self, s, *pulses, **k):
        return s.simulate_lidar(*pulses, **k)

    def forward(self, s, layer_heights, **k):
        return s.simulate_forward_radiation(1, 1, F(layer_heights), 1000, 1, **k)

    def flux(self, s, **k):
        return s.simulate_flux(2, 2, 1000, 1, **k)


class Cuda(CudaScenes):
    def lidar(self, s, *pulses, **k):
        return self.sim.simulate_lidar(s, *pulses, **k)

    def forward(self, s, layer_heights, **k):
        return self.sim.simulate_forward(s, 1, 1, F(layer_heights), 1000, 1, **k)

    def flux(self, s, **k):
        return self.sim.simulate_flux(s, 2, 2, 1000, 1, **k)


modules = modules_fixture(Cpu, Vulkan, Cuda)
MODULES = ["cpu", "vk", "cuda"]


def pulses(origins, directions):
    origins, directions = F(origins).reshape(-1), F(directions).reshape(-1)
    count = len(origins) // 3
    return origins, directions, np.arange(count, dtype=np.float64) * 1e-4, count


# Straight down and 30 degrees off nadir, unit length in float32.
UNIT = pulses([[1, 1, HEIGHT], [2, 2, HEIGHT]],
              [[0, 0, -1], [math.sin(OBLIQUE), 0, -math.cos(OBLIQUE)]])


@pytest.mark.parametrize("module", MODULES)
def test_unit_pulses_return_on_the_ground_with_the_lidar_equation(modules, module):
    m = modules(module)
    s = ground_scene(m.scene(), "lidar")
    # First returns: on the plane z = 0 at range h / cos(theta), with
    # E rho cos(theta) / pi x A / r^2 for a Lambertian ground.
    points = m.lidar(s, *UNIT, direct_mode=True, pulse_energy=1.0, sensor_area=0.1)["points"]
    ranges = HEIGHT / np.array([1.0, math.cos(OBLIQUE)])
    np.testing.assert_allclose(points[:, 2], 0.0, atol=1e-4)
    np.testing.assert_allclose(points[:, 6], ranges, rtol=1e-5)
    cosines = np.array([1.0, math.cos(OBLIQUE)])
    np.testing.assert_allclose(points[:, 3], REFLECTANCE / math.pi * cosines * 0.1 / ranges**2, rtol=1e-4)
    # The waveform's peak sits in the bin holding that range: on the ground
    # within one range bin.
    resolution = 0.05
    wave = m.lidar(s, *UNIT, range_resolution=resolution, max_range=20.0)["points"]
    assert len(wave) == 2
    np.testing.assert_allclose(wave[:, 2], 0.0, atol=resolution)
    np.testing.assert_allclose(wave[:, 6], ranges, atol=resolution)


RAY_CASES = [
    ("three times unit", [[1, 1, HEIGHT]], [[0, 0, -3]], "pulse_directions must be finite unit vectors"),
    ("half unit", [[1, 1, HEIGHT]], [[0, 0, -0.5]], "pulse_directions must be finite unit vectors"),
    ("zero", [[1, 1, HEIGHT]], [[0, 0, 0]], "pulse_directions must be finite unit vectors"),
    ("NaN direction", [[1, 1, HEIGHT]], [[0, math.nan, -1]], "pulse_directions must be finite unit vectors"),
    ("infinite direction", [[1, 1, HEIGHT]], [[0, 0, -math.inf]], "pulse_directions must be finite unit vectors"),
    ("second pulse off", [[1, 1, HEIGHT], [2, 2, HEIGHT]], [[0, 0, -1], [0, 1, -1]],
     r"pulse_directions must be finite unit vectors .*pulse 1 is not"),
    ("NaN origin", [[1, math.nan, HEIGHT]], [[0, 0, -1]], "pulse_origins must be finite"),
    ("infinite origin", [[1, 1, math.inf]], [[0, 0, -1]], "pulse_origins must be finite"),
]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("label, origins, directions, message", RAY_CASES, ids=[c[0] for c in RAY_CASES])
def test_pulses_off_the_unit_sphere_or_not_finite_are_refused(modules, module, label, origins, directions, message):
    m = modules(module)
    s = ground_scene(m.scene(), "lidar")
    for direct_mode in (False, True):
        with pytest.raises(ValueError, match=message):
            m.lidar(s, *pulses(origins, directions), direct_mode=direct_mode)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("direct_mode", [False, True])
def test_a_waveform_past_the_machine_memory_is_refused_before_allocating(modules, module, direct_mode):
    m = modules(module)
    s = ground_scene(m.scene(), "lidar")
    # 32,768 pulses x 4,000,000 bins of 0.15 m (a window of 600 km, within
    # the bins a pulse may hold) x 4 bytes: 524 GB of waveform.
    count = 1 << 15
    shot = pulses(np.tile(F([1, 1, HEIGHT]), (count, 1)), np.tile(F([0, 0, -1]), (count, 1)))
    with pytest.raises(MemoryError, match=r"LiDAR run needs \d+ bytes of memory"):
        m.lidar(s, *shot, max_range=600000.0, direct_mode=direct_mode)
    # The scene runs on as before.
    assert len(m.lidar(s, *UNIT, direct_mode=True)["points"]) == 2


# Range windows that would ask for gigabytes of waveform per pulse, or
# smooth each echo for minutes, refused by every module before it allocates
# anything, with the parameter to change, its value and the limit. The
# first three also in direct mode, which returns a waveform of the window's
# bins too (of zeros).
WINDOW_CASES = [
    ("negative min_range", dict(min_range=-1.46e8),
     r"^min_range = -1\.46e\+08 m is negative; ranges are measured from the pulse's origin, so min_range must be "
     r">= 0$"),
    ("window past the bin limit", dict(max_range=1e9),
     r"^max_range - min_range = 1e\+09 m holds 6\.66667e\+09 range bins at range_resolution 0\.15 m, more than "
     r"the limit of 4194304 per pulse; narrow the range window \[min_range, max_range\] = \[0, 1e\+09\] m to at "
     r"most 629100 m at this resolution$"),
    ("resolution past the bin limit", dict(range_resolution=1.4e-5),
     r"^range_resolution = 1\.4e-05 m makes the range window \[0, 100\] m hold 7\.14286e\+06 range bins, more "
     r"than the limit of 4194304 per pulse; use range_resolution >= 2\.385e-05 m for this window$"),
    ("resolution finer than the pulse", dict(range_resolution=1e-5, min_range=95.0),
     r"^range_resolution = 1e-05 m is too fine for pulse_fwhm_ns = 4 ns: the receiver kernel would reach 76387 "
     r"range bins either side of an echo, more than the limit of 4096: bins that fine resolve nothing more of the "
     r"pulse, whose smoothed peak flattens into equal float32 values; use range_resolution >= 0\.0001866 m$"),
]

# In a child whose address space is capped at 4 GiB: each case must be
# refused within 5 s, in its own words, and the scene must run on. (The
# address sanitizer reserves its shadow memory in the address space, so
# under it the child runs uncapped: the refusals and their times still hold.)
CAPPED_WINDOWS = """
import json, os, resource, sys, time
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, os.environ["VORN_TEST_PYTHON"])
import test_lidar_and_photon_requests as t
module, cases = sys.argv[1], json.loads(sys.argv[2])
if module == "cpu":
    runs = t.Cpu()
elif module == "cuda":
    import _engine_cuda
    runs = t.Cuda(_engine_cuda)
else:
    import _engine_vk
    runs = t.Vulkan(_engine_vk.VulkanContext(), os.environ["VORN_TEST_SHADER"])
s = t.ground_scene(runs.scene(), "lidar")
shot = t.pulses([[1, 1, t.HEIGHT]], [[0, 0, -1]])
outcomes = []
for kw in cases:
    start = time.monotonic()
    try:
        runs.lidar(s, *shot, **kw)
        outcome = "ran"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    outcomes.append([outcome, time.monotonic() - start])
outcomes.append([len(runs.lidar(s, *t.UNIT, direct_mode=True)["points"]), 0.0])
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("module", MODULES)
def test_range_windows_past_the_limits_are_refused_at_once_under_a_memory_cap(modules, module, build_dir):
    import json
    import os
    import subprocess
    import sys
    modules(module)  # skips a module this machine cannot run
    cases = [kw for _, kw, _ in WINDOW_CASES] + [dict(kw, direct_mode=True) for _, kw, _ in WINDOW_CASES[:3]]
    messages = [m for _, _, m in WINDOW_CASES] + [m for _, _, m in WINDOW_CASES[:3]]
    env = dict(os.environ, VORN_TEST_PYTHON=os.path.dirname(os.path.abspath(__file__)),
               VORN_TEST_SHADER=str(build_dir / "python" / "shaders" / "trace_closest.spv"))
    child = subprocess.run([sys.executable, "-c", CAPPED_WINDOWS, {"vk": "vulkan"}.get(module, module),
                            json.dumps(cases)], capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    outcomes = json.loads(child.stdout.strip().splitlines()[-1])
    for kw, message, (outcome, seconds) in zip(cases, messages, outcomes):
        assert outcome.startswith("ValueError: ") and re.match(message, outcome[len("ValueError: "):]), (kw, outcome)
        assert seconds < 5.0, (kw, seconds)
    assert outcomes[-1][0] == 2, "the scene runs on"


LAYER_CASES = [
    ("out of order", [0.0, 1.4, 0.6]),
    ("repeated", [0.0, 0.6, 0.6, 1.4]),
    ("NaN", [0.0, math.nan, 1.4]),
    ("infinite top", [0.0, 1.0, math.inf]),
    ("infinite bottom", [-math.inf, 0.0, 1.0]),
]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("label, heights", LAYER_CASES, ids=[c[0] for c in LAYER_CASES])
def test_layer_boundaries_must_be_finite_and_strictly_increasing(modules, module, label, heights):
    m = modules(module)
    s = ground_scene(m.scene(), "optical_surface")
    with pytest.raises(ValueError, match="layer.heights must be strictly increasing"):
        m.forward(s, heights)
    # Increasing boundaries around the ground: the sun's whole power, E x the
    # tile, is absorbed by the ground (1 - rho) or leaves it upwards (rho);
    # the ground lies in the lower layer [-1, 1). With 1000 photons the
    # absorbed share's standard error is at most sqrt(rho (1 - rho) / N),
    # 3 % of the absorbed 8 W: 10 % is over three of them.
    grid = np.asarray(m.forward(s, [-1.0, 1.0, 2.0])["grid"], np.float64)
    assert grid[1].sum() == 0.0
    np.testing.assert_allclose(grid[0].sum(), (1 - REFLECTANCE) * TILE * TILE, rtol=0.1)


NEGATIVE_CASES = [
    ("forward", dict(num_brf_dirs=-1), "num_brf_dirs must not be negative"),
    ("forward", dict(max_depth=-1), "max_depth must not be negative"),
    ("flux", dict(max_bounces=-5), "max_bounces must not be negative"),
    ("flux", dict(max_depth=-1), "max_depth must not be negative"),
    ("flux", dict(rr_depth=-1), "rr_depth must not be negative"),
]


@pytest.mark.parametrize("module", ["cpu", "cuda"])
@pytest.mark.parametrize("run, arguments, message", NEGATIVE_CASES,
                         ids=[f"{c[0]}-{next(iter(c[1]))}" for c in NEGATIVE_CASES])
def test_negative_depths_and_counts_are_refused_by_forward_and_flux(modules, module, run, arguments, message):
    m = modules(module)
    s = ground_scene(m.scene(), "optical_surface")
    call = (lambda **k: m.forward(s, [-1.0, 1.0], **k)) if run == "forward" else (lambda **k: m.flux(s, **k))
    with pytest.raises(ValueError, match=message):
        call(**arguments)
