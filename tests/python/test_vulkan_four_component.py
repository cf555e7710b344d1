"""VulkanSceneManager.simulate_four_component on lavapipe: a sunlit plane, the
shadow of a box against its geometry, the canopy against
_engine_cpu.simulate_four_component_cpu, and the refusals."""
import math

import numpy as np
import pytest

from plane_scenes import box_scene, check_box_shadow, camera, canopy_scene, plane_scene

cpu = pytest.importorskip("_engine_cpu")


@pytest.fixture
def vk_scene(vulkan_context, vulkan_shader):
    vk = pytest.importorskip("_engine_vk")
    return lambda: vk.VulkanSceneManager(vulkan_context, vulkan_shader)


@pytest.mark.parametrize("terrain, label", [(0, 1), (-1, 2)])
def test_plane_under_the_sun_is_all_sunlit(vk_scene, terrain, label):
    s = plane_scene(vk_scene(), [0.3], [1.0], 40.0)
    res = s.simulate_four_component(num_samples=4, terrain_instance_id=terrain)
    assert res["labels"].shape == (6, 6) and res["labels"].dtype == np.uint8
    assert res["fractions"].shape == (6, 6, 4) and res["fractions"].dtype == np.float32
    assert (res["labels"] == label).all()
    expected = np.zeros(4, np.float32)
    expected[label - 1] = 1.0
    np.testing.assert_array_equal(res["fractions"], np.broadcast_to(expected, (6, 6, 4)))
    ex = res["_execution"]
    assert ex["executor"] == "vulkan.rayquery.four_component"
    assert ex["workflow"] == "four_component_classification"


def test_box_shadow_on_the_ground_is_w_h_tan_theta(vk_scene):
    res = box_scene(vk_scene()).simulate_four_component(num_samples=16, terrain_instance_id=0)
    assert res["labels"].shape == (64, 64)
    check_box_shadow(res)


def sized_canopy(s, pixels):
    s = canopy_scene(s)
    s.set_sensor(*camera("ortho", size=pixels))
    s.build()
    return s


def test_canopy_agrees_with_the_cpu_module(vk_scene):
    # 32 x 32 pixels of 16 samples: each class's mean fraction carries a
    # standard error of about 0.01, far below the differences a wrong shadow
    # or terrain test makes.
    n = 16
    gpu = sized_canopy(vk_scene(), 32).simulate_four_component(num_samples=n, terrain_instance_id=0)
    ref = cpu.simulate_four_component_cpu(sized_canopy(cpu.EmbreeSceneManager(), 32), num_samples=n,
                                          terrain_instance_id=0)
    a, b = gpu["fractions"].astype(np.float64), ref["fractions"].astype(np.float64)
    assert a.shape == b.shape == (32, 32, 4)
    assert (b.reshape(-1, 4).mean(axis=0) > [0.05, 0.05, 0.05, 0.0]).all()  # every class is present
    pixels = a.shape[0] * a.shape[1]
    for c in range(4):
        se = math.sqrt((a[..., c].var(ddof=1) + b[..., c].var(ddof=1)) / pixels)
        assert abs(a[..., c].mean() - b[..., c].mean()) <= 3 * se
    # The same seeds and rays: labels agree but where rounding tips a sample.
    assert (gpu["labels"] == ref["labels"]).mean() >= 0.95
    # The periodic ground is under every ray.
    np.testing.assert_allclose(a.sum(axis=2), 1.0, rtol=1e-6)


def test_repeated_runs_reuse_and_regrow_their_buffers(vk_scene):
    s = sized_canopy(vk_scene(), 8)
    first = s.simulate_four_component(num_samples=8, terrain_instance_id=0)
    s.set_sensor(*camera("ortho", size=24))
    s.build()
    big = s.simulate_four_component(num_samples=8)
    assert big["labels"].shape == (24, 24) and set(np.unique(big["labels"])) <= {0, 2, 4}
    s.set_sensor(*camera("ortho", size=8))
    s.build()
    again = s.simulate_four_component(num_samples=8, terrain_instance_id=0)
    np.testing.assert_array_equal(again["labels"], first["labels"])
    np.testing.assert_array_equal(again["fractions"], first["fractions"])


def test_refusals(vk_scene):
    s = vk_scene()
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before FourComponent classification$"):
        s.simulate_four_component(num_samples=0)
    s = plane_scene(vk_scene(), [0.3], [1.0], 40.0)
    for n in (0, -3):
        with pytest.raises(ValueError, match="^Vulkan FourComponent num_samples must be positive$"):
            s.simulate_four_component(num_samples=n)
    s.set_sensor(*camera("perspective"))
    s.build()
    with pytest.raises(ValueError, match="orthographic sensor"):
        s.simulate_four_component()
    # A refused call leaves the scene usable.
    s.set_sensor(*camera("ortho"))
    s.build()
    assert (s.simulate_four_component(num_samples=2, terrain_instance_id=0)["labels"] == 1).all()
    doc = type(s).simulate_four_component.__doc__
    assert "Run FourComponentImager sunlit/shaded leaf/soil classification on the Vulkan Ray Query backend " \
           "(Orthographic sensor only). Returns a dict with 'labels' uint8[height, width] (0-4) and 'fractions' " \
           "float32[height, width, 4]." in doc


def test_media_scenes_are_refused_rather_than_classified_by_their_hulls(vk_scene):
    # The plane's material bounds a leaf medium: the plane is a hull now.
    s = plane_scene(vk_scene(), [0.3], [1.0], 40.0)
    s.set_optical_turbid_media(np.float32([2.0]), np.zeros(1, np.int32), np.ones(1, np.int32), np.float32([0.1]),
                               np.int32([0]))
    s.build()
    with pytest.raises(RuntimeError, match=r"^Vulkan FourComponent classification does not walk rays through "
                                           r"optical media: .* No fallback was performed\.$"):
        s.simulate_four_component(num_samples=2, terrain_instance_id=0)


def test_without_a_sun_everything_is_shaded_and_an_empty_image_is_empty(vk_scene):
    s = vk_scene()
    s.upload_spectral_params(np.float32([0.3, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_mesh(np.float32([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]]),
               np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_sensor(*camera("ortho"))
    s.build()
    res = s.simulate_four_component(num_samples=3, terrain_instance_id=0)
    assert (res["labels"] == 3).all()
    np.testing.assert_array_equal(res["fractions"], np.broadcast_to(np.float32([0, 0, 1, 0]), (6, 6, 4)))
    s.set_sensor(0, 0, 0, 10.0, 10.0, camera("ortho")[5])
    s.build()
    empty = s.simulate_four_component()
    assert empty["labels"].shape == (0, 0) and empty["fractions"].shape == (0, 0, 4)
    assert empty["_execution"]["executor"] == "vulkan.rayquery.four_component"
