"""How the native side composes a passive source's radiance from its three contributions."""
import math

import numpy as np
import pytest

INF, NAN = float("inf"), float("nan")


def cpu_scene(build_dir):
    import _engine_cpu
    return _engine_cpu, _engine_cpu.EmbreeSceneManager(), "embree"


def vulkan_scene(build_dir):
    import _engine_vk
    shader = str(build_dir / "python" / "shaders" / "trace_closest.spv")
    return _engine_vk, _engine_vk.VulkanSceneManager(_engine_vk.VulkanContext(), shader), "vulkan"


def optix_scene(build_dir):
    import _engine_cuda
    return _engine_cuda, _engine_cuda.SceneManager(_engine_cuda.OptiXContext()), "optix"


@pytest.fixture(params=[cpu_scene, vulkan_scene, optix_scene], ids=["cpu", "vulkan", "optix"])
def contract(request, build_dir):
    module, scene, word = request.param(build_dir)
    return getattr(module, f"_test_passive_source_contract_{word}"), scene, word


@pytest.mark.parametrize("mode, values, source, radiance", [
    (0, (0.25, 7.0, 3.0), "reflected_solar", 0.25),
    (1, (0.0, math.pi, 0.0), "thermal", np.float32(math.pi) * np.float32(0.31830987)),  # Lambertian: M / pi
    (2, (1.0, 2.0, 0.125), "sif", 0.125),
    (0, (-0.0, 0.0, 0.0), "reflected_solar", 0.0),  # negative zero is not negative
])
def test_radiance_per_source_mode(contract, mode, values, source, radiance):
    function, scene, word = contract
    result = function(scene, mode, *values)
    assert list(result) == ["backend", "workflow", "executor", "native", "source_mode", "radiance"]
    assert result["backend"] == word
    assert result["workflow"] == "passive_source_evaluation"
    assert result["executor"] == f"{word}.cpp.passive_source_contract"
    assert result["native"] is True
    assert result["source_mode"] == source
    assert result["radiance"] == pytest.approx(float(radiance), rel=1e-7)
    if mode == 1:
        assert result["radiance"] == pytest.approx(1.0, rel=1e-6)


@pytest.mark.parametrize("mode, values, message", [
    (3, (NAN, 0.0, 0.0), "reserved passive source mode"),  # the mode is checked first
    (-1, (0.0, 0.0, 0.0), "reserved passive source mode"),
    (0, (0.25, NAN, 0.0), "passive source values must be finite and non-negative"),  # unused values count
    (2, (-1e-30, 0.0, 0.0), "passive source values must be finite and non-negative"),
    (1, (0.0, INF, 0.0), "passive source values must be finite and non-negative"),
])
def test_refused_inputs(contract, mode, values, message):
    function, scene, _ = contract
    with pytest.raises(ValueError) as info:
        function(scene, mode, *values)
    assert str(info.value) == message


def test_scene_argument_is_the_modules_own_scene(contract):
    function, scene, _ = contract
    with pytest.raises(TypeError):
        function(object(), 0, 0.0, 0.0, 0.0)
    with pytest.raises(RuntimeError):
        function(None, 0, 0.0, 0.0, 0.0)
    with pytest.raises(TypeError):  # positional only
        function(scene=scene, mode=0, reflected=0.0, emitted=0.0, sif=0.0)
