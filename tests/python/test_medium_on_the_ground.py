"""A turbid canopy built the natural way, a box of leaves standing on the
ground, so that the box's lower face lies on the ground: every run that
walks through media must reach the ground from inside the box and keep the
box's leaves around a path the ground sends back up. Black leaves are checked
against Beer's law (spherical leaves, G = 1/2, no hotspot), scattering
leaves against the same box lifted by 1 mm, within 3 combined standard
errors (LiDAR, which draws no random numbers, to float precision)."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from media_scenes import CELL, NO_NORMALS, QUAD, SHA, SPHERICAL, UP4, box, diffuse_transmittance, ortho_camera
from plane_scenes import planck

F = np.float32
I = np.int32
LAI = 3.0
HEIGHT = 1.0  # of the box
LIFT = 1e-3
G = 0.5
SUN_ZENITH = 30.0
MU_S = math.cos(math.radians(SUN_ZENITH))
VIEW = (math.sin(math.radians(30.0)), 0.0, math.cos(math.radians(30.0)))  # where the hull face is met first
BLACK = (0.0, 0.0)
BRIGHT = (0.45, 0.45)
THERMAL = ([8000.0, 11000.0], 250.0, 300.0)  # wavelengths, ground and leaf temperatures


def canopy(lift, leaf, soil, sky=0.0, thermal=None, view=VIEW, size=16, s=None):
    """A Lambertian ground (instance 0, reflectance `soil`) filling the
    periodic CELL x CELL cell at z = 0 under a box of spherical leaves
    (instance 1: LAI over z in [lift, lift + HEIGHT], reflectance and
    transmittance `leaf`) that fills the cell; sun at SUN_ZENITH (irradiance
    1), uniform sky radiance `sky`, the measurement plane at the box top, an
    orthographic camera looking along -view. thermal = (wavelengths, ground
    and leaf temperature) switches on thermal mode, where each material's
    first block is its emissivity. One band, or one per thermal wavelength."""
    bands = 1 if thermal is None else len(thermal[0])
    s = cpu.EmbreeSceneManager() if s is None else s
    s.set_num_bands(bands)
    if thermal is not None:
        s.set_thermal_mode(True, list(thermal[0]))
    blocks = [soil, leaf[0], leaf[0], leaf[1], 1.0, sky]
    s.upload_spectral_params(np.repeat(F(blocks), bands))
    temperatures = thermal[1:] if thermal is not None else (0.0, 0.0)
    s.add_material(14, 0, scalar_params=[0, 0, temperatures[0], 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, bands, scalar_params=[0, 0, temperatures[1], 0, 0, 0, 0, 0],
                   surface_id="surface.diffuse_transmitter")
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    hull, tris = box((0.0, 0.0, lift), (CELL, CELL, lift + HEIGHT))
    # A boundary does not shade; the normals are for the device runs, which want some.
    s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([LAI / HEIGHT]), I([SPHERICAL]), I([1]), F([0.0]), I([-1, 0]))
    z = math.radians(SUN_ZENITH)
    s.set_emitter(0, F([math.sin(z), 0.0, math.cos(z)]), 4 * bands)
    s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(lift + HEIGHT)
    sensor = ortho_camera(view, size)
    s.set_sensor(0, size, size, sensor["ortho_w"], sensor["ortho_h"], sensor["cam_xform"])
    s.build()
    workflow, models = ("thermal_surface", 4) if thermal is not None else ("optical_surface", 1)
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1, SHA)
    return s


def gap(mu):
    """Beer's law through the whole box along a direction of cosine mu."""
    return math.exp(-G * LAI / mu)


def within(actual, expected, se, sigmas=3.0):
    actual, expected, se = (np.asarray(v, np.float64) for v in (actual, expected, se))
    assert np.all(se > 0)
    assert np.all(np.abs(actual - expected) <= sigmas * se), (actual, expected, se)


def bounded_se(p, n, top=1.0):
    """Standard error of the mean of n values in [0, top] whose mean is p: at
    most sqrt(p (top - p) / n), whatever they are distributed like."""
    return np.sqrt(np.maximum(np.asarray(p, np.float64) * (top - np.asarray(p, np.float64)), 0.0) / n)


# ---- the runs, each giving (values, standard errors) ----

