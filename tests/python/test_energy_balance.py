"""run_energy_balance_cpu: irradiance on element faces checked against
radiometry: a uniform sky, the view factor of a polygon, the direct sun, a
Lambertian ground reflecting once."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu

SIGMA = 5.6703744e-8
NO_NORMALS = np.zeros((0, 3), np.float32)
TINY = 1e-3  # element size: a point for the view factors below


def element(z=0.0, tilt_deg=0.0):
    """A tiny triangle at height z, its winding normal +z tilted about x."""
    a = math.radians(tilt_deg)
    v = np.array([[0, 0, 0], [TINY, 0, 0], [0, TINY * math.cos(a), TINY * math.sin(a)]], np.float32)
    v[:, 2] += z
    return v, [[0, 1, 2]]


def polygon(radius, z, sides, facing_down):
    """Regular polygon centred on the z axis, fanned from its centre."""
    angles = np.arange(sides) * 2 * math.pi / sides
    rim = np.stack([radius * np.cos(angles), radius * np.sin(angles), np.full(sides, z)], axis=1)
    v = np.vstack([[0, 0, z], rim]).astype(np.float32)
    tris = [[0, 1 + (k + 1) % sides, 1 + k] if facing_down else [0, 1 + k, 1 + (k + 1) % sides]
            for k in range(sides)]
    return v, tris


def point_view_factor(rim, origin):
    """Exact view factor from a differential element at origin (normal +z)
    to the planar polygon rim (Lambert's contour integral)."""
    r = np.asarray(rim, float) - origin
    total = 0.0
    for i in range(len(r)):
        a, b = r[i], r[(i + 1) % len(r)]
        c = np.cross(a, b)
        gamma = math.atan2(np.linalg.norm(c), np.dot(a, b))
        total += gamma * c[2] / np.linalg.norm(c)
    return abs(total) / (2 * math.pi)


def scene_of(*meshes, temperature=0.0, repetitive=None, build=True):
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0, scalar_params=[0.0, 0.0, temperature, 0.0, 0.0, 0.0, 0.0, 0.0])
    for k, (v, tris) in enumerate(meshes):
        s.add_mesh(np.asarray(v, np.float32), NO_NORMALS, np.asarray(tris, np.int32), 0)
        s.add_instance(k, 0.0, 0.0, 0.0)
    if repetitive is not None:
        s.set_repetitive(*repetitive)
    if build:
        s.build()
    return s


def sun_dir(zenith_deg, azimuth_deg=30.0):
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return dict(sun_dir_x=2 * math.sin(z) * math.cos(a), sun_dir_y=2 * math.sin(z) * math.sin(a),
                sun_dir_z=2 * math.cos(z))


def unit(d):
    v = np.array([d["sun_dir_x"], d["sun_dir_y"], d["sun_dir_z"]])
    return v / np.linalg.norm(v)


@pytest.mark.parametrize("tilt", [0.0, 70.0, 180.0])
def test_isolated_element_under_a_uniform_sky(tilt):
    s = scene_of(element(tilt_deg=tilt))
    sky = 8.0
    top, bottom = cpu.run_energy_balance_cpu(s, n_samples=16, band_type=1, sky_lw_radiance=sky)
    assert top.dtype == np.float32 and top.shape == (1,) and bottom.shape == (1,)
    np.testing.assert_allclose([top[0], bottom[0]], math.pi * sky, rtol=1e-6)

    # Shortwave: the whole sky plus the sun on the face that sees it.
    e, l_sw, d = 700.0, 30.0, sun_dir(40.0)
    a = math.radians(tilt)
    n = np.array([0.0, -math.sin(a), math.cos(a)])
    cos_s = float(np.dot(n, unit(d)))
    top, bottom = cpu.run_energy_balance_cpu(s, n_samples=16, sun_irradiance=[e], sky_diffuse_radiance=[l_sw], **d)
    np.testing.assert_allclose(top[0], math.pi * l_sw + e * max(cos_s, 0.0), rtol=1e-5)
    np.testing.assert_allclose(bottom[0], math.pi * l_sw + e * max(-cos_s, 0.0), rtol=1e-5)

    # Band kind 2 is shortwave without the direct sun.
    top, _ = cpu.run_energy_balance_cpu(s, n_samples=16, band_type=2, sun_irradiance=[e],
                                        sky_diffuse_radiance=[l_sw], **d)
    np.testing.assert_allclose(top[0], math.pi * l_sw, rtol=1e-5)


