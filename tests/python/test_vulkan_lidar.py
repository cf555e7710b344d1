"""VulkanSceneManager.simulate_lidar on lavapipe: a Lambertian plane at nadir
against the LiDAR equation, oblique pulses and explicit leaves against
simulate_lidar_cpu on the same scene and against the gap fraction, closures
through Property fields and textures against simulate_lidar_cpu,
bit-identical reruns, and what the run refuses before any device work."""
import math

import numpy as np
import pytest

from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError

from lavapipe import requires_lavapipe
from field_scenes import REFLECTANCE, add_texture
from test_lidar_cpu import (HEIGHT, NO_NORMALS, QUAD, RHO, SHA, SPHERICAL, box, layer_scene, nested_fog, plane_echo,
                            pulses, random_leaves)
from test_cuda_lidar import assert_same_products

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe
F = np.float32


class Filling:
    """A VulkanSceneManager as the CPU builders fill it: instances placed at
    the origin unless a position is given."""

    def __init__(self, scene):
        self.scene = scene

    def __getattr__(self, name):
        return getattr(self.scene, name)

    def add_instance(self, mesh, x=0.0, y=0.0, z=0.0):
        return self.scene.add_instance(mesh, x, y, z)


@pytest.fixture
def new_scene(vulkan_context, vulkan_shader):
    """The CPU module's LiDAR scenes (layer_scene) built on this module, with
    the band's physical wavelength."""
    def make(**kw):
        s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
        s.set_thermal_mode(False, [905.0])
        return layer_scene(s=Filling(s), **kw).scene
    return make


def vk_lidar(scene, shot, **kw):
    origins, directions, times, n = shot
    return scene.simulate_lidar(origins, directions, times, n, **kw)


def cpu_lidar(scene, shot, **kw):
    origins, directions, times, n = shot
    return cpu.simulate_lidar_cpu(scene, origins, directions, times, n, **kw)


def test_nadir_pulse_on_a_lambertian_plane_follows_the_lidar_equation(new_scene):
    s = new_scene()
    shot = pulses([0, 0])
    direct = vk_lidar(s, shot, direct_mode=True)
    assert list(direct) == ["waveform", "points", "num_bins", "num_returns", "_transient_timeline", "_execution"]
    assert direct["num_returns"] == 1 and direct["points"].shape == (1, 8)
    x, y, z, intensity, number, count, r, pulse = direct["points"][0]
    # rho A cos / (pi r^2) of a unit pulse
    assert intensity == pytest.approx(0.5 * 0.1 / (math.pi * HEIGHT ** 2), rel=1e-6)
    assert r == pytest.approx(HEIGHT, abs=1e-5) and abs(z) <= 1e-4 and (number, count, pulse) == (1, 1, 0)
    # Direct mode records no waveform: zeros of the full shape.
    w = direct["waveform"]
    assert w.shape == (1, 667, 1) and w.dtype == np.float32 and not np.any(w)
    ex = direct["_execution"]
    assert (ex["backend"], ex["workflow"], ex["executor"]) == (
        "vulkan", "lidar_point_cloud", "vulkan.ray_query.lidar_point_cloud")

    wave = vk_lidar(s, shot)
    w = wave["waveform"]
    assert w.shape == (1, 667, 1) and wave["num_bins"] == 667
    # The receiver smoothing keeps the energy; every beam sample meets the plane.
    assert float(w.astype(np.float64).sum()) == pytest.approx(plane_echo(), rel=1e-4)
    assert int(np.argmax(w[0, :, 0])) == int(HEIGHT / 0.15)
    assert_same_products(wave, cpu_lidar(layer_scene(), shot))
    ex = wave["_execution"]
    assert (ex["workflow"], ex["executor"]) == ("lidar_waveform", "vulkan.ray_query.lidar_waveform")
    assert ex["field_program_profile"] == "constant"
    assert ex["pipeline_create_jit_seconds"] >= 0 and ex["dispatch_seconds"] >= 0
    # A rerun gives the same bits.
    again = vk_lidar(s, shot)
    np.testing.assert_array_equal(again["waveform"], wave["waveform"])
    np.testing.assert_array_equal(again["points"], wave["points"])


