"""Simulator.simulate_lidar of _engine_cuda on the emulated platform: a
Lambertian plane at nadir against the LiDAR equation, a black leaf layer
against its gap fraction, surveys through leaves and media against
simulate_lidar_cpu on the same scene; what the run refuses before any device
step, and failed device steps."""
import math

import numpy as np
import pytest

from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError

from test_lidar_cpu import HEIGHT, layer_scene, nested_fog, plane_echo, pulses, random_leaves

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)


def gpu_lidar(sim, scene, shot, **kw):
    origins, directions, times, n = shot
    return sim.simulate_lidar(scene, origins, directions, times, n, **kw)


def cpu_lidar(scene, shot, **kw):
    origins, directions, times, n = shot
    return cpu.simulate_lidar_cpu(scene, origins, directions, times, n, **kw)


def platform_memory():
    state = cu._test_platform_state_optix()
    return state["allocations"], state["bytes"]


def assert_same_products(gpu, ref, rtol=2e-4):
    """The CPU module's waveform, return rows and timeline."""
    assert gpu["waveform"].shape == ref["waveform"].shape and gpu["num_bins"] == ref["num_bins"]
    scale = float(np.abs(ref["waveform"]).max(initial=0.0))
    np.testing.assert_allclose(gpu["waveform"], ref["waveform"], rtol=rtol, atol=rtol * scale)
    assert gpu["num_returns"] == ref["num_returns"] and gpu["points"].shape == ref["points"].shape
    # Pulse index, return number and count exactly; position, intensity and range closely.
    np.testing.assert_array_equal(gpu["points"][:, [4, 5, 7]], ref["points"][:, [4, 5, 7]])
    np.testing.assert_allclose(gpu["points"][:, [0, 1, 2, 6]], ref["points"][:, [0, 1, 2, 6]], rtol=rtol, atol=1e-4)
    np.testing.assert_allclose(gpu["points"][:, 3], ref["points"][:, 3], rtol=rtol)
    for key, value in ref["_transient_timeline"].items():
        if key != "identity_xor":
            assert gpu["_transient_timeline"][key] == pytest.approx(value, rel=1e-9), key


def test_nadir_pulse_on_a_lambertian_plane_follows_the_lidar_equation(context, sim):
    s = layer_scene(s=cu.SceneManager(context))
    shot = pulses([0, 0])
    direct = gpu_lidar(sim, s, shot, direct_mode=True)
    assert direct["num_returns"] == 1 and direct["points"].shape == (1, 8)
    x, y, z, intensity, number, count, r, pulse = direct["points"][0]
    assert intensity == pytest.approx(plane_echo(), rel=1e-6)
    assert r == pytest.approx(HEIGHT, abs=1e-5) and abs(z) <= 1e-4 and (number, count, pulse) == (1, 1, 0)
    # Direct mode writes no waveform: every value of it is 0.
    assert direct["waveform"].shape == (1, 667, 1) and not np.any(direct["waveform"])
    ref = cpu_lidar(layer_scene(), shot, direct_mode=True)
    assert direct["_transient_timeline"] == ref["_transient_timeline"]
    ex = direct["_execution"]
    assert (ex["workflow"], ex["executor"]) == ("lidar_point_cloud", "optix.cuda.lidar_point_cloud")

    wave = gpu_lidar(sim, s, shot)
    w = wave["waveform"]
    assert w.shape == (1, 667, 1) and wave["num_bins"] == 667
    # Smoothing keeps the energy; every beam sample meets the plane.
    assert float(w.astype(np.float64).sum()) == pytest.approx(plane_echo(), rel=1e-5)
    assert int(np.argmax(w[0, :, 0])) == int(HEIGHT / 0.15)
    assert_same_products(wave, cpu_lidar(layer_scene(), shot))
    ex = wave["_execution"]
    assert (ex["workflow"], ex["executor"]) == ("lidar_waveform", "optix.cuda.lidar_waveform")
    assert ex["field_program_key"] == "optix:lidar:mesh:constant:128:v1"
    assert ex["pipeline_create_jit_seconds"] >= 0 and ex["dispatch_seconds"] >= 0


