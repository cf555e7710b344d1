"""simulate_cpu through optical media against closed-form physics: Beer's law
and the hotspot in a turbid leaf slab, Kirchhoff's law for an absorbing
homogeneous slab, and white furnaces for non-absorbing leaves and a
homogeneous scatterer; results independent of the thread count, and paths
the run cannot trace reported as BackendFeatureUnavailableError."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu
from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError

from cpu_affinity import run_on_cpus

F = np.float32
CELL = 4.0
SHA = "0" * 64
SPHERICAL = 0
H, C, K = 6.62607015e-34, 299792458.0, 1.380649e-23
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP4 = np.tile(F([0, 0, 1]), (4, 1))
NO_NORMALS = np.zeros((0, 3), F)


def planck(wavelength_nm, temperature):
    lam = wavelength_nm * 1e-9
    return 2 * H * C * C / lam**5 / math.expm1(H * C / (lam * K * temperature)) * 1e-9


def box(lo, hi):
    """A closed box with outward-facing triangles."""
    v = np.array([[(lo, hi)[x][0], (lo, hi)[y][1], (lo, hi)[z][2]]
                  for z in (0, 1) for y in (0, 1) for x in (0, 1)], F)
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    return v, np.array([t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))], np.int32)


def ortho_camera(view, size):
    """An orthographic camera looking along -view at the cell centre."""
    z = np.asarray(view, float) / np.linalg.norm(view)
    x = np.cross([0.0, 1.0, 0.0], z)
    x = x / np.linalg.norm(x) if np.linalg.norm(x) > 1e-6 else np.array([1.0, 0.0, 0.0])
    y = np.cross(z, x)
    t = np.array([CELL / 2, CELL / 2, 0.0]) + 10 * z
    m = np.eye(4)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = x, y, z, t
    return dict(type=0, width=size, height=size, ortho_w=CELL / 2, ortho_h=CELL / 2,
                cam_xform=m.reshape(-1).astype(F))


def slab_scene(sun, irradiance, sky, leaf=(0.0, 0.0), lai=2.0, leaf_length=0.0, ground=1.0,
               homogeneous=None, view=(0, 0, 1), size=8, periodic=True, thermal=None):
    """A white (or given) Lambertian ground filling the cell at z = 0 under a
    slab z in [0.2, 1.2] that fills the cell: turbid spherical leaves of
    reflectance and transmittance `leaf` on both faces (area index `lai`), or
    a homogeneous medium given as per-band (absorption, scattering, g,
    source) lists. One band per entry of `sky`. thermal = (wavelengths,
    ground temperature, leaf temperature) switches on thermal mode, where
    each material's first block is its emissivity."""
    bands = len(sky)
    r, t = (F(leaf[0]), F(leaf[1]))
    blocks = [np.full(bands, ground, F), np.full(bands, r, F), np.full(bands, r, F), np.full(bands, t, F),
              np.full(bands, irradiance, F), F(sky)]
    if homogeneous is not None:
        blocks += [F(b) for b in homogeneous]
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(bands)
    if thermal is not None:
        s.set_thermal_mode(True, list(thermal[0]))
    s.upload_spectral_params(np.concatenate(blocks).astype(F))
    temperatures = thermal[1:] if thermal is not None else (0.0, 0.0)
    s.add_material(14, 0, scalar_params=[0, 0, temperatures[0], 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, bands, scalar_params=[0, 0, temperatures[1], 0, 0, 0, 0, 0],
                   surface_id="surface.diffuse_transmitter")
    if periodic:
        ground_v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
        s.add_instance(s.add_mesh(ground_v, UP4, QUAD, 0))
        lo, hi = (0.0, 0.0, 0.2), (CELL, CELL, 1.2)
    else:
        lo, hi = (-2.0, -2.0, 0.2), (CELL + 2, CELL + 2, 1.2)
    hull, tris = box(lo, hi)
    s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
    s.set_optical_turbid_media(F([lai / (hi[2] - lo[2])]), np.int32([SPHERICAL]), np.int32([1]),
                               F([leaf_length]), np.int32([-1, 0]))
    if homogeneous is not None:
        majorant = float(np.max(np.float32(homogeneous[0]) + np.float32(homogeneous[1])))
        s.set_homogeneous_medium(0, 6 * bands, 0.0, majorant, float(np.max(homogeneous[1])))
    s.set_emitter(0, F(sun), 4 * bands)
    s.set_sky(5 * bands)
    if periodic:
        s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(**ortho_camera(view, size))
    s.build()
    workflow, models = ("thermal_surface", 4) if thermal is not None else ("optical_surface", 1)
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1, SHA)
    return s