@pytest.mark.parametrize("direct", [False, True], ids=["waveform", "direct"])
def test_oblique_pulses_give_the_cpu_modules_returns(new_scene, direct):
    g = np.stack(np.meshgrid(np.linspace(-20, 20, 5), np.linspace(-20, 20, 4)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.4, -0.3, -1.0))
    kw = dict(direct_mode=direct, beam_samples_per_dim=3, range_resolution=0.3)
    gpu = vk_lidar(new_scene(), shot, **kw)
    ref = cpu_lidar(layer_scene(), shot, **kw)
    assert ref["num_returns"] == shot[3]
    assert_same_products(gpu, ref, rtol=1e-5)


def host_range(origins, directions, t):
    """The range of hits at distance t along the rays, rounded as the CPU
    module rounds it: |(o + t d) - o| in float32, each product and sum
    rounded on its own."""
    p = (origins + (t[:, None] * directions).astype(F)).astype(F)
    v = (p - origins).astype(F)
    s = ((v[:, 0] * v[:, 0]).astype(F) + (v[:, 1] * v[:, 1]).astype(F)).astype(F) + (v[:, 2] * v[:, 2]).astype(F)
    return np.sqrt(s.astype(F)), p


def test_a_return_lies_at_the_hit_distance_rounded_as_the_cpu_module_rounds_it(new_scene):
    # Oblique pulses over the ground, far from the origin: a module's range
    # and position of a return are those of its own hit distance (each
    # module's ray queries may round that distance otherwise), computed as
    # the CPU module computes them. A shader whose compiler fuses o + t d or
    # the squares' sum into multiply-adds misplaced most returns by a few
    # float steps of the range, enough to move an echo on a bin edge.
    rng = np.random.default_rng(3)
    n = 200
    shot = pulses(rng.uniform(-60, 60, size=(n, 2)), direction=(0.75, 0.3, -0.5), height=F(rng.uniform(2, 9)))
    origins, directions = shot[0].reshape(-1, 3), shot[1].reshape(-1, 3)
    for run, scene in ((vk_lidar, new_scene()), (cpu_lidar, layer_scene())):
        points = run(scene, shot, direct_mode=True, beam_samples_per_dim=1)["points"]
        assert points[:, 7].tolist() == list(range(n))
        r, p = host_range(origins, directions, scene.trace_closest(origins, directions)["t"])
        np.testing.assert_array_equal(points[:, 6], r)
        np.testing.assert_array_equal(points[:, :3], p)


def test_an_echo_a_float_step_from_a_bin_edge_lands_in_the_bin_its_range_gives(new_scene):
    # Nadir pulses onto the ground from heights a few float steps either side
    # of the bin edges k x 0.15 m: an echo's bin is the correctly rounded
    # quotient range / 0.15 cut to an integer, in this module as on the CPU
    # module; a quotient rounded otherwise (Vulkan lets a shader's division
    # be off by 2.5 float steps) would move such echoes a bin on.
    edges = F(np.arange(20, 60, 3)) * F(0.15)
    below = np.nextafter(edges, F(0))
    heights = np.concatenate([edges, below, np.nextafter(below, F(0)), np.nextafter(edges, F(100))]).astype(F)
    n = len(heights)
    origins = np.column_stack([np.zeros(n), np.linspace(-20, 20, n), heights]).astype(F).reshape(-1)
    shot = (origins, np.tile(F([0, 0, -1]), n), np.linspace(0.0, 1e-3, n), n)
    kw = dict(beam_samples_per_dim=1)
    for run, scene in ((vk_lidar, new_scene()), (cpu_lidar, layer_scene())):
        points = run(scene, shot, direct_mode=True, **kw)["points"]
        assert points[:, 7].tolist() == list(range(n))
        ranges = points[:, 6]
        np.testing.assert_allclose(ranges, heights, rtol=3e-7)
        bins = (ranges / F(0.15)).astype(np.int32)  # float32 division, correctly rounded
        assert len(set(bins.tolist())) > len(edges)  # on both sides of the edges
        # The receiver's pulse shape spreads each echo symmetrically about its bin.
        np.testing.assert_array_equal(run(scene, shot, **kw)["waveform"][:, :, 0].argmax(axis=1), bins)


