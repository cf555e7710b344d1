"""What importing each engine module gives, seen from a fresh interpreter."""
import subprocess
import sys
import textwrap

import pytest

MODULES = {
    "_engine_cpu": {"HAS_EMBREE": True, "HAS_OPTIX": False, "HAS_VULKAN": False},
    "_engine_vk": {"HAS_EMBREE": False, "HAS_OPTIX": False, "HAS_VULKAN": True},
    "_engine_cuda": {"HAS_EMBREE": False, "HAS_OPTIX": True, "HAS_VULKAN": False},
}


def run_python(code, cwd, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def test_all_modules_and_host_package_import_from_any_directory(tmp_path):
    result = run_python("import _engine_cpu, _engine_vk, _engine_cuda, vorn; print('ok')", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_attributes(name):
    module = __import__(name)
    assert module.__doc__ == "VORN - multi-backend 3D Radiative Transfer Model"
    assert module.__version__ == "3.0.7"
    for flag, value in MODULES[name].items():
        assert getattr(module, flag) is value, flag
    assert type(module.TURBID_MAX_SAMPLE_BUDGET) is int
    assert module.TURBID_MAX_SAMPLE_BUDGET == 4194303


@pytest.mark.parametrize("kind, message, cause", [
    ("native", "module body failed on purpose", None),
    ("python", "initialization failed", KeyError),
])
def test_failing_module_body_becomes_import_error(build_dir, kind, message, cause):
    sys.path.insert(0, str(build_dir / "test_modules"))
    try:
        with pytest.raises(ImportError) as info:
            __import__(f"_vorn_failing_{kind}")
    finally:
        sys.path.pop(0)
    assert str(info.value) == message
    if cause is not None:
        assert isinstance(info.value.__cause__, cause)


def test_backend_feature_unavailable_error_carries_its_arguments():
    from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError
    err = BackendFeatureUnavailableError("vulkan", "homogeneous_medium", "native transport aborted")
    assert isinstance(err, RuntimeError)
    assert (err.backend, err.feature, str(err)) == ("vulkan", "homogeneous_medium", "native transport aborted")
    assert err.execution is None and err.native_error_flags == 0
