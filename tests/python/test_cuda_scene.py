"""The CUDA module's device scene on the emulated platform: its closest hits,
traced by the debug program through the emulated acceleration structures,
against the CPU module's on the same scene, before and after a refit; and
the scene's build, refit and reuse rules as Python sees them."""
import gc

import numpy as np
import pytest

from instance_transforms import rotation, xform

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import fresh_platform  # noqa: F401 (autouse)


QUAD_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_T = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
# Tilted vertex normals, so that interpolation and the normal transform matter.
QUAD_N = np.array([[-0.3, -0.2, 1], [0.4, -0.1, 1], [0.2, 0.5, 1], [-0.1, 0.3, 1]], np.float32)
TRI_V = np.array([[0, 0, 0], [2, 0, 0], [0, 1, 1]], np.float32)
TRI_T = np.array([[0, 1, 2]], np.int32)
NO_NORMALS = np.zeros((0, 3), np.float32)


SHEAR = np.array([[1, 0.6, 0], [0, 1, 0.3], [0.2, 0, 1]])
MIRROR = np.diag([1.0, -1.0, 1.0])
# Identity, rotated and scaled, sheared, mirrored (negative determinant),
# rotated with non-uniform scale; far apart so that rays meet one each.
INSTANCES = [
    ("quad", xform(np.eye(3), [0, 0, 0])),
    ("quad", xform(2.0 * rotation([1, 0, 0], np.pi / 2), [20, 0, 0])),
    ("tri", xform(SHEAR, [0, 20, 0])),
    ("quad", xform(MIRROR @ rotation([0, 1, 1], 0.4), [-20, 0, 2])),
    ("tri", xform(rotation([0, 0, 1], 0.7) @ np.diag([1.0, 3.0, 0.5]), [40, 5, -3])),
]
MOVED = xform(MIRROR @ rotation([1, 1, 0], 1.1) @ np.diag([0.5, 2.0, 1.0]), [0, -25, 4])


def fill(scene):
    scene.add_material(0, 0, [])
    ids = {"quad": scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=0),
           "tri": scene.add_mesh(TRI_V, NO_NORMALS, TRI_T, material_id=0)}
    for mesh, m in INSTANCES:
        scene.add_instance_xform(ids[mesh], m.reshape(12))
    scene.build()
    return scene


def rays_at(instances, rng, per_triangle=8):
    """Rays aimed at interior points of every instance triangle from both
    sides, plus random rays that mostly miss."""
    meshes = {"quad": (QUAD_V, QUAD_T), "tri": (TRI_V, TRI_T)}
    origins, directions = [], []
    for mesh, m in instances:
        v, tris = meshes[mesh]
        lin, tr = m[:, :3].astype(float), m[:, 3].astype(float)
        for tri in tris:
            w = v[tri].astype(float) @ lin.T + tr
            ng = np.cross(w[1] - w[0], w[2] - w[0])
            ng /= np.linalg.norm(ng)
            for k in range(per_triangle):
                a, b = rng.uniform(0.1, 0.45, size=2)
                point = (1 - a - b) * w[0] + a * w[1] + b * w[2]
                side = 1.0 if k % 2 == 0 else -1.0
                d = -side * ng + rng.uniform(-0.5, 0.5, size=3)
                d *= rng.uniform(0.5, 2.0) / np.linalg.norm(d)  # not normalised
                origins.append(point - rng.uniform(0.5, 3.0) * d)
                directions.append(d)
    origins.extend(rng.uniform(-30, 50, size=(64, 3)))
    directions.extend(rng.normal(size=(64, 3)))
    return np.array(origins, np.float32), np.array(directions, np.float32)


