"""Flux map of a small canopy (simulate_flux_cpu): the power of sun and sky
photons at their first interaction, per horizontal cell, as irradiance
(W m-2 nm-1) in a CSV and a PNG.

    python3 examples/flux_map.py [--size CELLS_PER_SIDE] [--out DIR]

The maps hold power per cell and band, in W (per nm for spectral inputs),
arranged [ny, nx, band] with row iy = 0 at y = 0; dividing by the cell area
gives irradiance. max_bounces=1 keeps each photon's first interaction only
(on a leaf or on the soil): the light that reaches the canopy's surfaces
from above.
"""
import math
import os

import numpy as np

import _engine_cpu
from scenes import BANDS_NM, CELL, SKY, SUN, SUN_ZENITH, arguments, canopy, write_csv, write_png


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=24)
    n = args.size
    scene = canopy(leaves=500)
    bands = len(BANDS_NM)
    result = _engine_cpu.simulate_flux_cpu(scene, nx=n, ny=n, num_photons=400 * n * n, num_bands=bands,
                                           prob_sun=0.8, max_bounces=1, decompose=True)
    cell_area = (CELL / n) ** 2
    down = result["downwelling"] / cell_area            # (ny, nx, bands), W m-2 nm-1
    direct = result["downwelling_direct"] / cell_area
    diffuse = result["downwelling_diffuse"] / cell_area
    # Everything that enters the tile is intercepted once: the map averages
    # to the irradiance on a horizontal plane above the canopy.
    above = np.asarray(SUN) * math.cos(math.radians(SUN_ZENITH)) + math.pi * np.asarray(SKY)
    for b, nm in enumerate(BANDS_NM):
        print(f"{nm:.0f} nm: mean {down[..., b].mean():.4f} W m-2 nm-1 (sun {direct[..., b].mean():.4f}, "
              f"sky {diffuse[..., b].mean():.4f}); above the canopy {above[b]:.4f}")
    path = os.path.join(args.out, "flux_550nm.csv")
    write_csv(path, ["iy", "ix", "x_m", "y_m", "downwelling_W_m2_nm"],
              [[iy, ix, f"{(ix + 0.5) * CELL / n:.3f}", f"{(iy + 0.5) * CELL / n:.3f}", f"{down[iy, ix, 1]:.5f}"]
               for iy in range(n) for ix in range(n)])
    # Picture: north (large y) up, so the last row of the map goes first.
    picture = down[::-1, :, 1] / max(float(down[..., 1].max()), 1e-12)
    write_png(os.path.join(args.out, "flux_550nm.png"), np.kron(picture, np.ones((8, 8))))
    print(f"wrote {path} and flux_550nm.png")


if __name__ == "__main__":
    main()
