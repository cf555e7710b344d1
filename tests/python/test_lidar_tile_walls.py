"""LiDAR pulses at the walls of a repeated tile, in every module: a beam
sample whose ground hit lies on a wall, a float step or up to a few tenths of
a millimetre either side of it, or at a corner, must return the Lambertian
plane's echo E rho cos(theta) / pi x A / r^2 as a pulse mid-tile does. The
walk through the walls steps a little past each wall it crosses (and the
tile's entry query has a near limit): a ground hit inside that step must not
be lost. A bare ground (pulses enter the tile at the ground) and one with a
raised plate at the tile's centre (pulses cross a wall just above the ground
on their way down) both show it; scan grids starting at the tile origin put
pulses exactly on the walls."""
import math

import numpy as np
import pytest

from module_scenes import CpuScenes, CudaScenes, VulkanScenes, modules_fixture
from test_lidar_and_photon_requests import QUAD, REFLECTANCE, SHA, TILE, UP

F = np.float32
HEIGHT = 2.0
ZENITH = math.radians(60)
AREA = 0.1
RANGE = HEIGHT / math.cos(ZENITH)
PLANE_ECHO = REFLECTANCE / math.pi * math.cos(ZENITH) * AREA / RANGE**2


def walled_ground(s, plate):
    """A Lambertian ground of reflectance 0.5 filling a repeated 4 m tile at
    z = 0; with `plate`, a small opaque plate 1 m up at the tile's centre,
    which the test pulses pass by, so they walk the tile from above it."""
    s.set_num_bands(1)
    s.set_thermal_mode(False, [905.0])  # the band's wavelength (LiDAR)
    s.upload_spectral_params(F([REFLECTANCE]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    floor = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], F)
    s.add_instance(s.add_mesh(floor, UP, QUAD, 0), 0.0, 0.0, 0.0)
    if plate:
        v = np.array([[1.9, 1.9, 1], [2.1, 1.9, 1], [2.1, 2.1, 1], [1.9, 2.1, 1]], F)
        s.add_instance(s.add_mesh(v, UP, QUAD, 0), 0.0, 0.0, 0.0)
    s.set_repetitive(1000, TILE, TILE)
    s.build()
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


class Cpu(CpuScenes):
    def lidar(self, s, *pulses, **k):
        import _engine_cpu
        return _engine_cpu.simulate_lidar_cpu(s, *pulses, **k)


class Vulkan(VulkanScenes):
    def lidar(self, s, *pulses, **k):
        return s.simulate_lidar(*pulses, **k)


class Cuda(CudaScenes):
    def lidar(self, s, *pulses, **k):
        return self.sim.simulate_lidar(s, *pulses, **k)


modules = modules_fixture(Cpu, Vulkan, Cuda)
MODULES = ["cpu", "vk", "cuda"]

STEP = float(np.spacing(F(TILE)))  # a float step at the wall x = 4
OFFSETS = [0.0, STEP, -STEP, 1e-6, -1e-6, 1e-5, -1e-5, 1e-4, -1e-4, 3e-4, -3e-4]
# (wall point, heading azimuth in degrees): x walls crossed either way, a y
# wall, and corners crossed diagonally.
WALLS = [((TILE, 1.0), 0.0), ((TILE, 1.0), 180.0), ((1.0, TILE), 90.0), ((TILE, TILE), 45.0),
         ((TILE, TILE), 225.0)]
MID_TILE = ((3.0, 1.0), 0.0)


def shot():
    """Pulses 60 degrees off nadir, each aimed at a ground point beside a wall
    or corner (an offset along the heading's axes), from HEIGHT above it; the
    last one mid-tile."""
    aims, headings = [], []
    for (x, y), azimuth in WALLS:
        a = math.radians(azimuth)
        cx, cy = round(math.cos(a), 12), round(math.sin(a), 12)
        for off in OFFSETS:
            aims.append((x + (off if cx else 0.0), y + (off if cy else 0.0)))
            headings.append(a)
    aims.append(MID_TILE[0])
    headings.append(math.radians(MID_TILE[1]))
    aims, headings = np.array(aims), np.array(headings)
    d = np.column_stack([math.sin(ZENITH) * np.cos(headings), math.sin(ZENITH) * np.sin(headings),
                         np.full(len(aims), -math.cos(ZENITH))])
    d /= np.linalg.norm(d, axis=1)[:, None]
    origins = np.column_stack([aims - RANGE * d[:, :2], np.full(len(aims), HEIGHT)])
    n = len(aims)
    return F(origins).reshape(-1), F(d).reshape(-1), np.arange(n, dtype=np.float64) * 1e-4, n


def labels():
    return [f"{w}@{a:g}deg{off:+.1e}" for w, a in WALLS for off in OFFSETS] + ["mid-tile"]


def assert_every_pulse(values, expected, rtol, what):
    values = np.asarray(values, np.float64)
    bad = [f"{label}: {v:.7g}" for label, v in zip(labels(), values) if not abs(v - expected) <= rtol * expected]
    assert not bad, f"{what} differ from the plane's {expected:.7g}: " + ", ".join(bad)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("plate", [False, True], ids=["bare ground", "raised plate"])
def test_a_pulse_at_a_tile_wall_returns_the_lambertian_plane_echo(modules, module, plate):
    m = modules(module)
    s = walled_ground(m.scene(), plate)
    pulses = shot()
    run = dict(pulse_energy=1.0, sensor_area=AREA, max_range=6.0)
    direct = m.lidar(s, *pulses, direct_mode=True, **run)["points"]
    assert direct.shape[0] == pulses[3], f"{pulses[3] - direct.shape[0]} pulses returned nothing"
    order = np.argsort(direct[:, 7])
    assert_every_pulse(direct[order, 3], PLANE_ECHO, 1e-4, "direct-mode intensities")
    assert_every_pulse(direct[order, 6], RANGE, 1e-5, "direct-mode ranges")
    np.testing.assert_allclose(direct[:, 2], 0.0, atol=1e-4)
    # One beam sample on the pulse axis, then the default beam (its central
    # column of samples lands beside the wall too).
    for samples in (1, None):
        k = dict(run) if samples is None else dict(run, beam_samples_per_dim=samples)
        waveform = np.asarray(m.lidar(s, *pulses, **k)["waveform"], np.float64)
        assert_every_pulse(waveform.sum(axis=(1, 2)), PLANE_ECHO, 1e-4,
                           f"waveform energies ({samples or 'default'} beam samples)")
