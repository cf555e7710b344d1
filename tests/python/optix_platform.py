"""The emulated CUDA platform of the _engine_cuda tests: a fresh platform
around every test (import `fresh_platform` into a test module to use it)."""
import gc

import pytest

_engine_cuda = pytest.importorskip("_engine_cuda")

if not hasattr(_engine_cuda, "_test_reset_platform_optix"):
    pytest.skip("needs the emulated CUDA platform", allow_module_level=True)


@pytest.fixture(autouse=True)
def fresh_platform():
    _engine_cuda._test_reset_platform_optix()
    yield
    gc.collect()
    _engine_cuda._test_reset_platform_optix()
