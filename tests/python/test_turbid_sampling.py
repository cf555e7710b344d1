"""Turbid leaf-area sampling through _debug_turbid_samples_embree: leaf area,
uniform positions, leaf-angle distributions and determinism, each checked
against geometry and closed forms computed here."""

import math
import os

import numpy as np
import pytest

engine = pytest.importorskip("_engine_cpu")


# --- geometry -----------------------------------------------------------------

CUBE_VERTICES = np.array(
    [[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)], dtype=np.float32
)


def _outward(vertices, triangles, centre):
    """Reorders each triangle so that its normal points away from centre."""
    out = []
    for a, b, c in triangles:
        p0, p1, p2 = vertices[a], vertices[b], vertices[c]
        n = np.cross(p1 - p0, p2 - p0)
        out.append((a, b, c) if np.dot(n, p0 - centre) > 0 else (a, c, b))
    return np.array(out, dtype=np.uint32)


def cube_triangles():
    faces = []
    for axis in range(3):
        for side in (0.0, 1.0):
            quad = [i for i, v in enumerate(CUBE_VERTICES) if v[axis] == side]
            a, b, c, d = quad  # a-b-d-c go round the face for this vertex order
            faces += [(a, b, d), (a, d, c)]
    return _outward(CUBE_VERTICES, faces, np.full(3, 0.5, dtype=np.float32))


OCTAHEDRON_VERTICES = np.array(
    [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], dtype=np.float32
)


def octahedron_triangles():
    faces = [(x, y, z) for x in (0, 1) for y in (2, 3) for z in (4, 5)]
    return _outward(OCTAHEDRON_VERTICES, faces, np.zeros(3, dtype=np.float32))


def transform_points(m, points):
    m = np.asarray(m, dtype=np.float64).reshape(3, 4)
    return points.astype(np.float64) @ m[:, :3].T + m[:, 3]


def component(instance_id, vertices, xform=None, lad=1.0, leaf_angles="spherical"):
    xform = list(np.eye(3, 4).ravel()) if xform is None else list(xform)
    world = transform_points(xform, vertices).astype(np.float32)
    return {
        "instance_id": instance_id,
        "model_id": 100 + instance_id,
        "medium_id": 200 + instance_id,
        "geometry_id": 300 + instance_id,
        "object_to_world": xform,
        "bounds_min": [float(v) for v in world.min(axis=0)],
        "bounds_max": [float(v) for v in world.max(axis=0)],
        "leaf_area_density": lad,
        "leaf_length": 0.05,
        "leaf_width": 0.02,
        "leaf_angle_distribution": leaf_angles,
    }


def request(components, vertices, triangles):
    return {"components": components, "vertices": vertices, "triangles": triangles}


def sample(req, budget, seed=7, quality="standard"):
    scene = engine.EmbreeSceneManager()
    return engine._debug_turbid_samples_embree(scene, req, quality, seed, budget)


def two_cubes():
    """Two owners with per-owner offsets: the unit cube and a shifted copy."""
    tri = cube_triangles()
    vertices = np.concatenate([CUBE_VERTICES, CUBE_VERTICES + np.float32(2.0)])
    triangles = np.concatenate([tri, tri + 8]).astype(np.uint32)
    comps = [component(1, CUBE_VERTICES), component(2, CUBE_VERTICES + np.float32(2.0))]
    req = request(comps, vertices, triangles)
    req["component_vertex_offsets"] = np.array([0, 8, 16], dtype=np.uint64)
    req["component_triangle_offsets"] = np.array([0, 12, 24], dtype=np.uint64)
    return req


# --- leaf area ----------------------------------------------------------------


def test_scaled_cube_carries_its_world_leaf_area():
    xform = [2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0.5, 0]
    req = request([component(1, CUBE_VERTICES, xform, lad=1.5)], CUBE_VERTICES, cube_triangles())
    p = sample(req, 512)["payload"]
    # Volume 2 * 3 * 0.5 = 3, leaf area 1.5 * 3 = 4.5, shared by 512 samples.
    assert p["weight"].shape == (512,)
    assert np.all(p["weight"] == np.float32(4.5 / 512))
    assert math.isclose(float(p["weight"].astype(np.float64).sum()), 4.5, rel_tol=1e-6)
    pos = p["position"].astype(np.float64)
    assert np.all(pos >= 0) and np.all(pos <= [2, 3, 0.5])


