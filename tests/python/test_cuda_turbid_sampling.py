"""The CUDA Turbid sampler: _debug_turbid_samples_optix runs the device
kernel turbidSamplingCandidates of turbid_sampling.ptx through the driver and
must return the CPU module's pool for the same description; program files
that cannot be used and failed driver steps are named and leave nothing
loaded or allocated. device_info describes a device and leaves the caller's
current device alone."""
import os

import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import PROGRAMS, context, fresh_platform  # noqa: F401,E402 (fixtures)
from test_turbid_sampling import (CUBE_VERTICES, OCTAHEDRON_VERTICES, component,  # noqa: E402
                                  cube_triangles, octahedron_triangles, request)

PTX = PROGRAMS + "turbid_sampling.ptx"


def cube_and_octahedron():
    """Two owners of different closed boundaries: a unit cube, which fills its
    box, and an octahedron beside it, which fills a sixth of its box, so that
    its owner needs more than one launch."""
    octa = octahedron_triangles()
    shift = np.array([4.0, 0.0, 0.0], np.float32)
    vertices = np.concatenate([CUBE_VERTICES, OCTAHEDRON_VERTICES + shift]).astype(np.float32)
    triangles = np.concatenate([cube_triangles(), octa + 8]).astype(np.uint32)
    comps = [component(1, CUBE_VERTICES, lad=1.5, leaf_angles="planophile"),
             component(2, OCTAHEDRON_VERTICES + shift, lad=0.8, leaf_angles="erectophile")]
    req = request(comps, vertices, triangles)
    req["component_vertex_offsets"] = np.array([0, 8, 14], dtype=np.uint64)
    req["component_triangle_offsets"] = np.array([0, 12, 20], dtype=np.uint64)
    return req


def one_cube():
    return request([component(1, CUBE_VERTICES)], CUBE_VERTICES, cube_triangles())


def gpu_samples(ctx, req, quality="standard", seed=7, budget=0, path=PTX, **kw):
    return cu._debug_turbid_samples_optix(ctx, cu.SceneManager(ctx), path, req, quality, seed, budget, **kw)


def cpu_samples(req, quality="standard", seed=7, budget=0):
    return cpu._debug_turbid_samples_embree(cpu.EmbreeSceneManager(), req, quality, seed, budget)


def leftovers():
    s = cu._test_platform_state_optix()
    return s["allocations"], s["driver_modules"]


