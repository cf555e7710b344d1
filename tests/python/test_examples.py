"""Every script under examples/ runs at a reduced size and writes what it
promises, the examples type-check against the modules' stubs, and the user
guide's snippets run."""
import csv
import math
import os
import pathlib
import re
import runpy
import subprocess
import sys

import numpy as np
import pytest

from lavapipe import skip_unless_lavapipe

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"

# Script: (reduced --size, files it writes into --out).
RUNS = {
    "image.py": (12, ["radiance.png"]),
    "brf.py": (256, ["brf.csv", "brf.png"]),
    "fapar_albedo.py": (20000, ["fapar_profile.csv", "fapar_profile.png"]),
    "flux_map.py": (6, ["flux_550nm.csv", "flux_550nm.png"]),
    "four_component.py": (16, ["four_component.png"]),
    "lidar.py": (20, ["points.csv"]),
    "energy_balance.py": (40, ["elements.csv"]),
    "plant_processes.py": (40, ["leaves.csv"]),
    "turbid_canopy.py": (256, ["owner.csv", "images.csv", "sif_740nm.png", "thermal_11000nm.png"]),
    "joint_solve.py": (256, ["elements.csv", "thermal_11000nm.png"]),
    "microwave_canopy.py": (4, ["microwave.csv"]),
}
# Scripts that run on every module (--module); the others run on the CPU one.
ON_EVERY_MODULE = ["turbid_canopy.py", "joint_solve.py"]


def test_every_workflow_example_is_run_here():
    scripts = {p.name for p in EXAMPLES.glob("*.py")} - {"scenes.py", "demo.py"}
    assert scripts == set(RUNS)


def run_example(script, tmp_path, monkeypatch, capfd, module=None):
    """Runs `script` at its reduced size (on `module`) and checks what it
    wrote; returns its CSV tables by file name."""
    size, outputs = RUNS[script]
    argv = [script, "--size", str(size), "--out", str(tmp_path)] + (["--module", module] if module else [])
    monkeypatch.setattr(sys, "argv", argv)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    monkeypatch.chdir(tmp_path)
    runpy.run_path(str(EXAMPLES / script), run_name="__main__")
    assert "nan" not in capfd.readouterr().out.lower()
    for name in outputs:
        data = (tmp_path / name).read_bytes()
        if name.endswith(".png"):
            assert data.startswith(b"\x89PNG\r\n\x1a\n") and b"IEND" in data[-12:]
        else:
            lines = data.decode().splitlines()
            assert len(lines) >= 2 and all(line.count(",") == lines[0].count(",") for line in lines)
            assert "nan" not in data.decode().lower()
    # Nothing but what was asked for lands in the output directory.
    written = {p.name for p in tmp_path.iterdir()} - {"points.las"}
    assert written == set(outputs)
    return {name: list(csv.reader((tmp_path / name).read_text().splitlines())) for name in outputs
            if name.endswith(".csv")}


@pytest.mark.parametrize("script", sorted(RUNS))
def test_example_runs_at_a_reduced_size(script, tmp_path, monkeypatch, capfd):
    run_example(script, tmp_path, monkeypatch, capfd)


@pytest.mark.parametrize("out", [True, False], ids=["--out", "default"])
def test_demo_writes_its_image_into_out_else_into_the_working_directory(out, tmp_path, monkeypatch, capfd):
    # Run from another directory: with --out the image lands there and
    # nothing in the working directory; without, in the working directory
    # (what the README says of scripts/demo).
    skip_unless_lavapipe()  # the demo also traces with _engine_vk
    cwd, target = tmp_path / "cwd", tmp_path / "out"
    cwd.mkdir()
    monkeypatch.setattr(sys, "argv", ["demo.py"] + (["--out", str(target)] if out else []))
    monkeypatch.syspath_prepend(str(EXAMPLES))
    monkeypatch.chdir(cwd)
    runpy.run_path(str(EXAMPLES / "demo.py"), run_name="__main__")
    where = target if out else cwd
    assert [p.name for p in where.iterdir()] == ["canopy_radiance.png"]
    data = (where / "canopy_radiance.png").read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and b"IEND" in data[-12:]
    if out:
        assert list(cwd.iterdir()) == []
    assert str(where / "canopy_radiance.png") in capfd.readouterr().out


def gpu_module(name):
    if name == "vk":
        skip_unless_lavapipe()
    pytest.importorskip({"vk": "_engine_vk", "cuda": "_engine_cuda"}[name])


def same_numbers(table, reference):
    """The two CSV tables have the same text cells and numbers that agree:
    temperatures (a column named so, or a row whose unit is K) within
    0.05 K, other values within 0.5 %."""
    assert len(table) == len(reference) and table[0] == reference[0]
    header = table[0]
    for row, ref in zip(table[1:], reference[1:]):
        for column, value, expected in zip(header, row, ref):
            try:
                number = float(expected)
            except ValueError:
                assert value == expected, (row, ref)
                continue
            kelvin = "temperature" in column or "K" in ref
            assert float(value) == pytest.approx(number, rel=0 if kelvin else 5e-3, abs=0.05 if kelvin else 1e-6), (
                column, row, ref)


