"""Simulator.simulate of _engine_cuda on the emulated platform: a Lambertian
plane against r (E cos s / pi + L), a black-body plane against Planck's law
and Kirchhoff, a small canopy against _engine_cpu.simulate_cpu on the same
scene, reproducibility, passes and what the run refuses before it launches."""
import os

import numpy as np
import pytest

from plane_scenes import check_canopy_agrees, check_lambertian_plane_image, canopy_scene, plane_scene, planck

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import fresh_platform  # noqa: F401,E402 (autouse)

PROGRAMS = os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep


@pytest.fixture
def context():
    return cu.OptiXContext()


@pytest.fixture
def sim(context):
    return cu.Simulator(context, PROGRAMS)


def pipelines():
    return cu._test_platform_state_optix()["pipelines"]


@pytest.mark.parametrize("r, e, zenith, sky, cam", [
    ([0.3], [1.0], 0.0, [0.0], "ortho"),
    ([0.3, 0.6], [1.0, 2.0], 30.0, [0.1, 0.05], "ortho"),
    ([0.05, 0.45, 0.9, 0.2, 0.7], [1.5, 1.0, 0.5, 0.8, 1.1], 60.0, [0.2, 0.0, 0.3, 0.1, 0.05], "perspective"),
    ([0.5], [1.0], 100.0, [0.25], "ortho"),  # sun below the horizon: sky only
])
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


def test_canopy_agrees_with_the_cpu_module_and_repeats_bit_for_bit(context, sim):
    spp = 64
    scene = canopy_scene(cu.SceneManager(context))
    gpu = sim.simulate(scene, spp=spp, outputs=("radiance", "standard_error"))
    ref = cpu.simulate_cpu(canopy_scene(cpu.EmbreeSceneManager()), spp=spp, outputs=("radiance", "standard_error"))
    check_canopy_agrees(gpu, ref)
    assert np.all(gpu["standard_error"][..., 1] > 0)
    again = sim.simulate(scene, spp=spp, outputs=("radiance", "standard_error"))
    assert again["payload"].tobytes() == gpu["payload"].tobytes()
    assert again["standard_error"].tobytes() == gpu["standard_error"].tobytes()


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
