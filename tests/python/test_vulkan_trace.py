"""Device scene and closest-hit queries of _engine_vk on lavapipe, checked against
ray-triangle geometry computed here."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import time

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from instance_transforms import rotation, xform

vk = pytest.importorskip("_engine_vk")

pytestmark = requires_lavapipe

QUAD_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_T = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
# Tilted vertex normals, so that interpolation and the normal transform matter.
QUAD_N = np.array([[-0.3, -0.2, 1], [0.4, -0.1, 1], [0.2, 0.5, 1], [-0.1, 0.3, 1]], np.float32)
TRI_V = np.array([[0, 0, 0], [2, 0, 0], [0, 1, 1]], np.float32)
TRI_T = np.array([[0, 1, 2]], np.int32)


@pytest.fixture(scope="module")
def context():
    return vk.VulkanContext()


@pytest.fixture(scope="module")
def shader(build_dir):
    path = build_dir / "python" / "shaders" / "trace_closest.spv"
    assert path.is_file(), "the build installs the trace shader beside the modules"
    return str(path)


# (mesh, 3x4 transform): an identity quad, a rotated and scaled quad, a
# non-uniformly scaled and rotated triangle; far apart so that no ray meets
# another instance first.
INSTANCES = [
    ("quad", xform(np.eye(3), [0, 0, 0])),
    ("quad", xform(2.0 * rotation([1, 0, 0], np.pi / 2), [20, 0, 0])),
    ("tri", xform(rotation([0, 0, 1], 0.7) @ np.diag([1.0, 3.0, 0.5]), [40, 5, -3])),
]
MESHES = {"quad": (QUAD_V, QUAD_N, QUAD_T), "tri": (TRI_V, np.zeros((0, 3), np.float32), TRI_T)}


def make_scene(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    ids = {"quad": scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=3),
           "tri": scene.add_mesh(TRI_V, np.zeros((0, 3)), TRI_T, material_id=5)}
    for mesh, m in INSTANCES:
        scene.add_instance_xform(ids[mesh], m)
    scene.build()
    return scene


def expected_hits(rng, count_per_triangle=6):
    """Rays aimed at interior points of every instance triangle, with what an
    exact ray-triangle intersection gives for each."""
    origins, directions, expect = [], [], []
    offset = 0
    for inst, (mesh, m) in enumerate(INSTANCES):
        v, n, tris = MESHES[mesh]
        lin, tr = m[:, :3].astype(float), m[:, 3].astype(float)
        normal_matrix = np.linalg.inv(lin).T
        for prim, tri in enumerate(tris):
            w = v[tri].astype(float) @ lin.T + tr
            ng = np.cross(w[1] - w[0], w[2] - w[0])
            ng /= np.linalg.norm(ng)
            for k in range(count_per_triangle):
                u, vv = rng.uniform(0.1, 0.45, size=2)
                point = (1 - u - vv) * w[0] + u * w[1] + vv * w[2]
                side = 1.0 if k % 2 == 0 else -1.0  # both faces
                d = -side * ng + rng.uniform(-0.5, 0.5, size=3)
                d *= rng.uniform(0.5, 2.0) / np.linalg.norm(d)  # not normalised
                t = rng.uniform(0.5, 3.0)
                back = np.dot(ng, d) > 0
                g = -ng if back else ng
                if len(n):
                    s = normal_matrix @ ((1 - u - vv) * n[tri[0]] + u * n[tri[1]] + vv * n[tri[2]])
                    s /= np.linalg.norm(s)
                    if np.dot(s, d) > 0:
                        s = -s
                else:
                    s = g
                origins.append(point - t * d)
                directions.append(d)
                expect.append(dict(t=t, instance=inst, prim=prim, gprim=offset + prim, back=back, g=g, s=s,
                                   point=point, material=3 if mesh == "quad" else 5))
        offset += len(tris)
    return np.array(origins, np.float32), np.array(directions, np.float32), expect


def test_closest_hits_match_ray_triangle_geometry(context, shader):
    scene = make_scene(context, shader)
    origins, directions, expect = expected_hits(np.random.default_rng(7))
    r = scene.trace_closest(origins, directions)
    assert list(r) == ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face",
                       "normal", "geometric_normal", "material_id", "reflectance"]
    assert r["hit"].all()
    assert r["is_back_face"].any() and not r["is_back_face"].all()
    for i, e in enumerate(expect):
        assert r["t"][i] == pytest.approx(e["t"], rel=2e-5), i
        assert (r["instance_id"][i], r["primitive_id"][i], r["global_primitive_id"][i]) == \
            (e["instance"], e["prim"], e["gprim"]), i
        assert r["is_back_face"][i] == e["back"], i
        assert r["material_id"][i] == e["material"]
        np.testing.assert_allclose(r["geometric_normal"][i], e["g"], atol=2e-5)
        np.testing.assert_allclose(r["normal"][i], e["s"], atol=2e-5)
    assert r["t"].dtype == np.float32 and r["normal"].shape == (len(expect), 3)


@pytest.mark.parametrize("origin, direction, t_min, t_max, hit, t", [
    ((0.25, 0.5, 1.0), (0, 0, -1), 1e-4, 1e30, True, 1.0),       # straight down onto the quad
    ((0.25, 0.5, 1.0), (0, 0, -1), 1e-4, 0.5, False, None),      # ends before the surface
    ((0.25, 0.5, 1.0), (0, 0, -1), 1.5, 1e30, False, None),      # starts beyond it
    ((0.25, 0.5, 1.0), (0, 0, 1), 1e-4, 1e30, False, None),      # points away
    ((5.0, 5.0, 1.0), (0, 0, -1), 1e-4, 1e30, False, None),      # passes beside
    ((0.25, 0.5, -4.0), (0, 0, 2), 1e-4, 1e30, True, 2.0),       # from below, unnormalised
])
def test_ray_interval_and_misses(context, shader, origin, direction, t_min, t_max, hit, t):
    scene = make_scene(context, shader)
    r = scene.trace_closest([origin], [direction], t_min, t_max)
    assert r["hit"][0] == hit
    if hit:
        assert r["t"][0] == pytest.approx(t, rel=1e-6)
        assert r["instance_id"][0] == 0 and r["global_primitive_id"][0] == 1
        assert r["is_back_face"][0] == (direction[2] > 0)
    else:
        assert r["global_primitive_id"][0] == -1 and r["material_id"][0] == -1
        assert r["normal"][0].tolist() == [0, 0, 1] and r["geometric_normal"][0].tolist() == [0, 0, 1]
        assert r["reflectance"][0].tolist() == [0.0]


def test_closest_of_stacked_surfaces(context, shader):
    """Two parallel quads on one ray: the nearer one is reported, from either side."""
    scene = vk.VulkanSceneManager(context, shader)
    mesh = scene.add_mesh(QUAD_V, QUAD_N, QUAD_T)
    scene.add_instance(mesh, 0, 0, 0)
    scene.add_instance(mesh, 0, 0, 1)
    scene.build()
    r = scene.trace_closest([[0.3, 0.6, 3], [0.3, 0.6, -3]], [[0, 0, -1], [0, 0, 1]])
    assert r["instance_id"].tolist() == [1, 0]
    np.testing.assert_allclose(r["t"], [2, 3], rtol=1e-6)
    assert r["global_primitive_id"].tolist() == [3, 1]


def test_query_shapes_and_conversions(context, shader):
    scene = make_scene(context, shader)
    empty = scene.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
    assert empty["normal"].shape == (0, 3) and empty["reflectance"].shape == (0, 1)
    assert all(len(v) == 0 for v in empty.values())
    as_ints = scene.trace_closest(np.array([[0, 0, 5]]) + np.array([[0, 0, 0]]), np.array([[0, 0, -1]]))
    as_f64 = scene.trace_closest(np.array([[0.0, 0.0, 5.0]]), np.array([[0.0, 0.0, -1.0]]))
    assert as_ints["t"].tolist() == as_f64["t"].tolist()
    scene.set_num_bands(0)
    assert scene.trace_closest([[0.5, 0.5, 1]], [[0, 0, -1]])["reflectance"].shape == (1, 0)
    for o, d in [(np.zeros((2, 4)), np.zeros((2, 4))), (np.zeros(3), np.zeros(3)), (np.zeros((2, 3)), np.zeros((3, 3)))]:
        with pytest.raises(ValueError, match=re.escape("origins and directions must have matching shape (N, 3)")):
            scene.trace_closest(o, d)


def test_many_rays_in_one_query(context, shader):
    """More rays than one work-group row holds, all answered in order."""
    scene = make_scene(context, shader)
    n = 70_000
    rng = np.random.default_rng(3)
    xy = rng.uniform(0.01, 0.99, size=(n, 2))
    origins = np.column_stack([xy, np.full(n, 2.0)]).astype(np.float32)
    r = scene.trace_closest(origins, np.tile([0, 0, -1], (n, 1)))
    assert r["hit"].all()
    np.testing.assert_allclose(r["t"], 2.0, rtol=1e-6)
    below_diagonal = xy[:, 0] > xy[:, 1]  # triangle (0, 1, 2) holds x > y
    assert (r["primitive_id"] == np.where(below_diagonal, 0, 1)).sum() >= n - 10  # points on the diagonal may go either way


def test_build_lifecycle(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    with pytest.raises(RuntimeError, match="Vulkan: cannot build an empty scene"):
        scene.build()
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before updating instance transforms"):
        scene.refit_ias()
    with pytest.raises(RuntimeError, match="Vulkan: no acceleration structures to reuse; call build first"):
        scene.build_reuse_geometry()
    a = scene.add_mesh(QUAD_V, QUAD_N, QUAD_T)
    scene.add_mesh(TRI_V, np.zeros((0, 3)), TRI_T)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before tracing rays"):
        scene.trace_closest([[0, 0, 1]], [[0, 0, -1]])
    assert scene.num_instances() == 0 and scene.n_primitives() == 0
    scene.build()
    assert scene.is_built() and scene.num_instances() == 2  # one identity instance per mesh
    assert scene.geometry_build_revision() == 1
    scene.build()
    assert scene.num_instances() == 2 and scene.geometry_build_revision() == 2
    assert scene.instance_triangle_counts() == [2, 1]
    assert scene.get_instance_primitive_offsets() == [0, 2, 3]
    assert scene.n_primitives() == 3 and scene.total_triangles() == 3
    assert scene.aabb() == ((0.0, 0.0, 0.0), (2.0, 1.0, 1.0))
    assert (scene.min_height(), scene.max_height()) == (0.0, 1.0)

    # Moving an instance takes effect at the refit.
    scene.update_instance_transform(0, xform(np.eye(3), [0, 0, -10]))
    assert not scene.is_built()
    with pytest.raises(RuntimeError, match="build the scene before tracing rays"):
        scene.trace_closest([[0.95, 0.85, 5]], [[0, 0, -1]])
    scene.refit_instances()
    assert scene.is_built() and scene.geometry_build_revision() == 3
    r = scene.trace_closest([[0.95, 0.85, 5]], [[0, 0, -1]])
    assert r["instance_id"][0] == 0 and r["t"][0] == pytest.approx(15.0)
    assert scene.aabb()[0][2] == -10.0
    scene.build_reuse_geometry()
    assert scene.geometry_build_revision() == 3

    with pytest.raises(IndexError, match="Vulkan instance id is outside the scene"):
        scene.update_instance_transform(2, np.zeros(12))
    with pytest.raises(IndexError, match=re.escape("instance mesh id 2 is outside [0, 2)")):
        scene.add_instance(2, 0, 0, 0)
    with pytest.raises(ValueError, match="transform must contain 12 floats"):
        scene.add_instance_xform(a, np.zeros(11))


def test_refit_refuses_an_instance_of_a_mesh_never_built(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    scene.add_mesh(QUAD_V, QUAD_N, QUAD_T)
    scene.build()
    late = scene.add_mesh(TRI_V, np.zeros((0, 3)), TRI_T)
    scene.add_instance(late, 5, 0, 0)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before updating instance transforms"):
        scene.refit_ias()
    assert not scene.is_built()
    scene.build()  # a full build covers the new mesh
    r = scene.trace_closest([[5.5, 0.2, 3]], [[0, 0, -1]])
    assert r["hit"][0] and r["instance_id"][0] == 1


@pytest.mark.parametrize("content, message", [
    (None, "Vulkan shader not found: "),
    (b"", "Invalid SPIR-V shader: "),
    (b"\x03\x02\x23\x07\x00\x00", "Invalid SPIR-V shader: "),
    # Damaged copies of the real shader are refused before the driver sees them.
    (lambda good: good[3::-1] + good[4:], "Invalid SPIR-V shader: "),  # magic word byte-swapped
    (lambda good: good[:len(good) // 8 * 4], "Invalid SPIR-V shader: "),  # cut in half
    (lambda good: good[:-4], "Invalid SPIR-V shader: "),  # last instruction cut
])
def test_failed_pipeline_leaves_scene_unbuilt_and_retries(context, shader, tmp_path, content, message):
    path = tmp_path / "trace.spv"
    if callable(content):
        content = content(pathlib.Path(shader).read_bytes())
    if content is not None:
        path.write_bytes(content)
    scene = vk.VulkanSceneManager(context, str(path))
    scene.add_mesh(QUAD_V, QUAD_N, QUAD_T)
    with pytest.raises(RuntimeError, match=re.escape(message + str(path))):
        scene.build()
    assert not scene.is_built()
    with pytest.raises(RuntimeError, match="build the scene before tracing rays"):
        scene.trace_closest([[0.5, 0.5, 1]], [[0, 0, -1]])
    # The structures survive the failed build: reuse marks them built, and the
    # query then needs the pipeline it never got.
    scene.build_reuse_geometry()
    with pytest.raises(RuntimeError, match=re.escape(message + str(path))):
        scene.trace_closest([[0.5, 0.2, 1]], [[0, 0, -1]])
    shutil.copyfile(shader, path)
    assert scene.trace_closest([[0.5, 0.2, 1]], [[0, 0, -1]])["hit"][0]
    scene.build()
    assert scene.is_built() and scene.geometry_build_revision() == 1
    assert scene.trace_closest([[0.5, 0.2, 1]], [[0, 0, -1]])["hit"][0]


def test_scene_keeps_its_context_alive(shader):
    scene = vk.VulkanSceneManager(vk.VulkanContext(), shader)
    scene.add_mesh(QUAD_V, QUAD_N, QUAD_T)
    scene.build()
    assert scene.trace_closest([[0.5, 0.2, 1]], [[0, 0, -1]])["hit"][0]


def test_spectral_parameter_updates_stay_inside_the_table(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    scene.upload_spectral_params(np.arange(4, dtype=np.float32))
    scene.update_spectral_params(4, np.zeros(0))
    scene.update_spectral_params(2, [7, 8])
    for offset, values in [(4, [1.0]), (-1, [1.0]), (3, [1.0, 2.0])]:
        with pytest.raises(IndexError, match="Vulkan spectral update is outside the buffer"):
            scene.update_spectral_params(offset, values)


def test_shader_digest_is_that_of_the_installed_file(build_dir, shader):
    header = (build_dir / "generated" / "backends" / "vulkan" / "shader_digests.h").read_text()
    digests = dict(re.findall(r'\{"([^"]+)", "([0-9a-f]{64})"\}', header))
    installed = sorted(p.name for p in (build_dir / "python" / "shaders").glob("*.spv"))
    assert sorted(digests) == installed
    for name, digest in digests.items():
        assert hashlib.sha256((build_dir / "python" / "shaders" / name).read_bytes()).hexdigest() == digest


def test_shader_build_is_byte_stable(shader, tmp_path):
    """Compiling the source again from another directory gives the same bytes."""
    source_dir = os.path.join(os.path.dirname(__file__), "..", "..", "backends", "vulkan", "shaders")
    for f in os.listdir(source_dir):
        shutil.copy(os.path.join(source_dir, f), tmp_path)
    out = tmp_path / "again.spv"
    subprocess.run(["glslangValidator", "-V", "--target-env", "vulkan1.2", "--quiet", "-o", str(out),
                    "trace_closest.comp"], cwd=tmp_path, check=True, capture_output=True)
    assert out.read_bytes() == open(shader, "rb").read()


def test_agrees_with_the_cpu_backend(context, shader):
    cpu = pytest.importorskip("_engine_cpu")
    if not hasattr(cpu, "EmbreeSceneManager") or not hasattr(cpu.EmbreeSceneManager, "trace_closest"):
        pytest.skip("_engine_cpu has no EmbreeSceneManager.trace_closest yet")
    gpu_scene = make_scene(context, shader)
    cpu_scene = cpu.EmbreeSceneManager()
    for _ in range(6):  # the CPU scene checks mesh material indices at build
        cpu_scene.add_material(0, 0)
    ids = {"quad": cpu_scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=3),
           "tri": cpu_scene.add_mesh(TRI_V, np.zeros((0, 3)), TRI_T, material_id=5)}
    for mesh, m in INSTANCES:
        cpu_scene.add_instance_xform(ids[mesh], np.asarray(m, np.float32).reshape(12))
    cpu_scene.build()
    origins, directions, _ = expected_hits(np.random.default_rng(11))
    a = gpu_scene.trace_closest(origins, directions)
    b = cpu_scene.trace_closest(origins, directions)
    for key in ["hit", "instance_id", "primitive_id", "global_primitive_id", "is_back_face", "material_id"]:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    for key in ["t", "normal", "geometric_normal"]:
        np.testing.assert_allclose(a[key], b[key], rtol=2e-5, atol=2e-5, err_msg=key)


def test_reflectance_of_hit_materials(context, shader):
    """Each hit reads its material's band values; a leaf seen from behind reads its back block."""
    scene = vk.VulkanSceneManager(context, shader)
    scene.set_num_bands(2)
    # Soil, then the leaf's reflectance, back reflectance and transmittance blocks.
    scene.upload_spectral_params(np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.05, 0.05], np.float32))
    soil = scene.add_material(0, 0)
    leaf = scene.add_material(13, 2)
    ground = scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=soil)
    blade = scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=leaf)
    scene.add_instance(ground, 0, 0, 0)
    scene.add_instance(blade, 5, 0, 0)
    scene.build()
    r = scene.trace_closest([[0.5, 0.2, 1], [5.5, 0.2, 1], [5.5, 0.2, -1], [9, 9, 1]],
                            [[0, 0, -1], [0, 0, -1], [0, 0, 1], [0, 0, -1]])
    assert r["material_id"].tolist() == [soil, leaf, leaf, -1]
    np.testing.assert_array_equal(r["reflectance"], np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0, 0]],
                                                             np.float32))

    scene.add_material(0, 7)  # its second band lies beyond the table
    late = scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=2)
    scene.add_instance(late, 10, 0, 0)
    with pytest.raises(IndexError, match="^material spectrum is outside the spectral parameter buffer: mesh 2 "):
        scene.build()
    # A table shortened after the build is caught by the lookup itself.
    scene.upload_spectral_params(np.array([0.1] * 9, np.float32))
    scene.build()
    scene.upload_spectral_params(np.array([0.1] * 8, np.float32))
    with pytest.raises(IndexError, match="Vulkan LiDAR material spectrum is invalid"):
        scene.trace_closest([[10.5, 0.2, 1]], [[0, 0, -1]])


