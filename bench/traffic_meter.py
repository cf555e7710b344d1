"""Bytes each way and wall time of a block of engine calls, and the table
rows the Turbid stage benches print for them."""
import time
from types import SimpleNamespace


class Meter:
    """`copies()` gives the module's running byte counts
    ("host_to_device_bytes", "device_to_host_bytes"); the meter keeps what
    the calls made inside it added, and their wall time."""

    def __init__(self, copies):
        self.copies = copies

    def __enter__(self):
        self.before = self.copies()
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start
        now = self.copies()
        self.up = now["host_to_device_bytes"] - self.before["host_to_device_bytes"]
        self.down = now["device_to_host_bytes"] - self.before["device_to_host_bytes"]


HEADER = ("| call | samples | host to device (B) | device to host (B) | total (MB) | wall (s) |\n"
          "|---|---|---|---|---|---|")


def row(name, samples, meter, per=1):
    print(f"| {name} | {samples} | {meter.up / per:,.0f} | {meter.down / per:,.0f} | "
          f"{(meter.up + meter.down) / per / 1e6:.3f} | {meter.seconds / per:.2f} |", flush=True)


def mesh_solve_rows(primitives, copies, execute, elements, terrain, iterations):
    """The rows of a joint solve over a mesh of `primitives` primitives with
    tolerances no pass meets: one solve of `iterations` iterations, and what
    each further pass adds (from a solve of twice as many). `execute(request)`
    runs the solve and returns its passes."""
    from test_joint_thermo_physiology import joint_request

    def solve(k):
        request = joint_request(elements, terrain=terrain, max_iterations=k, rays_per_element=1,
                                convergence_tolerance=1e-30, energy_tolerance=1e-30, physiology_tolerance=1e-30)
        with Meter(copies) as m:
            passes = execute(request)
        return m, passes

    solve(1)  # the module's buffers grow once
    once, passes = solve(iterations)
    twice, more = solve(2 * iterations)
    p = primitives
    row(f"joint, mesh of {p} primitives, one solve ({passes} passes)", p, once)
    further = SimpleNamespace(up=twice.up - once.up, down=twice.down - once.down, seconds=twice.seconds - once.seconds)
    row(f"joint, mesh of {p} primitives, each further pass", p, further, per=more - passes)