def test_black_leaf_layer_passes_the_gap_fraction_and_echoes_nothing(context, sim):
    # LAI 2 of spherical leaves (G = 1/2): the echo retraces the gaps it went
    # out through, exp(-G LAI) = exp(-1) of the bare plane's.
    shot = pulses([[0, 0], [2, 1]])
    kw = dict(range_resolution=0.25, beam_samples_per_dim=3)
    bare = gpu_lidar(sim, layer_scene(s=cu.SceneManager(context)), shot, **kw)["waveform"].astype(np.float64)
    layer = gpu_lidar(sim, layer_scene("turbid", lai=2.0, s=cu.SceneManager(context)), shot, **kw)
    w = layer["waveform"][:, :, 0].astype(np.float64)
    np.testing.assert_allclose(w.sum(axis=1), bare.sum(axis=(1, 2)) * math.exp(-1.0), rtol=1e-5)
    assert np.all(w[:, :180] == 0.0)  # black leaves: no volume echo in front of the ground
    assert layer["num_returns"] == 2 and np.all(layer["points"][:, 6] > 49)


SURVEYS = {
    "leaves": dict(layer=None, leaves=True, kw=dict(beam_samples_per_dim=4)),
    "turbid": dict(layer="turbid", leaves=True, kw=dict(beam_samples_per_dim=3, num_wavelengths=1)),
    "fog": dict(layer="fog", leaves=False, kw=dict(beam_samples_per_dim=2, range_resolution=0.3)),
}


@pytest.mark.parametrize("name", list(SURVEYS))
@pytest.mark.parametrize("direct", [False, True], ids=["waveform", "direct"])
def test_a_survey_gives_the_cpu_modules_point_cloud(context, sim, name, direct):
    case = SURVEYS[name]

    def scene(s=None):
        rng = np.random.default_rng(5)
        leaves = random_leaves(1500, 0.4, rng, 0.0, 10.0) if case["leaves"] else None
        return layer_scene(case["layer"], lai=1.0, leaf=(0.4, 0.3), fog_depth=0.6, leaves=leaves, s=s)

    g = np.stack(np.meshgrid(np.linspace(1, 9, 9), np.linspace(1, 9, 9)), axis=-1).reshape(-1, 2)
    shot = pulses(g, direction=(0.15, -0.1, -1.0))
    gpu = gpu_lidar(sim, scene(cu.SceneManager(context)), shot, direct_mode=direct, **case["kw"])
    ref = cpu_lidar(scene(), shot, direct_mode=direct, **case["kw"])
    assert ref["num_returns"] >= shot[3] // 2
    assert_same_products(gpu, ref)
    if direct:  # rows in pulse order, one per pulse that hits
        assert np.all(np.diff(gpu["points"][:, 7]) > 0)


def test_unusual_settings_give_what_the_cpu_module_gives(context, sim):
    # No wavelength, no return allowed, one bin: nothing is sized negatively,
    # nothing is found, and the CPU module says the same.
    s = layer_scene(s=cu.SceneManager(context))
    shot = pulses([[0, 0], [1, 1]])
    for kw in (dict(num_wavelengths=0), dict(max_returns_per_pulse=-3), dict(max_returns_per_pulse=0),
               dict(min_range=40.0, max_range=40.0), dict(num_wavelengths=3, max_returns_per_pulse=1)):
        gpu = gpu_lidar(sim, s, shot, beam_samples_per_dim=2, **kw)
        assert_same_products(gpu, cpu_lidar(layer_scene(), shot, beam_samples_per_dim=2, **kw))


def test_pulses_the_media_walks_cannot_follow_fail_the_run_as_on_the_cpu(context, sim):
    shot = (np.float32([0, 0, 0]), np.float32([0, 0, -1]), np.zeros(1), 1)
    with pytest.raises(BackendFeatureUnavailableError) as info:
        gpu_lidar(sim, nested_fog(9, s=cu.SceneManager(context)), shot)
    assert info.value.native_error_flags == 2
    assert info.value.execution["executor"] == "optix.cuda.lidar_waveform"
    res = gpu_lidar(sim, nested_fog(8, s=cu.SceneManager(context)), shot, beam_samples_per_dim=1)
    assert res["num_returns"] == 0 and np.all(np.isfinite(res["waveform"]))


