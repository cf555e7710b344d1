"""Ctrl-C reaches every long native run: SIGINT sent to a process busy in one
raises KeyboardInterrupt there within a second, without any progress
callback; the scene stays usable and the next run gives the same numbers, bit
for bit, as the same run before the interrupt. A second pass runs the table
again with every CPU of the process kept busy by spinning processes (the
runs' threads and lavapipe's compete with them), within two seconds.

Each call below would run for far longer than the test allows. The scene is
made of thin slivers whose bounding boxes every ray crosses but whose
triangles it misses, so that every ray tests every sliver; each call is sized
so that one unit of its work (a sample, a pulse, a chunk, a launch) is long,
and the run must stop inside it or right after it."""
import os
import queue
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from lavapipe import skip_unless_lavapipe

# From SIGINT to KeyboardInterrupt, on an idle machine and with every CPU busy.
BOUND_SECONDS = {"idle": 1.0, "loaded": 2.0}
# What a child may take to get ready (a first Vulkan run compiles its
# pipeline, which takes minutes on lavapipe with a cold shader cache) and for
# the runs after the interrupt.
READY_SECONDS = 600
CHILD_SECONDS = int(os.environ.get("VORN_TEST_INTERRUPT_CHILD_SECONDS", 120))
# How long a call runs before SIGINT: a second, or less for a call that is
# long only through its size in memory.
SIGINT_AFTER = {"extract_absorbed_par_cpu": 0.15, "assemble_sif_source_cpu": 0.3, "assemble_mesh_sif_source_cpu": 0.3,
                "finalize_sif_process_cpu": 0.3}

SETUP = """
import os
import signal
import sys
import numpy as np

# A child started from a non-interactive background job inherits SIGINT
# ignored, and Python then installs no handler of its own: take it back.
signal.signal(signal.SIGINT, signal.default_int_handler)
F = np.float32
I = np.int32
SHA = "0" * 64

def slivers(count):
    # Diagonal slivers stacked in z: a vertical ray at (0.9, 0.1) misses all of them.
    z = np.repeat(np.arange(count) / count, 3)
    xy = np.tile([[0, 0], [1, 1], [1, 1.001]], (count, 1))
    v = np.column_stack([xy, z]).astype(F)
    return v, np.arange(3 * count, dtype=I).reshape(count, 3)

def leaves(count):
    # Small leaves, sizes of a few centimetres, scattered in a 3 m x 3 m x
    # 1 m crown layer under the camera: a scene as users build one.
    rng = np.random.default_rng(0)
    centres = rng.uniform([-0.6, -1.4, 0.0], [2.4, 1.6, 1.0], (count, 1, 3))
    v = (centres + rng.uniform(-0.03, 0.03, (count, 3, 3))).reshape(-1, 3).astype(F)
    return v, np.arange(3 * count, dtype=I).reshape(count, 3)

def fill(scene, count, size=16, workflow="optical_surface", mesh=slivers):
    v, t = mesh(count)
    scene.set_num_bands(1)
    scene.upload_spectral_params(F([0.5, 1.0, 0.2]))
    scene.add_material(14, 0, [0.0] * 8, 0, "surface.lambertian")
    scene.add_mesh(v, np.tile(F([0, 0, 1]), (len(v), 1)), t, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.set_emitter(0, F([0, 0, 1]), 1)
    scene.set_sky(2)
    xf = F([1, 0, 0, 0.9, 0, 1, 0, 0.1, 0, 0, 1, 2, 0, 0, 0, 1])
    scene.set_sensor(0, size, size, 0.01, 0.01, xf, 60.0)
    scene.build()
    scene.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return scene

def rays(n):
    o = np.tile(F([0.9, 0.1, 2.0]), (n, 1))
    d = np.tile(F([0.0, 0.0, -1.0]), (n, 1))
    return o, d

def pulses(n):
    o, d = rays(n)
    return o.reshape(-1), d.reshape(-1), np.linspace(0.0, 1e-3, n), n

def leaf_samples(n):
    return dict(positions=np.tile(F([0.9, 0.1, 0.5]), (n, 1)), normals=np.tile(F([0, 0, 1]), (n, 1)),
                medium_ids=np.full(n, -1, I), instance_ids=np.full(n, -1, I),
                active_medium_offsets=np.zeros(n + 1, I), active_medium_ids=np.zeros(0, I),
                active_instance_ids=np.zeros(0, I))

def leaf_rrt(scene, n, rays_per_sample):
    empty = np.zeros(0, F)
    return m.run_turbid_leaf_rrt_cpu(scene, **leaf_samples(n), n_bands=1, rays_per_sample=rays_per_sample,
                                     sun_irradiance=F([800.0]), sky_diffuse_radiance=F([30.0]),
                                     medium_reflectance=empty, medium_back_reflectance=empty,
                                     medium_transmittance=empty, instance_lw_radiance=empty,
                                     instance_emissivity=empty, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)

sys.path.insert(0, os.environ["VORN_TEST_PYTHON"])
from result_bits import result_bits as arrays

def changes():
    # A change goes through (nothing holds the scene any more).
    scene.set_sky(2)

def kept():
    # What a call must leave in the scene as it was when it is interrupted.
    return None

def energy_balance_request(count, iterations):
    # Sun and sky traced, then iterations that never settle.
    one = lambda v: F([v])
    return dict(primitive_material_ids=np.zeros(count, I), material_active=np.uint8([1]),
                material_initial_temperature=one(250), material_emissivity=one(0.9), material_sidedness=one(2),
                material_sensible_derivative=one(10), material_latent_coefficient=one(0),
                material_ground_heat=one(0), material_sw_albedo=one(0.2),
                absorbed_shortwave_top=np.zeros(0, F), absorbed_shortwave_bottom=np.zeros(0, F),
                precomputed_shortwave=False, air_temperature=300.0, vapor_pressure=1000.0, sky_lw_radiance=100.0,
                sw_direct=800.0, sw_diffuse_radiance=30.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0,
                n_samples=4, max_iterations=iterations, convergence_tolerance=1e-30, damping=0.01,
                newton_max_iterations=20, newton_tolerance=1e-4)

def vulkan_scene(count, size=16, mesh=slivers):
    return fill(m.VulkanSceneManager(m.VulkanContext(), os.environ["VORN_TEST_SHADER"]), count, size, mesh=mesh)

def cuda_simulator(context):
    return m.Simulator(context, os.path.join(os.path.dirname(m.__file__), "programs") + os.sep)

def cuda_scene(context):
    # With the per-primitive tables that the element runs read.
    scene = m.SceneManager(context)
    scene.set_populate_primitive_soa(True)
    return scene

# Each GPU scene's device context: the Turbid sampling functions take it.
CONTEXTS = {}

def empty_scene():
    # A scene of the module with nothing in it (and, for CUDA, its simulator).
    if m.__name__ == "_engine_cpu":
        return m.EmbreeSceneManager(), None
    if m.__name__ == "_engine_cuda":
        context = m.OptiXContext()
        scene = cuda_scene(context)
        CONTEXTS[id(scene)] = context
        return scene, cuda_simulator(context)
    context = m.VulkanContext()
    scene = m.VulkanSceneManager(context, os.environ["VORN_TEST_SHADER"])
    CONTEXTS[id(scene)] = context
    return scene, None

def process(name, scene, sim=None):
    # The module's twin of the CPU process function `name`, as f(request).
    if m.__name__ == "_engine_cpu":
        return lambda r: getattr(m, name + "_cpu")(scene, r)
    if m.__name__ == "_engine_cuda":
        # The solver and the SIF assemblies read no scene.
        if name in ("solve_physiology", "assemble_sif_source", "assemble_mesh_sif_source"):
            return lambda r: getattr(m, name + "_optix")(sim, r)
        return lambda r: getattr(m, name + "_optix")(sim, scene, r)
    return lambda r: getattr(m, name + "_vulkan")(scene, r)

def turbid(name):
    # The module's Turbid function `name` (without its suffix). A GPU
    # module's sampling functions take the scene's context and the sampling
    # program around the scene.
    suffix = {"_engine_cpu": "_embree", "_engine_cuda": "_optix", "_engine_vk": "_vulkan"}[m.__name__]
    f = getattr(m, name + suffix)
    if m.__name__ == "_engine_cpu" or name not in ("_build_turbid_domain", "_build_turbid_domains",
                                                   "_extend_turbid_samples"):
        return f
    if m.__name__ == "_engine_cuda":
        artifact = os.path.join(os.path.dirname(m.__file__), "programs", "turbid_sampling.ptx")
    else:
        artifact = os.path.join(os.path.dirname(os.environ["VORN_TEST_SHADER"]), "turbid_sampling.spv")
    return lambda scene, *rest: f(CONTEXTS[id(scene)], scene, artifact, *rest)

def cube_domain(scene, budget, key=41):
    # One owner, a unit cube of leaves, built as a batch (with its relations).
    from test_turbid_domains import config
    from test_turbid_fields import cube_request
    cfg = dict(config(budget=budget), max_samples_per_leaf_cell=64)
    return turbid("_build_turbid_domains")(scene, [{"request": cube_request(key=key), "config": cfg}])[0]["domain_id"]

def turbid_residency(scene):
    # What an interrupted build must leave as it was: every registry's
    # resident entries and its commit and generation counts (a failed
    # commit may have allocated and freed buffers, which are counted too).
    def kept_of(r):
        counts = r.get("counters", r)
        return ({k: v for k, v in r.items() if isinstance(v, list)},
                counts.get("commit_count"), counts.get("generation_count"))
    return [kept_of(turbid(f"_debug_turbid{kind}_residency")(scene)) for kind in ("", "_state", "_field")]
"""

