"""simulate_backward of _engine_vk on lavapipe: a Lambertian plane against
r (E cos s / pi + L), a black-body plane and leaves in an isothermal
enclosure against Planck's law and Kirchhoff, and a small canopy against
_engine_cpu.simulate_cpu on the same scene."""
import math

import numpy as np
import pytest

from lavapipe import pass_reports, requires_lavapipe
from media_scenes import check_isothermal_image, isothermal_enclosure
from plane_scenes import (CELL, IDENTITY_SHA, LAMBERTIAN_PLANES, SURFACE_PLANES, assert_agree, camera, canopy_scene,
                          check_lambertian_plane_image, lambertian_radiance, plane_scene, planck, sun_vector,
                          surface_plane)

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe

@pytest.mark.parametrize("r, e, zenith, sky, cam", LAMBERTIAN_PLANES)
def test_lambertian_plane_radiance(vulkan_context, vulkan_shader, r, e, zenith, sky, cam):
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), r, e, zenith, sky=sky, cam=cam)
    res = s.simulate_backward(spp=32, outputs=("radiance", "standard_error", "event_aov", "scattering_order"),
                              max_output_order=2)
    check_lambertian_plane_image(res, r, e, zenith, sky)
    ex = res["_execution"]
    assert ex["executor"] == "vulkan.ray_query.optical_backward"
    assert ex["field_program_profile"] == "constant"


def test_tabulated_sky_seen_by_a_lambertian_plane(vulkan_context, vulkan_shader):
    # A sky that varies with azimuth (constant in zenith): its cosine-weighted
    # mean over the hemisphere is the mean of the columns.
    columns = 0.1 + 0.08 * np.sin(np.arange(32) * 2 * math.pi / 32 * 3) + 0.05 * (np.arange(32) % 2)
    table = np.tile(columns, (16, 1)).astype(np.float32)
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 40.0, directional_sky=table)
    res = s.simulate_backward(spp=64, outputs=("radiance", "standard_error"))
    img, se = res["payload"], res["standard_error"]
    assert np.all(se > 0)
    expected = lambertian_radiance([0.4], [1.0], 40.0, [columns.mean()])
    pooled = math.sqrt(float(np.sum(se.astype(np.float64) ** 2))) / se.size
    assert abs(float(img.mean()) - expected[0]) < 4 * pooled


@pytest.mark.parametrize("temperature, emissivity, sky", [
    (300.0, 1.0, 0.0),
    (255.0, 1.0, 0.004),
    (310.0, 0.7, 0.004),  # Kirchhoff: what is not emitted is reflected sky
])
def test_thermal_plane_is_planck_and_kirchhoff(vulkan_context, vulkan_shader, temperature, emissivity, sky):
    wavelengths = [8000.0, 10000.0, 12500.0]
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [emissivity] * 3, [0.0] * 3, 0.0,
                    sky=[sky] * 3,
                    thermal=(wavelengths, temperature))
    res = s.simulate_backward(spp=16, outputs=("radiance", "standard_error"))
    expected = np.array([emissivity * planck(w, temperature) + (1 - emissivity) * sky for w in wavelengths])
    img, se = res["payload"], res["standard_error"]
    assert np.all(np.abs(img - expected) <= 4 * se + 2e-5 * expected)


@pytest.mark.parametrize("leaves, source", [
    ("mesh", "material"),
    # Ground and leaves, meshes and a leaf region, at the temperatures their
    # primitives and the region hold (their materials have none).
    ("mix", "published"),
])
def test_leaves_in_an_isothermal_enclosure_read_the_black_body(vulkan_context, vulkan_shader, leaves, source):
    # Diffuse-transmitter leaves turned every way, met on both faces, emit e B
    # and reflect 1 - e: with ground and sky at their temperature the image
    # reads B (Kirchhoff).
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    black_body = isothermal_enclosure(s, leaves, source)
    check_isothermal_image(s.simulate_backward(spp=256, outputs=("radiance", "standard_error")), black_body)


