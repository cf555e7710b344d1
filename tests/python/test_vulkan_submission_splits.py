"""Every Vulkan run goes to the device in submissions sized by the time the
ones before took, so where its work is cut depends on the machine's load:
its results must not. VORN_VULKAN_SUBMISSION_UNITS fixes the size of every
submission (rows, tiles, photons, rays, item steps, work groups of the
element processes); each run kind gives the same bits in two fixed cuts,
one of them splitting the samples of an item (a primitive's sample blocks,
a leaf sample's rays, a pulse's beam samples) over submissions, and in the
timed one."""
import numpy as np
import pytest

from energy_balance_scenes import box_on_ground, transmitter_scene
from lavapipe import requires_lavapipe
from plant_process_cases import gate, physiology, spectral
from plane_scenes import CELL, IDENTITY_SHA, camera, canopy_content, canopy_scene
from result_bits import result_bits
from test_lidar_cpu import layer_scene, pulses
from test_sif_processes import finalisation_request, mesh_request
from test_vulkan_energy_balance import VulkanScene
from test_vulkan_lidar import Filling
from test_vulkan_microwave import rays_towards_ground
from test_vulkan_microwave import run as microwave
from test_vulkan_turbid_leaf_rrt import scattering_args, scattering_slab

vk = pytest.importorskip("_engine_vk")

pytestmark = requires_lavapipe
F = np.float32
UNITS = "VORN_VULKAN_SUBMISSION_UNITS"


def assert_same_in_every_cut(monkeypatch, run, cuts):
    results = []
    for units in (*cuts, None):
        if units is None:
            monkeypatch.delenv(UNITS, raising=False)
        else:
            monkeypatch.setenv(UNITS, str(units))
        results.append(result_bits(run()))
    assert results[0] == results[1], f"cuts of {cuts[0]} and {cuts[1]} units differ"
    assert results[0] == results[2], "the timed cut differs"


@pytest.fixture
def new_scene(vulkan_context, vulkan_shader):
    return lambda: VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader))


def canopy(s, size=8):
    """canopy_scene (a periodic cell: the backward run's image shader) with
    an image of `size` x `size` pixels."""
    canopy_content(s, 30, 7)
    s.set_sensor(*camera(size=size))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1,
                                     IDENTITY_SHA)
    return s


def open_canopy(s):
    """The canopy without its periodic walls: a scene plain enough for the
    backward run's wavefront."""
    canopy_content(s, 30, 7)
    s.set_repetitive(0, CELL, CELL)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1,
                                     IDENTITY_SHA)
    return s


def photon_canopy(s):
    """canopy_scene, measured above its leaves."""
    canopy_scene(s)
    s.set_measurement_plane(4.0)
    return s


# Per run kind: the scene, the run, and two cuts (in the run's own units).
MULTIBAND = dict(n_samples=600, sun_irradiance=F([1.0, 0.8]), sky_diffuse_radiance=F([0.1, 0.05]),
                 sun_dir_x=0.3, sun_dir_y=0.2, sun_dir_z=0.9, two_sided=True, max_depth=3)
RUNS = {
    # Rows of 16-sample passes (20 samples: a pass of 16, one of 4).
    "backward, image shader": (canopy, lambda s: s.simulate_backward(spp=20, max_depth=3,
                                                                     outputs=("radiance", "standard_error")),
                               (1, 3)),
    "backward, wavefront": (open_canopy, lambda s: s.simulate_backward(spp=20, max_depth=3), (1, 3)),
    "BRF": (canopy_scene, lambda s: s.simulate_brf(F([0, 0, 1, 0.5, 0, 0.8]), 2 * 1024 * 16, max_depth=3),
            (1, 5)),
    # Photons.
    "flux": (photon_canopy, lambda s: s.simulate_flux(3, 2, 5000, 2, decompose=True), (100, 777)),
    "forward radiation": (photon_canopy,
                          lambda s: s.simulate_forward_radiation(3, 2, F([0, 1, 2, 4]), 5000, 2, per_leaf=True),
                          (100, 777)),
    # Tiles of 8 rows.
    "four-component": (lambda s: canopy(s, size=40), lambda s: s.simulate_four_component(num_samples=3), (1, 2)),
    # Primitives times sample blocks of 256: 600 samples are three blocks.
    "energy balance, one band": (canopy_scene,
                                 lambda s: s.run_energy_balance_gpu(0, 600, 1.0, 0.1, 0.0, 0.3, 0.2, 0.9, True),
                                 (1, 7)),
    "energy balance, bands": (canopy_scene, lambda s: s.run_energy_balance_multiband_gpu(2, **MULTIBAND), (2, 50)),
    "energy balance, media": (box_on_ground, lambda s: s.run_energy_balance_multiband_gpu(2, **MULTIBAND), (2, 50)),
    "energy balance, partition": (lambda s: transmitter_scene(s, partition_material=0),
                                  lambda s: s.run_energy_balance_multiband_gpu(2, **MULTIBAND), (1, 2)),
    # (sample, band) items times rays: 64 items of 32 rays.
    "leaf transfer": (scattering_slab, lambda s: s.run_turbid_leaf_rrt_gpu(**scattering_args()), (40, 100)),
}


