"""_debug_homogeneous_water_lidar_vulkan: the water-column LiDAR check run by
a transient compute pipeline against the CPU module's evaluation of the same
parameters; shader files that cannot be used."""
import math
import re
import shutil

import pytest

from lavapipe import requires_lavapipe
from test_cuda_water_lidar import BASE, CASES, VALUES

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe
FLOATS = VALUES[:7]
EXACT = VALUES[7:]


@pytest.fixture(scope="module")
def water_shader(vulkan_shader):
    return vulkan_shader.replace("trace_closest.spv", "water_lidar.spv")


# The defaults alone, then the water columns of the CUDA check (valid ones,
# echoes outside the waveform, grazing, invalid and excluded cases).
@pytest.mark.parametrize("params", [{}] + [{**BASE, **change} for change in CASES])
def test_the_shader_gives_the_cpu_modules_values(vulkan_context, water_shader, params):
    gpu = vk._debug_homogeneous_water_lidar_vulkan(vulkan_context, water_shader, params)
    ref = cpu._debug_homogeneous_water_lidar_embree(params)
    assert list(gpu) == list(ref)
    for key in FLOATS:
        assert type(gpu[key]) is float, key
        assert gpu[key] == pytest.approx(ref[key], rel=1e-5, abs=0.0), key
    for key in EXACT:
        assert type(gpu[key]) is type(ref[key]) and gpu[key] == ref[key], key
    assert (gpu["backend"], gpu["workflow"], gpu["executor"], gpu["native"]) == (
        "vulkan", "_homogeneous_water_lidar_debug", "vulkan.slang.homogeneous_water_lidar", True)
    assert gpu["pipeline_create_jit_seconds"] >= 0 and gpu["dispatch_seconds"] >= 0


def test_a_deep_pulse_lands_in_the_bin_of_its_time(vulkan_context, water_shader):
    # 150 m of air and 5 m of water at n_g 1.34: one way 156.7 m, bin 1567 of 0.1 m.
    params = {"air_path_m": 150.0, "water_depth_m": 5.0, "sample_depth_m": 5.0}
    gpu = vk._debug_homogeneous_water_lidar_vulkan(vulkan_context, water_shader, params)
    assert (gpu["interface_bin"], gpu["volume_bin"]) == (1500, 1567)
    assert gpu["interface_arrival_time_seconds"] == pytest.approx(2 * 150.0 / 299792458.0, rel=1e-7)


def test_the_arguments_are_positional(vulkan_context):
    # Installed with its capability, before the classes: the signature names
    # the context class by its native name.
    assert re.search(r"\(context: [\w.:]*VulkanContext, spirv_path: str, parameters: dict, /\) -> dict",
                     vk._debug_homogeneous_water_lidar_vulkan.__doc__)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vk._debug_homogeneous_water_lidar_vulkan(context=vulkan_context, spirv_path="x.spv", parameters={})


def test_a_shader_file_that_cannot_be_used_is_named(vulkan_context, water_shader, vulkan_shader, tmp_path):
    run = vk._debug_homogeneous_water_lidar_vulkan
    missing = str(tmp_path / "nowhere.spv")
    with pytest.raises(RuntimeError) as info:
        run(vulkan_context, missing, BASE)
    assert str(info.value) == f"Vulkan bathymetric LiDAR shader is missing: {missing}. No fallback was performed."
    with open(water_shader, "rb") as f:
        words = f.read()
    # A header alone, and a module cut off inside its instructions, pass the
    # size and magic checks but not the validator: they never reach the driver.
    cut = len(words) // 8 * 4
    for name, content in [("short.spv", words[:16]), ("ragged.spv", words[:22]),
                          ("magic.spv", b"\x00\x00\x00\x00" + words[4:]), ("header.spv", words[:20]),
                          ("truncated.spv", words[:cut])]:
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(RuntimeError) as info:
            run(vulkan_context, str(path), BASE)
        assert str(info.value) == f"Vulkan bathymetric LiDAR shader is invalid: {path}. No fallback was performed."
    # A module without the entry point fails at pipeline creation, and the
    # next call still works.
    with pytest.raises(RuntimeError, match=r"^Vulkan bathymetric LiDAR: vkCreateComputePipelines failed \(-?\d+\)\. "
                                           r"No fallback was performed\.$"):
        run(vulkan_context, vulkan_shader, BASE)
    copy = tmp_path / "copy.spv"
    shutil.copy(water_shader, copy)
    first = run(vulkan_context, water_shader, BASE)
    again = run(vulkan_context, str(copy), BASE)
    assert [again[k] for k in VALUES] == [first[k] for k in VALUES]