@pytest.mark.parametrize("normals", [True, False])
def test_canopy_agrees_with_the_cpu_module(vulkan_context, vulkan_shader, normals):
    # Without normals the tilted leaves shade with their geometric normal.
    spp = 64
    gpu = canopy_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), normals).simulate_backward(
        spp=spp, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(canopy_scene(cpu.EmbreeSceneManager(), normals), spp=spp,
                           outputs=("radiance", "standard_error"))
    assert_agree(gpu, ref, min_spread=0.05)


@pytest.mark.parametrize("module", ["vk", "cpu"])
def test_meshes_without_normals_shade_with_their_geometric_normal(vulkan_context, vulkan_shader, module):
    """A slope without normals (mesh 0, x < 5) beside a lower flat strip
    whose normals lean towards +x (mesh 1): the sun reflected in every pixel
    is r E cos(n, sun) / pi for the slope's geometric normal, and for the
    strip's own normal (read past the slope's padded rows)."""
    r, e, zenith = 0.4, 1.5, 30.0
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader) if module == "vk" else cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([r, e]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    slope = np.float32([[0, 0, 0], [5, 0, 0], [5, 10, 4], [0, 10, 4]])  # rising towards +y
    s.add_mesh(slope, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    lean = np.float32([0.4, 0.0, 1.0]) / np.linalg.norm([0.4, 0.0, 1.0])
    strip = np.float32([[5, 0, -1], [10, 0, -1], [10, 10, -1], [5, 10, -1]])
    s.add_mesh(strip, np.tile(lean, (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.add_instance(1, 0.0, 0.0, 0.0)
    s.set_emitter(0, sun_vector(zenith), 1)
    s.set_sensor(0, 10, 10, CELL, CELL, np.float32([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    run = s.simulate_backward if module == "vk" else lambda **kw: cpu.simulate_cpu(s, **kw)
    sun = sun_vector(zenith) / np.linalg.norm(sun_vector(zenith))
    slope_normal = np.float32([0, -4, 10]) / np.linalg.norm([0, -4, 10])
    expected = r * e / math.pi * np.where(np.arange(10) < 5, slope_normal @ sun, lean @ sun)
    # One surface per path (light scattered from the strip onto the slope
    # stays out), without sky: the image is the sun reflected at the first
    # surface; the plain image takes the GPU's wavefront path.
    images = run(spp=2, max_depth=1, outputs=("radiance", "event_aov"))
    plain = run(spp=2, max_depth=1)
    for image in (images["event_aov"]["surface"], images["payload"], plain["payload"]):
        np.testing.assert_allclose(image[..., 0], np.broadcast_to(expected, (10, 10)), rtol=1e-4)
    if module == "vk":
        assert plain["_execution"]["executor"] == "vulkan.wavefront.optical_backward"

def test_passes_report_progress_and_defaults_give_payload_only(vulkan_context, vulkan_shader):
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 20.0, sky=[0.1])
    calls = []
    res = s.simulate_backward(spp=17, progress=lambda done, total, ms: calls.append((done, total, ms)))
    calls = pass_reports(calls)
    assert [c[:2] for c in calls] == [(16, 17), (17, 17)]
    assert calls[1][2] >= calls[0][2] >= 0.0
    assert list(res) == ["payload", "_execution"]
    single = s.simulate_backward(spp=1, outputs=("standard_error",))
    assert not single["standard_error"].any()


def test_run_refuses_before_touching_the_device(vulkan_context, vulkan_shader):
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    with pytest.raises(RuntimeError, match="build the scene before simulating an image"):
        s.simulate_backward()
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 20.0, sky=[0.1])
    with pytest.raises(ValueError, match="samples per pixel must be positive"):
        s.simulate_backward(spp=0)
    with pytest.raises(ValueError, match="maximum path depth must be positive"):
        s.simulate_backward(max_depth=0)
    with pytest.raises(ValueError, match="max_output_order must be non-negative"):
        s.simulate_backward(outputs=("scattering_order",), max_output_order=-1)

    def fail(done, total, ms):
        raise KeyError("stop")
    with pytest.raises(KeyError, match="stop"):
        s.simulate_backward(spp=4, progress=fail)
    # A refused or interrupted run leaves the scene usable.
    assert s.simulate_backward(spp=2)["payload"].shape == (6, 6, 1)


def test_brf_of_a_lambertian_plane(vulkan_context, vulkan_shader):
    # Each direction images the 10 x 10 cell; the reduction is the mean
    # radiance times the cell area times the view cosine.
    r, e, sky, zenith = [0.3, 0.6], [1.0, 2.0], [0.05, 0.1], 30.0
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), r, e, zenith, sky=sky)
    directions = np.array([0, 0, 1, 0.5, 0.2, 0.8, -0.7, 0.1, 0.4], np.float32)
    calls = []
    res = s.simulate_brf(directions, num_photons=3 * 1024 * 16,
                         progress=lambda done, total, ms: calls.append((done, total)))
    brf = res["brf"]
    assert brf.shape == (3, 2) and brf.dtype == np.float32
    u = directions.reshape(3, 3)
    cos_v = u[:, 2] / np.linalg.norm(u, axis=1)
    expected = lambertian_radiance(r, e, zenith, sky)[None, :] * CELL * CELL * cos_v[:, None]
    np.testing.assert_allclose(brf, expected, rtol=0.03)
    assert pass_reports(calls) == [(16 * 1024, 3 * 16 * 1024), (32 * 1024, 3 * 16 * 1024), (48 * 1024, 3 * 16 * 1024)]
    assert res["_execution"]["executor"] == "vulkan.ray_query.optical_brf"
    # The sensor is back: the image is the 6 x 6 view again.
    assert s.simulate_backward(spp=1)["payload"].shape == (6, 6, 2)


@pytest.mark.parametrize("normals", [True, False])
def test_brf_of_a_canopy_agrees_with_the_cpu_module(vulkan_context, vulkan_shader, normals):
    # Both reduce a 32 x 32 view along each direction to its mean radiance
    # times the cell area and the view cosine. The standard error of that
    # mean comes from a CPU image of the same view at the same samples per
    # pixel (16: 32 x 1024 per direction and a floor of 16).
    directions = np.array([0, 0, 1, 0.4, -0.3, 0.8], np.float32)
    gpu = canopy_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), normals).simulate_brf(
        directions, num_photons=2048)
    s = canopy_scene(cpu.EmbreeSceneManager(), normals)
    ref = cpu.simulate_brf_cpu(s, directions, 2048)
    assert gpu["brf"].shape == ref["brf"].shape == (2, 2)
    for i, d in enumerate(directions.reshape(2, 3)):
        d = d / np.linalg.norm(d)
        cos_v, reach = d[2], 20 / d[2]
        s.set_sensor(0, 32, 32, CELL, CELL, np.float32([1, 0, d[0], CELL / 2 + reach * d[0], 0, 1, d[1],
                                                         CELL / 2 + reach * d[1], 0, 0, d[2], 20, 0, 0, 0, 1]))
        image = cpu.simulate_cpu(s, spp=16, outputs=("radiance", "standard_error"))
        se = np.sqrt(np.sum(image["standard_error"].astype(np.float64) ** 2, axis=(0, 1))) / 1024
        se_brf = se * CELL * CELL * cos_v
        assert np.all(se_brf > 0)
        assert np.all(np.abs(gpu["brf"][i] - ref["brf"][i]) <= 3 * math.sqrt(2) * se_brf)


def test_brf_runs_whole_passes_up_to_the_photons_asked(vulkan_context, vulkan_shader):
    # The rule of the CPU module: 1024 photons a pass, at least 16 passes,
    # no cap (4097 passes are more than a cap of 4096 would allow); progress
    # counts the photons traced.
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3], [1.0], 30.0, sky=[0.1])
    for photons, passes in ((1000, 16), (4097 * 1024 + 1023, 4097)):
        calls = []
        brf = s.simulate_brf(np.float32([0, 0, 1]), num_photons=photons,
                             progress=lambda done, total, ms: calls.append((done, total)))["brf"]
        assert pass_reports(calls) == [(passes * 1024, passes * 1024)]
        np.testing.assert_allclose(brf, lambertian_radiance([0.3], [1.0], 30.0, [0.1])[None, :] * CELL * CELL,
                                   rtol=0.03)


