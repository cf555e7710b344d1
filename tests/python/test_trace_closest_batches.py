"""Large trace_closest batches: many pieces, every core, the driver's own
triangle order. Both modules must name the triangle that the ray actually
meets and agree with each other."""
import numpy as np
import pytest

from lavapipe import on_lavapipe

cpu = pytest.importorskip("_engine_cpu")
vk = pytest.importorskip("_engine_vk")


def scattered_leaves(rng, leaves):
    """Small triangles at random places, listed in random order."""
    centres = np.stack([rng.uniform(0, 4, leaves), rng.uniform(0, 4, leaves), rng.uniform(0.5, 2, leaves)], 1)
    vertices = (centres[:, None, :] + rng.uniform(-0.12, 0.12, (leaves, 3, 3))).reshape(-1, 3).astype(np.float32)
    normals = rng.normal(size=vertices.shape).astype(np.float32)
    normals[:, 2] = np.abs(normals[:, 2]) + 0.5  # tilted, never zero
    triangles = np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)
    return vertices, normals, triangles


def downward_rays(rng, n):
    origins = np.stack([rng.uniform(0, 4, n), rng.uniform(0, 4, n), np.full(n, 3.0)], 1).astype(np.float32)
    d = rng.normal(size=(n, 3))
    d[:, 2] = -np.abs(d[:, 2]) - 0.3
    return origins, (d / np.linalg.norm(d, axis=1)[:, None]).astype(np.float32)


def barycentric_inside(points, tri):
    """Whether each point lies on its triangle (within float tolerance)."""
    a, b, c = tri[:, 0].astype(float), tri[:, 1].astype(float), tri[:, 2].astype(float)
    v0, v1, v2 = b - a, c - a, points - a
    d00, d01, d11 = (v0 * v0).sum(1), (v0 * v1).sum(1), (v1 * v1).sum(1)
    d20, d21 = (v2 * v0).sum(1), (v2 * v1).sum(1)
    den = d00 * d11 - d01 * d01
    v = (d11 * d20 - d01 * d21) / den
    w = (d00 * d21 - d01 * d20) / den
    n = np.cross(v0, v1)
    plane = np.abs((v2 * n).sum(1)) / np.linalg.norm(n, axis=1)
    tol = 1e-3
    return (v >= -tol) & (w >= -tol) & (v + w <= 1 + tol) & (plane < 1e-4)


@pytest.fixture(scope="module")
def leaf_batch(build_dir):
    rng = np.random.default_rng(26)
    vertices, normals, triangles = scattered_leaves(rng, 3000)
    origins, directions = downward_rays(rng, 60000)  # several pieces, rows completed on every core
    scenes = {}
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0)
    s.add_instance_xform(s.add_mesh(vertices, normals, triangles, material_id=0),
                         np.hstack([np.eye(3), [[1.0], [2.0], [0.0]]]).astype(np.float32).ravel())
    s.build()
    scenes["cpu"] = s.trace_closest(origins, directions)
    # Parallel rays (a nadir view) go through Embree's packet queries.
    nadir = np.tile(np.array([[0.0, 0.0, -1.0]], np.float32), (len(origins), 1))
    scenes["cpu, parallel rays"] = s.trace_closest(origins, nadir)
    if on_lavapipe():
        ctx = vk.VulkanContext()
        v = vk.VulkanSceneManager(ctx, str(build_dir / "python" / "shaders" / "trace_closest.spv"))
        v.add_material(0, 0)
        v.upload_spectral_params(np.array([0.25], np.float32))
        v.add_instance_xform(v.add_mesh(vertices, normals, triangles, material_id=0),
                             np.hstack([np.eye(3), [[1.0], [2.0], [0.0]]]).astype(np.float32).ravel())
        v.build()
        scenes["vulkan"] = v.trace_closest(origins, directions)
    return vertices + np.array([1, 2, 0], np.float32), triangles, origins, directions, scenes


@pytest.mark.parametrize("module", ["cpu", "cpu, parallel rays", "vulkan"])
def test_each_hit_lies_on_the_triangle_it_names(leaf_batch, module):
    vertices, triangles, origins, directions, results = leaf_batch
    if module not in results:
        pytest.skip("the Vulkan tests select lavapipe through VK_ICD_FILENAMES")
    r = results[module]
    if module == "cpu, parallel rays":
        directions = np.tile(np.array([[0.0, 0.0, -1.0]], np.float32), (len(origins), 1))
    hit = r["hit"]
    assert 0.1 < hit.mean() < 0.9
    prim = r["primitive_id"][hit]
    assert (r["global_primitive_id"][hit] == prim).all()
    points = origins[hit] + r["t"][hit][:, None] * directions[hit]
    assert barycentric_inside(points, vertices[triangles[prim]]).all()
    assert (r["primitive_id"][~hit] == -1).all() and (r["material_id"][hit] == 0).all()


def test_both_modules_agree_on_a_scattered_mesh(leaf_batch):
    _, _, _, _, results = leaf_batch
    if "vulkan" not in results:
        pytest.skip("the Vulkan tests select lavapipe through VK_ICD_FILENAMES")
    c, v = results["cpu"], results["vulkan"]
    np.testing.assert_array_equal(c["hit"], v["hit"])
    both = c["hit"]
    # Rays grazing where two leaves cross may name either one; almost none do.
    same = c["primitive_id"][both] == v["primitive_id"][both]
    assert same.mean() > 0.999
    np.testing.assert_allclose(c["t"][both][same], v["t"][both][same], rtol=1e-5, atol=1e-6)
    # Shading normals are compared by each module's own tests: the modules
    # turn a shading normal that lies across the surface differently.
    np.testing.assert_allclose(c["geometric_normal"][both][same], v["geometric_normal"][both][same], atol=1e-4)
    np.testing.assert_array_equal(c["is_back_face"][both][same], v["is_back_face"][both][same])
    assert (v["reflectance"][both] == np.float32(0.25)).all() and (v["reflectance"][~both] == 0).all()
