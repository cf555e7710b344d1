"""The Vulkan device of _engine_vk on this machine (lavapipe in the test environment)."""
import os
import re

import pytest

from lavapipe import requires_lavapipe

vk = pytest.importorskip("_engine_vk")

pytestmark = requires_lavapipe

DEVICE_KEYS = ["device_index", "physical_index", "name", "vendor_id", "device_id", "device_type", "is_discrete",
               "api_version", "device_local_memory_mb", "has_compute_queue", "has_acceleration_structure",
               "has_ray_query", "has_buffer_device_address", "compatible", "unavailable_reason"]


def test_list_vulkan_devices_describes_lavapipe():
    devices = vk.list_vulkan_devices()
    assert len(devices) == 1
    d = devices[0]
    assert list(d) == DEVICE_KEYS
    assert d["device_index"] == 0 and d["physical_index"] == 0
    assert d["name"].startswith("llvmpipe")
    assert d["device_type"] == 4 and d["is_discrete"] is False  # a CPU device
    assert d["api_version"] >= (1 << 22) | (2 << 12)
    assert d["compatible"] is True and d["unavailable_reason"] == ""
    assert d["has_compute_queue"] and d["has_acceleration_structure"] and d["has_ray_query"]
    assert d["has_buffer_device_address"]


def test_context_opens_the_first_ranked_device():
    listed = vk.list_vulkan_devices()[0]
    ctx = vk.VulkanContext()
    assert ctx.device_name() == listed["name"]
    assert ctx.device_index() == 0
    assert ctx.physical_device_index() == listed["physical_index"]
    assert ctx.total_vram_mb() == listed["device_local_memory_mb"]
    assert ctx.api_version() == listed["api_version"]
    assert ctx.queue_family_index() >= 0
    assert ctx.pipeline_cache_persistent() is False
    assert ctx.pipeline_cache_location() == ""
    assert ctx.persist_pipeline_cache() is False


@pytest.mark.parametrize("device, error, message", [
    (-1, IndexError, "Vulkan device index must be non-negative"),
    (1, IndexError, "Vulkan compatible device index 1 is outside [0, 1)"),
    (2**31, TypeError, None),
])
def test_context_refuses_bad_device_index(device, error, message):
    with pytest.raises(error) as info:
        vk.VulkanContext(device)
    if message is not None:
        assert str(info.value) == message


def test_pipeline_cache_file_survives_a_second_context(tmp_path):
    cache_dir = tmp_path / "nested" / "cache"
    first = vk.VulkanContext(0, str(cache_dir))
    location = first.pipeline_cache_location()
    assert first.pipeline_cache_persistent() is True
    assert os.path.dirname(location) == str(cache_dir.resolve())
    name = os.path.basename(location)
    d = vk.list_vulkan_devices()[0]
    assert re.fullmatch(r"pipeline-%08x-%08x-[0-9a-f]{32}\.bin" % (d["vendor_id"], d["device_id"]), name)
    assert len(name) == 63
    assert first.persist_pipeline_cache() is True
    written = open(location, "rb").read()
    assert len(written) > 0
    del first  # saves once more on destruction

    second = vk.VulkanContext(0, str(cache_dir))
    assert second.pipeline_cache_location() == location
    assert second.persist_pipeline_cache() is True
    assert os.path.getsize(location) > 0
    del second
    assert [f for f in os.listdir(cache_dir) if ".tmp." in f] == []


def test_pipeline_cache_relative_directory_is_made_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ctx = vk.VulkanContext(0, "rel")
    assert os.path.isabs(ctx.pipeline_cache_location())
    assert os.path.dirname(ctx.pipeline_cache_location()) == str(tmp_path / "rel")


def test_pipeline_cache_damaged_or_uncreatable_is_silent(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"x")
    ctx = vk.VulkanContext(0, str(blocker / "sub"))  # cannot create a directory under a file
    assert ctx.pipeline_cache_persistent() is False
    assert ctx.persist_pipeline_cache() is False

    good = vk.VulkanContext(0, str(tmp_path / "c"))
    location = good.pipeline_cache_location()
    del good
    with open(location, "wb") as f:
        f.write(b"not a pipeline cache at all" * 10)
    damaged = vk.VulkanContext(0, str(tmp_path / "c"))  # the driver refuses the blob: a cold cache
    assert damaged.persist_pipeline_cache() is True
