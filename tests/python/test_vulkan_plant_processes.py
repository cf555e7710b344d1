"""The process.plant functions of _engine_vk on lavapipe: each takes
(scene, request) as the _engine_cpu twin does and equals it on the same
request (both run one text, so iterative outputs agree within float
rounding and summation order, fingerprints and flags exactly), installed in
the CPU module's order."""
import os
import re
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

cpu = pytest.importorskip("_engine_cpu")

from media_scenes import slab_scene  # noqa: E402
from plane_scenes import IDENTITY_SHA  # noqa: E402
from plant_process_cases import (SCENE_CASES, SOIL_MESH, assert_scene_keeps_the_run,  # noqa: E402
                                 assert_scene_payloads_agree, gate, physiology, spectral, varied_physiology)
from test_plant_processes import SCOPE, cycling_request, par_request, photons_per_joule  # noqa: E402

from test_scene_plant_processes import NO_NORMALS  # noqa: E402
from test_sif_processes import MISMATCH, finalisation_request, leaf_samples, mesh_request  # noqa: E402

F = np.float32
ITERATIVE, DIRECT = 1e-4, 1e-6


@pytest.fixture
def vk_scene(vulkan_context, vulkan_shader):
    vk = pytest.importorskip("_engine_vk")
    return lambda: vk.VulkanSceneManager(vulkan_context, vulkan_shader)


RNG = np.random.default_rng(63)
# name, request, scene gate (workflow or None), tolerance of the float
# outputs; the physiology runs over more elements than one work group of 128.
CASES = [
    ("solve_physiology", physiology(RNG, n=300), None, ITERATIVE),
    ("solve_physiology", physiology(RNG, energy=True, n=300), None, ITERATIVE),
    ("execute_photosynthesis_process_static", spectral(RNG, n=200), None, ITERATIVE),
    ("execute_photosynthesis_process_static", spectral(RNG, material=SCOPE, selection=True), None, ITERATIVE),
    ("execute_photosynthesis_process_static", spectral(RNG, fluorescent=0), "optical_surface", ITERATIVE),
    ("extract_absorbed_par", spectral(RNG, material=None, n=200), None, DIRECT),
    ("extract_absorbed_par", spectral(RNG, material=None, selection=True), "optical_surface", DIRECT),
    ("finalize_sif_process", finalisation_request(np.random.default_rng(1), n=200), "sif", DIRECT),
    ("finalize_sif_process", finalisation_request(np.random.default_rng(2), selection=False), "sif", DIRECT),
    ("finalize_sif_process", dict(finalisation_request(np.random.default_rng(3)),
                                  element_phi_f=np.linspace(0, 1, 40)), "sif", DIRECT),
    ("assemble_sif_source", leaf_samples(np.random.default_rng(4))[0], None, DIRECT),
    ("assemble_mesh_sif_source", mesh_request(np.random.default_rng(5), n=100), None, DIRECT),
]


def assert_payloads_agree(got, expected, tolerance):
    assert list(got) == list(expected)
    for key, want in expected.items():
        have = got[key]
        if not isinstance(want, np.ndarray):
            assert have == want, key
            continue
        assert have.dtype == want.dtype and have.shape == want.shape, key
        if want.dtype.kind == "f":
            scale = float(np.abs(want).max()) if want.size else 0.0
            np.testing.assert_allclose(have, want, rtol=tolerance, atol=tolerance * scale, err_msg=key)
        else:  # flags, formulations and fingerprints
            np.testing.assert_array_equal(have, want, err_msg=key)


