"""Bidirectional reflectance factors of a small canopy in the solar principal
plane (simulate_brf_cpu): a CSV table of view zenith angle against the
reflectance factor per band, and the same as a picture (one row per band).

    python3 examples/brf.py [--size PHOTONS_PER_DIRECTION] [--out DIR]

simulate_brf_cpu returns a radiant quantity, not a reflectance: per direction
and band, brf = mean radiance over the footprint x footprint area x cos(view
zenith). The footprint is the periodic tile (set_repetitive). With only the
sun lighting the scene, the reflectance factor is

    R = pi x brf / (footprint area x cos(view zenith) x E_sun x cos(sun zenith))

E_sun being the sun irradiance on a plane normal to the beam (the spectral
table's sun block).
"""
import math
import os

import numpy as np

import _engine_cpu
from scenes import BANDS_NM, CELL, SUN, SUN_ZENITH, arguments, canopy, write_csv, write_png


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=16384)
    scene = canopy(leaves=500, sky=False)
    view_zeniths = np.arange(-60, 61, 15)   # degrees; negative: the back-scattering side (towards the sun)
    directions = np.array([[-math.sin(math.radians(v)), 0.0, math.cos(math.radians(v))] for v in view_zeniths],
                          np.float32)
    # The directions go in flat: (3 N,) float32, x y z per direction, pointing from the scene to the sensor.
    result = _engine_cpu.simulate_brf_cpu(scene, directions.reshape(-1), num_photons=args.size * len(view_zeniths))
    brf = result["brf"].astype(np.float64)     # (directions, bands)
    cos_v = directions[:, 2:3].astype(np.float64)
    incident = np.asarray(SUN) * math.cos(math.radians(SUN_ZENITH))
    reflectance = math.pi * brf / (CELL * CELL * cos_v * incident)
    header = ["view_zenith_deg"] + [f"R_{nm:.0f}nm" for nm in BANDS_NM]
    rows = [[int(v)] + [f"{r:.4f}" for r in row] for v, row in zip(view_zeniths, reflectance)]
    path = os.path.join(args.out, "brf.csv")
    write_csv(path, header, rows)
    for row in [header] + rows:
        print("  ".join(f"{str(x):>15}" for x in row))
    # One row per band, one column per view angle, brightness = R / max R.
    picture = np.repeat(np.repeat(reflectance.T / reflectance.max(), 24, axis=0), 24, axis=1)
    write_png(os.path.join(args.out, "brf.png"), picture)
    print(f"wrote {path} and brf.png")


if __name__ == "__main__":
    main()
