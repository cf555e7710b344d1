"""The process.plant and process.sif functions of _engine_cuda on the emulated
platform: each takes the simulator first (then the scene where it reads one,
or None where the scene is optional, then the request) and equals its _engine_cpu
twin on the same request (both run one text, so iterative outputs agree
within float rounding and summation order, fingerprints and flags exactly),
with the CPU's Field-program gate, the band edges of PAR, the fluorescence
partition rules, and nothing left on the device after a failure. The
scene-coupled processes agree with the CPU's on the same scenes, with a
plate's balance solved here, and a failure at any device step leaves the
scene's temperatures and emissivities as they were."""
import re

import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)
from media_scenes import slab_scene  # noqa: E402
from plane_scenes import IDENTITY_SHA  # noqa: E402
from plant_process_cases import (SCENE_CASES, SOIL_MESH, assert_scene_keeps_the_run,  # noqa: E402
                                 assert_scene_payloads_agree, gate, physiology, spectral)
from test_plant_processes import SCOPE, cycling_request, par_request, photons_per_joule  # noqa: E402
from test_scene_plant_processes import NO_NORMALS  # noqa: E402
from test_sif_processes import MISMATCH, finalisation_request, leaf_samples, mesh_request  # noqa: E402

F = np.float32
ITERATIVE, DIRECT = 1e-4, 1e-6


# The functions that read no scene, (simulator, request), and those whose
# scene may be None (no Field-program check then).
WITHOUT_SCENE = ("solve_physiology", "assemble_sif_source", "assemble_mesh_sif_source")
OPTIONAL_SCENE = ("execute_photosynthesis_process_static", "extract_absorbed_par")


def call_cuda(name, sim, scene, request_):
    function = getattr(cu, name + "_optix")
    return function(sim, request_) if name in WITHOUT_SCENE else function(sim, scene, request_)


RNG = np.random.default_rng(59)
# name, request, scene gate (workflow or None), tolerance of the float outputs
CASES = [
    ("solve_physiology", physiology(RNG), None, ITERATIVE),
    ("solve_physiology", physiology(RNG, energy=True), None, ITERATIVE),
    ("execute_photosynthesis_process_static", spectral(RNG), None, ITERATIVE),
    ("execute_photosynthesis_process_static", spectral(RNG, material=SCOPE, selection=True), None, ITERATIVE),
    ("execute_photosynthesis_process_static", spectral(RNG, fluorescent=0), "optical_surface", ITERATIVE),
    ("extract_absorbed_par", spectral(RNG, material=None), None, DIRECT),
    ("extract_absorbed_par", spectral(RNG, material=None, selection=True), "optical_surface", DIRECT),
    ("finalize_sif_process", finalisation_request(np.random.default_rng(1)), "sif", DIRECT),
    ("finalize_sif_process", finalisation_request(np.random.default_rng(2), selection=False), "sif", DIRECT),
    ("finalize_sif_process", dict(finalisation_request(np.random.default_rng(3)),
                                  element_phi_f=np.linspace(0, 1, 40)), "sif", DIRECT),
    ("assemble_sif_source", leaf_samples(np.random.default_rng(4))[0], None, DIRECT),
    ("assemble_mesh_sif_source", mesh_request(np.random.default_rng(5)), None, DIRECT),
]


@pytest.mark.parametrize("name, request_, workflow, tolerance", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_each_function_equals_its_cpu_twin(context, sim, name, request_, workflow, tolerance):
    cpu_scene, cuda_scene = cpu.EmbreeSceneManager(), cu.SceneManager(context)
    if workflow:
        gate(cpu_scene, workflow), gate(cuda_scene, workflow)
    expected = getattr(cpu, name + "_cpu")(cpu_scene, request_)
    got = call_cuda(name, sim, cuda_scene, request_)
    assert list(got["payload"]) == list(expected["payload"])
    for key, want in expected["payload"].items():
        have = got["payload"][key]
        if not isinstance(want, np.ndarray):
            assert have == want, key
            continue
        assert have.dtype == want.dtype and have.shape == want.shape, key
        if want.dtype.kind == "f":
            scale = float(np.abs(want).max()) if want.size else 0.0
            np.testing.assert_allclose(have, want, rtol=tolerance, atol=tolerance * scale, err_msg=key)
        else:  # flags, counts, formulations and fingerprints
            np.testing.assert_array_equal(have, want, err_msg=key)
    ex, ex_cpu = got["_execution"], expected["_execution"]
    assert ex["executor"] == ex_cpu["executor"].replace("embree.cpu.", "optix.cuda.")
    assert ex["workflow"] == ex_cpu["workflow"] and ex["backend"] == "optix"
    if workflow:
        assert ex["field_program_key"] == f"optix:{workflow}:mesh:constant:128:v1"
        assert ex["field_program_requirements"] == IDENTITY_SHA and len(ex["field_program_source_sha256"]) == 64
    else:
        assert "field_program_key" not in ex
    assert cu._test_platform_state_optix()["bytes"] == 0



@pytest.mark.parametrize("iterations", [200, 1000])
def test_a_co2_iteration_that_ends_in_a_rounding_cycle_converges_as_on_the_cpu(context, sim, iterations):
    # Rounding may put the module's iteration on another member of the cycle,
    # never off it: the answers agree to a few float32 steps.
    r = cycling_request(iterations)
    got = cu.solve_physiology_optix(sim, r)["payload"]
    want = cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), r)["payload"]
    assert got["converged"].tolist() == want["converged"].tolist() == [1, 1, 1, 1]
    np.testing.assert_allclose(got["ci"], want["ci"], rtol=1e-6)

