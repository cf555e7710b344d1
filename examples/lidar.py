"""Drone LiDAR over a small canopy: a survey compiled into pulses
(compile_lidar_survey), traced with simulate_lidar_cpu; the point cloud as
CSV, and as LAS when laspy is installed.

    python3 examples/lidar.py [--size PULSES_PER_LINE] [--out DIR]

"points" is float32 [num_returns, 8], one row per return with the columns
POINT_COLUMNS (x, y, z in m; intensity in the units of pulse_energy, the
energy the sensor_area receives; return number and count within the pulse,
counting from 1; range in m; the pulse's index).
"""
import importlib
import importlib.util
import os

import numpy as np

import _engine_cpu
from scenes import CELL, NIR, arguments, canopy, write_csv

POINT_COLUMNS = ("x", "y", "z", "intensity", "return_number", "number_of_returns", "range", "pulse")


def survey(pulses_per_line: int) -> dict:
    """A drone 15 m above the ground flying along y over the tile's centre
    line at 4 m/s, scanning +-7 degrees across the track (the tile) 20 times a second."""
    return {
        "schema_revision": 1,
        "scene_width": CELL, "scene_depth": CELL,                        # m
        "scanner": {"pulse_rate": 20.0 * pulses_per_line,               # pulses per second
                    "scan_freq": 20.0,                                  # scan lines per second
                    "scan_angle": 7.0,                                  # half-sweep, degrees
                    "optics": "oscillating", "angular_resolution": None},
        "platform": {"kind": "aircraft", "altitude": 15.0, "height": 1.5, "speed": 4.0},   # m, m, m/s
        "legs": [],
    }


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=100)
    scene = canopy(leaves=500, workflow="lidar", bands=NIR)
    compiled = _engine_cpu.compile_lidar_survey(survey(args.size))
    pulses = compiled["pulses"]                  # float32 (N, 6): origin x y z, unit direction x y z
    times = compiled["times_seconds"]            # float64 (N,), emission times
    n = len(times)
    result = _engine_cpu.simulate_lidar_cpu(
        scene, np.ascontiguousarray(pulses[:, :3]).reshape(-1), np.ascontiguousarray(pulses[:, 3:]).reshape(-1),
        times, n, beam_half_angle_rad=0.0025, beam_samples_per_dim=4, max_range=40.0)
    points = result["points"]
    print(f"{n} pulses, {result['num_returns']} returns, waveforms {result['waveform'].shape} "
          f"(pulse, range bin of 0.15 m, wavelength)")
    ground = points[:, 2] < 0.1     # the lowest range bin
    print(f"{ground.mean():.2f} of the returns come from the ground; "
          f"first returns from the canopy top at up to z = {points[:, 2].max():.2f} m")
    path = os.path.join(args.out, "points.csv")
    write_csv(path, POINT_COLUMNS, [[f"{v:.4g}" for v in row] for row in points])
    print(f"wrote {path}")
    if importlib.util.find_spec("laspy") is not None:
        laspy = importlib.import_module("laspy")
        las = laspy.create(point_format=1, file_version="1.2")
        las.header.scales = [0.001, 0.001, 0.001]
        las.x, las.y, las.z = points[:, 0], points[:, 1], points[:, 2]
        las.intensity = np.round(points[:, 3] / max(float(points[:, 3].max()), 1e-30) * 65535).astype(np.uint16)
        las.return_number = points[:, 4].astype(np.uint8)
        las.number_of_returns = points[:, 5].astype(np.uint8)
        las.gps_time = times[points[:, 7].astype(np.int64)]
        las.write(os.path.join(args.out, "points.las"))
        print("wrote points.las")


if __name__ == "__main__":
    main()