def test_material_and_emitter_arguments(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    assert scene.add_material(14, 0, surface_id="surface.lambertian") == 0
    with pytest.raises(ValueError, match="unknown built-in Surface identifier: surface.chalk"):
        scene.add_material(14, 0, surface_id="surface.chalk")
    with pytest.raises(ValueError, match="surface_id is valid only for a registered Surface"):
        scene.add_material(0, 0, surface_id="surface.lambertian")
    assert scene.add_material(0, 0, [1.0] * 12) == 1  # items beyond eight are ignored
    scene.set_emitter(1, [0.0, 0.0, 1.0, 9.0], 0)
    scene.update_emitter_direction(np.array([0.3, 0.1, 0.9]))
    for bad in ([0.0, 1.0], []):
        with pytest.raises(ValueError, match="emitter direction must contain three values"):
            scene.set_emitter(1, bad, 0)
        with pytest.raises(ValueError, match="emitter direction must contain three values"):
            scene.update_emitter_direction(bad)
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        scene.set_emitter(1, np.zeros((1, 3)), 0)


def test_world_primitive_queries(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    quad = scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=4)
    flat = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]]), np.zeros((0, 3)), [[0, 1, 2]], material_id=6)
    assert scene.get_primitive_areas().shape == (0,)  # no instance yet, no primitive
    scene.add_instance(quad, 1, 2, 3, scale=3.0)
    scene.add_instance_xform(quad, xform(rotation([1, 0, 0], np.pi / 2), [0, 0, 0]))
    scene.add_instance(flat, 0, 0, 0)
    np.testing.assert_allclose(scene.get_primitive_areas(), [4.5, 4.5, 0.5, 0.5, 0.0], atol=1e-6)
    np.testing.assert_allclose(scene.get_primitive_normals(),
                               [[0, 0, 1], [0, 0, 1], [0, -1, 0], [0, -1, 0], [0, 0, 1]], atol=1e-6)
    assert scene.get_primitive_mat_ids().tolist() == [4, 4, 4, 4, 6]
    g = scene.primitive_geometry()
    assert list(g) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert g["vertices"].shape == (5, 3, 3)
    np.testing.assert_allclose(g["vertices"][1], [[1, 2, 3], [4, 5, 3], [1, 5, 3]])
    assert g["instance_ids"].tolist() == [0, 0, 1, 1, 2] and g["primitive_ids"].tolist() == [0, 1, 0, 1, 0]