CPU = "import _engine_cpu as m\n"
VULKAN = "import _engine_vk as m\n"
CUDA = "import _engine_cuda as m\n"

MODULES = (("cpu", CPU), ("cuda", CUDA), ("vulkan", VULKAN))

# Per call: the module it needs and the code that defines busy() (the long
# call) and small() (a short run of the same kind, compared before and after).
CALLS = {
    "simulate_cpu": (CPU, """
# The default kernel, whatever the parent's environment asks for.
os.environ.pop("VORN_CPU_WAVEFRONT", None)
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.simulate_cpu(scene, spp=10**8)
def small(): return m.simulate_cpu(scene, spp=2)
"""),
    "simulate_cpu, single rays": (CPU, """
os.environ["VORN_CPU_WAVEFRONT"] = "0"
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.simulate_cpu(scene, spp=10**8)
def small(): return m.simulate_cpu(scene, spp=2)
"""),
    "simulate_brf_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
sensor = repr(scene.sensor_config())
def busy(): m.simulate_brf_cpu(scene, F([0, 0, 1]), 10**12)
def small():
    assert repr(scene.sensor_config()) == sensor  # the run's own sensor was taken back
    return m.simulate_brf_cpu(scene, F([0, 0, 1]), 64)
"""),
    "execute_energy_balance_process_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.execute_energy_balance_process_cpu(scene, energy_balance_request(4000, 10**6))
def small(): return m.execute_energy_balance_process_cpu(scene, energy_balance_request(4000, 1))
def kept():
    # The interrupted call's temperatures and emissivities do not stay in the scene.
    return arrays((scene.get_primitive_temperatures(), scene.get_primitive_emissivities()))
"""),
    "trace_closest_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 20000)
origins, directions = rays(1 << 22)
def busy(): scene.trace_closest(origins, directions)
def small(): return scene.trace_closest(origins[:5], directions[:5])
"""),
    "simulate_forward_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.simulate_forward_cpu(scene, 2, 2, F([0, 2]), 10**12, 1)
def small(): return m.simulate_forward_cpu(scene, 2, 2, F([0, 2]), 3000, 1)
"""),
    "simulate_flux_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.simulate_flux_cpu(scene, 2, 2, 10**12, 1)
def small(): return m.simulate_flux_cpu(scene, 2, 2, 3000, 1)
"""),
    "simulate_four_component_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.simulate_four_component_cpu(scene, num_samples=10**8)
def small(): return m.simulate_four_component_cpu(scene, num_samples=2)
"""),
    "run_energy_balance_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.run_energy_balance_cpu(scene, n_samples=10**8, sun_irradiance=[800.0], sky_diffuse_radiance=[30.0])
def small(): return m.run_energy_balance_cpu(scene, n_samples=1, sun_irradiance=[800.0], sky_diffuse_radiance=[30.0])
"""),
    "run_energy_balance_multiband_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.run_energy_balance_multiband_cpu(scene, 1, n_samples=10**8, sun_irradiance=[800.0])
def small(): return m.run_energy_balance_multiband_cpu(scene, 1, n_samples=1, sun_irradiance=[800.0])
"""),
    "run_turbid_leaf_rrt_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): leaf_rrt(scene, 4, 10**8)
def small(): return leaf_rrt(scene, 4, 16)
"""),
    "simulate_lidar_cpu": (CPU, """