@pytest.mark.parametrize("name, request_, workflow, tolerance", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_each_function_equals_its_cpu_twin(vk_scene, name, request_, workflow, tolerance):
    vk = pytest.importorskip("_engine_vk")
    cpu_scene, vk_scene_ = cpu.EmbreeSceneManager(), vk_scene()
    if workflow:
        gate(cpu_scene, workflow), gate(vk_scene_, workflow)
    expected = getattr(cpu, name + "_cpu")(cpu_scene, request_)
    got = getattr(vk, name + "_vulkan")(vk_scene_, request_)
    assert_payloads_agree(got["payload"], expected["payload"], tolerance)
    ex, ex_cpu = got["_execution"], expected["_execution"]
    assert ex["executor"] == ex_cpu["executor"].replace("embree.cpu.", "vulkan.slang.")
    assert ex["workflow"] == ex_cpu["workflow"] and ex["backend"] == "vulkan"
    if workflow:
        assert ex["field_program_key"] == f"vulkan:{workflow}:mesh:constant:128:v1"
        assert ex["field_program_requirements"] == IDENTITY_SHA
        assert re.fullmatch("[0-9a-f]{64}", ex["field_program_source_sha256"])
    else:
        assert "field_program_key" not in ex



@pytest.mark.parametrize("iterations", [200, 1000])
def test_a_co2_iteration_that_ends_in_a_rounding_cycle_converges_as_on_the_cpu(vk_scene, iterations):
    # Rounding may put the module's iteration on another member of the cycle,
    # never off it: the answers agree to a few float32 steps.
    vk = pytest.importorskip("_engine_vk")
    r = cycling_request(iterations)
    got = vk.solve_physiology_vulkan(vk_scene(), r)["payload"]
    want = cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), r)["payload"]
    assert got["converged"].tolist() == want["converged"].tolist() == [1, 1, 1, 1]
    np.testing.assert_allclose(got["ci"], want["ci"], rtol=1e-6)


@pytest.mark.parametrize("energy", [False, True], ids=["leaf", "energy_balance"])
def test_converged_elements_agree_with_the_cpu_within_float_rounding(vk_scene, energy):
    # One text on both: the shader rounds each exp once from double, as the C
    # library's expf does (the two differ in about one argument of a
    # thousand, by one ulp), and contracts no multiply-add. So converged
    # elements agree bit for bit but where an expf rounds the other way, and
    # there within 2e-5 of the terms an output is the difference of: An of
    # gross assimilation and respiration, each flux of the leaf's largest
    # (measured at most 1.1e-5 over 180,000 such elements).
    vk = pytest.importorskip("_engine_vk")
    r = varied_physiology(np.random.default_rng(80), 400, energy)
    want = cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), r)["payload"]
    got = vk.solve_physiology_vulkan(vk_scene(), r)["payload"]
    assert got["converged"].tolist() == want["converged"].tolist()
    ok = want["converged"] == 1
    assert ok.mean() > 0.9
    t = (want["temperature"] if energy else r["temperature"]).astype(np.float64)
    respiration = r["rd25"] * np.exp((t - 298.15) * 46390.0 / (t * 2478.819))
    fluxes = np.max([np.abs(want.get(k, np.zeros_like(t))) for k in ("net_radiation", "sensible_heat",
                                                                      "latent_heat")], axis=0)
    for key in want:
        if key == "converged":
            continue
        have, expect = got[key].astype(np.float64), want[key].astype(np.float64)
        assert np.mean(have[ok] == expect[ok]) >= 0.99, key
        scale = np.abs(expect)
        if key == "an":
            scale = np.maximum(scale, respiration)
        elif key in ("net_radiation", "sensible_heat", "latent_heat"):
            scale = fluxes
        bad = np.flatnonzero(ok & (np.abs(have - expect) > 2e-5 * scale))
        assert bad.size == 0, (key, bad[:5], have[bad[:5]], expect[bad[:5]])


def test_par_counts_photons_from_400_to_700_nm_inclusive(vk_scene):
    vk = pytest.importorskip("_engine_vk")
    wl = F([399.9, 400.0, 700.0, 700.1])
    r = par_request(np.eye(4, dtype=F) * F(10.0), wavelengths=wl, ids=(0, 0, 0, 0))
    p = vk.extract_absorbed_par_vulkan(vk_scene(), r)["payload"]
    want = [0.0, 10 * photons_per_joule(400.0), 10 * photons_per_joule(700.0), 0.0]
    np.testing.assert_allclose(p["apar_total"], want, rtol=1e-6)
    assert list(p) == ["apar", "apar_total", "apar_sunlit", "apar_shaded", "apar_total_sunlit", "apar_total_shaded"]


