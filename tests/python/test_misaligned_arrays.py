"""Input arrays whose data start at an odd address (views into a byte buffer,
as np.frombuffer(buffer, dtype, offset=1) makes them) are read as their
aligned copies are: every entry below gives the same result with each of its
arrays passed misaligned as with the arrays aligned. The readers copy such an
array into aligned storage before native code reads it; in the sanitizer
build (UBSan's alignment check, which stops the process) these entries prove
that no value is read through a misaligned pointer."""
import os

import numpy as np
import pytest

import _engine_cpu as cpu
import test_lidar_timeline as timeline
import test_plant_processes as plant
import test_sif_processes as sif
import test_turbid_sampling as turbid
from lavapipe import on_lavapipe
from media_scenes import SHA
from test_leaf_rrt import open_scene, samples
from test_microwave import double_bounce_geometry, soil, trunk

F, I = np.float32, np.int32
CELL = 4.0
QUAD_V = F([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]])
QUAD_N = np.tile(F([0, 0, 1]), (4, 1))
QUAD_T = I([[0, 1, 2], [0, 2, 3]])
CAMERA = F([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1])
# Two instances: the quad, and the quad raised by 1 and shifted by half a cell.
XFORMS = F([[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], [1, 0, 0, CELL / 2, 0, 1, 0, 0, 0, 0, 1, 1]])


def misaligned(a):
    """The values of `a` in a byte buffer, starting at offset 1."""
    a = np.ascontiguousarray(a)
    view = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, count=a.size, offset=1).reshape(a.shape)
    view[...] = a
    assert a.dtype.alignment == 1 or view.ctypes.data % a.dtype.alignment != 0
    return view


def aligned(a):
    a = np.array(a)
    assert a.flags.aligned
    return a


def every_array(value, wrap):
    """`value` with each array in it (in dicts and lists too) passed through wrap."""
    if isinstance(value, np.ndarray):
        return wrap(value)
    if isinstance(value, dict):
        return {k: every_array(v, wrap) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(every_array(v, wrap) for v in value)
    return value


TIMINGS = {"dispatch_seconds", "pipeline_create_jit_seconds"}


def comparable(result):
    """The result with arrays as (dtype, shape, bytes) and run timings left out."""
    if isinstance(result, np.ndarray):
        return result.dtype.str, result.shape, result.tobytes()
    if isinstance(result, dict):
        return {k: comparable(v) for k, v in result.items() if k not in TIMINGS}
    if isinstance(result, (list, tuple)):
        return [comparable(v) for v in result]
    return result


def plane(s, w, bands=2):
    """Two quads (two instances) of a Lambertian material in a periodic cell,
    a sun and an orthographic camera; every array through w."""
    s.set_num_bands(bands)
    s.upload_spectral_params(w(F([0.3, 0.4, 1.0, 1.0][:2 * bands])))
    s.add_material(14, 0, scalar_params=[0.0] * 8, surface_id="surface.lambertian")
    s.add_mesh(w(QUAD_V), w(QUAD_N), w(QUAD_T), 0)
    s.add_instances_xform(0, w(XFORMS))
    s.set_emitter(0, w(F([0.2, 0.1, 1.0])), bands)
    s.set_sensor(0, 4, 4, CELL, CELL, w(CAMERA), 60.0)
    s.set_repetitive(10, CELL, CELL)
    s.set_measurement_plane(1.5)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


def rays(w):
    origins = F([[1, 1, 5], [3, 3, 5], [0.5, 3.5, 5], [9, 9, 5]])
    directions = F([[0, 0, -1], [0.1, 0, -1], [0, -0.2, -1], [0, 0, -1]])
    return w(origins), w(directions)


def cpu_scene_and_trace(w):
    s = plane(cpu.EmbreeSceneManager(), w)
    return s.trace_closest(*rays(w)), s.sensor_config(), s.aabb()


def vulkan_scene_and_trace(w, build_dir):
    vk = pytest.importorskip("_engine_vk")
    if not on_lavapipe():
        pytest.skip("the Vulkan tests select lavapipe through VK_ICD_FILENAMES")
    s = vk.VulkanSceneManager(vk.VulkanContext(), str(build_dir / "python" / "shaders" / "trace_closest.spv"))
    return plane(s, w).trace_closest(*rays(w))


def cuda_scene_and_trace(w):
    cu = pytest.importorskip("_engine_cuda")
    if not hasattr(cu, "_test_reset_platform_optix"):
        pytest.skip("needs the emulated CUDA platform")
    cu._test_reset_platform_optix()
    s = plane(cu.SceneManager(cu.OptiXContext()), w)
    return s._debug_trace_closest(*rays(w))


def process_state(w):
    s = plane(cpu.EmbreeSceneManager(), w)
    s.set_primitive_temperatures(w(F([290, 291, 292, 293])))
    s.set_primitive_emissivities(w(F([0.9, 0.91, 0.92, 0.93])))
    # The spectra have no reader: the sanitizer build watches how they are read.
    s.set_primitive_sif_spectra(w(F(np.arange(8) / 10)), 2)
    return s.get_primitive_temperatures(), s.get_primitive_emissivities()


def media(w):
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0)
    s.add_material(0, 0)
    s.set_optical_turbid_media(w(F([1.5, 0.5])), w(I([0, 1])), w(I([1, 1])), w(F([0.05, 0.1])), w(I([-1, 1])))
    free_path = s.sample_combined_free_path(w(I([0, 1])), w(F([0.0, 0.6, -0.8])), 0.3, 0.6)
    hotspot = s.conditional_hotspot_transmittance(0, 1.0, 0.5, 0.25, w(F([0, 0, 1])), w(F([0.1, 0, 1])))
    return s.optical_turbid_medium(0), s.optical_turbid_medium(1), free_path, hotspot


