"""simulate_cpu and simulate_brf_cpu on a periodic plane, checked against the
radiance of a Lambertian plane, Planck's law and Kirchhoff's law computed
here, independently of the engine."""
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _engine_cpu as cpu
import plane_scenes
from plane_scenes import CELL, IDENTITY_SHA, check_lambertian_plane_image, lambertian_radiance, planck


def plane_scene(*args, **kwargs):
    return plane_scenes.plane_scene(cpu.EmbreeSceneManager(), *args, **kwargs)


@pytest.mark.parametrize("r, e, zenith, sky, cam", [
    ([0.3], [1.0], 0.0, [0.0], "ortho"),
    ([0.3, 0.6], [1.0, 2.0], 30.0, [0.1, 0.05], "ortho"),
    ([0.05, 0.45, 0.9], [1.5, 1.0, 0.5], 60.0, [0.2, 0.0, 0.3], "perspective"),
    ([0.5], [1.0], 100.0, [0.25], "ortho"),  # sun below the horizon: sky only
])
def test_lambertian_plane_radiance_in_every_pixel(r, e, zenith, sky, cam):
    s = plane_scene(r, e, zenith, sky=sky, cam=cam)
    res = cpu.simulate_cpu(s, spp=32, outputs=("radiance", "standard_error", "event_aov", "scattering_order"),
                           max_output_order=2)
    check_lambertian_plane_image(res, r, e, zenith, sky)
    assert res["_execution"]["executor"] == "embree.cpu.optical_backward"


def test_standard_error_falls_as_one_over_root_spp():
    # A sky that varies with azimuth makes every sample different; its
    # cosine-weighted mean over the hemisphere is the mean of the columns.
    columns = 0.1 + 0.08 * np.sin(np.arange(32) * 2 * math.pi / 32 * 3) + 0.05 * (np.arange(32) % 2)
    table = np.tile(columns, (16, 1)).astype(np.float32)
    s = plane_scene([0.4], [1.0], 40.0, directional_sky=table)
    expected = lambertian_radiance([0.4], [1.0], 40.0, [columns.mean()])
    errors = {}
    for spp in (16, 256):
        res = cpu.simulate_cpu(s, spp=spp, outputs=("radiance", "standard_error"))
        img, se = res["payload"], res["standard_error"]
        assert np.all(se > 0)
        pooled = math.sqrt(float(np.sum(se.astype(np.float64) ** 2))) / se.size
        assert abs(float(img.mean()) - expected[0]) < 4 * pooled
        errors[spp] = float(np.mean(se))
    assert errors[16] / errors[256] == pytest.approx(4.0, rel=0.2)


@pytest.mark.parametrize("temperature, emissivity, sky", [
    (300.0, 1.0, 0.0),
    (255.0, 1.0, 0.004),
    (310.0, 0.7, 0.004),  # Kirchhoff: what is not emitted is reflected sky
])
def test_thermal_plane_is_planck_and_kirchhoff(temperature, emissivity, sky):
    wavelengths = [8000.0, 10000.0, 12500.0]
    s = plane_scene([emissivity] * 3, [0.0] * 3, 0.0, sky=[sky] * 3,
                    thermal=(wavelengths, temperature))
    img = cpu.simulate_cpu(s, spp=8)["payload"]
    for b, lam in enumerate(wavelengths):
        expected = emissivity * planck(lam, temperature) + (1 - emissivity) * sky
        np.testing.assert_allclose(img[..., b], expected, rtol=2e-5)


def test_brf_of_lambertian_plane_in_every_direction():
    r, e, sky, zenith = [0.3, 0.6], [1.0, 2.0], [0.1, 0.05], 30.0
    s = plane_scene(r, e, zenith, sky=sky)
    dirs = [(0, 0, 1), (0.5, 0, math.sqrt(0.75)), (0, -0.6, 0.8), (-0.3, 0.4, math.sqrt(0.75))]
    flat = np.array(dirs, np.float32).reshape(-1)
    calls = []
    res = cpu.simulate_brf_cpu(s, flat, 20000, progress=lambda *a: calls.append(a))
    radiance = lambertian_radiance(r, e, zenith, sky)
    expected = np.array([radiance * CELL * CELL * d[2] for d in dirs])
    assert res["brf"].shape == (4, 2) and res["brf"].dtype == np.float32
    np.testing.assert_allclose(res["brf"], expected, rtol=1e-3)
    # At least 16 passes per direction: progress counts the photons traced.
    assert [c[:2] for c in calls] == [(16 * 1024 * k, 4 * 16 * 1024) for k in (1, 2, 3, 4)]
    ex = res["_execution"]
    assert ex["executor"] == "embree.cpu.optical_brf" and "dispatch_seconds" not in ex
    # The sensor set before the call is back.
    assert cpu.simulate_cpu(s, spp=2)["payload"].shape == (6, 6, 2)


