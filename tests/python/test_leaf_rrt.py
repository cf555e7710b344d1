"""run_turbid_leaf_rrt_cpu: radiation absorbed by leaf samples inside turbid
media, checked against radiometry: an empty sky (on the Vulkan run too),
Beer's law of the sun beam at depths of a leaf layer (through one medium,
across the boundary between two, through a face two media share, and out of
the top of a periodic scene), and Kirchhoff's law in an isothermal
enclosure."""
import math
import re

import numpy as np
import pytest

import _engine_cpu as cpu
from test_energy_balance import needs_two_cpus, same_on_one_cpu
from media_scenes import CELL, NO_NORMALS, QUAD, SHA, UP4, box, slab_scene

F = np.float32
I = np.int32
SIGMA = 5.6703744e-8


def samples(points, normals, medium, key):
    n = len(points)
    return dict(positions=F(points).reshape(n, 3), normals=F(normals).reshape(n, 3), medium_ids=np.full(n, medium, I),
                instance_ids=np.full(n, key, I), active_medium_offsets=np.zeros(n + 1, I),
                active_medium_ids=np.zeros(0, I), active_instance_ids=np.zeros(0, I))


# The executor and program-key prefix of each module's run.
EXECUTORS = {"cpu": ("embree.cpu.turbid_leaf_rrt", "embree:"), "vulkan": ("vulkan.ray_query.turbid_leaf_rrt", "vulkan:")}


def rrt(s, where, bands, sun=None, sky=None, sun_dir=(0.0, 0.0, 1.0), module="cpu", **kw):
    empty = np.zeros(0, F)
    args = dict(where, n_bands=bands, sun_irradiance=empty if sun is None else F(sun),
                sky_diffuse_radiance=empty if sky is None else F(sky), medium_reflectance=empty,
                medium_back_reflectance=empty, medium_transmittance=empty, instance_lw_radiance=empty,
                instance_emissivity=empty, sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1], sun_dir_z=sun_dir[2])
    args.update(kw)
    res = cpu.run_turbid_leaf_rrt_cpu(s, **args) if module == "cpu" else s.run_turbid_leaf_rrt_gpu(**args)
    ex = res["_execution"]
    executor, key = EXECUTORS[module]
    assert ex["executor"] == executor and ex["workflow"] == "radiation_field_process"
    assert "dispatch_seconds" not in ex and ex["field_program_key"].startswith(key)
    return res["payload"]


@pytest.fixture(params=sorted(EXECUTORS))
def module(request):
    """A module with a leaf transfer run, and a maker of its empty scene managers."""
    if request.param == "cpu":
        return "cpu", cpu.EmbreeSceneManager
    vk = pytest.importorskip("_engine_vk")
    context, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("vulkan_shader")
    from test_vulkan_energy_balance import VulkanScene
    return "vulkan", lambda: VulkanScene(vk.VulkanSceneManager(context, shader))