scene = fill(m.EmbreeSceneManager(), 4000, workflow="lidar")
def busy(): m.simulate_lidar_cpu(scene, *pulses(64), beam_samples_per_dim=3000)
def small(): return m.simulate_lidar_cpu(scene, *pulses(2), beam_samples_per_dim=3)
"""),
    "finalize_sif_process_cpu": (CPU, """
from test_sif_processes import finalisation_request, gated_scene
scene = gated_scene()
many, few = (finalisation_request(np.random.default_rng(0), n=n, bands=16, selected=tuple(range(0, 16, 2)))
             for n in (3 * 10**6, 5))
def busy(): m.finalize_sif_process_cpu(scene, many)
def small(): return m.finalize_sif_process_cpu(scene, few)
"""),
    "execute_photosynthesis_process_dynamic_cpu": (CPU, """
from test_scene_plant_processes import LIT_LEAF, dynamic_request
scene = fill(m.EmbreeSceneManager(), 4000)
def request(iterations):
    return dynamic_request([LIT_LEAF] * 4000, n_samples=4, max_iterations=iterations, convergence_tolerance=1e-30,
                           damping=0.01)
def busy(): m.execute_photosynthesis_process_dynamic_cpu(scene, request(10**6))
def small(): return m.execute_photosynthesis_process_dynamic_cpu(scene, request(1))
def kept():
    # The interrupted call's temperatures and emissivities do not stay in the scene.
    return arrays((scene.get_primitive_temperatures(), scene.get_primitive_emissivities()))
"""),
    "execute_turbid_radiation_field_cpu": (CPU, """
import test_turbid_stages as t
c = t.Canopy(3.0, budget=256)
scene = c.scene
def run(rays):
    request = t.radiation_request(c, direct=[400.0], sky=[20.0], optics=(0.3, 0.3, 0.2), rays=rays)
    return t.radiation(c, request)["groups"]
def busy(): run(2**24)
def small(): return run(16)
"""),
    "execute_turbid_energy_balance_cpu": (CPU, """
import test_turbid_stages as t
c = t.Canopy(3.0, budget=256, ground=None, repetitions=2)
scene = c.scene
def run(iterations, **changes):
    # Every stage replaces the domain's state: each run starts from a fresh
    # radiation state.
    request = t.energy_balance_request(c, t.dark_state(c), emissivity=0.9, max_iterations=iterations, **changes)
    return t.energy_balance(c, request)["groups"]
# Damped to a crawl: thousands of longwave passes.
def busy(): run(10**6, rays=64, damping=1e-3)
def small(): return run(1, rays=1)
"""),
    "execute_turbid_static_physiology_cpu": (CPU, """
import test_turbid_stages as t
c = t.Canopy(3.0, budget=256)
scene = c.scene
# Leaves in dry air with all but closed stomata: their Ci iteration swings
# between its bounds and never settles.
owner = dict(t.OWNER, relative_humidity=0.0, ball_berry_intercept=0.001)
def run(iterations, leaf=owner, tolerance=1e-30):
    # Every stage replaces the domain's state: each run starts from a fresh
    # radiation state.
    lit = t.radiation(c, t.radiation_request(c, direct=[400.0], sky=[20.0], rays=1))["state_token"]
    request = t.physiology_stage_request(lit, owner=leaf, tolerance=tolerance, max_iterations=iterations)
    return t.static_physiology(c, request)["groups"]
def busy(): run(2**31 - 1)
# Leaves that settle: a stage with an unsettled leaf has no answer.
def small(): return run(200, t.OWNER, 1e-4)
"""),
    "execute_joint_thermo_physiology_cpu": (CPU, """
import test_joint_thermo_physiology as j
c = j.small_canopy()
scene = c.scene
def run(iterations, **changes):
    # Tolerances no iteration meets: the solve goes on to its last iteration.
    request = j.lit_canopy_request(c, max_iterations=iterations, convergence_tolerance=1e-30,
                                   energy_tolerance=1e-30, physiology_tolerance=1e-30, **changes)
    return j.execute(scene, request)
def busy(): run(10**6, damping=1e-3, rays_per_element=4096)
def small(): return run(3)
def kept():
    return j.scene_state(scene)
"""),
    "trace_closest_vulkan": (VULKAN, """
scene = vulkan_scene(2000)
origins, directions = rays(1 << 22)
def busy(): scene.trace_closest(origins, directions)
def small(): return scene.trace_closest(origins[:5], directions[:5])
"""),
    "simulate_backward_vulkan": (VULKAN, """
scene = vulkan_scene(2000)
def busy(): scene.simulate_backward(spp=10**8)
def small(): return scene.simulate_backward(spp=2)
"""),
    # An image of a leafy scene: each submission's work is cut short by the
    # time the ones before it took, which grows with the machine's load.
    "simulate_backward_vulkan, 256 x 256 pixels over 60,000 leaves": (VULKAN, """
scene = vulkan_scene(60000, size=256, mesh=leaves)
def busy(): scene.simulate_backward(spp=10**8)
def small(): return scene.simulate_backward(spp=2)
"""),
    "simulate_brf_vulkan": (VULKAN, """
scene = vulkan_scene(2000)
def busy(): scene.simulate_brf(F([0, 0, 1]), 10**12)
def small(): return scene.simulate_brf(F([0, 0, 1]), 2048)
"""),
    "simulate_flux_vulkan": (VULKAN, """
scene = vulkan_scene(20)
def busy(): scene.simulate_flux(2, 2, 4294967295, 1)
def small(): return scene.simulate_flux(2, 2, 3000, 1)
"""),
    "simulate_forward_radiation_vulkan": (VULKAN, """
scene = vulkan_scene(20)
def busy(): scene.simulate_forward_radiation(2, 2, F([0, 2]), 4294967295, 1)
def small(): return scene.simulate_forward_radiation(2, 2, F([0, 2]), 3000, 1)
"""),
    "run_microwave_wavefront_vulkan": (VULKAN, """
scene = vulkan_scene(2000)
def microwave(n):
    # Passive rays between the slivers to the sky; no microwave media.
    o, d = rays(n)
    w = np.zeros((n, 1), F)
    e = np.zeros(0, F)
    return scene.run_microwave_wavefront(False, 1, 290.0, 0.05, 0, 0, 0, 2, np.hstack([o, w]), np.hstack([d, w]),
                                         I([-1]), e, e, e, e, e, e, e, e, np.zeros(0, np.uint32), e, e, e)