def forward(w):
    s = plane(cpu.EmbreeSceneManager(), w)
    return cpu.simulate_forward_cpu(s, 2, 2, w(F([-1, 0.5, 2])), 3000, 2, brf_directions=w(F([0, 0, 1, 0.3, 0, 1])),
                                    num_brf_dirs=2)


def brf(w):
    return cpu.simulate_brf_cpu(plane(cpu.EmbreeSceneManager(), w), w(F([0, 0, 1, 0.5, 0, 1])), 2 * 4096)


def lidar(w):
    s = plane(cpu.EmbreeSceneManager(), w, bands=1)
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    origins, directions = rays(w)
    # Pulse directions are unit vectors.
    directions = np.asarray(directions, np.float64) / np.linalg.norm(directions, axis=1, keepdims=True)
    return cpu.simulate_lidar_cpu(s, w(F(origins).ravel()), w(F(directions).ravel()), w(np.linspace(0, 1e-3, 4)),
                                  4, beam_samples_per_dim=2, max_range=20.0)


def energy_balance(w):
    s = plane(cpu.EmbreeSceneManager(), w, bands=1)
    return cpu.run_energy_balance_cpu(s, n_samples=16, sun_irradiance=w(F([500.0])), sky_diffuse_radiance=w(F([40.0])),
                                      sun_dir_z=1.0, sw_albedos=w(F([0.2, 0.3, 0.4, 0.5])))


def leaf_transfer(w):
    where = every_array(samples([(0, 0, 0), (1, 2, 3)], [(0, 0, 1), (1, 0, 0.2)], -1, -1), w)
    empty = np.zeros(0, F)
    return cpu.run_turbid_leaf_rrt_cpu(open_scene(), **where, n_bands=2, rays_per_sample=16,
                                       sun_irradiance=w(F([700, 300])), sky_diffuse_radiance=w(F([25, 9])),
                                       medium_reflectance=empty, medium_back_reflectance=empty,
                                       medium_transmittance=empty, instance_lw_radiance=empty,
                                       instance_emissivity=empty, sun_dir_x=0.3, sun_dir_y=-0.4, sun_dir_z=0.8)


def lidar_timeline(w):
    return cpu._compile_lidar_return_timeline(w(timeline.rows([12.0, 30.5, 7.25], [0, 1, 1])), w(np.float64([0, 1e-3])))


