"""Host<->device traffic and wall time of the Vulkan Turbid stages and of one
joint thermo-physiology pass.

The scene and the calls are cuda_turbid_stages.py's: the stage tests' slab
canopy with one owner of N samples in `--bands` bands; per N the radiation
stage, the static-physiology stage and the energy-balance stage from it
(the guide's order), the energy-balance stage (`--iterations` iterations)
from a fresh radiation state, and one joint solve reported per pass. Then, per P in `--primitives`, cuda_turbid_stages.py's joint solve
of a mesh scene of P primitives: one solve and each further pass.

For each it prints the bytes the host wrote into and read from the
engine's Vulkan buffers (every mapped copy: uploads, staging, read-backs)
and the wall time. The bytes are the figure that matters: on a discrete GPU
they cross the bus, and a stage bound by them runs at the bus's speed.
Wall times on lavapipe measure the host running the shaders and vary with
the machine's load.

    python3 bench/vulkan_turbid_stages.py [--samples N ...] [--primitives P ...] [--bands B] [--iterations K]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import numpy as np  # noqa: E402

import _engine_vk as vk  # noqa: E402
from joint_mesh_scenes import leaf_grid_over_ground  # noqa: E402
from test_joint_thermo_physiology import lit_canopy_request  # noqa: E402
from test_vulkan_energy_balance import VulkanScene  # noqa: E402
from test_turbid_stages import energy_balance_request, physiology_stage_request, radiation_request  # noqa: E402
from test_vulkan_turbid_stages import Canopy  # noqa: E402
from traffic_meter import HEADER, Meter, mesh_solve_rows, row  # noqa: E402

COPIES = vk._test_buffer_traffic_vulkan


def run(ctx, shader, samples, bands, iterations):
    c = Canopy(ctx, shader, 2.0, budget=samples, ground=0.2, repetitions=2, bands=bands)
    wavelengths = tuple(400.0 + 50.0 * b for b in range(bands))
    lit = radiation_request(c, wavelengths=wavelengths, direct=[300.0] * bands, sky=[20.0] * bands,
                            sun=(0.5, 0.0, 0.8660254), optics=(0.3, 0.3, 0.2), rays=1, seed=1)

    def radiation():
        return vk._execute_turbid_radiation_field_vulkan(c.scene, c.domain, lit)["state_token"]

    radiation()  # the scene's slots grow once
    with Meter(COPIES) as m:
        token = radiation()
    row(f"radiation ({bands} bands)", samples, m)
    with Meter(COPIES) as m:
        physiology = vk._execute_turbid_static_physiology_vulkan(c.scene, c.domain, physiology_stage_request(token))
    row("static physiology", samples, m)
    with Meter(COPIES) as m:  # the guide's order: the leaves start at the owners' temperatures
        vk._execute_turbid_energy_balance_vulkan(
            c.scene, c.domain, energy_balance_request(c, physiology["state_token"], max_iterations=iterations, rays=1))
    row(f"energy balance from static physiology ({iterations} iterations)", samples, m)
    token = radiation()
    with Meter(COPIES) as m:
        vk._execute_turbid_energy_balance_vulkan(
            c.scene, c.domain, energy_balance_request(c, token, max_iterations=iterations, rays=1))
    row(f"energy balance ({iterations} iterations)", samples, m)
    radiation()
    request = lit_canopy_request(c, max_iterations=iterations, rays_per_element=1)
    before = vk._debug_joint_thermo_physiology_vulkan(c.scene)["scalar_downloads"]
    with Meter(COPIES) as m:
        result = vk._execute_joint_thermo_physiology_vulkan(c.scene, request)
    passes = result["residency"]["scalar_downloads"] - before  # one solve half per longwave pass
    row("joint thermo-physiology, per pass", samples, m, per=max(passes, 1))


def run_mesh(ctx, shader, primitives, iterations):
    s = vk.VulkanSceneManager(ctx, shader)
    elements, terrain = leaf_grid_over_ground(VulkanScene(s), primitives)

    def execute(request):
        # One status per pass: the solve publishes nothing, so the counters are its own.
        return vk._execute_joint_thermo_physiology_vulkan(s, request)["residency"]["scalar_downloads"]

    mesh_solve_rows(s.n_primitives(), COPIES, execute, elements, terrain, iterations)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, nargs="*", default=[100_000, 1_000_000])
    parser.add_argument("--primitives", type=int, nargs="*", default=[100_000])
    parser.add_argument("--bands", type=int, default=10)
    parser.add_argument("--iterations", type=int, default=2)
    parser.add_argument("--shader", default=os.path.join(os.environ.get("VORN_BUILD_DIR", "build"), "python",
                                                         "shaders", "trace_closest.spv"),
                        help="the trace shader, beside which the scene finds the others")
    args = parser.parse_args()
    ctx = vk.VulkanContext()
    print(HEADER)
    for n in args.samples:
        run(ctx, args.shader, n, args.bands, args.iterations)
    for p in args.primitives:
        run_mesh(ctx, args.shader, p, args.iterations)


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
