"""OptiXContext on the emulated CUDA device and OptiX library."""
import gc

import pytest

_engine_cuda = pytest.importorskip("_engine_cuda")

from optix_platform import fresh_platform  # noqa: F401 (autouse)

EM = "\u2014"


def live():
    state = _engine_cuda._test_platform_state_optix()
    return state["streams"], state["device_contexts"]


def test_opens_the_configured_device_and_reports_it():
    memory = (3 << 30) + (512 << 20) + 12345  # 3.5 GiB and a few bytes
    _engine_cuda._test_configure_devices_optix(count=2, name="Emulated A100", memory_bytes=memory)
    ctx = _engine_cuda.OptiXContext(1)
    assert ctx.device_name() == "Emulated A100"
    assert ctx.total_vram_mb() == 3584  # whole MiB, truncated
    assert ctx.free_vram_mb() == 3584
    assert live() == (1, 1)
    del ctx
    gc.collect()
    assert live() == (0, 0)


def test_default_device_is_modest_and_keyword_arguments_work():
    ctx = _engine_cuda.OptiXContext(device_id=0, cache_location="")
    assert ctx.device_name()
    assert 0 < ctx.total_vram_mb() <= 16384
    assert 0 <= ctx.free_vram_mb() <= ctx.total_vram_mb()


def test_an_empty_cache_location_leaves_the_library_defaults():
    _engine_cuda._test_set_optix_cache_defaults_optix(True, "/library/default", 10, 20)
    ctx = _engine_cuda.OptiXContext()
    assert ctx.cache_enabled() is True
    assert ctx.cache_location() == "/library/default"
    assert ctx.cache_database_sizes() == (10, 20)


def test_a_cache_location_enables_the_disk_cache(tmp_path, capfd):
    where = tmp_path / "optix-cache"
    ctx = _engine_cuda.OptiXContext(0, str(where))
    assert ctx.cache_enabled() is True
    assert ctx.cache_location() == str(where)
    assert where.is_dir()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "fail_call, expected_error",
    [
        (None, f"OPTIX_ERROR_DISK_CACHE_INVALID_PATH {EM} Invalid path to disk cache directory"),
        ("optixDeviceContextSetCacheEnabled", f"OPTIX_ERROR_UNKNOWN {EM} Unknown error"),
    ],
)
def test_an_unusable_cache_is_reported_once_and_the_context_works(tmp_path, capfd, fail_call, expected_error):
    blocker = tmp_path / "a-file"
    blocker.write_text("not a directory")
    location = str(blocker / "cache") if fail_call is None else str(tmp_path / "cache")
    if fail_call:
        _engine_cuda._fail_next_platform_call_optix(fail_call)
    ctx = _engine_cuda.OptiXContext(0, location)
    err = capfd.readouterr().err
    assert err == f"[OptiX][CACHE] Unable to enable the VORN cache at '{location}': {expected_error}\n"
    assert ctx.cache_enabled() is False
    assert ctx.device_name()


@pytest.mark.parametrize(
    "count, device, message",
    [
        (0, 0, "Failed to set CUDA device: no CUDA-capable device is detected"),
        (1, 1, "Failed to set CUDA device: invalid device ordinal"),
        (2, -1, "Failed to set CUDA device: invalid device ordinal"),
    ],
)
def test_a_missing_device_fails_with_the_cuda_text(count, device, message):
    _engine_cuda._test_configure_devices_optix(count=count)
    with pytest.raises(RuntimeError) as raised:
        _engine_cuda.OptiXContext(device)
    assert str(raised.value) == message
    assert live() == (0, 0)


ADVICE_7804 = (
    f"OPTIX_ERROR_LIBRARY_NOT_FOUND {EM} nvoptix.dll not found. Reinstall the NVIDIA display driver (not just CUDA)."
)
ADVICE_7805 = (
    f"OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND {EM} driver is too old for the OptiX SDK this build was compiled against. "
    "Update to the latest NVIDIA Studio/Game Ready driver (R580+)."
)


@pytest.mark.parametrize(
    "library, code, advice",
    [
        ("missing", 7804, ADVICE_7804),
        ("entry_missing", 7805, ADVICE_7805),
    ],
)
def test_a_missing_function_table_fails_with_its_advice(library, code, advice):
    _engine_cuda._test_set_optix_library_optix(library)
    with pytest.raises(RuntimeError) as raised:
        _engine_cuda.OptiXContext()
    assert str(raised.value) == f"Failed to initialize OptiX (code {code}): {advice}"
    assert live() == (0, 0)
    # The library comes back: the next context loads the table again.
    _engine_cuda._test_set_optix_library_optix("present")
    assert _engine_cuda.OptiXContext().device_name()