def test_a_run_between_two_lidar_runs_leaves_the_second_unchanged(context, sim):
    # Every run rebuilds the optical records the LiDAR table shares: the
    # LiDAR table must follow them, not keep pointing at the freed ones.
    s = layer_scene("turbid", lai=1.0, leaf=(0.4, 0.3), s=cu.SceneManager(context))
    shot = pulses([[0, 0], [3, 2]])
    first = gpu_lidar(sim, s, shot, beam_samples_per_dim=3)
    memory = platform_memory()
    s.set_sensor(0, 4, 4, 10.0, 10.0, np.eye(4, dtype=np.float32).reshape(-1), 0.0)
    s.build()
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, "0" * 64)
    sim.simulate_four_component(s, num_samples=1)
    again = gpu_lidar(sim, s, shot, beam_samples_per_dim=3)
    assert again["waveform"].tobytes() == first["waveform"].tobytes()
    assert again["points"].tobytes() == first["points"].tobytes()
    # The LiDAR buffers were grown once and are reused.
    gpu_lidar(sim, s, shot, beam_samples_per_dim=3)
    assert platform_memory()[0] >= memory[0]


def refusals():
    return [
        (dict(pulse_times=np.zeros(1)), ValueError, "pulse_times must have num_pulses values"),
        (dict(pulse_origins=np.zeros((2, 3), np.float32)), ValueError, "array has incorrect number of dimensions"),
        (dict(pulse_origins=np.zeros(5, np.float32)), ValueError, "pulse_origins must have 3 x num_pulses values"),
        (dict(pulse_directions=np.zeros(4, np.float32)), ValueError, "pulse_directions must have 3 x num_pulses"),
        (dict(num_pulses=0, pulse_times=np.zeros(0), pulse_origins=np.zeros(0, np.float32),
              pulse_directions=np.zeros(0, np.float32)), RuntimeError, r"^No pulses to simulate\.$"),
        (dict(pulse_times=np.array([0.0, np.nan])), ValueError, "transient pulse emission times must be finite"),
        (dict(range_resolution=0.0), ValueError, "range_resolution must be finite and positive"),
        (dict(range_resolution=-0.1, direct_mode=True), ValueError, "range_resolution must be finite and positive"),
        (dict(max_range=-1.0), ValueError, "max_range must not be below min_range"),
        (dict(pulse_fwhm_ns=0.0), ValueError, "pulse_fwhm_ns must be finite and positive"),
        (dict(pulse_fwhm_ns=-4.0), ValueError, "pulse_fwhm_ns must be finite and positive"),
        (dict(beam_samples_per_dim=0), ValueError, "beam_samples_per_dim must be at least 1"),
        (dict(beam_samples_per_dim=-2, direct_mode=True), ValueError, "beam_samples_per_dim must be at least 1"),
        (dict(beam_samples_per_dim=46340), OverflowError, r"^beam grid points of beam_samples_per_dim \+ 1 squared"),
        (dict(num_wavelengths=-1), ValueError, "must not be negative"),
    ]


@pytest.mark.parametrize("change, error, message", refusals())
def test_refused_calls_change_nothing(context, sim, change, error, message):
    s = layer_scene("turbid", lai=1.0, leaf=(0.4, 0.3), s=cu.SceneManager(context))
    o, d, t, n = pulses([[0, 0], [1, 1]])
    before = gpu_lidar(sim, s, (o, d, t, n), beam_samples_per_dim=3)
    memory = platform_memory()
    args = dict(scene=s, pulse_origins=o, pulse_directions=d, pulse_times=t, num_pulses=n)
    args.update(change)
    with pytest.raises(error, match=message):
        sim.simulate_lidar(**args)
    assert platform_memory() == memory
    after = gpu_lidar(sim, s, (o, d, t, n), beam_samples_per_dim=3)
    assert after["waveform"].tobytes() == before["waveform"].tobytes()
    assert after["points"].tobytes() == before["points"].tobytes()