@pytest.mark.parametrize("emissivity", [1.0, None])
def test_longwave_under_a_warm_disc_follows_its_view_factor(emissivity):
    radius, height, sides, t_disc, sky = 1.0, 1.0, 48, 300.0, 50.0
    disc = polygon(radius, height, sides, facing_down=True)
    s = scene_of(element(), disc)
    n = 1 + sides
    s.set_primitive_temperatures(np.full(n, t_disc, np.float32))
    if emissivity is not None:
        s.set_primitive_emissivities(np.full(n, emissivity, np.float32))
    eps = 0.97 if emissivity is None else emissivity
    rays = 40000
    top, _ = cpu.run_energy_balance_cpu(s, n_samples=rays, band_type=1, sky_lw_radiance=sky, two_sided=False)
    f = point_view_factor(disc[0][1:], np.array([TINY / 3, TINY / 3, 0.0]))
    assert f == pytest.approx(radius**2 / (radius**2 + height**2), rel=0.01)  # the polygon is close to the disc
    hot, cold = eps * SIGMA * t_disc**4, math.pi * sky
    expected = hot * f + cold * (1 - f)
    sd = abs(hot - cold) * math.sqrt(f * (1 - f) / rays)
    assert abs(top[0] - expected) < 4 * sd


def test_ground_reflects_once_and_a_roof_blocks_the_sun():
    e, l_sw, albedo, d = 600.0, 20.0, 0.3, sun_dir(35.0)
    s_up = unit(d)
    half = 30.0
    ground = ([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], [[0, 1, 2], [0, 2, 3]])
    s = scene_of(element(z=1.0), ground)
    rays = 20000
    albedos = np.array([0.0, albedo, albedo], np.float32)
    top, bottom = cpu.run_energy_balance_cpu(s, n_samples=rays, sun_irradiance=[e], sky_diffuse_radiance=[l_sw],
                                             sw_albedos=albedos, **d)
    # The top face sees only the sky and the sun.
    np.testing.assert_allclose(top[0], math.pi * l_sw + e * s_up[2], rtol=1e-4)
    # The bottom face sees the sunlit Lambertian ground (radiance a (L + E cos / pi)) and sky past its edges.
    rim = np.array(ground[0], float)
    f = point_view_factor(rim, np.array([0.0, 0.0, 1.0]))
    ground_l, sky_l = albedo * (l_sw + e * s_up[2] / math.pi), l_sw
    expected = math.pi * (ground_l * f + sky_l * (1 - f))
    sd = math.pi * abs(ground_l - sky_l) * math.sqrt(f * (1 - f) / rays)
    assert abs(bottom[0] - expected) < 4 * sd + 1e-4 * expected

    # A black roof over the element: no sun, sky only past the roof's edges.
    roof = ([[-half, -half, 2], [-half, half, 2], [half, half, 2], [half, -half, 2]], [[0, 1, 2], [0, 2, 3]])
    s = scene_of(element(z=1.0), roof)
    top, _ = cpu.run_energy_balance_cpu(s, n_samples=rays, sun_irradiance=[e], sky_diffuse_radiance=[l_sw],
                                        two_sided=False, **d)
    f = point_view_factor(np.array(roof[0], float), np.array([0.0, 0.0, 1.0]))
    sd = math.pi * l_sw * math.sqrt(f * (1 - f) / rays)
    assert abs(top[0] - math.pi * l_sw * (1 - f)) < 4 * sd + 1e-6


def test_oblique_sun_reaches_an_element_in_a_periodic_scene():
    cell = 10.0
    ground = ([[0, 0, 0], [cell, 0, 0], [cell, cell, 0], [0, cell, 0]], [[0, 1, 2], [0, 2, 3]])
    v, tris = element(z=1.0)
    v[:, :2] += cell / 2
    s = scene_of((v, tris), ground, repetitive=(1000, cell, cell))
    e, d = 500.0, sun_dir(85.0)
    top, _ = cpu.run_energy_balance_cpu(s, n_samples=16, sun_irradiance=[e], two_sided=False, **d)
    np.testing.assert_allclose(top[0], e * unit(d)[2], rtol=1e-4)


N_CANOPY = 18


def canopy():
    """Six unit triangles at random heights and tilts over a 12-sided ground:
    they shade and see one another."""
    rng = np.random.default_rng(5)
    meshes = []
    for z, t, x, y in zip(rng.uniform(0.5, 1.5, 6), rng.uniform(0, 180, 6), rng.uniform(-1, 1, 6),
                          rng.uniform(-1, 1, 6)):
        v, tris = element(z=float(z), tilt_deg=float(t))
        v[:, :2] = v[:, :2] / TINY * 0.8 + [x, y]
        v[:, 2] = (v[:, 2] - z) / TINY * 0.8 + z
        meshes.append((v, tris))
    meshes.append(polygon(5.0, 0.0, 12, facing_down=False))
    return scene_of(*meshes)


