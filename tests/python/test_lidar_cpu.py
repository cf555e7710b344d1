"""simulate_lidar_cpu against the LiDAR equation: a Lambertian plane seen at
nadir, Beer's law out and back through fog, the gap fraction of a leaf layer
(turbid and explicit leaves) and its volume backscatter; waveform and direct
mode agreeing; results independent of the thread count; refusals."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu
from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError

from cpu_affinity import run_on_cpus

F = np.float32
SHA = "0" * 64
C = 299792458.0
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
NO_NORMALS = np.zeros((0, 3), F)
SPHERICAL = 0
RHO = 0.5
HEIGHT = 50.0
AREA = 0.1


def box(lo, hi):
    """A closed box with outward-facing triangles."""
    v = np.array([[(lo, hi)[x][0], (lo, hi)[y][1], (lo, hi)[z][2]]
                  for z in (0, 1) for y in (0, 1) for x in (0, 1)], F)
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    return v, np.array([t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))], np.int32)


def layer_scene(layer=None, lai=2.0, leaf=(0.0, 0.0), fog_depth=0.0, leaves=None, size=200.0, layer_z=(20.0, 30.0),
                s=None):
    """A Lambertian ground of reflectance RHO at z = 0 (material 0), under an
    optional medium box z in `layer_z` (material 1): layer "turbid" holds
    spherical leaves of area index `lai` with reflectance `leaf` (front,
    back), layer "fog" a homogeneous medium of optical depth `fog_depth`
    (vertically). `leaves` adds explicit leaf triangles (material 2, black).
    `s` is the empty scene manager to fill (a CPU one by default)."""
    s = cpu.EmbreeSceneManager() if s is None else s
    s.set_num_bands(1)
    thickness = float(F(layer_z[1]) - F(layer_z[0]))
    # ground R | leaf R, Rb, T | fog absorption, scattering, g, source
    s.upload_spectral_params(F([RHO, leaf[0], leaf[1], 0.0, fog_depth / thickness, 0.0, 0.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 3, surface_id="surface.lambertian")
    h = size / 2
    ground = np.array([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]], F)
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), QUAD, 0))
    domains = 1
    if layer is not None:
        hull, tris = box((-h, -h, layer_z[0]), (h, h, layer_z[1]))
        s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
        s.set_optical_turbid_media(F([lai / thickness]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]),
                                   np.int32([-1, 0, -1]))
        if layer == "fog":
            s.set_homogeneous_medium(0, 4, 0.0, fog_depth / thickness, 0.0)
        domains = 3
    if leaves is not None:
        s.add_instance(s.add_mesh(leaves.reshape(-1, 3), NO_NORMALS,
                                  np.arange(leaves.shape[0] * 3, dtype=np.int32).reshape(-1, 3), 2))
    s.build()
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, domains, False, 1, SHA)
    return s


def pulses(xy, direction=(0.0, 0.0, -1.0), height=HEIGHT):
    """One pulse per (x, y), fired from `height` along `direction` so that it
    crosses z = 0 at (x, y)."""
    xy = np.atleast_2d(np.asarray(xy, float))
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    t = height / -d[2]
    origins = np.column_stack([xy[:, 0] - t * d[0], xy[:, 1] - t * d[1], np.full(len(xy), height)])
    n = len(xy)
    return (origins.astype(F).reshape(-1), np.tile(d, n).astype(F), np.linspace(0.0, 1e-3, n), n)


def lidar(scene, shot, **kw):
    origins, directions, times, n = shot
    return cpu.simulate_lidar_cpu(scene, origins, directions, times, n, **kw)


def plane_echo(range_m=HEIGHT, cosine=1.0):
    return RHO * AREA * cosine / (math.pi * range_m**2)


def test_nadir_pulse_on_a_lambertian_plane_follows_the_lidar_equation():
    s = layer_scene()
    direct = lidar(s, pulses([0, 0]), direct_mode=True)
    assert direct["num_returns"] == 1
    x, y, z, intensity, number, count, r, pulse = direct["points"][0]
    assert intensity == pytest.approx(6.3662e-6, rel=1e-4)
    assert intensity == pytest.approx(plane_echo(), rel=1e-6)
    assert r == pytest.approx(HEIGHT, abs=1e-5) and abs(z) <= 1e-4
    assert (number, count, pulse) == (1, 1, 0)
    t = direct["_transient_timeline"]
    assert t["num_returns"] == 1
    assert t["max_arrival_seconds"] - t["max_emission_seconds"] == pytest.approx(2 * r / C, rel=1e-12)

    wave = lidar(s, pulses([0, 0]))
    w = wave["waveform"]
    assert w.shape == (1, 667, 1) and wave["num_bins"] == 667
    # Smoothing keeps the energy; the beam samples all meet the plane.
    assert float(w.astype(np.float64).sum()) == pytest.approx(plane_echo(), rel=1e-5)
    peak = int(HEIGHT / 0.15)
    assert int(np.argmax(w[0, :, 0])) == peak
    assert wave["num_returns"] == 1
    assert wave["points"][0, 6] == pytest.approx((peak + 0.5) * 0.15, rel=1e-6)
    assert wave["points"][0, 2] == pytest.approx(HEIGHT - (peak + 0.5) * 0.15, abs=1e-4)


def test_oblique_pulses_follow_cosine_and_inverse_square():
    zenith = math.radians(40)
    d = (math.sin(zenith), 0.0, -math.cos(zenith))
    shot = pulses([[0, 0], [3, -2]], direction=d)
    r = HEIGHT / math.cos(zenith)
    direct = lidar(layer_scene(), shot, direct_mode=True)
    np.testing.assert_allclose(direct["points"][:, 3], plane_echo(r, math.cos(zenith)), rtol=1e-5)
    np.testing.assert_allclose(direct["points"][:, 6], r, rtol=1e-6)
    wave = lidar(layer_scene(), shot, beam_samples_per_dim=4)
    np.testing.assert_allclose(wave["waveform"].astype(np.float64).sum(axis=(1, 2)),
                               plane_echo(r, math.cos(zenith)), rtol=1e-4)


@pytest.mark.parametrize("tau", [0.25, 1.0])
def test_fog_attenuates_the_ground_echo_out_and_back(tau):
    # The fog spans range 20 to 30 m: 40 whole bins of 0.25 m.
    shot = pulses([[0, 0], [1, 2]])
    kw = dict(range_resolution=0.25, beam_samples_per_dim=3)
    clear = lidar(layer_scene(), shot, **kw)
    foggy = lidar(layer_scene("fog", fog_depth=tau), shot, **kw)
    total = foggy["waveform"].astype(np.float64).sum(axis=(1, 2))
    np.testing.assert_allclose(total, plane_echo() * math.exp(-2 * tau), rtol=1e-5)
    np.testing.assert_allclose(total, clear["waveform"].sum(axis=(1, 2)) * math.exp(-2 * tau), rtol=1e-5)
    # Fog holds no leaves: no volume echo, one return at the ground.
    assert foggy["num_returns"] == 2 and np.all(foggy["points"][:, 6] > 49)
    # Direct mode ignores media: the ground, unattenuated.
    direct = lidar(layer_scene("fog", fog_depth=tau), shot, direct_mode=True)
    np.testing.assert_allclose(direct["points"][:, 3], plane_echo(), rtol=1e-6)
    np.testing.assert_allclose(direct["points"][:, 2], 0.0, atol=1e-4)


def volume_echo(lai, leaf, r0=20.0, r1=30.0):
    """Energy backscattered by a uniform spherical-leaf layer between ranges
    r0 and r1 at nadir: E A Gamma int exp(-sigma (r - r0)) / r^2 dr with
    leaf area density u = lai / (r1 - r0), sigma = G u and
    Gamma = (1/3) u (rho_f + rho_b) / (2 pi)."""
    density = lai / (r1 - r0)
    sigma = 0.5 * density
    gamma = density / 3.0 * 0.5 * (leaf[0] + leaf[1]) / math.pi
    r = np.linspace(r0, r1, 200001)
    f = np.exp(-sigma * (r - r0)) / r**2
    return AREA * gamma * float(np.sum((f[1:] + f[:-1]) / 2) * (r[1] - r[0]))


@pytest.mark.parametrize("lai, leaf", [(1.0, (0.45, 0.35)), (3.0, (0.0, 0.0))])
def test_turbid_leaf_layer_shows_its_gap_fraction_and_backscatter(lai, leaf):
    shot = pulses([[0, 0], [2, 1]])
    res = lidar(layer_scene("turbid", lai=lai, leaf=leaf), shot, range_resolution=0.25, beam_samples_per_dim=3)
    w = res["waveform"][:, :, 0].astype(np.float64)
    ground, canopy = w[:, 180:221].sum(axis=1), w[:, 60:141].sum(axis=1)
    # The return retraces the gaps it went out through: one-way Beer at nadir.
    np.testing.assert_allclose(ground, plane_echo() * math.exp(-0.5 * lai), rtol=1e-5)
    if leaf == (0.0, 0.0):
        assert np.all(w[:, :180] == 0.0)
    else:
        np.testing.assert_allclose(canopy, volume_echo(lai, leaf), rtol=5e-4)
        assert np.all(res["points"][:, 6].min() < 31)


# Layers whose top and bottom fall inside range bins of every width below
# (pulses fired from 50 m): a thick one and one only 0.1 m deep.
THICK_LAYER, THIN_LAYER = (21.37, 27.04), (24.93, 25.03)


@pytest.mark.parametrize("res", [0.1, 0.15, 0.3])
@pytest.mark.parametrize("layer_z", [THICK_LAYER, THIN_LAYER], ids=["thick", "thin"])
@pytest.mark.parametrize("kind, zenith_deg", [("turbid", 0.0), ("turbid", 35.0), ("fog", 0.0), ("fog", 35.0)])
def test_ground_echo_carries_the_exact_transmittance_of_a_layer_between_bins(kind, zenith_deg, layer_z, res):
    # Black leaves (LAI 3, G = 1/2) or fog of the same vertical optical depth
    # 1.5: the echo retraces the leaves' gaps (exp(-tau) out and back) but is
    # dimmed by fog both ways (exp(-2 tau)), tau = 1.5 / mu along the pulse,
    # however the layer's edges sit against the range bins.
    z = math.radians(zenith_deg)
    shot = pulses([[0, 0], [1.3, -0.7]], direction=(math.sin(z), 0.0, -math.cos(z)))
    kw = dict(range_resolution=res, beam_samples_per_dim=1)
    clear = lidar(layer_scene(), shot, **kw)["waveform"].astype(np.float64).sum(axis=(1, 2))
    layer = layer_scene(kind, lai=3.0, fog_depth=1.5, layer_z=layer_z)
    seen = lidar(layer, shot, **kw)["waveform"].astype(np.float64).sum(axis=(1, 2))
    tau = 1.5 / math.cos(z)
    expected = math.exp(-tau) if kind == "turbid" else math.exp(-2 * tau)
    np.testing.assert_allclose(seen / clear, expected, rtol=1e-3)


@pytest.mark.parametrize("res", [0.1, 0.15, 0.3])
def test_volume_echo_of_a_leaf_layer_between_bins(res):
    # Bright leaves in a layer whose edges cut range bins: every bin holds
    # the leaves of the part of it the layer fills.
    lai, leaf = 2.0, (0.45, 0.35)
    shot = pulses([[0, 0]])
    kw = dict(range_resolution=res, beam_samples_per_dim=1)
    total = lidar(layer_scene("turbid", lai=lai, leaf=leaf, layer_z=THICK_LAYER), shot, **kw)["waveform"].sum()
    r0, r1 = HEIGHT - float(F(THICK_LAYER[1])), HEIGHT - float(F(THICK_LAYER[0]))
    expected = plane_echo() * math.exp(-0.5 * lai) + volume_echo(lai, leaf, r0, r1)
    assert float(total) == pytest.approx(expected, rel=1e-3)


def random_leaves(count, side, rng, lo=-2.0, hi=12.0):
    """Equilateral triangles of side `side`, uniformly placed in x, y in
    [lo, hi] and z in [20, 30], with normals uniform on the sphere."""
    centre = np.column_stack([rng.uniform(lo, hi, count), rng.uniform(lo, hi, count), rng.uniform(20, 30, count)])
    n = rng.normal(size=(count, 3))
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    a = np.cross(n, rng.normal(size=(count, 3)))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    b = np.cross(n, a)
    rad = side / math.sqrt(3)
    corners = [centre + rad * (math.cos(k) * a + math.sin(k) * b) for k in (0, 2 * math.pi / 3, 4 * math.pi / 3)]
    return np.stack(corners, axis=1).astype(F)


@pytest.mark.parametrize("zenith_deg", [0.0, 30.0])
def test_first_returns_through_random_leaves_reach_the_ground_with_the_gap_fraction(zenith_deg):
    # Small leaves with uniformly random normals project half their area
    # (G = 1/2): a pulse reaches the ground with probability exp(-G LAI / mu).
    rng = np.random.default_rng(7)
    lai, side = 1.5, 0.08
    leaf_area = math.sqrt(3) / 4 * side**2
    scene = layer_scene(leaves=random_leaves(int(lai * 14 * 14 / leaf_area), side, rng, -2.0, 12.0))
    z = math.radians(zenith_deg)
    # Ground points shifted so that every pulse crosses the layer over the leaves.
    g = np.stack(np.meshgrid(np.linspace(2, 8, 48), np.linspace(2, 8, 48)), axis=-1).reshape(-1, 2)
    g[:, 0] += 25.0 * math.tan(z)
    shot = pulses(g, direction=(math.sin(z), 0.0, -math.cos(z)))
    res = lidar(scene, shot, direct_mode=True)
    p = math.exp(-0.5 * lai / math.cos(z))
    n = shot[3]
    assert res["num_returns"] == n
    ground = float(np.mean(np.abs(res["points"][:, 2]) <= 1e-3))
    assert abs(ground - p) <= 4 * math.sqrt(p * (1 - p) / n), (ground, p)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_results_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(3)
    scene = layer_scene("turbid", lai=1.0, leaf=(0.4, 0.3), leaves=random_leaves(4000, 0.3, rng))
    g = np.stack(np.meshgrid(np.linspace(0, 10, 25), np.linspace(0, 10, 25)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.2, 0.1, -1.0))
    cpus = sorted(os.sched_getaffinity(0))
    for direct in (False, True):
        run = lambda: lidar(scene, shot, direct_mode=direct, beam_samples_per_dim=4)
        one, many = run_on_cpus({cpus[0]}, run), run_on_cpus(set(cpus), run)
        np.testing.assert_array_equal(one["waveform"], many["waveform"])
        np.testing.assert_array_equal(one["points"], many["points"])
        assert one["_transient_timeline"] == many["_transient_timeline"]
        # Direct rows come in pulse order, one per pulse that hits.
        if direct:
            assert np.all(np.diff(one["points"][:, 7]) > 0) and one["num_returns"] == shot[3]
            assert not np.any(one["waveform"])


def test_summary_line_execution_record_and_defaults(capfd):
    s = layer_scene()
    res = lidar(s, pulses([[0, 0], [1, 1]]))
    out = capfd.readouterr().out
    assert f"LiDAR (CPU): 2 pulses, 81 beam samples, waveform mode, " in out
    assert res["waveform"].shape == (2, 667, 1) and res["points"].shape == (2, 8)
    e = res["_execution"]
    assert e["executor"] == "embree.cpu.lidar_waveform" and e["native"] is True
    assert e["field_program_profile"] == "constant" and ":lidar:mesh:constant:2500:" in e["field_program_key"]
    res = lidar(s, pulses([[0, 0]]), direct_mode=True, max_range=10.0, range_resolution=0.5)
    assert "LiDAR (CPU): 1 pulses, 1 beam samples, direct mode, " in capfd.readouterr().out
    assert res["_execution"]["executor"] == "embree.cpu.lidar_point_cloud"
    # The plane lies beyond the window: no row, and the waveform still has its bins.
    assert res["points"].shape == (0, 8) and res["waveform"].shape == (1, 21, 1) and not np.any(res["waveform"])


def test_refusals_before_the_run(capfd):
    s = layer_scene()
    o, d, t, n = pulses([[0, 0], [1, 1]])
    cases = [
        (dict(pulse_times=t[:1]), ValueError, "pulse_times must have num_pulses values"),
        (dict(pulse_origins=o.reshape(2, 3)), ValueError, "array has incorrect number of dimensions: "),
        (dict(pulse_origins=o[:5]), ValueError, "pulse_origins must have 3 x num_pulses values"),
        (dict(pulse_directions=np.concatenate([d, d])), ValueError, "pulse_directions must have 3 x num_pulses"),
        (dict(num_pulses=0, pulse_times=t[:0], pulse_origins=o[:0], pulse_directions=d[:0]), ValueError,
         "transient timeline requires a non-empty pulse timeline"),
        (dict(pulse_times=np.array([0.0, np.nan])), ValueError, "transient pulse emission times must be finite"),
        (dict(range_resolution=0.0), ValueError, "range_resolution must be finite and positive"),
        (dict(range_resolution=float("nan"), direct_mode=True), ValueError, "range_resolution must be finite"),
        (dict(beam_samples_per_dim=0), ValueError, "beam_samples_per_dim must be at least 1"),
        # A pulse's beam samples are counted in 32 bits: (n + 1)^2 grid points at most 2^31 - 1.
        (dict(beam_samples_per_dim=46340), OverflowError,
         r"^beam grid points of beam_samples_per_dim \+ 1 squared \(46341 x 46341\) exceeds 2147483647"),
        (dict(beam_samples_per_dim=2**31 - 1), OverflowError, r"\(2147483648 x 2147483648\) exceeds 2147483647"),
        (dict(max_range=-1.0), ValueError, "max_range must not be below min_range"),
        (dict(num_wavelengths=-1), ValueError, "must not be negative"),
    ]
    for change, error, text in cases:
        args = dict(scene=s, pulse_origins=o, pulse_directions=d, pulse_times=t, num_pulses=n)
        args.update(change)
        with pytest.raises(error, match=text):
            cpu.simulate_lidar_cpu(**args)
    # None of them got as far as the run.
    assert "LiDAR (CPU)" not in capfd.readouterr().out

    bare = cpu.EmbreeSceneManager()
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        cpu.simulate_lidar_cpu(bare, o, d, t, n)
    bare.build()
    with pytest.raises(RuntimeError, match="native scene has no compiler Field requirements"):
        cpu.simulate_lidar_cpu(bare, o, d, t, n)
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    with pytest.raises(RuntimeError, match="Field program requirement mismatch"):
        cpu.simulate_lidar_cpu(s, o, d, t, n)


def nested_fog(count, s=None):
    """`count` nested homogeneous boxes around the origin."""
    s = cpu.EmbreeSceneManager() if s is None else s
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.5, 0.1, 0.0, 0.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    hull, tris = box((-1, -1, -1), (1, 1, 1))
    mesh = s.add_mesh(hull, NO_NORMALS, tris, 0)
    scales = [1.0 + 0.5 * k for k in range(count)]
    s.add_instances_xform(mesh, np.stack([F([k, 0, 0, 0, 0, k, 0, 0, 0, 0, k, 0]) for k in scales]))
    s.set_optical_turbid_media(F([1.0]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([0]))
    s.set_homogeneous_medium(0, 1, 0.0, 0.1, 0.0)
    s.build()
    # Its only material bounds a homogeneous medium: no Property model at all (8).
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 8, 3, False, 1, SHA)
    return s


def test_a_pulse_the_transport_cannot_trace_fails_the_run():
    # Nine homogeneous regions contain the scanner: more than the run can hold.
    shot = (F([0, 0, 0]), F([0, 0, -1]), np.zeros(1), 1)
    with pytest.raises(BackendFeatureUnavailableError) as info:
        lidar(nested_fog(9), shot)
    assert info.value.native_error_flags == 2
    assert info.value.execution["executor"] == "embree.cpu.lidar_waveform"
    # Eight fit; nothing reflects inside them.
    res = lidar(nested_fog(8), shot, beam_samples_per_dim=1)
    assert res["num_returns"] == 0 and np.all(np.isfinite(res["waveform"]))
