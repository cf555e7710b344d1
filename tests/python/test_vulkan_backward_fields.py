"""simulate_backward of _engine_vk for scenes whose materials resolve through
their Property fields: sampled and RGB-reconstructed textures on reflectance
and emissivity, StateField temperatures and fluorescence sources. Each is
checked against the physics of a textured plane and against
_engine_cpu.simulate_cpu on the same scene."""
import math
import os

import numpy as np
import pytest

from plane_scenes import (CELL, IDENTITY_SHA, camera, lambertian_radiance, plane_scene, planck, scatter_leaves,
                          sun_vector)

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.json"
pytestmark = pytest.mark.skipif(os.environ.get("VK_ICD_FILENAMES") != LAVAPIPE_ICD,
                                reason="the Vulkan tests select lavapipe through VK_ICD_FILENAMES")

REFLECTANCE, EMISSIVITY, TEMPERATURE = 1, 4, 5


@pytest.fixture(scope="module")
def context():
    return vk.VulkanContext()


@pytest.fixture(scope="module")
def shader(build_dir):
    return str(build_dir / "python" / "shaders" / "trace_closest.spv")


def rgb_model():
    """A small RGB2Spec model (two nodes per axis) whose coefficients vary
    enough over the cube to give coloured spectra."""
    rng = np.random.default_rng(3)
    u = rng.uniform(-1.0, 1.0, (3, 8, 3))
    data = np.stack([2e-6 * u[..., 0], 1e-3 * u[..., 1], 0.4 * u[..., 2]], axis=-1)
    return np.array([0.0, 1.0], np.float32), data.astype(np.float32).reshape(-1)


def add_texture(s, kind, quantity):
    """Adds texture `kind` and binds it to material 0's `quantity`; returns
    the Field-program requirement masks (representations, mappings, filters,
    wraps) and whether it needs ray footprints."""
    half = np.array([0.2, 0, -0.5, 0, 0, 0], np.float32)  # world x -> 2 texels over the cell
    if kind == "halves":
        t = s.add_texture2d(2, 1, 1, np.array([0.9, 0.35], np.float32), np.zeros(0, np.float32), 1, 0, 0, -1.0,
                            world_to_texel=half)
        masks = (1, 2, 1, 1)
    elif kind == "spectral-uv":
        # Three channels at 500, 600 and 700 nm on a 4 x 4 raster, repeated twice over the ground.
        rng = np.random.default_rng(11)
        values = rng.uniform(0.05, 0.6, 4 * 4 * 3).astype(np.float32)
        t = s.add_texture2d(4, 4, 3, values, np.array([500.0, 600.0, 700.0], np.float32), 0, 1, 1, -1.0)
        masks = (1, 1, 2, 2)
    elif kind == "masked":
        values = np.array([0.8, 0.1, 0.5, 0.3, 0.6, 0.2], np.float32)
        valid = np.array([1, 0, 1, 1, 0, 1], np.uint8)
        t = s.add_texture2d(3, 2, 1, values, np.zeros(0, np.float32), 1, 1, 0, -1.0,
                            world_to_texel=np.array([0.3, 0, -0.5, 0, 0.2, -0.5], np.float32), validity=valid)
        masks = (1, 2, 2, 1)
    elif kind == "trilinear":
        # An 8 x 8 raster with its three reduced levels, seen by a tilted camera.
        levels = [np.random.default_rng(5 + k).uniform(0.05, 0.7, n * n) for k, n in enumerate((8, 4, 2, 1))]
        t = s.add_texture2d(8, 8, 1, np.concatenate(levels).astype(np.float32), np.zeros(0, np.float32), 1, 2, 0,
                            -1.0, world_to_texel=np.array([0.8, 0, -0.5, 0, 0.8, -0.5], np.float32),
                            mip_level_count=4)
        masks = (1, 2, 4, 1)
    elif kind == "rgb":
        scale, data = rgb_model()
        rgb = np.array([[0.2, 0.5, 0.3], [0.7, 0.4, 0.1], [0.45, 0.45, 0.45], [0.1, 0.2, 0.8]], np.float32)
        t = s.add_rgb_texture2d(2, 2, rgb.reshape(-1), False, scale, data, 1, 0, 0, -1.0,
                                world_to_texel=np.array([0.2, 0, -0.5, 0, 0.2, -0.5], np.float32))
        masks = (2, 2, 1, 1)
    elif kind == "rgb-grey":
        scale, data = rgb_model()
        grey = np.array([0.9, 0.9, 0.9, 0.35, 0.35, 0.35], np.float32)
        t = s.add_rgb_texture2d(2, 1, grey, False, scale, data, 1, 0, 0, -1.0, world_to_texel=half)
        masks = (2, 2, 1, 1)
    else:
        raise AssertionError(kind)
    s.bind_material_texture(0, quantity, t, fallback_kind=1)
    return masks, kind == "trilinear"


def set_requirements(s, workflow, masks, quantity, models, footprint):
    representations, mappings, filters, wraps = masks
    profile = "reconstructed" if representations & 2 else "sampled"
    value_types = 1 if quantity == TEMPERATURE else 2
    s.set_field_program_requirements(workflow, profile, value_types, representations, mappings, filters, wraps,
                                     1 << quantity, models, 1, footprint, 1, IDENTITY_SHA)


