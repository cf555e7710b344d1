"""Every script under examples/ runs at a reduced size and writes what it
promises, the examples type-check against the modules' stubs, and the user
guide's snippets run."""
import os
import pathlib
import re
import runpy
import subprocess
import sys

import numpy as np
import pytest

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
}


def test_every_workflow_example_is_run_here():
    scripts = {p.name for p in EXAMPLES.glob("*.py")} - {"scenes.py", "demo.py"}
    assert scripts == set(RUNS)


@pytest.mark.parametrize("script", sorted(RUNS))
def test_example_runs_at_a_reduced_size(script, tmp_path, monkeypatch, capfd):
    size, outputs = RUNS[script]
    monkeypatch.setattr(sys, "argv", [script, "--size", str(size), "--out", str(tmp_path)])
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


def test_examples_type_check_against_the_stubs(tmp_path, build_dir):
    env = dict(os.environ, MYPYPATH=str(ROOT / "stubs"))
    env.pop("PYTHONPATH", None)  # the checked-in stubs, not the modules on the path
    run = subprocess.run([sys.executable, "-m", "mypy", "--python-version", "3.11", "--cache-dir",
                          str(build_dir / "mypy_cache"), "--no-error-summary", str(EXAMPLES)],
                         capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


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