def canopy_run(s, **kw):
    args = dict(n_samples=64, sun_irradiance=[800.0], sky_diffuse_radiance=[40.0],
                sw_albedos=np.full(N_CANOPY, 0.4, np.float32), **sun_dir(30.0))
    args.update(kw)
    return cpu.run_energy_balance_cpu(s, **args)


needs_two_cpus = pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                                    reason="needs at least two usable CPUs")


def same_on_one_cpu(run):
    """run() on every usable CPU and again pinned to one (the worker pool
    follows the affinity): the arrays must be identical."""
    many = run()
    saved = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, {min(saved)})
        one = run()
    finally:
        os.sched_setaffinity(0, saved)
    for a, b in zip(many, one):
        np.testing.assert_array_equal(a, b)


@needs_two_cpus
def test_results_do_not_depend_on_the_thread_count():
    s = canopy()
    same_on_one_cpu(lambda: canopy_run(s))


def test_arrays_are_converted_then_checked_before_any_work():
    s = canopy()
    n = N_CANOPY
    base = canopy_run(s)
    # A strided float64 view is copied to contiguous float32, never read raw.
    wide = np.zeros((n, 2))
    wide[:, 0] = 0.4
    for a, b in zip(base, canopy_run(s, sw_albedos=wide[:, 0])):
        np.testing.assert_array_equal(a, b)
    # Empty arrays are absent, like None.
    for a, b in zip(canopy_run(s, sw_albedos=None, sky_diffuse_radiance=None),
                    canopy_run(s, sw_albedos=np.zeros(0), sky_diffuse_radiance=[])):
        np.testing.assert_array_equal(a, b)
    for name, value in [("sw_albedos", np.full(n - 1, 0.4)), ("sw_transmittance", np.zeros(n + 1)),
                        ("sun_irradiance", [800.0, 700.0])]:
        with pytest.raises(ValueError, match=name):
            canopy_run(s, **{name: value})


def test_shapes_and_refusals():
    top, bottom = cpu.run_energy_balance_cpu(canopy(), two_sided=False, n_samples=4)
    assert top.shape == (N_CANOPY,) and bottom.shape == (0,)
    top, bottom = cpu.run_energy_balance_cpu(scene_of(), two_sided=True)
    assert top.shape == (0,) and bottom.shape == (0,)
    top, bottom = cpu.run_energy_balance_cpu(canopy(), n_samples=0, sun_irradiance=[800.0])
    assert not top.any() and not bottom.any()

    with pytest.raises(RuntimeError, match="build the scene"):
        cpu.run_energy_balance_cpu(scene_of(element(), build=False))
    # NaN inputs never come back as numbers.
    with pytest.raises(RuntimeError, match="not finite"):
        cpu.run_energy_balance_cpu(scene_of(element()), band_type=1, sky_lw_radiance=float("nan"))
    with pytest.raises(RuntimeError, match="not finite"):
        cpu.run_energy_balance_cpu(scene_of(element()), sky_diffuse_radiance=[float("nan")])


def test_material_temperature_and_default_emissivity_warm_a_closed_box():
    # Inside a closed box of material temperature T every ray hits a wall:
    # irradiance = 0.97 sigma T^4 on both faces, whatever the sky.
    t = 290.0
    c = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)], np.float32)
    faces = [[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
             [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]]
    s = scene_of(element(), (c, faces), temperature=t)
    top, bottom = cpu.run_energy_balance_cpu(s, n_samples=32, band_type=1, sky_lw_radiance=1000.0)
    # The element inside, and the walls' inward faces (their winding faces out) ...
    np.testing.assert_allclose(top[0], 0.97 * SIGMA * t**4, rtol=1e-5)
    np.testing.assert_allclose(bottom, 0.97 * SIGMA * t**4, rtol=1e-5)
    # ... while their outward faces see only the sky.
    np.testing.assert_allclose(top[1:], math.pi * 1000.0, rtol=1e-6)


def test_elements_bounding_an_optical_medium_keep_zero():
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0)
    s.add_material(0, 0)
    s.set_optical_turbid_media(np.float32([1.0]), np.zeros(1, np.int32), np.ones(1, np.int32), np.float32([0.1]),
                               np.array([-1, 0], np.int32))
    for k, (v, tris) in enumerate([element(), element(z=-5.0)]):
        s.add_mesh(np.asarray(v, np.float32), NO_NORMALS, np.asarray(tris, np.int32), k)
        s.add_instance(k, 0.0, 0.0, 0.0)
    s.build()
    top, bottom = cpu.run_energy_balance_cpu(s, n_samples=8, band_type=1, sky_lw_radiance=10.0)
    np.testing.assert_allclose([top[0], bottom[0]], math.pi * 10.0, rtol=1e-6)
    assert top[1] == 0.0 and bottom[1] == 0.0
