import pytest

from lavapipe import skip_unless_lavapipe


@pytest.fixture(scope="module")
def vulkan_context():
    """A context on lavapipe, which the Vulkan tests select through VK_ICD_FILENAMES."""
    skip_unless_lavapipe()
    vk = pytest.importorskip("_engine_vk")
    return vk.VulkanContext()


@pytest.fixture(scope="module")
def vulkan_shader(build_dir):
    """The trace shader, beside which the scene manager finds every other shader."""
    return str(build_dir / "python" / "shaders" / "trace_closest.spv")
