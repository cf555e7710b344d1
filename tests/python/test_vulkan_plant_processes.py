"""The process.plant functions of _engine_vk on lavapipe: each takes
(scene, request) as the _engine_cpu twin does and equals it on the same
request (both run one text, so iterative outputs agree within float
rounding and summation order, fingerprints and flags exactly), installed in
the CPU module's order."""
import re

import numpy as np
import pytest

cpu = pytest.importorskip("_engine_cpu")

from test_plant_processes import energy_inputs, physiology_request  # noqa: E402

F = np.float32
ITERATIVE, DIRECT = 1e-4, 1e-6


@pytest.fixture
def vk_scene(vulkan_context, vulkan_shader):
    vk = pytest.importorskip("_engine_vk")
    return lambda: vk.VulkanSceneManager(vulkan_context, vulkan_shader)


def physiology(rng, energy=False, n=300):
    """More elements than one work group of 128."""
    r = physiology_request(rng.uniform(0, 800, (n, 3)), co2=380.0)
    r["temperature"] = rng.uniform(285, 308, n).astype(F)
    return dict(r, **energy_inputs(n)) if energy else r


RNG = np.random.default_rng(63)
# name, request, tolerance of the float outputs
CASES = [
    ("solve_physiology", physiology(RNG), ITERATIVE),
    ("solve_physiology", physiology(RNG, energy=True), ITERATIVE),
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


@pytest.mark.parametrize("name, request_, tolerance", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_each_function_equals_its_cpu_twin(vk_scene, name, request_, tolerance):
    vk = pytest.importorskip("_engine_vk")
    expected = getattr(cpu, name + "_cpu")(cpu.EmbreeSceneManager(), request_)
    got = getattr(vk, name + "_vulkan")(vk_scene(), request_)
    assert_payloads_agree(got["payload"], expected["payload"], tolerance)
    ex, ex_cpu = got["_execution"], expected["_execution"]
    assert ex["executor"] == ex_cpu["executor"].replace("embree.cpu.", "vulkan.slang.")
    assert ex["workflow"] == ex_cpu["workflow"] and ex["backend"] == "vulkan"
    assert "field_program_key" not in ex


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
    for name in cpu_names:
        cpu_sig = getattr(cpu, name).__doc__.splitlines()[0]
        vk_sig = getattr(vk, name[:-4] + "_vulkan").__doc__.splitlines()[0]
        scene = r"[\w:]*SceneManager"
        assert re.sub(scene, "S", vk_sig.split("(", 1)[1]) == re.sub(scene, "S", cpu_sig.split("(", 1)[1]), name
