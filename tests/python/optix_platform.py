"""The emulated CUDA platform of the _engine_cuda tests: a fresh platform
around every test (import `fresh_platform` into a test module to use it),
and the `context` and `sim` fixtures of the module's own programs."""
import gc
import os

import pytest

_engine_cuda = pytest.importorskip("_engine_cuda")

if not hasattr(_engine_cuda, "_test_reset_platform_optix"):
    pytest.skip("needs the emulated CUDA platform", allow_module_level=True)


PROGRAMS = os.path.join(os.path.dirname(_engine_cuda.__file__), "programs") + os.sep
# The Turbid sampling kernel the domain functions take as their artifact.
SAMPLING_PTX = PROGRAMS + "turbid_sampling.ptx"


@pytest.fixture
def context():
    return _engine_cuda.OptiXContext()


@pytest.fixture
def sim(context):
    return _engine_cuda.Simulator(context, PROGRAMS)


@pytest.fixture(autouse=True)
def fresh_platform():
    # Tests count the platform's live objects; an earlier test's objects left
    # in a reference cycle (a caught exception's frames) would count until the
    # collector happened to run.
    gc.collect()
    _engine_cuda._test_reset_platform_optix()
    yield
    gc.collect()
    _engine_cuda._test_reset_platform_optix()