def image_mean_within(result, expected, sigmas=4.0):
    img = result["payload"].astype(np.float64)
    se = result["standard_error"].astype(np.float64)
    pooled = np.sqrt(np.sum(se**2, axis=(0, 1))) / (img.shape[0] * img.shape[1])
    mean = img.mean(axis=(0, 1))
    assert np.all(pooled > 0)
    assert np.all(np.abs(mean - expected) <= sigmas * pooled), (mean, expected, pooled)
    return img, se


SUN_ZENITH = math.radians(30)
SUN = (math.sin(SUN_ZENITH), 0.0, math.cos(SUN_ZENITH))


def test_black_leaf_slab_follows_beers_law_both_ways_at_nadir():
    # Black leaves without size: the ground is seen through exp(-G LAI / mu)
    # on the way down and lit through exp(-G LAI / mu_s), G = 1/2.
    lai, e = 2.0, 2.0
    s = slab_scene(SUN, e, [0.0], lai=lai)
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    mu = SUN[2]
    expected = e * mu / math.pi * math.exp(-0.5 * lai * (1 / mu + 1))
    image_mean_within(res, expected)


def test_black_leaf_layers_sharing_a_face_follow_beers_law_as_one_slab():
    # Two layers of black leaves, LAI 0.5 on z in [0.2, 0.7] and LAI 1.5 on
    # [0.7, 1.2], meet on the face z = 0.7: the camera and the sun cross both
    # faces there at once, and the ground is seen and lit through the summed
    # leaf area, exp(-G LAI (1/mu_s + 1)) with G = 1/2.
    lai, e = (0.5, 1.5), 2.0
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(F([1.0, 0.0, 0.0, 0.0, e, 0.0]))  # ground, leaf R, Rb, T, sun, sky
    s.add_material(14, 0, surface_id="surface.lambertian")
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
    for k, (lo, hi) in enumerate([(0.2, 0.7), (0.7, 1.2)]):
        s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
        hull, tris = box((0.0, 0.0, lo), (CELL, CELL, hi))
        s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, k + 1))
    s.set_optical_turbid_media(F([lai[0] / 0.5, lai[1] / 0.5]), np.int32([SPHERICAL] * 2), np.int32([1, 1]),
                               F([0.0, 0.0]), np.int32([-1, 0, 1]))
    s.set_emitter(0, F(SUN), 4)
    s.set_sky(5)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(**ortho_camera((0, 0, 1), 8))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    mu = SUN[2]
    image_mean_within(res, e * mu / math.pi * math.exp(-0.5 * sum(lai) * (1 / mu + 1)))


def test_hotspot_looking_along_the_sun_leaves_a_single_attenuation():
    # With leaves of finite size, the ground point the camera sees through the
    # gaps along the sun direction is lit through the same gaps.
    lai, e = 2.0, 2.0
    s = slab_scene(SUN, e, [0.0], lai=lai, leaf_length=0.1, view=SUN)
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    mu = SUN[2]
    image_mean_within(res, e * mu / math.pi * math.exp(-0.5 * lai / mu))
    # Without leaf size the same view sees the ground twice attenuated.
    s = slab_scene(SUN, e, [0.0], lai=lai, leaf_length=0.0, view=SUN)
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    image_mean_within(res, e * mu / math.pi * math.exp(-lai / mu))


def test_black_leaves_emit_planck_and_hide_the_ground_by_beers_law():
    # Thermal mode, black leaves at 300 K over a black ground at 250 K: the
    # nadir view sees the leaves where it collides, the ground through the gaps.
    wavelengths, lai = [8000.0, 11000.0], 2.0
    s = slab_scene((0.3, 0.2, 0.9), 0.0, [0.0, 0.0], leaf=(1.0, 0.0), lai=lai, thermal=(wavelengths, 250.0, 300.0))
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    gap = math.exp(-0.5 * lai)
    image_mean_within(res, np.array([planck(w, 300.0) * (1 - gap) + planck(w, 250.0) * gap for w in wavelengths]))