def test_the_scene_must_be_built_and_announce_its_field_requirements(context, sim):
    o, d, t, n = pulses([[0, 0]])
    with pytest.raises(RuntimeError, match=r"^Scene not built\.$"):
        sim.simulate_lidar(cu.SceneManager(context), o, d, t, n)
    s = layer_scene(s=cu.SceneManager(context))
    s.set_field_program_requirements("lidar", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, "0" * 64)
    with pytest.raises(RuntimeError, match="Field program requirement mismatch"):
        sim.simulate_lidar(s, o, d, t, n)


FAILED_STEPS = [
    (False, "up_ori", "CUDA: up_ori - "),
    (False, "up_dir", "CUDA: up_dir - "),
    (False, "up_beam", "CUDA: up_beam - "),
    (False, "up_bw", "CUDA: up_bw - "),
    (False, "up_conv_kernel", "CUDA: up_conv_kernel - "),
    (False, "zero_wf", "CUDA: zero_wf - "),
    (False, "zero_convolved_wf", "CUDA: zero_convolved_wf - "),
    (False, "zero_bin_scratch", "CUDA: zero_bin_scratch - "),
    (False, "sbt hg", "CUDA: sbt hg - "),
    (False, "transport status alloc", "CUDA: transport status alloc - "),
    (False, "params_up", "CUDA: params_up - "),
    (False, "optixLaunch", r"OptiX: lidar_launch \("),
    (False, "cudaDeviceSynchronize", "CUDA: lidar_sync - "),
    (False, "transport status download", "CUDA: transport status download - "),
    (False, "lidar receiver response launch", "CUDA: lidar receiver response launch - "),
    (False, "lidar return product launch", "CUDA: lidar return product launch - "),
    (False, "dl_convolved_wf", "CUDA: dl_convolved_wf - "),
    (False, "dl_peak_counts", "CUDA: dl_peak_counts - "),
    (False, "dl_return_slots", "CUDA: dl_return_slots - "),
    (True, "zero_dpts", "CUDA: zero_dpts - "),
    (True, "dl_dpts", "CUDA: dl_dpts - "),
]


@pytest.mark.parametrize("direct, step, message", FAILED_STEPS)
def test_a_failed_device_step_raises_its_label_and_the_next_run_is_whole(context, sim, direct, step, message):
    s = layer_scene("turbid", lai=1.0, leaf=(0.4, 0.3), s=cu.SceneManager(context))
    shot = pulses([[0, 0], [2, 3], [4, -1]])
    kw = dict(beam_samples_per_dim=3, direct_mode=direct)
    first = gpu_lidar(sim, s, shot, **kw)
    memory = platform_memory()
    cu._fail_next_platform_call_optix(step, 0)
    with pytest.raises(RuntimeError, match=message):
        gpu_lidar(sim, s, shot, **kw)
    assert platform_memory()[0] <= memory[0]
    again = gpu_lidar(sim, s, shot, **kw)
    assert again["waveform"].tobytes() == first["waveform"].tobytes()
    assert again["points"].tobytes() == first["points"].tobytes()
    assert again["_transient_timeline"] == first["_transient_timeline"]
    assert platform_memory() == memory


def test_pulses_traced_over_several_launches_sum_as_on_the_cpu(context, sim):
    # 2 pulses of 138,545 beam samples each, more than one launch takes:
    # their samples are traced in ranges of two launches, in order, so every
    # bin sums them exactly as the CPU module does.
    def scene(s=None):
        return layer_scene(leaves=random_leaves(400, 0.5, np.random.default_rng(2)), s=s)

    shot = pulses([[3, 3], [5, 6]])
    kw = dict(beam_samples_per_dim=420, beam_half_angle_rad=0.02)
    gpu = gpu_lidar(sim, scene(cu.SceneManager(context)), shot, **kw)
    ref = cpu_lidar(scene(), shot, **kw)
    np.testing.assert_array_equal(gpu["waveform"], ref["waveform"])
    np.testing.assert_array_equal(gpu["points"], ref["points"])
