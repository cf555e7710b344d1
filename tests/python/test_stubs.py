"""The checked-in type stubs (stubs/*.pyi) are those of the built modules."""
import ast
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_checked_in_stubs_match_the_built_modules():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubgen.py"), "--check"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_stubs_are_valid_python_without_cpp_names():
    for name in ("_engine_cpu", "_engine_vk", "_engine_cuda"):
        text = (ROOT / "stubs" / f"{name}.pyi").read_text()
        ast.parse(text)
        assert "::" not in text