def fluorescence_slab(lai):
    """Black leaves over a black ground, no light: only fluorescence is seen.
    Instance 0 is the ground, instance 1 the leaf region."""
    s = slab_scene(SUN, 0.0, [0.0, 0.0], leaf=(0.0, 0.0), lai=lai, ground=0.0)
    s.set_sif_only_mode(True)
    s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


@pytest.mark.parametrize("source", [(0.0, 0.0), (0.8, 2.5)])
def test_uniformly_fluorescing_black_leaves_glow_like_an_emitting_slab(source):
    # Each leaf area emits S isotropically and absorbs all it meets: at nadir
    # the slab radiates S (1 - exp(-G LAI)), G = 1/2. The ground's own entry
    # is not a leaf region and must never show.
    lai = 2.0
    s = fluorescence_slab(lai)
    s.set_instance_sif_spectra(F([50.0, source[0], 50.0, source[1]]), 2)  # [band][instance]
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    expected = np.array(source) * (1 - math.exp(-0.5 * lai))
    if source == (0.0, 0.0):
        assert np.all(res["payload"] == 0.0)
    else:
        image_mean_within(res, expected)


def test_fluorescence_follows_the_instance_grid_cell_of_each_collision():
    # Two grid layers of LAI 1 each: the upper layer's source shows through
    # its own emission, the lower one's through the upper layer's gaps. The
    # sunlit correction adds nothing without a hotspot (leaves of no size).
    lai, top, bottom = 2.0, (1.5, 0.2), (0.3, 3.0)
    s = fluorescence_slab(lai)
    bands, instances, cells = 2, 2, 2
    s.set_instance_sif_spectra(F([9.0, 9.0, 9.0, 9.0]), bands)
    joint = np.zeros((bands, instances, cells), F)  # one orientation bin
    joint[:, 1, 0], joint[:, 1, 1] = bottom, top
    s.set_instance_sif_source_fields(
        np.zeros(bands * cells * instances, F), np.zeros(bands * instances, F), joint.reshape(-1),
        np.full(bands * cells * instances, 5.0, F), F([0, 0, 0, 0, 0, 0.2]), F([CELL, CELL, 1, CELL, CELL, 1.2]),
        np.int32([1, 1, 1, 1, 1, 2]), bands, cells, 1, 1)
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    layer = 1 - math.exp(-0.5 * lai / 2)
    image_mean_within(res, np.array(top) * layer + np.array(bottom) * (1 - layer) * layer)


def test_white_furnace_with_non_absorbing_leaves():
    sky = [0.7, 1.3]
    s = slab_scene((0.3, 0.2, 0.9), 0.0, sky, leaf=(0.55, 0.45), lai=2.0, leaf_length=0.05, size=6)
    res = cpu.simulate_cpu(s, spp=256, max_depth=1000, outputs=("radiance", "standard_error"))
    img, se = image_mean_within(res, np.array(sky))
    assert np.all(np.abs(img - sky) <= 5 * se)


def test_white_furnace_with_a_homogeneous_scatterer():
    # Absorption 0, scattering of optical depth 1.5 and 0.6, forward-peaked
    # and isotropic: every photon leaves again, only in another direction.
    sky = [0.7, 1.3]
    medium = ([0.0, 0.0], [1.5, 0.6], [0.6, 0.0], [0.0, 0.0])
    s = slab_scene((0.3, 0.2, 0.9), 0.0, sky, homogeneous=medium, size=6)
    res = cpu.simulate_cpu(s, spp=256, max_depth=1000, outputs=("radiance", "standard_error"))
    img, se = image_mean_within(res, np.array(sky))
    assert np.all(np.abs(img - sky) <= 5 * se)