def busy(): microwave(1 << 21)
def small(): return microwave(5)
"""),
    # Few rays of many paths each: a submission holds part of a ray's paths.
    "run_microwave_wavefront_vulkan, 16 rays of 500000 paths": (VULKAN, """
scene = vulkan_scene(2000)
def microwave(n, paths):
    # Passive rays between the slivers to the sky, each the mean of `paths` paths.
    o, d = rays(n)
    w = np.full((n, 1), paths, F)
    e = np.zeros(0, F)
    return scene.run_microwave_wavefront(False, 1, 290.0, 0.05, 0, 0, 0, 2, np.hstack([o, w]), np.hstack([d, w]),
                                         I([-1]), e, e, e, e, e, e, e, e, np.zeros(0, np.uint32), e, e, e)
def busy(): microwave(16, 500000)
def small(): return microwave(5, 3)
"""),
    "simulate_lidar_vulkan": (VULKAN, """
scene = fill(m.VulkanSceneManager(m.VulkanContext(), os.environ["VORN_TEST_SHADER"]), 1, workflow="lidar")
scene.set_thermal_mode(False, [905.0])
# Many short pulses over a few bins: the device takes them in submissions of
# a bounded number of beam samples.
def lidar(n):
    return scene.simulate_lidar(*pulses(n), beam_samples_per_dim=30, max_range=3.0, range_resolution=0.5)
def busy(): lidar(1 << 20)
def small(): return lidar(2)
"""),
    "simulate_four_component_vulkan": (VULKAN, """
scene = vulkan_scene(20, size=1024)
def busy(): scene.simulate_four_component(num_samples=128)
def small(): return scene.simulate_four_component(num_samples=1)
"""),
    "run_energy_balance_gpu_vulkan": (VULKAN, """
scene = vulkan_scene(200)
def run(n): return scene.run_energy_balance_gpu(0, n, 800.0, 30.0, 0.0, 0.0, 0.0, 1.0, True)
def busy(): run(10**8)
def small(): return run(300)
"""),
    "run_energy_balance_multiband_gpu_vulkan": (VULKAN, """
# Fewer slivers: every path scatters among them.
scene = vulkan_scene(200)
def run(n):
    return scene.run_energy_balance_multiband_gpu(1, n, F([800.0]), F([30.0]), 0.0, 0.0, 1.0, True, max_depth=2)
def busy(): run(10**8)
def small(): return run(300)
"""),
    "run_turbid_leaf_rrt_vulkan": (VULKAN, """
