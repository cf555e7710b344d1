"""The empty scene manager of each module, for the tests that run one scene
in every module: a class per module whose `scene()` makes one (the CUDA one
with the per-primitive tables the element runs read), and a `modules`
fixture that makes a test file's run classes once, skipping a module this
machine cannot run, and fixtures that make scenes or runs once per key."""
import os

import pytest

from lavapipe import skip_unless_lavapipe


class CpuScenes:
    def scene(self):
        import _engine_cpu
        return _engine_cpu.EmbreeSceneManager()


class VulkanScenes:
    def __init__(self, context, shader):
        self.context, self.shader = context, shader

    def scene(self):
        import _engine_vk
        return _engine_vk.VulkanSceneManager(self.context, self.shader)


class CudaScenes:
    def __init__(self, cu):
        self.cu = cu
        self.context = cu.OptiXContext()
        self.sim = cu.Simulator(self.context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)

    def scene(self):
        s = self.cu.SceneManager(self.context)
        s.set_populate_primitive_soa(True)  # the element tables of the radiation field and energy balance
        return s


def modules_fixture(cpu_runs, vulkan_runs, cuda_runs):
    """A module-scoped fixture `modules`: modules(name) for "cpu", "vk" or
    "cuda" gives that module's run class, made on first use."""

    @pytest.fixture(scope="module")
    def modules(request):
        made = {}

        def get(name):
            if name not in made:
                if name == "cpu":
                    made[name] = cpu_runs()
                elif name == "vk":
                    skip_unless_lavapipe()
                    vk = pytest.importorskip("_engine_vk")
                    shader = str(request.getfixturevalue("build_dir") / "python" / "shaders" / "trace_closest.spv")
                    made[name] = vulkan_runs(vk.VulkanContext(), shader)
                else:
                    made[name] = cuda_runs(pytest.importorskip("_engine_cuda"))
            return made[name]

        return get

    return modules


def made_once_fixture(name, doc):
    """A module-scoped fixture `name`: name(key, make) gives what make()
    returned at its first call with that key (scenes, reference runs)."""

    def fixture():
        made = {}

        def get(key, make):
            if key not in made:
                made[key] = make()
            return made[key]

        return get

    fixture.__doc__ = doc
    return pytest.fixture(scope="module", name=name)(fixture)
