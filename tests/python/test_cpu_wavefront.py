"""The CPU backward run of scenes without media traced as a wavefront (a row
of pixels at once, its rays in Embree packets) against the same run one pixel
at a time with single rays: every path keeps its random stream and draw
order, so the images must be equal byte for byte, on one CPU and on all."""
import importlib.util
import os
import pathlib

import numpy as np
import pytest

import _engine_cpu as cpu
import plane_scenes
from cpu_affinity import run_on_cpus
from plane_scenes import IDENTITY_SHA

OUTPUTS = ("radiance", "standard_error", "event_aov", "scattering_order")
ROOT = pathlib.Path(__file__).resolve().parents[2]


def peer_canopy(monkeypatch):
    """bench/peer_canopy.py's canopy (opaque leaves over a plot, nadir
    orthographic camera, not periodic), at a small size."""
    spec = importlib.util.spec_from_file_location("peer_canopy", ROOT / "bench" / "peer_canopy.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr(module, "LEAVES", 3000)
    monkeypatch.setattr(module, "IMAGE", 24)
    return module.canopy_scene(cpu)


def box(monkeypatch):
    s = plane_scenes.box_scene(cpu.EmbreeSceneManager(), pixels=20)
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    return s


def plane(*args, **kwargs):
    return lambda monkeypatch: plane_scenes.plane_scene(cpu.EmbreeSceneManager(), *args, **kwargs)


def thermal_plane(monkeypatch):
    s = plane_scenes.plane_scene(cpu.EmbreeSceneManager(), [0.9, 0.8], [0.0, 0.0], 30.0,
                                 thermal=([9000.0, 11000.0], 300.0))
    s.set_primitive_temperatures(np.array([290.0, 330.0], np.float32))
    return s


def narrow_tile(monkeypatch):
    # Camera paths cross many periodic walls before they meet the floor.
    import test_periodic_walls
    return test_periodic_walls.narrow_floor(cpu.EmbreeSceneManager(), 0.3, 1.0, 0.1, 37.0, size=12)


def sheet_over_floor(monkeypatch):
    import test_multiple_scattering
    leaves = [(np.eye(3), (1.0 + 0.7 * k, 1.5 + 0.9 * k, 0.4 + 0.1 * k)) for k in range(6)]
    return test_multiple_scattering.scene_under_sky([0.3, 0.6], [(0.4, 0.5), (0.2, 0.3)], [1.0, 0.5], leaves)


SCENES = {
    "peer canopy": peer_canopy,
    "periodic leaf canopy": lambda monkeypatch: plane_scenes.canopy_scene(cpu.EmbreeSceneManager()),
    "perspective leaf canopy": lambda monkeypatch: _built(
        plane_scenes.canopy_content(cpu.EmbreeSceneManager(), 40, 3, cam="perspective")),
    "box and its shadow": box,
    "plane, one band": plane([0.3], [1.0], 30.0, sky=[0.1]),
    "plane, three bands, perspective": plane([0.05, 0.45, 0.9], [1.5, 1.0, 0.5], 60.0, sky=[0.2, 0.0, 0.3],
                                             cam="perspective"),
    "thermal plane": thermal_plane,
    "narrow periodic tile": narrow_tile,
    "sheet over a floor": sheet_over_floor,
}


def _built(s):
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    return s


def render(monkeypatch, scene, wavefront, cpus, spp=5, max_depth=16):
    monkeypatch.setenv("VORN_CPU_WAVEFRONT", "1" if wavefront else "0")
    result = run_on_cpus(cpus, lambda: cpu.simulate_cpu(scene, spp=spp, max_depth=max_depth, outputs=OUTPUTS))
    monkeypatch.delenv("VORN_CPU_WAVEFRONT")
    return result


def all_cpus():
    return sorted(os.sched_getaffinity(0))


def images(result):
    """Every image of a result by name, event components included."""
    out = {"radiance": result["payload"], "standard_error": result["standard_error"],
           "scattering_order": result["scattering_order"]}
    out.update({"event_aov " + k: v for k, v in result["event_aov"].items()})
    return out


@pytest.mark.parametrize("name", list(SCENES))
def test_wavefront_images_equal_single_ray_images_byte_for_byte(monkeypatch, name):
    scene = SCENES[name](monkeypatch)
    cpus = all_cpus()
    single = images(render(monkeypatch, scene, False, cpus[:1]))
    assert np.any(single["radiance"] > 0)
    for wavefront, on in ((True, cpus[:1]), (True, cpus), (False, cpus)):
        other = images(render(monkeypatch, scene, wavefront, on))
        assert other.keys() == single.keys()
        for key, want in single.items():
            got = other[key]
            assert got.dtype == want.dtype and got.shape == want.shape
            assert got.tobytes() == want.tobytes(), (name, key, wavefront, len(on))