def test_clear_for_reuse_keeps_geometry(context, shader):
    scene = make_scene(context, shader)
    scene.set_repetitive(3, 10.0, 20.0)
    scene.set_sensor(1, 64, 32, 2.0, 1.0, np.arange(16, dtype=np.float32), fov=90.0, projection_type=2)
    revision = scene.geometry_build_revision()
    scene.clear_for_reuse()
    assert not scene.is_built() and scene.num_instances() == 3
    scene.build_reuse_geometry()
    assert scene.geometry_build_revision() == revision
    r = scene.trace_closest([[0.5, 0.2, 1]], [[0, 0, -1]])
    assert r["hit"][0] and r["reflectance"].shape == (1, 0)  # the band count must be set again
    assert scene.repetitive_config() == (3, 10.0, 20.0)
    cfg = scene.sensor_config()
    assert list(cfg) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                         "camera_to_world"]
    assert (cfg["type"], cfg["width"], cfg["height"], cfg["projection_type"]) == (1, 64, 32, 2)
    assert cfg["fov"] == pytest.approx(np.pi / 2, rel=1e-6)
    assert cfg["camera_to_world"].tolist() == list(range(16))


def test_reflectance_refuses_a_face_bound_to_a_texture(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    scene.upload_spectral_params([0.25, 0.75, 0.0])  # one band: reflectance, back reflectance, transmittance
    m = scene.add_material(13, 0)
    mesh = scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=m)
    scene.add_instance(mesh, 0, 0, 0)
    texture = scene.add_texture2d(1, 1, 1, [0.5], [500.0], 0, 0, 0, -1.0)
    scene.bind_material_texture(m, 2, texture)  # the back face only
    scene.build()
    r = scene.trace_closest([[0.5, 0.2, 1]], [[0, 0, -1]])
    assert r["reflectance"].tolist() == [[0.25]]
    with pytest.raises(RuntimeError, match="requires an interaction-aware spatial Field; no representative fallback"):
        scene.trace_closest([[0.5, 0.2, -1]], [[0, 0, 1]])


