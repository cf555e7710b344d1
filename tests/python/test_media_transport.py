"""simulate_cpu through optical media against closed-form physics: Beer's law
and the hotspot in a turbid leaf slab, Kirchhoff's law for an absorbing
homogeneous slab and for leaves in an isothermal enclosure, and white furnaces for non-absorbing leaves and a
homogeneous scatterer; results independent of the thread count, and paths
the run cannot trace reported as BackendFeatureUnavailableError."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu
from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError

from cpu_affinity import run_on_cpus
from media_scenes import (LAYER_LAI, SUN, F, check_isothermal_image, fluorescence_slab, image_mean_within,
                          isothermal_enclosure, layered_fluorescence_slab, layered_slab, nested_boxes_scene,
                          slab_scene)
from plane_scenes import planck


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
    lai, e = LAYER_LAI, 2.0
    s = layered_slab(e)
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


@pytest.mark.parametrize("view_zenith", [0.0, 60.0])
@pytest.mark.parametrize("leaves, source, surface", [
    ("turbid", "material", "surface.diffuse_transmitter"),  # leaves met from below
    ("turbid", "held", "surface.diffuse_transmitter"),      # the region's state alone makes them emit
    ("turbid", "held", "surface.lambertian"),
    ("mesh", "material", "surface.diffuse_transmitter"),
    ("mesh", "held", "surface.lambertian"),                 # per-primitive emissivity, not the material's
    ("mix", "material", "surface.diffuse_transmitter"),
    ("mix", "held", "surface.diffuse_transmitter"),
    ("mix", "published", "surface.diffuse_transmitter"),    # only what the primitives and the region hold
])
def test_isothermal_enclosure_reads_the_black_body_at_every_angle(leaves, source, surface, view_zenith):
    # Ground, leaves and sky at one temperature: whatever the emissivities,
    # every surface that emits e B and reflects the 1 - e it does not emit
    # (on either face, whatever gives its temperature) leaves B everywhere.
    a = math.radians(view_zenith)
    s = cpu.EmbreeSceneManager()
    black_body = isothermal_enclosure(s, leaves, source, leaf_surface=surface, view=(math.sin(a), 0.0, math.cos(a)))
    check_isothermal_image(cpu.simulate_cpu(s, spp=256, outputs=("radiance", "standard_error")), black_body)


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
    s, expected = layered_fluorescence_slab()
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    image_mean_within(res, expected)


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
