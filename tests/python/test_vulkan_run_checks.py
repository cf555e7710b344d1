"""What every Vulkan run checks before it starts and what it writes beside
its results: one run at a time per scene manager, the photons' sun share,
the tabulated sky and material spectra inside the spectral table (in both
modules where the CPU twin shares the check), the terrain instance of the
flux run, the incident power the photons sample, the argument types and the
pipeline timing lines."""
import math
import threading

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from plane_scenes import CELL, plane_scene

vk = pytest.importorskip("_engine_vk")
cpu = pytest.importorskip("_engine_cpu")

pytestmark = requires_lavapipe
F = np.float32
TIMING = "VORN_VULKAN_TIMING_DIAGNOSTICS"


def vk_plane(ctx, shader, **kwargs):
    return plane_scene(vk.VulkanSceneManager(ctx, shader), [0.4], [1.0], 20.0, **kwargs)


# Runs started from a progress callback: each on the same scene manager.
NESTED = {
    "backward": lambda s: s.simulate_backward(spp=1),
    "brf": lambda s: s.simulate_brf(F([0, 0, 1]), 1000),
    "flux": lambda s: s.simulate_flux(1, 1, 10, 1),
    "forward": lambda s: s.simulate_forward_radiation(1, 1, F([-1, 1]), 10, 1),
    "four_component": lambda s: s.simulate_four_component(num_samples=1),
}


@pytest.mark.parametrize("outer", ["backward", "flux"])
def test_a_run_started_during_a_run_is_refused_and_the_outer_result_is_unchanged(vulkan_context, vulkan_shader,
                                                                                  outer):
    s = vk_plane(vulkan_context, vulkan_shader, sky=[0.1])
    start = {"backward": lambda progress: s.simulate_backward(spp=20, progress=progress),
             "flux": lambda progress: s.simulate_flux(2, 2, 5000, 1, prob_sun=0.5, progress=progress)}[outer]
    reference = start(None)
    refused, calls = [], []

    def nested(done, total, ms):
        calls.append(done)
        for name, run in NESTED.items():
            with pytest.raises(RuntimeError, match="a run is already in progress on this scene manager"):
                run(s)
            refused.append(name)
        # From another thread, let in while this callback waits for it.
        errors = []

        def other():
            try:
                NESTED["backward"](s)
            except RuntimeError as e:
                errors.append(str(e))
        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
        assert len(errors) == 1 and "already in progress" in errors[0]
        refused.append("thread")

    res = start(nested)
    assert len(calls) == (2 if outer == "backward" else 1)
    assert refused == (list(NESTED) + ["thread"]) * len(calls)
    key = "payload" if outer == "backward" else "downwelling"
    np.testing.assert_array_equal(res[key], reference[key])

    # The guard ends with the run, and with a run that failed.
    def fail(done, total, ms):
        raise KeyError("stop")
    with pytest.raises(KeyError):
        start(fail)
    np.testing.assert_array_equal(start(None)[key], reference[key])


def test_outputs_that_are_not_iterable_are_incompatible_arguments(vulkan_context, vulkan_shader):
    s = vk_plane(vulkan_context, vulkan_shader)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        s.simulate_backward(spp=1, outputs=5)
    assert list(s.simulate_backward(spp=1, outputs=[])) == ["payload", "_execution"]


def cpu_plane():
    return plane_scene(cpu.EmbreeSceneManager(), [0.4], [1.0], 20.0)


# The photon runs of both modules, refused before any photon for a bad sun share.
PHOTON_RUNS = {
    "vk flux": lambda s, p, progress: s.simulate_flux(1, 1, 100, 1, prob_sun=p, progress=progress),
    "vk forward": lambda s, p, progress: s.simulate_forward_radiation(1, 1, F([-1, 1]), 100, 1, prob_sun=p,
                                                                      progress=progress),
    "cpu flux": lambda s, p, progress: cpu.simulate_flux_cpu(s, 1, 1, 100, 1, prob_sun=p, progress=progress),
    "cpu forward": lambda s, p, progress: cpu.simulate_forward_cpu(s, 1, 1, F([-1, 1]), 100, 1, prob_sun=p,
                                                                   progress=progress),
}


@pytest.mark.parametrize("run", list(PHOTON_RUNS))
@pytest.mark.parametrize("prob_sun", [math.nan, -0.25, 1.5])
def test_a_sun_share_outside_zero_to_one_is_refused(vulkan_context, vulkan_shader, run, prob_sun):
    s = cpu_plane() if run.startswith("cpu") else vk_plane(vulkan_context, vulkan_shader)
    calls = []
    with pytest.raises(ValueError, match=r"prob_sun must be in \[0, 1\]"):
        PHOTON_RUNS[run](s, prob_sun, lambda *a: calls.append(a))
    assert calls == []
    PHOTON_RUNS[run](s, 1.0, None)