@pytest.mark.parametrize("zenith_deg", [0.0, 30.0])
def test_direct_pulses_through_explicit_leaves_reach_the_ground_with_the_gap_fraction(new_scene, zenith_deg):
    # Small leaves with uniformly random normals project half their area
    # (G = 1/2): a pulse reaches the ground with probability exp(-G LAI / mu),
    # on this module and on the CPU module, pulse by pulse the same.
    rng = np.random.default_rng(7)
    lai, side = 1.5, 0.08
    leaf_area = math.sqrt(3) / 4 * side**2
    leaves = random_leaves(int(lai * 14 * 14 / leaf_area), side, rng, -2.0, 12.0)
    z = math.radians(zenith_deg)
    g = np.stack(np.meshgrid(np.linspace(2, 8, 48), np.linspace(2, 8, 48)), axis=-1).reshape(-1, 2)
    g[:, 0] += 25.0 * math.tan(z)
    shot = pulses(g, direction=(math.sin(z), 0.0, -math.cos(z)))
    res = vk_lidar(new_scene(leaves=leaves), shot, direct_mode=True)
    n = shot[3]
    assert res["num_returns"] == n
    ground = np.abs(res["points"][:, 2]) <= 1e-3
    p = math.exp(-0.5 * lai / math.cos(z))
    assert abs(float(np.mean(ground)) - p) <= 4 * math.sqrt(p * (1 - p) / n), (float(np.mean(ground)), p)
    ref = cpu_lidar(layer_scene(leaves=leaves), shot, direct_mode=True)
    # Ray-triangle rounding may decide a leaf edge differently now and then.
    same = np.abs(res["points"][:, 6] - ref["points"][:, 6]) <= 1e-3
    assert np.mean(same) >= 0.99
    np.testing.assert_array_equal(ground[same], (np.abs(ref["points"][:, 2]) <= 1e-3)[same])


def test_what_is_refused_before_any_device_work(new_scene, vulkan_context, vulkan_shader):
    s = new_scene()
    o, d, t, n = pulses([[0, 0], [1, 1]])
    with pytest.raises(ValueError, match=r"^pulse_origins and pulse_directions must be flat arrays with "
                                         r"num_pulses \* 3 values$"):
        s.simulate_lidar(o.reshape(-1, 3), d, t, n)
    with pytest.raises(ValueError, match=r"^pulse_times must have num_pulses values$"):
        s.simulate_lidar(o, d, t[:1], n)
    # float32 times are widened; flat arrays are accepted.
    assert s.simulate_lidar(o, d, t.astype(F), n, direct_mode=True)["num_returns"] == 2
    # The numbers that would break the numerics (a grid step 2 / 0, NaN or
    # negative receiver taps, a NaN bin count or more bins than a pulse may
    # hold) are refused as simulate_lidar_cpu refuses them.
    cases = [
        (dict(beam_samples_per_dim=0), "^beam_samples_per_dim must be at least 1$"),
        (dict(beam_samples_per_dim=-2, direct_mode=True), "^beam_samples_per_dim must be at least 1$"),
        (dict(pulse_fwhm_ns=0.0), "^pulse_fwhm_ns must be finite and positive$"),
        (dict(pulse_fwhm_ns=-1.0), "^pulse_fwhm_ns must be finite and positive$"),
        (dict(max_range=math.nan), "^min_range and max_range must be finite$"),
        (dict(range_resolution=1e-9, max_range=1e3),
         r"^range_resolution = 1e-09 m makes the range window \[0, 1000\] m hold 1e\+12 range bins, more than the "
         r"limit of 4194304 per pulse; use range_resolution >= 0\.0002385 m for this window$"),
        (dict(num_wavelengths=0), "Vulkan LiDAR num_wavelengths must be positive"),
        (dict(num_wavelengths=2), r"^Vulkan LiDAR requires one physical wavelength per band: num_wavelengths is 2, "
                                  r"the scene has 1; give the bands' wavelengths \(nm\) with "
                                  r"set_thermal_mode\(False, wavelengths\)$"),
        (dict(range_resolution=0.0), "Vulkan LiDAR range_resolution must be positive"),
        (dict(min_range=5.0, max_range=5.0), "Vulkan LiDAR max_range must exceed min_range"),
    ]
    for kw, message in cases:
        with pytest.raises(ValueError, match=message):
            s.simulate_lidar(o, d, t, n, **kw)
    # A beam of more samples than the transport counts in 32 bits.
    with pytest.raises(OverflowError, match=r"^beam grid points of beam_samples_per_dim \+ 1 squared \(46341 x 46341\)"):
        s.simulate_lidar(o, d, t, n, beam_samples_per_dim=46340)
    with pytest.raises(ValueError, match="^Vulkan LiDAR num_pulses must be positive$"):
        s.simulate_lidar(F([]), F([]), np.zeros(0), 0)
    with pytest.raises(ValueError, match="must be finite"):
        s.simulate_lidar(o, d, np.array([0.0, math.nan]), n)
    unbuilt = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before LiDAR simulation$"):
        unbuilt.simulate_lidar(o, d, t, n)
    # The scene still runs as before.
    assert s.simulate_lidar(o, d, t, n)["num_returns"] == 2