@pytest.mark.parametrize("photons, passes", [(1000, 16), (4097 * 1024 + 1023, 4097)])
def test_brf_runs_whole_passes_up_to_the_photons_asked(photons, passes):
    # 1024 photons a pass (one per pixel of the 32 x 32 view), at least 16
    # passes, and no cap: 4097 passes are more than the 4096 a cap would allow.
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
    calls = []
    brf = cpu.simulate_brf_cpu(s, np.float32([0, 0, 1]), photons, progress=lambda *a: calls.append(a))["brf"]
    assert [c[:2] for c in calls] == [(passes * 1024, passes * 1024)]
    np.testing.assert_allclose(brf, lambertian_radiance([0.3], [1.0], 30.0, [0.1])[None, :] * CELL * CELL, rtol=1e-3)


def test_brf_restores_sensor_after_a_failing_direction():
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
    reference = cpu.simulate_cpu(s, spp=2)["payload"]
    bad = np.array([0, 0, 1, 0.3, 0, 0.9, 0, 0, -1], np.float32)
    with pytest.raises(ValueError, match="BRF observation directions must point upward"):
        cpu.simulate_brf_cpu(s, bad, 1000)
    np.testing.assert_array_equal(cpu.simulate_cpu(s, spp=2)["payload"], reference)


@pytest.mark.parametrize("periodic, cam", [(False, "perspective"), (False, "ortho"), (True, "perspective")])
def test_brf_footprint_is_the_periodic_cell_or_the_orthographic_view(periodic, cam):
    # The reflectance is that of the periodic cell, or of what an
    # orthographic sensor frames (here the 10 x 10 plane). A perspective
    # sensor over a scene with no cell frames no area: every value would be 0.
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1], cam=cam)
    if not periodic:
        s.set_repetitive(0, 0.0, 0.0)
        s.build()
    reference = cpu.simulate_cpu(s, spp=2)["payload"]
    calls = []
    if periodic or cam == "ortho":
        brf = cpu.simulate_brf_cpu(s, np.float32([0, 0, 1]), 1000, progress=lambda *a: calls.append(a))["brf"]
        np.testing.assert_allclose(brf, lambertian_radiance([0.3], [1.0], 30.0, [0.1])[None, :] * CELL * CELL,
                                   rtol=1e-3)
    else:
        with pytest.raises(ValueError, match=r"^BRF scene extent is unknown: the footprint X x Y = 0 x 0 .*"
                                             r"set_repetitive.*orthographic sensor$"):
            cpu.simulate_brf_cpu(s, np.float32([0, 0, 1]), 1000, progress=lambda *a: calls.append(a))
        assert calls == []
    # The sensor set before the call is back.
    np.testing.assert_array_equal(cpu.simulate_cpu(s, spp=2)["payload"], reference)


# Both kernels of scenes without media: "0" single rays, "1" the wavefront.
KERNELS = pytest.mark.parametrize("kernel", ["0", "1"], ids=["single rays", "wavefront"])


@KERNELS
def test_progress_reports_passes_and_its_errors_reach_the_caller(monkeypatch, kernel):
    monkeypatch.setenv("VORN_CPU_WAVEFRONT", kernel)
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
    seen = []
    cpu.simulate_cpu(s, spp=5, progress=lambda done, total, ms: seen.append((done, total, type(ms))))
    assert seen == [(k, 5, float) for k in range(1, 6)]

    class Stop(Exception):
        pass

    def fail(done, total, ms):
        raise Stop("from progress")

    with pytest.raises(Stop, match="from progress"):
        cpu.simulate_cpu(s, spp=50, progress=fail)
    # The scene is still usable: nothing was left running.
    assert cpu.simulate_cpu(s, spp=1)["payload"].shape == (6, 6, 1)


