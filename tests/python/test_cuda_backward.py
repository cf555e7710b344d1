"""Simulator.simulate of _engine_cuda on the emulated platform: a Lambertian
plane against r (E cos s / pi + L), a black-body plane and leaves in an
isothermal enclosure against Planck's law and Kirchhoff, a small canopy
against _engine_cpu.simulate_cpu on the same scene, reproducibility, passes
and what the run refuses before it launches."""
import math

import numpy as np
import pytest

from field_scenes import (EMISSIVITY, REFLECTANCE, add_texture, check_fluorescence_image, fluorescence_plane,
                          set_requirements, textured_canopy)
from media_scenes import (LAYER_LAI, SUN, F, check_isothermal_image, fluorescence_slab, image_mean_within,
                          isothermal_enclosure, layered_fluorescence_slab, layered_slab, nested_boxes_scene,
                          slab_scene)
from plane_scenes import (LAMBERTIAN_PLANES, SURFACE_PLANES, assert_agree, camera, canopy_scene,
                          check_lambertian_plane_image, lambertian_radiance, plane_scene, planck, surface_plane)

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)
from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError  # noqa: E402


def pipelines():
    return cu._test_platform_state_optix()["pipelines"]


@pytest.mark.parametrize("r, e, zenith, sky, cam", LAMBERTIAN_PLANES)
def test_lambertian_plane_radiance(context, sim, r, e, zenith, sky, cam):
    s = plane_scene(cu.SceneManager(context), r, e, zenith, sky=sky, cam=cam)
    res = sim.simulate(s, spp=32, outputs=("radiance", "standard_error", "event_aov", "scattering_order"),
                       max_output_order=2)
    check_lambertian_plane_image(res, r, e, zenith, sky)
    ex = res["_execution"]
    assert (ex["backend"], ex["workflow"], ex["executor"]) == ("optix", "optical_backward",
                                                               "optix.cuda.optical_backward")
    assert ex["field_program_profile"] == "constant"
    assert ex["field_program_key"] == f"optix:optical_surface:mesh:constant:{len(r)}:v1"
    assert ex["pipeline_create_jit_seconds"] >= 0 and ex["dispatch_seconds"] >= 0


@pytest.mark.parametrize("temperature, emissivity, sky", [
    (300.0, 1.0, 0.0),
    (255.0, 1.0, 0.004),
    (310.0, 0.7, 0.004),  # Kirchhoff: what is not emitted is reflected sky
])
def test_thermal_plane_is_planck_and_kirchhoff(context, sim, temperature, emissivity, sky):
    wavelengths = [8000.0, 10000.0, 12500.0]
    s = plane_scene(cu.SceneManager(context), [emissivity] * 3, [0.0] * 3, 0.0, sky=[sky] * 3,
                    thermal=(wavelengths, temperature))
    res = sim.simulate(s, spp=16, outputs=("radiance", "standard_error"))
    expected = np.array([emissivity * planck(w, temperature) + (1 - emissivity) * sky for w in wavelengths])
    img, se = res["payload"], res["standard_error"]
    assert np.all(np.abs(img - expected) <= 4 * se + 2e-5 * expected)
    # An untextured thermal scene runs the fixed-spectrum thermal program.
    assert res["_execution"]["field_program_key"] == "optix:thermal_surface:mesh:constant:128:v1"


@pytest.mark.parametrize("leaves, source", [
    ("mesh", "material"),
    # Ground and leaves, meshes and a leaf region, at the temperatures their
    # primitives and the region hold (their materials have none).
    ("mix", "published"),
])
def test_leaves_in_an_isothermal_enclosure_read_the_black_body(context, sim, leaves, source):
    # Diffuse-transmitter leaves turned every way, met on both faces, emit e B
    # and reflect 1 - e: with ground and sky at their temperature the image
    # reads B (Kirchhoff).
    s = cu.SceneManager(context)
    black_body = isothermal_enclosure(s, leaves, source)
    check_isothermal_image(sim.simulate(s, spp=256, outputs=("radiance", "standard_error")), black_body)


def test_canopy_agrees_with_the_cpu_module_and_repeats_bit_for_bit(context, sim):
    spp = 64
    scene = canopy_scene(cu.SceneManager(context))
    gpu = sim.simulate(scene, spp=spp, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(canopy_scene(cpu.EmbreeSceneManager()), spp=spp, outputs=("radiance", "standard_error"))
    assert_agree(gpu, ref, min_spread=0.05)
    assert np.all(gpu["standard_error"][..., 1] > 0)
    again = sim.simulate(scene, spp=spp, outputs=("radiance", "standard_error"))
    assert again["payload"].tobytes() == gpu["payload"].tobytes()
    assert again["standard_error"].tobytes() == gpu["standard_error"].tobytes()


STRIP_CELL = 4.0
STRIP_RAISED = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3.0])
STRIP_VIEW_TILT = math.radians(30)


