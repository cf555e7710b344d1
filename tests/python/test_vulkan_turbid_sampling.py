"""The Vulkan Turbid sampler: _debug_turbid_samples_vulkan runs the compute
shader turbid_sampling.spv and must return the CPU module's pool for the same
description, quality, seed and budget; a shader file that cannot be used is
named, and a header-only file never reaches the driver."""
import struct

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from test_turbid_sampling import (CUBE_VERTICES, OCTAHEDRON_VERTICES, _outward, component,  # noqa: E402
                                  cube_triangles, octahedron_triangles, request)

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

# A needle along the cube's diagonal: it fills 1/600 of its box, so that a
# small budget examines many candidates.
NEEDLE_VERTICES = np.array([[0, 0, 0], [1, 1, 1], [0.1, 0, 0], [0, 0.1, 0]], np.float32)
NEEDLE_TRIANGLES = _outward(NEEDLE_VERTICES, [(0, 1, 2), (0, 1, 3), (0, 2, 3), (1, 2, 3)],
                            NEEDLE_VERTICES.mean(axis=0))


@pytest.fixture(scope="module")
def context():
    return vk.VulkanContext()


@pytest.fixture(scope="module")
def shader(build_dir):
    path = build_dir / "python" / "shaders" / "turbid_sampling.spv"
    assert path.is_file(), "the build installs the sampling shader beside the modules"
    return str(path)


def two_owners(second_vertices, second_triangles, lad=0.8, leaf_angles="erectophile"):
    """A unit cube, which fills its box, and a second closed boundary beside it."""
    shift = np.array([4.0, 0.0, 0.0], np.float32)
    vertices = np.concatenate([CUBE_VERTICES, second_vertices + shift]).astype(np.float32)
    triangles = np.concatenate([cube_triangles(), second_triangles + 8]).astype(np.uint32)
    comps = [component(1, CUBE_VERTICES, lad=1.5, leaf_angles="planophile"),
             component(2, second_vertices + shift, lad=lad, leaf_angles=leaf_angles)]
    req = request(comps, vertices, triangles)
    req["component_vertex_offsets"] = np.array([0, 8, 8 + len(second_vertices)], dtype=np.uint64)
    req["component_triangle_offsets"] = np.array([0, 12, 12 + len(second_triangles)], dtype=np.uint64)
    return req


def one_cube():
    return request([component(1, CUBE_VERTICES)], CUBE_VERTICES, cube_triangles())


def gpu_samples(ctx, path, req, quality="standard", seed=7, budget=0, **kw):
    return vk._debug_turbid_samples_vulkan(ctx, vk.VulkanSceneManager(ctx, path), path, req, quality, seed,
                                           budget, **kw)


def cpu_samples(req, quality="standard", seed=7, budget=0, **kw):
    return cpu._debug_turbid_samples_embree(cpu.EmbreeSceneManager(), req, quality, seed, budget, **kw)


