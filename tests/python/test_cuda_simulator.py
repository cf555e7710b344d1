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
