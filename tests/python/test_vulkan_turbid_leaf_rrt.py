"""VulkanSceneManager.run_turbid_leaf_rrt_gpu on lavapipe, checked against
radiometry (Beer's law of the sun beam in a black leaf slab, Kirchhoff's law
in an isothermal enclosure; the open sky with the CPU run in test_leaf_rrt.py)
and against run_turbid_leaf_rrt_cpu on scattering canopies and in thermal
mode, with reruns, runs split over submissions, and what the run refuses
before any device work."""
import math
import re

import numpy as np
import pytest

from energy_balance_scenes import BOX_OPTICS, assert_paired_agreement, box_on_ground
from media_scenes import CELL, NO_NORMALS, QUAD, SHA, UP4, slab_scene
from test_leaf_rrt import samples
from test_vulkan_energy_balance import VulkanScene

cpu = pytest.importorskip("_engine_cpu")

F = np.float32
I = np.int32
SIGMA = 5.6703744e-8


@pytest.fixture
def vk_scene(vulkan_context, vulkan_shader):
    vk = pytest.importorskip("_engine_vk")
    return lambda: VulkanScene(vk.VulkanSceneManager(vulkan_context, vulkan_shader))


def leaf_args(where, bands, sun, sky, sun_dir, leaf=None, media=1, **kw):
    """Arguments of both modules' runs; `leaf` (R = Rb, T) fills the medium
    optics tables of `media` media, None leaves them empty."""
    empty = np.zeros(0, F)
    optics = (empty, empty, empty) if leaf is None else (np.full(media * bands, leaf[0], F),
                                                         np.full(media * bands, leaf[0], F),
                                                         np.full(media * bands, leaf[1], F))
    args = dict(where, n_bands=bands, sun_irradiance=F(sun), sky_diffuse_radiance=F(sky),
                medium_reflectance=optics[0], medium_back_reflectance=optics[1], medium_transmittance=optics[2],
                instance_lw_radiance=empty, instance_emissivity=empty, sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1],
                sun_dir_z=sun_dir[2])
    args.update(kw)
    return args


def run(s, **args):
    res = s.run_turbid_leaf_rrt_gpu(**args)
    ex = res["_execution"]
    assert ex["executor"] == "vulkan.ray_query.turbid_leaf_rrt" and ex["workflow"] == "radiation_field_process"
    assert ex["field_program_key"].startswith("vulkan:")
    return res["payload"]


def layer_points():
    """Samples in the slab z in [0.2, 1.2] of slab_scene, and their depths."""
    points = [(2, 2, 1.1), (1, 3, 0.9), (3.5, 0.5, 0.5), (0.2, 1.0, 0.3)]
    return points, np.array([1.2 - p[2] for p in points])


@pytest.mark.parametrize("zenith", [30.0, 70.0])
def test_sun_reaches_leaves_in_a_black_slab_by_beers_law(vk_scene, zenith):
    # Black spherical leaves (G = 1/2) in a periodic slab of LAI 2 over a
    # black ground, no sky: the sun reaches a horizontal leaf at depth with
    # exp(-G LAI_above / mu_s), and the black leaf absorbs it all.
    z = math.radians(zenith)
    sun = (math.sin(z), 0.0, math.cos(z))
    s = slab_scene(sun, 0.0, [0.0], leaf=(0.0, 0.0), lai=2.0, ground=0.0, s=vk_scene())
    points, depth = layer_points()
    e = 900.0
    top, bottom, direct_top, direct_bottom, sunlit = run(
        s, **leaf_args(samples(points, [(0, 0, 1)] * 4, 0, 1), 1, [e], [0.0], sun, leaf=(0.0, 0.0),
                       rays_per_sample=4))
    mu = math.cos(z)
    tau = np.exp(-0.5 * 2.0 * depth / mu)
    # (the medium's projection is tabulated: a few 1e-4 relative)
    np.testing.assert_allclose(sunlit, tau, rtol=1e-3, atol=1e-6)
    np.testing.assert_allclose(direct_top[0], e * mu, rtol=1e-5)
    np.testing.assert_allclose(top[0], e * mu * tau, rtol=1e-3, atol=1e-6)
    assert not bottom.any() and not direct_bottom.any()