@pytest.mark.parametrize("selection, valid, top, bottom, partition", [
    (False, 0, (0.0, 0.0), (0.0, 0.0), 1.0),   # no selection: everything fluoresces, also where nothing was absorbed
    (True, 1, (0.0, 0.0), (0.0, 0.0), 0.0),    # a valid flag with nothing absorbed: nothing fluoresces
    (True, 1, (6.0, 6.0001), (4.0, 4.0), 1.0),  # a selection above the total within rounding is clamped
    (True, 1, (6.0, 4.0), (4.0, 2.0), 0.6),    # 6 of 10 absorbed by the fluorescing pool
    (True, 0, (6.0, 3.0), (4.0, 0.0), 1.0),    # an element without a valid flag keeps its totals
])
def test_fluorescence_partition_rules(vk_scene, selection, valid, top, bottom, partition):
    vk = pytest.importorskip("_engine_vk")
    r = {"absorbed_top": F([[top[0]]]), "absorbed_bottom": F([[bottom[0]]]), "material_ids": np.int32([-1]),
         "material_phi_f": F([0.02]), "selected_band_indices": np.int32([0])}
    if selection:
        r.update(selected_absorbed_top=F([[top[1]]]), selected_absorbed_bottom=F([[bottom[1]]]),
                 absorption_partition_valid=np.uint8([valid]))
    p = vk.finalize_sif_process_vulkan(gate(vk_scene()), r)["payload"]
    assert p["absorption_partition"][0, 0] == pytest.approx(partition, rel=1e-6)
    assert p["phi_f"][0] == 0.0  # no material, no element yield


def test_fingerprints_follow_the_environment_alone(vk_scene):
    vk = pytest.importorskip("_engine_vk")
    r = spectral(np.random.default_rng(7), n=6)
    r["material_ids"] = np.int32([0, 0, 1, 1, 2, -1])
    p = vk.execute_photosynthesis_process_static_vulkan(vk_scene(), r)["payload"]
    fp = p["environment_fingerprint"]
    assert p["fingerprint_schema_version"] == 2
    assert fp[0] == fp[1] and fp[4] == fp[5]  # same formulation and activity; inactive: formulation 255
    assert p["formulation"][4] == p["formulation"][5] == 255 and not p["active_mask"][4:].any()
    moved = vk.execute_photosynthesis_process_static_vulkan(vk_scene(), dict(r, pressure=90000.0))["payload"]
    assert (moved["environment_fingerprint"] != fp).all()


def test_field_program_gates_refuse_what_the_cpu_refuses(vk_scene):
    vk = pytest.importorskip("_engine_vk")
    par = spectral(np.random.default_rng(1), material=None)
    photo = spectral(np.random.default_rng(1))
    sif = finalisation_request(np.random.default_rng(1))
    messages = []
    for module, scene, suffix in ((cpu, cpu.EmbreeSceneManager(), "_cpu"), (vk, vk_scene(), "_vulkan")):
        # A record the scene does not derive (models "diffuse"): every gated function refuses.
        gate(scene, "optical_surface", models=2)
        for name, r in (("extract_absorbed_par", par), ("execute_photosynthesis_process_static", photo),
                        ("finalize_sif_process", sif)):
            with pytest.raises(RuntimeError, match=MISMATCH) as info:
                getattr(module, name + suffix)(scene, r)
            messages.append(str(info.value))
    assert messages[:3] == messages[3:]
    # The finalisation needs the compiler's record; the others run without it.
    with pytest.raises(RuntimeError, match="native scene has no compiler Field requirements"):
        vk.finalize_sif_process_vulkan(vk_scene(), sif)


def test_a_scene_with_a_turbid_medium_selects_the_turbid_entry(vk_scene):
    vk = pytest.importorskip("_engine_vk")
    s = slab_scene([0, 0, 1], 1.0, [0.1], s=vk_scene())
    ex = vk.extract_absorbed_par_vulkan(s, spectral(np.random.default_rng(1), material=None))["_execution"]
    assert ex["field_program_key"] == "vulkan:optical_surface:turbid:constant:128:v1"