def test_weights_sum_to_density_times_world_volume_under_a_general_transform():
    # Rotation about z by 30 degrees, shear, scale and translation.
    c, s = math.cos(math.pi / 6), math.sin(math.pi / 6)
    linear = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]) @ np.array([[1.5, 0.3, 0], [0, 0.8, 0], [0, 0.2, 2.0]])
    xform = np.concatenate([linear, [[5.0], [-2.0], [1.0]]], axis=1).ravel()
    density = 0.7
    req = request([component(1, OCTAHEDRON_VERTICES, xform, lad=density)], OCTAHEDRON_VERTICES,
                  octahedron_triangles())
    p = sample(req, 256)["payload"]
    # The octahedron |x|+|y|+|z| <= 1 has volume 4/3.
    expected = density * abs(np.linalg.det(linear)) * 4.0 / 3.0
    total = float(p["weight"].astype(np.float64).sum())
    assert math.isclose(total, expected, rel_tol=256 * 2**-23)
    # Every sample lies inside the transformed octahedron.
    local = np.linalg.solve(linear, (p["position"].astype(np.float64) - xform.reshape(3, 4)[:, 3]).T).T
    assert np.all(np.abs(local).sum(axis=1) <= 1 + 1e-5)


# --- uniform positions --------------------------------------------------------


def test_samples_are_uniform_in_an_octahedron():
    n = 4096
    req = request([component(1, OCTAHEDRON_VERTICES)], OCTAHEDRON_VERTICES, octahedron_triangles())
    pos = sample(req, n, seed=11)["payload"]["position"].astype(np.float64)
    l1 = np.abs(pos).sum(axis=1)
    assert np.all(l1 <= 1 + 1e-6)  # independent inside test
    # Uniform in |x|+|y|+|z| <= 1: the marginal density of x is 1.5 (1 - |x|)^2,
    # the L1 radius has density 3 r^2. Tolerances are five standard errors of
    # independent draws (Sobol points do better).
    var_x, mean_l1, var_l1 = 0.1, 0.75, 0.6 - 0.75**2
    ex4 = 3 * math.factorial(4) * math.factorial(2) / math.factorial(7)
    for axis in range(3):
        assert abs(pos[:, axis].mean()) < 5 * math.sqrt(var_x / n)
        assert abs((pos[:, axis] ** 2).mean() - var_x) < 5 * math.sqrt((ex4 - var_x**2) / n)
    assert abs(l1.mean() - mean_l1) < 5 * math.sqrt(var_l1 / n)


# --- leaf angles --------------------------------------------------------------

LEAF_ANGLE_DENSITY = {
    "spherical": lambda t: np.sin(t),
    "planophile": lambda t: 2 / np.pi * (1 + np.cos(2 * t)),
    "erectophile": lambda t: 2 / np.pi * (1 - np.cos(2 * t)),
    "plagiophile": lambda t: 2 / np.pi * (1 - np.cos(4 * t)),
    "extremophile": lambda t: 2 / np.pi * (1 + np.cos(4 * t)),
    "uniform": lambda t: np.full_like(t, 2 / np.pi),
}


def _moments(density, g):
    """E[g] and Var[g] of a leaf-angle density on [0, pi/2] (Simpson's rule)."""
    t = np.linspace(0, np.pi / 2, 20001)
    w = np.ones_like(t)
    w[1:-1:2], w[2:-1:2] = 4, 2
    w *= (t[1] - t[0]) / 3
    f = density(t)
    assert math.isclose(float(np.sum(w * f)), 1.0, rel_tol=1e-9)
    mean = float(np.sum(w * f * g(t)))
    return mean, float(np.sum(w * f * g(t) ** 2)) - mean**2


@pytest.mark.parametrize("name", sorted(LEAF_ANGLE_DENSITY))
def test_leaf_angles_follow_their_distribution(name):
    n = 4096
    req = request([component(1, CUBE_VERTICES, leaf_angles=name)], CUBE_VERTICES, cube_triangles())
    normal = sample(req, n, seed=3)["payload"]["normal"].astype(np.float64)
    assert np.all(np.abs(np.linalg.norm(normal, axis=1) - 1) < 1e-5)
    assert np.all(normal[:, 2] >= 0)
    theta = np.arccos(np.clip(normal[:, 2], -1, 1))
    for g in (lambda t: np.cos(2 * t), lambda t: np.cos(4 * t), lambda t: t):
        mean, var = _moments(LEAF_ANGLE_DENSITY[name], g)
        assert abs(g(theta).mean() - mean) < 5 * math.sqrt(var / n) + 1e-4, name
    # Azimuth uniform: the horizontal part of the normal averages to zero.
    horizontal = np.hypot(normal[:, 0], normal[:, 1])
    assert abs(normal[:, 0].mean()) < 5 * math.sqrt(np.mean(horizontal**2) / 2 / n)
    assert abs(normal[:, 1].mean()) < 5 * math.sqrt(np.mean(horizontal**2) / 2 / n)


# --- determinism and the result dict ----------------------------------------------