def assert_same_hits(got, want):
    assert list(got) == list(want)
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_debug_hits_equal_the_cpu_hits_before_and_after_a_refit():
    ctx = cu.OptiXContext()
    gpu = fill(cu.SceneManager(ctx))
    host = fill(cpu.EmbreeSceneManager())
    rng = np.random.default_rng(11)
    origins, directions = rays_at(INSTANCES, rng)
    want = host.trace_closest(origins, directions)
    assert want["hit"].sum() >= 8 * 8, "the aimed rays hit"
    assert want["is_back_face"].any() and not want["is_back_face"].all()
    assert_same_hits(gpu._debug_trace_closest(origins, directions), want)
    # A distance window cuts both alike.
    assert_same_hits(gpu._debug_trace_closest(origins, directions, 0.5, 2.0),
                     host.trace_closest(origins, directions, 0.5, 2.0))

    # Move the mirrored instance; both scenes see it after their refit.
    for scene in (gpu, host):
        scene.update_instance_transform(3, MOVED.reshape(12))
        scene.refit_ias()
    moved = list(INSTANCES)
    moved[3] = ("quad", MOVED)
    origins, directions = rays_at(moved, rng)
    want = host.trace_closest(origins, directions)
    got = gpu._debug_trace_closest(origins, directions)
    assert_same_hits(got, want)
    assert (got["instance_id"] == 3).sum() >= 16, "rays reach the moved instance"


def test_scene_keeps_its_context_and_follows_the_build_rules():
    ctx = cu.OptiXContext()
    scene = cu.SceneManager(ctx)
    del ctx
    gc.collect()
    with pytest.raises(TypeError):
        cu.SceneManager(context=cu.OptiXContext())
    with pytest.raises(RuntimeError, match="^Scene is empty, nothing to build$"):
        scene.build()
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built or update buffer not allocated\. "
                                           r"Call build\(\) first\.$"):
        scene.refit_instances()
    with pytest.raises(ValueError, match="^num_bands must be positive$"):
        scene.set_num_bands(0)
    with pytest.raises(RuntimeError, match="^Spectral params not uploaded yet$"):
        scene.update_spectral_params(0, np.zeros(1, np.float32))
    scene.add_mesh(QUAD_V, QUAD_N, QUAD_T)
    assert not scene.has_meshes() and not scene.has_gpu_meshes()
    with pytest.raises(RuntimeError, match="build the scene before tracing rays"):
        scene._debug_trace_closest(np.zeros((1, 3), np.float32), np.ones((1, 3), np.float32))
    scene.build()
    assert scene.has_meshes() and scene.is_built()
    assert scene.num_instances() == 1  # one identity instance per mesh
    with pytest.raises(RuntimeError, match=r"^update_instance_transform: id 1 out of range \[0, 1\)$"):
        scene.update_instance_transform(1, np.eye(3, 4, dtype=np.float32).reshape(12))
    revision = scene.geometry_build_revision()
    scene.clear_for_reuse()
    assert not scene.is_built()
    scene.build_reuse_geometry()
    assert scene.is_built() and scene.geometry_build_revision() == revision
    r = scene._debug_trace_closest(np.array([[0.25, 0.5, 1]], np.float32), np.array([[0, 0, -1]], np.float32))
    # Embree rounds the last float step by instruction set.
    assert r["hit"][0] and r["t"][0] == pytest.approx(1.0, rel=1e-6)


def test_failed_build_frees_what_it_made_and_keeps_the_old_structures():
    ctx = cu.OptiXContext()
    scene = fill(cu.SceneManager(ctx))
    ray = (np.array([[0.25, 0.5, 1]], np.float32), np.array([[0, 0, -1]], np.float32))
    before = cu._test_platform_state_optix()
    cu._fail_next_platform_call_optix("ias out", 0)
    with pytest.raises(RuntimeError, match="^CUDA: ias out - "):
        scene.build()
    assert cu._test_platform_state_optix() == before
    assert scene.is_built() and scene._debug_trace_closest(*ray)["hit"][0]