# Two-band spectra (rows of two values) of each built-in surface, and the
# energy policy: a diffuse transmitter whose R + T exceeds 1 (band 0 here) is
# rescaled under policy 1 and echoes nothing under policy 0.
SURFACES = {
    "lambertian": ("surface.lambertian", [[0.5, 0.2]], 0),
    "transmitter back face": ("surface.diffuse_transmitter", [[0.4, 0.1], [0.25, 0.35], [0.3, 0.2]], 0),
    "transmitter rescaled": ("surface.diffuse_transmitter", [[0.7, 0.1], [0.6, 0.3], [0.5, 0.2]], 1),
    "transmitter refused": ("surface.diffuse_transmitter", [[0.7, 0.1], [0.6, 0.3], [0.5, 0.2]], 0),
    "rpv": ("surface.rpv", [[0.3, 0.45], [0.8, 1.1], [-0.2, 0.1], [0.5, 0.6]], 0),
    "water": ("surface.water", [[0.1, 0.1], [0.02, 0.02], [0.03, 0.03], [0.0, 0.0], [1.33, 1.33]], 0),
}


def tilted_plane(s, surface, rows, policy, profile="constant"):
    """A 60 m plane tilted 20 degrees about x whose winding normal faces down
    (pulses from above meet its back face), in two bands, on the constant
    profile, or on the sampled one: a texture bound to a second material that
    nothing uses sets the profile, and the plane's closures resolve through
    their spectral Property fields."""
    s.set_num_bands(2)
    s.upload_spectral_params(F(rows).ravel())
    s.add_material(14, 0, energy_policy=policy, surface_id=surface)
    models = {"surface.rpv": 2, "surface.water": 0x10}.get(surface, 1)
    if profile == "sampled":
        s.add_material(14, 0, surface_id="surface.lambertian")
        t = s.add_texture2d(2, 1, 1, F([0.9, 0.35]), np.zeros(0, F), 1, 0, 0, -1.0,
                            world_to_texel=F([0.2, 0, -0.5, 0, 0, 0]))
        s.bind_material_texture(1, REFLECTANCE, t, fallback_kind=1)
        models |= 1
    c, si = math.cos(math.radians(20)), math.sin(math.radians(20))
    v = np.array([[-30, -30 * c, -30 * si], [-30, 30 * c, 30 * si], [30, 30 * c, 30 * si], [30, -30 * c, -30 * si]], F)
    s.add_instance(s.add_mesh(v, NO_NORMALS, QUAD, 0))
    s.build()
    if profile == "sampled":
        s.set_field_program_requirements("lidar", "sampled", 2, 1, 2, 1, 1, 1 << REFLECTANCE, models, 1, False, 1,
                                         SHA)
    else:
        s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1, SHA)
    return s


