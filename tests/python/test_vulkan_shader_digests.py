"""The Field-program source identity a Vulkan run reports is the SHA-256 of
the bytes its pipeline was built from, also when the shader file on disk
was replaced after an earlier scene manager of the same process read it."""
import hashlib
import pathlib
import shutil

import numpy as np
import pytest

from lavapipe import requires_lavapipe
from test_lidar_cpu import layer_scene, pulses
from test_vulkan_lidar import Filling

vk = pytest.importorskip("_engine_vk")

pytestmark = requires_lavapipe
# The small shader of direct-mode LiDAR on the constant profile.
SHADER = "time_resolved_active_direct_constant.spv"


def another_build_of(path):
    """The same module with another generator word (word 2 of the header,
    which names the tool that wrote the module and changes nothing else)."""
    words = np.frombuffer(pathlib.Path(path).read_bytes(), np.uint32).copy()
    words[2] ^= 0x5A5A0000
    return words.tobytes()


def test_each_run_reports_the_bytes_its_pipeline_was_made_from(vulkan_context, vulkan_shader, tmp_path):
    # A shader directory of the test's own, whose shader is replaced between
    # two scene managers.
    shaders = tmp_path / "shaders"
    shutil.copytree(pathlib.Path(vulkan_shader).parent, shaders)
    replacement = another_build_of(shaders / SHADER)
    first = hashlib.sha256((shaders / SHADER).read_bytes()).hexdigest()
    second = hashlib.sha256(replacement).hexdigest()
    assert first != second
    origins, directions, times, n = pulses([0, 0])

    def scene():
        s = vk.VulkanSceneManager(vulkan_context, str(shaders / "trace_closest.spv"))
        s.set_thermal_mode(False, [905.0])
        return layer_scene(s=Filling(s)).scene

    def run(s):
        res = s.simulate_lidar(origins, directions, times, n, direct_mode=True)
        assert res["_execution"]["field_program_profile"] == "constant" and res["num_returns"] == 1
        return res["_execution"]["field_program_source_sha256"], res["points"]

    older = scene()
    identity, points = run(older)
    assert identity == first
    (shaders / SHADER).write_bytes(replacement)
    newer = scene()
    # The new scene manager's pipeline is made from the file as it is now;
    # the older one keeps running, and reporting, the pipeline it made.
    assert run(newer)[0] == second
    assert run(older)[0] == first
    again, same = run(newer)
    assert again == second and same.tobytes() == points.tobytes()
