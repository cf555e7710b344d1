"""Backward camera paths crossing the walls of a narrow periodic tile: a path
that wraps through a wall just above the floor must still meet the floor, and
one that meets a wall near a corner must stay inside the tile. A black floor
under a uniform sky must look black; a Lambertian floor must look like
r (E cos s / pi + L). Both on the CPU and on the Vulkan module."""
import math

import numpy as np
import pytest

from lavapipe import skip_unless_lavapipe
from plane_scenes import IDENTITY_SHA, lambertian_radiance, sun_vector

cpu = pytest.importorskip("_engine_cpu")

TILE = 0.05


def tilted_ortho(zenith_deg, azimuth_deg, size):
    """An orthographic camera looking down at `zenith_deg` from the vertical,
    its view turned by `azimuth_deg` about z, above the tile."""
    a, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    rx = np.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])
    rz = np.array([[math.cos(p), -math.sin(p), 0], [math.sin(p), math.cos(p), 0], [0, 0, 1]])
    xf = np.eye(4)
    xf[:3, :3] = rz @ rx
    xf[:3, 3] = [TILE / 2, TILE / 2, 1.0]
    return (0, size, size, TILE, TILE, xf.astype(np.float32).reshape(-1))


def narrow_floor(s, r, e, sky, view_azimuth, size=16):
    """A Lambertian floor z = 0 filling a TILE x TILE periodic tile, sun at
    60 degrees, seen at 60 degrees: camera paths cross walls some 0.03 above
    one another on their way down, so many cross one just above the floor."""
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([r, e, sky]))
    s.add_material(14, 0, scalar_params=[0.0] * 8, surface_id="surface.lambertian")
    v = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], np.float32)
    s.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_emitter(0, sun_vector(60.0), 1)
    s.set_sky(2)
    s.set_repetitive(100000, TILE, TILE)
    s.set_sensor(*tilted_ortho(60.0, view_azimuth, size))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    return s


def run_cpu(s, spp, max_depth=1):
    return cpu.simulate_cpu(s, spp=spp, max_depth=max_depth, outputs=("radiance", "standard_error"))


# View azimuth 0 crosses y walls only; 37 degrees crosses both, near corners too.
AZIMUTHS = [0.0, 37.0]


@pytest.mark.parametrize("azimuth", AZIMUTHS)
def test_black_floor_in_a_narrow_tile_looks_black(azimuth):
    # Every camera path ends on the black floor: nothing of the sky may be seen.
    res = run_cpu(narrow_floor(cpu.EmbreeSceneManager(), 0.0, 1.0, 1.0, azimuth), spp=64)
    assert not res["payload"].any()


@pytest.mark.parametrize("azimuth", AZIMUTHS)
def test_lambertian_floor_in_a_narrow_tile_is_the_plane_radiance(azimuth):
    r, e, sky = 0.4, 1.0, 0.3
    res = run_cpu(narrow_floor(cpu.EmbreeSceneManager(), r, e, sky, azimuth), spp=64, max_depth=4)
    expected = lambertian_radiance([r], [e], 60.0, [sky])
    img, se = res["payload"], res["standard_error"]
    assert np.all(np.abs(img - expected) <= 4 * se + 1e-5 * expected)


@pytest.fixture(scope="module")
def vulkan(build_dir):
    vk = pytest.importorskip("_engine_vk")
    skip_unless_lavapipe()
    context = vk.VulkanContext()
    shader = str(build_dir / "python" / "shaders" / "trace_closest.spv")
    return lambda: vk.VulkanSceneManager(context, shader)


@pytest.mark.parametrize("azimuth", AZIMUTHS)
def test_vulkan_sees_the_narrow_tile_floor_as_the_cpu_does(vulkan, azimuth):
    black = narrow_floor(vulkan(), 0.0, 1.0, 1.0, azimuth).simulate_backward(spp=64, max_depth=1)
    assert not black["payload"].any()
    r, e, sky = 0.4, 1.0, 0.3
    res = narrow_floor(vulkan(), r, e, sky, azimuth).simulate_backward(spp=64, max_depth=4,
                                                                       outputs=("radiance", "standard_error"))
    expected = lambertian_radiance([r], [e], 60.0, [sky])
    img, se = res["payload"], res["standard_error"]
    assert np.all(np.abs(img - expected) <= 4 * se + 1e-5 * expected)
