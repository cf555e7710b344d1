"""Where the BRF run of each module that has one measures. A scene that does
not repeat is measured over [0, X] x [0, Y] from the world origin (X x Y the
orthographic sensor's size), wherever the scene's own sensor looks; a run
whose orthographic sensor is centred elsewhere says so with one warning
naming both centres, and still measures that footprint. Checked on a
Lambertian ground laid over the footprint, whose reflectance factor is its
reflectance in every direction."""
import math
import re
import warnings

import numpy as np
import pytest

import _engine_cpu as cpu
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, modules_fixture

F = np.float32
SHA = "0" * 64
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.tile(F([0, 0, 1]), (4, 1))
SIZE = 4.0               # the footprint, m
RHO = 0.3
SUN_ZENITH = math.radians(30)
# From the scene to the sensor: nadir and 40 degrees off it.
VIEWS = np.array([[0, 0, 1], [math.sin(0.7), 0, math.cos(0.7)]], F)


def nadir(x, y):
    return F([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, 10, 0, 0, 0, 1])


def tilted_at(x, y, tilt=math.radians(30), height=10.0):
    """Looking down 30 degrees off nadir towards -x, its axis meeting z = 0 at (x, y)."""
    c, s = math.cos(tilt), math.sin(tilt)
    return F([c, 0, s, x + height * math.tan(tilt), 0, 1, 0, y, -s, 0, c, height, 0, 0, 0, 1])


def ground_scene(s, camera, repeats):
    """A Lambertian ground of reflectance RHO laid over [0, 4] x [0, 4] at
    z = 0, the sun alone, an orthographic 4 m sensor with `camera`; defaults
    left unset (no measurement plane, no repetition unless `repeats`)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([RHO, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    floor = np.array([[0, 0, 0], [SIZE, 0, 0], [SIZE, SIZE, 0], [0, SIZE, 0]], F)
    s.add_instance(s.add_mesh(floor, UP, QUAD, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, F([math.sin(SUN_ZENITH), 0, math.cos(SUN_ZENITH)]), 1)
    if repeats:
        s.set_repetitive(1000, SIZE, SIZE)
    s.set_sensor(0, 8, 8, SIZE, SIZE, camera)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


class Cpu(CpuScenes):
    def brf(self, s, directions, photons):
        return cpu.simulate_brf_cpu(s, directions, photons)


class Vulkan(VulkanScenes):
    def brf(self, s, directions, photons):
        return s.simulate_brf(directions, photons)


modules = modules_fixture(Cpu, Vulkan, CudaScenes)
WARNS = r"measures the 4 x 4 m footprint \[0, 4\] x \[0, 4\] centred on \(2, 2\), not the view of the scene's " \
        r"orthographic sensor centred on \(10, 10\)"


@pytest.mark.parametrize("camera, repeats, warns", [
    (nadir(10, 10), False, True),       # the sensor over another place: warned, [0, 4] x [0, 4] measured
    (nadir(2, 2), False, False),        # over the footprint
    (tilted_at(2, 2), False, False),    # standing aside, looking at the footprint's centre
    (nadir(10, 10), True, False),       # a repeating scene looks the same over any tile
], ids=["off-centre", "centred", "tilted-at-centre", "repeating"])
@pytest.mark.parametrize("module", ["cpu", "vk"])
def test_brf_measures_the_origin_footprint_and_warns_of_a_sensor_centred_elsewhere(modules, module, camera,
                                                                                   repeats, warns):
    m = modules(module)
    s = ground_scene(m.scene(), camera, repeats)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        brf = m.brf(s, VIEWS.reshape(-1), 2 * 16 * 1024)["brf"][:, 0]
    ours = [w for w in caught if issubclass(w.category, UserWarning)]
    if warns:
        # Once for the call, not once per direction; the caller's line.
        assert len(ours) == 1, [str(w.message) for w in ours]
        assert __file__ == ours[0].filename
        assert re.search(WARNS, str(ours[0].message))
    else:
        assert ours == []
    # Each path meets the ground and sees the sun: the reflectance factor
    # pi brf / (area cos(theta_v) E cos(theta_s)) is RHO, up to rounding.
    cos_v = VIEWS[:, 2] / np.linalg.norm(VIEWS, axis=1)
    factor = math.pi * brf / (SIZE * SIZE * cos_v * math.cos(SUN_ZENITH))
    np.testing.assert_allclose(factor, RHO, rtol=1e-3)


def test_a_warning_made_an_error_stops_the_run_before_it_starts():
    s = ground_scene(cpu.EmbreeSceneManager(), nadir(10, 10), False)
    calls = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=WARNS):
            cpu.simulate_brf_cpu(s, VIEWS.reshape(-1), 1000, progress=lambda *a: calls.append(a))
    assert calls == []