@pytest.mark.parametrize("profile", ["constant", "sampled"])
@pytest.mark.parametrize("name", list(SURFACES))
def test_each_surface_model_echoes_as_on_the_cpu_module_in_every_band(vulkan_context, vulkan_shader, name, profile):
    # On the constant profile the device reads the closures from the
    # spectral table itself, on the sampled one through the Property fields
    # (the general shader): both bands, the back face, the energy policy and
    # every model's response must match the CPU module's resolution, pulse
    # by pulse.
    surface, rows, policy = SURFACES[name]
    vs = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    vs.set_thermal_mode(False, [905.0, 1550.0])
    g = np.stack(np.meshgrid(np.linspace(-10, 10, 3), np.linspace(-10, 10, 3)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.2, -0.1, -1.0))
    kw = dict(num_wavelengths=2, beam_samples_per_dim=3, range_resolution=0.3)
    gpu = vk_lidar(tilted_plane(Filling(vs), surface, rows, policy, profile), shot, **kw)
    assert gpu["_execution"]["field_program_profile"] == ("reconstructed" if profile == "sampled" else "constant")
    cs = cpu.EmbreeSceneManager()
    cs.set_thermal_mode(False, [905.0, 1550.0])
    ref = cpu_lidar(tilted_plane(cs, surface, rows, policy, profile), shot, **kw)
    assert_same_products(gpu, ref, rtol=1e-5)
    # Water echoes nothing; the refused transmitter only in band 0, where R + T > 1.
    per_band = ref["waveform"].astype(np.float64).sum(axis=(0, 1))
    silent = {"water": [True, True], "transmitter refused": [True, False]}.get(name, [False, False])
    assert list(per_band == 0.0) == silent
    if not all(silent):
        assert ref["num_returns"] == shot[3]
    if not any(silent):
        # The bands differ, so a swapped band would show.
        assert per_band[0] != pytest.approx(per_band[1], rel=1e-3)
    direct = vk_lidar(vs, shot, direct_mode=True)
    assert_same_products(direct, cpu_lidar(cs, shot, direct_mode=True), rtol=1e-5)
    # One return per pulse, in pulse order, each with the pulse's own index.
    np.testing.assert_array_equal(direct["points"][:, 7], np.arange(shot[3], dtype=F))


def test_long_waveforms_run_in_several_submissions_or_are_refused(new_scene, vulkan_context, vulkan_shader):
    # 2.5 million bins of 4 bytes per pulse: the four pulses need two
    # submissions of the device's raw waveform, and give the CPU module's
    # products pulse by pulse.
    s = new_scene()
    shot = pulses([[0, 0], [3, 1], [-2, 4], [5, -5]])
    kw = dict(range_resolution=3e-4, max_range=750.0, beam_samples_per_dim=2)
    gpu = vk_lidar(s, shot, **kw)
    assert gpu["num_bins"] == 2500001
    assert_same_products(gpu, cpu_lidar(layer_scene(), shot, **kw), rtol=1e-5)
    # One pulse's waveform beyond one storage-buffer binding (128 MiB on
    # lavapipe) is refused before anything is allocated; the scene still runs:
    # nine wavelengths of 4,000,000 bins (a window of 600 km, within the bins
    # a pulse may hold) are 144 MB.
    wide = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    wide.set_num_bands(9)
    wide.set_thermal_mode(False, [905.0] * 9)
    wide.upload_spectral_params(F([RHO] * 9))
    wide.add_material(14, 0, surface_id="surface.lambertian")
    ground = np.array([[-100, -100, 0], [100, -100, 0], [100, 100, 0], [-100, 100, 0]], F)
    wide.add_instance(wide.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0), 0.0, 0.0, 0.0)
    wide.build()
    wide.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    with pytest.raises(ValueError, match=r"^Vulkan: LiDAR waveform of one pulse needs a storage buffer of "
                                         r"144000000 bytes, more than the device's maxStorageBufferRange of \d+ "
                                         r"bytes$"):
        vk_lidar(wide, shot, max_range=600000.0, num_wavelengths=9)
    assert vk_lidar(wide, shot, direct_mode=True, num_wavelengths=9)["num_returns"] == 4
    assert vk_lidar(s, shot, direct_mode=True)["num_returns"] == 4