def textured_canopy(s, kind, cam="ortho"):
    """A textured Lambertian ground with texture coordinates (twice over the
    cell) under eight diffuse-transmitter leaves, two bands at 550 and 650 nm."""
    rng = np.random.default_rng(17)
    s.set_num_bands(2)
    s.set_thermal_mode(False, [550.0, 650.0])
    s.upload_spectral_params(np.array([0.15, 0.3, 0.08, 0.45, 0.06, 0.40, 0.05, 0.42, 1.2, 0.9, 0.08, 0.04],
                                      np.float32))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 2, surface_id="surface.diffuse_transmitter")
    v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
    uv = np.array([[0, 0], [2, 0], [2, 2], [0, 2]], np.float32)
    s.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0, uv)
    leaf_v = np.array([[-0.6, -0.4, 0], [0.6, -0.4, 0], [0, 0.7, 0]], np.float32)
    s.add_mesh(leaf_v, np.tile(np.float32([0, 0, 1]), (3, 1)), np.array([[0, 1, 2]], np.int32), 1)
    s.add_instance(0, 0.0, 0.0, 0.0)
    scatter_leaves(s, 1, 8, rng)
    masks, footprint = add_texture(s, kind, REFLECTANCE)
    s.set_emitter(0, sun_vector(35.0), 8)
    s.set_sky(10)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(*camera(cam, size=8))
    s.build()
    set_requirements(s, "optical_surface", masks, REFLECTANCE, 1, footprint)
    return s


def assert_agree(gpu, ref, min_spread=0.02):
    """Band means within 3 combined standard errors, >= 95 % of pixels within 3 sigma."""
    a, sa = gpu["payload"].astype(np.float64), gpu["standard_error"].astype(np.float64)
    b, sb = ref["payload"].astype(np.float64), ref["standard_error"].astype(np.float64)
    assert a.shape == b.shape
    assert np.ptp(b) > min_spread  # a comparison of constants would prove little
    sigma = np.sqrt(sa**2 + sb**2)
    for band in range(a.shape[-1]):
        mean_sigma = math.sqrt(float(np.sum(sigma[..., band] ** 2))) / a[..., band].size
        assert abs(a[..., band].mean() - b[..., band].mean()) <= 3 * mean_sigma + 1e-7
    assert (np.abs(a - b) <= 3 * sigma + 1e-6).mean() >= 0.95


@pytest.mark.parametrize("kind, cam, profile", [
    ("spectral-uv", "ortho", "sampled"),
    ("masked", "ortho", "sampled"),
    ("trilinear", "perspective", "sampled"),
    ("rgb", "ortho", "reconstructed"),
])
def test_textured_canopy_agrees_with_the_cpu_module(context, shader, kind, cam, profile):
    spp = 32
    outputs = ("radiance", "standard_error")
    gpu = textured_canopy(vk.VulkanSceneManager(context, shader), kind, cam).simulate_backward(spp=spp,
                                                                                              outputs=outputs)
    ref = cpu.simulate_cpu(textured_canopy(cpu.EmbreeSceneManager(), kind, cam), spp=spp, outputs=outputs)
    assert gpu["_execution"]["field_program_profile"] == profile
    assert_agree(gpu, ref)


@pytest.mark.parametrize("kind", ["halves", "rgb-grey"])
def test_reflectance_texture_gives_each_half_its_lambertian_radiance(context, shader, kind):
    # Texel 0 covers x < 5 of the plane, texel 1 x >= 5 (0.9 and 0.35, grey
    # for the RGB texture, whose spectrum is then flat).
    e, sky, zenith = 1.0, 0.1, 20.0
    s = plane_scene(vk.VulkanSceneManager(context, shader), [0.3], [e], zenith, sky=[sky])
    s.set_thermal_mode(False, [550.0])
    masks, _ = add_texture(s, kind, REFLECTANCE)
    s.build()
    set_requirements(s, "optical_surface", masks, REFLECTANCE, 1, False)
    img = s.simulate_backward(spp=8)["payload"][..., 0]
    for reflectance, columns in ((0.9, slice(0, 3)), (0.35, slice(3, 6))):
        np.testing.assert_allclose(img[:, columns], lambertian_radiance([reflectance], [e], zenith, [sky])[0],
                                   rtol=2e-5)


