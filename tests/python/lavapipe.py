"""The Vulkan tests run on lavapipe, which they select through
VK_ICD_FILENAMES; elsewhere they are skipped."""
import os

import pytest

LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.json"
REASON = "the Vulkan tests select lavapipe through VK_ICD_FILENAMES"


def on_lavapipe():
    return os.environ.get("VK_ICD_FILENAMES") == LAVAPIPE_ICD


requires_lavapipe = pytest.mark.skipif(not on_lavapipe(), reason=REASON)


def skip_unless_lavapipe():
    if not on_lavapipe():
        pytest.skip(REASON)


def sampling_shader(trace_shader):
    """The Turbid sampling shader beside the trace shader: the artifact the
    Vulkan Turbid domain functions take."""
    return os.path.join(os.path.dirname(str(trace_shader)), "turbid_sampling.spv")


def pass_reports(calls):
    """A run's progress reports without those it makes while its pipeline
    compiles on first use: those come first and count nothing done."""
    calls = list(calls)
    while calls and calls[0][0] == 0:
        calls.pop(0)
    return calls
