"""Host<->device traffic and wall time of the CUDA Turbid stages and of one
joint thermo-physiology pass, on the emulated device.

The scene: the stage tests' slab canopy (a leaf-area-index 2 slab of
spherical leaves filling a periodic cell over a Lambertian ground) with one
owner of N leaf-area samples, in `--bands` bands (400 to 850 nm). Per N it
runs, each from a fresh radiation state where it needs one:

- the radiation stage (sun and sky in every band, one ray per sample and
  band),
- the static-physiology stage on that state,
- the energy-balance stage from that static-physiology state (the guide's
  order; its leaves start at the owners' temperatures), then from a fresh
  radiation state (`--iterations` iterations and the final pass, one ray per
  sample, each),
- one joint solve of the ground leaf, the canopy owner and the soil with
  `--iterations` iterations, reported per pass (its longwave re-traces).

Then, per P in `--primitives`, one joint solve of a mesh scene of P
primitives (a ground grid, the terrain, under a leaf grid whose every
triangle is an element) with `--iterations` iterations, per pass: what the
solve moves per element and per primitive.

For each it prints the bytes copied host to device and device to host
(every copy of the emulated platform, stream copies included) and the wall
time. The bytes are the figure that matters: on a real GPU a stage bound by
them runs at the bus's speed, not the device's. Wall times on the emulated
device measure the host running the kernels and vary with the machine's
load.

    python3 bench/cuda_turbid_stages.py [--samples N ...] [--primitives P ...] [--bands B] [--iterations K]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import numpy as np  # noqa: E402

import _engine_cuda as cu  # noqa: E402
from joint_mesh_scenes import leaf_grid_over_ground  # noqa: E402
from optix_platform import PROGRAMS  # noqa: E402,F401
from test_cuda_turbid_stages import Canopy  # noqa: E402
from test_joint_thermo_physiology import lit_canopy_request  # noqa: E402
from test_turbid_stages import energy_balance_request, physiology_stage_request, radiation_request  # noqa: E402
from traffic_meter import HEADER, Meter, mesh_solve_rows, row  # noqa: E402

COPIES = cu._test_platform_copies_optix


def run(samples, bands, iterations):
    ctx = cu.OptiXContext()
    c = Canopy(ctx, 2.0, budget=samples, ground=0.2, repetitions=2, bands=bands)
    wavelengths = tuple(400.0 + 50.0 * b for b in range(bands))
    lit = radiation_request(c, wavelengths=wavelengths, direct=[300.0] * bands, sky=[20.0] * bands,
                            sun=(0.5, 0.0, 0.8660254), optics=(0.3, 0.3, 0.2), rays=1, seed=1)

    def radiation():
        return cu._execute_turbid_radiation_field_optix(c.sim, c.scene, c.domain, lit)["state_token"]

    radiation()  # the simulator's buffers grow once
    with Meter(COPIES) as m:
        token = radiation()
    row(f"radiation ({bands} bands)", samples, m)
    with Meter(COPIES) as m:
        physiology = cu._execute_turbid_static_physiology_optix(c.sim, c.scene, c.domain, physiology_stage_request(token))
    row("static physiology", samples, m)
    with Meter(COPIES) as m:  # the guide's order: the leaves start at the owners' temperatures
        cu._execute_turbid_energy_balance_optix(
            c.sim, c.scene, c.domain, energy_balance_request(c, physiology["state_token"], max_iterations=iterations, rays=1))
    row(f"energy balance from static physiology ({iterations} iterations)", samples, m)
    token = radiation()
    with Meter(COPIES) as m:
        cu._execute_turbid_energy_balance_optix(
            c.sim, c.scene, c.domain, energy_balance_request(c, token, max_iterations=iterations, rays=1))
    row(f"energy balance ({iterations} iterations)", samples, m)
    radiation()
    request = lit_canopy_request(c, max_iterations=iterations, rays_per_element=1)
    with Meter(COPIES) as m:
        result = cu._execute_joint_thermo_physiology_optix(c.sim, c.scene, request)
    row("joint thermo-physiology, per pass", samples, m, per=max(result["residency"]["transport_traces"], 1))


def run_mesh(primitives, iterations):
    ctx = cu.OptiXContext()
    s = cu.SceneManager(ctx)
    s.set_populate_primitive_soa(True)
    elements, terrain = leaf_grid_over_ground(s, primitives)
    sim = cu.Simulator(ctx, PROGRAMS)

    def execute(request):
        return cu._execute_joint_thermo_physiology_optix(sim, s, request)["residency"]["transport_traces"]

    mesh_solve_rows(s.n_primitives(), COPIES, execute, elements, terrain, iterations)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--primitives", type=int, nargs="*", default=[100_000])
    parser.add_argument("--bands", type=int, default=10)
    parser.add_argument("--iterations", type=int, default=2)
    args = parser.parse_args()
    print(HEADER)
    for n in args.samples:
        run(n, args.bands, args.iterations)
    for p in args.primitives:
        run_mesh(p, args.iterations)


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