@pytest.mark.parametrize("kind, wavelengths, temperature", [
    ("halves", [8000.0, 11000.0], 300.0),   # thermal sampled
    ("rgb-grey", [600.0, 750.0], 1500.0),   # thermal, reconstructed
])
def test_emissivity_texture_is_planck_and_kirchhoff(context, shader, kind, wavelengths, temperature):
    sky = 0.004 if kind == "halves" else 0.02
    s = plane_scene(vk.VulkanSceneManager(context, shader), [1.0, 1.0], [0.0, 0.0], 0.0, sky=[sky, sky],
                    thermal=(wavelengths, temperature))
    masks, _ = add_texture(s, kind, EMISSIVITY)
    s.build()
    set_requirements(s, "thermal_surface", masks, EMISSIVITY, 4, False)
    res = s.simulate_backward(spp=16, outputs=("radiance", "standard_error"))
    img, se = res["payload"], res["standard_error"]
    for emissivity, columns in ((0.9, slice(0, 3)), (0.35, slice(3, 6))):
        expected = np.array([emissivity * planck(w, temperature) + (1 - emissivity) * sky for w in wavelengths])
        assert np.all(np.abs(img[:, columns] - expected) <= 4 * se[:, columns] + 5e-5 * expected)
    ref_scene = plane_scene(cpu.EmbreeSceneManager(), [1.0, 1.0], [0.0, 0.0], 0.0, sky=[sky, sky],
                            thermal=(wavelengths, temperature))
    add_texture(ref_scene, kind, EMISSIVITY)
    ref_scene.build()
    set_requirements(ref_scene, "thermal_surface", masks, EMISSIVITY, 4, False)
    ref = cpu.simulate_cpu(ref_scene, spp=16)["payload"]
    np.testing.assert_allclose(img, ref, rtol=1e-4)


def test_published_primitive_temperatures_give_planck_per_triangle(context, shader):
    # Triangle 0 covers y < x of the cell, triangle 1 y > x.
    wavelengths = [9000.0, 11000.0]
    temperatures = np.array([290.0, 330.0], np.float32)
    scenes = []
    for s in (vk.VulkanSceneManager(context, shader), cpu.EmbreeSceneManager()):
        s = plane_scene(s, [1.0, 1.0], [0.0, 0.0], 0.0, thermal=(wavelengths, 300.0))
        s.set_primitive_temperatures(temperatures)
        scenes.append(s)
    res = scenes[0].simulate_backward(spp=2)
    assert res["_execution"]["field_program_profile"] == "state"
    img = res["payload"]
    for b, lam in enumerate(wavelengths):
        assert img[1, 4, b] == pytest.approx(planck(lam, 290.0), rel=2e-5)
        assert img[4, 1, b] == pytest.approx(planck(lam, 330.0), rel=2e-5)
    np.testing.assert_allclose(img, cpu.simulate_cpu(scenes[1], spp=2)["payload"], rtol=1e-5)


@pytest.mark.parametrize("publish", [False, True])
def test_fluorescence_only_image_shows_each_triangles_source(context, shader, publish):
    # Face-resolved sources given directly or published with their
    # absorbed-light state; the sky and sun add nothing in this mode.
    front = np.array([[0.011, 0.027], [0.004, 0.009]], np.float32)  # band-major: [band][primitive]
    back = np.full(4, 7.0, np.float32)
    images = []
    for s in (vk.VulkanSceneManager(context, shader), cpu.EmbreeSceneManager()):
        s = plane_scene(s, [0.3, 0.3], [1.0, 1.0], 30.0, sky=[0.5, 0.5])
        if publish:
            s.set_primitive_fluorescence_state_sided(front.reshape(-1), back, 2, np.full(2, 100.0, np.float32), 1,
                                                     np.full(2, 0.5, np.float32), np.full(2, 0.01, np.float32), 7)
        else:
            s.set_primitive_sif_spectra_sided(front.reshape(-1), back, 2)
        s.set_sif_only_mode(True)
        s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
        res = s.simulate_backward(spp=4) if isinstance(s, vk.VulkanSceneManager) else cpu.simulate_cpu(s, spp=4)
        assert res["_execution"]["field_program_profile"] == "state"
        images.append(res["payload"])
    img = images[0]
    for iy in range(6):
        for ix in range(6):
            if ix == iy:
                continue  # pixels on the diagonal see both triangles
            np.testing.assert_allclose(img[iy, ix], front[:, 0 if ix > iy else 1], rtol=1e-6)
    np.testing.assert_allclose(img, images[1], rtol=1e-6)


def test_unbound_texture_reads_fields_but_keeps_the_constant_artifact(context, shader):
    # A texture that no material binds: the run takes a texture-reading
    # variant, the materials still resolve to their constant closures, and the
    # Field-program identity stays that of the constant profile.
    e, sky, zenith = 1.0, 0.1, 20.0
    s = plane_scene(vk.VulkanSceneManager(context, shader), [0.3], [e], zenith, sky=[sky])
    s.set_thermal_mode(False, [550.0])
    s.add_texture2d(2, 1, 1, np.array([0.9, 0.35], np.float32), np.zeros(0, np.float32), 1, 0, 0, -1.0)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    res = s.simulate_backward(spp=8)
    assert res["_execution"]["field_program_profile"] == "constant"
    constant = plane_scene(vk.VulkanSceneManager(context, shader), [0.3], [e], zenith, sky=[sky]).simulate_backward(
        spp=8)
    assert res["_execution"]["field_program_source_sha256"] == constant["_execution"]["field_program_source_sha256"]
    np.testing.assert_allclose(res["payload"], lambertian_radiance([0.3], [e], zenith, [sky])[0], rtol=2e-5)