@pytest.mark.parametrize("periodic, cam", [(False, "perspective"), (True, "perspective")])
def test_brf_footprint_is_the_periodic_cell_or_the_orthographic_view(vulkan_context, vulkan_shader, periodic, cam):
    # A perspective sensor over a scene with no periodic cell frames no area:
    # every reflectance would be 0. The cell defines it when set.
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3], [1.0], 30.0, sky=[0.1], cam=cam)
    if not periodic:
        s.set_repetitive(0, 0.0, 0.0)
        s.build()
    reference = s.simulate_backward(spp=2)["payload"]
    calls = []
    if periodic:
        brf = s.simulate_brf(np.float32([0, 0, 1]), num_photons=1, progress=lambda *a: calls.append(a))["brf"]
        np.testing.assert_allclose(brf, lambertian_radiance([0.3], [1.0], 30.0, [0.1])[None, :] * CELL * CELL,
                                   rtol=0.03)
    else:
        with pytest.raises(ValueError, match=r"^Vulkan BRF scene extent is unknown: the footprint X x Y = 0 x 0 .*"
                                             r"set_repetitive.*orthographic sensor$"):
            s.simulate_brf(np.float32([0, 0, 1]), num_photons=1, progress=lambda *a: calls.append(a))
        assert calls == []
    # The sensor set before the call is back.
    np.testing.assert_array_equal(s.simulate_backward(spp=2)["payload"], reference)