def test_par_counts_photons_from_400_to_700_nm_inclusive(context, sim):
    wl = F([399.9, 400.0, 700.0, 700.1])
    r = par_request(np.eye(4, dtype=F) * F(10.0), wavelengths=wl, ids=(0, 0, 0, 0))
    p = cu.extract_absorbed_par_optix(sim, cu.SceneManager(context), r)["payload"]
    want = [0.0, 10 * photons_per_joule(400.0), 10 * photons_per_joule(700.0), 0.0]
    np.testing.assert_allclose(p["apar_total"], want, rtol=1e-6)


@pytest.mark.parametrize("selection, valid, top, bottom, partition", [
    (False, 0, (0.0, 0.0), (0.0, 0.0), 1.0),   # no selection: everything fluoresces, also where nothing was absorbed
    (True, 1, (0.0, 0.0), (0.0, 0.0), 0.0),    # a valid flag with nothing absorbed: nothing fluoresces
    (True, 1, (6.0, 6.0001), (4.0, 4.0), 1.0),  # a selection above the total within rounding is clamped
    (True, 1, (6.0, 4.0), (4.0, 2.0), 0.6),    # 6 of 10 absorbed by the fluorescing pool
    (True, 0, (6.0, 3.0), (4.0, 0.0), 1.0),    # an element without a valid flag keeps its totals
])
def test_fluorescence_partition_rules(context, sim, selection, valid, top, bottom, partition):
    r = {"absorbed_top": F([[top[0]]]), "absorbed_bottom": F([[bottom[0]]]), "material_ids": np.int32([0]),
         "material_phi_f": F([0.02]), "selected_band_indices": np.int32([0])}
    if selection:
        r.update(selected_absorbed_top=F([[top[1]]]), selected_absorbed_bottom=F([[bottom[1]]]),
                 absorption_partition_valid=np.uint8([valid]))
    p = cu.finalize_sif_process_optix(sim, gate(cu.SceneManager(context)), r)["payload"]
    assert p["absorption_partition"][0, 0] == pytest.approx(partition, rel=1e-6)
    assert p["phi_f"][0] == F(0.02)


def test_field_program_gates_refuse_what_the_cpu_refuses(context, sim):
    par = spectral(np.random.default_rng(1), material=None)
    photo = spectral(np.random.default_rng(1))
    sif = finalisation_request(np.random.default_rng(1))
    # The finalisation needs the compiler's record; the others run without it.
    messages = []
    for module, scene, suffix, args in ((cpu, cpu.EmbreeSceneManager(), "_cpu", ()),
                                        (cu, cu.SceneManager(context), "_optix", (sim,))):
        with pytest.raises(RuntimeError, match=MISMATCH) as info:
            getattr(module, "finalize_sif_process" + suffix)(*args, scene, sif)
        messages.append(str(info.value))
        # A record the scene does not derive (models "diffuse"): every gated function refuses.
        gate(scene, "optical_surface", models=2)
        for name, r in (("extract_absorbed_par", par), ("execute_photosynthesis_process_static", photo),
                        ("finalize_sif_process", sif)):
            with pytest.raises(RuntimeError, match=MISMATCH) as info:
                getattr(module, name + suffix)(*args, scene, r)
            messages.append(str(info.value))
    half = len(messages) // 2
    assert messages[:half] == messages[half:]
    assert "native scene has no compiler Field requirements" in messages[0]
    assert cu._test_platform_state_optix()["allocations"] == 0


def test_a_scene_with_a_turbid_medium_selects_the_turbid_entry(context, sim):
    s = slab_scene([0, 0, 1], 1.0, [0.1], s=cu.SceneManager(context))
    ex = cu.finalize_sif_process_optix(sim, s, finalisation_request(np.random.default_rng(1)))["_execution"]
    assert ex["field_program_key"] == "optix:optical_surface:turbid:constant:128:v1"