def image(s, spp=64):
    """simulate_cpu: the image mean per band and its standard error."""
    res = cpu.simulate_cpu(s, spp=spp, max_depth=30, outputs=("radiance", "standard_error"))
    img, se = res["payload"].astype(np.float64), res["standard_error"].astype(np.float64)
    pixels = img.shape[0] * img.shape[1]
    return img.mean(axis=(0, 1)), np.sqrt(np.sum(se**2, axis=(0, 1))) / pixels


def photon_shares(run, s, n, **kw):
    """Shares of the incident power absorbed in the box and by the ground, and
    escaping; a photon carries at most its start weight (no roulette within
    the depth) to any of them."""
    if run == "forward":
        res = cpu.simulate_forward_cpu(s, 1, 1, F([-1.0, 5.0]), n, 1, per_leaf=True, terrain_instance_id=0,
                                       max_depth=200, **kw)
    else:
        res = cpu.simulate_flux_cpu(s, 1, 1, n, 1, terrain_instance_id=0, max_depth=200, rr_depth=200, **kw)
    incident = float(res["incident"][0])
    shares = np.array([res["leaf"][-1, 0], res["terrain"][0], res["escaped"][0]], np.float64) / incident
    return shares, bounded_se(shares, n)


def element_scene(lift, soil, count=8, depth=0.5):
    """canopy() with `count` small black horizontal elements (mesh triangles,
    instances 2 ...) inside the box at `depth` below its top, spread over the
    cell."""
    s = cpu.EmbreeSceneManager()
    canopy(lift, BLACK, soil, s=s)
    s.add_material(14, 1, surface_id="surface.lambertian")  # reflectance 0: the leaf block
    for k in range(count):
        x, y = 0.5 + (k % 4), 1.0 + 2 * (k // 4)
        z = lift + HEIGHT - depth
        v = F([[x, y, z], [x + 1e-3, y, z], [x, y + 1e-3, z]])
        s.add_instance(s.add_mesh(v, NO_NORMALS, I([[0, 1, 2]]), 2))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def radiation_field(lift, soil, sky, n=256, count=8, depth=0.5):
    """Diffuse irradiance absorbed by the upper and lower faces of black
    elements inside the box under a uniform sky (no sun): the mean over the
    elements and its standard error from their spread."""
    s = element_scene(lift, soil, count, depth)
    res = cpu.run_energy_balance_multiband_cpu(s, 1, n_samples=n, max_depth=30, sky_diffuse_radiance=[sky])
    top, bottom = (res["payload"][k][0, -count:].astype(np.float64) for k in (0, 1))
    faces = np.stack([top, bottom])
    return faces.mean(axis=1), faces.std(axis=1, ddof=1) / math.sqrt(count)


def leaf_rrt(s, leaf, sky, lift, rays=256, count=8, depth=0.5):
    """Diffuse irradiance absorbed by the upper and lower faces of horizontal
    leaf samples inside the box under a uniform sky (no sun): the mean over
    the samples and its standard error from their spread."""
    n = count
    points = np.array([[0.5 + (k % 4), 1.0 + 2 * (k // 4), lift + HEIGHT - depth] for k in range(n)], F)
    empty = np.zeros(0, F)
    res = cpu.run_turbid_leaf_rrt_cpu(
        s, positions=points, normals=np.tile(F([0, 0, 1]), (n, 1)), medium_ids=np.zeros(n, I),
        instance_ids=np.ones(n, I), active_medium_offsets=np.zeros(n + 1, I), active_medium_ids=np.zeros(0, I),
        active_instance_ids=np.zeros(0, I), n_bands=1, rays_per_sample=rays, max_depth=50, sun_irradiance=empty,
        sky_diffuse_radiance=F([sky]), medium_reflectance=empty, medium_back_reflectance=empty,
        medium_transmittance=empty, instance_lw_radiance=empty, instance_emissivity=empty)["payload"]
    faces = np.stack([res[0][0].astype(np.float64), res[1][0].astype(np.float64)])
    absorptance = 1.0 - leaf[0] - leaf[1]
    return faces.mean(axis=1) / absorptance, faces.std(axis=1, ddof=1) / math.sqrt(n) / absorptance


# Pulses along -VIEW: the hull's lower face is met with the ground. Range
# bins span a quarter of the slant path through the box and start a quarter
# bin off its faces, so that the leaves fill four whole bins and no bin
# boundary lies at the ground or the box's faces (whichever way bins count
# the media they hold).
SLANT = HEIGHT / VIEW[2]
RANGE_BIN = SLANT / 4
PULSE_HEIGHT = HEIGHT + VIEW[2] * RANGE_BIN * (196 + 0.25)


def lidar(s, direct, lift=0.0):
    """Two pulses along -VIEW from PULSE_HEIGHT + lift, meeting the ground
    inside the cell: the waveforms (ground echo and the leaves' volume echo),
    or the first returns of direct mode."""
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    d = -np.asarray(VIEW, np.float64)
    ground = np.array([[2.0, 2.0], [1.3, 2.9]])
    origins = np.column_stack([ground - PULSE_HEIGHT / VIEW[2] * d[:2], np.full(2, PULSE_HEIGHT + lift)])
    return cpu.simulate_lidar_cpu(s, origins.astype(F).reshape(-1), np.tile(d, 2).astype(F), np.array([0.0, 1e-3]),
                                  2, beam_samples_per_dim=3, range_resolution=RANGE_BIN, direct_mode=direct)


# ---- black leaves against Beer's law ----

def test_black_leaves_absorb_as_beers_law_says_in_the_photon_runs():
    # The box takes 1 - e^(-G LAI / mu_s) of the sun, the black ground the
    # rest; nothing escapes (downwards through the ground least of all).
    s = canopy(0.0, BLACK, 0.0)
    n = 20000
    expected = [1 - gap(MU_S), gap(MU_S), 0.0]
    for run in ("forward", "flux"):
        shares, se = photon_shares(run, s, n)
        assert shares[2] == 0.0, run
        within(shares[:2], expected[:2], se[:2])


@pytest.mark.parametrize("run", ["image", "brf", "thermal"])
def test_ground_seen_through_black_leaves_follows_beers_law_in_the_backward_runs(run):
    # Along VIEW the camera ray meets the box's lower face and the ground at
    # one place: the ground, lit through the box along the sun and seen
    # through it along the view, is L = rho E mu_s / pi e^(-G LAI / mu_s)
    # e^(-G LAI / mu_v); in thermal mode the box shows B(T_leaf) where it
    # collides and B(T_ground) through its gaps.
    mu_v = VIEW[2]
    if run == "thermal":
        s = canopy(0.0, (1.0, 0.0), 1.0, thermal=THERMAL)  # emissivities 1: black
        mean, se = image(s, spp=32)
        wavelengths, ground, leaves = THERMAL
        expected = [planck(w, leaves) * (1 - gap(mu_v)) + planck(w, ground) * gap(mu_v) for w in wavelengths]
        within(mean, expected, se)
        return
    rho = 1.0
    s = canopy(0.0, BLACK, rho)
    expected = rho * MU_S / math.pi * gap(MU_S) * gap(mu_v)
    if run == "image":
        mean, se = image(s)
        within(mean, [expected], se)
        return
    # Each sample sees the ground through a gap (odds gap(mu_v)) or a black
    # leaf; brf = mean radiance x cell area x view cosine.
    n = 32768
    brf = cpu.simulate_brf_cpu(s, F(VIEW), n, max_depth=30)["brf"][0, 0]
    seen = gap(mu_v)
    se = rho * MU_S / math.pi * gap(MU_S) * math.sqrt(seen * (1 - seen) / n)
    within(brf / (CELL * CELL * mu_v), expected, se)


def test_black_leaves_hide_a_black_ground_from_elements_and_leaf_samples_inside_the_box():
    # Black leaves and ground under a uniform sky: the lower face of an
    # element or a leaf sample half way down the box sees nothing (no sky
    # leaks in from below the ground); the upper face sees the sky through
    # the leaves above it, pi L 2 E3(G LAI_above) for isotropic light.
    sky, depth = 1.0, 0.5
    expected_top = math.pi * sky * float(diffuse_transmittance(G * LAI * depth / HEIGHT)[0])
    faces, se = radiation_field(0.0, 0.0, sky, depth=depth)
    assert faces[1] == 0.0
    within(faces[0], expected_top, se[0])
    faces, se = leaf_rrt(canopy(0.0, BLACK, 0.0), (0.0, 0.0), sky, 0.0, depth=depth)
    assert faces[1] == 0.0
    within(faces[0], expected_top, se[0])


def test_lidar_sees_the_ground_under_black_leaves_through_their_gaps():
    # The ground echo crosses the leaves one way (the return retraces the
    # gaps): rho A mu / (pi r^2) e^(-G LAI / mu); direct mode ignores media
    # and returns the ground.
    rho, area, mu = 0.5, 0.1, VIEW[2]
    r = PULSE_HEIGHT / mu
    s = canopy(0.0, BLACK, rho)
    echo = rho * area * mu / (math.pi * r * r)
    wave = lidar(s, direct=False)["waveform"].astype(np.float64)
    np.testing.assert_allclose(wave.sum(axis=(1, 2)), echo * gap(mu), rtol=1e-4)
    direct = lidar(s, direct=True)
    assert direct["num_returns"] == 2
    np.testing.assert_allclose(direct["points"][:, 2], 0.0, atol=1e-4)
    np.testing.assert_allclose(direct["points"][:, 3], echo, rtol=1e-4)


# ---- scattering leaves against the box lifted by 1 mm ----

@pytest.mark.parametrize("run", ["forward", "flux"])
def test_scattering_canopy_on_the_ground_splits_light_as_the_lifted_one_in_the_photon_runs(run):
    n = 20000
    kw = dict(brf_directions=F([0, 0, 1]), num_brf_dirs=1) if run == "forward" else {}
    a, sa = photon_shares(run, canopy(0.0, BRIGHT, 0.2), n, **kw)
    b, sb = photon_shares(run, canopy(LIFT, BRIGHT, 0.2), n, **kw)
    within(a, b, np.hypot(sa, sb))


def test_scattering_canopy_on_the_ground_looks_like_the_lifted_one_in_the_backward_runs():
    # The image along VIEW, and the BRF there, whose standard error is that
    # of an image of its 32 x 32 view at its samples per pixel.
    on, lifted = canopy(0.0, BRIGHT, 0.8), canopy(LIFT, BRIGHT, 0.8)
    a, sa = image(on)
    b, sb = image(lifted)
    within(a, b, np.hypot(sa, sb))
    n, scale = 32 * 1024, CELL * CELL * VIEW[2]
    brf = [cpu.simulate_brf_cpu(s, F(VIEW), n, max_depth=30)["brf"][0, 0] for s in (on, lifted)]
    for s in (on, lifted):
        s.set_sensor(**ortho_camera(VIEW, 32))
    se = [image(s, spp=32)[1][0] * scale for s in (on, lifted)]
    within(brf[0], brf[1], math.hypot(*se))


def test_scattering_ground_under_the_box_lights_elements_and_leaf_samples_as_under_the_lifted_one():
    sky = 1.0
    a, sa = radiation_field(0.0, 0.6, sky)
    b, sb = radiation_field(LIFT, 0.6, sky)
    within(a, b, np.hypot(sa, sb))
    a, sa = leaf_rrt(canopy(0.0, BRIGHT, 0.6), BRIGHT, sky, 0.0)
    b, sb = leaf_rrt(canopy(LIFT, BRIGHT, 0.6), BRIGHT, sky, LIFT)
    within(a, b, np.hypot(sa, sb))


def test_lidar_echoes_of_the_box_on_the_ground_are_those_of_the_lifted_box():
    # The bins hold each medium by the length it spans in them, so the pulses
    # over the lifted box start 1 mm higher: they meet its leaves at the same
    # ranges, and the ground only LIFT / mu further away (its echo 4e-5 weaker).
    for direct in (False, True):
        a, b = (lidar(canopy(lift, BRIGHT, 0.5), direct, lift) for lift in (0.0, LIFT))
        assert a["num_returns"] == b["num_returns"] > 0
        if direct:
            np.testing.assert_allclose(a["points"][:, 3], b["points"][:, 3], rtol=1e-4)
        else:
            np.testing.assert_allclose(a["waveform"], b["waveform"], rtol=1e-4, atol=1e-12)


# ---- the Vulkan module's BRF ----

def test_vulkan_brf_of_the_box_on_the_ground_follows_beers_law(vulkan_context, vulkan_shader):
    # As the CPU BRF above: each sample sees the ground, lit and seen through
    # the box, through a gap or meets a black leaf.
    vk = pytest.importorskip("_engine_vk")
    rho, mu_v, n = 1.0, VIEW[2], 32768
    s = canopy(0.0, BLACK, rho, s=vk.VulkanSceneManager(vulkan_context, vulkan_shader))
    brf = s.simulate_brf(F(VIEW), num_photons=n)["brf"][0, 0]
    seen = gap(mu_v)
    lit = rho * MU_S / math.pi * gap(MU_S)
    within(brf / (CELL * CELL * mu_v), lit * seen, lit * math.sqrt(seen * (1 - seen) / n))
