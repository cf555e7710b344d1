"""VulkanSceneManager.run_microwave_wavefront on lavapipe: single and double
bounces on a soil plane against the module's soil model, bit-identical
reruns, an empty batch, and the refusals, which leave the scene as it was."""
import math

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from test_lidar_cpu import layer_scene
from test_vulkan_lidar import Filling

vk = pytest.importorskip("_engine_vk")

pytestmark = requires_lavapipe
F = np.float32
FREQUENCY = 1.4e9
# sand, clay, moisture, H_r, N_V, N_H, Q, T surface, T deep, Dobson-type, rms height, unused
SOIL = F([0.3, 0.2, 0.25, 0.3, 1.0, 1.0, 0.1, 295.0, 290.0, 1.0, 0.01, 0.0])
R = 11
GRID = np.linspace(0.0, 1.0, R).astype(F)
AIR, TAU = 293.0, 0.05


@pytest.fixture(scope="module")
def soil_plane(vulkan_context, vulkan_shader):
    """The Lambertian ground of the LiDAR scenes (material 0) as a soil plane
    at z = 0."""
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    return layer_scene(s=Filling(s)).scene


def tables(soil_count=1, vegetation_count=0, trunk_count=0):
    """The arguments after the rays: the soil filled by the module's models on
    the cosine grid, empty vegetation and trunk data."""
    passive = np.concatenate([vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID)] * soil_count)
    active = np.concatenate([vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID, active=True)] * soil_count)
    smooth = np.concatenate([vk._evaluate_microwave_soil_reflectivity(FREQUENCY, SOIL, GRID)] * soil_count)
    return dict(material_map=np.int32([0, -1, -1]), passive_soil_table=passive.ravel(),
                active_soil_table=active.ravel(), smooth_soil_table=smooth.ravel(),
                vegetation_parameters=F([]), trunk_parameters=F([]), trunk_response_table=F([]),
                trunk_dihedral_scattering=F([]), dihedral_ground_table=np.zeros(2 * soil_count * R, F),
                lut_info=np.uint32([]), mueller_lut=F([]), cosine_cdf=F([]), azimuth_cdf=F([]))


def rays_towards_ground(cosines):
    d = np.array([[math.sqrt(1 - c * c), 0.0, -c, 0.0] for c in cosines], F)
    o = np.array([[-10 * d[i, 0] / c, 0.0, 10.0, 1.0] for i, c in enumerate(cosines)], F)
    return o, d


def run(scene, o, d, active, max_depth=1, **change):
    kw = dict(active_mode=active, max_depth=max_depth, air_temperature=AIR, atmosphere_tau=TAU, soil_count=1,
              vegetation_count=0, trunk_count=0, response_table_size=R, origins=o, directions=d, **tables())
    kw.update(change)
    return scene.run_microwave_wavefront(**kw)


COSINES = [1.0, 0.8, 0.5, 0.3]


def test_one_bounce_on_a_soil_plane_is_the_soil_models_backscatter(soil_plane):
    o, d = rays_towards_ground(COSINES)
    values = run(soil_plane, o, d, active=True)
    assert values.shape == (len(COSINES), 4) and values.dtype == np.float32
    model = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F(COSINES), active=True)
    np.testing.assert_allclose(values, model, rtol=1e-5)
    # A ray that misses the plane sees no backscatter.
    up = run(soil_plane, F([[0, 0, 10, 1]]), F([[0, 0, 1, 0]]), active=True)
    np.testing.assert_array_equal(up, np.zeros((1, 4), F))


