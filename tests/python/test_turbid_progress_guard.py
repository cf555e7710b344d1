"""A run's progress callback may not change the Turbid residency or the
joint state of the scene the run reads, in any module: the Turbid domain,
state, field and stage functions, the commit and joint fault hooks and the
joint solve are refused from it, as the scene setters are, and the run
finishes on what it started with."""
import os

import numpy as np
import pytest

from lavapipe import sampling_shader
from media_scenes import CELL, emitting_leaf_box
from test_plant_processes import CAPACITY
from test_turbid_domains import config
from test_turbid_fields import LAI, T_FIELD, T_MATERIAL, WAVELENGTHS
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request
from test_turbid_stages import fingerprint

F = np.float32
BIG = 10**9
REFUSED = ": the scene cannot change while a run or query on this thread still reads it"


class Module:
    """How a test reaches one module: its scene, the leading arguments of its
    sampling and stage functions, and its image run with a progress callback."""

    def __init__(self, module, suffix, scene, sampling, stage, image, run_name):
        self.m, self.suffix, self.scene = module, suffix, scene
        self.sampling, self.stage, self.image, self.run_name = sampling, stage, image, run_name

    def __call__(self, name):
        return getattr(self.m, name + self.suffix, None)


def cpu_module(fixture):
    cpu = pytest.importorskip("_engine_cpu")
    scene = cpu.EmbreeSceneManager()
    return Module(cpu, "_embree", scene, (scene,), (scene,),
                  lambda progress: cpu.simulate_cpu(scene, 32, progress=progress)["payload"], "simulate_cpu")


def vulkan_module(fixture):
    vk = pytest.importorskip("_engine_vk")
    context, shader = fixture("vulkan_context"), fixture("vulkan_shader")
    scene = vk.VulkanSceneManager(context, shader)
    return Module(vk, "_vulkan", scene, (context, scene, sampling_shader(shader)), (scene,),
                  lambda progress: scene.simulate_backward(spp=32, progress=progress)["payload"],
                  "VulkanSceneManager.simulate_backward")


def cuda_module(fixture):
    cu = pytest.importorskip("_engine_cuda")
    context = cu.OptiXContext()
    programs = os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep
    scene, sim = cu.SceneManager(context), cu.Simulator(context, programs)
    return Module(cu, "_optix", scene, (context, scene, programs + "turbid_sampling.ptx"), (sim, scene),
                  lambda progress: sim.simulate(scene, 32, progress=progress)["payload"], "Simulator.simulate")


MODULES = {"cpu": cpu_module, "vulkan": vulkan_module, "cuda": cuda_module}