def ulp_distance(a, b):
    """Distance in units in the last place between float32 arrays."""
    def ordered(x):
        i = np.asarray(x, np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(ordered(a) - ordered(b))


# --- the pool -------------------------------------------------------------------


@pytest.mark.parametrize("seed,budget", [(7, 300), (2**64 - 1, 1000), (11, 129)])
def test_the_device_pool_is_the_cpu_pool(context, seed, budget):
    req = cube_and_octahedron()
    gpu = gpu_samples(context, req, seed=seed, budget=budget)
    ref = cpu_samples(req, seed=seed, budget=budget)
    g, c = gpu["payload"], ref["payload"]
    assert list(g) == list(c)
    for key in c:
        if key == "normal":
            assert g[key].dtype == c[key].dtype and g[key].shape == c[key].shape
            assert ulp_distance(g[key], c[key]).max() <= 4
        elif isinstance(c[key], np.ndarray):
            assert g[key].dtype == c[key].dtype, key
            np.testing.assert_array_equal(g[key], c[key], err_msg=key)
        else:
            assert g[key] == c[key], key
    np.testing.assert_array_equal(g["owner_offsets"], [0, budget, 2 * budget])
    # The octahedron's owner needed a second launch: one launch examines at
    # most four times the budget.
    assert g["candidates_tested"][1] > 4 * budget
    assert gpu["_execution"] == {"backend": "optix", "workflow": "_turbid_sampling_debug",
                                 "executor": "optix.cuda.turbid_sampling", "native": True}
    assert leftovers() == (0, 0)


@pytest.mark.parametrize("quality,default", [("preview", 512), ("standard", 4096), ("high", 16384)])
def test_a_zero_budget_takes_the_qualitys_default(context, quality, default):
    p = gpu_samples(context, one_cube(), quality=quality)["payload"]
    assert p["sample_id"].shape == (default,)
    np.testing.assert_array_equal(p["position"], cpu_samples(one_cube(), quality=quality)["payload"]["position"])


def test_the_scene_takes_no_part(context):
    scene = cu.SceneManager(context)
    scene.add_mesh(np.eye(3, dtype=np.float32), np.tile(np.float32([0, 0, 1]), (3, 1)), np.array([[0, 1, 2]], np.int32))
    built = cu._debug_turbid_samples_optix(context, scene, PTX, one_cube(), "preview", 3, 64)["payload"]
    empty = gpu_samples(context, one_cube(), quality="preview", seed=3, budget=64)["payload"]
    np.testing.assert_array_equal(built["position"], empty["position"])


# --- program files and driver failures ------------------------------------------


def test_a_missing_program_file_is_named_before_any_device_work(context, tmp_path):
    missing = str(tmp_path / "turbid_sampling.ptx")
    with pytest.raises(RuntimeError) as info:
        gpu_samples(context, one_cube(), path=missing, budget=8)
    assert str(info.value) == f"OptiX Turbid sampling PTX is missing: {missing}. No fallback was performed."
    assert leftovers() == (0, 0)


def test_a_file_that_does_not_load_is_named(context, tmp_path):
    bad = tmp_path / "turbid_sampling.ptx"
    bad.write_bytes(b"not a program")
    with pytest.raises(RuntimeError) as info:
        gpu_samples(context, one_cube(), path=str(bad), budget=8)
    assert str(info.value) == (
        f"Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '{bad}': "
        "OptiX CUDA Turbid sampling: cuModuleLoadDataEx(turbid_sampling.ptx) failed (CUDA_ERROR_INVALID_IMAGE: "
        "device kernel image is invalid). No fallback was performed.")
    assert leftovers() == (0, 0)


def test_a_program_without_the_kernel_is_unloaded(context):
    # A loadable program module of another kernel.
    other = PROGRAMS + "bathymetric_lidar.ptx"
    with pytest.raises(RuntimeError) as info:
        gpu_samples(context, one_cube(), path=other, budget=8)
    assert str(info.value) == (
        f"Backend 'optix' private feature '_turbid_sampling_debug' artifact '{other}' is missing symbol "
        "'turbidSamplingCandidates': OptiX CUDA Turbid sampling: cuModuleGetFunction(turbidSamplingCandidates) "
        "failed (CUDA_ERROR_NOT_FOUND: named symbol not found). No fallback was performed.")
    assert leftovers() == (0, 0)


@pytest.mark.parametrize("call,label", [
    ("cuMemAlloc", "cuMemAlloc"),
    ("cuMemcpyHtoDAsync", "upload closed triangles"),
    ("cuLaunchKernel", "cuLaunchKernel(turbidSamplingCandidates)"),
    ("cuMemcpyDtoHAsync", "download Turbid candidate positions"),
    ("cuStreamSynchronize", "synchronize Turbid sampling"),
])
def test_a_failed_driver_step_is_named_and_releases_everything(context, call, label):
    cu._fail_next_platform_call_optix(call)
    with pytest.raises(RuntimeError, match=r"^OptiX CUDA Turbid sampling: " + r"\(".join(
            s for s in label.split("(")).replace(")", r"\)") + r" failed \(CUDA_ERROR_[A-Z_]+: .+\)$"):
        gpu_samples(context, cube_and_octahedron(), budget=50)
    assert leftovers() == (0, 0)
    # The next call succeeds.
    assert gpu_samples(context, one_cube(), budget=8)["payload"]["sample_id"].shape == (8,)


def test_a_result_the_driver_cannot_name_reads_unknown(context):
    cu._fail_next_platform_call_optix("cuLaunchKernel", 12345)
    with pytest.raises(RuntimeError) as info:
        gpu_samples(context, one_cube(), budget=8)
    assert str(info.value) == ("OptiX CUDA Turbid sampling: cuLaunchKernel(turbidSamplingCandidates) failed "
                               "(unknown: unknown)")
    assert leftovers() == (0, 0)


# --- arguments --------------------------------------------------------------------


def test_description_and_setting_errors_come_before_the_program_file(context, tmp_path):
    missing = str(tmp_path / "nowhere.ptx")
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: Standard"):
        gpu_samples(context, one_cube(), quality="Standard", path=missing)
    with pytest.raises(OverflowError, match="^Turbid candidate limit exceeds uint32 candidate indexing: "
                                            "candidate_limit 4294967296 > 4294967295$"):
        gpu_samples(context, one_cube(), path=missing, max_candidates=2**32)
    with pytest.raises(ValueError):
        gpu_samples(context, {"components": []}, path=missing)


def test_arguments_convert_as_declared(context):
    scene = cu.SceneManager(context)
    for bad in ({"seed": -1}, {"sample_budget": -1}, {"max_candidates": -1}, {"sample_budget": 2**32}):
        args = {"seed": 7, "sample_budget": 8, "max_candidates": 0, **bad}
        with pytest.raises(TypeError, match="incompatible function arguments"):
            cu._debug_turbid_samples_optix(context, scene, PTX, one_cube(), "standard", **args)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cu._debug_turbid_samples_optix(scene, scene, PTX, one_cube(), "standard", 7)
    # None is refused by the conversion, as for the scene's own constructor.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cu._debug_turbid_samples_optix(None, scene, PTX, one_cube(), "standard", 7)
    # Keywords in the declared order.
    p = cu._debug_turbid_samples_optix(context=context, scene=scene, ptx_path=PTX, request=one_cube(),
                                       quality="preview", seed=1, sample_budget=4, max_candidates=100)
    assert p["payload"]["sample_id"].shape == (4,)


def test_the_module_functions_follow_the_classes():
    names = list(vars(cu))
    debug, info = names.index("_debug_turbid_samples_optix"), names.index("device_info")
    assert names.index("Simulator") < debug and info == debug + 1 and info < names.index("HAS_EMBREE")


# --- device_info ------------------------------------------------------------------


def test_device_info_describes_the_device():
    cu._test_configure_devices_optix(count=1, name="Emulated X", memory_bytes=(12 << 30) + 12345,
                                     compute_major=7, compute_minor=5)
    info = cu.device_info()
    assert list(info) == ["name", "total_vram_mb", "free_vram_mb", "compute_capability"]
    assert info["name"] == "Emulated X" and info["total_vram_mb"] == 12 * 1024
    assert info["compute_capability"] == "7.5"
    assert 0 < info["free_vram_mb"] <= info["total_vram_mb"]
    assert cu._test_platform_state_optix()["streams"] == 0  # the temporary context is gone
    with pytest.raises(RuntimeError, match="^Failed to set CUDA device: "):
        cu.device_info(1)


@pytest.mark.parametrize("failure", [None, "cudaStreamCreate", "optixDeviceContextCreate"])
@pytest.mark.parametrize("current,queried", [(0, 1), (1, 0), (1, 1), (1, 5)])
def test_device_info_keeps_the_callers_current_device(current, queried, failure):
    cu._test_configure_devices_optix(count=2)
    ctx = cu.OptiXContext(current)  # makes `current` the calling thread's device
    assert cu._test_current_device_optix() == current
    if failure:
        cu._fail_next_platform_call_optix(failure)
    if failure or queried >= 2:
        with pytest.raises(RuntimeError):
            cu.device_info(queried)
    else:
        assert cu.device_info(queried)["name"]
    assert cu._test_current_device_optix() == current
    del ctx
