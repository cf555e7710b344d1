"""VulkanSceneManager.run_energy_balance_gpu and run_energy_balance_multiband_gpu
on lavapipe, checked against radiometry (the view factor of a polygon, a lone
diffuse transmitter, energy closure with the forward photons) and against the
CPU module's runs on the same scenes, with reruns and what the runs refuse
before any device work."""
import math
import re

import numpy as np
import pytest

from energy_balance_scenes import (BOX_LEAF_ELEMENTS, DISC_BANDS, ELEMENTS, FOG_SURFACES, MULTIBAND_ARGS,
                                   PARTITION_ARGS, R_BACK, R_FRONT, SKY_L, SUN_E, T_LEAF, assert_paired_agreement,
                                   box_on_ground, check_disc_elements, check_lone_transmitter,
                                   check_partition_payload, disc_scene, fog_in_fog, fog_over_leaf_slab, sky_table,
                                   transmitter_scene, zenith_sun)
from media_scenes import box
from field_scenes import textured_canopy
from media_scenes import SHA
from plane_scenes import IDENTITY_SHA, canopy_content, sun_vector

cpu = pytest.importorskip("_engine_cpu")

F = np.float32
I = np.int32
NO_NORMALS = np.zeros((0, 3), F)


class VulkanScene:
    """A VulkanSceneManager that takes the scene builders of the CPU and CUDA
    tests: instances default to the origin."""

    def __init__(self, scene):
        self._s = scene

    def add_instance(self, mesh, x=0.0, y=0.0, z=0.0, scale=1.0):
        return self._s.add_instance(mesh, x, y, z, scale)

    def __getattr__(self, name):
        return getattr(self._s, name)


@pytest.fixture
def vk_scene(vulkan_context, vulkan_shader):
    vk = pytest.importorskip("_engine_vk")
    return lambda: VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader))