def raised_strip_scene(s):
    """A periodic STRIP_CELL-wide Lambertian ground (r = 0.5) under a black
    strip 1 m wide across x at 0.5 m, the sun 60 degrees from the zenith in
    the +y direction and sky light; an orthographic view tilted 30 degrees
    towards +y whose footprint is one cell. Built, then the strip raised to
    3 m by a transform update and a refit."""
    c, a = STRIP_CELL, STRIP_VIEW_TILT
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.5, 0.0, 1.0, 0.2]))  # ground, strip, sun, sky
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.lambertian")
    up = np.tile(F([0, 0, 1]), (4, 1))
    quad = np.int32([[0, 1, 2], [0, 2, 3]])
    s.add_mesh(F([[0, 0, 0], [c, 0, 0], [c, c, 0], [0, c, 0]]), up, quad, 0)
    s.add_mesh(F([[0, 1.5, 0], [c, 1.5, 0], [c, 2.5, 0], [0, 2.5, 0]]), up, quad, 1)
    s.add_instance(0)
    s.add_instance(1, 0.0, 0.0, 0.5)
    s.set_emitter(0, F([0.0, math.sin(math.radians(60)), math.cos(math.radians(60))]), 2)
    s.set_sky(3)
    s.set_repetitive(1000, c, c)
    view = F([1, 0, 0, c / 2,
              0, math.cos(a), -math.sin(a), c / 2 - 10 * math.tan(a),
              0, math.sin(a), math.cos(a), 10,
              0, 0, 0, 1])
    s.set_sensor(0, 16, 16, c, c * math.cos(a), view)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, "0" * 64)
    s.update_instance_transform(1, STRIP_RAISED)
    s.refit_ias()
    return s


def test_refit_moves_the_scene_bounds_and_the_image_follows(context, sim):
    """The programs take the top of the scene from its bounds: had the refit
    kept the last build's, a ray wrapping through a cell wall above 0.5 m
    would escape to the sky under the raised strip of the next tile."""
    gpu = raised_strip_scene(cu.SceneManager(context))
    host = raised_strip_scene(cpu.EmbreeSceneManager())
    assert gpu.max_height() == host.max_height() == 3.0
    assert gpu.min_height() == host.min_height() == 0.0
    assert gpu.aabb() == host.aabb()
    outputs = ("radiance", "standard_error", "event_aov")
    res = sim.simulate(gpu, spp=32, outputs=outputs)
    assert_agree(res, cpu.simulate_cpu(host, spp=32, outputs=outputs))
    # The view hides the ground 3 m tan 30 behind the strip, the sun shades
    # it 3 m tan 60 ahead: two quarters of the cell that do not overlap, so
    # sunlight reaches half of what the camera sees.
    direct = 0.5 * 1.0 * math.cos(math.radians(60)) / math.pi
    assert res["event_aov"]["surface"].mean() == pytest.approx(0.5 * direct, rel=0.02)


def test_passes_report_progress_and_defaults_give_payload_only(context, sim):
    s = plane_scene(cu.SceneManager(context), [0.4], [1.0], 20.0, sky=[0.1])
    calls = []
    res = sim.simulate(s, spp=20, progress=lambda done, total, ms: calls.append((done, total, ms)))
    assert [c[:2] for c in calls] == [(16, 20), (20, 20)]
    assert calls[1][2] >= calls[0][2] >= 0.0
    assert list(res) == ["payload", "_execution"]
    single = sim.simulate(s, spp=1, outputs=("standard_error",))
    assert single["standard_error"].shape == (6, 6, 1) and not single["standard_error"].any()
    # Another band count on the same simulator: the film follows the image.
    s2 = plane_scene(cu.SceneManager(context), [0.4, 0.2], [1.0, 1.0], 20.0, sky=[0.1, 0.1])
    assert sim.simulate(s2, spp=1)["payload"].shape == (6, 6, 2)


