"""Face-resolved SIF spectra whose length does not match bands x primitives are
refused alike by the three modules: a ValueError naming the fault, and the
scene takes correct spectra afterwards."""
import gc
import sys

import numpy as np
import pytest

from lavapipe import skip_unless_lavapipe

F = np.float32
QUAD_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F)
QUAD_T = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
IDENTITY = np.eye(3, 4, dtype=F).reshape(12)


def cpu_scene(build_dir):
    import _engine_cpu
    return _engine_cpu.EmbreeSceneManager(), "Embree sided primitive SIF spectra must each equal bands * n_primitives()"


def vulkan_scene(build_dir):
    skip_unless_lavapipe()
    vk = pytest.importorskip("_engine_vk")
    shader = str(build_dir / "python" / "shaders" / "trace_closest.spv")
    return (vk.VulkanSceneManager(vk.VulkanContext(), shader),
            "Vulkan sided primitive SIF spectra must each equal bands * n_primitives()")


def cuda_scene(build_dir):
    cu = pytest.importorskip("_engine_cuda")
    return (cu.SceneManager(cu.OptiXContext()),
            "set_primitive_sif_spectra_sided: each face must contain n_sif_bands * n_primitives values")


def reset_cuda_platform():
    """A fresh emulated device, as every CUDA test starts and ends with."""
    gc.collect()
    cu = sys.modules.get("_engine_cuda")
    if cu is not None and hasattr(cu, "_test_reset_platform_optix"):
        cu._test_reset_platform_optix()


@pytest.fixture(params=[cpu_scene, vulkan_scene, cuda_scene], ids=["cpu", "vulkan", "cuda"])
def two_triangles(request, build_dir):
    """A built scene of one quad (2 primitives) and the module's length message."""
    reset_cuda_platform()
    scene, message = request.param(build_dir)
    scene.add_material(14, 0, [0.0] * 8, 0, "surface.lambertian")
    scene.add_instance_xform(scene.add_mesh(QUAD_V, np.zeros((0, 3), F), QUAD_T, 0), IDENTITY)
    scene.build()
    assert scene.n_primitives() == 2
    yield scene, message
    del scene
    reset_cuda_platform()


@pytest.mark.parametrize("call", [
    lambda s: s.set_primitive_sif_spectra_sided(np.ones(3, F), np.ones(4, F), 2),
    lambda s: s.set_primitive_sif_spectra_sided(np.ones(4, F), np.ones(5, F), 2),
    lambda s: s.set_primitive_sif_spectra_sided(np.ones(6, F), np.ones(6, F), 2),
    lambda s: s.set_primitive_sif_spectra(np.ones(3, F), 2),
], ids=["short-normal-face", "long-reverse-face", "both-faces", "unsided"])
def test_spectra_of_the_wrong_length_are_a_value_error(two_triangles, call):
    scene, message = two_triangles
    with pytest.raises(ValueError) as info:
        call(scene)
    assert str(info.value) == message
    scene.set_primitive_sif_spectra_sided(np.ones(4, F), np.full(4, 0.5, F), 2)