def enclosure(s, t_walls, wall_emissivity):
    """A closed box of walls at t_walls around a leaf region; instances: 0
    the walls, 1 the region's hull. Leaves reflect 0.1 and transmit 0.05."""
    from media_scenes import box
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3, 0.1, 0.1, 0.05]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    # The walls shade with their faces' normals (a box's corners have none
    # of their own); the hull is never shaded.
    walls, tris = box((-2.0, -2.0, -2.0), (2.0, 2.0, 2.0))
    s.add_instance(s.add_mesh(walls, NO_NORMALS, tris, 0))
    hull, tris = box((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
    s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1))
    s.set_optical_turbid_media(F([1.5]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    s.build()
    n = s.n_primitives()
    s.set_primitive_temperatures(np.full(n, t_walls, F))
    s.set_primitive_emissivities(np.full(n, wall_emissivity, F))
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def test_isothermal_enclosure_in_thermal_mode_gives_black_body_radiation(vk_scene):
    # Walls of emissivity 0.7 and leaves of emissivity 0.6, all at T, emit
    # eps sigma T^4 / pi and absorb eps: the radiance everywhere is
    # sigma T^4 / pi (Kirchhoff), so each leaf face absorbs A sigma T^4.
    # 24 samples of 128 rays: the face means have standard errors near 1 %.
    t = 300.0
    s = enclosure(vk_scene(), t, 0.7)
    rng = np.random.default_rng(2)
    n = 24
    where = samples(rng.uniform(-0.8, 0.8, size=(n, 3)), rng.normal(size=(n, 3)), 0, 1)
    b = SIGMA * t**4 / math.pi
    top, bottom, direct_top, _, sunlit = run(
        s, **leaf_args(where, 1, [0.0], [0.0], (0, 0, 1), thermal_mode=True, rays_per_sample=128, max_depth=64,
                       instance_lw_radiance=F([0.0, 0.6 * b]), instance_emissivity=F([0.5, 0.6])))
    a = 1 - 0.1 - 0.05
    for face in (top[0], bottom[0]):
        values = face.astype(np.float64)
        se = values.std(ddof=1) / math.sqrt(n)
        assert abs(values.mean() - a * SIGMA * t**4) <= 4 * se + 1e-6, (values.mean(), a * SIGMA * t**4, se)
    assert not direct_top.any() and not sunlit.any()


def scattering_slab(s=None):
    z = math.radians(30.0)
    return slab_scene((math.sin(z), 0.0, math.cos(z)), 1.0, [0.2, 0.1], leaf=(0.4, 0.3), lai=2.0, ground=0.5, s=s)


def scattering_args(lo=(0, 0, 0.25), hi=(CELL, CELL, 1.15)):
    """32 samples spread over the box lo-hi, in medium 0 of instance 1."""
    z = math.radians(30.0)
    rng = np.random.default_rng(4)
    n = 32
    points = rng.uniform(lo, hi, size=(n, 3))
    where = samples(points, rng.normal(size=(n, 3)), 0, 1)
    return leaf_args(where, 2, [1.0, 0.7], [0.2, 0.1], (math.sin(z), 0.0, math.cos(z)), leaf=(0.4, 0.3),
                     rays_per_sample=32)


def box_on_ground_args():
    """Samples all through the leaf box of box_on_ground, down to its floor;
    the medium's optics tables are those of its material (the CPU module
    reads the material, this one the tables)."""
    o = BOX_OPTICS
    return dict(scattering_args(lo=(-0.95, -0.95, 0.02), hi=(0.95, 0.95, 0.98)), medium_reflectance=o["leaf_r"],
                medium_back_reflectance=o["leaf_rb"], medium_transmittance=o["leaf_t"])


# (scene, arguments): the periodic slab over a ground, and a leaf box
# standing on a ground as users build one (no vertex normals, no repetition).
SCATTERING_SCENES = [(scattering_slab, scattering_args), (box_on_ground, box_on_ground_args)]


@pytest.mark.parametrize("make, make_args", SCATTERING_SCENES)
def test_a_scattering_canopy_agrees_with_the_cpu_module_and_reruns_bit_for_bit(vk_scene, make, make_args):
    # The CPU module takes the leaf optics from the medium's material, this
    # one from the run's tables, which here hold the material's values; each
    # sample's value is a mean of 32 rays per hemisphere, compared sample by
    # sample.
    args = make_args()
    s = make(vk_scene())
    gpu = run(s, **args)
    ref = cpu.run_turbid_leaf_rrt_cpu(make(cpu.EmbreeSceneManager()), **args)["payload"]
    for k in range(5):
        assert_paired_agreement(gpu[k], ref[k], min_spread=0.05 if k in (0, 4) else 0.0, sigmas=3.0)
    again = run(s, **args)
    for a, b in zip(gpu, again):
        assert a.tobytes() == b.tobytes()
    # Each sample's own medium given as its range of active media walks the same rays.
    n = len(args["medium_ids"])
    listed = run(s, **dict(args, active_medium_offsets=np.arange(n + 1, dtype=I), active_medium_ids=np.zeros(n, I),
                           active_instance_ids=np.ones(n, I)))
    for a, b in zip(gpu, listed):
        assert a.tobytes() == b.tobytes()


def warm_ground_box(s):
    """box_on_ground with the ground's two elements at 320 K and every other
    element at 295 K; emissivities left unset."""
    s = box_on_ground(s)
    t = np.full(s.n_primitives(), 295.0, F)
    t[:2] = 320.0
    s.set_primitive_temperatures(t)
    return s


def test_thermal_mode_agrees_with_the_cpu_module(vk_scene):
    # Longwave only: a warm ground, leaves of the box emitting at 300 K
    # (their instance's radiance) and a cold sky; no sun. Compared sample by
    # sample (32 rays per face each) with the CPU module's run, which the
    # samples' depths and orientations spread out.
    b = 0.97 * SIGMA * 300.0**4 / math.pi
    args = dict(box_on_ground_args(), thermal_mode=True, sun_irradiance=F([0.0, 0.0]),
                sky_diffuse_radiance=F([90.0, 80.0]), instance_lw_radiance=F([0.0, b, 0.0, 0.0]))
    gpu = run(warm_ground_box(vk_scene()), **args)
    ref = cpu.run_turbid_leaf_rrt_cpu(warm_ground_box(cpu.EmbreeSceneManager()), **args)["payload"]
    for k in (0, 1):
        assert_paired_agreement(gpu[k], ref[k], min_spread=20.0, sigmas=3.0)
    for k in (2, 3, 4):  # no sun
        assert not gpu[k].any() and not ref[k].any()


GROUND = F([[-20, -20, 0], [20, -20, 0], [20, 20, 0], [-20, 20, 0]])


def walk_detail_scene(s, case):
    """One band: a Lambertian ground of reflectance 0.5 (instance 0) and
    what `case` adds. "back": a roof of a diffuse transmitter facing up at
    z = 2 (front reflectance 0.05, back 0.8, transmittance 0.1), which the
    rays from below meet on its back; "tilted": the ground's vertex normals
    tilted 37 degrees from its face; "cold": the ground's primitives at 0 K
    with an emissivity of 0.2 of their own."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.5, 0.05, 0.8, 0.1]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    normals = np.tile(F([0.6, 0.0, 0.8]), (4, 1)) if case == "tilted" else UP4
    s.add_instance(s.add_mesh(GROUND, normals, QUAD, 0), 0.0, 0.0, 0.0)
    if case == "back":
        s.add_instance(s.add_mesh(GROUND + F([0, 0, 2]), NO_NORMALS, QUAD, 1), 0.0, 0.0, 0.0)
    s.build()
    if case == "cold":
        s.set_primitive_temperatures(np.zeros(2, F))
        s.set_primitive_emissivities(np.full(2, 0.2, F))
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


# (case, extra arguments, the output that shows it): each meets one rule of
# the walk where the two modules once parted. "back": a mesh surface has the
# optics of the side its shading normal, turned against the ray, shows (the
# front, for rays from below); "tilted": a surface scatters and takes the sun
# about its shading normal; "cold": a surface with a temperature of its own
# (0 K here) takes its primitive's emissivity and reflects the rest of the
# sky; "optics": leaf optics whose reflectance and transmittance exceed 1
# are capped (the transmittance to what the reflectance leaves), so the
# leaves absorb nothing.
WALK_DETAILS = [
    ("back", dict(), 0),
    ("tilted", dict(), 1),
    ("cold", dict(thermal_mode=True, sun_irradiance=F([0.0]), sky_diffuse_radiance=F([100.0])), 1),
    ("optics", dict(), 4),
]


@pytest.mark.parametrize("case, extra, shown", WALK_DETAILS)
def test_the_walk_rules_agree_with_the_cpu_module(vk_scene, case, extra, shown):
    # Both modules run one text of the walk and draw the same numbers: sample
    # by sample (32 rays per face), their values differ by rounding.
    rng = np.random.default_rng(11)
    n = 24
    points = rng.uniform((-2, -2, 0.3), (2, 2, 1.7), size=(n, 3))
    normals = rng.normal(size=(n, 3))
    z = math.radians(20.0)
    sun = (math.sin(z), 0.0, math.cos(z))
    if case == "optics":
        build = lambda s: slab_scene(sun, 1.0, [0.2], leaf=(0.7, 0.5), lai=2.0, ground=0.5, s=s)
        where = samples(rng.uniform((0, 0, 0.25), (CELL, CELL, 1.15), size=(n, 3)), normals, 0, 1)
        args = leaf_args(where, 1, [1000.0], [0.2], sun, leaf=(0.7, 0.5), rays_per_sample=32)
    else:
        build = lambda s: walk_detail_scene(s, case)
        args = leaf_args(samples(points, normals, -1, -1), 1, [1000.0], [0.0], sun, rays_per_sample=32)
    args.update(extra)
    gpu = run(build(vk_scene()), **args)
    ref = cpu.run_turbid_leaf_rrt_cpu(build(cpu.EmbreeSceneManager()), **args)["payload"]
    for k in range(5):
        assert_paired_agreement(gpu[k], ref[k], sigmas=3.0)
    # What each case is about reaches the values: the output that shows it
    # differs between samples.
    assert np.ptp(ref[shown]) > 0.0
    if case == "optics":
        assert not ref[0].any() and not gpu[0].any()

def test_a_run_over_several_submissions_equals_its_parts_bit_for_bit(vk_scene):
    # Items (sample, band) go out in submissions of 1024 at 64 rays per
    # sample, and each seeds its own random streams: 600 samples in two bands
    # (two submissions) give the 512 first samples the bits of a run over
    # those alone (one submission), also the band-1 items of samples 424 on,
    # which the longer run sends in its second submission.
    s = scattering_slab(vk_scene())
    rng = np.random.default_rng(9)
    n = 600
    where = samples(rng.uniform((0, 0, 0.25), (CELL, CELL, 1.15), size=(n, 3)), rng.normal(size=(n, 3)), 0, 1)
    z = math.radians(30.0)
    args = leaf_args(where, 2, [1.0, 0.7], [0.2, 0.1], (math.sin(z), 0.0, math.cos(z)), leaf=(0.4, 0.3),
                     rays_per_sample=64, max_depth=2)
    whole = run(s, **args)
    first = {k: v[:512] for k, v in where.items() if k in ("positions", "normals", "medium_ids", "instance_ids")}
    part = run(s, **dict(args, **first, active_medium_offsets=np.zeros(513, I)))
    for a, b in zip(whole, part):
        assert a[..., :512].tobytes() == b.tobytes()
    assert whole[0][1, 424:512].any()


# --- refusals ------------------------------------------------------------------------------------

def good_call():
    return leaf_args(samples([(1, 1, 0.5), (2, 2, 0.7)], [(0, 0, 1)] * 2, 0, 1), 1, [1.0], [0.1], (0, 0, 1),
                     leaf=(0.4, 0.3), rays_per_sample=2)


def with_bands(n):
    a = good_call()
    a.update(n_bands=n, sun_irradiance=np.ones(n, F), sky_diffuse_radiance=np.ones(n, F),
             medium_reflectance=np.full(n, 0.4, F), medium_back_reflectance=np.full(n, 0.4, F),
             medium_transmittance=np.full(n, 0.3, F))
    return a


def ranges(offsets, media, instances):
    return dict(active_medium_offsets=I(offsets), active_medium_ids=I(media), active_instance_ids=I(instances))


@pytest.mark.parametrize("change, error, message", [
    (dict(positions=F([[0, 0, 0, 0]])), RuntimeError, "positions must have shape [n_leaf_samples, 3]"),
    (dict(normals=F([[0, 0, 1]])), RuntimeError, "normals must have the same [n_leaf_samples, 3] shape"),
    (dict(active_medium_offsets=I([0, 0])), RuntimeError, "active_medium_offsets must have shape [n_leaf_samples + 1]"),
    (dict(n_bands=0), RuntimeError, "n_bands must be positive"),
    (dict(sky_directional_table=np.zeros(512, F)), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    (with_bands(129), ValueError, "Vulkan turbid leaf RRT supports 1 to 128 bands"),
    (dict(rays_per_sample=0), ValueError, "rays_per_sample must be positive"),
    (dict(sun_irradiance=F([1.0, 2.0])), ValueError, "sun/sky arrays must match n_bands"),
    (dict(medium_reflectance=F([0.4, 0.4])), ValueError, "medium optics must be [n_media * n_bands]"),
    (dict(instance_lw_radiance=F([1.0])), ValueError, "instance_lw_radiance must have [num_instances]"),
    (dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0), ValueError, "sun direction must be non-zero"),
    # Offsets and ids reach the device as indices.
    (ranges([0, 2, 1], [0, 0], [1, 1]), ValueError, "active_medium_offsets must not decrease"),
    (ranges([0, 1, 3], [0, 0], [1, 1]), ValueError, "active_medium_offsets[2] = 3 lies outside"),
    (ranges([-1, 0, 1], [0], [1]), ValueError, "active_medium_offsets[0] = -1 lies outside"),
    (ranges([0, 1, 1], [0], [1, 1]), ValueError, "active medium/instance id arrays must match"),
    (ranges([0, 1, 1], [1], [1]), ValueError, "active_medium_ids[0] = 1 names no optical turbid medium"),
    (ranges([0, 1, 1], [0], [7]), ValueError, "active_instance_ids[0] = 7 names no instance"),
    (dict(medium_ids=I([0, 3])), ValueError, "medium_ids[1] = 3 names no optical turbid medium"),
    (dict(instance_ids=I([-2, 1])), ValueError, "instance_ids[0] = -2 names no instance"),
    # Non-finite inputs are named.
    (dict(sky_diffuse_radiance=F([np.nan])), ValueError, "sky_diffuse_radiance must be finite"),
    (dict(sun_irradiance=F([np.inf])), ValueError, "sun_irradiance must be finite"),
    (dict(medium_transmittance=F([np.nan])), ValueError, "medium_transmittance must be finite"),
    (dict(positions=F([[1, 1, np.nan], [2, 2, 0.7]])), ValueError, "positions must be finite"),
    (dict(normals=F([[0, 0, 1], [0, 0, 0]])), ValueError,
     "Vulkan turbid leaf RRT normals must have a finite, non-zero length, but normals[1] is (0, 0, 0)"),
    # The slab holds 2 bands: a third would read the materials' next rows.
    (with_bands(3), ValueError, "Vulkan turbid leaf RRT requires one wavelength per band"),
])
def test_refusals_change_nothing(vk_scene, change, error, message):
    s = scattering_slab(vk_scene())
    before = run(s, **good_call())
    args = good_call()
    args.update(change)
    with pytest.raises(error, match=re.escape(message)):
        s.run_turbid_leaf_rrt_gpu(**args)
    after = run(s, **good_call())
    for a, b in zip(before, after):
        assert a.tobytes() == b.tobytes()


def test_an_unbuilt_scene_or_one_without_field_requirements_is_refused(vk_scene):
    s = vk_scene()
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(F([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    where = samples([(0, 0, 1)], [(0, 0, 1)], -1, -1)
    with pytest.raises(RuntimeError, match="build the scene before turbid leaf reverse transport"):
        s.run_turbid_leaf_rrt_gpu(**leaf_args(where, 1, [1.0], [0.1], (0, 0, 1)))
    s.build()
    with pytest.raises(RuntimeError, match="native scene has no compiler Field requirements"):
        s.run_turbid_leaf_rrt_gpu(**leaf_args(where, 1, [1.0], [0.1], (0, 0, 1)))
    # No samples: five empty arrays of the right shapes, without device work.
    empty = samples(np.zeros((0, 3)), np.zeros((0, 3)), 0, 1)
    payload = s.run_turbid_leaf_rrt_gpu(**leaf_args(empty, 2, [1.0, 1.0], [0.1, 0.1], (0, 0, 1)))["payload"]
    assert [p.shape for p in payload] == [(2, 0)] * 4 + [(0,)]
