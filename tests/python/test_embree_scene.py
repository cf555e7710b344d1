"""EmbreeSceneManager: building, refitting, bounds, closest-hit rays and the
primitive tables, checked against geometry computed here from the inputs."""
import threading

import numpy as np
import pytest

import _engine_cpu as cpu

NO_NORMALS = np.zeros((0, 3), np.float32)
TRI = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
TILTED = np.array([[0, 0, 0], [1, 0, 1], [0, 1, 0]], np.float32)
ONE = np.array([[0, 1, 2]], np.int32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)


def xform(linear, translation=(0, 0, 0)):
    m = np.zeros((3, 4), np.float32)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.reshape(12)


def rot_x(deg):
    a = np.radians(deg)
    return [[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]]


def strip(n):
    """n triangles side by side along x in the plane z = 0, winding normal +z."""
    verts, tris = [], []
    for k in range(n):
        base = len(verts)
        verts += [[k, 0, 0], [k + 1, 0, 0], [k, 1, 0]]
        tris.append([base, base + 1, base + 2])
    return np.array(verts, np.float32), np.array(tris, np.int32)


def scene_with(vertices, xforms, normals=NO_NORMALS, build=True):
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0)
    mesh = s.add_mesh(vertices, normals, ONE)
    for x in xforms:
        s.add_instance_xform(mesh, x)
    if build:
        s.build()
    return s


def trace(s, origins, directions, **kw):
    return s.trace_closest(np.asarray(origins, np.float32), np.asarray(directions, np.float32), **kw)


def world_triangle(vertices, x):
    m = np.asarray(x, np.float64).reshape(3, 4)
    return vertices.astype(np.float64) @ m[:, :3].T + m[:, 3]


def test_new_scene_is_empty_and_unbuilt():
    s = cpu.EmbreeSceneManager()
    assert not s.is_built() and s.geometry_build_revision() == 0
    assert s.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert (s.max_height(), s.min_height()) == (0.0, 0.0)
    assert not s.has_meshes() and not s.has_gpu_meshes()
    assert (s.num_instances(), s.n_primitives(), s.total_triangles()) == (0, 0, 0)
    assert s.get_instance_primitive_offsets() == [0] and s.instance_triangle_counts() == []
    assert s.repetitive_config() == (0, 0.0, 0.0)
    assert not s.thermal_mode() and s.band_wavelengths() == []
    s.set_populate_primitive_soa(False)
    assert s.is_populate_primitive_soa()


@pytest.mark.parametrize("origin, direction, t, back", [
    ((0.2, 0.2, 1.0), (0, 0, -1), 1.0, False),
    ((0.2, 0.2, -2.0), (0, 0, 1), 2.0, True),
    ((0.2, 0.2, 3.0), (0, 0, -2), 1.5, False),          # t counts lengths of the direction
    ((-1.0, 0.25, 1.0), (1.2, 0, -1), 1.0, False),       # oblique
])
def test_single_triangle_hit(origin, direction, t, back):
    s = scene_with(TRI, [IDENTITY])
    r = trace(s, [origin], [direction])
    assert r["hit"][0] and r["t"][0] == pytest.approx(t, rel=1e-6)
    assert r["is_back_face"][0] == back
    facing = [0, 0, -1] if back else [0, 0, 1]
    np.testing.assert_allclose(r["geometric_normal"][0], facing, atol=1e-7)
    np.testing.assert_allclose(r["normal"][0], facing, atol=1e-7)
    assert (r["instance_id"][0], r["primitive_id"][0], r["global_primitive_id"][0], r["material_id"][0]) == (0, 0, 0, 0)


@pytest.mark.parametrize("origin, direction, kw", [
    ((2.0, 2.0, 1.0), (0, 0, -1), {}),                   # beside the triangle
    ((0.2, 0.2, 1.0), (0, 0, 1), {}),                    # pointing away
    ((0.2, 0.2, 1.0), (0, 0, -1), {"t_max": 0.5}),       # hit beyond t_max
    ((0.2, 0.2, 1.0), (0, 0, -1), {"t_min": 1.5}),       # hit before t_min
])
def test_misses_report_t_max_and_no_ids(origin, direction, kw):
    s = scene_with(TRI, [IDENTITY])
    r = trace(s, [origin], [direction], **kw)
    t_max = kw.get("t_max", 1.0000000150474662e+30)
    assert not r["hit"][0] and not r["is_back_face"][0]
    assert r["t"][0] == np.float32(t_max)
    assert (r["instance_id"][0], r["primitive_id"][0], r["global_primitive_id"][0], r["material_id"][0]) == (-1,) * 4
    np.testing.assert_array_equal(r["normal"][0], [0, 0, 1])
    np.testing.assert_array_equal(r["geometric_normal"][0], [0, 0, 1])


