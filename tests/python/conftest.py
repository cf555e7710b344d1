import os

import pytest

LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.json"


@pytest.fixture(scope="module")
def vulkan_context():
    """A context on lavapipe, which the Vulkan tests select through VK_ICD_FILENAMES."""
    if os.environ.get("VK_ICD_FILENAMES") != LAVAPIPE_ICD:
        pytest.skip("the Vulkan tests select lavapipe through VK_ICD_FILENAMES")
    vk = pytest.importorskip("_engine_vk")
    return vk.VulkanContext()


@pytest.fixture(scope="module")
def vulkan_shader(build_dir):
    """The trace shader, beside which the scene manager finds every other shader."""
    return str(build_dir / "python" / "shaders" / "trace_closest.spv")