@pytest.mark.parametrize("depths", [[0.7, 40.0]])
def test_absorbing_homogeneous_slab_is_beer_plus_planck_and_black_when_thick(depths):
    # Radiance through an absorbing slab of temperature T in front of a
    # background Lb: Lb exp(-tau) + B(T) (1 - exp(-tau)); B(T) when thick.
    temperature, wavelengths = 300.0, [8000.0, 11000.0]
    absorption = [tau / 1.0 for tau in depths]  # the slab is 1 thick
    planck_b = [planck(w, temperature) for w in wavelengths]
    background = [3.0 * b for b in planck_b]
    medium = (absorption, [0.0, 0.0], [0.0, 0.0], [a * b for a, b in zip(absorption, planck_b)])
    s = slab_scene((0, 0, 1), 0.0, background, homogeneous=medium, periodic=False, size=4)
    res = cpu.simulate_cpu(s, spp=2, max_depth=8)
    expected = [lb * math.exp(-tau) + b * -math.expm1(-tau) for lb, b, tau in zip(background, planck_b, depths)]
    np.testing.assert_allclose(res["payload"].astype(np.float64), np.broadcast_to(expected, (4, 4, 2)), rtol=1e-4)
    assert expected[1] == pytest.approx(planck_b[1], rel=1e-12)


def test_homogeneous_blocks_beyond_the_spectral_table_are_refused_before_the_run():
    s = slab_scene((0, 0, 1), 0.0, [1.0], homogeneous=([0.5], [0.0], [0.0], [0.0]), periodic=False, size=2)
    s.set_homogeneous_medium(0, 8, 0.0, 0.5, 0.0)  # four blocks from 8 need 12 values; the table holds 10
    with pytest.raises(ValueError, match="homogeneous medium 0 spectral offset lies beyond the spectral parameter"):
        cpu.simulate_cpu(s, spp=1)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
@pytest.mark.parametrize("homogeneous", [None, ([0.1, 0.0], [1.0, 0.8], [0.3, -0.2], [0.0, 0.0])])
def test_images_do_not_depend_on_the_thread_count(homogeneous):
    s = slab_scene(SUN, 1.5, [0.4, 0.6], leaf=(0.4, 0.3), lai=3.0, leaf_length=0.1, homogeneous=homogeneous,
                   size=6)
    cpus = sorted(os.sched_getaffinity(0))
    run = lambda: cpu.simulate_cpu(s, spp=4, max_depth=50, outputs=("radiance", "event_aov"))
    one = run_on_cpus({cpus[0]}, run)
    many = run_on_cpus(set(cpus), run)
    np.testing.assert_array_equal(one["payload"], many["payload"])
    for component, image in one["event_aov"].items():
        np.testing.assert_array_equal(image, many["event_aov"][component])


def nested_boxes_scene(count, homogeneous_media, overlapping_leaves=False):
    """A camera inside `count` nested boxes of one medium (homogeneous or
    leaves), optionally with a leaf medium overlapping them."""
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.5, 0.0, 0.5, 0.1, 0.0, 0.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    hull, tris = box((-1, -1, -1), (1, 1, 1))
    mesh = s.add_mesh(hull, NO_NORMALS, tris, 0)
    scales = [1.0 + 0.5 * k for k in range(count)]
    s.add_instances_xform(mesh, np.stack([F([k, 0, 0, 0, 0, k, 0, 0, 0, 0, k, 0]) for k in scales]))
    if overlapping_leaves:
        hull, tris = box((-0.5, -0.5, -3), (0.5, 0.5, 0.5))
        s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
    s.set_optical_turbid_media(F([1.0, 4.0]), np.int32([SPHERICAL, SPHERICAL]), np.int32([1, 1]), F([0.0, 0.0]),
                               np.int32([0, 1]))
    if homogeneous_media:
        s.set_homogeneous_medium(0, 2, 0.0, 0.6, 0.1)
    s.set_sky(6)
    s.set_sensor(0, 2, 2, 0.2, 0.2, F([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


@pytest.mark.parametrize("count, overlapping, flags", [
    (9, False, 2),    # nine regions contain the camera: the region list overflows
    (1, True, 8),     # a leaf medium inside a homogeneous one
])
def test_untraceable_paths_with_homogeneous_media_fail_the_run(count, overlapping, flags):
    s = nested_boxes_scene(count, True, overlapping)
    with pytest.raises(BackendFeatureUnavailableError) as info:
        cpu.simulate_cpu(s, spp=2, max_depth=16)
    assert info.value.native_error_flags == flags


def test_untraceable_paths_in_leaf_media_end_quietly():
    s = nested_boxes_scene(9, False)
    res = cpu.simulate_cpu(s, spp=2, max_depth=16)
    assert np.all(np.isfinite(res["payload"]))