scene = vulkan_scene(200)
def run(n, rays):
    empty = np.zeros(0, F)
    return scene.run_turbid_leaf_rrt_gpu(**leaf_samples(n), n_bands=1, rays_per_sample=rays,
                                         sun_irradiance=F([800.0]), sky_diffuse_radiance=F([30.0]),
                                         medium_reflectance=empty, medium_back_reflectance=empty,
                                         medium_transmittance=empty, instance_lw_radiance=empty,
                                         instance_emissivity=empty, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
# Many samples: the run goes out in many short submissions.
def busy(): run(1 << 20, 64)
def small(): return run(4, 16)
"""),
    "execute_turbid_radiation_field_vulkan": (VULKAN, """
import test_vulkan_turbid_stages as t
c = t.Canopy(m.VulkanContext(), os.environ["VORN_TEST_SHADER"], 3.0, budget=64)
scene = c.scene
def run(rays):
    request = t.radiation_request(c, direct=[400.0], sky=[20.0], optics=(0.3, 0.3, 0.2), rays=rays)
    return m._execute_turbid_radiation_field_vulkan(scene, c.domain, request)["groups"]
def busy(): run(2**24)
def small(): return run(4)
def kept():
    # The domain's state before the interrupted call stays resident, with its buffers.
    return m._debug_turbid_state_residency_vulkan(scene)
"""),
    "execute_joint_thermo_physiology_vulkan": (VULKAN, """
import test_joint_thermo_physiology as j
import test_vulkan_joint_thermo_physiology as v
from test_turbid_stages import radiation_request
from test_vulkan_turbid_stages import Canopy
c = Canopy(m.VulkanContext(), os.environ["VORN_TEST_SHADER"], 2.0, budget=16, repetitions=2)
c.radiation(radiation_request(c, sky=[5.0], rays=2))
scene = c.scene
def run(iterations, **changes):
    # Tolerances no iteration meets: the solve goes on to its last iteration.
    request = v.lit_requests(c, max_iterations=iterations, convergence_tolerance=1e-30, energy_tolerance=1e-30,
                             physiology_tolerance=1e-30, **changes)[1]
    return v.execute(scene, request)
def busy(): run(10**6, damping=1e-3, rays_per_element=4096)
def small(): return run(3)
def kept():
    return v.scene_state(scene)
"""),
    "execute_energy_balance_process_vulkan": (VULKAN, """
scene = vulkan_scene(400)
def busy(): m.execute_energy_balance_process_vulkan(scene, energy_balance_request(400, 10**6))
def small(): return m.execute_energy_balance_process_vulkan(scene, energy_balance_request(400, 1))
def kept():
    # The interrupted call's temperatures and emissivities do not stay in the scene.
    return arrays((scene.get_primitive_temperatures(), scene.get_primitive_emissivities()))
"""),
    "execute_photosynthesis_process_dynamic_vulkan": (VULKAN, """
sys.path.insert(0, os.environ["VORN_TEST_PYTHON"])
from test_scene_plant_processes import LIT_LEAF, dynamic_request
scene = vulkan_scene(400)
def request(iterations):
    # Iterations that never settle.
    return dynamic_request([LIT_LEAF] * 400, n_samples=4, max_iterations=iterations, convergence_tolerance=1e-30,
                           damping=0.01)
def busy(): m.execute_photosynthesis_process_dynamic_vulkan(scene, request(10**6))
def small(): return m.execute_photosynthesis_process_dynamic_vulkan(scene, request(1))
def kept():
    # The interrupted call's temperatures and emissivities do not stay in the scene.
    return arrays((scene.get_primitive_temperatures(), scene.get_primitive_emissivities()))
"""),
    "run_energy_balance_cuda": (CUDA, """
context = m.OptiXContext()
scene = fill(cuda_scene(context), 4000)
sim = cuda_simulator(context)
def busy(): sim.run_energy_balance(scene, n_samples=10**8, sun_irradiance=800.0, sky_diffuse_radiance=30.0)
def small(): return sim.run_energy_balance(scene, n_samples=1, sun_irradiance=800.0, sky_diffuse_radiance=30.0)
"""),
    "execute_energy_balance_process_cuda": (CUDA, """
context = m.OptiXContext()
scene = fill(cuda_scene(context), 4000)
sim = cuda_simulator(context)
def busy(): m.execute_energy_balance_process_optix(sim, scene, energy_balance_request(4000, 10**6))
def small(): return m.execute_energy_balance_process_optix(sim, scene, energy_balance_request(4000, 1))
def kept():
    # The interrupted call's temperatures and emissivities do not stay in the scene.
    return arrays((scene.get_primitive_temperatures(), scene.get_primitive_emissivities()))
"""),
    "run_energy_balance_multiband_cuda": (CUDA, """
context = m.OptiXContext()
scene = fill(cuda_scene(context), 4000)
sim = cuda_simulator(context)
def run(n): return sim.run_energy_balance_multiband(scene, 1, n_samples=n, sun_irradiance=F([800.0]))
def busy(): run(10**8)
def small(): return run(1)
"""),
    "execute_joint_thermo_physiology_cuda": (CUDA, """
import test_cuda_joint_thermo_physiology as g
import test_joint_thermo_physiology as j
c = g.lit_canopy(m.OptiXContext())
scene = c.scene
def run(iterations, **changes):
    # Tolerances no iteration meets: the solve goes on to its last iteration.
    request = j.lit_canopy_request(c, max_iterations=iterations, convergence_tolerance=1e-30, energy_tolerance=1e-30,
                                   physiology_tolerance=1e-30, **changes)
    return g.execute(c, request)
def busy(): run(10**6, damping=1e-3, rays_per_element=4096)
def small(): return run(3)
def kept():
    return g.device_state(c)
"""),
    "run_turbid_leaf_rrt_cuda": (CUDA, """
from media_scenes import slab_scene
context = m.OptiXContext()
# Leaves in a periodic slab: every ray wanders far before it leaves.
scene = slab_scene((0.5, 0.0, 0.866), 1.0, [0.2], leaf=(0.45, 0.45), lai=8.0, ground=0.5, s=cuda_scene(context))
sim = cuda_simulator(context)
def run(rays):
    where = leaf_samples(4)
    where["medium_ids"][:] = 0
    where["instance_ids"][:] = 1
    r = F([[0.45]])
    return sim.run_turbid_leaf_rrt(scene, **where, n_bands=1, rays_per_sample=rays, sun_irradiance=F([800.0]),
                                   sky_diffuse_radiance=F([30.0]), medium_reflectance=r, medium_back_reflectance=r,
                                   medium_transmittance=r, sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.866)
def busy(): run(10**9)
def small(): return run(16)
"""),
    "simulate_forward_cuda": (CUDA, """
context = m.OptiXContext()
scene = fill(m.SceneManager(context), 4000)
sim = cuda_simulator(context)
def busy(): sim.simulate_forward(scene, 2, 2, F([0, 2]), 10**12, 1)
def small(): return sim.simulate_forward(scene, 2, 2, F([0, 2]), 3000, 1)
"""),
    "simulate_flux_cuda": (CUDA, """
context = m.OptiXContext()
scene = fill(m.SceneManager(context), 4000)
sim = cuda_simulator(context)
def busy(): sim.simulate_flux(scene, 2, 2, 10**12, 1)
def small(): return sim.simulate_flux(scene, 2, 2, 3000, 1)
"""),
    "simulate_four_component_cuda": (CUDA, """
context = m.OptiXContext()
scene = fill(m.SceneManager(context), 20, size=1024)
sim = cuda_simulator(context)
def busy(): sim.simulate_four_component(scene, num_samples=128)
def small(): return sim.simulate_four_component(scene, num_samples=1)
"""),
    # Few pixels of many samples each: the run must stop inside a pixel.
    "simulate_four_component_cuda_long_pixels": (CUDA, """
context = m.OptiXContext()
scene = fill(m.SceneManager(context), 4000, size=2)
sim = cuda_simulator(context)
def busy(): sim.simulate_four_component(scene, num_samples=10**8)
def small(): return sim.simulate_four_component(scene, num_samples=2)
"""),
    "simulate_lidar_cuda": (CUDA, """
context = m.OptiXContext()
scene = fill(m.SceneManager(context), 4000, workflow="lidar")
sim = cuda_simulator(context)
def busy(): sim.simulate_lidar(scene, *pulses(64), beam_samples_per_dim=3000)
def small(): return sim.simulate_lidar(scene, *pulses(2), beam_samples_per_dim=3)
"""),
    **{f"{run}_cuda": (CUDA, f"""
context = m.OptiXContext()
scene = fill(m.SceneManager(context), 4000, size=2)
sim = cuda_simulator(context)
# Few pixels of many samples each: the run must stop inside a pixel.
def busy(): sim.{run}(scene, spp=10**8)
def small(): return sim.{run}(scene, spp=2)
""") for run in ("simulate_microwave", "simulate_active_microwave")},
    "simulate_cuda": (CUDA, """
scene = fill(m.SceneManager(m.OptiXContext()), 4000, size=256)
sim = m.Simulator(m.OptiXContext(), os.path.join(os.path.dirname(m.__file__), "programs") + os.sep)
def busy(): sim.simulate(scene, spp=10**8)
def small(): return sim.simulate(scene, spp=2)
"""),
    # The element processes of every module: leaves whose Ci iteration
    # never settles (dry air, all but closed stomata), and element counts
    # long only through their size.
    **{f"solve_physiology_{name}": (module, """
from test_plant_processes import physiology_request
scene, sim = empty_scene()
solve = process("solve_physiology", scene, sim)
def run(iterations):
    r = physiology_request(np.full(64, 1500.0, F), rh=0.0, ball_berry_intercept=0.001)
    r.update(max_iterations=iterations, tolerance=1e-30)
    return solve(r)
def busy(): run(2**31 - 1)
def small(): return run(50)
""") for name, module in MODULES},
    **{f"execute_photosynthesis_process_static_{name}": (module, """
from test_plant_processes import photosynthesis_request
scene, sim = empty_scene()
execute = process("execute_photosynthesis_process_static", scene, sim)
def run(iterations):
    r = photosynthesis_request(np.full((64, 1), 400.0, F))
    r.update(max_iterations=iterations, tolerance=1e-30, relative_humidity=0.0)
    r["ball_berry_intercept"][:] = 0.001
    return execute(r)
def busy(): run(2**31 - 1)
def small(): return run(50)
""") for name, module in MODULES},
    # A GPU module's runs last longer on the device than in the checks of
    # their arrays, where Ctrl-C comes: the device's part must answer too.
    **{f"extract_absorbed_par_{name}": (module, f"""
from test_plant_processes import par_request
scene, sim = empty_scene()
extract = process("extract_absorbed_par", scene, sim)
many, few = (par_request(np.full((n, 1), 100.0, F)) for n in ({count}, 5))
def busy(): extract(many)
def small(): return extract(few)
""") for name, module, count in (("cpu", CPU, 10**7), ("cuda", CUDA, 3 * 10**7), ("vulkan", VULKAN, 3 * 10**7))},
    **{f"assemble_sif_source_{name}": (module, """
scene, sim = empty_scene()
assemble = process("assemble_sif_source", scene, sim)
def samples(n, bands=16):
    # One instance: its samples are one long piece of the run.
    positions = np.random.default_rng(0).uniform(0, 1, (n, 3)).astype(F)
    return {"positions": positions, "normals": np.tile(F([0, 0, 1]), (n, 1)), "instance_ids": np.zeros(n, I),
            "grid_dims": I([[4, 4, 4]]), "source": np.ones((bands, n), F), "direct_source": np.ones((bands, n), F),
            "bounds_min": F([[0, 0, 0]]), "bounds_max": F([[1, 1, 1]]), "cell_stride": 64, "theta_bins": 3,
            "phi_bins": 4}
many, few = samples(4 * 10**6), samples(1000)
def busy(): assemble(many)
def small(): return assemble(few)
""") for name, module in MODULES},
    **{f"assemble_mesh_sif_source_{name}": (module, f"""
scene, sim = empty_scene()
assemble = process("assemble_mesh_sif_source", scene, sim)
def elements(n, emission=64, excitation=16):
    return {{"material_slots": np.zeros(n, I), "phi_f": np.full(n, 0.5, F),
            "apar_top": np.ones((n, excitation), F), "apar_bottom": np.ones((n, excitation), F),
            "forward_matrices": np.full((1, emission, excitation), 0.01, F),
            "backward_matrices": np.full((1, emission, excitation), 0.01, F)}}
many, few = elements(*{shape}), elements(5)
def busy(): assemble(many)
def small(): return assemble(few)
""") for name, module, shape in (("cpu", CPU, (10**6,)), ("cuda", CUDA, (10**5, 512, 64)),
                                 ("vulkan", VULKAN, (10**5, 512, 64)))},
    "execute_turbid_energy_balance_cuda": (CUDA, """
import test_turbid_stages as t
from test_cuda_turbid_stages import Canopy
c = Canopy(m.OptiXContext(), 3.0, budget=256, ground=None, repetitions=2)
scene = c.scene
def run(iterations, **changes):
    # Every stage replaces the domain's state: each run starts from a fresh
    # radiation state.
    dark = m._execute_turbid_radiation_field_optix(c.sim, scene, c.domain, t.radiation_request(c, rays=1))
    request = t.energy_balance_request(c, dark["state_token"], emissivity=0.9, max_iterations=iterations,
                                       **changes)
    return m._execute_turbid_energy_balance_optix(c.sim, scene, c.domain, request)["groups"]
# Damped to a crawl: thousands of longwave passes.
def busy(): run(10**6, rays=64, damping=1e-3)
def small(): return run(1, rays=1)
"""),
    # Builds: an interrupted one commits nothing, in every module. Sizes:
    # each takes seconds in full.
    **{f"build_turbid_domain_{name}": (module, f"""
from test_turbid_domains import config
from test_turbid_fields import cube_request
scene, sim = empty_scene()
cube_domain(scene, 64, key=7)
def build(budget, key):
    return turbid("_build_turbid_domain")(scene, cube_request(key=key), config(budget=budget))
def busy(): build({budget}, 41)
def small(): return turbid("_debug_turbid_domain_samples")(scene, build(64, 7)["domain_id"])
def kept(): return turbid_residency(scene)
""") for name, module, budget in (("cpu", CPU, 4 * 10**6), ("cuda", CUDA, 10**6), ("vulkan", VULKAN, 10**6))},
    # From a budget whose candidate limit (1024 per sample) lets the pool grow.
    **{f"extend_turbid_samples_{name}": (module, f"""
from test_turbid_domains import config
scene, sim = empty_scene()
domain = cube_domain(scene, {budget} // 1000)
def busy(): turbid("_extend_turbid_samples")(scene, domain, config(budget={budget}))
def small(): return turbid("_debug_turbid_domain_samples")(scene, domain)
def kept(): return turbid_residency(scene)
""") for name, module, budget in (("cpu", CPU, 4 * 10**6), ("cuda", CUDA, 10**6), ("vulkan", VULKAN, 10**6))},
    **{f"build_turbid_field_{name}": (module, f"""
from test_turbid_fields import CHANNELS
from test_turbid_states import values
scene, sim = empty_scene()
domain = cube_domain(scene, {budget})
state = turbid("_build_turbid_state")(scene, domain, values({budget}))
def busy(): turbid("_build_turbid_field")(scene, state, CHANNELS, 10**12)
def small():
    field = turbid("_debug_turbid_field_residency")(scene)["fields"]
    return [(f["field_id"], f["field_revision"]) for f in field]
def kept(): return turbid_residency(scene)
""") for name, module, budget in (("cpu", CPU, 10**6), ("cuda", CUDA, 300_000), ("vulkan", VULKAN, 10**6))},
    # Lookups of many points in a small field.
    **{f"lookup_turbid_field_{name}": (module, """
from test_turbid_fields import CHANNELS
from test_turbid_states import values
scene, sim = empty_scene()
domain = cube_domain(scene, 600)
state = turbid("_build_turbid_state")(scene, domain, values(600))
field = turbid("_build_turbid_field")(scene, state, CHANNELS, 10**12)
def lookup(n):
    positions = np.random.default_rng(0).uniform(0, 1, (n, 3)).astype(F)
    return turbid("_lookup_turbid_field")(scene, field, positions, np.tile(F([0, 0, 1]), (n, 1)), "source")
def busy(): lookup(10**5)
def small(): return lookup(5)["values"]
""") for name, module in (("cpu", CPU), ("cuda", CUDA), ("vulkan", VULKAN))},
    # A thermal source over a physiology state; CUDA assembles its sources
    # on the device.
    **{f"build_turbid_thermal_source_{name}": (module, canopy + """
scene = c.scene
def busy(): turbid("_build_turbid_thermal_source")(scene, state, F([8000.0, 10000.0]), F([0.98]), 10**12)
def small():
    field = turbid("_debug_turbid_field_residency")(scene)["fields"]
    return [(f["field_id"], f["field_revision"]) for f in field]
def kept(): return turbid_residency(scene)
""") for name, module, canopy in (
        ("cpu", CPU, "from test_turbid_fields import ThermalCanopy\nc = ThermalCanopy(budget=10**6)\n"
                     "state = c.physiology()\n"),
        ("cuda", CUDA, "from test_cuda_turbid_fields import SourceCanopy, physiology_states\n"
                       "c = SourceCanopy(m.OptiXContext(), budget=50000)\nstate = physiology_states(c)[1]\n"))},
}

# The first run of a kind on an empty driver shader cache: Ctrl-C comes while
# lavapipe compiles the run's pipeline (seconds to minutes). The compile goes
# on where nothing waits for it; the next run of the kind takes it over (or
# redoes it) and gives the numbers of the same run on another device.
CALLS["run_energy_balance_gpu_vulkan, its pipeline compiling on an empty shader cache"] = (VULKAN, """
import atexit, shutil, tempfile
# Read when a device is made: every pipeline of this process compiles cold.
os.environ["MESA_SHADER_CACHE_DIR"] = cold = tempfile.mkdtemp()
atexit.register(shutil.rmtree, cold, True)
scene = vulkan_scene(200)
def run(s): return s.run_energy_balance_gpu(0, 300, 800.0, 30.0, 0.0, 0.0, 0.0, 1.0, True)
def busy(): run(scene)
def small(): return scene.trace_closest(*rays(5))
def changes():
    scene.set_sky(2)
    again = arrays(run(scene))
    assert again == arrays(run(vulkan_scene(200))), "the run after the interrupted compile differs"
""")

# The runs of the GPU element processes and of the Turbid builds and lookups
# are long only through their size: Ctrl-C comes 0.2 s in, while the host
# still prepares them where it does.
SIGINT_AFTER.update({call: 0.2 for call in CALLS if call.startswith((
    "build_turbid_", "extend_turbid_", "lookup_turbid_", "execute_turbid_energy_balance_cuda")) or (
    call.endswith(("_cuda", "_vulkan")) and call.startswith((
        "solve_physiology_", "execute_photosynthesis_process_static_")))})
SIGINT_AFTER.update({f"{run}_{gpu}": 0.5 for run in ("extract_absorbed_par", "assemble_sif_source",
                                                      "assemble_mesh_sif_source") for gpu in ("cuda", "vulkan")})

# Runs whose device work is one long stretch: a Turbid stage whose leaves
# never settle, pixels of many samples each, and a forward run of 2^40 photons
# on three CPUs.
CALLS.update({
    "execute_turbid_static_physiology_vulkan": (VULKAN, """
import test_turbid_stages as t
from test_vulkan_turbid_stages import Canopy
c = Canopy(m.VulkanContext(), os.environ["VORN_TEST_SHADER"], 3.0, budget=64)
scene = c.scene
# Leaves in dry air with all but closed stomata: their Ci iteration swings
# between its bounds and never settles.
owner = dict(t.OWNER, relative_humidity=0.0, ball_berry_intercept=0.001)
def run(iterations, leaf=owner, tolerance=1e-30):
    # Every stage replaces the domain's state: each run starts from a fresh
    # radiation state.
    lit = m._execute_turbid_radiation_field_vulkan(
        scene, c.domain, t.radiation_request(c, direct=[400.0], sky=[20.0], rays=1))["state_token"]
    request = t.physiology_stage_request(lit, owner=leaf, tolerance=tolerance, max_iterations=iterations)
    return m._execute_turbid_static_physiology_vulkan(scene, c.domain, request)["groups"]
def busy(): run(2**31 - 1)
# Leaves that settle: a stage with an unsettled leaf has no answer.
def small(): return run(200, t.OWNER, 1e-4)
"""),
    "simulate_four_component_vulkan_long_pixels": (VULKAN, """
scene = vulkan_scene(2000, size=2)
def busy(): scene.simulate_four_component(num_samples=10**8)
def small(): return scene.simulate_four_component(num_samples=2)
"""),
    "simulate_forward_cpu, 2^40 photons on 3 CPUs": (CPU, """
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:3])
scene = fill(m.EmbreeSceneManager(), 4000)
def busy(): m.simulate_forward_cpu(scene, 2, 2, F([0, 2]), 2**40, 1)
def small(): return m.simulate_forward_cpu(scene, 2, 2, F([0, 2]), 3000, 1)
"""),
})

# Photon runs of 10^9 and 10^10 photons over 4,000 leaves, in every module
# (Vulkan counts at most 2^32 - 1 photons): each wave of photons the run
# hands its threads ends well within the interval between two looks for
# Ctrl-C, so the run must look between waves too.
PHOTON_RUNS = {
    "cpu": (CPU, "scene = fill(m.EmbreeSceneManager(), 4000, mesh=leaves)\nrun = m.{run}_cpu\n",
            ("simulate_forward", "simulate_flux")),
    "cuda": (CUDA, "context = m.OptiXContext()\nscene = fill(cuda_scene(context), 4000, mesh=leaves)\n"
                   "sim = cuda_simulator(context)\nrun = lambda scene, *rest: sim.{run}(scene, *rest)\n",
             ("simulate_forward", "simulate_flux")),
    "vulkan": (VULKAN, "scene = vulkan_scene(4000, mesh=leaves)\n"
                       "run = lambda scene, *rest: scene.{run}(*rest)\n",
               ("simulate_forward_radiation", "simulate_flux")),
}
CALLS.update({
    f"{run}_{name}, {photons:.0e} photons over 4,000 leaves": (module, setup.format(run=run) + f"""