TRANSFORMS = {
    "translation": xform(np.eye(3), (3, -2, 5)),
    "uniform scale 2": xform(2 * np.eye(3), (0, 0, 1)),
    "rotation about x": xform(rot_x(90), (1, 1, 1)),
    "non-uniform scale": xform(np.diag([3, 1, 0.5])),
    "shear": xform([[1, 0.7, 0], [0, 1, 0], [0, 0, 1]]),
    "mirror": xform(np.diag([-1, 1, 1])),
}


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
@pytest.mark.parametrize("side", [1.0, -1.0])
def test_transformed_instance_hit_matches_world_geometry(name, side):
    x = TRANSFORMS[name]
    # Per-vertex normals equal to the mesh-space face normal: in world space the
    # shading normal must stay perpendicular to the transformed triangle.
    face = np.cross(TILTED[1] - TILTED[0], TILTED[2] - TILTED[0])
    normals = np.tile(face / np.linalg.norm(face), (3, 1)).astype(np.float32)
    s = scene_with(TILTED, [x], normals=normals)
    w = world_triangle(TILTED, x)
    n = np.cross(w[1] - w[0], w[2] - w[0])
    n /= np.linalg.norm(n)
    centroid = w.mean(axis=0)
    origin = centroid + side * 2.5 * n
    r = trace(s, [origin], [-side * n])
    assert r["hit"][0]
    assert r["t"][0] == pytest.approx(2.5, rel=1e-5)
    assert r["is_back_face"][0] == (side < 0)
    np.testing.assert_allclose(r["geometric_normal"][0], side * n, atol=1e-5)
    np.testing.assert_allclose(r["normal"][0], side * n, atol=1e-5)
    assert np.linalg.norm(r["normal"][0]) == pytest.approx(1.0, abs=1e-6)


def test_trace_shapes():
    s = scene_with(TRI, [IDENTITY])
    r = s.trace_closest(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32))
    assert list(r) == ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face",
                       "normal", "geometric_normal", "material_id"]
    assert all(len(v) == 0 for v in r.values())
    assert r["normal"].shape == (0, 3) and r["hit"].dtype == np.bool_ and r["t"].dtype == np.float32
    for origins, directions in [((4, 3), (4, 2)), ((4, 3), (5, 3)), ((3,), (3,)), ((4, 3, 1), (4, 3, 1))]:
        with pytest.raises(ValueError, match=r"^origins and directions must have matching shape \(N, 3\)$"):
            s.trace_closest(np.zeros(origins, np.float32), np.zeros(directions, np.float32))


def test_queries_refuse_a_scene_without_built_geometry():
    message = "^Embree: build the scene before tracing rays$"
    s = scene_with(TRI, [IDENTITY], build=False)
    with pytest.raises(RuntimeError, match=message):
        trace(s, [(0.2, 0.2, 1)], [(0, 0, -1)])
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built. Call build\(\) first.$"):
        s.refit_ias()
    # Reusing geometry that was never built is refused and leaves the scene unbuilt.
    for name in ("build_reuse_gas", "build_reuse_geometry"):
        with pytest.raises(RuntimeError, match="Call build"):
            getattr(s, name)()
        assert not s.is_built()
    s.build()
    # After clear_for_reuse the material tables are gone: queries wait for a rebuild of them.
    s.clear_for_reuse()
    assert not s.is_built() and s.num_instances() == 1
    with pytest.raises(RuntimeError, match=message):
        trace(s, [(0.2, 0.2, 1)], [(0, 0, -1)])
    revision = s.geometry_build_revision()
    # The mesh's material must exist again before the tables can be compiled.
    with pytest.raises(ValueError, match="^mesh 0 uses material 0, outside the material table of 0 materials$"):
        s.build_reuse_gas()
    assert not s.is_built()
    s.add_material(0, 0)
    s.build_reuse_gas()
    assert s.is_built() and s.geometry_build_revision() == revision
    assert trace(s, [(0.2, 0.2, 1)], [(0, 0, -1)])["hit"][0]