def test_same_seed_same_pool_and_larger_budget_keeps_a_prefix_per_owner():
    req = two_cubes()
    a = sample(req, 256)["payload"]
    b = sample(req, 256)["payload"]
    for key in ("sample_id", "position", "normal", "weight", "owner_offsets", "candidates_tested"):
        assert np.array_equal(a[key], b[key]), key
    big = sample(req, 640)["payload"]
    assert list(a["owner_offsets"]) == [0, 256, 512]
    assert list(big["owner_offsets"]) == [0, 640, 1280]
    for owner in range(2):
        old = slice(256 * owner, 256 * owner + 256)
        new = slice(640 * owner, 640 * owner + 256)
        assert np.array_equal(a["sample_id"][old], big["sample_id"][new])
        assert a["position"][old].tobytes() == big["position"][new].tobytes()
        assert a["normal"][old].tobytes() == big["normal"][new].tobytes()
    # Ids: owner tag above, strictly increasing candidate index below.
    ids = a["sample_id"]
    for owner in range(2):
        own = ids[256 * owner: 256 * owner + 256]
        assert len(set((own >> np.uint64(32)).tolist())) == 1
        assert np.all(np.diff((own & np.uint64(0xFFFFFFFF)).astype(np.int64)) > 0)
    # Another seed: other points, same owner tags.
    other = sample(req, 256, seed=8)["payload"]
    assert not np.array_equal(other["position"], a["position"])
    assert np.array_equal(other["sample_id"] >> np.uint64(32), ids >> np.uint64(32))


def test_result_dict_describes_the_pool():
    req = two_cubes()
    result = sample(req, 0, quality="preview")
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == {
        "backend": "embree",
        "workflow": "_turbid_sampling_debug",
        "executor": "embree.cpp.turbid_sampling",
        "native": True,
    }
    p = result["payload"]
    assert list(p) == ["semantics", "domain_revision", "geometry_revision", "sampling_revision", "sample_id",
                       "position", "normal", "weight", "instance_id", "model_id", "medium_id", "property_ids",
                       "owner_offsets", "candidates_tested"]
    assert p["semantics"] == "scientific_leaf_area_integration_point"
    assert list(p["owner_offsets"]) == [0, 512, 1024]
    assert p["sample_id"].dtype == np.uint64 and p["position"].shape == (1024, 3)
    assert p["property_ids"].shape == (1024, 4) and p["candidates_tested"].dtype == np.uint32
    assert np.all(p["instance_id"][:512] == 1) and np.all(p["medium_id"][512:] == 202)
    # A cube fills its box: one batch of 4 x budget candidates per owner.
    assert list(p["candidates_tested"]) == [2048, 2048]


def test_sampling_arguments_are_checked_before_sampling():
    req = two_cubes()
    scene = engine.EmbreeSceneManager()
    with pytest.raises(OverflowError, match="Turbid candidate limit exceeds uint32 candidate indexing"):
        engine._debug_turbid_samples_embree(scene, req, "standard", 1, 16, 4294967296)
    with pytest.raises(ValueError, match="unknown Turbid sampling quality: best"):
        engine._debug_turbid_samples_embree(scene, req, "best", 1)
    with pytest.raises(RuntimeError, match="acceptance was too low"):
        engine._debug_turbid_samples_embree(scene, req, "standard", 1, 16, 3)


def _refusing_memory_bytes():
    """RAM + swap when the kernel refuses single allocations beyond it, else None."""
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            if f.read().strip() not in ("0", "2"):
                return None
        with open("/proc/meminfo") as f:
            info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
        return info["MemTotal"] + info.get("SwapTotal", 0)
    except (OSError, KeyError, ValueError):
        return None


def test_a_pool_too_large_for_memory_fails_before_sampling():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer's allocator ends the process instead of failing the allocation")
    memory = _refusing_memory_bytes()
    if memory is None:
        pytest.skip("the kernel may grant any allocation here")
    budget = engine.TURBID_MAX_SAMPLE_BUDGET
    owners = 2 * memory // (budget * 96) + 1  # a pool of 96-byte samples, twice the memory
    if owners > 20000:
        pytest.skip("too much memory to exceed with a small description")
    tri = cube_triangles()
    vertices = np.concatenate([CUBE_VERTICES + np.float32(2 * k) for k in range(owners)])
    comps = [component(k + 1, CUBE_VERTICES + np.float32(2 * k)) for k in range(owners)]
    req = request(comps, vertices, np.concatenate([tri + 8 * k for k in range(owners)]).astype(np.uint32))
    req["component_vertex_offsets"] = np.arange(0, 8 * owners + 1, 8, dtype=np.uint64)
    req["component_triangle_offsets"] = np.arange(0, 12 * owners + 1, 12, dtype=np.uint64)
    with pytest.raises(MemoryError):
        sample(req, budget)
