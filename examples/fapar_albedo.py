"""Forward photon run over a small canopy (simulate_forward_cpu): the fAPAR
profile per layer (CSV and a bar chart PNG), the soil absorption and the
albedo per band.

    python3 examples/fapar_albedo.py [--size PHOTONS] [--out DIR]

The run books absorbed power in watts per band (per nm for spectral inputs):
summed over the tile, not divided by area or by the incident power. Here only
the sun lights the scene, so the incident power per band is
E_sun x cos(sun zenith) x tile area, and every fraction below divides by it.
"""
import math
import os
import sys

import numpy as np

import _engine_cpu
from scenes import BANDS_NM, CELL, SUN, SUN_ZENITH, arguments, bar_chart, canopy, write_csv, write_png


def report(done: int, total: int, elapsed_ms: float) -> None:
    print(f"\r  {done}/{total} photons, {elapsed_ms / 1000:.1f} s", end="", file=sys.stderr)


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=100000)
    scene = canopy(leaves=500, sky=False)
    layer_heights = np.linspace(0.0, 1.6, 9, dtype=np.float32)     # layer boundaries in z, m (8 layers)
    bands = len(BANDS_NM)
    result = _engine_cpu.simulate_forward_cpu(
        scene, nx=1, ny=1, layer_heights=layer_heights, num_photons=args.size, num_bands=bands,
        brf_directions=np.array([0.0, 0.0, 1.0], np.float32), num_brf_dirs=1,   # one direction: albedo is booked
        prob_sun=1.0, terrain_instance_id=0, progress=report)
    print(file=sys.stderr)
    incident = np.asarray(SUN) * math.cos(math.radians(SUN_ZENITH)) * CELL * CELL   # W per band
    grid = result["grid"].astype(np.float64)          # (layers, ny, nx, bands), absorbed W
    absorbed_per_layer = grid.sum(axis=(1, 2)) / incident   # (layers, bands)
    par = [i for i, nm in enumerate(BANDS_NM) if 400.0 <= nm <= 700.0]
    fapar = absorbed_per_layer[:, par].mean(axis=1)
    rows = [[f"{layer_heights[j]:.2f}", f"{layer_heights[j + 1]:.2f}", f"{fapar[j]:.4f}"] for j in range(len(fapar))]
    write_csv(os.path.join(args.out, "fapar_profile.csv"), ["z_bottom_m", "z_top_m", "fapar"], rows)
    # Top layer first, as the canopy stands.
    write_png(os.path.join(args.out, "fapar_profile.png"), bar_chart(fapar[::-1]))
    print(f"canopy fAPAR {fapar.sum():.3f} (per layer, bottom to top: {np.round(fapar, 3).tolist()})")
    soil = result["terrain"] / incident
    albedo = result["albedo"] / incident
    for b, nm in enumerate(BANDS_NM):
        canopy_absorbed = absorbed_per_layer[:, b].sum()
        print(f"{nm:.0f} nm: canopy absorbs {canopy_absorbed:.3f}, soil {soil[b]:.3f}, albedo {albedo[b]:.3f} "
              f"(sum {canopy_absorbed + soil[b] + albedo[b]:.3f})")
    print(f"wrote fapar_profile.csv and fapar_profile.png to {args.out}")


if __name__ == "__main__":
    main()
