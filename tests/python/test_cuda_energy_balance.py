"""Simulator.run_energy_balance, run_energy_balance_multiband and
run_turbid_leaf_rrt of _engine_cuda on the emulated platform, checked against
radiometry (the view factor of a polygon, a lone diffuse transmitter, Beer's
law of the sun beam in a leaf layer) and against the CPU module's runs on the
same scenes, with reproducibility, refits, band chunks and what the runs
refuse before any device work."""
import math
import re

import numpy as np
import pytest

from media_scenes import CELL, SHA, slab_scene
from plane_scenes import IDENTITY_SHA, canopy_content
from field_scenes import textured_canopy
from energy_balance_scenes import (DISC_BANDS, DISC_SIDES, ELEMENTS, MULTIBAND_ARGS, PARTITION_ARGS, R_BACK, R_FRONT,
                                   SKY_L, SUN_E, T_LEAF, assert_paired_agreement, check_disc_elements,
                                   check_lone_transmitter, check_partition_payload, disc_scene, transmitter_scene,
                                   zenith_sun)

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)

F = np.float32
I = np.int32
NO_NORMALS = np.zeros((0, 3), F)


def cuda_scene(context):
    """An empty CUDA scene whose build makes the instance tables and
    per-primitive arrays that the element runs read."""
    s = cu.SceneManager(context)
    s.set_populate_primitive_soa(True)
    return s


def platform_state():
    return cu._test_platform_state_optix()


# --- single band ------------------------------------------------------------------------------

