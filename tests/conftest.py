import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("VORN_BUILD_DIR", ROOT / "build"))


# Tests bounded by wall-clock time (Ctrl-C answered within a second, a load
# of fixed length) run alone, after the parallel pass (scripts/test): beside
# busy workers an "idle" bound would measure the other tests.
SERIAL_FILES = {"test_interrupts.py", "test_scene_load.py"}


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: runs alone, after the parallel pass of scripts/test")


def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.name in SERIAL_FILES:
            item.add_marker(pytest.mark.serial)


@pytest.fixture(scope="session")
def build_dir():
    return BUILD


# The Khronos validation layer, when scripts/test turns it on, prints what it
# finds on standard output: any error it reports fails the test that caused it.
VALIDATION = "VK_LAYER_KHRONOS_validation" in os.environ.get("VK_INSTANCE_LAYERS", "")


@pytest.fixture(autouse=VALIDATION)
def vulkan_validation(capfd):
    yield
    out, err = capfd.readouterr()
    print(out, end="")
    print(err, end="", file=sys.stderr)
    errors = [line for line in (out + err).splitlines() if "Validation Error" in line]
    if errors:
        pytest.fail("the Vulkan validation layer reported errors:\n" + "\n".join(errors[:10]), pytrace=False)