def test_trace_holds_the_scene_against_changes_from_other_threads(context, shader):
    """A batch traced without the interpreter lock sees one state of the scene:
    changes from other threads wait for it, and it for them."""
    import threading

    scene = vk.VulkanSceneManager(context, shader)
    scene.upload_spectral_params(np.float32([0.25]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(QUAD_V, QUAD_N, QUAD_T, material_id=0), 0, 0, 0)
    scene.build()
    n = 200_000
    rng = np.random.default_rng(5)
    origins = np.column_stack([rng.uniform(0.01, 0.99, (n, 2)), np.full(n, 3.0)]).astype(np.float32)
    directions = np.tile(np.float32([0, 0, -1]), (n, 1))
    seen, errors = [], []
    changes = [0]

    def tracer():
        # The scene's lock is not fair: on a loaded machine the tracer can take
        # it back before the waiting change runs, so it traces until changes
        # have come between its batches rather than a fixed number of batches.
        deadline = time.monotonic() + 120.0
        try:
            while len(seen) < 4 or (changes[0] < 2 and time.monotonic() < deadline):
                seen.append(np.unique(scene.trace_closest(origins, directions)["reflectance"]))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=tracer)
    worker.start()
    while worker.is_alive():
        scene.update_spectral_params(0, np.float32([0.5 if changes[0] % 2 else 0.25]))
        changes[0] += 1
    worker.join()
    assert not errors and changes[0] > 1
    assert len(seen) >= 4
    for values in seen:
        assert len(values) == 1 and values[0] in (np.float32(0.25), np.float32(0.5))