@KERNELS
def test_progress_callback_may_not_change_the_scene(monkeypatch, kernel):
    # A change asked for between passes would reach the passes still to come.
    monkeypatch.setenv("VORN_CPU_WAVEFRONT", kernel)
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
    with pytest.raises(RuntimeError, match="^simulate_cpu: the scene cannot change while a run"):
        cpu.simulate_cpu(s, spp=3, progress=lambda *a: s.set_sky(2))
    s.set_sky(2)
    assert cpu.simulate_cpu(s, spp=1)["payload"].shape == (6, 6, 1)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: cpu.simulate_cpu(s, spp=0), ValueError, "spp must be at least 1"),
    (lambda s: cpu.simulate_cpu(s, spp=-3), ValueError, "spp must be at least 1"),
    (lambda s: cpu.simulate_cpu(s, outputs=("radiance", "albedo")), ValueError, "unknown optical output name: albedo"),
    (lambda s: cpu.simulate_cpu(s, outputs=("scattering_order",), max_output_order=-1), ValueError,
     "max_output_order must be non-negative"),
    (lambda s: cpu.simulate_brf_cpu(s, np.zeros((1, 3), np.float32), 1000), ValueError,
     "directions must be a nonempty flat float3 array"),
    (lambda s: cpu.simulate_brf_cpu(s, np.zeros(4, np.float32), 1000), ValueError,
     "directions must be a nonempty flat float3 array"),
    (lambda s: cpu.simulate_brf_cpu(s, np.float32([0, 0, 1]), 0), ValueError,
     "BRF photon count and maximum depth must be positive"),
    (lambda s: cpu.simulate_brf_cpu(s, np.float32([0, 0, 1]), 10, max_depth=0), ValueError,
     "BRF photon count and maximum depth must be positive"),
    (lambda s: cpu.simulate_brf_cpu(s, np.float32([0, 0, 0]), 1000), ValueError,
     "BRF observation directions must be nonzero"),
    (lambda s: cpu.simulate_brf_cpu(s, np.float32([1, 0, 0.001]), 1000), ValueError,
     "BRF observation directions must point upward"),
    (lambda s: cpu.simulate_cpu(s, spp="many"), TypeError, None),
    (lambda s: (s.set_sky(3), cpu.simulate_cpu(s)), ValueError,
     "sky spectral offset lies beyond the spectral parameter table"),
    (lambda s: (s.set_directional_sky(0), cpu.simulate_cpu(s)), ValueError,
     "directional sky spectral offset lies beyond the spectral parameter table"),
    (lambda s: (s.set_emitter(0, np.float32([0, 0, 1]), 3), cpu.simulate_cpu(s)), ValueError,
     "sun spectral offset lies beyond the spectral parameter table"),
])
def test_argument_errors(call, error, message):
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
    with pytest.raises(error, match=message):
        call(s)


def test_offsets_are_checked_before_band_sized_allocations():
    # 2^31 - 1 bands against a table of three values: the ValueError must come
    # before per-band buffers of gigabytes, here under a 4 GiB address space.
    code = textwrap.dedent("""
        import resource, sys
        sys.path.insert(0, sys.argv[1])
        from test_simulate_cpu import cpu, plane_scene
        s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
        s.set_num_bands(2**31 - 1)
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        try:
            cpu.simulate_cpu(s, spp=1)
        except Exception as e:
            print(type(e).__name__, e)
    """)
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer needs more address space than the limit allows")
    out = subprocess.run([sys.executable, "-c", code, str(pathlib.Path(__file__).parent)], capture_output=True,
                         text=True, timeout=120)
    assert out.stdout.strip() == "ValueError sun spectral offset lies beyond the spectral parameter table", out.stderr


def test_field_program_gate():
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 2, 1, False, 1, IDENTITY_SHA)
    with pytest.raises(RuntimeError, match="Field program requirement mismatch: compiler and native Property models"):
        cpu.simulate_cpu(s, spp=1)
    fresh = cpu.EmbreeSceneManager()
    # Unbuilt, it is told to build first; built, that it has no requirements.
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        cpu.simulate_cpu(fresh, spp=1)
    fresh.build()
    with pytest.raises(RuntimeError, match="native scene has no compiler Field requirements"):
        cpu.simulate_cpu(fresh, spp=1)


