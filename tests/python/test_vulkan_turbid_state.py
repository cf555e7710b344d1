"""Turbid states on the Vulkan device: the weighted reduction on the pinned
turbid_state.spv equals the CPU module's, and the pinned shader is loaded
only when its SHA-256 is the one the module was built with."""
import shutil
import struct

import numpy as np
import pytest

from lavapipe import requires_lavapipe

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

KEYS = ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance", "backend", "workflow", "executor",
        "native"]


@pytest.fixture(scope="module")
def context():
    return vk.VulkanContext()


@pytest.fixture(scope="module")
def shaders(build_dir):
    return build_dir / "python" / "shaders"


@pytest.fixture
def own_shaders(shaders, tmp_path):
    """A shader directory of this test's own: the trace shader and turbid_state.spv."""
    for name in ("trace_closest.spv", "turbid_state.spv"):
        shutil.copy(shaders / name, tmp_path / name)
    return tmp_path


def reduce(context, directory, values, weights):
    scene = vk.VulkanSceneManager(context, str(directory / "trace_closest.spv"))
    return vk._test_turbid_weighted_reduction_vulkan(scene, values, weights)


# --- the weighted reduction --------------------------------------------------------


@pytest.mark.parametrize("v,w,mean,second,variance", [
    ([1, 3], [1, 1], 2.0, 5.0, 1.0),
    ([1, 2, 3], [1, 1, 2], 2.25, 5.75, 0.6875),
    ([7.5], [0.1], 7.5, 56.25, 0.0),  # one value: no spread at all
])
def test_weighted_reduction_equals_the_cpu_modules(context, shaders, v, w, mean, second, variance):
    d = reduce(context, shaders, v, w)
    ref = cpu._test_turbid_weighted_reduction_embree(cpu.EmbreeSceneManager(), v, w)
    assert list(d) == KEYS
    assert [d[k] for k in KEYS[:5]] == [ref[k] for k in KEYS[:5]] == [mean, mean, mean, second, variance]
    assert (d["backend"], d["workflow"], d["executor"], d["native"]) == (
        "vulkan", "turbid_state_weighted_reduction_test", "vulkan.slang.turbid_state_weighted_test", True)


def test_weighted_reduction_of_many_leaves_is_their_weighted_mean(context, shaders):
    # 3,000 samples: more than one work group of samples, one owner.
    v = [float(i % 17) for i in range(3000)]
    w = [1.0 + (i % 5) for i in range(3000)]
    d = reduce(context, shaders, v, w)
    total = sum(w)
    mean = sum(a * b for a, b in zip(v, w)) / total
    second = sum(a * a * b for a, b in zip(v, w)) / total
    assert d["mean"] == pytest.approx(mean, rel=1e-6)
    assert d["second_moment"] == pytest.approx(second, rel=1e-6)
    assert d["variance"] == pytest.approx(second - mean * mean, rel=1e-5)


@pytest.mark.parametrize("v,w", [
    ([290.0, 290.1, 289.9, 290.05], [1, 1, 1, 1]),
    ([290.0, 290.02, 289.99, 290.01, 290.0], [0.2, 1.0, 0.7, 0.4, 1.3]),
])
def test_weighted_reduction_keeps_the_spread_of_near_uniform_values(context, shaders, v, w):
    # Leaf temperatures within a tenth of a kelvin: their variance lies far
    # below the float32 spacing of their second moment (0.008 K^2 at 84,100
    # K^2), which the difference of float moments loses.
    d = reduce(context, shaders, v, w)
    ref = cpu._test_turbid_weighted_reduction_embree(cpu.EmbreeSceneManager(), v, w)
    x, p = np.float32(v).astype(float), np.float32(w).astype(float) / np.float32(w).astype(float).sum()
    expected = float(p @ (x - p @ x) ** 2)  # about the mean: no cancellation
    if len(v) == 4:
        assert expected == pytest.approx(0.005469, rel=1e-4)
    assert d["variance"] == pytest.approx(expected, rel=1e-5)
    assert d["variance"] == pytest.approx(ref["variance"], rel=1e-6)
    assert d["mean"] == pytest.approx(ref["mean"], rel=1e-7)


@pytest.mark.parametrize("v,w,message", [
    ([1, 2], [1], "weighted Turbid reduction requires equally-sized values/weights"),
    ([], [], "weighted Turbid reduction requires equally-sized values/weights"),
    ([1, 2], [1, 0], "weighted Turbid reduction input must be finite and positive"),
    ([1, float("nan")], [1, 1], "weighted Turbid reduction input must be finite and positive"),
])
def test_weighted_reduction_refusals_come_before_the_device(context, tmp_path, v, w, message):
    # No shader directory at all: the inputs are refused first.
    with pytest.raises(ValueError, match=message):
        reduce(context, tmp_path, v, w)


# --- the pinned shader ---------------------------------------------------------------


MAGIC = struct.pack("<I", 0x07230203)
INVALID = "invalid Vulkan resident Turbid artifact 'turbid_state'. No fallback was performed."
STALE = "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed."


def one_byte_changed(shaders):
    words = bytearray((shaders / "turbid_state.spv").read_bytes())
    words[-1] ^= 0x01  # still a module with the magic number, another digest
    return bytes(words)


@pytest.mark.parametrize("content,message", [
    (lambda s: MAGIC + bytes(15), INVALID),               # 19 bytes, magic first
    (lambda s: MAGIC + bytes(18), INVALID),               # 22 bytes: not whole words
    (lambda s: struct.pack(">I", 0x07230203) + bytes(16), INVALID),  # big-endian magic
    (lambda s: MAGIC + bytes(16), STALE),                 # 20 bytes pass the size and magic checks
    (one_byte_changed, STALE),
], ids=["19 bytes", "22 bytes", "big-endian", "20 bytes", "one byte changed"])
def test_the_pinned_loader_refuses_every_other_file(context, shaders, own_shaders, content, message):
    (own_shaders / "turbid_state.spv").write_bytes(content(shaders))
    with pytest.raises(RuntimeError) as info:
        reduce(context, own_shaders, [1, 3], [1, 1])
    assert str(info.value) == message


def test_a_missing_shader_fails_until_it_is_back(context, shaders, own_shaders):
    (own_shaders / "turbid_state.spv").unlink()
    scene = vk.VulkanSceneManager(context, str(own_shaders / "trace_closest.spv"))
    with pytest.raises(RuntimeError) as info:
        vk._test_turbid_weighted_reduction_vulkan(scene, [1, 3], [1, 1])
    assert str(info.value) == "Vulkan resident Turbid artifact 'turbid_state' is missing. No fallback was performed."
    # Nothing was kept of the failure: the same scene manager succeeds once the file is back.
    shutil.copy(shaders / "turbid_state.spv", own_shaders / "turbid_state.spv")
    assert vk._test_turbid_weighted_reduction_vulkan(scene, [1, 3], [1, 1])["variance"] == 1.0
    # Its pipeline now exists: the file is not read again.
    (own_shaders / "turbid_state.spv").unlink()
    assert vk._test_turbid_weighted_reduction_vulkan(scene, [1, 3], [1, 1])["mean"] == 2.0