def open_scene(s=None):
    """A tiny triangle far below: nothing between the samples and the sky."""
    s = cpu.EmbreeSceneManager() if s is None else s
    s.set_num_bands(2)  # the runs ask for one or two (Vulkan needs a wavelength for each)
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(F([[0, 0, -100], [1e-3, 0, -100], [0, 1e-3, -100]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def test_samples_outside_media_see_the_open_sky_and_the_sun(module):
    name, new_scene = module
    s = open_scene(new_scene())
    e, sky = [700.0, 300.0], [25.0, 9.0]
    sun = (0.3, -0.4, 0.8)
    normals = [(0, 0, 1), (1, 0, 0.2), (0, 0.5, -1)]
    where = samples([(0, 0, 0), (1, 2, 3), (-4, 1, 0)], normals, -1, -1)
    top, bottom, direct_top, direct_bottom, sunlit = rrt(s, where, 2, e, sky, sun, module=name, rays_per_sample=8)
    assert top.shape == (2, 3) and top.dtype == np.float32 and sunlit.shape == (3,)
    c = np.array([unit(n) @ unit(sun) for n in normals])
    e = np.array(e)[:, None]
    diffuse = math.pi * np.array(sky)[:, None]
    np.testing.assert_allclose(top, diffuse + e * np.maximum(c, 0), rtol=1e-5)
    np.testing.assert_allclose(bottom, diffuse + e * np.maximum(-c, 0), rtol=1e-5)
    np.testing.assert_allclose(direct_top, e * np.maximum(c, 0), rtol=1e-5)
    np.testing.assert_allclose(direct_bottom, e * np.maximum(-c, 0), rtol=1e-5)
    np.testing.assert_allclose(sunlit, 1.0)
    # A directional sky table wins over the isotropic value and is dark below
    # the horizon. (The CPU run takes no sun at all; the Vulkan one a dark one.)
    table = np.full((2, 16, 32), 4.0)
    where = samples([(0, 0, 0)], [(0, 0, 1)], -1, -1)
    dark = None if name == "cpu" else [0.0, 0.0]
    top, bottom = rrt(s, where, 2, dark, sky, sun, module=name, sky_directional_table=table, rays_per_sample=8)[:2]
    np.testing.assert_allclose(top[:, 0], math.pi * 4.0, rtol=1e-5)
    assert not bottom.any()
    if name == "cpu":
        # No depth: the hemispheres add nothing, only the direct terms remain.
        top, bottom, direct_top = rrt(s, where, 2, [700.0, 300.0], sky, sun, max_depth=0)[:3]
        np.testing.assert_allclose(top, direct_top, rtol=1e-6)
        assert not bottom.any()
    else:
        with pytest.raises(ValueError, match="Vulkan turbid leaf RRT max_depth must be positive"):
            rrt(s, where, 2, [700.0, 300.0], sky, sun, module=name, max_depth=0)


def layer_depths(lai=2.0, points=((2, 2, 1.1), (1, 3, 0.9), (3.5, 0.5, 0.5), (0.2, 1.0, 0.3))):
    """Samples in the slab z in [0.2, 1.2] of slab_scene and the leaf area above each."""
    lad = lai / 1.0
    return [p for p in points], np.array([lad * (1.2 - p[2]) for p in points])


@pytest.mark.parametrize("zenith", [30.0, 85.0])
def test_sun_transmittance_follows_beers_law_at_depth(zenith):
    # Black spherical leaves (G = 1/2) in a periodic slab of LAI 2 over a
    # black ground, no sky: the sun reaches a horizontal leaf at depth with
    # exp(-G LAI_above / mu_s); the leaf absorbs it all. At 85 degrees the
    # beam crosses many repeated cells and must leave through the top.
    z = math.radians(zenith)
    sun = (math.sin(z), 0.0, math.cos(z))
    s = slab_scene(sun, 0.0, [0.0], leaf=(0.0, 0.0), lai=2.0, ground=0.0)
    points, above = layer_depths()
    where = samples(points, [(0, 0, 1)] * len(points), 0, 1)
    e = 900.0
    top, bottom, direct_top, direct_bottom, sunlit = rrt(s, where, 1, [e], [0.0], sun, rays_per_sample=16)
    mu = math.cos(z)
    tau = np.exp(-0.5 * above / mu)
    # (the medium's projection is tabulated: a few 1e-4 relative)
    np.testing.assert_allclose(sunlit, tau, rtol=1e-3, atol=1e-6)
    np.testing.assert_allclose(direct_top[0], e * mu, rtol=1e-5)  # unattenuated, black leaf: A = 1
    np.testing.assert_allclose(top[0], e * mu * tau, rtol=1e-3, atol=1e-6)
    assert not bottom.any() and not direct_bottom.any()


def stacked_media(lad_upper, lad_lower, upper_bottom=1.01):
    """Two leaf layers filling the periodic cell, z in [upper_bottom, 2] over
    z in [0, 1]; black leaves, black ground at z = -0.5. Instances: 0 ground,
    1 lower hull, 2 upper hull."""
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.0, 0.0, 0.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    ground = F([[0, 0, -0.5], [CELL, 0, -0.5], [CELL, CELL, -0.5], [0, CELL, -0.5]])
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
    for material, (lo, hi) in [(1, (0.0, 1.0)), (2, (upper_bottom, 2.0))]:
        v, tris = box((0.0, 0.0, lo), (CELL, CELL, hi))
        s.add_instance(s.add_mesh(v, NO_NORMALS, tris, material))
    s.set_optical_turbid_media(F([lad_lower, lad_upper]), I([0, 0]), I([1, 1]), F([0.0, 0.0]), I([-1, 0, 1]))
    s.set_repetitive(1000, CELL, CELL)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def test_sun_beam_crosses_the_boundary_between_two_media():
    lad_upper, lad_lower = 1.5, 0.7
    s = stacked_media(lad_upper, lad_lower)
    z = math.radians(40.0)
    sun = (0.0, math.sin(z), math.cos(z))
    depths = np.array([0.99, 0.6, 0.1])
    points = [(1.0 + k, 2.0, d) for k, d in enumerate(depths)]
    # The lower layer given by its medium and key, or by an explicit range.
    by_medium = samples(points, [(0, 0, 1)] * 3, 0, 1)
    by_range = dict(by_medium, medium_ids=np.full(3, 0, I), active_medium_offsets=I([0, 1, 2, 3]),
                    active_medium_ids=I([0, 0, 0]), active_instance_ids=I([1, 1, 1]))
    expected = np.exp(-0.5 * (lad_upper * 0.99 + lad_lower * (1.0 - depths)) / math.cos(z))
    for where in (by_medium, by_range):
        sunlit = rrt(s, where, 1, [1.0], [0.0], sun, rays_per_sample=4)[4]
        np.testing.assert_allclose(sunlit, expected, rtol=1e-3)
    # Just inside the upper layer's lower boundary.
    where = samples([(2.0, 2.0, 1.02)], [(0, 0, 1)], 1, 2)
    sunlit = rrt(s, where, 1, [1.0], [0.0], sun, rays_per_sample=4)[4]
    np.testing.assert_allclose(sunlit, math.exp(-0.5 * lad_upper * 0.98 / math.cos(z)), rtol=1e-3)


def test_sun_beam_crosses_a_face_shared_by_two_media():
    # The layers meet on z = 1: the beam leaves the lower one and enters the
    # upper one at the same point, and is attenuated by both.
    lad_upper, lad_lower = 1.5, 0.7
    s = stacked_media(lad_upper, lad_lower, upper_bottom=1.0)
    z = math.radians(40.0)
    sun = (0.0, math.sin(z), math.cos(z))
    depths = np.array([0.99, 0.6, 0.1])
    where = samples([(1.0 + k, 2.0, d) for k, d in enumerate(depths)], [(0, 0, 1)] * 3, 0, 1)
    sunlit = rrt(s, where, 1, [1.0], [0.0], sun, rays_per_sample=4)[4]
    np.testing.assert_allclose(sunlit, np.exp(-0.5 * (lad_upper + lad_lower * (1.0 - depths)) / math.cos(z)),
                               rtol=1e-3)


def enclosure(t_walls, wall_emissivity):
    """A closed box of walls at t_walls around a leaf region; instances: 0
    the walls, 1 the region's hull. Leaves reflect 0.1 and transmit 0.05."""
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3, 0.1, 0.1, 0.05]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    walls, tris = box((-2.0, -2.0, -2.0), (2.0, 2.0, 2.0))
    s.add_instance(s.add_mesh(walls, NO_NORMALS, tris, 0))
    hull, tris = box((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
    s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
    s.set_optical_turbid_media(F([1.5]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    s.build()
    n = s.n_primitives()
    s.set_primitive_temperatures(np.full(n, t_walls, F))
    s.set_primitive_emissivities(np.full(n, wall_emissivity, F))
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def test_isothermal_enclosure_is_black_body_radiation_whatever_the_emissivities():
    # Walls of emissivity 0.7 and leaves of emissivity 0.6, all at T, emit
    # eps sigma T^4 / pi and absorb eps: the radiance everywhere is
    # sigma T^4 / pi (Kirchhoff), so each leaf face absorbs A sigma T^4.
    t = 300.0
    s = enclosure(t, 0.7)
    rng = np.random.default_rng(2)
    n = 24
    points = rng.uniform(-0.8, 0.8, size=(n, 3))
    normals = rng.normal(size=(n, 3))
    where = samples(points, normals, 0, 1)
    b = SIGMA * t**4 / math.pi
    lw = F([0.0, 0.6 * b])  # the walls' own emission comes from their temperature
    top, bottom, direct_top, _, sunlit = rrt(s, where, 1, None, [1e3], thermal_mode=True, rays_per_sample=256,
                                             max_depth=200, instance_lw_radiance=lw,
                                             instance_emissivity=F([0.5, 0.6]))
    a = 1 - 0.1 - 0.05
    for face in (top[0], bottom[0]):
        values = face.astype(np.float64)
        se = values.std(ddof=1) / math.sqrt(n)
        assert abs(values.mean() - a * SIGMA * t**4) <= 4 * se + 1e-6, (values.mean(), a * SIGMA * t**4, se)
    assert not direct_top.any() and not sunlit.any()


@needs_two_cpus
def test_results_do_not_depend_on_the_thread_count():
    z = math.radians(30.0)
    sun = (math.sin(z), 0.0, math.cos(z))
    s = slab_scene(sun, 0.0, [0.2], leaf=(0.4, 0.3), lai=2.0, ground=0.5)
    rng = np.random.default_rng(4)
    points = rng.uniform([0, 0, 0.25], [CELL, CELL, 1.15], size=(12, 3))
    where = samples(points, rng.normal(size=(12, 3)), 0, 1)
    same_on_one_cpu(lambda: rrt(s, where, 1, [1.0], [0.2], sun, rays_per_sample=8))


def test_checks_and_refusals():
    s = open_scene()
    good = samples([(0, 0, 0), (1, 1, 1)], [(0, 0, 1)] * 2, -1, -1)
    for change, message in [
        (dict(positions=F([[0, 0, 0, 0]])), "positions must have shape [n_leaf_samples, 3]"),
        (dict(normals=F([[0, 0, 1]])), "normals must have the same [n_leaf_samples, 3] shape"),
        (dict(medium_ids=I([-1])), "medium_ids must have shape [n_leaf_samples]"),
        (dict(instance_ids=I([[-1, -1]])), "instance_ids must have shape [n_leaf_samples]"),
        (dict(active_medium_offsets=I([0, 0])), "active_medium_offsets must have shape [n_leaf_samples + 1]"),
        (dict(n_bands=0), "n_bands must be positive"),
        (dict(sky_directional_table=np.zeros((1, 16, 31))), "sky_directional_table must have shape [n_bands, 16, 32]"),
    ]:
        args = dict(good)
        args.update(change)
        bands = args.pop("n_bands", 1)
        with pytest.raises(RuntimeError, match=re.escape(message)):
            rrt(s, args, bands)
    # Offsets that point outside the range arrays, or run backwards, are refused.
    for offsets in ([0, 1, 3], [0, -1, 0], [0, 2, 1]):
        args = dict(good, active_medium_offsets=I(offsets), active_medium_ids=I([0, 0]),
                    active_instance_ids=I([1, 1]))
        with pytest.raises(ValueError, match="active_medium_offsets"):
            rrt(s, args, 1)
    with pytest.raises(ValueError, match="same length"):
        rrt(s, dict(good, active_medium_ids=I([0, 0]), active_instance_ids=I([1])), 1)
    for name, value in [("sun_irradiance", [1.0, 2.0]), ("sky_diffuse_radiance", [1.0, 2.0])]:
        with pytest.raises(ValueError, match=name):
            rrt(s, good, 1, **{name: F(value)})
    with pytest.raises(ValueError, match="instance_lw_radiance"):
        rrt(s, good, 1, thermal_mode=True, instance_lw_radiance=F([1.0, 2.0]))
    # Strided, float64 and list inputs are converted, never read raw.
    wide = np.zeros((2, 6))
    wide[:, ::2] = [[0, 0, 0], [1, 1, 1]]
    a = rrt(s, dict(good, positions=wide[:, ::2]), 1, [5.0], [1.0], rays_per_sample=2)
    b = rrt(s, dict(good, positions=[[0, 0, 0], [1, 1, 1]]), 1, [5.0], [1.0], rays_per_sample=2)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    # A band the scene does not hold, a sample at no place or with a normal
    # that has no direction: refused, not answered with other bands' rows
    # or with numbers that mean nothing.
    slab = slab_scene((0.0, 0.0, 1.0), 1.0, [0.2], leaf=(0.4, 0.3))  # one band of spectra
    with pytest.raises(ValueError, match=re.escape("n_bands (2) exceeds the scene's band count (1)")):
        rrt(slab, good, 2, [5.0] * 2, [1.0] * 2)
    for change, message in [
        (dict(normals=F([[0, 0, 1], [0, 0, 0]])), "normals must have a finite, non-zero length, but normals[1] is "
                                                  "(0, 0, 0)"),
        (dict(normals=F([[0, np.nan, 1], [0, 0, 1]])), "normals must have a finite, non-zero length"),
        (dict(positions=F([[0, 0, 0], [1, np.inf, 1]])), "positions must be finite, but positions[1] is (1, inf, 1)"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            rrt(s, dict(good, **change), 1, [5.0], [1.0], rays_per_sample=2)
    # A medium without leaf optics gives no number.
    with pytest.raises(RuntimeError, match="not finite"):
        rrt(s, dict(good, medium_ids=I([3, 3])), 1, [5.0], [1.0], rays_per_sample=2)
    # An unbuilt scene is refused; so, after the run, is a scene without compiler requirements.
    s2 = cpu.EmbreeSceneManager()
    with pytest.raises(RuntimeError, match="build the scene"):
        rrt(s2, good, 1)
    s2.build()
    with pytest.raises(RuntimeError, match="native scene has no compiler Field requirements"):
        rrt(s2, good, 1)