@pytest.mark.parametrize("directions, message", [
    ([0, 0, 0], "must be nonzero"),
    ([1, 0, 0.0005], "must point upward"),
    ([0, 0, -1], "must point upward"),
    ([0, 0, 1, 1], "directions must be a flat float3 array"),
])
def test_brf_refuses_bad_directions_and_keeps_the_sensor(vulkan_context, vulkan_shader, directions, message):
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.4], [1.0], 20.0, sky=[0.1])
    with pytest.raises(ValueError, match=message):
        s.simulate_brf(np.array([0, 0, 1] + directions, np.float32) if len(directions) == 3
                       else np.array(directions, np.float32), num_photons=1)
    assert s.simulate_backward(spp=1)["payload"].shape == (6, 6, 1)


@pytest.mark.parametrize("size, outputs, what", [
    (6000, ("radiance",), "backward optical film"),                 # 144 MB film
    (3000, ("radiance", "event_aov"), "backward optical event images"),  # 36 MB film, 4 planes
])
def test_bindings_beyond_the_storage_buffer_range_are_refused(vulkan_context, vulkan_shader, size, outputs, what):
    # lavapipe addresses 128 MiB per storage binding; the run refuses before
    # it allocates anything of that size, and the scene stays usable.
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [0.3], [1.0], 0.0, sky=[0.1])
    big = list(camera())
    big[1] = big[2] = size
    s.set_sensor(*big)
    with pytest.raises(ValueError, match=what + ".*maxStorageBufferRange"):
        s.simulate_backward(spp=1, outputs=outputs)
    s.set_sensor(*camera())
    assert s.simulate_backward(spp=1)["payload"].shape == (6, 6, 1)


def test_a_film_of_more_values_than_64_bits_count_is_refused(vulkan_context, vulkan_shader):
    # 2^44 pixels of 2^20 bands: the product wrapped to 0, which every
    # storage-range check passed. Refused as the CPU module refuses it.
    bands = 2**20
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), np.full(bands, 0.3), np.full(bands, 1.0),
                    0.0)
    big = list(camera())
    big[1] = big[2] = 2**22
    s.set_sensor(*big)
    with pytest.raises(ValueError, match="^image size overflows size_t$"):
        s.simulate_backward(spp=1)


def test_terrain_following_starts_rays_above_the_terrain(vulkan_context, vulkan_shader):
    # A roof at z = 15 over the ground, the camera at z = 10 between them:
    # terrain following starts the rays far above the ground point, so the
    # image is the sunlit roof, a Lambertian plane of reflectance 0.8.
    images = {}
    for module, make in ((vk, lambda: vk.VulkanSceneManager(vulkan_context, vulkan_shader)),
                         (cpu, cpu.EmbreeSceneManager)):
        s = make()
        s.set_num_bands(1)
        s.upload_spectral_params(np.array([0.4, 1.0, 0.1, 0.8], np.float32))
        s.add_material(14, 0, surface_id="surface.lambertian")
        s.add_material(14, 3, surface_id="surface.lambertian")
        v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
        n = np.tile(np.float32([0, 0, 1]), (4, 1))
        t = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
        s.add_mesh(v, n, t, 0)
        s.add_mesh(v, n, t, 1)
        s.add_instance(0, 0.0, 0.0, 0.0)
        s.add_instance(1, 0.0, 0.0, 15.0)
        s.set_emitter(0, sun_vector(30.0), 1)
        s.set_sky(2)
        s.set_repetitive(1000, CELL, CELL)
        s.set_sensor(*camera(), 60.0, 0, True)
        s.build()
        s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1,
                                         IDENTITY_SHA)
        run = s.simulate_backward if module is vk else (lambda **k: cpu.simulate_cpu(s, **k))
        images[module] = run(spp=4)["payload"]
    expected = lambertian_radiance([0.8], [1.0], 30.0, [0.1])
    np.testing.assert_allclose(images[vk], np.broadcast_to(expected, images[vk].shape), rtol=1e-5)
    np.testing.assert_allclose(images[vk], images[cpu], rtol=1e-5)