layers = [F([0, 2])] if "forward" in {run!r} else []
def busy(): run(scene, 2, 2, *layers, {photons}, 1)
def small(): return run(scene, 2, 2, *layers, 3000, 1)
""") for name, (module, setup, runs) in PHOTON_RUNS.items() for run in runs
    for photons in ((10**9, 10**10) if name != "vulkan" else (10**9,))})

# A Vulkan pass that runs the shared leaf solvers over every leaf at once:
# leaves whose solves never settle keep it on the device for as long as
# their iteration limit allows.
CALLS.update({
    "execute_turbid_energy_balance_vulkan, Newton solves that never settle": (VULKAN, """
import test_turbid_stages as t
from test_vulkan_turbid_stages import Canopy
c = Canopy(m.VulkanContext(), os.environ["VORN_TEST_SHADER"], 3.0, budget=64, ground=None, repetitions=2)
scene = c.scene
def run(newton_iterations, **leaf):
    # Every stage replaces the domain's state: each run starts from a fresh
    # radiation state.
    dark = m._execute_turbid_radiation_field_vulkan(scene, c.domain, t.radiation_request(c, rays=1))
    request = t.energy_balance_request(c, dark["state_token"], emissivity=0.9, max_iterations=1, rays=1,
                                       newton_max_iterations=newton_iterations)
    request["owners"][0].update(leaf)
    return m._execute_turbid_energy_balance_vulkan(scene, c.domain, request)["groups"]