def test_black_leaf_layer_passes_the_gap_fraction_and_echoes_nothing(new_scene):
    # LAI 2 of spherical leaves (G = 1/2): the echo retraces the gaps it went
    # out through, exp(-G LAI) = exp(-1) of the bare plane's.
    shot = pulses([[0, 0], [2, 1]])
    kw = dict(range_resolution=0.25, beam_samples_per_dim=3)
    bare = vk_lidar(new_scene(), shot, **kw)["waveform"].astype(np.float64)
    layer = vk_lidar(new_scene(layer="turbid", lai=2.0), shot, **kw)
    w = layer["waveform"][:, :, 0].astype(np.float64)
    np.testing.assert_allclose(w.sum(axis=1), bare.sum(axis=(1, 2)) * math.exp(-1.0), rtol=1e-5)
    assert np.all(w[:, :180] == 0.0)  # black leaves: no volume echo in front of the ground
    assert layer["num_returns"] == 2 and np.all(layer["points"][:, 6] > 49)


SURVEYS = {
    "turbid": dict(layer="turbid", leaves=False, kw=dict(beam_samples_per_dim=3)),
    "turbid and leaves": dict(layer="turbid", leaves=True, kw=dict(beam_samples_per_dim=2)),
    "fog": dict(layer="fog", leaves=False, kw=dict(beam_samples_per_dim=2, range_resolution=0.3)),
}


@pytest.mark.parametrize("name", list(SURVEYS))
@pytest.mark.parametrize("direct", [False, True], ids=["waveform", "direct"])
def test_a_survey_through_media_gives_the_cpu_modules_point_cloud(new_scene, name, direct):
    # The canopy echo of a leaf layer with reflecting leaves, the ground echo
    # under it, fog out and back: pulse by pulse as the CPU module has them.
    case = SURVEYS[name]

    def scene(s=None):
        rng = np.random.default_rng(5)
        leaves = random_leaves(600, 0.4, rng, 0.0, 10.0) if case["leaves"] else None
        kw = dict(lai=1.0, leaf=(0.4, 0.3), fog_depth=0.6, leaves=leaves)
        return layer_scene(case["layer"], **kw) if s is None else s(layer=case["layer"], **kw)

    g = np.stack(np.meshgrid(np.linspace(1, 9, 4), np.linspace(1, 9, 4)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.15, -0.1, -1.0))
    gpu = vk_lidar(scene(new_scene), shot, direct_mode=direct, **case["kw"])
    ref = cpu_lidar(scene(), shot, direct_mode=direct, **case["kw"])
    assert ref["num_returns"] >= shot[3] // 2
    assert_same_products(gpu, ref)
    if direct:
        assert np.all(np.diff(gpu["points"][:, 7]) > 0)


@pytest.mark.parametrize("direct", [False, True], ids=["waveform", "direct"])
def test_thermal_mode_reads_the_reflectances_from_the_spectral_table_as_the_cpu_module(vulkan_context, vulkan_shader,
                                                                                        direct):
    # In thermal mode the compiled surface closures name no Property field:
    # on the constant profile both modules take the reflectances straight
    # from the spectral table, through media too, so the ground and the leaf
    # layer still echo, pulse by pulse as on the CPU module.
    def scene(s):
        s.set_thermal_mode(True, [905.0])
        return layer_scene(layer="turbid", lai=1.0, leaf=(0.4, 0.3), s=s)

    shot = pulses([[0, 0], [3, -2], [-4, 5]], direction=(0.1, 0.2, -1.0))
    kw = dict(direct_mode=direct, beam_samples_per_dim=2)
    gpu = vk_lidar(scene(Filling(vk.VulkanSceneManager(vulkan_context, vulkan_shader))), shot, **kw)
    ref = cpu_lidar(scene(cpu.EmbreeSceneManager()), shot, **kw)
    assert ref["num_returns"] >= shot[3]
    if not direct:
        # The leaf layer's volume echo, well in front of the ground at ~50 m.
        layer_bins = ref["waveform"][:, : int(40 / 0.15)].astype(np.float64)
        assert np.all(layer_bins.sum(axis=(1, 2)) > 0)
    assert_same_products(gpu, ref)


