"""The media methods of VulkanSceneManager: Beer's law with spherical leaves,
the homogeneous medium record and the argument checks, on the host tables."""
import math

import numpy as np
import pytest

from lavapipe import requires_lavapipe

vk = pytest.importorskip("_engine_vk")

pytestmark = requires_lavapipe
F = np.float32


@pytest.fixture(scope="module")
def context():
    return vk.VulkanContext()


@pytest.fixture
def scene(context, build_dir):
    s = vk.VulkanSceneManager(context, str(build_dir / "python" / "shaders" / "trace_closest.spv"))
    for _ in range(2):
        s.add_material(0, 0)
    # Spherical leaves (G = 1/2 in every direction), LAD 2 and 6.
    s.set_optical_turbid_media(np.array([2.0, 6.0], F), np.zeros(2, np.int32), np.ones(2, np.int32),
                               np.array([0.1, 0.1], F), np.array([0, 1], np.int32))
    return s


@pytest.mark.parametrize("direction", [(0, 0, 1), (0.6, 0, 0.8), (0.3, -0.4, -0.866)])
def test_free_path_follows_beers_law(scene, direction):
    r = scene.sample_combined_free_path(np.array([0, 1], np.int32), np.array(direction, F), 1 - math.exp(-1), 0.0)
    assert r["sigma_total"] == pytest.approx(4.0, rel=2e-3)
    assert r["distance"] == pytest.approx(1.0 / r["sigma_total"], rel=1e-5)
    # Collisions are shared in proportion to each medium's extinction (1 : 3).
    ids = np.array([0, 1], np.int32)
    assert scene.sample_combined_free_path(ids, np.array(direction, F), 0.5, 0.24)["medium_id"] == 0
    assert scene.sample_combined_free_path(ids, np.array(direction, F), 0.5, 0.26)["medium_id"] == 1
    empty = scene.sample_combined_free_path(np.zeros(0, np.int32), np.array(direction, F), 0.5, 0.5)
    assert empty == {"distance": pytest.approx(3.4028235e38), "sigma_total": 0.0, "selected_slot": -1,
                     "medium_id": -1}


def test_homogeneous_record_and_hotspot(scene):
    assert scene.num_optical_turbid_media() == 2 and scene.material_medium_ids() == [0, 1]
    scene.set_homogeneous_medium(1, 0, 300.0, 1.0, 1.0)
    m = scene.optical_turbid_medium(1)
    assert m["medium_kind"] == "homogeneous" and m["leaf_area_density"] == 0.0 and len(m["projection_g"]) == 91
    with pytest.raises(ValueError, match="Invalid homogeneous medium descriptor"):
        scene.set_homogeneous_medium(1, 0, 300.0, 1.0, 1.5)
    with pytest.raises(IndexError, match="invalid vector subscript"):
        scene.optical_turbid_medium(2)
    # Far from the hotspot the transmittance is Beer's exp(-tau).
    t = scene.conditional_hotspot_transmittance(0, 0.7, 0.0, 0.0, np.array([0, 0, 1], F), np.array([0, 0, 1], F))
    assert t == pytest.approx(math.exp(-0.7), rel=1e-6)
    with pytest.raises(ValueError, match="active medium ids must be one-dimensional"):
        scene.sample_combined_free_path(np.zeros((1, 1), np.int32), np.array([0, 0, 1], F), 0.5, 0.5)
    with pytest.raises(ValueError, match="At most 8 overlapping"):
        scene.sample_combined_free_path(np.zeros(9, np.int32), np.array([0, 0, 1], F), 0.5, 0.5)