def test_functions_take_the_simulator_and_the_scene_only_where_they_read_it(context, sim):
    # The eight functions, installed in the CPU module's order.
    names = [n[:-len("_optix")] for n in vars(cu) if n.endswith("_optix") and n[:-len("_optix")] + "_cpu" in vars(cpu)]
    assert names == [n[:-len("_cpu")] for n in vars(cpu) if n.endswith("_cpu") and n[:-len("_cpu")] in names]
    assert names == ["solve_physiology", "execute_photosynthesis_process_static", "extract_absorbed_par",
                     "execute_photosynthesis_process_dynamic", "execute_energy_balance_process",
                     "finalize_sif_process", "assemble_sif_source", "assemble_mesh_sif_source"]
    for name in names:
        doc = getattr(cu, name + "_optix").__doc__
        scene = ("" if name in WITHOUT_SCENE else
                 r"scene: [\w:]*SceneManager \| None, " if name in OPTIONAL_SCENE else r"scene: [\w:]*SceneManager, ")
        assert re.match(rf"{name}_optix\(simulator: [\w:]*Simulator, {scene}request: dict\) -> dict\n", doc), doc
        assert "\nsimulator : Simulator\n" in doc
        assert ("\nscene : " in doc) == (name not in WITHOUT_SCENE), doc
    scene = cu.SceneManager(context)
    with pytest.raises(TypeError):
        cu.solve_physiology_optix(sim, scene, physiology(np.random.default_rng(0)))
    with pytest.raises(TypeError):
        cu.assemble_mesh_sif_source_optix(sim, scene, mesh_request(np.random.default_rng(0)))
    with pytest.raises(TypeError):  # a scene the function needs is never None
        cu.finalize_sif_process_optix(sim, None, finalisation_request(np.random.default_rng(0)))
    # Keywords name the same parameters.
    solved = cu.solve_physiology_optix(simulator=sim, request=physiology(np.random.default_rng(0)))
    assert solved["_execution"]["executor"] == "optix.cuda.physiology_solver"


@pytest.mark.parametrize("name, request_", [
    ("execute_photosynthesis_process_static", spectral(np.random.default_rng(6))),
    ("extract_absorbed_par", spectral(np.random.default_rng(7), material=None)),
])
def test_a_scene_of_none_skips_the_field_program_check(context, sim, name, request_):
    function = getattr(cu, name + "_optix")
    # A scene whose record its artifact refuses: the check runs and refuses...
    refusing = gate(cu.SceneManager(context), "optical_surface", models=2)
    with pytest.raises(RuntimeError, match=MISMATCH):
        function(sim, refusing, request_)
    # ...while None runs without one, with the numbers of a scene without a record.
    without = function(sim, None, request_)
    plain = function(sim, cu.SceneManager(context), request_)
    assert "field_program_key" not in without["_execution"]
    assert without["_execution"] == plain["_execution"]
    for key, value in plain["payload"].items():
        np.testing.assert_array_equal(without["payload"][key], value, err_msg=key)


@pytest.mark.parametrize("call, message", [
    ("cudaMalloc", "cudaMalloc: "),
    ("cudaMemcpy", "cudaMemcpy H2D: "),
    ("cudaLaunchKernel", "solve_physiology_kernel launch: "),
    ("cudaDeviceSynchronize", "solve_physiology_kernel execution: "),
])
def test_device_failures_name_their_step_and_free_the_call(context, sim, call, message):
    cu._fail_next_platform_call_optix(call, 0)
    with pytest.raises(RuntimeError) as info:
        cu.solve_physiology_optix(sim, physiology(np.random.default_rng(0)))
    assert str(info.value).startswith(message)
    assert cu._test_platform_state_optix()["allocations"] == 0


def test_sif_failures_carry_their_labels(context, sim):
    cu._fail_next_platform_call_optix("cudaMalloc", 2)
    with pytest.raises(RuntimeError, match=r"^cudaMalloc SIF: out of memory$"):
        cu.assemble_mesh_sif_source_optix(sim, mesh_request(np.random.default_rng(0)))
    cu._fail_next_platform_call_optix("cudaLaunchKernel", 0)
    with pytest.raises(RuntimeError, match=r"^SIF assembly kernel launch: "):
        cu.assemble_sif_source_optix(sim, leaf_samples(np.random.default_rng(0))[0])
    cu._fail_next_platform_call_optix("cudaMemcpy", 0)
    with pytest.raises(RuntimeError, match=r"^cudaMemcpy\(SIF H2D\): "):
        cu.finalize_sif_process_optix(sim, gate(cu.SceneManager(context)),
                                      finalisation_request(np.random.default_rng(0)))
    assert cu._test_platform_state_optix()["allocations"] == 0