@pytest.mark.parametrize("sun_zenith", [80.0, 10.0])  # outside and inside the 60-degree cone
def test_cone_receiver_measures_irradiance_over_its_cone(vulkan_context, vulkan_shader, sun_zenith):
    # An upward cone receiver above the plane sees only the sky and, when it
    # lies in the cone, the sun: its estimate is the cosine-weighted radiance
    # over the cone, L pi sin^2(half angle) for the uniform sky.
    up = np.array([1, 0, 0, CELL / 2, 0, -1, 0, CELL / 2, 0, 0, -1, 10, 0, 0, 0, 1], np.float32)
    images = {}
    for module, make in ((vk, lambda: vk.VulkanSceneManager(vulkan_context, vulkan_shader)),
                         (cpu, cpu.EmbreeSceneManager)):
        s = plane_scene(make(), [0.3], [1.0], sun_zenith, sky=[0.2])
        s.set_sensor(6, 2, 2, 0.0, 0.0, up, 60.0)
        run = s.simulate_backward if module is vk else (lambda **k: cpu.simulate_cpu(s, **k))
        images[module] = run(spp=64)["payload"].astype(np.float64)
    if sun_zenith > 30.0:
        np.testing.assert_allclose(images[vk], 0.2 * math.pi * math.sin(math.radians(30.0)) ** 2, rtol=1e-5)
    else:
        assert images[vk].mean() > 0.2 * math.pi * 0.25 + 0.5  # the sun (E cos 10 deg) is in it
    np.testing.assert_allclose(images[vk], images[cpu], rtol=1e-4)


def test_lambertian_cells_listed_out_of_order_keep_their_own_normals(vulkan_context, vulkan_shader):
    """A flat surface of 6 x 6 cells (two triangles each, listed in scrambled
    order), each with its own tilted vertex normals: the sun reflected in every
    pixel is r E cos(n, sun) / pi for the normal of the cell under it, whatever
    order the device keeps the triangles in."""
    n, r, e = 6, 0.4, 1.5
    rng = np.random.default_rng(11)
    s = plane_scene(vk.VulkanSceneManager(vulkan_context, vulkan_shader), [r], [e], 30.0, sky=[0.0])
    step = CELL / n
    tilt = rng.uniform(-0.35, 0.35, (n, n, 2))
    cell_normal = np.dstack([tilt, np.ones((n, n))])
    cell_normal /= np.linalg.norm(cell_normal, axis=2, keepdims=True)
    vertices, normals, triangles = [], [], []
    for j in range(n):
        for i in range(n):
            base = len(vertices)
            x0, y0 = i * step, j * step
            vertices += [[x0, y0, 0.01], [x0 + step, y0, 0.01], [x0 + step, y0 + step, 0.01], [x0, y0 + step, 0.01]]
            normals += [cell_normal[j, i]] * 4
            triangles += [[base, base + 1, base + 2], [base, base + 2, base + 3]]
    order = rng.permutation(len(triangles))
    cells = s.add_mesh(np.float32(vertices), np.float32(normals), np.int32(triangles)[order], 0)
    s.add_instance(cells, 0.0, 0.0, 0.0)
    s.build()
    aov = s.simulate_backward(spp=2, outputs=("radiance", "event_aov"))["event_aov"]["surface"][..., 0]
    sun = sun_vector(30.0) / np.linalg.norm(sun_vector(30.0))
    np.testing.assert_allclose(aov, r * e * (cell_normal @ sun) / math.pi, rtol=1e-4)


