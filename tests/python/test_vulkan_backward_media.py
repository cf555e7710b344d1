"""simulate_backward of _engine_vk through optical media on lavapipe:
Beer's law through an absorbing slab over a Lambertian floor against the
closed form, an emitting slab against Beer plus Planck, a scattering slab,
turbid leaf canopies (hotspot, thermal) and a canopy under a fog layer
against _engine_cpu.simulate_cpu, Beer's law through fog and black leaves in
series, paths the run cannot trace reported as BackendFeatureUnavailableError
(images and BRF, fog overlapping leaves), and the media it refuses."""
import math

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError

import media_scenes
from media_scenes import CELL, F, QUAD, SHA, SPHERICAL, UP4
from plane_scenes import assert_agree, planck

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe


def box(lo, hi):
    """The media scenes' closed box with a normal per vertex (a medium
    boundary does not shade, but the GPU run wants normals)."""
    v, tris = media_scenes.box(lo, hi)
    return v, np.tile(F([0, 0, 1]), (len(v), 1)), tris


def sun_vector(zenith_deg, azimuth_deg=20.0):
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return F([math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), math.cos(z)])


def slab_scene(s, medium, ground, irradiance, sky, sun_zenith, size=8):
    """A Lambertian floor filling the periodic CELL x CELL cell at z = 0 under
    a slab z in [0.2, 1.2] of homogeneous medium (per-band absorption,
    scattering, g and source lists) that fills the cell; one band per entry
    of `ground`; a nadir orthographic camera over the cell centre."""
    bands = len(ground)
    blocks = [F(ground), F(irradiance), F(sky)] + [F(b) for b in medium]
    s.set_num_bands(bands)
    s.upload_spectral_params(np.concatenate(blocks).astype(F))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")  # the slab's boundary
    floor = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(floor, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    hull, normals, tris = box((0.0, 0.0, 0.2), (CELL, CELL, 1.2))
    s.add_instance(s.add_mesh(hull, normals, tris, 1), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([0.0]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
    majorant = float(np.max(F(medium[0]) + F(medium[1])))
    s.set_homogeneous_medium(0, 3 * bands, 0.0, majorant, float(np.max(medium[1])))
    s.set_emitter(0, sun_vector(sun_zenith), bands)
    s.set_sky(2 * bands)
    s.set_repetitive(1000, CELL, CELL)
    xf = F([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1])
    s.set_sensor(0, size, size, CELL, CELL, xf)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def test_absorbing_slab_over_a_lambertian_floor_follows_beers_law(vulkan_context, vulkan_shader):
    # The floor sees the sun through 1 / cos(s) of the unit-thick slab and
    # the sky through every slant, and the camera sees the floor through the
    # slab once more: r exp(-tau) (E cos s exp(-tau / cos s) / pi + 2 E3(tau) L).
    ground, irradiance, sky, zenith = [0.4, 0.7], [1.5, 0.8], [0.2, 0.1], 40.0
    tau = [0.3, 1.2]
    medium = (tau, [0.0, 0.0], [0.0, 0.0], [0.0, 0.0])
    s = slab_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), medium, ground, irradiance, sky, zenith)
    res = s.simulate_backward(spp=32, max_depth=4, outputs=("radiance", "standard_error", "event_aov"))
    cos_s = math.cos(math.radians(zenith))
    expected = np.array([r * math.exp(-t) * (e * cos_s * math.exp(-t / cos_s) / math.pi +
                                            float(media_scenes.diffuse_transmittance(t)[0]) * l)
                         for r, e, l, t in zip(ground, irradiance, sky, tau)])
    img, se = res["payload"].astype(np.float64), res["standard_error"].astype(np.float64)
    assert img.shape == (8, 8, 2)
    # The sun term has no variance: the surface events equal it in every pixel
    # (within the 2e-4 steps that the sun's walk takes past cell walls).
    sun_term = [r * math.exp(-t) * e * cos_s * math.exp(-t / cos_s) / math.pi
                for r, e, t in zip(ground, irradiance, tau)]
    np.testing.assert_allclose(res["event_aov"]["surface"], np.broadcast_to(sun_term, img.shape), rtol=2e-3)
    pooled = np.sqrt(np.sum(se**2, axis=(0, 1))) / 64
    assert np.all(pooled > 0)
    assert np.all(np.abs(img.mean(axis=(0, 1)) - expected) <= 3 * pooled), (img.mean(axis=(0, 1)), expected)
    assert np.mean(np.abs(img - expected) <= 3 * se + 1e-6) >= 0.95
    assert res["_execution"]["executor"] == "vulkan.ray_query.optical_backward"


@pytest.mark.parametrize("depths", [[0.05, 0.7], [3.0, 40.0]])
def test_emitting_slab_is_beer_plus_planck_and_black_when_thick(vulkan_context, vulkan_shader, depths):
    # Thermal mode, nothing but a unit-thick absorbing slab of temperature T
    # wider than the view in front of a sky Lb: Lb e^-tau + B(T) (1 - e^-tau).
    temperature, wavelengths = 300.0, [8000.0, 11000.0]
    planck_b = [planck(w, temperature) for w in wavelengths]
    background = [3.0 * b for b in planck_b]
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_num_bands(2)
    s.set_thermal_mode(True, wavelengths)
    medium = [depths, [0.0, 0.0], [0.0, 0.0], [a * b for a, b in zip(depths, planck_b)]]
    s.upload_spectral_params(np.concatenate([F(background)] + [F(b) for b in medium]).astype(F))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")  # the slab's boundary
    hull, normals, tris = box((-2.0, -2.0, 0.2), (CELL + 2, CELL + 2, 1.2))
    s.add_instance(s.add_mesh(hull, normals, tris, 0), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([0.0]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([0]))
    s.set_homogeneous_medium(0, 2, 0.0, max(depths), 0.0)
    s.set_emitter(0, F([0, 0, 1]), 0)
    s.set_sky(0)
    s.set_sensor(0, 4, 4, CELL, CELL, F([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 8, 3, False, 1, SHA)
    res = s.simulate_backward(spp=2, max_depth=8)
    expected = [lb * math.exp(-t) + b * -math.expm1(-t) for lb, b, t in zip(background, planck_b, depths)]
    np.testing.assert_allclose(res["payload"].astype(np.float64), np.broadcast_to(expected, (4, 4, 2)), rtol=1e-4)


def test_scattering_slab_agrees_with_the_cpu_module(vulkan_context, vulkan_shader):
    # Absorbing, forward- and back-scattering bands: paths carry one hero
    # band from their first collision on, over two band groups.
    medium = ([0.1, 0.3, 0.0, 0.2, 0.05], [0.9, 0.5, 1.4, 0.3, 0.7], [0.6, -0.3, 0.0, 0.8, 0.2], [0.0] * 5)
    ground, irradiance, sky = [0.3, 0.5, 0.2, 0.6, 0.4], [1.2, 0.9, 1.0, 0.7, 1.1], [0.1, 0.2, 0.05, 0.15, 0.1]
    spp = 32
    build = lambda s: slab_scene(s, medium, ground, irradiance, sky, 35.0, size=6)
    gpu = build(vk.VulkanSceneManager(vulkan_context, vulkan_shader)).simulate_backward(
        spp=spp, max_depth=12, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(build(cpu.EmbreeSceneManager()), spp=spp, max_depth=12,
                           outputs=("radiance", "standard_error"))
    assert gpu["payload"].shape == (6, 6, 5)
    assert np.all(gpu["standard_error"] > 0) and np.all(ref["standard_error"] > 0)
    assert_agree(gpu, ref, min_spread=0.0)  # a uniform slab: the image is flat but for noise


def leaf_slab_scene(s, lai, leaf, leaf_length, sun_zenith, view=(0.0, 0.0, 1.0), size=6, thermal=None, fog=None,
                    ground=(0.3, 0.2), instance_thermal=None):
    """A Lambertian floor (reflectance `ground`) filling the periodic cell
    under a slab z in [0.2, 1.2] of turbid spherical leaves (area index `lai`,
    reflectance and transmittance `leaf` per band, both faces alike); an
    orthographic camera looking along -view at the cell centre. thermal =
    (wavelengths, ground and leaf temperature) switches on thermal mode, where
    each material's first block is its emissivity. fog = (lo, hi, medium) adds
    a box of homogeneous medium (per-band absorption, scattering, g and source
    lists); instance_thermal = (sunlit, shaded, fraction, emissivity) holds the
    leaves' thermal state for every instance."""
    bands = len(leaf[0])
    ground, irradiance, sky = list(ground)[:bands], [1.4, 0.9][:bands], [0.15, 0.3][:bands]
    s.set_num_bands(bands)
    if thermal is not None:
        s.set_thermal_mode(True, list(thermal[0]))
    blocks = [F(ground), F(leaf[0]), F(leaf[0]), F(leaf[1]), F(irradiance), F(sky)]
    if fog is not None:
        blocks += [F(b) for b in fog[2]]
    s.upload_spectral_params(np.concatenate(blocks).astype(F))
    temperatures = thermal[1:] if thermal is not None else (0.0, 0.0)
    s.add_material(14, 0, scalar_params=[0, 0, temperatures[0], 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, bands, scalar_params=[0, 0, temperatures[1], 0, 0, 0, 0, 0],
                   surface_id="surface.diffuse_transmitter")
    floor = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(floor, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    hull, normals, tris = box((0.0, 0.0, 0.2), (CELL, CELL, 1.2))
    s.add_instance(s.add_mesh(hull, normals, tris, 1), 0.0, 0.0, 0.0)
    if fog is None:
        s.set_optical_turbid_media(F([lai]), np.int32([SPHERICAL]), np.int32([1]), F([leaf_length]),
                                   np.int32([-1, 0]))
    else:
        s.add_material(14, 0, surface_id="surface.diffuse_transmitter")  # the fog's boundary
        hull, normals, tris = box(fog[0], fog[1])
        s.add_instance(s.add_mesh(hull, normals, tris, 2), 0.0, 0.0, 0.0)
        s.set_optical_turbid_media(F([lai, 0.0]), np.int32([SPHERICAL, SPHERICAL]), np.int32([1, 1]),
                                   F([leaf_length, 0.0]), np.int32([-1, 0, 1]))
        absorption, scattering = F(fog[2][0]), F(fog[2][1])
        s.set_homogeneous_medium(1, 6 * bands, 0.0, float(np.max(absorption + scattering)), float(np.max(scattering)))
    if instance_thermal is not None:
        s.set_instance_turbid_thermal_state(*(np.full(3 if fog is not None else 2, v, F) for v in instance_thermal))
    s.set_emitter(0, sun_vector(sun_zenith), 4 * bands)
    s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    z = np.asarray(view, float) / np.linalg.norm(view)
    x = np.cross([0.0, 1.0, 0.0], z)
    x = x / np.linalg.norm(x) if np.linalg.norm(x) > 1e-6 else np.array([1.0, 0.0, 0.0])
    y = np.cross(z, x)
    m = np.eye(4)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = x, y, z, np.array([CELL / 2, CELL / 2, 0.0]) + 10 * z
    s.set_sensor(0, size, size, CELL / 2, CELL / 2, m.reshape(-1).astype(F))
    s.build()
    workflow, models = ("thermal_surface", 4) if thermal is not None else ("optical_surface", 1)
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1, SHA)
    return s


@pytest.mark.parametrize("view, thermal", [
    ((0.0, 0.0, 1.0), None),
    ((0.3, 0.2, 0.9), None),  # near the sun: the hotspot
    ((0.0, 0.0, 1.0), ([8000.0, 11000.0], 295.0, 305.0)),
])
def test_turbid_canopy_agrees_with_the_cpu_module(vulkan_context, vulkan_shader, view, thermal):
    spp = 32
    build = lambda s: leaf_slab_scene(s, 2.5, ([0.45, 0.08], [0.4, 0.05]), 0.05, 30.0, view=view, thermal=thermal)
    gpu = build(vk.VulkanSceneManager(vulkan_context, vulkan_shader)).simulate_backward(
        spp=spp, max_depth=12, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(build(cpu.EmbreeSceneManager()), spp=spp, max_depth=12,
                           outputs=("radiance", "standard_error"))
    assert_agree(gpu, ref)


FOG_ABOVE = (0.0, 0.0, 1.5), (CELL, CELL, 2.5)  # a fog layer over the canopy, filling the cell
FOG = ([0.1, 0.3], [0.5, 0.2], [0.6, -0.2])  # absorption, scattering, g


@pytest.mark.parametrize("thermal", [False, True])
def test_canopy_under_a_fog_layer_agrees_with_the_cpu_module(vulkan_context, vulkan_shader, thermal):
    # Leaves and fog in one scene: leaf collisions, fog collisions with the
    # path's hero band, the sun per band through both. In thermal mode the
    # fog emits, and leaves whose sunlit and shaded temperatures differ mix
    # them by the sun's transmittance through canopy and fog (with the hotspot).
    spp = 32
    wavelengths = [8000.0, 11000.0]
    source = [a * planck(w, 285.0) for a, w in zip(FOG[0], wavelengths)] if thermal else [0.0, 0.0]
    fog = (*FOG_ABOVE, FOG + (source,))
    extra = dict(thermal=(wavelengths, 295.0, 300.0), instance_thermal=(310.0, 296.0, 0.5, 0.96)) if thermal else {}
    build = lambda s: leaf_slab_scene(s, 2.0, ([0.45, 0.08], [0.4, 0.05]), 0.05, 30.0, fog=fog, **extra)
    gpu = build(vk.VulkanSceneManager(vulkan_context, vulkan_shader)).simulate_backward(
        spp=spp, max_depth=12, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(build(cpu.EmbreeSceneManager()), spp=spp, max_depth=12,
                           outputs=("radiance", "standard_error"))
    assert_agree(gpu, ref)


def test_absorbing_fog_over_black_leaves_is_beers_law_in_series(vulkan_context, vulkan_shader):
    # Black spherical leaves (G = 1/2, no hotspot) of area index L under an
    # absorbing layer of optical depth tau: the floor sees the sun through
    # both along 1 / cos(s), the sky through every slant, and the camera sees
    # the floor through both once more:
    # r e^-(tau + L/2) (E cos s e^-(tau + L/2) / cos s / pi + 2 E3(tau + L/2) Lsky).
    lai, tau, zenith = 1.2, [0.4, 0.9], 40.0
    ground, irradiance, sky = [0.5, 0.3], [1.4, 0.9], [0.15, 0.3]
    fog = (*FOG_ABOVE, (tau, [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]))
    s = leaf_slab_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), lai, ([0.0, 0.0], [0.0, 0.0]), 0.0,
                        zenith, size=8, fog=fog, ground=ground)
    res = s.simulate_backward(spp=64, max_depth=4, outputs=("radiance", "standard_error"))
    cos_s = math.cos(math.radians(zenith))
    depth = [t + lai / 2 for t in tau]
    expected = np.array([r * math.exp(-d) * (e * cos_s * math.exp(-d / cos_s) / math.pi +
                                            float(media_scenes.diffuse_transmittance(d)[0]) * l)
                         for r, e, l, d in zip(ground, irradiance, sky, depth)])
    img, se = res["payload"].astype(np.float64), res["standard_error"].astype(np.float64)
    pooled = np.sqrt(np.sum(se**2, axis=(0, 1))) / img[..., 0].size
    assert np.all(pooled > 0)
    assert np.all(np.abs(img.mean(axis=(0, 1)) - expected) <= 3 * pooled), (img.mean(axis=(0, 1)), expected)
    assert np.mean(np.abs(img - expected) <= 3 * se + 1e-6) >= 0.95


def test_fog_overlapping_the_canopy_is_refused_by_both_modules(vulkan_context, vulkan_shader):
    # The fog reaches down into the canopy: every camera path meets a
    # segment in fog and leaves at once, which is not traced; both modules
    # raise with the same flag.
    fog = ((0.0, 0.0, 1.0), (CELL, CELL, 2.0), ([0.1, 0.3], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]))
    build = lambda s: leaf_slab_scene(s, 2.0, ([0.45, 0.08], [0.4, 0.05]), 0.05, 30.0, size=2, fog=fog)
    with pytest.raises(BackendFeatureUnavailableError, match="overlapping homogeneous and vegetation") as info:
        build(vk.VulkanSceneManager(vulkan_context, vulkan_shader)).simulate_backward(spp=2, max_depth=4)
    assert info.value.native_error_flags == 8
    with pytest.raises(BackendFeatureUnavailableError, match="overlapping homogeneous and vegetation") as info:
        cpu.simulate_cpu(build(cpu.EmbreeSceneManager()), spp=2, max_depth=4)
    assert info.value.native_error_flags == 8


def nested_boxes_scene(s, count):
    """A camera inside `count` nested boxes of one homogeneous medium."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.5, 0.0, 0.5, 0.1, 0.0, 0.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    hull, normals, tris = box((-1, -1, -1), (1, 1, 1))
    mesh = s.add_mesh(hull, normals, tris, 0)
    for k in range(count):
        scale = 1.0 + 0.5 * k
        s.add_instance_xform(mesh, F([scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0]))
    s.set_optical_turbid_media(F([1.0]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([0]))
    s.set_homogeneous_medium(0, 2, 0.0, 0.6, 0.1)
    s.set_emitter(0, F([0, 0, 1]), 0)
    s.set_sky(6)
    s.set_sensor(0, 2, 2, 0.2, 0.2, F([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 8, 3, False, 1, SHA)
    return s


def test_paths_the_run_cannot_trace_fail_images_and_brf(vulkan_context, vulkan_shader):
    # Nine regions contain the camera: the region list overflows. The CPU
    # module refuses the same scene with the same flag.
    s = nested_boxes_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), 9)
    with pytest.raises(BackendFeatureUnavailableError, match="active region capacity") as info:
        s.simulate_backward(spp=2, max_depth=16)
    assert info.value.native_error_flags == 2
    with pytest.raises(BackendFeatureUnavailableError) as info:
        cpu.simulate_cpu(nested_boxes_scene(cpu.EmbreeSceneManager(), 9), spp=2, max_depth=16)
    assert info.value.native_error_flags == 2
    # A BRF direction whose run fails ends the call instead of adding 0.
    with pytest.raises(BackendFeatureUnavailableError, match="active region capacity"):
        s.simulate_brf(F([0, 0, 1]), num_photons=1024)
    # Eight fit.
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    res = nested_boxes_scene(s, 8).simulate_backward(spp=2, max_depth=16)
    assert np.all(np.isfinite(res["payload"]))


def test_homogeneous_blocks_out_of_the_table_are_refused(vulkan_context, vulkan_shader):
    medium = ([0.5], [0.0], [0.0], [0.0])
    s = slab_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), medium, [0.5], [1.0], [0.1], 30.0, size=2)
    s.set_homogeneous_medium(0, 4, 0.0, 0.5, 0.0)  # four blocks from 4 need 8 values; the table holds 7
    with pytest.raises(ValueError, match="homogeneous medium 0 spectral offset lies beyond the spectral parameter"):
        s.simulate_backward(spp=1)
    s.set_homogeneous_medium(0, 3, 0.0, 0.5, 0.0)
    assert s.simulate_backward(spp=1)["payload"].shape == (2, 2, 1)


def test_turbid_fluorescence_over_grid_cells_and_orientations_is_refused(vulkan_context, vulkan_shader):
    # No binding carries those tables: the run refuses the scene rather than
    # render the leaves with their base spectra only.
    s = leaf_slab_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), 1.0, ([0.1, 0.2], [0.1, 0.1]), 0.0,
                        30.0, size=2)
    bands, instances, cells = 2, 2, 2
    s.set_instance_sif_spectra(F([1.0] * bands * instances), bands)
    s.set_instance_sif_source_fields(
        np.ones(bands * cells * instances, F), np.ones(bands * instances, F), np.ones(bands * cells * instances, F),
        np.ones(bands * cells * instances, F), F([0, 0, 0, 0, 0, 0.2]), F([CELL, CELL, 1, CELL, CELL, 1.2]),
        np.int32([1, 1, 1, 1, 1, 2]), bands, cells, 1, 1)
    with pytest.raises(RuntimeError, match=r"^Vulkan backward optical run does not render leaf-medium fluorescence "
                                           r"over grid cells and leaf orientations .* No fallback was performed\.$"):
        s.simulate_backward(spp=1)
    s.clear_instance_sif_source_fields()
    assert s.simulate_backward(spp=1)["payload"].shape == (2, 2, 2)


def test_fluorescing_turbid_leaves_are_the_gap_law_and_agree_with_the_cpu_module(vulkan_context, vulkan_shader):
    # Black spherical leaves (G = 1/2) of area index 1.5 over a black ground,
    # each emitting S: seen at nadir the slab shows S (1 - exp(-G LAI)).
    def scene(s):
        s = leaf_slab_scene(s, 1.5, ([0.0, 0.0], [0.0, 0.0]), 0.0, 30.0, size=4, ground=(0.0, 0.0))
        s.set_sif_only_mode(True)
        s.build()
        s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
        s.set_instance_sif_spectra(F([0.0, 0.02, 0.0, 0.05]), 2)  # [band x instance]: the leaf region emits
        return s
    gpu = scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader)).simulate_backward(
        spp=64, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(scene(cpu.EmbreeSceneManager()), spp=64, outputs=("radiance", "standard_error"))
    media_scenes.image_mean_within(gpu, np.array([0.02, 0.05]) * (1 - math.exp(-0.5 * 1.5)))
    assert_agree(gpu, ref, min_spread=0.0)