def test_revision_counts_refit_and_moved_instances():
    s = scene_with(TRI, [IDENTITY])
    s.build()
    assert s.geometry_build_revision() == 2
    s.refit_instances()
    assert s.geometry_build_revision() == 3
    probe = ([(0.2, 0.2, 10.0)], [(0, 0, -1)])
    before = trace(s, *probe)["t"][0]
    s.update_instance_transform(0, xform(np.eye(3), (0, 0, 4)))
    # Not visible until the refit: neither rays nor bounds nor revision move.
    assert trace(s, *probe)["t"][0] == before == pytest.approx(10.0)
    assert s.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0)) and s.geometry_build_revision() == 3
    s.refit_ias()
    assert trace(s, *probe)["t"][0] == pytest.approx(6.0)
    assert s.aabb() == ((0.0, 0.0, 4.0), (1.0, 1.0, 4.0)) and s.max_height() == s.min_height() == 4.0
    assert s.geometry_build_revision() == 4


def test_instances_added_after_build_wait_for_the_next_build():
    s = scene_with(TRI, [IDENTITY])
    late = s.add_instance(0, 5, 0, 0)
    assert s.n_primitives() == 2 and s.num_instances() == 2
    s.update_instance_transform(late, xform(np.eye(3), (5, 0, 1)))
    s.refit_ias()
    probe = ([(5.2, 0.2, 3.0)], [(0, 0, -1)])
    assert not trace(s, *probe)["hit"][0]
    s.build()
    r = trace(s, *probe)
    assert r["hit"][0] and r["instance_id"][0] == 1 and r["t"][0] == pytest.approx(2.0)


def test_global_primitive_numbers_follow_instance_order():
    s = cpu.EmbreeSceneManager()
    v10, t10 = strip(10)
    v20, t20 = strip(20)
    m0 = s.add_mesh(v10, NO_NORMALS, t10, material_id=0)
    m1 = s.add_mesh(v20, NO_NORMALS, t20, material_id=1)
    s.add_material(0, 0)
    s.add_material(0, 0)
    for mesh, y in ((m1, 0), (m0, 10), (m1, 20)):
        s.add_instance(mesh, 0, y, 0)
    s.build()
    assert (s.total_triangles(), s.n_primitives()) == (30, 50)
    assert s.instance_triangle_counts() == [20, 10, 20]
    assert s.get_instance_primitive_offsets() == [0, 20, 30, 50]
    # Hit triangle k of each instance near its right-angle corner.
    origins = [(k + 0.1, y + 0.1, 1) for k, y in ((3, 0), (7, 10), (19, 20))]
    r = trace(s, origins, [(0, 0, -1)] * 3)
    np.testing.assert_array_equal(r["instance_id"], [0, 1, 2])
    np.testing.assert_array_equal(r["primitive_id"], [3, 7, 19])
    np.testing.assert_array_equal(r["global_primitive_id"], [3, 27, 49])
    np.testing.assert_array_equal(r["material_id"], [1, 0, 1])
    np.testing.assert_array_equal(s.get_primitive_mat_ids(), [1] * 20 + [0] * 10 + [1] * 20)


def test_bounds_enclose_the_transformed_mesh_boxes():
    x = xform(rot_x(45), (1, 2, 3))
    s = scene_with(TILTED, [x, xform(np.eye(3), (-4, 0, 0))])
    box = np.array([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)], np.float64)
    corners = np.vstack([world_triangle(box, x), world_triangle(box, xform(np.eye(3), (-4, 0, 0)))])
    lo, hi = s.aabb()
    np.testing.assert_allclose(lo, corners.min(axis=0), atol=1e-6)
    np.testing.assert_allclose(hi, corners.max(axis=0), atol=1e-6)
    assert (s.min_height(), s.max_height()) == pytest.approx((lo[2], hi[2]))


def test_build_refuses_meshes_whose_material_does_not_exist():
    s = scene_with(TRI, [IDENTITY], build=False)
    s.add_mesh(TRI, NO_NORMALS, ONE, material_id=3)   # accepted when added
    with pytest.raises(ValueError, match="^mesh 1 uses material 3, outside the material table of 1 materials$"):
        s.build()
    assert not s.is_built() and s.geometry_build_revision() == 0
    for _ in range(3):
        s.add_material(0, 0)
    s.build()
    assert s.is_built()


