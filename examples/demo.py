"""VORN demo: what each engine module offers on this machine."""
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


def main():
    for module in (_engine_cpu, _engine_vk, _engine_cuda):
        describe(module)
    cpu_scene_rays()


if __name__ == "__main__":
    main()