def test_passive_paths_see_the_soils_emission_and_the_reflected_sky(soil_plane):
    o, d = rays_towards_ground(COSINES)
    model = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F(COSINES)).astype(np.float64)
    emitted, gamma = model[:, :2], model[:, 2:]
    # One surface: the soil's emission; its reflectivity is what remains.
    one = run(soil_plane, o, d, active=False, max_depth=1)
    np.testing.assert_allclose(one[:, :2], emitted, rtol=1e-5)
    np.testing.assert_allclose(one[:, 2:], gamma, rtol=1e-5)
    # Two: the specular ray leaves upwards at the same cosine and sees the sky
    # through the atmosphere's slant path.
    mu = np.asarray(COSINES)
    t = np.exp(-TAU / mu)
    sky = 2.725 * t + AIR * (1 - t)
    two = run(soil_plane, o, d, active=False, max_depth=2)
    np.testing.assert_allclose(two[:, :2], emitted + gamma * sky[:, None], rtol=1e-5)
    np.testing.assert_allclose(two[:, 2:], gamma, rtol=1e-5)
    # Brightness temperatures lie between the sky's and the soil's.
    assert np.all(np.isfinite(two)) and np.all(two[:, :2] > sky[:, None]) and np.all(two[:, :2] < 296.0)
    again = run(soil_plane, o, d, active=False, max_depth=2)
    np.testing.assert_array_equal(again, two)


def test_an_empty_batch_gives_no_rows_whatever_the_tables(soil_plane):
    empty = np.zeros((0, 4), F)
    out = run(soil_plane, empty, empty, active=True, soil_count=3)  # the tables hold one soil
    assert out.shape == (0, 4) and out.dtype == np.float32


REFUSALS = [
    (dict(max_depth=0), "Vulkan microwave wavefront received invalid dimensions"),
    (dict(response_table_size=1), "Vulkan microwave wavefront received invalid dimensions"),
    (dict(trunk_count=-1), "Vulkan microwave wavefront received invalid dimensions"),
    (dict(soil_count=2), "Vulkan microwave soil response tables have invalid sizes"),
    (dict(vegetation_count=1), "Vulkan microwave vegetation/trunk data has invalid sizes"),
    (dict(dihedral_ground_table=F([0.0])), "Vulkan microwave vegetation/trunk data has invalid sizes"),
    (dict(material_map=np.int32([])), "Vulkan microwave material map does not cover scene materials"),
    (dict(material_map=np.int32([1, -1, -1])),
     "Vulkan microwave material map entries must be -1 or below soil_count \\+ vegetation_count \\+ trunk_count"),
    (dict(material_map=np.int32([0, -2, -1])),
     "Vulkan microwave material map entries must be -1 or below soil_count \\+ vegetation_count \\+ trunk_count"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F), lut_info=np.uint32([0, 3, 0, 0, 0, 0, 0, 0]),
          mueller_lut=np.zeros(2, F)), "Vulkan microwave look-up entries lie outside the Mueller and CDF tables"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F), lut_info=np.uint32([0, 0, 4, 1, 0, 0, 0, 0]),
          cosine_cdf=np.zeros(4, F)), "Vulkan microwave look-up entries lie outside the Mueller and CDF tables"),
]


def test_the_refusals_name_their_fault_and_change_nothing(soil_plane, vulkan_context, vulkan_shader):
    o, d = rays_towards_ground(COSINES)
    before = run(soil_plane, o, d, active=True)
    with pytest.raises(ValueError, match=r"^origins and directions must have shape \(N, 4\)$"):
        run(soil_plane, o[:, :3], d[:, :3], active=True)
    with pytest.raises(ValueError, match=r"^origins and directions must have shape \(N, 4\)$"):
        run(soil_plane, o, d[:2], active=True)
    for change, message in REFUSALS:
        with pytest.raises(ValueError, match=f"^{message}$"):
            run(soil_plane, o, d, active=True, **change)
    unbuilt = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before microwave transport$"):
        run(unbuilt, o, d, active=True)
    np.testing.assert_array_equal(run(soil_plane, o, d, active=True), before)
    # A vegetation medium with its look-up entries inside the tables is
    # accepted, and its surfaces are passed through.
    inside = dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F),
                  lut_info=np.uint32([0, 2, 1, 3, 0, 0, 0, 0]), mueller_lut=np.zeros(2, F), cosine_cdf=np.zeros(4, F))
    np.testing.assert_array_equal(run(soil_plane, o, d, active=True, **inside), before)