@pytest.mark.parametrize("module", ["vk", "cuda"])
@pytest.mark.parametrize("script", ON_EVERY_MODULE)
def test_a_turbid_example_gives_the_cpu_modules_numbers_on_a_gpu_module(script, module, tmp_path, monkeypatch,
                                                                        capfd):
    # The same scene and leaf-area samples in both modules: the stage
    # statistics, the solve and the images' band means agree with the CPU
    # module's. The modules share the samples' random streams, so only
    # float rounding separates them; 0.5 % and 0.05 K are a fraction of the
    # estimates' own standard errors at this size.
    gpu_module(module)
    out = {name: tmp_path / name for name in (module, "cpu")}
    for path in out.values():
        path.mkdir()
    tables = run_example(script, out[module], monkeypatch, capfd, module)
    reference = run_example(script, out["cpu"], monkeypatch, capfd, "cpu")
    for name in tables:
        same_numbers(tables[name], reference[name])


@pytest.mark.parametrize("module", ["vk", "cuda"])
def test_the_microwave_example_sees_the_canopy_between_the_soil_and_the_sky(module, tmp_path, monkeypatch, capfd):
    # Its brightness temperatures lie between the sky's and the warmest
    # medium's, H below V off nadir (the soil's Brewster side), and the
    # radar sees the soil (and, in _engine_vk, the canopy).
    gpu_module(module)
    table = run_example("microwave_canopy.py", tmp_path, monkeypatch, capfd, module)["microwave.csv"]
    rows = {(row[1], float(row[2])): [float(v) for v in row[3:]] for row in table[1:]}
    for deg in (0.0, 40.0):
        h, v, u, circular = rows[("passive", deg)]
        assert 200.0 < h <= v < 294.0 and abs(circular) < 1.0
        active = rows[("active", deg)] if module == "vk" else rows[("active (no canopy)", deg)]
        assert active[0] > 0 and active[3] > 0
    assert rows[("passive", 40.0)][0] < rows[("passive", 40.0)][1] - 1.0


def test_examples_type_check_against_the_stubs(tmp_path, build_dir):
    # The checked-in stubs and the vorn package beside them.
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(ROOT / "stubs"), str(ROOT / "python")]))
    env.pop("PYTHONPATH", None)  # the checked-in stubs, not the modules on the path
    run = subprocess.run([sys.executable, "-m", "mypy", "--python-version", "3.11", "--cache-dir",
                          str(build_dir / "mypy_cache"), "--no-error-summary", str(EXAMPLES)],
                         capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("module, owner, sentence", [
    ("_engine_vk", "VulkanSceneManager", r"Vulkan\s+runs are methods of `VulkanSceneManager`(.*?)CUDA runs"),
    ("_engine_cuda", "Simulator", r"CUDA runs\s+are methods of `Simulator`(.*?)\n- "),
], ids=["vk", "cuda"])
def test_the_guide_names_every_run_of_the_gpu_modules(module, owner, sentence):
    # Every simulate_* and run_* method, by its own name.
    engine = pytest.importorskip(module)
    text = (ROOT / "docs" / "guide.md").read_text()
    names = set(re.findall(r"`(\w+)`", re.search(sentence, text, flags=re.S).group(1)))
    runs = {n for n in dir(getattr(engine, owner)) if n.startswith(("simulate", "run_"))}
    assert runs <= names, sorted(runs - names)


def test_user_guide_snippets_run_in_order(monkeypatch, tmp_path):
    # The guide's Python blocks form one session: each builds on the ones before.
    text = (ROOT / "docs" / "guide.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    assert len(blocks) >= 10
    monkeypatch.chdir(tmp_path)
    session: dict = {"__name__": "guide"}
    for block in blocks:
        exec(compile(block, "docs/guide.md", "exec"), session)
    # The forward run's energy closes: layers, soil and albedo share the incident sun.
    closure = session["fapar_per_layer"].sum(axis=0) + session["albedo"] + session["soil"]
    np.testing.assert_allclose(closure, 1.0, rtol=0.01)
    # The leaves fluoresce in both bands; the soil does not.
    fluorescence = session["fluorescence"]
    assert (fluorescence >= 0).all() and (fluorescence.max(axis=(0, 1)) > 0).all()
    assert (fluorescence < session["reflected"]).all()
    # The Turbid chapter: the canopy's sunlit share is Beer's law's for
    # spherical leaves (G = 1/2) of leaf area index 3 under the sun, within
    # four standard errors of its 512 samples (exp(-k u), u uniform in depth).
    k = 0.5 * 3.0 / math.cos(session["zenith"])
    mean, second = (1 - math.exp(-k)) / k, (1 - math.exp(-2 * k)) / (2 * k)
    assert abs(session["sunlit_share"] - mean) < 4 * math.sqrt((second - mean ** 2) / 512)
    # The joint solve closes the canopy's energy balance (no ground heat):
    # Rn - H - LE within the solve's energy tolerance, on each face.
    solved = session["solved"]
    assert solved["converged"]
    for face in ("", "_sunlit", "_shaded"):
        residual = solved["net_radiation" + face][1] - solved["sensible_heat" + face][1] - solved["latent_heat" + face][1]
        assert abs(residual) <= 1.0
    # The GPU modules' paths the guide builds name their files, whether or
    # not the program directory ends in a separator.
    for path in ("shader", "sampling_shader", "sampling_program"):
        assert os.path.isfile(session[path]), (path, session[path])