def test_run_refuses_before_any_launch(context, sim):
    s = cu.SceneManager(context)
    with pytest.raises(RuntimeError, match=r"^Scene not built\. Call scene\.build\(\) first\.$"):
        sim.simulate(s)
    s = plane_scene(cu.SceneManager(context), [0.4], [1.0], 20.0, sky=[0.1])
    calls = []
    with pytest.raises(ValueError, match="spp must be at least 1"):
        sim.simulate(s, spp=0, progress=lambda *a: calls.append(a))
    with pytest.raises(ValueError, match="max_output_order must be non-negative"):
        sim.simulate(s, outputs=("scattering_order",), max_output_order=-1)
    # A sky table that the spectral table cannot hold is refused before the
    # device reads past its end.
    s.set_sky(3)
    with pytest.raises(ValueError, match="^sky spectral offset lies beyond the spectral parameter table$"):
        sim.simulate(s, spp=1)
    assert calls == [] and pipelines() == 0

    def fail(done, total, ms):
        raise KeyError("stop")
    s.set_sky(2)
    with pytest.raises(KeyError, match="stop"):
        sim.simulate(s, spp=4, progress=fail)
    # A refused or interrupted run leaves the simulator usable.
    assert sim.simulate(s, spp=2)["payload"].shape == (6, 6, 1)


def test_a_film_of_more_values_than_64_bits_count_is_refused_before_the_path_buffers(context, sim):
    # 2^44 pixels of 2^20 bands: the byte count wrapped, and the run
    # allocated its per-path spectra (2^20 bands each) first. Refused as
    # the CPU module refuses it.
    bands = 2**20
    s = plane_scene(cu.SceneManager(context), np.full(bands, 0.3), np.full(bands, 1.0), 0.0)
    big = list(camera())
    big[1] = big[2] = 2**22
    s.set_sensor(*big)
    memory = cu._test_platform_state_optix()["bytes"]
    with pytest.raises(ValueError, match="^image size overflows size_t$"):
        sim.simulate(s, spp=1)
    assert cu._test_platform_state_optix()["bytes"] - memory < 4 * bands


@pytest.mark.parametrize("kind, cam, profile", [
    ("spectral-uv", "ortho", "sampled"),
    ("masked", "ortho", "sampled"),
    ("trilinear", "perspective", "sampled"),  # filtered by the ray footprints
    ("rgb", "ortho", "reconstructed"),
])
def test_textured_canopy_agrees_with_the_cpu_module(context, sim, kind, cam, profile):
    spp = 32
    outputs = ("radiance", "standard_error")
    gpu = sim.simulate(textured_canopy(cu.SceneManager(context), kind, cam), spp=spp, outputs=outputs)
    ref = cpu.simulate_cpu(textured_canopy(cpu.EmbreeSceneManager(), kind, cam), spp=spp, outputs=outputs)
    # Textured reflective scenes run the fixed-spectrum sampled or reconstructed program.
    assert gpu["_execution"]["field_program_key"] == f"optix:optical_surface:mesh:{profile}:128:v1"
    assert_agree(gpu, ref)


def test_emissivity_texture_is_planck_and_kirchhoff(context, sim):
    wavelengths, temperature, sky = [8000.0, 11000.0], 300.0, 0.004
    s = plane_scene(cu.SceneManager(context), [1.0, 1.0], [0.0, 0.0], 0.0, sky=[sky, sky],
                    thermal=(wavelengths, temperature))
    masks, _ = add_texture(s, "halves", EMISSIVITY)
    s.build()
    set_requirements(s, "thermal_surface", masks, EMISSIVITY, 4, False)
    res = sim.simulate(s, spp=16, outputs=("radiance", "standard_error"))
    assert res["_execution"]["field_program_key"] == "optix:thermal_surface:mesh:sampled:128:v1"
    img, se = res["payload"], res["standard_error"]
    for emissivity, columns in ((0.9, slice(0, 3)), (0.35, slice(3, 6))):
        expected = np.array([emissivity * planck(w, temperature) + (1 - emissivity) * sky for w in wavelengths])
        assert np.all(np.abs(img[:, columns] - expected) <= 4 * se[:, columns] + 5e-5 * expected)


def test_published_primitive_temperatures_give_planck_per_triangle(context, sim):
    # Triangle 0 covers y < x of the cell, triangle 1 y > x.
    wavelengths = [9000.0, 11000.0]
    s = plane_scene(cu.SceneManager(context), [1.0, 1.0], [0.0, 0.0], 0.0, thermal=(wavelengths, 300.0))
    s.set_primitive_temperatures(np.array([290.0, 330.0], np.float32))
    img = sim.simulate(s, spp=2)["payload"]
    for b, lam in enumerate(wavelengths):
        assert img[1, 4, b] == pytest.approx(planck(lam, 290.0), rel=2e-5)
        assert img[4, 1, b] == pytest.approx(planck(lam, 330.0), rel=2e-5)


