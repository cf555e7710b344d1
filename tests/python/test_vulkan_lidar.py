"""VulkanSceneManager.simulate_lidar on lavapipe: a Lambertian plane at nadir
against the LiDAR equation, oblique pulses and explicit leaves against
simulate_lidar_cpu on the same scene and against the gap fraction, bit-identical
reruns, and what the run refuses before any device work."""
import math

import numpy as np
import pytest

from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError

from lavapipe import requires_lavapipe
from test_lidar_cpu import HEIGHT, NO_NORMALS, QUAD, SHA, layer_scene, nested_fog, plane_echo, pulses, random_leaves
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
    # negative receiver taps, a NaN or int32-overflowing bin count) are
    # refused as simulate_lidar_cpu refuses them.
    cases = [
        (dict(beam_samples_per_dim=0), "^beam_samples_per_dim must be at least 1$"),
        (dict(beam_samples_per_dim=-2, direct_mode=True), "^beam_samples_per_dim must be at least 1$"),
        (dict(pulse_fwhm_ns=0.0), "^pulse_fwhm_ns must be finite and positive$"),
        (dict(pulse_fwhm_ns=-1.0), "^pulse_fwhm_ns must be finite and positive$"),
        (dict(max_range=math.nan), "^min_range and max_range must be finite$"),
        (dict(range_resolution=1e-9, max_range=1e3), "^LiDAR range window holds too many range bins$"),
        (dict(num_wavelengths=0), "Vulkan LiDAR num_wavelengths must be positive"),
        (dict(num_wavelengths=2), "Vulkan LiDAR requires one physical wavelength per band"),
        (dict(range_resolution=0.0), "Vulkan LiDAR range_resolution must be positive"),
        (dict(min_range=5.0, max_range=5.0), "Vulkan LiDAR max_range must exceed min_range"),
    ]
    for kw, message in cases:
        with pytest.raises(ValueError, match=message):
            s.simulate_lidar(o, d, t, n, **kw)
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


def tilted_plane(s, surface, rows, policy):
    """A 60 m plane tilted 20 degrees about x whose winding normal faces down
    (pulses from above meet its back face), in two bands, on the constant
    profile."""
    s.set_num_bands(2)
    s.upload_spectral_params(F(rows).ravel())
    s.add_material(14, 0, energy_policy=policy, surface_id=surface)
    c, si = math.cos(math.radians(20)), math.sin(math.radians(20))
    v = np.array([[-30, -30 * c, -30 * si], [-30, 30 * c, 30 * si], [30, 30 * c, 30 * si], [30, -30 * c, -30 * si]], F)
    s.add_instance(s.add_mesh(v, NO_NORMALS, QUAD, 0))
    s.build()
    models = {"surface.rpv": 2, "surface.water": 0x10}.get(surface, 1)
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1, SHA)
    return s


@pytest.mark.parametrize("name", list(SURFACES))
def test_each_surface_model_echoes_as_on_the_cpu_module_in_every_band(vulkan_context, vulkan_shader, name):
    # The device reads the closures from the spectral table itself: both
    # bands, the back face, the energy policy and every model's response
    # must match the CPU module's resolution, pulse by pulse.
    surface, rows, policy = SURFACES[name]
    vs = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    vs.set_thermal_mode(False, [905.0, 1550.0])
    g = np.stack(np.meshgrid(np.linspace(-10, 10, 3), np.linspace(-10, 10, 3)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.2, -0.1, -1.0))
    kw = dict(num_wavelengths=2, beam_samples_per_dim=3, range_resolution=0.3)
    gpu = vk_lidar(tilted_plane(Filling(vs), surface, rows, policy), shot, **kw)
    ref = cpu_lidar(tilted_plane(cpu.EmbreeSceneManager(), surface, rows, policy), shot, **kw)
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
    assert_same_products(direct, cpu_lidar(tilted_plane(cpu.EmbreeSceneManager(), surface, rows, policy), shot,
                                           direct_mode=True), rtol=1e-5)
    # One return per pulse, in pulse order, each with the pulse's own index.
    np.testing.assert_array_equal(direct["points"][:, 7], np.arange(shot[3], dtype=F))


def test_long_waveforms_run_in_several_submissions_or_are_refused(new_scene):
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
    # lavapipe) is refused before anything is allocated; the scene still runs.
    with pytest.raises(ValueError, match=r"^Vulkan: LiDAR waveform of one pulse needs a storage buffer of "
                                         r"\d+ bytes, more than the device's maxStorageBufferRange of \d+ bytes$"):
        vk_lidar(s, shot, range_resolution=1e-6, max_range=1e3)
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


def test_a_textured_reflectance_is_refused(new_scene):
    # Hits carry no texture coordinates yet: a texture bound to a
    # reflectance would be read at the wrong place.
    from field_scenes import REFLECTANCE, add_texture, set_requirements
    s = new_scene()
    masks, footprint = add_texture(s, "halves", REFLECTANCE)
    set_requirements(s, "lidar", masks, REFLECTANCE, 1, footprint)
    with pytest.raises(ValueError, match="^Vulkan LiDAR does not read textured reflectances yet; "
                                         "use simulate_lidar_cpu for this scene$"):
        vk_lidar(s, pulses([0, 0]))
