"""_debug_homogeneous_water_lidar_optix: the water-column LiDAR check run by
the device kernel of an artifact file through the driver interface, against
the CPU module's evaluation of the same parameters; a missing or unusable
artifact and failed driver steps."""
import math
import os
import re

import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import PROGRAMS, context, fresh_platform  # noqa: F401,E402 (fixtures)

ARTIFACT = PROGRAMS + "bathymetric_lidar.ptx"
BASE = {"air_path_m": 10.0, "water_depth_m": 4.0, "sample_depth_m": 1.5, "sample_thickness_m": 0.2,
        "bottom_projected_response": 0.4, "absorption": 0.1, "scattering": 0.3, "phase_asymmetry": 0.8,
        "incident_cosine_air": 0.9, "waveform_range_resolution_m": 0.05, "waveform_num_bins": 4000}
CASES = [
    {},
    {"incident_cosine_air": 1.0, "density_scale": 2.5},
    {"interior_refractive_index": 1.5, "group_refractive_index": 1.52},
    {"phase_asymmetry": -0.3, "scattering": 0.0, "phase_function_id": -1},
    {"waveform_num_bins": 10},  # echoes outside the waveform: bins -1
    {"incident_cosine_air": 0.02},  # grazing
    {"sample_depth_m": 6.0},  # invalid: below the bottom
    {"scattering": math.nan},
    {"deep_water_leaving": True},
    {"macro_wave_mesh": True, "cox_munk_micro_roughness": True, "mesh_contains_micro_roughness": True},
]
VALUES = ["interface_reflectance", "interface_transmission_product", "volume_backscatter", "bottom_echo",
          "interface_arrival_time_seconds", "volume_arrival_time_seconds", "bottom_arrival_time_seconds", "status",
          "valid", "interface_bin", "volume_bin", "bottom_bin"]


def platform_objects():
    s = cu._test_platform_state_optix()
    return s["allocations"], s["driver_modules"]


@pytest.mark.parametrize("change", CASES)
def test_the_device_kernel_gives_the_cpu_modules_values(context, change):
    params = {**BASE, **change}
    before = platform_objects()
    gpu = cu._debug_homogeneous_water_lidar_optix(context, ARTIFACT, params)
    ref = cpu._debug_homogeneous_water_lidar_embree(params)
    assert list(gpu) == list(ref)
    for key in VALUES:
        assert type(gpu[key]) is type(ref[key]), key
        assert gpu[key] == ref[key] or (math.isnan(gpu[key]) and math.isnan(ref[key])), key
    assert (gpu["backend"], gpu["workflow"], gpu["executor"], gpu["native"]) == (
        "optix", "_homogeneous_water_lidar_debug", "optix.cuda.homogeneous_water_lidar", True)
    assert gpu["pipeline_create_jit_seconds"] >= 0 and gpu["dispatch_seconds"] >= 0
    # Nothing survives a call.
    assert platform_objects() == before


def test_the_arguments_are_positional(context):
    # Installed with its capability, before the classes: the signature names
    # the context class by its native name.
    assert re.search(r"\(context: [\w.:]*OptiXContext, artifact_path: str, parameters: dict, /\) -> dict",
                     cu._debug_homogeneous_water_lidar_optix.__doc__)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cu._debug_homogeneous_water_lidar_optix(context=context, artifact_path="x.ptx", parameters=BASE)


def test_an_artifact_that_cannot_be_used_is_named(context, tmp_path):
    before = platform_objects()
    missing = str(tmp_path / "nowhere.ptx")
    with pytest.raises(RuntimeError) as info:
        cu._debug_homogeneous_water_lidar_optix(context, missing, BASE)
    assert str(info.value) == f"OptiX bathymetric LiDAR artifact is missing: {missing}. No fallback was performed."
    empty = tmp_path / "empty.ptx"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError, match=r"^OptiX bathymetric LiDAR: cuModuleLoadDataEx failed \(CUDA_ERROR_"):
        cu._debug_homogeneous_water_lidar_optix(context, str(empty), BASE)
    # A program module without the entry.
    with pytest.raises(RuntimeError, match=r"^OptiX bathymetric LiDAR: cuModuleGetFunction\(homogeneousWaterLidar\) "
                                           r"failed \(CUDA_ERROR_NOT_FOUND: .*\)\. No fallback was performed\.$"):
        cu._debug_homogeneous_water_lidar_optix(context, PROGRAMS + "optical_miss.ptx", BASE)
    assert platform_objects() == before


@pytest.mark.parametrize("call, label", [
    ("cuModuleLoadDataEx", "cuModuleLoadDataEx"),
    ("cuModuleGetFunction", r"cuModuleGetFunction\(homogeneousWaterLidar\)"),
    ("cuMemAlloc", r"cuMemAlloc\(input\)"),
    ("cuMemcpyHtoD", "upload input"),
    ("cuLaunchKernel", r"cuLaunchKernel\(homogeneousWaterLidar\)"),
    ("cuMemcpyDtoH", "download output"),
    ("cuStreamSynchronize", "synchronize"),
])
def test_a_failed_driver_step_is_named_and_leaves_nothing_behind(context, call, label):
    first = cu._debug_homogeneous_water_lidar_optix(context, ARTIFACT, BASE)
    before = platform_objects()
    cu._fail_next_platform_call_optix(call, 0)
    with pytest.raises(RuntimeError, match=rf"^OptiX bathymetric LiDAR: {label} failed \(.*\)\. No fallback was performed\.$"):
        cu._debug_homogeneous_water_lidar_optix(context, ARTIFACT, BASE)
    assert platform_objects() == before
    again = cu._debug_homogeneous_water_lidar_optix(context, ARTIFACT, BASE)
    assert [again[k] for k in VALUES] == [first[k] for k in VALUES]