# --- scene-coupled processes ----------------------------------------------------------------

def scene_pair(context, *meshes):
    """The same built scene in both modules; the CUDA one with the
    per-primitive tables that the element runs read."""
    cuda = cu.SceneManager(context)
    cuda.set_populate_primitive_soa(True)
    pair = (cpu.EmbreeSceneManager(), cuda)
    for s in pair:
        s.add_material(0, 0, scalar_params=[0.0] * 8)
        for k, (v, tris) in enumerate(meshes):
            s.add_mesh(np.asarray(v, F), NO_NORMALS, np.asarray(tris, np.int32), 0)
            s.add_instance(k, 0.0, 0.0, 0.0)
        s.build()
    return pair


@pytest.mark.parametrize("case", sorted(SCENE_CASES))
def test_scene_coupled_processes_equal_their_cpu_twins(context, sim, case):
    name, meshes, request_ = SCENE_CASES[case]
    cpu_scene, cuda_scene = scene_pair(context, *meshes)
    expected = getattr(cpu, name + "_cpu")(cpu_scene, request_)["payload"]
    out = getattr(cu, name + "_optix")(sim, cuda_scene, request_)
    assert_scene_payloads_agree(out["payload"], expected, request_, ITERATIVE)
    assert out["_execution"]["executor"] == "optix.cuda." + name[len("execute_"):]
    assert_scene_keeps_the_run(cuda_scene, out["payload"], request_)


def thermal_state(scene):
    return scene.get_primitive_temperatures().tolist(), scene.get_primitive_emissivities().tolist()


@pytest.mark.parametrize("case", ["plate", "canopy"])
def test_one_element_too_few_is_refused_before_the_scene_changes(context, sim, case):
    name, meshes, request_ = SCENE_CASES[case]
    _, scene = scene_pair(context, *meshes, SOIL_MESH)
    scene.set_primitive_temperatures(F(np.arange(len(meshes) + 1) + 280.0))
    before = thermal_state(scene)
    with pytest.raises(ValueError, match="element count must match the scene"):
        getattr(cu, name + "_optix")(sim, scene, request_)
    assert thermal_state(scene) == before


@pytest.mark.parametrize("case", ["plate", "canopy"])
def test_a_failure_at_any_device_step_leaves_the_scene_as_it_was(context, sim, case):
    name, meshes, request_ = SCENE_CASES[case]
    run = getattr(cu, name + "_optix")
    request_ = dict(request_, max_iterations=1, n_samples=4)
    _, scene = scene_pair(context, *meshes)
    scene.set_primitive_temperatures(F(np.arange(len(meshes)) + 281.0))
    scene.set_primitive_emissivities(F(np.full(len(meshes), 0.5)))
    run(sim, scene, request_)  # the pipelines exist: the steps below are the run's own
    scene.set_primitive_temperatures(F(np.arange(len(meshes)) + 281.0))
    scene.set_primitive_emissivities(F(np.full(len(meshes), 0.5)))
    before, allocations = thermal_state(scene), cu._test_platform_state_optix()["allocations"]
    steps = 0
    while True:
        cu._fail_next_platform_call_optix("", 0, steps)
        try:
            run(sim, scene, request_)
        except RuntimeError:
            assert thermal_state(scene) == before, steps
            assert cu._test_platform_state_optix()["allocations"] == allocations, steps
            steps += 1
            continue
        break
    assert steps > 20  # snapshot, uploads, traces, solves and downloads each failed once
    assert thermal_state(scene) != before


@pytest.mark.parametrize("models", [1, 16])
def test_energy_balance_gate_agrees_with_the_cpu_gate(context, sim, models):
    """A record the scene derives passes in both modules, with the same key
    but for the backend word and count; one it does not derive (water) is
    refused by both with the same message."""
    name, meshes, request_ = SCENE_CASES["plate"]
    outcomes = []
    for module, scene, args in zip((cpu, cu), scene_pair(context, *meshes), ((), (sim,))):
        gate(scene, "energy_balance", models=models)
        try:
            ex = getattr(module, name + ("_cpu" if module is cpu else "_optix"))(*args, scene, request_)["_execution"]
            outcomes.append(ex["field_program_key"].split(":")[1:4])
        except RuntimeError as e:
            outcomes.append(str(e))
    assert outcomes[0] == outcomes[1]
    assert isinstance(outcomes[0], list) == (models == 1)