@pytest.mark.parametrize(
    "call, status, message",
    [
        ("cudaSetDevice", 101, "Failed to set CUDA device: invalid device ordinal"),
        ("cudaSetDevice", 0, "Failed to set CUDA device: unknown error"),
        ("cudaStreamCreate", 2, "Failed to create CUDA stream"),
        (
            "optixQueryFunctionTable",
            7801,
            f"Failed to initialize OptiX (code 7801): OPTIX_ERROR_UNSUPPORTED_ABI_VERSION {EM} driver does not "
            "support the OptiX 9.1 ABI. Update to the latest NVIDIA driver (R580+).",
        ),
        (
            "optixQueryFunctionTable",
            7802,
            f"Failed to initialize OptiX (code 7802): OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH {EM} driver/SDK ABI "
            "mismatch. Update to the latest NVIDIA driver (R580+).",
        ),
        (
            "optixQueryFunctionTable",
            7400,
            f"Failed to initialize OptiX (code 7400): OPTIX_ERROR_NOT_COMPATIBLE {EM} driver does not support "
            "OptiX. Install/update the NVIDIA display driver.",
        ),
        (
            "optixQueryFunctionTable",
            7052,
            f"Failed to initialize OptiX (code 7052): OPTIX_ERROR_CUDA_NOT_INITIALIZED {EM} CUDA context not ready.",
        ),
        ("optixQueryFunctionTable", 1234, "Failed to initialize OptiX (code 1234): (unrecognized OptiX init error code)"),
        (
            "optixDeviceContextCreate",
            7001,
            f"Failed to create OptiX device context: OPTIX_ERROR_INVALID_VALUE {EM} Invalid value",
        ),
        (
            "optixDeviceContextCreate",
            4321,
            f"Failed to create OptiX device context: Unknown OptixResult code {EM} Unknown OptixResult code",
        ),
    ],
)
def test_a_failed_construction_step_raises_its_message_and_leaves_nothing_live(call, status, message):
    _engine_cuda._fail_next_platform_call_optix(call, status)
    with pytest.raises(RuntimeError) as raised:
        _engine_cuda.OptiXContext()
    assert str(raised.value) == message
    assert live() == (0, 0)


@pytest.mark.parametrize(
    "call, method, message",
    [
        ("optixDeviceContextGetCacheEnabled", "cache_enabled", "Failed to query OptiX cache state: OPTIX_ERROR_UNKNOWN"),
        (
            "optixDeviceContextGetCacheLocation",
            "cache_location",
            "Failed to query OptiX cache location: OPTIX_ERROR_UNKNOWN",
        ),
        (
            "optixDeviceContextGetCacheDatabaseSizes",
            "cache_database_sizes",
            "Failed to query OptiX cache size limits: OPTIX_ERROR_UNKNOWN",
        ),
    ],
)
def test_failed_cache_queries_name_the_optix_error(call, method, message):
    ctx = _engine_cuda.OptiXContext()
    _engine_cuda._fail_next_platform_call_optix(call)
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        getattr(ctx, method)()
    getattr(ctx, method)()  # one-shot: the next query works


def test_optix_log_levels_one_and_two_reach_standard_error(capfd):
    ctx = _engine_cuda.OptiXContext()
    for level, tag in [(1, "FATAL"), (2, "ERROR"), (3, "WARNING"), (4, "PRINT")]:
        _engine_cuda._test_optix_log_optix(level, tag, f"message {level}")
    assert capfd.readouterr().err == "[OptiX][FATAL] message 1\n[OptiX][ERROR] message 2\n"
    del ctx


def test_contexts_share_the_device_and_release_only_their_own_objects():
    _engine_cuda._test_configure_devices_optix(memory_bytes=64 << 20)
    first = _engine_cuda.OptiXContext()
    second = _engine_cuda.OptiXContext()
    assert first.free_vram_mb() == second.free_vram_mb() == 64
    assert live() == (2, 2)
    del first
    gc.collect()
    assert live() == (1, 1)
    assert second.cache_location() == ""


def test_arguments_convert_as_the_other_bindings_do():
    np = pytest.importorskip("numpy")
    assert _engine_cuda.OptiXContext(np.int64(0), b"").device_name()
    with pytest.raises(TypeError):
        _engine_cuda.OptiXContext(0.0)
    with pytest.raises(TypeError):
        _engine_cuda.OptiXContext(0, None)