def test_a_pulse_the_media_walk_cannot_follow_fails_the_run(vulkan_context, vulkan_shader):
    # Nine nested homogeneous regions contain the scanner, one more than the
    # walk holds: the device reports the CPU module's transport error bits.
    shot = (F([0, 0, 0]), F([0, 0, -1]), np.zeros(1), 1)

    def scene(count):
        s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
        s.set_thermal_mode(False, [905.0])
        return nested_fog(count, s)
    with pytest.raises(BackendFeatureUnavailableError) as info:
        vk_lidar(scene(9), shot)
    assert info.value.native_error_flags == 2
    assert info.value.execution["executor"] == "vulkan.ray_query.lidar_waveform"
    # Eight fit; nothing reflects inside them.
    res = vk_lidar(scene(8), shot, beam_samples_per_dim=1)
    assert res["num_returns"] == 0 and np.all(np.isfinite(res["waveform"]))


def test_the_keywords_and_defaults_are_the_cpu_functions():
    # The same keywords, types and single-precision defaults (0.0005 reads
    # 0.0005000000237487257), with self in place of the scene.
    def tail(doc):
        line = doc.split("\n")[0]
        return line[line.index("pulse_origins"):]
    assert tail(vk.VulkanSceneManager.simulate_lidar.__doc__).replace("typing.SupportsInt", "int") == \
        tail(cpu.simulate_lidar_cpu.__doc__).replace("typing.SupportsInt", "int")
    assert "beam_half_angle_rad: typing.SupportsFloat | typing.SupportsIndex = 0.0005000000237487257" in \
        vk.VulkanSceneManager.simulate_lidar.__doc__


GROUND_UV = F([[0, 0], [2, 0], [2, 2], [0, 2]])