@pytest.mark.parametrize("shape", [
    [0.0] * 9,                                                # flat: the zenith radiance everywhere
    [-1.0, -0.32, 10.0, -3.0, 0.45, 0.0, 0.0, 0.0, 0.0],      # a clear sky: brighter near the sun and the horizon
])
def test_parametric_sky_seen_by_a_lambertian_plane(vulkan_context, vulkan_shader, shape):
    zenith_radiance, sun_zenith = 0.08, 40.0
    params = list(shape) + [zenith_radiance]
    scenes = []
    for s in (vk.VulkanSceneManager(vulkan_context, vulkan_shader), cpu.EmbreeSceneManager()):
        s = plane_scene(s, [0.4], [1.0], sun_zenith, sky=params)
        s.set_hw_sky(2, *sun_vector(sun_zenith))
        scenes.append(s)
    res = scenes[0].simulate_backward(spp=64, outputs=("radiance", "standard_error"))
    img, se = res["payload"], res["standard_error"]
    if not any(shape):
        expected = lambertian_radiance([0.4], [1.0], sun_zenith, [zenith_radiance])
        assert np.all(np.abs(img - expected) <= 4 * se + 1e-6)
    ref = cpu.simulate_cpu(scenes[1], spp=64)["payload"]
    # The same sample streams: the images agree to float rounding.
    np.testing.assert_allclose(img, ref, rtol=1e-4, atol=1e-7)


@pytest.mark.parametrize("surface, params, cam", SURFACE_PLANES)
def test_rpv_and_water_surfaces(vulkan_context, vulkan_shader, surface, params, cam):
    e, sky, zenith = 1.0, 0.05, 35.0
    gpu = surface_plane(vk.VulkanSceneManager(vulkan_context, vulkan_shader), surface, params, e, zenith, sky, cam)
    res = gpu.simulate_backward(spp=64, outputs=("radiance", "standard_error"))
    img, se = res["payload"], res["standard_error"]
    if params[1:] == [1.0, 0.0, 1.0]:
        # The Lambertian surface of reflectance rho0.
        expected = lambertian_radiance([params[0]], [e], zenith, [sky])
        assert np.all(np.abs(img - expected) <= 4 * se + 1e-5 * expected)
    ref = cpu.simulate_cpu(surface_plane(cpu.EmbreeSceneManager(), surface, params, e, zenith, sky, cam), spp=64)
    # The same sample streams: the images agree to float rounding.
    np.testing.assert_allclose(img, ref["payload"], rtol=2e-4, atol=1e-7)
    assert np.ptp(ref["payload"]) > 0 or cam == "ortho"


@pytest.mark.parametrize("max_order", [7, 12])
def test_scattering_orders_above_six_follow_the_adding_equation_as_on_the_cpu(vulkan_context, vulkan_shader,
                                                                             max_order):
    # A sheet (r, t) filling the tile above a floor of albedo a, under a sky
    # L: order 1 is L r, order 2k + 1 (k >= 1) is L t^2 a^k r^(k - 1), even
    # orders are empty, and the last plane holds every order past
    # max_order. The planes partition the radiance.
    from test_multiple_scattering import scene_under_sky
    from test_vulkan_energy_balance import VulkanScene
    a, (r, t), sky = 0.95, (0.45, 0.5), 0.2
    outputs = ("radiance", "scattering_order")
    s = scene_under_sky([a], [(r, t)], [sky], scene=VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader)))
    res = s.simulate_backward(spp=64, max_depth=64, outputs=outputs, max_output_order=max_order)
    host = cpu.simulate_cpu(scene_under_sky([a], [(r, t)], [sky]), spp=64, max_depth=64, outputs=outputs,
                            max_output_order=max_order)
    planes = res["scattering_order"].astype(np.float64)
    assert planes.shape[0] == host["scattering_order"].shape[0] == max_order + 2
    np.testing.assert_allclose(planes.sum(axis=0), res["payload"], rtol=1e-5, atol=1e-7)

    def order(k):  # the closed form of odd order k
        return sky * r if k == 1 else sky * t * t * a ** ((k - 1) // 2) * r ** ((k - 3) // 2)
    tail = sky * t * t * a ** (max_order // 2 + 1) * r ** (max_order // 2) / (1 - a * r)
    expected = [order(k) if k % 2 else 0.0 for k in range(max_order + 1)] + [tail]
    # The pixels are independent estimates: each plane's mean within four
    # standard errors of the pixels' spread (and of the CPU module's mean).
    for name, p in (("vulkan", planes), ("cpu", host["scattering_order"].astype(np.float64))):
        values = p.reshape(p.shape[0], -1)
        error = values.std(axis=1, ddof=1) / math.sqrt(values.shape[1])
        assert np.all(np.abs(values.mean(axis=1) - expected) <= 4 * error + 1e-6), (name, values.mean(axis=1))
    assert planes[-1].mean() > 0 and not planes[0:max_order + 1:2].any()
