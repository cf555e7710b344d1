"""The wavefront path of _engine_vk's simulate_backward on lavapipe: which runs
take it, a Lambertian plane against r (E cos s / pi + L), and a canopy and an
RPV surface against _engine_cpu.simulate_cpu on the same scene.

The wavefront path only serves runs without a standard-error output; the
standard error of its estimate is taken from the ray-query run of the same
scene, which draws the same sample streams."""
import math

import numpy as np
import pytest

from plane_scenes import (CELL, IDENTITY_SHA, LAMBERTIAN_PLANES, assert_agree, camera, lambertian_radiance,
                          scatter_leaves, sun_vector)

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

WAVEFRONT = "vulkan.wavefront.optical_backward"
RAY_QUERY = "vulkan.ray_query.optical_backward"
GROUND = 60.0  # half-width of the open ground: every camera ray below meets it


def open_scene(s, blocks, e, zenith, sky=None, directional_sky=None, surface="surface.lambertian", leaves=0,
               cam="ortho"):
    """An open (not repeated) ground z = 0 much larger than the camera's view,
    with built-in surface `surface` whose parameter blocks are `blocks`
    (one row of bands each), optionally under `leaves` diffuse-transmitter
    leaves (reflectance, back reflectance, transmittance per band follow the
    ground's blocks), sun irradiance e at `zenith` and a sky."""
    blocks = [np.asarray(b, np.float32) for b in blocks]
    bands = blocks[0].size
    s.set_num_bands(bands)
    table = list(blocks)
    leaf_offset = sum(b.size for b in table)
    if leaves:
        table += [np.float32([0.08, 0.45, 0.3, 0.2][:bands]), np.float32([0.06, 0.40, 0.25, 0.2][:bands]),
                  np.float32([0.05, 0.42, 0.3, 0.1][:bands])]
    sun_offset = sum(b.size for b in table)
    table.append(np.asarray(e, np.float32))
    sky_offset = sun_offset + bands
    if sky is not None:
        table.append(np.asarray(sky, np.float32))
    if directional_sky is not None:
        table.append(np.asarray(directional_sky, np.float32).reshape(-1))
    s.upload_spectral_params(np.concatenate(table).astype(np.float32))
    s.add_material(14, 0, surface_id=surface)
    g = GROUND
    v = np.array([[-g, -g, 0], [g, -g, 0], [g, g, 0], [-g, g, 0]], np.float32)
    s.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    if leaves:
        s.add_material(14, leaf_offset, surface_id="surface.diffuse_transmitter")
        leaf_v = np.array([[-0.6, -0.4, 0], [0.6, -0.4, 0], [0, 0.7, 0]], np.float32)
        s.add_mesh(leaf_v, np.tile(np.float32([0, 0, 1]), (3, 1)), np.array([[0, 1, 2]], np.int32), 1)
        scatter_leaves(s, 1, leaves, np.random.default_rng(7))
    s.set_emitter(0, sun_vector(zenith), sun_offset)
    if sky is not None:
        s.set_sky(sky_offset)
    if directional_sky is not None:
        s.set_directional_sky(sky_offset)
    s.set_sensor(*camera(cam, size=8))
    s.build()
    models = {"surface.lambertian": 1, "surface.rpv": 2}[surface]
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1,
                                     IDENTITY_SHA)
    return s


def wavefront_and_ray_query(vulkan_context, vulkan_shader, spp, **scene):
    """The wavefront image of the scene and the ray-query image with its
    standard error."""
    s = open_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), **scene)
    wave = s.simulate_backward(spp=spp)
    ray = s.simulate_backward(spp=spp, outputs=("radiance", "standard_error"))
    assert wave["_execution"]["executor"] == WAVEFRONT
    assert ray["_execution"]["executor"] == RAY_QUERY
    return wave, ray


@pytest.mark.parametrize("r, e, zenith, sky, cam", LAMBERTIAN_PLANES)
def test_lambertian_plane_on_the_wavefront_path(vulkan_context, vulkan_shader, r, e, zenith, sky, cam):
    wave, ray = wavefront_and_ray_query(vulkan_context, vulkan_shader, 20, blocks=[r], e=e, zenith=zenith, sky=sky, cam=cam)
    img, se = wave["payload"], ray["standard_error"]
    assert img.shape == (8, 8, len(r)) and img.dtype == np.float32
    expected = lambertian_radiance(r, e, zenith, sky)
    assert np.all(np.abs(img - expected) <= 4 * se + 1e-5 * expected + 1e-7)
    assert list(wave) == ["payload", "_execution"]
    assert wave["_execution"]["field_program_profile"] == "constant"


def test_plane_under_a_tabulated_sky_on_the_wavefront_path(vulkan_context, vulkan_shader):
    # A sky that varies with azimuth gives each sample its own value; the
    # plane's radiance is r (E cos s / pi + the cosine-weighted sky mean).
    columns = 0.1 + 0.08 * np.sin(np.arange(32) * 2 * math.pi / 32 * 3) + 0.05 * (np.arange(32) % 2)
    table = np.tile(columns, (16, 1)).astype(np.float32)
    wave, ray = wavefront_and_ray_query(vulkan_context, vulkan_shader, 40, blocks=[[0.4]], e=[1.0], zenith=40.0,
                                        directional_sky=table)
    img, se = wave["payload"].astype(np.float64), ray["standard_error"].astype(np.float64)
    assert np.all(se > 0)
    expected = lambertian_radiance([0.4], [1.0], 40.0, [columns.mean()])[0]
    pooled = math.sqrt(float(np.sum(se**2))) / se.size
    assert abs(float(img.mean()) - expected) < 4 * pooled
    # Both paths follow the same sample streams through the same steps.
    np.testing.assert_allclose(img, ray["payload"], rtol=1e-4, atol=1e-7)