@pytest.mark.parametrize("publish", [False, True])
def test_fluorescence_only_image_shows_each_triangles_source(context, sim, publish):
    res = sim.simulate(fluorescence_plane(cu.SceneManager(context), publish), spp=4)
    assert res["_execution"]["field_program_profile"] == "state"
    check_fluorescence_image(res["payload"])


def textured_fluorescence_plane(s):
    """fluorescence_plane with a reflectance texture sampled by the Field program."""
    s = fluorescence_plane(s, False)
    masks, _ = add_texture(s, "halves", REFLECTANCE)
    s.build()
    set_requirements(s, "sif", masks, REFLECTANCE, 1, False)
    return s


def test_textured_fluorescence_only_image_agrees_with_the_cpu_module(context, sim):
    outputs = ("radiance", "standard_error")
    res = sim.simulate(textured_fluorescence_plane(cu.SceneManager(context)), spp=4, outputs=outputs)
    # A textured fluorescence-only scene runs the fixed-spectrum passive program.
    assert res["_execution"]["field_program_key"] == "optix:sif:mesh:sampled:128:v1"
    check_fluorescence_image(res["payload"])
    ref = cpu.simulate_cpu(textured_fluorescence_plane(cpu.EmbreeSceneManager()), spp=4, outputs=outputs)
    assert_agree(res, ref, min_spread=0.01)


@pytest.mark.parametrize("surface, params, cam", SURFACE_PLANES)
def test_rpv_and_water_surfaces_agree_with_the_cpu_module(context, sim, surface, params, cam):
    e, sky, zenith = 1.0, 0.05, 35.0
    outputs = ("radiance", "standard_error")
    res = sim.simulate(surface_plane(cu.SceneManager(context), surface, params, e, zenith, sky, cam), spp=64,
                       outputs=outputs)
    img, se = res["payload"], res["standard_error"]
    if params[1:] == [1.0, 0.0, 1.0]:
        # The Lambertian surface of reflectance rho0.
        expected = lambertian_radiance([params[0]], [e], zenith, [sky])
        assert np.all(np.abs(img - expected) <= 4 * se + 1e-5 * expected)
    ref = cpu.simulate_cpu(surface_plane(cpu.EmbreeSceneManager(), surface, params, e, zenith, sky, cam), spp=64,
                           outputs=outputs)
    # The flat ortho view of the Lambertian limit may be one value everywhere.
    assert_agree(res, ref, min_spread=-1.0 if cam == "ortho" else 0.0)


def test_black_leaf_slab_follows_beers_law_both_ways(context, sim):
    # Black leaves without size: the ground is seen through exp(-G LAI / mu)
    # on the way down and lit through exp(-G LAI / mu_s), G = 1/2.
    lai, e = 2.0, 2.0
    res = sim.simulate(slab_scene(SUN, e, [0.0], lai=lai, s=cu.SceneManager(context)), spp=64, max_depth=8,
                       outputs=("radiance", "standard_error"))
    # A reflective leaf-medium scene of diffuse materials runs the turbid diffuse program.
    assert res["_execution"]["field_program_key"] == "optix:optical_surface:turbid:reconstructed:1:v1"
    mu = SUN[2]
    image_mean_within(res, e * mu / math.pi * math.exp(-0.5 * lai * (1 / mu + 1)))


def test_black_leaf_layers_sharing_a_face_follow_beers_law_as_one_slab(context, sim):
    e = 2.0
    res = sim.simulate(layered_slab(e, s=cu.SceneManager(context)), spp=64, max_depth=8,
                       outputs=("radiance", "standard_error"))
    mu = SUN[2]
    image_mean_within(res, e * mu / math.pi * math.exp(-0.5 * sum(LAYER_LAI) * (1 / mu + 1)))


@pytest.mark.parametrize("scene", [
    dict(leaf=(0.4, 0.3), lai=1.5, sky=[0.1, 0.2]),
    dict(leaf=(0.45, 0.45), leaf_length=0.1, lai=3.0, sky=[0.05], view=(0.3, 0, 1)),  # the hotspot
    dict(sky=[0.1], homogeneous=([0.3], [0.2], [0.5], [0.0])),  # a scattering homogeneous slab
])
def test_media_agree_with_the_cpu_module(context, sim, scene):
    sky = scene.pop("sky")
    outputs = ("radiance", "standard_error")
    res = sim.simulate(slab_scene(SUN, 2.0, sky, s=cu.SceneManager(context), **scene), spp=64, max_depth=8,
                       outputs=outputs)
    ref = cpu.simulate_cpu(slab_scene(SUN, 2.0, sky, **scene), spp=64, max_depth=8, outputs=outputs)
    assert_agree(res, ref, min_spread=0.0)