def test_max_depth_override_is_echoed(monkeypatch, capfd):
    s = plane_scene([0.3], [1.0], 30.0, sky=[0.1])
    monkeypatch.setenv("VORN_MAX_DEPTH", "1")
    img = cpu.simulate_cpu(s, spp=2)["payload"]
    assert "[CPU bwd] VORN_MAX_DEPTH=1" in capfd.readouterr().out
    # One surface event and no sky behind it.
    np.testing.assert_allclose(img, 0.3 * math.cos(math.radians(30)) / math.pi, rtol=1e-5)


def test_fluorescence_only_image_shows_each_triangles_source():
    # Triangle 0 covers y < x of the cell, triangle 1 y > x.
    s = plane_scene([0.3, 0.3], [1.0, 1.0], 30.0, sky=[0.5, 0.5])
    front = np.array([[0.011, 0.027], [0.004, 0.009]], np.float32)  # band-major: [band][primitive]
    s.set_primitive_sif_spectra_sided(front.reshape(-1), np.full(4, 7.0, np.float32), 2)
    s.set_sif_only_mode(True)
    s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    img = cpu.simulate_cpu(s, spp=4)["payload"]
    for iy in range(6):
        for ix in range(6):
            if ix == iy:
                continue  # pixels on the diagonal see both triangles
            np.testing.assert_allclose(img[iy, ix], front[:, 0 if ix > iy else 1], rtol=1e-6)


def test_thermal_temperatures_per_primitive_and_sunlit_or_shaded():
    wavelengths = [9000.0, 11000.0]
    s = plane_scene([1.0, 1.0], [0.0, 0.0], 0.0, thermal=(wavelengths, 300.0))
    s.set_primitive_temperatures(np.array([290.0, 330.0], np.float32))
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 1, False, 1, IDENTITY_SHA)
    img = cpu.simulate_cpu(s, spp=2)["payload"]
    for b, lam in enumerate(wavelengths):
        assert img[1, 4, b] == pytest.approx(planck(lam, 290.0), rel=2e-5)
        assert img[4, 1, b] == pytest.approx(planck(lam, 330.0), rel=2e-5)