def test_canopy_on_the_wavefront_path_agrees_with_the_cpu_module(vulkan_context, vulkan_shader):
    # 40 samples: passes of 16, 16 and 8 merged into the film.
    spp = 40
    scene = dict(blocks=[[0.15, 0.3]], e=[1.2, 0.9], zenith=35.0, sky=[0.08, 0.04], leaves=30)
    wave, ray = wavefront_and_ray_query(vulkan_context, vulkan_shader, spp, **scene)
    ref = cpu.simulate_cpu(open_scene(cpu.EmbreeSceneManager(), **scene), spp=spp,
                           outputs=("radiance", "standard_error"))
    # The wavefront path returns no standard error: the ray-query run's, of
    # the same samples, stands for it.
    assert wave["payload"].shape == (8, 8, 2)
    assert_agree(dict(payload=wave["payload"], standard_error=ray["standard_error"]), ref, min_spread=0.05)
    # The passes merged by the resolve stage give the ray-query variant's image.
    np.testing.assert_allclose(wave["payload"], ray["payload"], rtol=1e-4, atol=1e-6)


def test_rpv_surface_takes_the_general_trace(vulkan_context, vulkan_shader):
    # Not every material is diffuse, so the trace stage that knows every
    # built-in surface runs; a back-scattering RPV surface seen by a tilted
    # camera gives the CPU image (the same sample streams).
    scene = dict(blocks=[[0.12], [0.7], [-0.2], [0.3]], e=[1.0], zenith=35.0, sky=[0.05], surface="surface.rpv",
                 cam="perspective")
    s = open_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), **scene)
    res = s.simulate_backward(spp=16)
    assert res["_execution"]["executor"] == WAVEFRONT
    ref = cpu.simulate_cpu(open_scene(cpu.EmbreeSceneManager(), **scene), spp=16)["payload"]
    assert np.ptp(ref) > 0
    np.testing.assert_allclose(res["payload"], ref, rtol=2e-4, atol=1e-7)


def _repeated(s):
    s.set_repetitive(1000, CELL, CELL)


def _terrain_following(s):
    s.set_sensor(*camera("ortho", size=8), terrain_following=True)


def _thermal(s):
    s.set_thermal_mode(True, [10000.0])
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 1, False, 1,
                                     IDENTITY_SHA)


@pytest.mark.parametrize("change, outputs, executor", [
    (None, ("radiance",), WAVEFRONT),
    (_repeated, ("radiance",), RAY_QUERY),
    (_terrain_following, ("radiance",), RAY_QUERY),
    (_thermal, ("radiance",), RAY_QUERY),
    (None, ("radiance", "event_aov"), RAY_QUERY),
    (None, ("radiance", "scattering_order"), RAY_QUERY),
])
def test_which_runs_take_the_wavefront_path(vulkan_context, vulkan_shader, change, outputs, executor):
    s = open_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), blocks=[[0.4]], e=[1.0], zenith=20.0, sky=[0.1])
    if change is not None:
        change(s)
    res = s.simulate_backward(spp=2, outputs=outputs)
    assert res["_execution"]["executor"] == executor
    if change is not _thermal:
        # Either path shows the plane's Lambertian radiance.
        expected = lambertian_radiance([0.4], [1.0], 20.0, [0.1])
        np.testing.assert_allclose(res["payload"], np.broadcast_to(np.float32(expected), res["payload"].shape),
                                   rtol=1e-4)


def test_wavefront_and_ray_query_runs_share_one_scene(vulkan_context, vulkan_shader):
    # The pipelines of both paths live side by side in one scene manager,
    # whichever path runs first.
    s = open_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), blocks=[[0.4]], e=[1.0], zenith=20.0, sky=[0.1])
    expected = lambertian_radiance([0.4], [1.0], 20.0, [0.1])
    for outputs, executor in ((("radiance",), WAVEFRONT), (("radiance", "standard_error"), RAY_QUERY),
                              (("radiance",), WAVEFRONT)):
        res = s.simulate_backward(spp=3, outputs=outputs)
        assert res["_execution"]["executor"] == executor
        np.testing.assert_allclose(res["payload"], np.broadcast_to(np.float32(expected), (8, 8, 1)), rtol=1e-4)


def test_a_full_chunk_is_split_beyond_the_group_limit(vulkan_context, vulkan_shader):
    # 2049 x 2048 pixels at one sample: the first chunk holds 2047 rows, i.e.
    # 4,194,303 paths, 65,536 groups of 64 in each stage, one more than
    # lavapipe allows in x (the validation layer reports such a dispatch).
    # Every camera ray escapes to the uniform sky, so every pixel, the last
    # of the chunk included, is the sky radiance.
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.4, 1.0, 0.25]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    far = np.array([[100, 100, 0], [101, 100, 0], [101, 101, 0]], np.float32)  # outside the view
    s.add_mesh(far, np.tile(np.float32([0, 0, 1]), (3, 1)), np.array([[0, 1, 2]], np.int32), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32([0, 0, 1]), 1)
    s.set_sky(2)
    cam = list(camera("ortho"))
    cam[1], cam[2] = 2049, 2048
    s.set_sensor(*cam)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    res = s.simulate_backward(spp=1, max_depth=1)
    assert res["_execution"]["executor"] == WAVEFRONT
    img = res["payload"]
    assert img.shape == (2048, 2049, 1)
    assert np.all(img == np.float32(0.25))
