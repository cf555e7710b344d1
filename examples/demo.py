"""VORN demo: what each engine module offers on this machine, and a small
canopy over soil rendered with the CPU backward camera run.

    python3 examples/demo.py [--out DIR]

writes canopy_radiance.png into DIR (default: the current directory)."""
import argparse
import math
import os

import numpy as np

import _engine_cpu
import _engine_cuda
import _engine_vk
from scenes import leaf_triangles, write_png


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


def engine_data_directory(name):
    """The shader ("shaders") or device-program ("programs") directory: in
    the vorn package beside the modules after `pip install .`, beside the
    modules themselves in a build tree."""
    modules = os.path.dirname(_engine_vk.__file__)
    installed = os.path.join(modules, "vorn", name)
    return installed if os.path.isdir(installed) else os.path.join(modules, name)


def trace_with_vulkan():
    """Nadir rays over the canopy, traced by the Vulkan ray-query backend."""
    devices = _engine_vk.list_vulkan_devices()
    print(f"Vulkan devices: {', '.join(d['name'] + (' (usable)' if d['compatible'] else ' (' + d['unavailable_reason'] + ')') for d in devices)}")
    context = _engine_vk.VulkanContext()
    shader = os.path.join(engine_data_directory("shaders"), "trace_closest.spv")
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


def cpu_canopy_scene(leaves=3000, cell=4.0, seed=5):
    """Lambertian soil under randomly placed transmitting leaves in a periodic
    cell; bands at 450, 550 and 650 nm; sun 35 degrees from the zenith."""
    scene = _engine_cpu.EmbreeSceneManager()
    scene.set_num_bands(3)
    soil = [0.08, 0.12, 0.18]
    leaf_r, leaf_rb, leaf_t = [0.05, 0.14, 0.06], [0.06, 0.12, 0.07], [0.03, 0.12, 0.04]
    sun, sky = [1.6, 1.8, 1.6], [0.06, 0.05, 0.03]
    scene.upload_spectral_params(np.array(soil + leaf_r + leaf_rb + leaf_t + sun + sky, np.float32))
    scene.add_material(14, 0, surface_id="surface.lambertian")
    scene.add_material(14, 3, energy_policy=1, surface_id="surface.diffuse_transmitter")
    none = np.zeros((0, 3), np.float32)
    quad = np.array([[0, 0, 0], [cell, 0, 0], [cell, cell, 0], [0, cell, 0]], np.float32)
    scene.add_instance(scene.add_mesh(quad, none, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0))
    vertices = leaf_triangles(leaves, seed, cell=cell, top=1.2, radius=0.06).reshape(-1, 3)
    triangles = np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)
    scene.add_instance(scene.add_mesh(vertices, none, triangles, 1))
    z = math.radians(35)
    scene.set_emitter(0, np.array([math.sin(z), 0.0, math.cos(z)], np.float32), 12)
    scene.set_sky(15)
    scene.set_repetitive(20, cell, cell)
    tilt = math.radians(40)
    xform = np.array([1, 0, 0, cell / 2,
                      0, math.cos(tilt), -math.sin(tilt), cell / 2 - 3.0 * math.tan(tilt),
                      0, math.sin(tilt), math.cos(tilt), 3.0,
                      0, 0, 0, 1], np.float32)
    scene.set_sensor(1, 160, 120, 0.0, 0.0, xform, fov=50.0)
    scene.build()
    # What the host compiler would state for two diffuse-model materials and no textures.
    scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1,
                                         "5" * 64)
    return scene


def cpu_canopy_image(path="canopy_radiance.png", spp=16):
    scene = cpu_canopy_scene()
    result = _engine_cpu.simulate_cpu(scene, spp=spp, outputs=("radiance", "standard_error", "event_aov"))
    image, error = result["payload"], result["standard_error"]
    aov = result["event_aov"]
    print(f"CPU canopy: {scene.n_primitives()} triangles, image {image.shape[1]} x {image.shape[0]}, "
          f"{spp} samples per pixel, {result['_execution']['dispatch_seconds']:.2f} s")
    for b, name in enumerate(("450 nm", "550 nm", "650 nm")):
        print(f"  {name}: mean radiance {image[..., b].mean():.4f} (sun on surfaces {aov['surface'][..., b].mean():.4f}, "
              f"sky {aov['environment'][..., b].mean():.4f}), mean standard error {error[..., b].mean():.5f}")
    # Bands as blue, green and red; exposure from the brightest percentile, display gamma.
    rgb = image[..., ::-1]
    scale = np.percentile(rgb, 99.5)
    display = np.clip(rgb / max(scale, 1e-12), 0.0, 1.0) ** (1 / 2.2)
    # Row 0 of the image is the bottom of the camera's view: flip for display.
    write_png(path, display[::-1])
    print(f"  radiance image written to {os.path.abspath(path)}")


def main():
    parser = argparse.ArgumentParser(description="What each engine module offers, and a CPU canopy image.")
    parser.add_argument("--out", default=os.curdir,
                        help="directory for canopy_radiance.png (default: the current directory)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for module in (_engine_cpu, _engine_vk, _engine_cuda):
        describe(module)
    cpu_scene_rays()
    trace_with_vulkan()
    cpu_canopy_image(os.path.join(args.out, "canopy_radiance.png"))


if __name__ == "__main__":
    main()