@pytest.mark.parametrize("count, homogeneous, overlapping, flags", [
    (9, False, False, 2),  # nine regions contain the camera: the region list holds eight; leaf media report it
    (9, True, False, 2),   # like homogeneous ones
    (1, True, True, 8),    # a leaf medium inside a homogeneous one
])
def test_untraceable_paths_fail_the_run(context, sim, count, homogeneous, overlapping, flags):
    with pytest.raises(BackendFeatureUnavailableError) as info:
        sim.simulate(nested_boxes_scene(count, homogeneous, overlapping, s=cu.SceneManager(context)), spp=2,
                     max_depth=16)
    assert info.value.native_error_flags == flags
    assert info.value.execution["executor"] == "optix.cuda.optical_backward"


def test_uniformly_fluorescing_black_leaves_glow_like_an_emitting_slab(context, sim):
    # Each leaf area emits S isotropically and absorbs all it meets: at nadir
    # the slab radiates S (1 - exp(-G LAI)), G = 1/2; the ground's own entry
    # is not a leaf region.
    lai, source = 2.0, (0.8, 2.5)
    s = fluorescence_slab(lai, s=cu.SceneManager(context))
    s.set_instance_sif_spectra(F([50.0, source[0], 50.0, source[1]]), 2)  # [band][instance]
    res = sim.simulate(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    image_mean_within(res, np.array(source) * (1 - math.exp(-0.5 * lai)))


def test_absorbing_homogeneous_slab_is_beer_plus_planck(context, sim):
    # Radiance through an absorbing slab of temperature T (1 thick) in front
    # of a background Lb: Lb exp(-tau) + B(T) (1 - exp(-tau)).
    temperature, wavelengths, depths = 300.0, [8000.0, 11000.0], [0.5, 3.0]
    planck_b = [planck(w, temperature) for w in wavelengths]
    background = [3.0 * b for b in planck_b]
    medium = (depths, [0.0, 0.0], [0.0, 0.0], [a * b for a, b in zip(depths, planck_b)])
    s = slab_scene((0, 0, 1), 0.0, background, homogeneous=medium, periodic=False, size=4, s=cu.SceneManager(context))
    res = sim.simulate(s, spp=2, max_depth=8)
    expected = [lb * math.exp(-tau) + b * -math.expm1(-tau) for lb, b, tau in zip(background, planck_b, depths)]
    np.testing.assert_allclose(res["payload"].astype(np.float64), np.broadcast_to(expected, (4, 4, 2)), rtol=1e-4)



def test_fluorescence_follows_the_instance_grid_cell_of_each_collision(context, sim):
    s, expected = layered_fluorescence_slab(s=cu.SceneManager(context))
    res = sim.simulate(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    image_mean_within(res, expected)
    # Fields set for other instances than the build's are refused, not read past their end.
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.build()
    with pytest.raises(RuntimeError, match="instance fluorescence source fields do not match"):
        sim.simulate(s, spp=1)


@pytest.mark.parametrize("step, message", [
    ("film zero", "CUDA: film zero - "),
    ("diagnostic sum alloc", "CUDA: diagnostic sum alloc - "),
    ("AOV zero", "CUDA: AOV zero - "),
    ("transport status reset", "CUDA: transport status reset - "),
    ("params", "CUDA: params - "),
    ("optixLaunch", "launch"),
    ("cudaDeviceSynchronize", "CUDA: sync - "),
    ("transport status download", "CUDA: transport status download - "),
    ("download", "CUDA: download - "),
    ("diagnostic sumsq download", "CUDA: diagnostic sumsq download - "),
])
def test_a_failed_device_step_raises_and_the_next_run_is_whole(context, sim, step, message):
    s = plane_scene(cu.SceneManager(context), [0.4, 0.2], [1.0, 1.5], 20.0, sky=[0.1, 0.05])
    outputs = ("radiance", "standard_error", "event_aov")
    first = sim.simulate(s, spp=3, outputs=outputs)
    cu._fail_next_platform_call_optix(step, 0)
    with pytest.raises(RuntimeError, match=message):
        sim.simulate(s, spp=3, outputs=outputs)
    again = sim.simulate(s, spp=3, outputs=outputs)
    assert again["payload"].tobytes() == first["payload"].tobytes()
    assert again["standard_error"].tobytes() == first["standard_error"].tobytes()
