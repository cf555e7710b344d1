"""How each module reads a spectral parameter table given as an array of other
than one dimension: _engine_cuda refuses it before anything changes, the CPU
and Vulkan modules take every element in C order."""
import gc
import os

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from plane_scenes import plane_scene

F = np.float32
# A one-band Lambertian plane: reflectance, sun irradiance, sky radiance.
TABLE = F([0.4, 1.0, 0.1])
DIMENSIONS_2 = "^array has incorrect number of dimensions: 2; expected 1$"


@pytest.fixture
def cu():
    """_engine_cuda on a fresh emulated platform (the CPU and Vulkan tests
    here run without it)."""
    cu = pytest.importorskip("_engine_cuda")
    if not hasattr(cu, "_test_reset_platform_optix"):
        pytest.skip("needs the emulated CUDA platform")
    cu._test_reset_platform_optix()
    yield cu
    gc.collect()
    cu._test_reset_platform_optix()


def cuda_plane(cu, context):
    return plane_scene(cu.SceneManager(context), TABLE[:1], TABLE[1:2], 30.0, sky=TABLE[2:])


@pytest.mark.parametrize("call, message", [
    (lambda s: s.upload_spectral_params(F([[9, 9, 9], [9, 9, 9]])), DIMENSIONS_2),
    (lambda s: s.upload_spectral_params(TABLE.reshape(1, 3)), DIMENSIONS_2),  # same values, still refused
    (lambda s: s.upload_spectral_params(F(0.5)), "^array has incorrect number of dimensions: 0; expected 1$"),
    (lambda s: s.upload_spectral_params(F(np.zeros((1, 1, 3)))),
     "^array has incorrect number of dimensions: 3; expected 1$"),
    (lambda s: s.update_spectral_params(0, F([[0.9]])), DIMENSIONS_2),
    (lambda s: s.update_spectral_params(1, F([[9, 9]]).T), DIMENSIONS_2),
], ids=["upload-2d", "upload-same-values-2d", "upload-0d", "upload-3d", "update-2d", "update-strided-2d"])
def test_cuda_refuses_a_table_of_other_than_one_dimension(cu, call, message):
    context = cu.OptiXContext()
    sim = cu.Simulator(context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)
    scene = cuda_plane(cu, context)
    before = sim.simulate(scene, spp=4)["payload"]
    with pytest.raises(ValueError, match=message):
        call(scene)
    assert sim.simulate(scene, spp=4)["payload"].tobytes() == before.tobytes()
    # The image does follow the table: a flat update changes it.
    scene.update_spectral_params(0, F([0.2]))
    assert not np.array_equal(sim.simulate(scene, spp=4)["payload"], before)


def test_cpu_takes_every_element_of_a_table_in_c_order():
    cpu = pytest.importorskip("_engine_cpu")
    flat = plane_scene(cpu.EmbreeSceneManager(), [0.2], [1.0], 30.0, sky=[0.3])
    # The same table as a (3, 1) column and as a transposed (1, 3) view: the
    # image must be the flat table's, bit for bit.
    for table in (F([[0.2], [1.0], [0.3]]), F([[0.2], [1.0], [0.3]]).T):
        scene = plane_scene(cpu.EmbreeSceneManager(), TABLE[:1], TABLE[1:2], 30.0, sky=TABLE[2:])
        scene.upload_spectral_params(table)
        got = cpu.simulate_cpu(scene, spp=4)["payload"]
        assert got.tobytes() == cpu.simulate_cpu(flat, spp=4)["payload"].tobytes()


@requires_lavapipe
def test_vulkan_takes_every_element_of_a_table_in_c_order(vulkan_context, vulkan_shader):
    vk = pytest.importorskip("_engine_vk")
    scene = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    scene.set_num_bands(4)
    scene.add_material(0, 0)
    quad = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F)
    scene.add_instance(scene.add_mesh(quad, np.zeros((0, 3), F), np.array([[0, 1, 2], [0, 2, 3]], np.int32)), 0, 0, 0)
    scene.build()

    def reflectance():
        return scene.trace_closest([[0.5, 0.2, 1]], [[0, 0, -1]])["reflectance"][0].tolist()

    scene.upload_spectral_params(np.arange(4, dtype=F).reshape(2, 2).T)  # a strided view: C order is 0, 2, 1, 3
    assert reflectance() == [0, 2, 1, 3]
    scene.update_spectral_params(1, F([[7], [8]]))
    assert reflectance() == [0, 7, 8, 3]