def lone_element(s):
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(F([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    s.build()
    return s


# --- single band ------------------------------------------------------------------------------


@pytest.mark.parametrize("band_type, sky, sun, zenith", DISC_BANDS)
def test_elements_under_a_black_disc_follow_its_view_factor(vk_scene, band_type, sky, sun, zenith):
    # 400 rays per element: each element's standard error is a few per cent of
    # the disc's contrast, and 512 elements test the mean to 1/20 of that.
    s, view = disc_scene(vk_scene())
    samples = 400
    args = dict(band_type=band_type, n_samples=samples, sun_irradiance=sun if band_type == 0 else 0.0,
                sky_diffuse_radiance=sky if band_type == 0 else 0.0, sky_lw_radiance=sky if band_type == 1 else 0.0,
                two_sided=True, **zenith_sun(zenith))
    top, bottom = s.run_energy_balance_gpu(**args)
    assert top.dtype == np.float32 and top.shape == (s.n_primitives(),) and bottom.shape == top.shape
    se = check_disc_elements(top, bottom, view, band_type, sky, sun, zenith, samples)

    # The CPU module draws the same random numbers for the same element and
    # sample; its estimates agree element by element.
    ref_scene, _ = disc_scene(cpu.EmbreeSceneManager())
    cpu_args = dict(args)
    cpu_args["sun_irradiance"], cpu_args["sky_diffuse_radiance"] = [args["sun_irradiance"]], [args["sky_diffuse_radiance"]]
    ref_top, ref_bottom = cpu.run_energy_balance_cpu(ref_scene, **cpu_args)
    d = (top[:ELEMENTS].astype(float) - ref_top[:ELEMENTS]) / (math.sqrt(2) * se)
    assert abs(d.mean()) < 3 / math.sqrt(ELEMENTS) and (np.abs(d) < 3).mean() >= 0.95
    np.testing.assert_allclose(bottom, ref_bottom, rtol=1e-4, atol=1e-4)


def test_single_band_shapes_reruns_and_one_sided_runs(vk_scene):
    s = lone_element(vk_scene())
    lw = dict(band_type=1, n_samples=8, sun_irradiance=0.0, sky_diffuse_radiance=0.0, sky_lw_radiance=10.0,
              sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    top, bottom = s.run_energy_balance_gpu(two_sided=False, **lw)
    assert top.shape == (1,) and bottom.shape == (0,) and bottom.dtype == np.float32
    np.testing.assert_allclose(top, math.pi * 10.0, rtol=1e-6)
    # A plain tuple, no "_execution"; no compiler requirements are needed.
    again = s.run_energy_balance_gpu(two_sided=True, **lw)
    assert isinstance(again, tuple) and len(again) == 2
    # Shortwave on a tilted sun, by position and the albedos as a list.
    args = (0, 64, 700.0, 30.0, 0.0, 0.3, 0.2, 0.9, True, [0.4])
    first = s.run_energy_balance_gpu(*args)
    n = np.array([0.3, 0.2, 0.9]) / np.linalg.norm([0.3, 0.2, 0.9])
    np.testing.assert_allclose(first[0], math.pi * 30.0 + 700.0 * n[2], rtol=1e-5)
    second = s.run_energy_balance_gpu(*args)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("band_type", [0, 1])
def test_single_band_on_a_leaf_box_on_a_ground_agrees_with_the_cpu_module(vk_scene, band_type):
    # The run sees the box's hull as a first surface like any other; 256 rays
    # per face make each element's value a mean the CPU module's matches.
    args = dict(band_type=band_type, n_samples=256, sun_irradiance=700.0 if band_type == 0 else 0.0,
                sky_diffuse_radiance=25.0, sky_lw_radiance=300.0, two_sided=True, **zenith_sun(35.0))
    top, bottom = box_on_ground(vk_scene()).run_energy_balance_gpu(**args)
    cpu_args = dict(args, sun_irradiance=[args["sun_irradiance"]], sky_diffuse_radiance=[args["sky_diffuse_radiance"]])
    ref_top, ref_bottom = cpu.run_energy_balance_cpu(box_on_ground(cpu.EmbreeSceneManager()), **cpu_args)
    surfaces = np.r_[0:2, BOX_LEAF_ELEMENTS]  # the hull's elements keep 0 in both
    for gpu, ref in ((top, ref_top), (bottom, ref_bottom)):
        assert not gpu[2:14].any() and not ref[2:14].any()
        assert_paired_agreement(gpu[surfaces], ref[surfaces], min_spread=1.0, sigmas=3.0)


# --- multiband ----------------------------------------------------------------------------------

BANDS = 33  # two dispatches: 32 bands and 1


def wide_transmitter(s, bands=BANDS, roof=False):
    """One small diffuse-transmitter leaf facing up, its optics those of the
    two-band leaf repeated over `bands` bands; with `roof` a black square
    roof 1 m above."""
    rf, rb, t = (np.resize(x, bands).astype(F) for x in (R_FRONT, R_BACK, T_LEAF))
    s.set_num_bands(bands)
    s.upload_spectral_params(np.concatenate([rf, rb, t, np.zeros(bands, F)]))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 3 * bands, surface_id="surface.lambertian")
    s.add_instance(s.add_mesh(F([[0, 0, 0], [0.01, 0, 0], [0, 0.01, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    if roof:
        h = 30.0
        s.add_instance(s.add_mesh(F([[-h, -h, 1], [-h, h, 1], [h, h, 1], [h, -h, 1]]), NO_NORMALS,
                                  I([[0, 1, 2], [0, 2, 3]]), 1))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s, rf, rb, t


@pytest.mark.parametrize("roof", [False, True])
def test_lone_transmitter_absorbs_what_it_neither_reflects_nor_transmits_in_two_blocks(vk_scene, roof):
    s, rf, rb, t = wide_transmitter(vk_scene(), roof=roof)
    sun, sky = np.resize(SUN_E, BANDS).astype(F), np.resize(SKY_L, BANDS).astype(F)
    zenith, samples = 40.0, 64
    res = s.run_energy_balance_multiband_gpu(BANDS, samples, sun, sky, two_sided=True, **zenith_sun(zenith))
    top, sunlit = res["payload"][0], res["payload"][4]
    n = s.n_primitives()
    assert top.shape == (BANDS, n) and sunlit.shape == (n,)
    ex = res["_execution"]
    assert ex["executor"] == "vulkan.ray_query.radiation_field_process" and ex["workflow"] == "radiation_field_process"
    assert ex["field_program_key"] == "vulkan:optical_surface:mesh:constant:128:v1"
    check_lone_transmitter(res["payload"], (rf, rb, t), sun, sky, zenith, samples, roof)


def test_multiband_payload_shapes_and_blocks(vk_scene):
    s, *_ = wide_transmitter(vk_scene())
    n = s.n_primitives()
    sun, sky = np.ones(BANDS, F), np.full(BANDS, 0.1, F)
    payload = s.run_energy_balance_multiband_gpu(BANDS, 4, sun, sky, 0.2, 0.1, 1.0, False)["payload"]
    assert [p.shape for p in payload] == [(BANDS, n), (0, 0), (BANDS, n), (0, 0), (n,), (0, 0), (0, 0), (0, 0),
                                          (0, 0), (n,)]
    assert [p.dtype for p in payload] == [np.float32] * 9 + [np.uint8]
    assert not payload[9].any()
    # Band 32 comes from the second dispatch: the same optics as band 0.
    np.testing.assert_allclose(payload[0][32], payload[0][0], rtol=1e-6)
    assert payload[0][32, 0] > 0.0


def constant_canopy(s):
    canopy_content(s, 30, 7)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    return s


ALL_ELEMENTS = slice(None)


# Scenes of two programs: a constant canopy and a textured canopy (its
# materials through their Property fields); and scenes through media as
# users build them, under a directional sky: a fog layer over a leaf slab
# standing on the ground of a repeated cell, and a fog box inside another,
# both standing on a ground. (scene, program key, extra arguments, the
# elements compared: media hulls are no surfaces, and the mean difference
# within `sigmas` combined standard errors.) Through the fogs both modules
# draw the same numbers and differ by single-precision rounding (the sky
# table's a few 1e-6), which the comparison allows.
@pytest.mark.parametrize("make, key, extra, elements, sigmas, rounding", [
    (constant_canopy, "mesh:constant", {}, ALL_ELEMENTS, 4.0, 1e-7),
    (lambda s: textured_canopy(s, "halves"), "mesh:reconstructed", {}, ALL_ELEMENTS, 4.0, 1e-7),
    (fog_over_leaf_slab, "turbid:reconstructed", dict(sky_directional_table=sky_table()), FOG_SURFACES, 3.0, 1e-5),
    (fog_in_fog, "turbid:reconstructed", dict(sky_directional_table=sky_table()), FOG_SURFACES, 3.0, 1e-5),
], ids=["constant canopy", "textured canopy", "fog over a leaf slab", "fog in a fog"])
def test_multiband_agrees_with_the_cpu_module_element_by_element(vk_scene, make, key, extra, elements, sigmas,
                                                                  rounding):
    args = dict(MULTIBAND_ARGS, two_sided=True, **extra)
    scene = make(vk_scene())
    gpu = scene.run_energy_balance_multiband_gpu(2, **args)
    ref = cpu.run_energy_balance_multiband_cpu(make(cpu.EmbreeSceneManager()), 2, **MULTIBAND_ARGS, **extra)
    assert gpu["_execution"]["field_program_key"] == f"vulkan:optical_surface:{key}:128:v1"
    for k in range(5):
        a, b = gpu["payload"][k], ref["payload"][k]
        if elements is not ALL_ELEMENTS:
            hulls = np.setdiff1d(np.arange(a.shape[-1]), elements)
            assert not a[..., hulls].any() and not b[..., hulls].any()
        assert_paired_agreement(a[..., elements], b[..., elements], min_spread=0.05 if k in (0, 4) else 0.0,
                                sigmas=sigmas, rounding=rounding)
    # Reruns give the same bits.
    again = scene.run_energy_balance_multiband_gpu(2, **args)
    for a, b in zip(gpu["payload"], again["payload"]):
        assert a.tobytes() == b.tobytes()


def test_leaf_absorption_closes_with_the_forward_photon_run(vk_scene):
    # A periodic canopy of 30 one-triangle leaves over a ground, lit by the
    # sun only, the photons launched above it: area x (top + bottom) of each
    # leaf against the power the photons deposit in it (the ground is left
    # out: its underside sees sky here). At 2e6 photons the canopy total
    # carries a relative standard error of about 0.2 %, so 1 % is several.
    s = canopy_content(vk_scene(), 30, 7)
    s.set_measurement_plane(4.0)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    fwd = s.simulate_forward_radiation(1, 1, F([0, 4.0]), 2_000_000, 2, per_leaf=True, prob_sun=1.0, max_depth=100)
    sun = sun_vector(35.0)  # the emitter's: towards the sun
    res = s.run_energy_balance_multiband_gpu(2, 1024, F([1.2, 0.9]), np.zeros(2, F), *sun, True, max_depth=100)
    top, bottom = res["payload"][:2]
    power = ((top.astype(np.float64) + bottom) * s.get_primitive_areas())[:, 2:]
    photons = fwd["leaf"][2:].T.astype(np.float64)
    assert power.shape == photons.shape == (2, 30)
    d = photons - power
    for b in range(2):
        assert abs(d[b].mean()) <= 4 * d[b].std(ddof=1) / math.sqrt(d[b].size), b
        assert power[b].sum() == pytest.approx(photons[b].sum(), rel=0.01)


def test_multiband_through_a_leaf_box_on_a_ground_agrees_with_the_cpu_module(vk_scene):
    # The paths and the sun beams pass through the box's leaves; every leaf
    # element (in the box, and the one above it) and the ground compared with
    # the CPU module's run, 128 rays per face.
    args = dict(MULTIBAND_ARGS, two_sided=True)
    s = box_on_ground(vk_scene())
    gpu = s.run_energy_balance_multiband_gpu(2, **args)
    ref = cpu.run_energy_balance_multiband_cpu(box_on_ground(cpu.EmbreeSceneManager()), 2, **args)
    assert gpu["_execution"]["field_program_key"] == "vulkan:optical_surface:turbid:reconstructed:128:v1"
    surfaces = np.r_[0:2, BOX_LEAF_ELEMENTS]
    for k in range(5):
        a, b = gpu["payload"][k], ref["payload"][k]
        assert not a[..., 2:14].any()  # the hull is no surface
        assert_paired_agreement(a[..., surfaces], b[..., surfaces], min_spread=0.05 if k in (0, 4) else 0.0,
                                sigmas=3.0)
    # Inside the box the sun arrives in part; above it, whole.
    sunlit = gpu["payload"][4]
    assert sunlit[-1] == 1.0 and 0.0 < sunlit[14:-1].mean() < 0.9
    again = s.run_energy_balance_multiband_gpu(2, **args)
    for a, b in zip(gpu["payload"], again["payload"]):
        assert a.tobytes() == b.tobytes()


def leaf_under_black_layer(s, lai):
    """A small horizontal diffuse-transmitter leaf (element 0) under a wide
    black spherical-leaf layer z in [1, 2] of area index `lai`; nothing else."""
    s.set_num_bands(2)
    s.upload_spectral_params(np.concatenate([R_FRONT, R_BACK, T_LEAF]).astype(F))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(F([[0, 0, 0.5], [0.01, 0, 0.5], [0, 0.01, 0.5]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    hull, tris = box((-50.0, -50.0, 1.0), (50.0, 50.0, 2.0))
    s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
    s.set_optical_turbid_media(F([lai]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


@pytest.mark.parametrize("zenith", [30.0, 60.0])
def test_a_leaf_under_a_black_turbid_layer_gets_the_beam_by_beers_law(vk_scene, zenith):
    # Spherical leaves (G = 1/2), no sky: the leaf absorbs the beam that
    # crosses the layer, exp(-G LAI / mu_s) of it; the direct part is the
    # beam before the layer. (The medium's projection is tabulated: a few
    # 1e-4 relative.)
    lai = 2.0
    s = leaf_under_black_layer(vk_scene(), lai)
    top, bottom, direct_top, direct_bottom, sunlit = s.run_energy_balance_multiband_gpu(
        2, 16, SUN_E, np.zeros(2, F), two_sided=True, **zenith_sun(zenith))["payload"][:5]
    mu = math.cos(math.radians(zenith))
    beer = math.exp(-0.5 * lai / mu)
    absorbed = (1 - R_FRONT - T_LEAF) * SUN_E * mu
    np.testing.assert_allclose(direct_top[:, 0], absorbed, rtol=1e-5)
    np.testing.assert_allclose(top[:, 0], absorbed * beer, rtol=1e-3)
    np.testing.assert_allclose(sunlit[0], beer, rtol=1e-3)
    assert not bottom[:, 0].any() and not direct_bottom[:, 0].any()


def leaf_among_fog_boxes(s, boxes, leaf=0.01):
    """A small upward leaf of side `leaf` at the origin (material 1) among
    boxes (lo, hi) of one homogeneous medium (material 0)."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.1, 0.05, 0.5, 0.1, 0.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    for lo, hi in boxes:
        hull, tris = box(lo, hi)
        s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 0))
    s.add_instance(s.add_mesh(F([[0, 0, 0], [leaf, 0, 0], [0, leaf, 0]]), NO_NORMALS, I([[0, 1, 2]]), 1))
    s.set_optical_turbid_media(F([1.0]), I([0]), I([1]), F([0.0]), I([0, -1]))
    s.set_homogeneous_medium(0, 2, 0.0, 0.6, 0.1)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def leaf_in_nested_fog(s, count):
    """A small leaf inside `count` nested boxes of one homogeneous medium."""
    sizes = [1.0 + 0.5 * k for k in range(count)]
    return leaf_among_fog_boxes(s, [((-k, -k, -k), (k, k, k)) for k in sizes])


def test_a_leaf_inside_nine_media_fails_the_run_as_on_the_cpu(vk_scene):
    # More than eight media around one point: no path can be traced, and the
    # run says so rather than returning what it could trace.
    args = dict(n_bands=1, n_samples=4, sun_irradiance=F([1.0]), sky_diffuse_radiance=F([0.1]), sun_dir_x=0.0,
                sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True)
    with pytest.raises(RuntimeError, match="path could not be traced through the scene's media"):
        cpu.run_energy_balance_multiband_cpu(leaf_in_nested_fog(cpu.EmbreeSceneManager(), 9), **args)
    s = leaf_in_nested_fog(vk_scene(), 9)
    with pytest.raises(RuntimeError, match="Vulkan energy balance: a path could not be traced through the scene's "
                                           r"media \(transport error flags 2"):
        s.run_energy_balance_multiband_gpu(**args)
    # Eight are walked through: the sun reaches the leaf through the fog.
    payload = leaf_in_nested_fog(vk_scene(), 8).run_energy_balance_multiband_gpu(**args)["payload"]
    assert 0.0 < payload[4][-1] < 1.0


def fog_stack(s, slabs):
    """A tiny upward leaf at the origin inside a fog box, under `slabs` thin
    fog slabs and then nine narrow fog boxes nested along the vertical. A
    sun beam from the zenith steps once out of the box, twice through each
    slab, then into the nested boxes one by one: inside the ninth (more than
    eight media around one point) its walk fails, after 1 + 2 slabs + 9
    steps. The nested boxes are too narrow for any sky ray to find."""
    boxes = [((-2, -2, -0.5), (2, 2, 0.5))]
    boxes += [((-2, -2, 1 + 0.1 * i), (2, 2, 1.05 + 0.1 * i)) for i in range(slabs)]
    z = 1.5 + 0.1 * slabs
    for k in range(9):
        w = 0.02 + 0.002 * k
        boxes.append(((-w, -w, z + 0.01 * k), (w, w, z + 1 - 0.01 * k)))
    return leaf_among_fog_boxes(s, boxes, leaf=1e-3)


def transport_error_flags(run):
    """The transport error flags a run fails with (0 when it does not fail)."""
    try:
        run()
    except RuntimeError as e:
        found = re.search(r"a path could not be traced through the scene's media \(transport error flags (\d+)", str(e))
        assert found, str(e)
        return int(found.group(1))
    return 0


# (slabs, the beam's last step): the ninth box entered at step 126 of the
# walk's 128, at its last step, or not at all (the walk runs out first).
@pytest.mark.parametrize("slabs, last", [(58, 126), (59, 128), (60, None)])
def test_a_sun_beam_at_the_walk_step_limit_fails_as_on_the_cpu(vk_scene, slabs, last):
    # A walk that enters the ninth box at its last step looks the media up
    # there, as after every step, and fails for the nine media before it
    # fails for the step limit; one that has not reached it fails for the
    # step limit alone (homogeneous media: an error, not a shadow).
    args = dict(n_bands=1, n_samples=2, sun_irradiance=F([1.0]), sky_diffuse_radiance=F([0.0]), sun_dir_x=0.0,
                sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True)
    ref = transport_error_flags(
        lambda: cpu.run_energy_balance_multiband_cpu(fog_stack(cpu.EmbreeSceneManager(), slabs), **args))
    region_overflow, step_limit = 2, 4
    assert bool(ref & region_overflow) == (last is not None) and bool(ref & step_limit) == (last is None), ref
    gpu = transport_error_flags(lambda: fog_stack(vk_scene(), slabs).run_energy_balance_multiband_gpu(**args))
    assert gpu == ref


@pytest.mark.parametrize("material", [0, 1])
def test_absorption_partition_agrees_with_the_cpu_module(vk_scene, material):
    res = transmitter_scene(vk_scene(), partition_material=material).run_energy_balance_multiband_gpu(
        2, two_sided=True, **PARTITION_ARGS)
    assert res["_execution"]["field_program_key"] == "vulkan:optical_surface:mesh:reconstructed:128:v1"
    check_partition_payload(res["payload"], material, cpu)


# --- refusals -----------------------------------------------------------------------------------

def good_multiband(s):
    return s.run_energy_balance_multiband_gpu(2, 8, SUN_E, SKY_L, 0.3, 0.1, 1.0, True)


GOOD_SINGLE = dict(band_type=0, n_samples=8, sun_irradiance=500.0, sky_diffuse_radiance=20.0, sky_lw_radiance=0.0,
                   sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=1.0, two_sided=True)
NAN = float("nan")


# (run, changed arguments, error, message): each refused before any device work.
REFUSALS = [
    ("multi", dict(sun_irradiance=F([1.0, 2.0, 3.0])), ValueError, "sun and sky arrays must match n_bands"),
    ("multi", dict(sky_diffuse_radiance=F([1.0])), ValueError, "sun and sky arrays must match n_bands"),
    ("multi", dict(sky_directional_table=np.ones(2 * 512, F)), RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    ("multi", dict(sky_directional_table=np.ones((3, 16, 32), F)), RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    ("multi", dict(sun_irradiance=F([1.0, NAN])), ValueError, "sun_irradiance must be finite"),
    ("multi", dict(sky_diffuse_radiance=F([np.inf, 0.1])), ValueError, "sky_diffuse_radiance must be finite"),
    ("multi", dict(sky_directional_table=np.full((2, 16, 32), NAN)), ValueError, "sky_directional_table must be finite"),
    ("multi", dict(sw_reflectance=F([0.1, NAN]), sw_back_reflectance=F([0.1, 0.1]), sw_transmittance=F([0.0, 0.0])),
     ValueError, "sw_reflectance must be finite"),
    ("multi", dict(sw_reflectance=F([0.1, 0.2])), ValueError, "split optics must have bands"),
    ("multi", dict(sw_albedos=F([0.1])), ValueError, "albedos must have bands"),
    ("multi", dict(n_bands=0), ValueError, "n_bands must be positive"),
    # A band past the scene's two would read other spectral rows.
    ("multi", dict(n_bands=3, sun_irradiance=F([1.0, 2.0, 3.0]), sky_diffuse_radiance=F([0.1, 0.1, 0.1])),
     ValueError, r"n_bands \(3\) exceeds the scene's band count \(2\)"),
    ("multi", dict(max_depth=0), ValueError, "max_depth must be positive"),
    ("multi", dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0), ValueError, "sun direction must be non-zero"),
    ("single", dict(sun_irradiance=NAN), ValueError, "sun_irradiance must be finite"),
    ("single", dict(sky_diffuse_radiance=np.inf), ValueError, "sky_diffuse_radiance must be finite"),
    ("single", dict(band_type=1, sky_lw_radiance=NAN), ValueError, "sky_lw_radiance must be finite"),
    ("single", dict(sw_albedos=F([NAN])), ValueError, "sw_albedos must be finite"),
    ("single", dict(sw_albedos=F([0.1, 0.2])), ValueError, "albedos must have bands"),
    ("single", dict(band_type=2), ValueError, "band_type must be 0 or 1"),
    ("single", dict(n_samples=0), ValueError, "n_samples must be positive"),
    ("single", dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0), ValueError, "sun direction must be non-zero"),
]


@pytest.mark.parametrize("run, change, error, message", REFUSALS)
def test_refusals_name_the_input_and_change_nothing(vk_scene, run, change, error, message):
    s = transmitter_scene(vk_scene())
    before_multi, before_single = good_multiband(s), s.run_energy_balance_gpu(**GOOD_SINGLE)
    if run == "multi":
        args = dict(n_bands=2, n_samples=8, sun_irradiance=SUN_E, sky_diffuse_radiance=SKY_L, sun_dir_x=0.3,
                    sun_dir_y=0.1, sun_dir_z=1.0, two_sided=True)
        args.update(change)
        with pytest.raises(error, match=message):
            s.run_energy_balance_multiband_gpu(**args)
    else:
        with pytest.raises(error, match=message):
            s.run_energy_balance_gpu(**dict(GOOD_SINGLE, **change))
    # The next runs give the bits of the runs before.
    for a, b in zip(before_multi["payload"], good_multiband(s)["payload"]):
        assert a.tobytes() == b.tobytes()
    for a, b in zip(before_single, s.run_energy_balance_gpu(**GOOD_SINGLE)):
        assert a.tobytes() == b.tobytes()


def test_scenes_the_runs_refuse(vk_scene):
    # Unbuilt: both runs say so (the multiband run after its Field-program gate).
    s = vk_scene()
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(F([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    with pytest.raises(RuntimeError, match="build the scene before energy-balance transport"):
        s.run_energy_balance_gpu(**GOOD_SINGLE)
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    with pytest.raises(RuntimeError, match="build the scene before energy-balance transport"):
        good_multiband(s)
    # Without compiler requirements the multiband run is a Field-program
    # mismatch; the single-band run needs none.
    s = lone_element(vk_scene())
    with pytest.raises(RuntimeError, match="Field program requirement mismatch: native scene has no compiler Field "
                                           "requirements. No fallback was performed."):
        good_multiband(s)
    assert s.run_energy_balance_gpu(**GOOD_SINGLE)[0].shape == (1,)
    # A float64 table of the right shape is cast and replaces the isotropic
    # sky; it covers the upper hemisphere only, so the back face gets nothing.
    s = transmitter_scene(vk_scene())
    res = s.run_energy_balance_multiband_gpu(2, 8, SUN_E, SKY_L, 0.3, 0.1, 1.0, True,
                                             sky_directional_table=np.full((2, 16, 32), 0.05))
    mu = 1.0 / math.sqrt(1.1)
    np.testing.assert_allclose(res["payload"][0][:, 0], (1 - R_FRONT - T_LEAF) * (SUN_E * mu + math.pi * 0.05),
                               rtol=1e-5)
    assert not res["payload"][1].any()
