"""Bytes each way and wall time of a block of engine calls, and the table
row the Turbid stage benches print for them."""
import time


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