def ulp_distance(a, b):
    def ordered(x):
        i = np.asarray(x, np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(ordered(a) - ordered(b))


def assert_same_pool(gpu, ref):
    g, c = gpu["payload"], ref["payload"]
    assert list(g) == list(c)
    for key in c:
        if not isinstance(c[key], np.ndarray):
            assert g[key] == c[key], key
            continue
        assert g[key].dtype == c[key].dtype and g[key].shape == c[key].shape, key
        if key == "normal":
            assert ulp_distance(g[key], c[key]).max() <= 4
        else:
            np.testing.assert_array_equal(g[key], c[key], err_msg=key)


# --- the pool -------------------------------------------------------------------


@pytest.mark.parametrize("seed,budget,quality", [(7, 300, "standard"), (2**64 - 1, 129, "preview"),
                                                 (11, 0, "preview")])
def test_the_device_pool_is_the_cpu_pool(context, shader, seed, budget, quality):
    req = two_owners(OCTAHEDRON_VERTICES, octahedron_triangles())
    gpu = gpu_samples(context, shader, req, quality=quality, seed=seed, budget=budget)
    ref = cpu_samples(req, quality=quality, seed=seed, budget=budget)
    assert_same_pool(gpu, ref)
    n = budget or 512
    np.testing.assert_array_equal(gpu["payload"]["owner_offsets"], [0, n, 2 * n])
    assert gpu["_execution"] == {"backend": "vulkan", "workflow": "_turbid_sampling_debug",
                                 "executor": "vulkan.slang.turbid_sampling", "native": True}


@pytest.mark.parametrize("piece", [300, 1000, None])
def test_the_pool_is_the_same_however_the_device_draws_are_cut(context, shader, piece, monkeypatch):
    # Candidates go to the device in pieces sized by time; two fixed cuts
    # (a batch of 1,200 candidates per owner in 4 and 2 pieces) and the
    # timed one give the CPU's pool and candidate counts.
    if piece is None:
        monkeypatch.delenv("VORN_TURBID_SAMPLING_PIECE", raising=False)
    else:
        monkeypatch.setenv("VORN_TURBID_SAMPLING_PIECE", str(piece))
    req = two_owners(OCTAHEDRON_VERTICES, octahedron_triangles())
    gpu = gpu_samples(context, shader, req, seed=5, budget=300)
    monkeypatch.delenv("VORN_TURBID_SAMPLING_PIECE", raising=False)
    assert_same_pool(gpu, cpu_samples(req, seed=5, budget=300))


def test_more_candidates_than_one_row_of_work_groups(context, shader):
    # The needle's owner examines more than 65,535 x 128 candidates.
    req = two_owners(NEEDLE_VERTICES, NEEDLE_TRIANGLES, leaf_angles="spherical")
    budget = 16000
    gpu = gpu_samples(context, shader, req, seed=3, budget=budget, max_candidates=2**32 - 1)
    ref = cpu_samples(req, seed=3, budget=budget, max_candidates=2**32 - 1)
    assert gpu["payload"]["candidates_tested"][1] > 65535 * 128
    assert_same_pool(gpu, ref)


def test_the_scene_takes_no_part(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    scene.add_mesh(np.eye(3, dtype=np.float32), np.tile(np.float32([0, 0, 1]), (3, 1)), np.array([[0, 1, 2]], np.int32))
    built = vk._debug_turbid_samples_vulkan(context, scene, shader, one_cube(), "preview", 3, 64)["payload"]
    empty = gpu_samples(context, shader, one_cube(), quality="preview", seed=3, budget=64)["payload"]
    np.testing.assert_array_equal(built["position"], empty["position"])


# --- shader files -----------------------------------------------------------------


def test_a_missing_shader_is_named(context, shader, tmp_path):
    missing = str(tmp_path / "turbid_sampling.spv")
    with pytest.raises(RuntimeError) as info:
        vk._debug_turbid_samples_vulkan(context, vk.VulkanSceneManager(context, shader), missing, one_cube(),
                                        "standard", 7, 8)
    assert str(info.value) == f"Vulkan Turbid sampling shader is missing: {missing}. No fallback was performed."


MAGIC = struct.pack("<I", 0x07230203)


@pytest.mark.parametrize("content", [
    MAGIC + bytes(12),                        # 16 bytes
    MAGIC + bytes(18),                        # 22 bytes: not whole words
    MAGIC + struct.pack("<4I", 0x10000, 0, 1, 0),  # the 20-byte header alone
    struct.pack(">I", 0x07230203) + bytes(16),  # big-endian magic number
], ids=["16 bytes", "22 bytes", "header only", "big-endian"])
def test_a_file_that_is_no_module_never_reaches_the_driver(context, shader, tmp_path, content):
    bad = tmp_path / "turbid_sampling.spv"
    bad.write_bytes(content)
    with pytest.raises(RuntimeError) as info:
        vk._debug_turbid_samples_vulkan(context, vk.VulkanSceneManager(context, shader), str(bad), one_cube(),
                                        "standard", 7, 8)
    assert str(info.value) == f"Vulkan Turbid sampling shader is invalid: {bad}. No fallback was performed."
    # Nothing was left behind: the next call samples.
    assert gpu_samples(context, shader, one_cube(), budget=8)["payload"]["sample_id"].shape == (8,)


def test_a_module_without_main_fails_the_pipeline_creation(context, shader):
    other = shader.replace("turbid_sampling.spv", "water_lidar.spv")  # entry point homogeneousWaterLidar
    with pytest.raises(RuntimeError) as info:
        vk._debug_turbid_samples_vulkan(context, vk.VulkanSceneManager(context, shader), other, one_cube(),
                                        "standard", 7, 8)
    assert str(info.value) == "Vulkan Turbid sampling: vkCreateComputePipelines failed (-13)"


# --- arguments and place in the module ----------------------------------------------


def test_description_errors_come_before_the_shader_file(context, shader, tmp_path):
    missing = str(tmp_path / "nowhere.spv")
    scene = vk.VulkanSceneManager(context, shader)
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: Standard"):
        vk._debug_turbid_samples_vulkan(context, scene, missing, one_cube(), "Standard", 7)
    with pytest.raises(OverflowError, match="^Turbid candidate limit exceeds uint32 candidate indexing: "
                                            "candidate_limit 4294967296 > 4294967295$"):
        vk._debug_turbid_samples_vulkan(context, scene, missing, one_cube(), "standard", 7, 0, 2**32)


def test_keywords_in_the_declared_order(context, shader):
    scene = vk.VulkanSceneManager(context, shader)
    p = vk._debug_turbid_samples_vulkan(context=context, scene=scene, shader_path=shader, request=one_cube(),
                                        quality="preview", seed=1, sample_budget=4, max_candidates=100)
    assert p["payload"]["sample_id"].shape == (4,)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vk._debug_turbid_samples_vulkan(scene, scene, shader, one_cube(), "standard", 7)


def test_the_debug_function_comes_before_the_device_listing():
    names = list(vars(vk))
    assert names.index("_debug_turbid_samples_vulkan") + 1 == names.index("list_vulkan_devices")


def test_the_turbid_rows_are_the_cpu_modules():
    """The stages, the domain, field and state functions in the CPU module's
    order."""
    cpu = pytest.importorskip("_engine_cpu")
    stages = ["_execute_turbid_energy_balance", "_execute_turbid_radiation_field", "_execute_turbid_static_physiology"]

    def turbid_rows(module, suffix):
        return [n[: -len(suffix)] for n in vars(module) if n.endswith(suffix) and "turbid" in n]

    host = turbid_rows(cpu, "_embree")
    assert host[:3] == stages
    assert turbid_rows(vk, "_vulkan") == host
