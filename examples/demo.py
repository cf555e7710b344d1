"""VORN demo: what each engine module offers on this machine."""
import os

import numpy as np

import _engine_cpu
import _engine_cuda
import _engine_vk


def describe(module):
    print(f"{module.__name__} {module.__version__}: {module.__doc__}")
    flags = ", ".join(f"{f}={getattr(module, f)}" for f in ("HAS_EMBREE", "HAS_VULKAN", "HAS_OPTIX"))
    print(f"  {flags}")
    print(f"  TURBID_MAX_SAMPLE_BUDGET = {module.TURBID_MAX_SAMPLE_BUDGET}")
    names = sorted(n for n in dir(module) if not n.startswith("__"))
    print(f"  attributes: {', '.join(names)}")


def cpu_scene_rays():
    """A ground quad and a tilted, scaled leaf on the CPU scene; print what rays see."""
    scene = _engine_cpu.EmbreeSceneManager()
    scene.add_material(0, 0)  # ground
    scene.add_material(0, 0)  # leaf
    quad = np.array([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]], np.float32)
    ground = scene.add_mesh(quad, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)
    leaf_vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    leaf = scene.add_mesh(leaf_vertices, np.zeros((0, 3), np.float32), np.array([[0, 1, 2]], np.int32), 1)
    scene.add_instance(ground)
    tilt = np.radians(30.0)
    scene.add_instance_xform(leaf, np.array([0.5, 0, 0, 0,
                                             0, 0.5 * np.cos(tilt), -0.5 * np.sin(tilt), 0,
                                             0, 0.5 * np.sin(tilt), 0.5 * np.cos(tilt), 1.0], np.float32))
    scene.build()
    print(f"CPU scene: {scene.num_instances()} instances, {scene.n_primitives()} primitives, "
          f"aabb {scene.aabb()}, revision {scene.geometry_build_revision()}")
    origins = np.array([[0.1, 0.1, 3], [3, 3, 3], [0.1, 0.1, -1], [9, 9, 3]], np.float32)
    directions = np.array([[0, 0, -1], [0, 0, -1], [0, 0, 1], [0, 0, -1]], np.float32)
    hits = scene.trace_closest(origins, directions)
    for i in range(len(origins)):
        if not hits["hit"][i]:
            print(f"  ray {i}: miss (t = {hits['t'][i]:.3g})")
            continue
        print(f"  ray {i}: t = {hits['t'][i]:.4f}, instance {hits['instance_id'][i]}, "
              f"primitive {hits['primitive_id'][i]} (global {hits['global_primitive_id'][i]}), "
              f"material {hits['material_id'][i]}, back face {bool(hits['is_back_face'][i])}, "
              f"normal {np.round(hits['normal'][i], 4).tolist()}")
    # Move the leaf up by 1 and refit: the same rays see it moved.
    scene.update_instance_transform(1, np.array([0.5, 0, 0, 0,
                                                 0, 0.5 * np.cos(tilt), -0.5 * np.sin(tilt), 0,
                                                 0, 0.5 * np.sin(tilt), 0.5 * np.cos(tilt), 2.0], np.float32))
    scene.refit_ias()
    moved = scene.trace_closest(origins[:1], directions[:1])
    print(f"  after moving the leaf up by 1 and refitting: ray 0 t = {moved['t'][0]:.4f}, "
          f"revision {scene.geometry_build_revision()}")
def canopy_scene(scene):
    """A 10 m x 10 m ground with a row of tilted square leaves 1 m above it."""
    ground_v = np.array([[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]], np.float32)
    quad_t = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    ground = scene.add_mesh(ground_v, np.tile([0, 0, 1], (4, 1)), quad_t, material_id=0)
    leaf_v = np.array([[-0.5, -0.5, 0], [0.5, -0.5, 0], [0.5, 0.5, 0], [-0.5, 0.5, 0]], np.float32)
    leaf = scene.add_mesh(leaf_v, np.tile([0, 0, 1], (4, 1)), quad_t, material_id=1)
    scene.add_instance(ground, 0, 0, 0)
    tilt = np.radians(30)
    for k in range(5):
        c, s = np.cos(tilt), np.sin(tilt)
        scene.add_instance_xform(leaf, [[1, 0, 0, 1 + 2 * k], [0, c, -s, 5], [0, s, c, 1]])


def trace_with_vulkan():
    """Nadir rays over the canopy, traced by the Vulkan ray-query backend."""
    devices = _engine_vk.list_vulkan_devices()
    print(f"Vulkan devices: {', '.join(d['name'] + (' (usable)' if d['compatible'] else ' (' + d['unavailable_reason'] + ')') for d in devices)}")
    context = _engine_vk.VulkanContext()
    shader = os.path.join(os.path.dirname(_engine_vk.__file__), "shaders", "trace_closest.spv")
    scene = _engine_vk.VulkanSceneManager(context, shader)
    canopy_scene(scene)
    scene.build()
    n = 200
    # One ray at a random point of each cell of an n x n grid: an unbiased area estimate.
    cells = np.stack(np.meshgrid(np.arange(n), np.arange(n)), axis=-1).reshape(-1, 2)
    xy = (cells + np.random.default_rng(1).random((n * n, 2))) * 10 / n
    origins = np.column_stack([xy, np.full(n * n, 5.0)])
    directions = np.tile([0.0, 0.0, -1.0], (n * n, 1))
    hits = scene.trace_closest(origins, directions)
    on_ground = hits["hit"] & (hits["instance_id"] == 0)
    leaf_area_seen = (~on_ground & hits["hit"]).mean() * 100.0
    print(f"  traced {n * n} nadir rays on {context.device_name()}: {on_ground.mean():.4f} reach the ground")
    print(f"  leaves cover {leaf_area_seen:.2f} m^2 of the 100 m^2 plot seen from above "
          f"(5 leaves of 1 m^2 tilted 30 degrees: {5 * np.cos(np.radians(30)):.2f} m^2)")


def main():
    for module in (_engine_cpu, _engine_vk, _engine_cuda):
        describe(module)
    cpu_scene_rays()
    trace_with_vulkan()


if __name__ == "__main__":
    main()