def test_a_refused_rebuild_leaves_the_last_build_in_service():
    s = scene_with(TRI, [IDENTITY])
    s.add_instance(s.add_mesh(TRI, NO_NORMALS, ONE, material_id=7), 0, 0, 5)
    with pytest.raises(ValueError, match="outside the material table"):
        s.build()
    assert s.is_built() and s.geometry_build_revision() == 1
    assert s.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0))
    r = trace(s, [(0.2, 0.2, 10)], [(0, 0, -1)])
    assert r["instance_id"][0] == 0 and r["t"][0] == pytest.approx(10.0)


def test_built_scene_keeps_its_own_mesh_arrays():
    """The built scene reads the triangles it was given, whatever happens later
    to the caller's arrays or to the scene's table of meshes."""
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0)
    vertices, triangles = strip(50)
    s.add_instance(s.add_mesh(vertices, NO_NORMALS, triangles), 0, 0, 0)
    s.build()
    vertices[:] = 1e6
    triangles[:] = 0
    del vertices, triangles
    # Many more meshes: the scene's table of meshes grows several times over.
    for k in range(200):
        v, t = strip(3)
        s.add_mesh(v + np.float32(100 + 10 * k), NO_NORMALS, t)
    origins = [(k + 0.1, 0.1, 2.0) for k in range(0, 50, 7)]
    for rebuild in (False, True):
        if rebuild:
            s.build()
        r = trace(s, origins, [(0, 0, -1)] * len(origins))
        assert r["hit"].all()
        np.testing.assert_array_equal(r["primitive_id"], np.arange(0, 50, 7))
        # Embree rounds the last float step by instruction set.
        np.testing.assert_allclose(r["t"], 2.0, rtol=1e-6)
        np.testing.assert_allclose(r["normal"], [(0, 0, 1)] * len(origins))


def test_meshes_without_instances_build_empty():
    s = scene_with(TRI, [])
    assert s.is_built() and s.has_meshes() and s.n_primitives() == 0
    assert s.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert not trace(s, [(0.2, 0.2, 1)], [(0, 0, -1)])["hit"][0]


def test_world_primitive_table_areas_normals_and_vertices():
    xs = [xform(2 * np.eye(3), (0, 0, 1)), xform(np.diag([3, 1, 0.5])), xform(rot_x(30))]
    s = scene_with(TILTED, xs)
    g = s.primitive_geometry()
    assert list(g) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    for k, x in enumerate(xs):
        w = world_triangle(TILTED, x)
        c = np.cross(w[1] - w[0], w[2] - w[0])
        np.testing.assert_allclose(g["vertices"][k], w, atol=1e-6)
        np.testing.assert_allclose(g["normals"][k], c / np.linalg.norm(c), atol=1e-6)
        assert g["areas"][k] == pytest.approx(0.5 * np.linalg.norm(c), rel=1e-6)
    # A uniform scale s multiplies the area by s^2.
    assert g["areas"][0] == pytest.approx(4 * g["areas"][2], rel=1e-6)
    np.testing.assert_array_equal(s.get_primitive_areas(), g["areas"])
    np.testing.assert_array_equal(s.get_primitive_normals(), g["normals"])
    np.testing.assert_array_equal(g["instance_ids"], [0, 1, 2])
    np.testing.assert_array_equal(g["primitive_ids"], [0, 0, 0])


def test_trace_waits_for_scene_changes_from_other_threads():
    v, t = strip(50)
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(v, NO_NORMALS, t), 0, 0, 0)
    s.build()
    n = 200_000
    rng = np.random.default_rng(1)
    origins = np.column_stack([rng.uniform(0, 50, n), np.full(n, 0.1), np.full(n, 5.0)]).astype(np.float32)
    directions = np.tile(np.float32([0, 0, -1]), (n, 1))
    seen, errors = [], []

    def tracer():
        try:
            for _ in range(5):
                r = s.trace_closest(origins, directions)
                seen.append(np.unique(r["t"][r["hit"]]))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=tracer)
    worker.start()
    heights = [1.0, 2.0]
    i = 0
    while worker.is_alive():
        s.update_instance_transform(0, xform(np.eye(3), (0, 0, heights[i % 2])))
        s.refit_ias() if i % 3 else s.build()
        i += 1
    worker.join()
    assert not errors
    # Every batch saw one consistent geometry: all its hits at a single height.
    assert len(seen) == 5
    for ts in seen:
        assert len(ts) == 1 and round(float(ts[0]), 4) in {5.0, 4.0, 3.0}