def test_a_refit_that_cannot_be_confirmed_leaves_the_scene_as_it_was_and_a_retry_moves_it():
    """The update is made, but the stream synchronisation that confirms it
    fails: the scene stays built with the transforms of its last commit (its
    hits, bounds and revision), nothing is left allocated, and the moved
    transform still waits for the retry, which the CPU scene's refit matches."""
    gpu = fill(cu.SceneManager(cu.OptiXContext()))
    host = fill(cpu.EmbreeSceneManager())
    rng = np.random.default_rng(5)
    moved = list(INSTANCES)
    moved[3] = ("quad", MOVED)
    origins, directions = (np.concatenate(pair) for pair in zip(rays_at(INSTANCES, rng), rays_at(moved, rng)))
    before = gpu._debug_trace_closest(origins, directions)
    revision, bounds, platform = gpu.geometry_build_revision(), gpu.aabb(), cu._test_platform_state_optix()
    gpu.update_instance_transform(3, MOVED.reshape(12))
    cu._fail_next_platform_call_optix("cudaStreamSynchronize", 0)
    with pytest.raises(RuntimeError, match="^CUDA: ias refit - unknown error$"):
        gpu.refit_instances()
    assert gpu.is_built() and gpu.geometry_build_revision() == revision and gpu.aabb() == bounds
    assert cu._test_platform_state_optix() == platform
    assert_same_hits(gpu._debug_trace_closest(origins, directions), before)

    gpu.refit_instances()
    host.update_instance_transform(3, MOVED.reshape(12))
    host.refit_instances()
    assert gpu.geometry_build_revision() == revision + 1 and gpu.aabb() == host.aabb()
    after = gpu._debug_trace_closest(origins, directions)
    assert_same_hits(after, host.trace_closest(origins, directions))
    assert not np.array_equal(after["t"], before["t"])


def test_primitive_tables_follow_the_last_build():
    """The prefix table, areas, normals and material ids that a build in the
    per-primitive configuration makes, against the geometry."""
    scene = cu.SceneManager(cu.OptiXContext())
    scene.add_material(0, 0, [])
    scene.add_material(0, 0, [])
    five = np.array([[0, 1, 2], [0, 2, 3], [0, 1, 3], [1, 2, 3], [0, 3, 2]], np.int32)
    small = scene.add_mesh(TRI_V, NO_NORMALS, np.repeat(TRI_T, 3, axis=0), material_id=0)
    large = scene.add_mesh(QUAD_V, QUAD_N, five, material_id=1)
    scene.add_instance_xform(small, xform(2.0 * np.eye(3), [0, 0, 0]).reshape(12))
    scene.add_instance_xform(large, xform(rotation([1, 0, 0], np.pi / 2), [5, 0, 0]).reshape(12))
    # Before a build: no prefix table, the triangle sum of the instances; the
    # readers of the tables say how to get them.
    assert scene.n_primitives() == 8
    for reader in (scene.get_instance_primitive_offsets, scene.get_primitive_areas):
        with pytest.raises(RuntimeError, match="the scene holds 8 primitives but its last build made no "
                                               "per-primitive tables; call set_populate_primitive_soa\\(True\\)"):
            reader()
    scene.set_thermal_mode(True, [10.0])
    scene.build()
    assert not scene.is_populate_primitive_soa()
    np.testing.assert_array_equal(scene.get_instance_primitive_offsets(), [0, 3, 8])
    assert scene.get_instance_primitive_offsets().dtype == np.int32
    with pytest.raises(RuntimeError, match="^get_primitive_areas: .*set_populate_primitive_soa"):
        scene.get_primitive_areas()  # areas need the population flag
    np.testing.assert_array_equal(scene.get_primitive_mat_ids(), [0, 0, 0, 1, 1, 1, 1, 1])

    scene.set_populate_primitive_soa(True)
    scene.build()
    areas, normals = scene.get_primitive_areas(), scene.get_primitive_normals()
    assert normals.shape == (8, 3)
    # Triangle (0,0,0) (2,0,0) (0,1,1) scaled by 2: area |(4,0,0) x (0,2,2)| / 2.
    tri_area = np.linalg.norm(np.cross([4, 0, 0], [0, 2, 2])) / 2
    np.testing.assert_allclose(areas[:3], tri_area, rtol=1e-6)
    np.testing.assert_allclose(normals[:3], np.tile([0, -1, 1] / np.sqrt(2), (3, 1)), atol=1e-6)
    # The quad's triangles stand in the y = 0 plane after the rotation: half of
    # the unit square each, normals along +-y; triangle (0, 3, 2) has area 0.5 too.
    np.testing.assert_allclose(areas[3:], 0.5, rtol=1e-6)
    np.testing.assert_allclose(np.abs(normals[3:, 1]), 1.0, atol=1e-6)
    assert scene.is_populate_primitive_soa()