# Leaves that give all but 1e-4 of their net radiation to the ground and
# barely warm the air: each residual of their Newton solve is the rounding
# of terms a thousand times larger, and many leaves step about for ever.
def busy(): run(2**31 - 1, sensible_derivative=1e-3, ground_heat_fraction=0.9999)
def small(): return run(50)
"""),
})

RUN = """
small()  # what a run leaves in the scene is there before every compared run
before = arrays(small())
held = kept()
print("ready", flush=True)
try:
    busy()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    untouched = kept() == held
    same = arrays(small()) == before
    changes()
    print("same" if same and untouched else "different", flush=True)
"""


def next_word(lines, wanted, timeout):
    """The next of the child's lines that is one of `wanted` (runs print
    summary lines of their own), or None when none comes in time."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = lines.get(timeout=max(deadline - time.monotonic(), 0.0))
        except queue.Empty:
            return None
        if line is None or line.strip() in wanted:
            return None if line is None else line.strip()


@pytest.fixture(scope="module", params=sorted(BOUND_SECONDS))
def load(request):
    """"idle", or "loaded": one spinning process per CPU the tests may use,
    kept running for every call of the pass."""
    spinners = []
    if request.param == "loaded":
        spin = "while True:\n    pass\n"
        spinners = [subprocess.Popen([sys.executable, "-c", spin]) for _ in os.sched_getaffinity(0)]
    yield request.param
    for p in spinners:
        p.kill()
        p.wait()