def textured_ground(s, kind, box_height=None, bands=2):
    """A 20 m Lambertian ground at z = 0 whose texture coordinates run twice
    over it, its reflectance bound to texture `kind` of field_scenes, with
    wavelengths 550 and 650 nm for two bands (or one); with `box_height`, a
    turbid leaf box of that height standing on it (the medium's optional
    settings left unset)."""
    s.set_thermal_mode(False, [550.0, 650.0])
    s.set_num_bands(bands)
    # ground R | leaf R, Rb, T
    rows = [[0.3, 0.3], [0.4, 0.45], [0.3, 0.35], [0.2, 0.25]]
    s.upload_spectral_params(F([row[:bands] for row in rows]).ravel())
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 2, surface_id="surface.diffuse_transmitter")
    ground = F([[-10, -10, 0], [10, -10, 0], [10, 10, 0], [-10, 10, 0]])
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0, GROUND_UV))
    if box_height is not None:
        hull, tris = box((-6, -6, 0), (6, 6, box_height))
        s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
        s.set_optical_turbid_media(F([0.3]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
    masks, footprint = add_texture(s, kind, REFLECTANCE)
    s.build()
    representations, mappings, filters, wraps = masks
    profile = "reconstructed" if representations & 2 else "sampled"
    s.set_field_program_requirements("lidar", profile, 2, representations, mappings, filters, wraps, 1 << REFLECTANCE,
                                     1, 1 if box_height is None else 3, footprint, 1, SHA)
    return s


def both_modules(vulkan_context, vulkan_shader, build):
    """The scene `build` makes, on this module and on the CPU module."""
    vs = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    return build(Filling(vs)).scene, build(cpu.EmbreeSceneManager())


# A spectral texture of three channels (500, 600, 700 nm) mapped by the
# mesh's texture coordinates, and a one-channel one mapped from world x, y
# with a validity mask; both bilinear.
@pytest.mark.parametrize("kind", ["spectral-uv", "masked"])
@pytest.mark.parametrize("direct", [False, True], ids=["waveform", "direct"])
def test_a_textured_reflectance_echoes_as_on_the_cpu_module(vulkan_context, vulkan_shader, kind, direct):
    # Pulses over the ground land on different texels: the echoes differ
    # from pulse to pulse and band to band as the CPU module reads them.
    gpu_scene, cpu_scene = both_modules(vulkan_context, vulkan_shader, lambda s: textured_ground(s, kind))
    g = np.stack(np.meshgrid(np.linspace(-8.3, 8.1, 4), np.linspace(-7.9, 8.4, 4)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.1, 0.15, -1.0))
    kw = dict(num_wavelengths=2, beam_samples_per_dim=3, range_resolution=0.3, direct_mode=direct)
    gpu = vk_lidar(gpu_scene, shot, **kw)
    ref = cpu_lidar(cpu_scene, shot, **kw)
    assert_same_products(gpu, ref, rtol=1e-5)
    if direct:
        intensity = ref["points"][:, 3]
        assert len(intensity) == shot[3]
    else:
        per_pulse = ref["waveform"].astype(np.float64).sum(axis=1)
        intensity = per_pulse[:, 0]
        # The spectral texture differs between 550 and 650 nm; the masked
        # one has no wavelengths.
        assert np.all((per_pulse[:, 0] != per_pulse[:, 1]) == (kind == "spectral-uv"))
    # Not the material's untextured 0.3 everywhere: the texture is read.
    assert len(np.unique(np.round(intensity, 9))) > 3


@pytest.mark.parametrize("direct", [False, True], ids=["waveform", "direct"])
def test_a_leaf_box_standing_on_a_textured_ground_echoes_as_on_the_cpu_module(vulkan_context, vulkan_shader, direct):
    # The box's floor lies on the ground: pulses cross the leaves, meet the
    # textured ground where the box stands on it, and beside the box reach
    # the bare ground; volume and ground echoes pulse by pulse as on the CPU
    # module, on the sampled profile.
    build = lambda s: textured_ground(s, "masked", box_height=4.0)  # noqa: E731
    gpu_scene, cpu_scene = both_modules(vulkan_context, vulkan_shader, build)
    g = np.stack(np.meshgrid(np.linspace(-8.5, 8.5, 4), np.linspace(-8.0, 8.2, 4)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.12, -0.1, -1.0))
    kw = dict(num_wavelengths=2, beam_samples_per_dim=2, range_resolution=0.3, direct_mode=direct)
    gpu = vk_lidar(gpu_scene, shot, **kw)
    assert gpu["_execution"]["field_program_profile"] == "reconstructed"
    ref = cpu_lidar(cpu_scene, shot, **kw)
    assert ref["num_returns"] >= shot[3] // 2
    assert_same_products(gpu, ref, rtol=1e-5)


def test_a_recorded_wavelength_past_the_scene_bands_reads_the_texture_at_its_own_wavelength(vulkan_context,
                                                                                             vulkan_shader):
    # One scene band, two recorded wavelengths: the second one's spectral
    # texture is read at 650 nm, as the CPU module reads it.
    gpu_scene, cpu_scene = both_modules(vulkan_context, vulkan_shader,
                                        lambda s: textured_ground(s, "spectral-uv", bands=1))
    shot = pulses([[-3.1, 2.2], [4.3, -1.7]])
    kw = dict(num_wavelengths=2, beam_samples_per_dim=1, range_resolution=0.3)
    ref = cpu_lidar(cpu_scene, shot, **kw)
    assert np.all(ref["waveform"][:, :, 1].sum(axis=1) > 0)
    assert_same_products(vk_lidar(gpu_scene, shot, **kw), ref, rtol=1e-5)