def spectral_bands(w):
    grid = F([400, 500, 600, 700])
    return cpu._integrate_srf(w(F([[1, 2, 3, 4], [5, 6, 7, 8]])), w(grid), [w(F([450, 650]))], [w(F([1, 2]))])


def microwave(w):
    to_trunk, to_ground, normals = (F(a) for a in double_bounce_geometry(40.0, 3))
    cosines = F([1.0, 0.8, 0.5])
    return (cpu._evaluate_microwave_soil(1.4e9, w(soil()), w(cosines)),
            cpu._evaluate_microwave_trunk_ground(1.4e9, w(soil()), w(trunk()), w(to_trunk), w(to_ground), w(normals)))


def plant_processes(w):
    s = cpu.EmbreeSceneManager()
    rng = np.random.default_rng(5)
    top = F(rng.uniform(1, 5, (3, 2)))
    return (cpu.solve_physiology_cpu(s, every_array(plant.physiology_request(top * 100.0), w)),
            cpu.extract_absorbed_par_cpu(s, every_array(plant.par_request(top, wavelengths=(450.0, 550.0)), w)),
            cpu.execute_photosynthesis_process_static_cpu(
                s, every_array(plant.photosynthesis_request(top, wavelengths=(450.0, 550.0)), w)))


def cuda_processes(w):
    cu = pytest.importorskip("_engine_cuda")
    if not hasattr(cu, "_test_reset_platform_optix"):
        pytest.skip("needs the emulated CUDA platform")
    cu._test_reset_platform_optix()
    context = cu.OptiXContext()
    sim = cu.Simulator(context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)
    s = cu.SceneManager(context)
    top = F(np.random.default_rng(5).uniform(1, 5, (3, 2)))
    return (cu.solve_physiology_optix(sim, every_array(plant.physiology_request(top * 100.0), w)),
            cu.extract_absorbed_par_optix(sim, s, every_array(plant.par_request(top, wavelengths=(450.0, 550.0)), w)),
            cu.execute_photosynthesis_process_static_optix(
                sim, s, every_array(plant.photosynthesis_request(top, wavelengths=(450.0, 550.0)), w)),
            cu.assemble_mesh_sif_source_optix(sim, every_array(sif.mesh_request(np.random.default_rng(3), n=5), w)))


def sif_processes(w):
    s = sif.gated_scene()
    return (cpu.finalize_sif_process_cpu(s, every_array(sif.finalisation_request(np.random.default_rng(2), n=6), w)),
            cpu.assemble_mesh_sif_source_cpu(s, every_array(sif.mesh_request(np.random.default_rng(3), n=5), w)))


def turbid_description(w):
    vertices = F(turbid.CUBE_VERTICES)
    req = turbid.request([turbid.component(1, vertices)], w(vertices), w(np.uint32(turbid.cube_triangles())))
    return cpu._debug_turbid_samples_embree(cpu.EmbreeSceneManager(), req, "standard", 7, 64)


ENTRIES = {
    "cpu scene content and trace_closest": cpu_scene_and_trace,
    "vulkan scene content and trace_closest": vulkan_scene_and_trace,
    "cuda scene content and its closest hits": cuda_scene_and_trace,
    "per-primitive process state": process_state,
    "optical turbid media and their queries": media,
    "forward photons: layers and observation directions": forward,
    "reflectance factors: view directions": brf,
    "lidar pulses": lidar,
    "energy balance: albedos and light": energy_balance,
    "leaf radiative transfer: samples and light": leaf_transfer,
    "lidar return timeline": lidar_timeline,
    "spectral response integration": spectral_bands,
    "microwave soil and trunk models": microwave,
    "plant process requests": plant_processes,
    "fluorescence process requests": sif_processes,
    "cuda plant and fluorescence process requests": cuda_processes,
    "turbid description": turbid_description,
}


@pytest.mark.parametrize("entry", ENTRIES)
def test_misaligned_arrays_are_read_as_their_aligned_copies(entry, request):
    call = ENTRIES[entry]
    args = [request.getfixturevalue("build_dir")] if entry.startswith("vulkan") else []
    want = comparable(call(aligned, *args))
    assert comparable(call(misaligned, *args)) == want