@pytest.mark.parametrize("band_type, sky, sun, zenith", DISC_BANDS)
def test_elements_under_a_polygon_follow_its_view_factor(context, sim, band_type, sky, sun, zenith):
    s, view = disc_scene(cuda_scene(context))
    samples = 400
    args = dict(band_type=band_type, n_samples=samples, **zenith_sun(zenith))
    if band_type == 1:
        args["sky_lw_radiance"] = sky
    else:
        args.update(sun_irradiance=sun, sky_diffuse_radiance=sky)
    top, bottom = sim.run_energy_balance(s, **args)
    assert top.dtype == np.float32 and top.shape == (ELEMENTS + DISC_SIDES,) and bottom.shape == top.shape
    check_disc_elements(top, bottom, view, band_type, sky, sun, zenith, samples)

    # The CPU module draws the same random numbers for the same element and sample.
    ref_scene, _ = disc_scene(cpu.EmbreeSceneManager())
    cpu_args = dict(args)
    if band_type == 0:
        cpu_args.update(sun_irradiance=[sun], sky_diffuse_radiance=[sky])
    ref_top, ref_bottom = cpu.run_energy_balance_cpu(ref_scene, **cpu_args)
    np.testing.assert_allclose(top, ref_top, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(bottom, ref_bottom, rtol=1e-4, atol=1e-4)


def lone_element(s, albedo_count=None):
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(F([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    s.build()
    return s


def test_single_band_shapes_and_one_sided_runs(context, sim):
    s = lone_element(cuda_scene(context))
    top, bottom = sim.run_energy_balance(s, band_type=1, n_samples=8, sky_lw_radiance=10.0, two_sided=False)
    assert top.shape == (1,) and bottom.shape == (0,) and bottom.dtype == np.float32
    np.testing.assert_allclose(top, math.pi * 10.0, rtol=1e-6)
    # A tuple, not a dict: no "_execution".
    assert isinstance(sim.run_energy_balance(s, n_samples=4), tuple)


# --- multiband ----------------------------------------------------------------------------------

@pytest.mark.parametrize("medium, roof, variant", [
    (False, False, "mesh:constant"),
    (True, False, "turbid:reconstructed"),
    (False, True, "mesh:constant"),
    (True, True, "turbid:reconstructed"),
])
def test_lone_diffuse_transmitter_absorbs_what_it_neither_reflects_nor_transmits(context, sim, medium, roof,
                                                                                    variant):
    s = transmitter_scene(cuda_scene(context), medium, roof)
    zenith = 40.0
    res = sim.run_energy_balance_multiband(s, 2, n_samples=64, sun_irradiance=SUN_E, sky_diffuse_radiance=SKY_L,
                                           **zenith_sun(zenith))
    top, sunlit = res["payload"][0], res["payload"][4]
    assert top.shape == (2, s.n_primitives()) and sunlit.shape == (s.n_primitives(),)
    ex = res["_execution"]
    assert ex["executor"] == "optix.cuda.radiation_field_process" and ex["workflow"] == "radiation_field_process"
    assert ex["field_program_key"] == f"optix:optical_surface:{variant}:128:v1"
    check_lone_transmitter(res["payload"], (R_FRONT, R_BACK, T_LEAF), SUN_E, SKY_L, zenith, 64, roof)


def plain_canopy(s, leaves=12):
    """A ground and `leaves` triangles of plain materials (their optics are
    the call's arrays) in a periodic cell."""
    rng = np.random.default_rng(9)
    s.add_material(0, 0)
    ground = F([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]])
    s.add_instance(s.add_mesh(ground, NO_NORMALS, I([[0, 1, 2], [0, 2, 3]]), 0))
    leaf = s.add_mesh(F([[-0.3, -0.2, 0], [0.3, -0.2, 0], [0, 0.35, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0)
    for _ in range(leaves):
        a, b = rng.uniform(0, 2 * np.pi), rng.uniform(0.2, 1.3)
        rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
        rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
        t = rng.uniform([0.5, 0.5, 0.3], [CELL - 0.5, CELL - 0.5, 1.5])
        s.add_instance_xform(leaf, np.hstack([rz @ rx, t[:, None]]).astype(F).reshape(-1))
    s.set_repetitive(1000, CELL, CELL)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


def test_many_bands_run_in_chunks_of_64_that_equal_runs_of_those_bands_alone(context, sim):
    s = plain_canopy(cuda_scene(context))
    bands, n = 130, s.n_primitives()
    rng = np.random.default_rng(3)
    reflectance = rng.uniform(0.0, 0.5, (bands, n)).astype(F)
    back = rng.uniform(0.0, 0.5, (bands, n)).astype(F)
    transmittance = (rng.uniform(0.0, 0.45, (bands, n)) * (1 - np.maximum(reflectance, back))).astype(F)
    sun, sky = rng.uniform(0.5, 1.5, bands).astype(F), rng.uniform(0.01, 0.1, bands).astype(F)
    args = dict(n_samples=8, max_depth=4, **zenith_sun(35.0))

    def run(lo, hi):
        return sim.run_energy_balance_multiband(
            s, hi - lo, sun_irradiance=sun[lo:hi], sky_diffuse_radiance=sky[lo:hi],
            sw_reflectance=reflectance[lo:hi].ravel(), sw_back_reflectance=back[lo:hi].ravel(),
            sw_transmittance=transmittance[lo:hi].ravel(), **args)

    whole = run(0, bands)
    assert whole["_execution"]["dispatch_seconds"] == 0.0
    assert whole["payload"][0].shape == (bands, n)
    for lo, hi in [(0, 64), (64, 128), (128, 130)]:
        part = run(lo, hi)
        assert part["_execution"]["dispatch_seconds"] > 0.0
        for k in range(4):
            np.testing.assert_array_equal(whole["payload"][k][lo:hi], part["payload"][k], err_msg=f"entry {k}")
        if lo == 0:
            np.testing.assert_array_equal(whole["payload"][4], part["payload"][4])
    assert np.ptp(whole["payload"][0]) > 0.1  # the bands differ


def constant_canopy(s):
    canopy_content(s, 30, 7)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    return s


def leaf_slab(s=None):
    z = math.radians(30.0)
    return slab_scene((math.sin(z), 0.0, math.cos(z)), 1.0, [0.2, 0.1], leaf=(0.4, 0.3), lai=2.0, ground=0.5, s=s)


# Scenes of the three programs: a constant canopy, a textured canopy (its
# materials through their Property fields) and a leaf slab (media).
@pytest.mark.parametrize("make, key", [
    (constant_canopy, "mesh:constant"),
    (lambda s: textured_canopy(s, "halves"), "mesh:reconstructed"),
    (leaf_slab, "turbid:reconstructed"),
])
def test_multiband_agrees_with_the_cpu_module_element_by_element(context, sim, make, key):
    gpu = sim.run_energy_balance_multiband(make(cuda_scene(context)), 2, **MULTIBAND_ARGS)
    ref = cpu.run_energy_balance_multiband_cpu(make(cpu.EmbreeSceneManager()), 2, **MULTIBAND_ARGS)
    assert gpu["_execution"]["field_program_key"] == f"optix:optical_surface:{key}:128:v1"
    for k in range(5):
        assert_paired_agreement(gpu["payload"][k], ref["payload"][k], min_spread=0.05 if k in (0, 4) else 0.0)


def test_multiband_repeats_bit_for_bit_and_a_refit_equals_a_fresh_build(context, sim):
    s = constant_canopy(cuda_scene(context))
    first = sim.run_energy_balance_multiband(s, 2, **MULTIBAND_ARGS)
    again = sim.run_energy_balance_multiband(s, 2, **MULTIBAND_ARGS)
    for a, b in zip(first["payload"], again["payload"]):
        assert a.tobytes() == b.tobytes()
    # Leaf 5 (instance 6) turned over and lifted: the refit scene's elements
    # are those of a scene built that way.
    moved = F([1, 0, 0, 3.0, 0, -1, 0, 4.0, 0, 0, -1, 2.5])
    s.update_instance_transform(6, moved)
    s.refit_ias()
    fresh = cuda_scene(context)
    canopy_content(fresh, 30, 7)
    fresh.update_instance_transform(6, moved)
    fresh.build()
    fresh.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1,
                                         IDENTITY_SHA)
    np.testing.assert_array_equal(s.get_primitive_normals(), fresh.get_primitive_normals())
    np.testing.assert_array_equal(s.get_primitive_areas(), fresh.get_primitive_areas())
    refit = sim.run_energy_balance_multiband(s, 2, **MULTIBAND_ARGS)
    built = sim.run_energy_balance_multiband(fresh, 2, **MULTIBAND_ARGS)
    for a, b in zip(refit["payload"], built["payload"]):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(refit["payload"][0], first["payload"][0])


def test_multiband_payload_shapes(context, sim):
    s = transmitter_scene(cuda_scene(context))
    n = s.n_primitives()
    payload = sim.run_energy_balance_multiband(s, 2, n_samples=4, two_sided=False)["payload"]
    assert [p.shape for p in payload] == [(2, n), (0, 0), (2, n), (0, 0), (n,), (0, 0), (0, 0), (0, 0), (0, 0), (n,)]
    assert [p.dtype for p in payload] == [np.float32] * 9 + [np.uint8]
    assert not payload[9].any()
    # Without a sun spectrum the run uses zeros: no direct part.
    assert not payload[2].any()


@pytest.mark.parametrize("material", [0, 1])
def test_absorption_partition_weights_what_the_partitioned_material_absorbs(context, sim, material):
    s = transmitter_scene(cuda_scene(context), partition_material=material)
    check_partition_payload(sim.run_energy_balance_multiband(s, 2, **PARTITION_ARGS)["payload"], material, cpu)


# --- leaf radiative transfer --------------------------------------------------------------------

def samples(points, normals, medium, key):
    n = len(points)
    return dict(positions=F(points).reshape(n, 3), normals=F(normals).reshape(n, 3), medium_ids=np.full(n, medium, I),
                instance_ids=np.full(n, key, I), active_medium_offsets=np.zeros(n + 1, I),
                active_medium_ids=np.zeros(0, I), active_instance_ids=np.zeros(0, I))


def leaf_args(where, bands, sun, sky, sun_dir, leaf=(0.1, 0.1), media=1, **kw):
    """The run's arguments; `leaf` = (reflectance, transmittance) of every
    medium's leaves on both faces, the optics the device uses in place of
    the media's materials."""
    r, t = (np.full((media, bands), v, F) for v in leaf)
    args = dict(where, n_bands=bands, sun_irradiance=F(sun), sky_diffuse_radiance=F(sky), medium_reflectance=r,
                medium_back_reflectance=r, medium_transmittance=t, instance_lw_radiance=np.zeros(0, F),
                instance_emissivity=np.zeros(0, F), sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1], sun_dir_z=sun_dir[2])
    args.update(kw)
    return args


@pytest.mark.parametrize("zenith", [30.0, 85.0])
def test_sun_reaches_leaves_in_a_black_slab_by_beers_law(context, sim, zenith):
    # Black spherical leaves (G = 1/2) in a periodic slab z in [0.2, 1.2] of
    # LAI 2 over a black ground, no sky: the sun reaches a horizontal leaf
    # at depth with exp(-G LAI_above / mu_s), which absorbs all of it.
    z = math.radians(zenith)
    sun = (math.sin(z), 0.0, math.cos(z))
    s = slab_scene(sun, 0.0, [0.0], leaf=(0.0, 0.0), lai=2.0, ground=0.0, s=cuda_scene(context))
    points = [(2, 2, 1.1), (1, 3, 0.9), (3.5, 0.5, 0.5), (0.2, 1.0, 0.3)]
    above = np.array([2.0 * (1.2 - p[2]) for p in points])
    e = 900.0
    res = sim.run_turbid_leaf_rrt(s, **leaf_args(samples(points, [(0, 0, 1)] * 4, 0, 1), 1, [e], [0.0], sun,
                                                  leaf=(0.0, 0.0), rays_per_sample=16))
    top, bottom, direct_top, direct_bottom, sunlit = res["payload"]
    assert top.shape == (1, 4) and sunlit.shape == (4,) and top.dtype == np.float32
    ex = res["_execution"]
    assert ex["executor"] == "optix.cuda.turbid_leaf_rrt" and ex["workflow"] == "radiation_field_process"
    assert ex["field_program_key"] == "optix:optical_surface:turbid:reconstructed:128:v1"
    assert "pipeline_create_jit_seconds" not in ex and "dispatch_seconds" not in ex  # not measured
    mu = math.cos(z)
    tau = np.exp(-0.5 * above / mu)
    np.testing.assert_allclose(sunlit, tau, rtol=1e-3, atol=1e-6)  # the projection is tabulated
    np.testing.assert_allclose(direct_top[0], e * mu, rtol=1e-5)
    np.testing.assert_allclose(top[0], e * mu * tau, rtol=1e-3, atol=1e-6)
    assert not bottom.any() and not direct_bottom.any()


def test_the_given_leaf_optics_replace_those_of_the_medium_material(context, sim):
    # The slab's material leaves are black; the run's optics give them
    # reflectance 0.3 and transmittance 0.2 on both faces: each sample now
    # absorbs (1 - R - T) of the direct beam, while the beam itself, which
    # the leaves' area alone attenuates, is unchanged.
    z = math.radians(30.0)
    sun = (math.sin(z), 0.0, math.cos(z))
    s = slab_scene(sun, 0.0, [0.0], leaf=(0.0, 0.0), lai=2.0, ground=0.0, s=cuda_scene(context))
    points = [(2, 2, 1.1), (1, 3, 0.7), (3.5, 0.5, 0.3)]
    e = 900.0
    where = samples(points, [(0, 0, 1)] * 3, 0, 1)
    black = sim.run_turbid_leaf_rrt(s, **leaf_args(where, 1, [e], [0.0], sun, leaf=(0.0, 0.0), rays_per_sample=16))
    grey = sim.run_turbid_leaf_rrt(s, **leaf_args(where, 1, [e], [0.0], sun, leaf=(0.3, 0.2), rays_per_sample=16))
    _, _, black_direct, _, black_sunlit = black["payload"]
    top, _, direct_top, _, sunlit = grey["payload"]
    np.testing.assert_allclose(direct_top, 0.5 * e * math.cos(z), rtol=1e-5)
    np.testing.assert_allclose(black_direct, e * math.cos(z), rtol=1e-5)
    np.testing.assert_array_equal(sunlit, black_sunlit)
    # Light the grey leaves scatter adds to what reaches the deeper samples.
    assert np.all(top[0] >= 0.5 * black["payload"][0][0] * (1 - 1e-5))
    assert top[0][2] > 0.5 * black["payload"][0][0][2] * 1.01


def test_leaf_transfer_in_a_scattering_slab_agrees_with_the_cpu_module(context, sim):
    z = math.radians(30.0)
    sun = (math.sin(z), 0.0, math.cos(z))
    rng = np.random.default_rng(4)
    n = 48
    points = rng.uniform([0, 0, 0.25], [CELL, CELL, 1.15], size=(n, 3))
    where = samples(points, rng.normal(size=(n, 3)), 0, 1)
    # The device takes the leaf optics from the run's tables, the CPU module
    # from the material: the tables give the slab's leaves.
    args = leaf_args(where, 2, [1.0, 0.7], [0.2, 0.1], sun, leaf=(0.4, 0.3), rays_per_sample=32)
    s = leaf_slab(cuda_scene(context))
    gpu = sim.run_turbid_leaf_rrt(s, **args)
    ref = cpu.run_turbid_leaf_rrt_cpu(leaf_slab(), **args)
    for k in range(5):
        assert_paired_agreement(gpu["payload"][k], ref["payload"][k], min_spread=0.05 if k in (0, 4) else 0.0)
    # The same walks from the same streams, each sample's rays summed in
    # float64 in ray order and weighted once, as on the CPU module: the same
    # bits (the emulated device adds a launch's float64 sums in ray order).
    for k in range(5):
        np.testing.assert_array_equal(gpu["payload"][k], ref["payload"][k], err_msg=f"entry {k}")
    again = sim.run_turbid_leaf_rrt(s, **args)
    for a, b in zip(gpu["payload"], again["payload"]):
        assert a.tobytes() == b.tobytes()


def test_the_three_modules_read_the_given_leaf_optics_in_place_of_the_material(context, sim, vulkan_context,
                                                                              vulkan_shader):
    # One call on a slab whose material leaves are black, giving grey leaves
    # of other optics per band and face: every module reads the tables. A
    # sample absorbs (1 - R - T) of the sun on the face the sun lights, with
    # the face's own reflectance; its sunlit probability is the leaves' area
    # alone (the same for any optics); the scattered light agrees sample by
    # sample.
    from test_vulkan_energy_balance import VulkanScene
    vk = pytest.importorskip("_engine_vk")
    z = math.radians(30.0)
    sun = (math.sin(z), 0.0, math.cos(z))
    rng = np.random.default_rng(8)
    n = 48
    points = rng.uniform([0, 0, 0.25], [CELL, CELL, 1.15], size=(n, 3))
    normals = rng.normal(size=(n, 3))
    e = F([1.0, 0.7])
    r, rb, t = F([[0.4, 0.2]]), F([[0.3, 0.15]]), F([[0.25, 0.1]])
    args = leaf_args(samples(points, normals, 0, 1), 2, e, [0.2, 0.1], sun, rays_per_sample=32,
                     medium_reflectance=r, medium_back_reflectance=rb, medium_transmittance=t)

    def black_slab(s):
        return slab_scene(sun, 1.0, [0.2, 0.1], leaf=(0.0, 0.0), lai=2.0, ground=0.5, s=s)

    runs = {"cpu": cpu.run_turbid_leaf_rrt_cpu(black_slab(cpu.EmbreeSceneManager()), **args)["payload"],
            "cuda": sim.run_turbid_leaf_rrt(black_slab(cuda_scene(context)), **args)["payload"],
            "vulkan": black_slab(VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader))
                                 ).run_turbid_leaf_rrt_gpu(**args)["payload"]}
    u = normals / np.linalg.norm(normals, axis=1, keepdims=True)
    c = (u @ np.array(sun))[None, :]
    lit_top = e[:, None] * np.maximum(c, 0) * (1 - r[0] - t[0])[:, None]
    lit_bottom = e[:, None] * np.maximum(-c, 0) * (1 - rb[0] - t[0])[:, None]
    for name, (top, bottom, direct_top, direct_bottom, sunlit) in runs.items():
        np.testing.assert_allclose(direct_top, lit_top, rtol=1e-5, atol=1e-7, err_msg=name)
        np.testing.assert_allclose(direct_bottom, lit_bottom, rtol=1e-5, atol=1e-7, err_msg=name)
    for name in ("cuda", "vulkan"):
        for k in (0, 1, 4):
            assert_paired_agreement(runs[name][k], runs["cpu"][k], min_spread=0.05 if k in (0, 4) else 0.0)


# --- refusals ------------------------------------------------------------------------------------

def good_leaf_call(s):
    return leaf_args(samples([(1, 1, 0.5), (2, 2, 0.7)], [(0, 0, 1)] * 2, 0, 1), 1, [1.0], [0.1], (0, 0, 1),
                     rays_per_sample=2)


# (run, change to a good call, exception, message).
REFUSALS = [
    ("single", dict(n_samples=0), RuntimeError, "run_energy_balance: n_samples must be > 0"),
    ("single", dict(sw_albedos=np.zeros((2, 2), F)), RuntimeError, "sw_albedos must be 1D"),
    ("single", dict(sw_albedos=np.zeros(3, F)), ValueError, "sw_albedos must hold one value per primitive"),
    ("multi", dict(n_bands=0, sun_irradiance=F([])), RuntimeError, "run_energy_balance_multiband: n_bands must be > 0"),
    ("multi", dict(n_samples=0), RuntimeError, "run_energy_balance_multiband: n_samples must be > 0"),
    ("multi", dict(max_depth=0), RuntimeError, "run_energy_balance_multiband: max_depth must be > 0"),
    ("multi", dict(sun_irradiance=F([1, 2, 3])), RuntimeError, "sun_irradiance must be 1D with length n_bands"),
    ("multi", dict(sky_diffuse_radiance=F(1.0)), RuntimeError, "sky_diffuse_radiance must be 1D with length n_bands"),
    ("multi", dict(sky_directional_table=np.zeros((2, 32, 16))), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    ("multi", dict(sw_albedos=np.zeros((2, 5))), RuntimeError, "sw_albedos must be 1D (flattened [n_bands * n_prims])"),
    ("multi", dict(sw_albedos=np.zeros(7)), RuntimeError,
     "run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values"),
    ("multi", dict(sw_reflectance=np.zeros(10)), RuntimeError,
     "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"),
    ("multi", dict(sw_reflectance=np.zeros(9), sw_back_reflectance=np.zeros(9), sw_transmittance=np.zeros(9)),
     RuntimeError, "split Mesh optics must be flattened arrays with n_bands * n_primitives values"),
    ("leaf", dict(positions=F([[0, 0, 0, 0]])), RuntimeError, "positions must have shape [n_leaf_samples, 3]"),
    ("leaf", dict(normals=F([[0, 0, 1]])), RuntimeError, "normals must have the same [n_leaf_samples, 3] shape"),
    ("leaf", dict(medium_ids=I([0])), RuntimeError, "medium_ids must have shape [n_leaf_samples]"),
    ("leaf", dict(instance_ids=I([[1, 1]])), RuntimeError, "instance_ids must have shape [n_leaf_samples]"),
    ("leaf", dict(active_medium_offsets=I([0, 0])), RuntimeError,
     "active_medium_offsets must have shape [n_leaf_samples + 1]"),
    ("leaf", dict(active_medium_ids=I([0]), active_instance_ids=I([])), RuntimeError,
     "active medium and instance arrays must be matching 1D arrays"),
    ("leaf", dict(n_bands=0), RuntimeError, "n_bands must be positive"),
    ("leaf", dict(sun_irradiance=F([])), RuntimeError, "sun_irradiance must have shape [n_bands]"),
    ("leaf", dict(sky_diffuse_radiance=F([1, 2])), RuntimeError, "sky_diffuse_radiance must have shape [n_bands]"),
    ("leaf", dict(sky_directional_table=np.zeros((1, 32, 16))), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    ("leaf", dict(medium_reflectance=F([0.1])), RuntimeError, "medium_reflectance must have shape [n_media, n_bands]"),
    ("leaf", dict(medium_back_reflectance=F([[0.1], [0.1]])), RuntimeError,
     "medium_back_reflectance must match medium_reflectance"),
    ("leaf", dict(medium_transmittance=F([[0.1, 0.1]])), RuntimeError,
     "medium_transmittance must match medium_reflectance"),
    ("leaf", dict(medium_reflectance=F([[0.1], [0.1]]), medium_back_reflectance=F([[0.1], [0.1]]),
                  medium_transmittance=F([[0.1], [0.1]])), RuntimeError, "medium optics row count must match scene media"),
    ("leaf", dict(thermal_mode=True, instance_lw_radiance=F([1.0])), RuntimeError,
     "thermal instance arrays must match num_instances"),
    ("leaf", dict(rays_per_sample=0), ValueError, "run_turbid_leaf_rrt: rays_per_sample must be positive"),
    ("leaf", dict(positions=np.zeros((0, 3), F), normals=np.zeros((0, 3), F), medium_ids=I([]), instance_ids=I([]),
                  active_medium_offsets=I([0])), RuntimeError,
     "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive"),
    # The device programs index the active arrays through the offsets and look
    # media and instances up by the ids: only values inside them pass.
    ("leaf", dict(active_medium_offsets=I([1, 1, 1]), active_medium_ids=I([0]), active_instance_ids=I([1])),
     ValueError, "active_medium_offsets must start at 0"),
    ("leaf", dict(active_medium_offsets=I([0, 1, 0]), active_medium_ids=I([0]), active_instance_ids=I([1])),
     ValueError, "active_medium_offsets must not decrease"),
    ("leaf", dict(active_medium_offsets=I([0, 1, 2]), active_medium_ids=I([0]), active_instance_ids=I([1])),
     ValueError, "active_medium_offsets[2] = 2 lies past the 1 entries"),
    ("leaf", dict(medium_ids=I([0, 1])), ValueError, "medium_ids[1] = 1 names no optical turbid medium"),
    ("leaf", dict(medium_ids=I([-2, 0])), ValueError, "medium_ids[0] = -2"),
    ("leaf", dict(instance_ids=I([1, 2])), ValueError, "instance_ids[1] = 2 names no instance"),
    # Bands the scene lacks would be read from other spectral rows (the
    # transmitter scene has 2 bands, the leaf slab 2), and samples without a
    # place or a facing are refused as the CPU module refuses them.
    ("multi", dict(n_bands=3, sun_irradiance=F([SUN_E[0]] * 3)), ValueError,
     "run_energy_balance_multiband: n_bands (3) exceeds the scene's band count (2)"),
    ("leaf", dict(n_bands=3, sun_irradiance=F([1, 1, 1]), sky_diffuse_radiance=F([0.1] * 3),
                  medium_reflectance=np.full((1, 3), 0.1, F), medium_back_reflectance=np.full((1, 3), 0.1, F),
                  medium_transmittance=np.full((1, 3), 0.1, F)), ValueError,
     "run_turbid_leaf_rrt: n_bands (3) exceeds the scene's band count (2)"),
    ("leaf", dict(normals=F([[0, 0, 1], [0, 0, 0]])), ValueError,
     "normals must have a finite, non-zero length, but normals[1] is (0, 0, 0)"),
    ("leaf", dict(positions=F([[1, 1, np.nan], [2, 2, 0.7]])), ValueError,
     "positions must be finite, but positions[0] is (1, 1, nan)"),
    ("leaf", dict(positions=F([[1, 1, 0.5], [np.inf, 2, 0.7]])), ValueError,
     "positions must be finite, but positions[1] is (inf, 2, 0.7)"),
]


@pytest.mark.parametrize("run, change, error, message", REFUSALS)
def test_refusals_come_before_any_device_work_and_change_nothing(context, sim, run, change, error, message):
    if run == "leaf":
        s = leaf_slab(cuda_scene(context))
        call, good_args = sim.run_turbid_leaf_rrt, lambda: good_leaf_call(s)
    elif run == "single":
        s = transmitter_scene(cuda_scene(context))
        call, good_args = sim.run_energy_balance, lambda: dict(n_samples=4, sun_irradiance=1.0)
    else:
        s = transmitter_scene(cuda_scene(context))
        call, good_args = sim.run_energy_balance_multiband, lambda: dict(n_bands=2, n_samples=4, sun_irradiance=SUN_E)

    def outputs(result):
        return result if run == "single" else result["payload"]

    good = outputs(call(s, **good_args()))
    before = platform_state()
    args = good_args()
    args.update(change)
    with pytest.raises(error, match=re.escape(message)):
        call(s, **args)
    assert platform_state() == before
    for a, b in zip(good, outputs(call(s, **good_args()))):
        assert a.tobytes() == b.tobytes()


def test_runs_refuse_scenes_they_cannot_read(context, sim):
    s = cuda_scene(context)
    lone_element(s)
    unbuilt = cuda_scene(context)
    unbuilt.add_material(0, 0)
    unbuilt.add_instance(unbuilt.add_mesh(F([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    with pytest.raises(RuntimeError, match=re.escape("Scene not built. Call scene.build() first.")):
        sim.run_energy_balance(unbuilt)
    # Without the instance tables (built outside the per-primitive
    # configuration) the run has nothing to launch over, and says how to get them.
    bare = lone_element(cu.SceneManager(context))
    with pytest.raises(RuntimeError, match=re.escape("run_energy_balance: the scene holds 1 primitives but its last "
                                                     "build made no per-primitive tables; call "
                                                     "set_populate_primitive_soa(True), then build().")):
        sim.run_energy_balance(bare, n_samples=4)
    with pytest.raises(RuntimeError, match="native scene has no compiler Field requirements"):
        sim.run_energy_balance_multiband(s, 1)
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    with pytest.raises(RuntimeError, match=re.escape("run_turbid_leaf_rrt: scene has no optical turbid media")):
        sim.run_turbid_leaf_rrt(s, **leaf_args(samples([(0, 0, 1)], [(0, 0, 1)], -1, -1), 1, [1.0], [0.1],
                                                (0, 0, 1), media=0))


# --- device failures ---------------------------------------------------------------------------

# (run, step that fails, the error's beginning).
DEVICE_FAILURES = [
    ("single", "eb top zero", "CUDA: eb top zero - "),
    ("single", "eb sw_albedos upload", "CUDA: eb sw_albedos upload - "),
    ("single", "params eb", "CUDA: params eb - "),
    ("single", "optixLaunch", "OptiX: launch eb ("),
    ("single", "cudaDeviceSynchronize", "CUDA: sync eb - "),
    ("single", "download eb bot", "CUDA: download eb bot - "),
    ("multi", "eb_mb sun_irr upload", "CUDA: eb_mb sun_irr upload - "),
    ("multi", "optixLaunch", "OptiX: launch eb_mb ("),
    ("multi", "download eb_mb sunlit fraction", "CUDA: download eb_mb sunlit fraction - "),
    ("leaf", "tvl instance ids upload", "CUDA: tvl instance ids upload - "),
    ("leaf", "tvl top zero", "CUDA: tvl top zero - "),
    ("leaf", "optixLaunch", "OptiX: launch tvl ("),
    ("leaf", "download tvl sunlit probability", "CUDA: download tvl sunlit probability - "),
]


@pytest.mark.parametrize("run, step, error", DEVICE_FAILURES)
def test_a_failed_device_step_leaves_the_next_run_as_it_would_have_been(context, sim, run, step, error):
    if run == "leaf":
        s = leaf_slab(cuda_scene(context))
        args = good_leaf_call(s)

        def call():
            return sim.run_turbid_leaf_rrt(s, **args)["payload"]
    else:
        s = transmitter_scene(cuda_scene(context))
        albedos = np.full(s.n_primitives(), 0.3, F)

        def call():
            if run == "single":
                return sim.run_energy_balance(s, n_samples=8, sun_irradiance=1.0, sky_diffuse_radiance=0.2,
                                              sw_albedos=albedos)
            return sim.run_energy_balance_multiband(s, 2, n_samples=8, sun_irradiance=SUN_E,
                                                    sky_diffuse_radiance=SKY_L)["payload"]
    call()
    reference = call()  # both sets of outputs made
    allocations = platform_state()["allocations"]
    cu._fail_next_platform_call_optix(step)
    with pytest.raises(RuntimeError, match="^" + re.escape(error)):
        call()
    assert platform_state()["allocations"] == allocations
    for a, b in zip(call(), reference):
        assert a.tobytes() == b.tobytes()
