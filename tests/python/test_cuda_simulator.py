"""The CUDA module's Simulator on the emulated platform: construction,
init of the shared programs from the program directory beside the module,
and the lifetime rules between the Python objects."""
import gc
import os

import pytest

cu = pytest.importorskip("_engine_cuda")

from optix_platform import fresh_platform  # noqa: F401 (autouse)

PROGRAMS = os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep


def live():
    s = cu._test_platform_state_optix()
    return s["modules"], s["program_groups"]


def test_init_makes_the_shared_programs_once():
    sim = cu.Simulator(cu.OptiXContext(), PROGRAMS)
    assert live() == (0, 0), "construction reads nothing"
    assert sim.init() is None
    assert live() == (2, 4)
    sim.init()
    assert live() == (2, 4)
    del sim
    gc.collect()
    assert live() == (0, 0)


def test_arguments_are_positional_and_the_context_stays_alive():
    ctx = cu.OptiXContext()
    with pytest.raises(TypeError):
        cu.Simulator(context=ctx, program_dir=PROGRAMS)
    sim = cu.Simulator(ctx, PROGRAMS.encode())  # bytes are taken as they are
    del ctx
    gc.collect()
    assert cu._test_platform_state_optix()["device_contexts"] == 1
    sim.init()
    del sim
    gc.collect()
    assert cu._test_platform_state_optix()["device_contexts"] == 0


def test_a_failed_init_is_retried(tmp_path):
    sim = cu.Simulator(cu.OptiXContext(), str(tmp_path) + os.sep)
    with pytest.raises(RuntimeError, match="^Cannot open PTX file: .*optical_hit.ptx$"):
        sim.init()
    for name in ("optical_hit", "optical_miss"):
        (tmp_path / f"{name}.ptx").write_bytes(open(PROGRAMS + f"{name}.ptx", "rb").read())
    sim.init()
    assert live() == (2, 4)


@pytest.mark.parametrize("directory", [PROGRAMS, PROGRAMS.rstrip(os.sep), PROGRAMS + os.sep],
                         ids=["separator", "no separator", "two separators"])
def test_the_program_directory_may_end_with_a_separator_or_not(directory, tmp_path):
    sim = cu.Simulator(cu.OptiXContext(), directory)
    sim.init()
    assert live() == (2, 4)


def test_a_program_missing_from_a_directory_without_separator_is_looked_for_inside_it(tmp_path):
    empty = tmp_path / "programs"
    empty.mkdir()
    (tmp_path / "programsoptical_hit.ptx").write_bytes(open(PROGRAMS + "optical_hit.ptx", "rb").read())
    with pytest.raises(RuntimeError) as info:
        cu.Simulator(cu.OptiXContext(), str(empty)).init()
    assert str(info.value) == f"Cannot open PTX file: {empty / 'optical_hit.ptx'}"


# The layout `pip install .` makes, built by hand: the module in site-packages,
# its programs inside the vorn package there, and another distribution's
# "programs" directory at the top level. Traced in a fresh interpreter that
# sees only that directory.
INSTALLED_TRACE = """
import numpy as np
import _engine_cuda as cu
assert cu.__file__.startswith({site!r}), cu.__file__
scene = cu.SceneManager(cu.OptiXContext())
scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32), np.zeros((0, 3), np.float32),
               np.array([[0, 1, 2], [0, 2, 3]], np.int32))
scene.build()
r = scene._debug_trace_closest(np.array([[0.25, 0.5, 1]], np.float32), np.array([[0, 0, -1]], np.float32))
print(bool(r["hit"][0]), float(r["t"][0]))
"""


def test_the_module_finds_its_programs_in_the_install_layout(tmp_path):
    import shutil
    import subprocess
    import sys
    import vorn

    site = tmp_path / "site-packages"
    site.mkdir()
    (site / os.path.basename(cu.__file__)).symlink_to(os.path.realpath(cu.__file__))
    shutil.copytree(os.path.dirname(vorn.__file__), site / "vorn", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(PROGRAMS, site / "vorn" / "programs")
    (site / "programs").mkdir()
    (site / "programs" / "debug_trace.ptx").write_text("another distribution's file\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    result = subprocess.run([sys.executable, "-c", INSTALLED_TRACE.format(site=str(site))], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    hit, t = result.stdout.split()
    assert hit == "True" and float(t) == pytest.approx(1.0, rel=1e-6)