def test_a_missing_artifact_fails_in_the_gate(vulkan_context, tmp_path):
    vk = pytest.importorskip("_engine_vk")
    # A shader directory without photosynthesis_process.spv.
    trace = tmp_path / "trace_closest.spv"
    trace.write_bytes(b"")
    scene = gate(vk.VulkanSceneManager(vulkan_context, str(trace)), "optical_surface")
    for name, r in (("extract_absorbed_par_vulkan", spectral(np.random.default_rng(1), material=None)),
                    ("execute_photosynthesis_process_static_vulkan", spectral(np.random.default_rng(1)))):
        with pytest.raises(RuntimeError, match="photosynthesis_process.spv"):
            getattr(vk, name)(scene, r)
    # Without the compiler's record the artifact is read only to build the pipeline.
    with pytest.raises(RuntimeError, match="photosynthesis_process.spv"):
        vk.extract_absorbed_par_vulkan(vk.VulkanSceneManager(vulkan_context, str(trace)),
                                       spectral(np.random.default_rng(1), material=None))


def test_a_sample_assembly_the_machine_cannot_hold_is_refused_before_allocating(vulkan_shader):
    # The CPU module's request of some 88 GB (every field below 2^31 values),
    # in a process whose address space leaves 2 GiB free: refused with the
    # CPU's MemoryError before any host vector or buffer is made.
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer needs more address space than the limit allows")
    stride = 2**31 - 1
    results = 4 * (stride + 1 + 2 * stride) + 4 * (stride + 1 + stride)  # the seven result arrays
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical >= results:
        pytest.skip("this machine could hold the request")
    code = textwrap.dedent("""
        import resource, sys
        import numpy as np
        import _engine_vk as vk
        F = np.float32
        scene = vk.VulkanSceneManager(vk.VulkanContext(), sys.argv[1])
        r = {"positions": F([[0.5, 0.5, 0.5]]), "normals": F([[0, 0, 1]]), "instance_ids": np.int32([0]),
             "grid_dims": np.int32([[1, 1, 1]]), "source": F([[1.0]]), "direct_source": F([[0.0]]),
             "bounds_min": F([[0, 0, 0]]), "bounds_max": F([[1, 1, 1]]), "cell_stride": 2**31 - 1,
             "theta_bins": 1, "phi_bins": 1}
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), size + (2 << 30)))
        try:
            vk.assemble_sif_source_vulkan(scene, r)
        except Exception as e:
            print(type(e).__name__, e)
    """)
    out = subprocess.run([sys.executable, "-c", code, str(vulkan_shader)], capture_output=True, text=True,
                         timeout=120)
    refused = re.fullmatch(r"MemoryError SIF source assembly needs (\d+) bytes of memory but the machine has "
                           r"(\d+) bytes of physical memory", out.stdout.strip())
    assert refused, out.stdout + out.stderr
    assert int(refused[1]) > results and int(refused[2]) == physical


def test_refusals_match_the_cpu(vk_scene):
    vk = pytest.importorskip("_engine_vk")
    bad = dict(physiology(RNG, n=4), max_iterations=0)
    with pytest.raises(ValueError) as want:
        cpu.solve_physiology_cpu(cpu.EmbreeSceneManager(), bad)
    with pytest.raises(ValueError) as got:
        vk.solve_physiology_vulkan(vk_scene(), bad)
    assert str(got.value) == str(want.value)


def test_functions_are_installed_in_the_cpu_order_with_its_arguments():
    vk = pytest.importorskip("_engine_vk")
    cpu_names = [n for n in vars(cpu) if n.endswith("_cpu") and n[:-4] + "_vulkan" in vars(vk)]
    assert cpu_names, "no process function of the CPU module has a Vulkan twin"
    vk_names = [n for n in vars(vk) if n.endswith("_vulkan") and n[:-7] + "_cpu" in cpu_names]
    assert vk_names == [n[:-4] + "_vulkan" for n in cpu_names]
    assert [n[:-len("_vulkan")] for n in vk_names] == [
        "solve_physiology", "execute_photosynthesis_process_static", "extract_absorbed_par",
        "execute_photosynthesis_process_dynamic", "execute_energy_balance_process", "finalize_sif_process", "assemble_sif_source", "assemble_mesh_sif_source"]
    for name in cpu_names:
        cpu_sig = getattr(cpu, name).__doc__.splitlines()[0]
        vk_sig = getattr(vk, name[:-4] + "_vulkan").__doc__.splitlines()[0]
        scene = r"[\w:]*SceneManager"
        assert re.sub(scene, "S", vk_sig.split("(", 1)[1]) == re.sub(scene, "S", cpu_sig.split("(", 1)[1]), name