class ThermalCanopy:
    """Black spherical leaves (z in [0, 1]) filling a periodic cell over a
    black ground at T_FIELD, in thermal mode, seen by a 4 x 4 orthographic
    camera; the leaves carry a thermal field of a static-physiology state."""

    def __init__(self, m):
        self.m = m
        s = m.scene
        self.hull = emitting_leaf_box(s, LAI, T_FIELD, T_MATERIAL, WAVELENGTHS, size=4)
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
        req = request([component(1, CUBE_VERTICES, xform, lad=LAI)], CUBE_VERTICES, cube_triangles())
        req["domain_key"] = 51
        self.item = {"request": req, "config": config(budget=16)}
        self.domain = m("_build_turbid_domains")(*m.sampling, [self.item])[0]["domain_id"]
        self.radiation = {"contract_revision": 4, "workflow_revision": 1, "wavelengths": F([550.0]),
                          "band_widths": F([10.0]), "direct_irradiance": F([0.0]), "sky_radiance": F([0.0]),
                          "sun_direction": F([0, 0, 1]), "rays_per_sample": 1, "max_depth": 4, "seed": 0,
                          "owners": [{"instance_id": 1, "model_id": 101, "medium_id": 201,
                                      "transport_medium_id": 0, "transport_instance_id": self.hull,
                                      "reflectance": F([0.0]), "back_reflectance": F([0.0]),
                                      "transmittance": F([0.0]), "absorption_driver_fraction": F([1.0])}]}
        owner = dict(CAPACITY, active=1, fluorescent=1, temperature_sunlit=T_FIELD, temperature_shaded=T_FIELD,
                     co2=400.0, relative_humidity=0.6, pressure=101325.0, oxygen=209.0, vapor_pressure=1500.0)
        self.physiology = {"contract_revision": 4, "workflow_revision": 1, "max_iterations": 200, "tolerance": 1e-4,
                           "environment_fingerprint": fingerprint([owner]), "owners": [owner]}
        self.state = self.stage("_execute_turbid_static_physiology", self.physiology)["state_token"]
        m("_build_turbid_thermal_source")(s, self.state, F(WAVELENGTHS), F([1.0]), BIG)

    def stage(self, name, physiology=None):
        m = self.m
        radiation = m("_execute_turbid_radiation_field")(*m.stage, self.domain, self.radiation)["state_token"]
        if physiology is None:
            return radiation
        return m(name)(*m.stage, self.domain, dict(physiology, radiation_token=radiation))

    def residency(self):
        m, s = self.m, self.m.scene
        return (m("_debug_turbid_residency")(s), m("_debug_turbid_state_residency")(s),
                m("_debug_turbid_field_residency")(s), m("_debug_joint_thermo_physiology")(s))

    def changes(self):
        """Every call that changes the scene's Turbid or joint state, with
        arguments it takes outside a callback where they are cheap to give."""
        m, s = self.m, self.m.scene
        calls = {
            "_set_turbid_commit_failure": lambda: m("_set_turbid_commit_failure")(s, "packaging"),
            "_build_turbid_domains": lambda: m("_build_turbid_domains")(*m.sampling, [self.item]),
            "_build_turbid_domain": lambda: m("_build_turbid_domain")(*m.sampling, self.item["request"],
                                                                        config(budget=8)),
            "_extend_turbid_samples": lambda: m("_extend_turbid_samples")(*m.sampling, self.domain,
                                                                            config(budget=32)),
            "_build_turbid_state": lambda: m("_build_turbid_state")(s, self.domain, {}),
            "_execute_turbid_radiation_field": lambda: self.stage("_execute_turbid_radiation_field"),
            "_execute_turbid_static_physiology": lambda: m("_execute_turbid_static_physiology")(
                *m.stage, self.domain, dict(self.physiology, radiation_token=self.state)),
            "_execute_turbid_energy_balance": lambda: m("_execute_turbid_energy_balance")(*m.stage, self.domain, {}),
            "_build_turbid_field": lambda: m("_build_turbid_field")(s, self.state, {}, BIG),
            "_build_turbid_thermal_source": lambda: m("_build_turbid_thermal_source")(
                s, self.state, F(WAVELENGTHS), F([1.0]), BIG),
            "_build_turbid_sif_source": lambda: m("_build_turbid_sif_source")(
                s, self.state, F([740.0]), F([450.0]), F([[1e-3]]), F([[1e-3]]), -1.0, BIG),
            "_execute_joint_thermo_physiology": lambda: m("_execute_joint_thermo_physiology")(*m.stage, {}),
            "_fail_next_joint_result_validation": lambda: m("_fail_next_joint_result_validation")(s, 0),
            "_fail_next_joint_generation": lambda: m("_fail_next_joint_generation")(s),
            "_fail_next_joint_thermal_stage_allocation": lambda: m("_fail_next_joint_thermal_stage_allocation")(s),
        }
        return {name: call for name, call in calls.items() if m(name) is not None}


@pytest.mark.parametrize("module", list(MODULES))
def test_turbid_and_joint_changes_are_refused_from_a_runs_progress_callback(request, module):
    m = MODULES[module](request.getfixturevalue)
    c = ThermalCanopy(m)
    calls = c.changes()
    assert len(calls) >= 13
    before = c.residency()
    untouched = c.m.image(None)
    outcomes = {}

    def progress(done, total, elapsed_ms):
        for name, call in calls.items():
            try:
                call()
                outcomes.setdefault(name, []).append("ran")
            except Exception as error:  # noqa: BLE001 (every outcome is recorded)
                outcomes.setdefault(name, []).append(f"{type(error).__name__}: {error}")

    image = c.m.image(progress)
    assert set(outcomes) == set(calls)
    wrong = {name: seen for name, seen in outcomes.items()
             if not all(o.startswith("RuntimeError: " + m.run_name + REFUSED) for o in seen)}
    assert not wrong
    # The run read what it started with, and nothing of the scene moved.
    np.testing.assert_array_equal(image, untouched)
    assert c.residency() == before