@pytest.mark.parametrize("call", sorted(CALLS))
def test_sigint_interrupts_a_long_run_and_the_next_run_is_the_same(call, load, build_dir):
    module, body = CALLS[call]
    if "vulkan" in call:
        pytest.importorskip("_engine_vk")
        skip_unless_lavapipe()
    if "cuda" in call:
        pytest.importorskip("_engine_cuda")
    env = dict(os.environ, VORN_TEST_SHADER=str(build_dir / "python" / "shaders" / "trace_closest.spv"),
               VORN_TEST_PYTHON=os.path.dirname(os.path.abspath(__file__)))
    code = textwrap.dedent(SETUP) + module + body + RUN
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line)
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    ready = word = verdict = None
    took = 0.0
    try:
        ready = next_word(lines, {"ready"}, READY_SECONDS)
        if ready:
            # Let the call get under way, then press Ctrl-C.
            time.sleep(SIGINT_AFTER.get(call, 1.0))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            word = next_word(lines, {"interrupted", "returned"}, CHILD_SECONDS)
            took = time.monotonic() - sent
            verdict = next_word(lines, {"same", "different"}, CHILD_SECONDS)
            child.wait(timeout=CHILD_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        reader.join()
        err = child.stderr.read()
        child.stderr.close()
    print(f"{call} ({load}): KeyboardInterrupt {took:.2f} s after SIGINT")
    assert ready == "ready", err
    assert word == "interrupted", f"{call}: {word}\n{err}"
    assert took < BOUND_SECONDS[load], f"{call} ({load}) went on for {took:.1f} s after SIGINT"
    assert verdict == "same", f"{call}: the run after the interrupt is not the one before\n{err}"
    assert child.returncode == 0, err


# A cold first run interrupted while lavapipe compiles its pipeline, then the
# script's end: the compile cannot be stopped, and the process exits only
# once it ends. The wait is announced as it begins, naming the pipeline, and
# a second Ctrl-C ends the process at once.
EXIT_DURING_COMPILE = """
import atexit, shutil, tempfile
# Read when a device is made: every pipeline of this process compiles cold.
os.environ["MESA_SHADER_CACHE_DIR"] = cold = tempfile.mkdtemp()
atexit.register(shutil.rmtree, cold, True)
scene = vulkan_scene(200)
print("ready", flush=True)
try:
    scene.simulate_backward(spp=1)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_an_exit_that_waits_for_an_interrupted_compile_says_so_and_a_second_ctrl_c_ends_it(load, build_dir):
    pytest.importorskip("_engine_vk")
    skip_unless_lavapipe()
    env = dict(os.environ, VORN_TEST_SHADER=str(build_dir / "python" / "shaders" / "trace_closest.spv"),
               VORN_TEST_PYTHON=os.path.dirname(os.path.abspath(__file__)))
    code = textwrap.dedent(SETUP) + VULKAN + EXIT_DURING_COMPILE
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    lines = queue.Queue()

    def read(stream, tag):
        for line in stream:
            lines.put(f"{tag}{line}")
        lines.put(None)

    readers = [threading.Thread(target=read, args=(child.stdout, ""), daemon=True),
               threading.Thread(target=read, args=(child.stderr, "stderr: "), daemon=True)]
    for reader in readers:
        reader.start()
    said = word = None
    ended = False
    try:
        assert next_word(lines, {"ready"}, READY_SECONDS) == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        word = next_word(lines, {"interrupted", "returned"}, CHILD_SECONDS)
        # The script ends: its exit waits for the compile, and says so.
        deadline = time.monotonic() + BOUND_SECONDS[load]
        while said is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(deadline - time.monotonic(), 0.0))
            except queue.Empty:
                break
            if line is not None and line.startswith("stderr: waiting for the compile"):
                said = line[len("stderr: "):].strip()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        try:
            child.wait(timeout=BOUND_SECONDS[load])
            ended = True
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    assert word == "interrupted"
    assert said is not None and re.fullmatch(
        r"waiting for the compile of Vulkan pipeline backward_optical_constant:\w+ to end before the process exits "
        r"\(a driver's compile cannot be stopped\); press Ctrl-C again to quit at once", said), said
    assert ended, f"the process went on for {took:.1f} s after the second Ctrl-C"
    assert child.returncode == -signal.SIGINT, "the second Ctrl-C, not the compile's end, ended the process"
    print(f"second Ctrl-C ({load}): the process ended {took:.2f} s after it, returncode {child.returncode}")
