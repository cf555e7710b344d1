"""Optical media on the CPU scene: the host formulas checked against Beer's
law and the spherical leaf projection, and boundary hulls seen by rays."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu

F = np.float32
SPHERICAL = 0          # leaf angle type whose projection G is 1/2 in every direction
DIRECTIONS = [(0, 0, 1), (0, 0, -1), (1, 0, 0), (0.6, 0, 0.8), (0.3, -0.4, -0.866)]


def media_scene(lads, lengths=None, materials=None):
    s = cpu.EmbreeSceneManager()
    n = len(lads)
    materials = list(range(n)) if materials is None else materials
    for _ in materials:
        s.add_material(0, 0)
    s.set_optical_turbid_media(np.array(lads, F), np.full(n, SPHERICAL, np.int32), np.ones(n, np.int32),
                               np.array(lengths if lengths is not None else [0.1] * n, F),
                               np.array(materials, np.int32))
    return s


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_free_path_follows_beers_law_with_spherical_leaves(direction):
    s = media_scene([2.0, 6.0])
    # G = 1/2 for spherical leaves: extinction = LAD / 2 in any direction.
    r = s.sample_combined_free_path(np.array([0, 1], np.int32), np.array(direction, F), 1 - math.exp(-1), 0.0)
    assert r["sigma_total"] == pytest.approx(4.0, rel=2e-3)
    # The sample whose survival probability is 1/e lies one mean free path away.
    assert r["distance"] == pytest.approx(1.0 / r["sigma_total"], rel=1e-5)
    # Collisions are shared in proportion to each medium's extinction (1 : 3).
    share = 1.0 / 4.0
    assert s.sample_combined_free_path(np.array([0, 1], np.int32), np.array(direction, F), 0.5,
                                       share - 0.01)["medium_id"] == 0
    assert s.sample_combined_free_path(np.array([0, 1], np.int32), np.array(direction, F), 0.5,
                                       share + 0.01)["medium_id"] == 1


def test_homogeneous_medium_extinction_is_its_majorant_in_every_direction():
    s = media_scene([2.0])
    s.set_homogeneous_medium(0, 4, 290.0, 3.0, 1.0)
    view = s.optical_turbid_medium(0)
    assert view["medium_kind"] == "homogeneous" and view["leaf_area_density"] == 0.0
    for d in DIRECTIONS:
        r = s.sample_combined_free_path(np.array([0], np.int32), np.array(d, F), 1 - math.exp(-2), 0.5)
        assert r["sigma_total"] == 3.0 and r["distance"] == pytest.approx(2.0 / 3.0, rel=1e-5)


def test_hotspot_transmittance_limits():
    s = media_scene([2.0, 2.0], lengths=[0.1, 0.0])
    sun, view = np.array([0, 0, 1], F), np.array([0.6, 0, 0.8], F)
    tau = 1.5
    # Without leaf size there is no correlation: Beer's law alone.
    assert s.conditional_hotspot_transmittance(1, tau, 2.0, 1.0, sun, view) == pytest.approx(math.exp(-tau), rel=1e-6)
    # Looking back along the sun's path: only the part of the sun path beyond the
    # observation path attenuates (sigma = LAD / 2 = 1).
    assert s.conditional_hotspot_transmittance(0, 5.0, 2.0, 0.5, sun, sun) == pytest.approx(math.exp(-1.5), rel=2e-3)
    # Near the hotspot the correlated paths transmit more than independent ones, never above 1.
    t = s.conditional_hotspot_transmittance(0, tau, 2.0, 1.0, sun, view)
    assert math.exp(-tau) < t <= 1.0


def cube(scale):
    v = np.array([[x, y, z] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)], F) * scale
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    tris = np.array([t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))], np.int32)
    return v, np.zeros((0, 3), F), tris


def test_rays_from_inside_nested_hulls_see_back_faces_with_outward_normals():
    s = media_scene([1.0, 1.0])
    for k in range(2):
        s.add_instance(s.add_mesh(*cube(k + 1), material_id=k))
    s.build()
    r = s.trace_closest(np.zeros((2, 3), F), np.array([[0, 0, 1], [1, 0, 0]], F))
    np.testing.assert_array_equal(r["instance_id"], [0, 0])
    np.testing.assert_array_equal(r["is_back_face"], [True, True])
    np.testing.assert_allclose(r["t"], [1, 1])
    # Geometric normals face the incoming ray: against the outward normal.
    np.testing.assert_allclose(r["geometric_normal"], [[0, 0, -1], [-1, 0, 0]], atol=1e-7)
    outside = s.trace_closest(np.array([[0, 0, 1.5]], F), np.array([[0, 0, 1]], F))
    assert outside["instance_id"][0] == 1 and outside["is_back_face"][0] and outside["material_id"][0] == 1
