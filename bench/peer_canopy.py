"""Backward camera run of simulate_cpu on a large opaque-leaf canopy: Monte
Carlo efficiency and parallel efficiency.

The scene: a 10 m x 10 m Lambertian ground (reflectance 0.2) under 120,000
opaque Lambertian triangular leaves (reflectance 0.45, no transmission) with
random positions and uniformly random orientations, leaf area index 3; one
band; a sun 30 degrees from the zenith plus a uniform sky; an orthographic
nadir camera of 128 x 128 pixels over the plot; 64 samples per pixel, at most
16 path segments; no periodic repetition. All of it is plain triangles in one
mesh per surface kind.

Efficiency is 1 / (mean per-pixel variance of the image x run time): it does
not depend on the number of samples, and grows with either a faster or a less
noisy estimator. On a machine shared with other jobs the run time mostly
measures the others; the same figure per CPU second the process used (user
plus system time) is steadier for comparing two builds. Parallel efficiency is the one-CPU time per sample over the
all-CPU time per sample times the CPU count (one CPU: the process's affinity
mask narrowed to one CPU, which the run's thread count follows).

    python3 bench/peer_canopy.py [--repeats N] [--spp N] [--against DIR]
    python3 bench/peer_canopy.py --kernels ROUNDS [--spp N]

--against DIR runs the same measurement, in turn with this build, on the
modules found in DIR (another build's python directory), so both see the same
machine load, and prints the efficiency ratio of this build over that one.

--kernels ROUNDS renders the canopy, built once, with this build's single-ray
and wavefront kernels in turn (VORN_CPU_WAVEFRONT 0 and 1) in one process and
prints the ratio of their CPU times per round: the two kernels see the same
scene, memory and load, which makes small differences visible that separate
processes hide in their scatter. Pin the process with taskset for one CPU.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

PLOT = 10.0
LEAVES = 120_000
LAI = 3.0
LEAF_REFLECTANCE = 0.45
GROUND_REFLECTANCE = 0.2
SUN_ZENITH = 30.0
SUN_IRRADIANCE = 1.0
SKY_RADIANCE = 0.05
IMAGE = 128
MAX_DEPTH = 16
CANOPY_BOTTOM, CANOPY_TOP = 0.5, 2.5


def leaf_triangles(rng):
    """Equilateral leaves of equal area adding up to LAI x the plot area."""
    area = LAI * PLOT * PLOT / LEAVES
    side = math.sqrt(4.0 * area / math.sqrt(3.0))
    radius = side / math.sqrt(3.0)  # centre to corner
    centres = np.column_stack([rng.uniform(0, PLOT, LEAVES), rng.uniform(0, PLOT, LEAVES),
                               rng.uniform(CANOPY_BOTTOM, CANOPY_TOP, LEAVES)])
    normals = rng.normal(size=(LEAVES, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    helper = np.where(np.abs(normals[:, :1]) < 0.9, [[1.0, 0, 0]], [[0, 1.0, 0]])
    u = np.cross(normals, helper)
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    v = np.cross(normals, u)
    spin = rng.uniform(0, 2 * math.pi, (LEAVES, 1))
    corners = [centres + radius * (np.cos(spin + a) * u + np.sin(spin + a) * v)
               for a in (0.0, 2 * math.pi / 3, 4 * math.pi / 3)]
    vertices = np.stack(corners, axis=1).reshape(-1, 3).astype(np.float32)
    return vertices, np.arange(3 * LEAVES, dtype=np.int32).reshape(-1, 3)


def canopy_scene(cpu, seed=25):
    scene = cpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([GROUND_REFLECTANCE, LEAF_REFLECTANCE, SUN_IRRADIANCE, SKY_RADIANCE],
                                          np.float32))
    scene.add_material(14, 0, surface_id="surface.lambertian")
    scene.add_material(14, 1, surface_id="surface.lambertian")
    none = np.zeros((0, 3), np.float32)
    quad = np.array([[0, 0, 0], [PLOT, 0, 0], [PLOT, PLOT, 0], [0, PLOT, 0]], np.float32)
    scene.add_instance(scene.add_mesh(quad, none, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0))
    vertices, triangles = leaf_triangles(np.random.default_rng(seed))
    scene.add_instance(scene.add_mesh(vertices, none, triangles, 1))
    z = math.radians(SUN_ZENITH)
    scene.set_emitter(0, np.array([math.sin(z), 0.0, math.cos(z)], np.float32), 2)
    scene.set_sky(3)
    xform = np.array([1, 0, 0, PLOT / 2, 0, 1, 0, PLOT / 2, 0, 0, 1, CANOPY_TOP + 2.0, 0, 0, 0, 1], np.float32)
    scene.set_sensor(0, IMAGE, IMAGE, PLOT, PLOT, xform)
    scene.build()
    scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, "0" * 64)
    return scene


def render(cpu, scene, spp):
    used = time.process_time()
    result = cpu.simulate_cpu(scene, spp=spp, max_depth=MAX_DEPTH, outputs=("radiance", "standard_error"))
    cpu_seconds = time.process_time() - used
    seconds = result["_execution"]["dispatch_seconds"]
    variance = float(np.mean(np.square(result["standard_error"].astype(np.float64))))
    return {"seconds": seconds, "cpu_seconds": cpu_seconds, "variance": variance,
            "efficiency": 1.0 / (variance * seconds), "cpu_efficiency": 1.0 / (variance * cpu_seconds),
            "mean": float(np.mean(result["payload"], dtype=np.float64)), "spp": spp}


def measure(spp, single_spp):
    """One measurement on all usable CPUs and on one."""
    import _engine_cpu as cpu
    scene = canopy_scene(cpu)
    cpu.simulate_cpu(scene, spp=1, max_depth=MAX_DEPTH)  # warm-up
    cpus = sorted(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    full = render(cpu, scene, spp)
    os.sched_setaffinity(0, cpus[:1])
    # The first run on the narrowed CPU still shares it with whatever the
    # scheduler had placed there; a short run first lets that move away.
    cpu.simulate_cpu(scene, spp=1, max_depth=MAX_DEPTH)
    one = render(cpu, scene, single_spp)
    os.sched_setaffinity(0, cpus)
    per_sample_full = full["seconds"] / spp
    per_sample_one = one["seconds"] / single_spp
    return {"cpus": len(cpus), "load": load, "full": full, "one": one,
            "parallel_efficiency": per_sample_one / (len(cpus) * per_sample_full),
            "module": os.path.dirname(cpu.__file__)}


def alternate_kernels(rounds, spp):
    """CPU time of the single-ray over the wavefront kernel, per round."""
    import _engine_cpu as cpu
    scene = canopy_scene(cpu)
    cpu.simulate_cpu(scene, spp=1, max_depth=MAX_DEPTH)  # warm-up
    before = os.environ.get("VORN_CPU_WAVEFRONT")
    ratios, means = [], set()
    try:
        for r in range(rounds):
            cpu_seconds = {}
            # Each kernel goes first in every other round.
            for kernel in ("0", "1") if r % 2 == 0 else ("1", "0"):
                os.environ["VORN_CPU_WAVEFRONT"] = kernel
                f = render(cpu, scene, spp)
                cpu_seconds[kernel] = f["cpu_seconds"]
                means.add(f["mean"])
            ratios.append(cpu_seconds["0"] / cpu_seconds["1"])
            print(f"round {r + 1}: load {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} CPUs, CPU time "
                  f"single rays {cpu_seconds['0']:.3f} s, wavefront {cpu_seconds['1']:.3f} s, "
                  f"ratio {ratios[-1]:.3f}", flush=True)
    finally:
        if before is None:
            os.environ.pop("VORN_CPU_WAVEFRONT", None)
        else:
            os.environ["VORN_CPU_WAVEFRONT"] = before
    ratios.sort()
    print(f"single rays / wavefront CPU time: median {ratios[len(ratios) // 2]:.3f}, "
          f"range {ratios[0]:.3f} .. {ratios[-1]:.3f}; image means {'equal' if len(means) == 1 else 'DIFFER'}")


def child(path, spp, single_spp):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, "--measure", "--spp", str(spp), "--single-spp", str(single_spp)],
                         env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def line(tag, m):
    f = m["full"]
    return (f"{tag}: load {m['load']:.1f}, {m['cpus']} CPUs {f['seconds']:.2f} s for {f['spp']} spp, "
            f"mean {f['mean']:.5f}, mean variance {f['variance']:.3e}, efficiency {f['efficiency']:.4g} "
            f"(CPU time {f['cpu_seconds']:.2f} s, per CPU second {f['cpu_efficiency']:.4g}); "
            f"1 CPU {m['one']['seconds']:.2f} s for {m['one']['spp']} spp, "
            f"parallel efficiency {m['parallel_efficiency']:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--spp", type=int, default=64)
    parser.add_argument("--single-spp", type=int, default=8)
    parser.add_argument("--against", default=None, help="python directory of another build to compare with")
    parser.add_argument("--kernels", type=int, default=0, metavar="ROUNDS",
                        help="alternate this build's single-ray and wavefront kernels in one process")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.kernels:
        alternate_kernels(a.kernels, a.spp)
        return
    if a.measure:
        print(json.dumps(measure(a.spp, a.single_spp)))
        return
    ours, theirs = [], []
    for r in range(a.repeats):
        m = child(None, a.spp, a.single_spp)
        ours.append(m)
        print(line(f"run {r + 1} this build", m), flush=True)
        if a.against:
            t = child(a.against, a.spp, a.single_spp)
            theirs.append(t)
            print(line(f"run {r + 1} {a.against}", t), flush=True)
            print(f"  efficiency ratio {m['full']['efficiency'] / t['full']['efficiency']:.3f}, "
                  f"per CPU second {m['full']['cpu_efficiency'] / t['full']['cpu_efficiency']:.3f}, "
                  f"1 CPU time ratio {t['one']['seconds'] / m['one']['seconds']:.3f}, "
                  f"means {m['full']['mean']:.5f} / {t['full']['mean']:.5f}", flush=True)
    best = max(m["full"]["efficiency"] for m in ours)
    print(f"best efficiency {best:.4g}, best parallel efficiency {max(m['parallel_efficiency'] for m in ours):.3f}")
    if theirs:
        ratios = sorted(m["full"]["efficiency"] / t["full"]["efficiency"] for m, t in zip(ours, theirs))
        print(f"efficiency ratio over {a.against}: median {ratios[len(ratios) // 2]:.3f}, "
              f"range {ratios[0]:.3f} .. {ratios[-1]:.3f}")
        ratios = sorted(m["full"]["cpu_efficiency"] / t["full"]["cpu_efficiency"] for m, t in zip(ours, theirs))
        print(f"per CPU second: median {ratios[len(ratios) // 2]:.3f}, range {ratios[0]:.3f} .. {ratios[-1]:.3f}")


if __name__ == "__main__":
    main()
