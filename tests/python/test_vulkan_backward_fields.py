"""simulate_backward of _engine_vk for scenes whose materials resolve through
their Property fields: sampled and RGB-reconstructed textures on reflectance
and emissivity, StateField temperatures and fluorescence sources. Each is
checked against the physics of a textured plane and against
_engine_cpu.simulate_cpu on the same scene."""
import numpy as np
import pytest

from lavapipe import requires_lavapipe
from field_scenes import (EMISSIVITY, REFLECTANCE, add_texture, check_fluorescence_image, fluorescence_plane,
                          set_requirements, textured_canopy)
from plane_scenes import IDENTITY_SHA, assert_agree, lambertian_radiance, plane_scene, planck

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

@pytest.mark.parametrize("kind, cam, profile", [
    ("spectral-uv", "ortho", "sampled"),
    ("masked", "ortho", "sampled"),
    ("trilinear", "perspective", "sampled"),
    ("rgb", "ortho", "reconstructed"),
])
def test_textured_canopy_agrees_with_the_cpu_module(vulkan_context, vulkan_shader, kind, cam, profile):
    spp = 32
    outputs = ("radiance", "standard_error")
    gpu = textured_canopy(vk.VulkanSceneManager(vulkan_context, vulkan_shader), kind, cam).simulate_backward(spp=spp,
                                                                                              outputs=outputs)
    ref = cpu.simulate_cpu(textured_canopy(cpu.EmbreeSceneManager(), kind, cam), spp=spp, outputs=outputs)
    assert gpu["_execution"]["field_program_profile"] == profile
    assert_agree(gpu, ref)


@pytest.mark.parametrize("kind", ["halves", "rgb-grey"])
def test_reflectance_texture_gives_each_half_its_lambertian_radiance(vulkan_context, vulkan_shader, kind):
    # Texel 0 covers x < 5 of the plane, texel 1 x >= 5 (0.9 and 0.35, grey
    # for the RGB texture, whose spectrum is then flat).
    e, sky, zenith = 1.0, 0.1, 20.0
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3], [e], zenith, sky=[sky])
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
def test_emissivity_texture_is_planck_and_kirchhoff(vulkan_context, vulkan_shader, kind, wavelengths, temperature):
    sky = 0.004 if kind == "halves" else 0.02
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [1.0, 1.0], [0.0, 0.0], 0.0, sky=[sky, sky],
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


def test_published_primitive_temperatures_give_planck_per_triangle(vulkan_context, vulkan_shader):
    # Triangle 0 covers y < x of the cell, triangle 1 y > x.
    wavelengths = [9000.0, 11000.0]
    temperatures = np.array([290.0, 330.0], np.float32)
    scenes = []
    for s in (vk.VulkanSceneManager(vulkan_context, vulkan_shader), cpu.EmbreeSceneManager()):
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
def test_fluorescence_only_image_shows_each_triangles_source(vulkan_context, vulkan_shader, publish):
    images = []
    for s in (vk.VulkanSceneManager(vulkan_context, vulkan_shader), cpu.EmbreeSceneManager()):
        s = fluorescence_plane(s, publish)
        res = s.simulate_backward(spp=4) if isinstance(s, vk.VulkanSceneManager) else cpu.simulate_cpu(s, spp=4)
        assert res["_execution"]["field_program_profile"] == "state"
        images.append(res["payload"])
    img = images[0]
    check_fluorescence_image(img)
    np.testing.assert_allclose(img, images[1], rtol=1e-6)


def test_unbound_texture_reads_fields_but_keeps_the_constant_artifact(vulkan_context, vulkan_shader):
    # A texture that no material binds: the run takes a texture-reading
    # variant, the materials still resolve to their constant closures, and the
    # Field-program identity stays that of the constant profile.
    e, sky, zenith = 1.0, 0.1, 20.0
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3], [e], zenith, sky=[sky])
    s.set_thermal_mode(False, [550.0])
    s.add_texture2d(2, 1, 1, np.array([0.9, 0.35], np.float32), np.zeros(0, np.float32), 1, 0, 0, -1.0)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    res = s.simulate_backward(spp=8)
    assert res["_execution"]["field_program_profile"] == "constant"
    plain = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3], [e], zenith, sky=[sky])
    constant = plain.simulate_backward(spp=8)
    assert res["_execution"]["field_program_source_sha256"] == constant["_execution"]["field_program_source_sha256"]
    np.testing.assert_allclose(res["payload"], lambertian_radiance([0.3], [e], zenith, [sky])[0], rtol=2e-5)