# The backward runs' two ways to the device.
EXECUTORS = {"backward, image shader": "vulkan.ray_query.optical_backward",
             "backward, wavefront": "vulkan.wavefront.optical_backward"}


@pytest.mark.parametrize("kind", sorted(RUNS))
def test_a_run_gives_the_same_bits_however_its_submissions_are_cut(kind, new_scene, monkeypatch):
    build, run, cuts = RUNS[kind]
    s = build(new_scene())
    assert_same_in_every_cut(monkeypatch, lambda: run(s), cuts)
    if kind in EXECUTORS:
        assert run(s)["_execution"]["executor"] == EXECUTORS[kind]


@pytest.fixture
def lidar_scene(vulkan_context, vulkan_shader):
    def make(**kw):
        s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
        s.set_thermal_mode(False, [905.0])
        return layer_scene(s=Filling(s), **kw).scene
    return make


@pytest.mark.parametrize("layer", [None, "turbid"])
def test_lidar_pulses_give_the_same_bits_however_their_beam_samples_are_cut(lidar_scene, layer, monkeypatch):
    # Pulses times beam samples (nine each): 4 units split every pulse's
    # samples, 20 send two whole pulses; direct mode traces one ray a pulse.
    s = lidar_scene(layer=layer, lai=2.0, leaf=(0.3, 0.3))
    origins, directions, times, n = pulses([[0, 0], [3, 1], [-2, 4], [5, -5], [1, 1]])
    for direct in (False, True):
        def run():
            return s.simulate_lidar(origins, directions, times, n, beam_samples_per_dim=3, range_resolution=0.5,
                                    direct_mode=direct)
        assert_same_in_every_cut(monkeypatch, run, (4, 20))


def test_microwave_rays_give_the_same_bits_however_they_are_cut(lidar_scene, monkeypatch):
    cosines = np.random.default_rng(3).uniform(0.05, 1.0, 500)
    o, d = rays_towards_ground(cosines)
    s = lidar_scene()
    for active in (True, False):
        assert_same_in_every_cut(monkeypatch, lambda: microwave(s, o, d, active=active, max_depth=2), (64, 100))


def test_the_paths_of_a_microwave_ray_give_the_same_bits_however_they_are_cut(vulkan_context, vulkan_shader,
                                                                              monkeypatch):
    # Passive rays into a scattering canopy, each the mean of 37 paths (its
    # directions' w): cuts of 5 and 11 ray samples split each ray's paths
    # between submissions, its running sum and random stream kept between
    # them.
    from test_microwave_canopy import SCATTERING, canopy, polarised_table, vk_rays
    from test_microwave_canopy import vk_run as microwave_canopy
    from test_microwave_canopy import vk_scene as canopy_scene
    s = canopy_scene(vulkan_context, vulkan_shader, canopy)
    o, d = vk_rays([(0.0, 0.0), (1.5, -2.0), (-3.0, 1.0)], 30.0, 20.0, samples=37)
    table = polarised_table()
    assert_same_in_every_cut(monkeypatch, lambda: microwave_canopy(s, o, d, veg=SCATTERING, table=table,
                                                                   mapping=[0, 1, 2]), (5, 11))


# Element processes: work groups of 128 elements, (request, cuts, the
# scene's Field-program workflow where the process is gated). Over 1,024
# groups a dispatch is cut into rows of 1,024 groups instead.
PROCESSES = {
    "solve_physiology": (physiology(np.random.default_rng(1), n=1000), (1, 3), None),
    "solve_physiology, energy balance": (physiology(np.random.default_rng(2), energy=True, n=600), (1, 3), None),
    "execute_photosynthesis_process_static": (spectral(np.random.default_rng(3), n=1000, selection=True), (1, 3),
                                              None),
    "extract_absorbed_par": (spectral(np.random.default_rng(4), material=None, n=1000), (1, 3), None),
    "extract_absorbed_par, rows": (spectral(np.random.default_rng(5), material=None, n=300_000), (1, 2), None),
    "assemble_mesh_sif_source": (mesh_request(np.random.default_rng(6), n=300), (1, 3), None),
    "finalize_sif_process": (finalisation_request(np.random.default_rng(7), n=1000), (1, 3), "sif"),
}


@pytest.mark.parametrize("case", sorted(PROCESSES))
def test_an_element_process_gives_the_same_bits_however_its_dispatch_is_cut(case, vulkan_context, vulkan_shader,
                                                                             monkeypatch):
    request, cuts, workflow = PROCESSES[case]
    name = case.split(",")[0]
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    if workflow:
        gate(s, workflow)
    assert_same_in_every_cut(monkeypatch, lambda: getattr(vk, name + "_vulkan")(s, request), cuts)
    if case.endswith("rows"):
        # Every element of the rows is the CPU's: none skipped, none twice.
        cpu = pytest.importorskip("_engine_cpu")
        got = getattr(vk, name + "_vulkan")(s, request)["payload"]
        want = getattr(cpu, name + "_cpu")(cpu.EmbreeSceneManager(), request)["payload"]
        assert list(got) == list(want)
        for key, value in want.items():
            np.testing.assert_allclose(got[key], value, rtol=1e-6, err_msg=key)
