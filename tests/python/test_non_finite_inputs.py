"""Scene-content setters refuse NaN and infinity wherever the value would reach
the transport, naming the input, and leave the scene as it was."""
import math

import numpy as np
import pytest

from lavapipe import skip_unless_lavapipe
import _engine_cpu as cpu

NAN, INF = math.nan, math.inf
QUAD_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_N = np.tile(np.float32([0, 0, 1]), (4, 1))
QUAD_T = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)  # row-major 3 x 4
CAMERA = np.array([1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 10, 0, 0, 0, 1], np.float32)


def with_value(array, index, value):
    out = np.array(array, np.float32)
    out.flat[index] = value
    return out


def vulkan_scene(build_dir):
    vk = pytest.importorskip("_engine_vk")
    skip_unless_lavapipe()
    shader = build_dir / "python" / "shaders" / "trace_closest.spv"
    return vk.VulkanSceneManager(vk.VulkanContext(), str(shader))


@pytest.fixture(params=["cpu", "vulkan"])
def scene(request, build_dir):
    s = cpu.EmbreeSceneManager() if request.param == "cpu" else vulkan_scene(build_dir)
    s.set_num_bands(2)
    s.upload_spectral_params(np.float32([0.3, 0.4, 1.0, 1.0]))
    s.add_material(14, 0, scalar_params=[0.0] * 8, surface_id="surface.lambertian")
    s.add_mesh(QUAD_V, QUAD_N, QUAD_T, 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32([0, 0, 1]), 2)
    s.set_sensor(0, 4, 4, 1.0, 1.0, CAMERA, 60.0)
    s.set_repetitive(10, 1.0, 1.0)
    return s


def observable(s):
    sensor = s.sensor_config()
    return (repr({k: np.asarray(v).tolist() for k, v in sorted(sensor.items())}), s.repetitive_config(),
            s.num_instances(), s.has_meshes())


# (call, name in the message): every call differs from a valid one in one value.
SHARED_CASES = [
    (lambda s: s.upload_spectral_params(np.float32([0.3, NAN, 1.0, 1.0])), "spectral parameters"),
    (lambda s: s.set_emitter(0, np.float32([NAN, 0, 1]), 2), "emitter direction"),
    (lambda s: s.update_emitter_direction(np.float32([0, INF, 1])), "emitter direction"),
    (lambda s: s.set_sensor(1, 4, 4, 0.0, 0.0, CAMERA, NAN), "sensor fov"),
    (lambda s: s.set_sensor(0, 4, 4, INF, 1.0, CAMERA, 60.0), "sensor ortho_w"),
    (lambda s: s.set_sensor(0, 4, 4, 1.0, -INF, CAMERA, 60.0), "sensor ortho_h"),
    (lambda s: s.set_sensor(0, 4, 4, 1.0, 1.0, with_value(CAMERA, 3, NAN), 60.0), "camera transform"),
    (lambda s: s.add_instance(0, 0.0, 0.0, 0.0, INF), "instance transform"),
    (lambda s: s.add_instance(0, NAN, 0.0, 0.0), "instance transform"),
    (lambda s: s.add_instance_xform(0, with_value(IDENTITY, 5, NAN)), "instance transform"),
    (lambda s: s.add_instances_xform(0, np.stack([IDENTITY, with_value(IDENTITY, 11, INF)])),
     "instance transform"),
    (lambda s: s.update_instance_transform(0, with_value(IDENTITY, 0, INF)), "instance transform"),
    (lambda s: s.add_mesh(with_value(QUAD_V, 7, NAN), QUAD_N, QUAD_T, 0), "mesh vertices"),
    (lambda s: s.add_mesh(QUAD_V, with_value(QUAD_N, 2, INF), QUAD_T, 0), "mesh normals"),
    (lambda s: s.add_mesh(QUAD_V, QUAD_N, QUAD_T, 0, np.float32([[0, 0], [1, 0], [1, NAN], [0, 1]])),
     "mesh texcoords"),
    (lambda s: s.add_material(14, 0, [0.0, 0.0, NAN], 0, "surface.lambertian"), "material scalar parameters"),
    (lambda s: s.set_hw_sky(0, 0.0, NAN, 1.0), "sun direction"),
    (lambda s: s.set_repetitive(10, INF, 1.0), "repetition cell size"),
    (lambda s: s.set_measurement_plane(NAN), "measurement plane height"),
]


@pytest.mark.parametrize("call, name", SHARED_CASES)
def test_setters_refuse_non_finite_values_and_change_nothing(scene, call, name):
    before = observable(scene)
    with pytest.raises(ValueError) as info:
        call(scene)
    assert str(info.value) == name + " contains a non-finite value"
    assert observable(scene) == before


def test_vulkan_spectral_update_refuses_non_finite_values(build_dir):
    s = vulkan_scene(build_dir)
    s.upload_spectral_params(np.float32([0.25, 0.5]))
    with pytest.raises(ValueError, match="^spectral parameters contains a non-finite value$"):
        s.update_spectral_params(1, np.float32([INF]))
    s.update_spectral_params(1, np.float32([0.75]))  # a finite update still lands


CPU_STATE_CASES = [
    (lambda s: s.set_thermal_mode(True, [10000.0, NAN]), "thermal wavelengths"),
    (lambda s: s.set_primitive_emissivities(np.float32([0.9, INF])), "primitive emissivities"),
    (lambda s: s.set_instance_turbid_thermal_state(np.float32([NAN]), np.float32([290]), np.float32([0.5]),
                                                   np.float32([0.97])), "instance temperature_sunlit"),
    (lambda s: s.set_instance_turbid_thermal_state(np.float32([300]), np.float32([290]), np.float32([0.5]),
                                                   np.float32([INF])), "instance emissivity"),
    (lambda s: s.set_instance_sif_spectra(np.float32([0.1, NAN]), 2), "instance SIF spectra"),
]


@pytest.mark.parametrize("call, name", CPU_STATE_CASES)
def test_cpu_process_state_refuses_non_finite_values(call, name):
    s = cpu.EmbreeSceneManager()
    s.add_mesh(QUAD_V, QUAD_N, QUAD_T, 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == name + " contains a non-finite value"
    assert not s.thermal_mode() and s.get_primitive_emissivities().size == 0