def test_thermal_surface_in_the_shade_of_a_roof_is_cooler():
    # Ground: sunlit 320 K, shaded 280 K. A roof strip over x in [0, 2] at
    # z = 5 (its own 250 K) shades x in [5, 7] of the cell under a sun 45
    # degrees off the zenith towards +x.
    wl = [10000.0]
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.set_thermal_mode(True, wl)
    s.upload_spectral_params(np.array([1.0, 1.0, 0.0], np.float32))
    s.add_material(14, 0, scalar_params=[0, 0, 300.0, 320.0, 280.0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, 0, scalar_params=[0, 0, 250.0, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    n4 = np.tile(np.float32([0, 0, 1]), (4, 1))
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
    roof = np.array([[0, 0, 5], [2, 0, 5], [2, CELL, 5], [0, CELL, 5]], np.float32)
    s.add_instance(s.add_mesh(ground, n4, quad, 0))
    s.add_instance(s.add_mesh(roof, n4, quad, 1))
    s.set_emitter(0, np.array([1, 0, 1], np.float32), 1)
    s.set_repetitive(1000, CELL, CELL)
    xf = np.array([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1], np.float32)
    s.set_sensor(0, 10, 10, CELL, CELL, xf)
    s.build()
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 1, False, 1, IDENTITY_SHA)
    row = cpu.simulate_cpu(s, spp=4)["payload"][5, :, 0]
    expected = [250.0] * 2 + [320.0] * 3 + [280.0] * 2 + [320.0] * 3
    np.testing.assert_allclose(row, [planck(wl[0], t) for t in expected], rtol=2e-5)


@pytest.mark.parametrize("texel_b, fallback_kind, right", [
    (0.7, 0, 0.7),
    (float("nan"), 1, 0.3),   # the material's own reflectance
    (float("nan"), 2, 0.45),  # the binding's constant
])
def test_reflectance_from_a_georeferenced_texture(texel_b, fallback_kind, right):
    # Two texels over the cell: x < 5 reads the first, x >= 5 the second; a
    # NaN texel hands over to the binding's fallback.
    r, e, sky, zenith, texel_a = 0.3, 1.0, 0.1, 20.0, 0.9
    s = plane_scene([r], [e], zenith, sky=[sky])
    t = s.add_texture2d(2, 1, 1, np.array([texel_a, texel_b], np.float32), np.zeros(0, np.float32),
                        1, 0, 0, -1.0, world_to_texel=np.array([0.2, 0, -0.5, 0, 0, 0], np.float32))
    s.bind_material_texture(0, 1, t, fallback_kind=fallback_kind, fallback_value=0.45)
    s.build()
    s.set_field_program_requirements("optical_surface", "sampled", 2, 1, 2, 1, 1, 2, 1, 1, False, 1, IDENTITY_SHA)
    img = cpu.simulate_cpu(s, spp=4)["payload"][..., 0]
    for reflectance, columns in ((texel_a, slice(0, 3)), (right, slice(3, 6))):
        np.testing.assert_allclose(img[:, columns], lambertian_radiance([reflectance], [e], zenith, [sky])[0],
                                   rtol=1e-5)


def water_brdf(v, s, albedo, var_up, var_cross, wind_deg, n):
    """A wind-roughened water surface z = 0 for the unit directions v and s
    (away from it), as the guide's material table describes its five blocks:
    Fresnel reflection on facets whose slopes along the upwind axis (world
    (sin a, -cos a, 0)) and across it have the given variances, Smith
    masking, over a Lambertian body of the albedo."""
    a = math.radians(wind_deg)
    up = np.array([math.sin(a), -math.cos(a)])
    h = (v + s) / np.linalg.norm(v + s)
    slope = h[:2] / h[2]
    su, sc = slope @ up, slope @ np.array([-up[1], up[0]])
    facets = math.exp(-(su**2 / var_up + sc**2 / var_cross) / 2) / (2 * math.pi * math.sqrt(var_up * var_cross) * h[2]**4)

    def masking(d):
        azimuth = d[:2] / np.linalg.norm(d[:2])
        var = (azimuth @ up) ** 2 * var_up + (azimuth @ np.array([-up[1], up[0]])) ** 2 * var_cross
        b = d[2] / np.linalg.norm(d[:2]) / math.sqrt(2 * var)
        return 2 / (1 + math.erf(b) + math.exp(-b * b) / (b * math.sqrt(math.pi)))

    c = h @ v
    t = math.sqrt(1 - (1 - c * c) / n**2)
    fresnel = (((n * c - t) / (n * c + t)) ** 2 + ((c - n * t) / (c + n * t)) ** 2) / 2
    return fresnel * facets * masking(v) * masking(s) / (4 * v[2] * s[2]) + albedo / math.pi


@pytest.mark.parametrize("wind_deg", [0.0, 90.0, 30.0])
def test_water_surface_blocks_are_albedo_slope_variances_wind_direction_and_index(wind_deg):
    # Seen near the sun's mirror direction, off it across the sun's plane,
    # the glint depends on which axis is upwind; only the sun lights the
    # surface, so each pixel is E cos(theta_s) f(v, s) exactly.
    blocks = [0.04, 0.004, 0.002, wind_deg, 1.34]
    s = plane_scenes.surface_plane(cpu.EmbreeSceneManager(), "surface.water", blocks, 1.0, 30.0, 0.0, "ortho")
    sun = plane_scenes.sun_vector(30.0).astype(np.float64)
    sun /= np.linalg.norm(sun)
    view = np.array([-sun[0], -sun[1], sun[2]]) + 0.1 * np.array([-sun[1], sun[0], 0]) / np.hypot(sun[0], sun[1])
    view /= np.linalg.norm(view)
    x = np.cross([0, 0, 1], view)
    x /= np.linalg.norm(x)
    y = np.cross(view, x)
    at = np.array([CELL / 2, CELL / 2, 0]) + 10 * view
    s.set_sensor(0, 4, 4, 2.0, 2.0, np.float32([x[0], y[0], view[0], at[0], x[1], y[1], view[1], at[1],
                                                 x[2], y[2], view[2], at[2], 0, 0, 0, 1]))
    image = cpu.simulate_cpu(s, spp=2)["payload"]
    expected = sun[2] * water_brdf(view, sun, *blocks)
    assert expected > 5 * 0.04 / math.pi  # the glint, not the body, makes it
    np.testing.assert_allclose(image, expected, rtol=2e-3)
