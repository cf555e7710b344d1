"""The Property models a scene derives for the Field-program gate, in every
module: one closure per material, as its build compiles it, so a compiler
record is accepted or refused alike before and after the build, and alike in
the three modules."""
import os

import numpy as np
import pytest

from plane_scenes import IDENTITY_SHA
from plant_process_cases import spectral

F = np.float32
QUAD = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F)
QUAD_TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])
MISMATCH = "^Field program requirement mismatch: compiler and native Property models differ"


def cpu_module(fixture):
    cpu = pytest.importorskip("_engine_cpu")
    return cpu.EmbreeSceneManager, lambda scene, r: cpu.extract_absorbed_par_cpu(scene, r)


def vulkan_module(fixture):
    vk = pytest.importorskip("_engine_vk")
    context, shader = fixture("vulkan_context"), fixture("vulkan_shader")
    return (lambda: vk.VulkanSceneManager(context, shader),
            lambda scene, r: vk.extract_absorbed_par_vulkan(scene, r))


def cuda_module(fixture):
    cu = pytest.importorskip("_engine_cuda")
    context = cu.OptiXContext()
    sim = cu.Simulator(context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)
    return lambda: cu.SceneManager(context), lambda scene, r: cu.extract_absorbed_par_optix(sim, scene, r)


MODULES = {"cpu": cpu_module, "vulkan": vulkan_module, "cuda": cuda_module}

# Surfaces of the scene's materials, the compiler's workflow and the models
# mask the scene derives: bit 0 diffuse closures (Lambertian, transmitter),
# bit 1 RPV, bit 4 water; in thermal mode every material is a thermal model
# (bit 2) for the thermal workflow, and a null closure (kind 0) for the others.
CASES = [
    (["surface.lambertian"], "optical_surface", False, 0x1),
    (["surface.diffuse_transmitter", "surface.rpv"], "optical_surface", False, 0x3),
    (["surface.water"], "sif", False, 0x10),
    (["surface.rpv"], "thermal_surface", True, 0x4),
    (["surface.rpv", "surface.water"], "optical_surface", True, 0x1),
]


@pytest.mark.parametrize("module", list(MODULES))
@pytest.mark.parametrize("surfaces, workflow, thermal, models", CASES)
def test_a_scene_derives_the_same_models_before_and_after_its_build(request, module, surfaces, workflow, thermal,
                                                                     models):
    make_scene, gated = MODULES[module](request.getfixturevalue)
    scene = make_scene()
    scene.set_num_bands(1)
    scene.set_thermal_mode(thermal, [10000.0])
    scene.upload_spectral_params(np.full(8, 0.1, F))  # room for a water material's five blocks
    for surface in surfaces:
        scene.add_material(14, 0, surface_id=surface)
    par = spectral(np.random.default_rng(3), material=None)
    for stage in ("unbuilt", "built"):
        if stage == "built":
            scene.add_instance(scene.add_mesh(QUAD, np.zeros((0, 3), F), QUAD_TRIANGLES, 0), 0.0, 0.0, 0.0)
            scene.build()
        # The record the scene derives passes the gate; "no model" (0x8) does not.
        scene.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1,
                                             IDENTITY_SHA)
        assert gated(scene, par)["_execution"]["field_program_requirements"] == IDENTITY_SHA, stage
        scene.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, 0x8, 1, False, 1,
                                             IDENTITY_SHA)
        with pytest.raises(RuntimeError, match=MISMATCH + rf" \(expected=0x8, observed={models:#x}\)"):
            gated(scene, par)