def test_scene_and_request_by_keyword_or_position_and_nothing_else(vk_scene):
    vk = pytest.importorskip("_engine_vk")
    r = physiology(np.random.default_rng(5))
    scene = vk_scene()
    by_position = vk.solve_physiology_vulkan(scene, r)["payload"]
    by_keyword = vk.solve_physiology_vulkan(request=type("Sub", (dict,), {})(r), scene=scene)["payload"]
    np.testing.assert_array_equal(by_keyword["an"], by_position["an"])
    for args in ((scene, types.MappingProxyType(r)), (cpu.EmbreeSceneManager(), r)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            vk.solve_physiology_vulkan(*args)


# --- scene-coupled processes ----------------------------------------------------------------

def scene_pair(make_vk, *meshes):
    """The same built scene in both modules."""
    pair = (cpu.EmbreeSceneManager(), make_vk())
    for s in pair:
        s.add_material(0, 0, scalar_params=[0.0] * 8)
        for k, (v, tris) in enumerate(meshes):
            s.add_mesh(np.asarray(v, F), NO_NORMALS, np.asarray(tris, np.int32), 0)
            s.add_instance(k, 0.0, 0.0, 0.0)
        s.build()
    return pair


@pytest.mark.parametrize("case", sorted(SCENE_CASES))
def test_scene_coupled_processes_equal_their_cpu_twins(vk_scene, case):
    vk = pytest.importorskip("_engine_vk")
    name, meshes, request_ = SCENE_CASES[case]
    cpu_scene, scene = scene_pair(vk_scene, *meshes)
    expected = getattr(cpu, name + "_cpu")(cpu_scene, request_)["payload"]
    out = getattr(vk, name + "_vulkan")(scene, request_)
    assert_scene_payloads_agree(out["payload"], expected, request_, ITERATIVE)
    assert out["_execution"]["executor"] == "vulkan.slang." + name[len("execute_"):]
    assert_scene_keeps_the_run(scene, out["payload"], request_)


def thermal_state(scene):
    return scene.get_primitive_temperatures().tolist(), scene.get_primitive_emissivities().tolist()


@pytest.mark.parametrize("case", ["plate", "canopy"])
def test_one_element_too_few_is_refused_before_the_scene_changes(vk_scene, case):
    vk = pytest.importorskip("_engine_vk")
    name, meshes, request_ = SCENE_CASES[case]
    _, scene = scene_pair(vk_scene, *meshes, SOIL_MESH)
    scene.set_primitive_temperatures(F(np.arange(len(meshes) + 1) + 280.0))
    before = thermal_state(scene)
    with pytest.raises(ValueError, match="element count must match the scene"):
        getattr(vk, name + "_vulkan")(scene, request_)
    assert thermal_state(scene) == before


@pytest.mark.parametrize("models", [1, 16])
def test_energy_balance_gate_agrees_with_the_cpu_gate(vk_scene, models):
    """A record the scene derives passes in both modules, with the same key
    but for the backend word; one it does not derive (water) is refused by
    both with the same message."""
    vk = pytest.importorskip("_engine_vk")
    name, meshes, request_ = SCENE_CASES["plate"]
    outcomes = []
    for module, scene in zip((cpu, vk), scene_pair(vk_scene, *meshes)):
        gate(scene, "energy_balance", models=models)
        try:
            ex = getattr(module, name + ("_cpu" if module is cpu else "_vulkan"))(scene, request_)["_execution"]
            outcomes.append(ex["field_program_key"].split(":")[1:4])
        except RuntimeError as e:
            outcomes.append(str(e))
    assert outcomes[0] == outcomes[1]
    assert isinstance(outcomes[0], list) == (models == 1)