def test_a_tabulated_sky_outside_the_table_is_refused(vulkan_context, vulkan_shader):
    # 512 directions per band: a table starting at the last value runs past the end.
    table = np.full(512, 0.05, F)
    s = vk_plane(vulkan_context, vulkan_shader, directional_sky=table)
    s.set_directional_sky(2 + 511)
    for run in (lambda: s.simulate_flux(1, 1, 10, 1),
                lambda: s.simulate_forward_radiation(1, 1, F([-1, 1]), 10, 1)):
        with pytest.raises(IndexError, match="directional sky table is outside the spectral parameter buffer"):
            run()
    s.set_directional_sky(2)
    assert s.simulate_flux(1, 1, 10, 1)["incident"][0] > 0


@pytest.mark.parametrize("module", ["vk", "cpu"])
def test_a_material_whose_later_rows_lie_outside_the_table_is_refused(vulkan_context, vulkan_shader, module):
    # A diffuse transmitter reads three band blocks; at offset 1 of a
    # two-value table its first block fits, the other two do not.
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader) if module == "vk" else cpu.EmbreeSceneManager()
    plane_scene(s, [0.4], [1.0], 20.0)
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    leaf = np.array([[1, 1, 1], [2, 1, 1], [2, 2, 1]], F)
    s.add_instance(s.add_mesh(leaf, np.tile(F([0, 0, 1]), (3, 1)), np.array([[0, 1, 2]], np.int32), 1), 0, 0, 0)
    # The build refuses it already; so does the run when the table shrinks after the build.
    with pytest.raises(IndexError, match="^material spectrum is outside the spectral parameter buffer: mesh 1 "):
        s.build()
    run = (lambda: s.simulate_backward(spp=1)) if module == "vk" else (lambda: cpu.simulate_cpu(s, spp=1))
    s.upload_spectral_params(F([0.4, 0.3, 0.2, 1.0]))  # reflectance, then the leaf's three blocks
    s.set_emitter(0, F([0, 0, 1]), 3)
    s.build()
    assert run()["payload"].shape == (6, 6, 1)
    s.upload_spectral_params(F([0.4, 1.0]))
    s.set_emitter(0, F([0, 0, 1]), 1)
    message = "Vulkan: material spectrum" if module == "vk" else "^material spectrum"
    with pytest.raises(IndexError, match=message + " is outside the spectral parameter buffer"):
        run()


@pytest.mark.parametrize("terrain", [-1, 0])
def test_flux_books_terrain_on_the_given_instance_only(vulkan_context, vulkan_shader, terrain):
    # The plane is instance 0: as terrain it takes everything it absorbs and
    # the grid nothing; without a terrain instance it is grid.
    s = vk_plane(vulkan_context, vulkan_shader)
    res = s.simulate_flux(2, 2, 4000, 1, terrain_instance_id=terrain)
    absorbed = 0.6 * math.cos(math.radians(20.0)) * CELL * CELL
    if terrain < 0:
        assert not res["terrain"].any()
        np.testing.assert_allclose(res["grid"].sum(), absorbed, rtol=1e-4)
    else:
        assert not res["grid"].any() and not res["leaf"].any()
        np.testing.assert_allclose(res["terrain"], [absorbed], rtol=1e-4)
    # Terrain or not, the maps and the budget are the same.
    np.testing.assert_allclose(res["escaped"] + absorbed, res["incident"], rtol=1e-4)
    with pytest.raises(IndexError, match="Vulkan terrain instance id is invalid"):
        s.simulate_flux(1, 1, 10, 1, terrain_instance_id=1)


@pytest.mark.parametrize("prob_sun", [1.0, 0.0])
def test_incident_counts_only_the_sources_the_photons_sample(vulkan_context, vulkan_shader, prob_sun):
    # Sun and plain sky over a plane: with every photon from the sun the sky
    # reaches nothing, so incident is the sun's alone (and the sky's alone
    # the other way round), and absorbed + escaped closes it.
    s = vk_plane(vulkan_context, vulkan_shader, sky=[0.05])
    res = s.simulate_forward_radiation(1, 1, F([-1, 1]), 4000, 1, prob_sun=prob_sun)
    sun, sky = math.cos(math.radians(20.0)) * CELL * CELL, math.pi * 0.05 * CELL * CELL
    np.testing.assert_allclose(res["incident"], [sun if prob_sun == 1.0 else sky], rtol=1e-5)
    np.testing.assert_allclose(res["grid"].sum() + res["escaped"], res["incident"], rtol=1e-4)


def test_pipeline_timing_lines_follow_the_variable(vulkan_context, vulkan_shader, capfd, monkeypatch):
    monkeypatch.setenv(TIMING, "")
    vk_plane(vulkan_context, vulkan_shader).simulate_backward(spp=1)
    err = capfd.readouterr().err.splitlines()
    begin = [line for line in err if line.startswith("VORN Vulkan timing: optical pipeline create begin ")]
    end = [line for line in err if line.startswith("VORN Vulkan timing: optical pipeline create end ")]
    assert begin == ["VORN Vulkan timing: optical pipeline create begin backward_optical_constant.spv"]
    assert len(end) == 1 and end[0].endswith(" s") and float(end[0].split()[-2]) >= 0.0
    monkeypatch.delenv(TIMING)
    vk_plane(vulkan_context, vulkan_shader).simulate_backward(spp=1)
    assert "VORN Vulkan timing" not in capfd.readouterr().err
