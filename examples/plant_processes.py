"""Photosynthesis of a small canopy: shortwave absorbed per leaf
(run_energy_balance_multiband_cpu), absorbed PAR in photons
(extract_absorbed_par_cpu), then net assimilation and stomatal conductance of
every leaf (solve_physiology_cpu); a CSV per leaf and the canopy total.

    python3 examples/plant_processes.py [--size LEAVES] [--out DIR]

The radiation field is run with band-integrated inputs (W m-2 per band, here
three 100 nm PAR bands and one NIR band), so that its absorbed values are W m-2
per band: extract_absorbed_par_cpu converts each band at its wavelength into
umol photons m-2 s-1 and sums the bands from 400 to 700 nm.
"""
import os

import numpy as np

import _engine_cpu
from scenes import BANDS_NM, SKY, SUN, arguments, canopy, f32, sun_direction, write_csv

F = np.float32
BAND_WIDTH_NM = 100.0


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=500)
    scene = canopy(leaves=args.size, workflow="optical_surface")
    sun = sun_direction()
    bands = len(BANDS_NM)
    field = _engine_cpu.run_energy_balance_multiband_cpu(
        scene, bands, n_samples=32, sun_irradiance=f32(SUN) * BAND_WIDTH_NM,
        sky_diffuse_radiance=f32(SKY) * BAND_WIDTH_NM,
        sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
    top, bottom, direct_top, _direct_bottom, sunlit = field["payload"][:5]   # (bands, n) and (n,)
    n = sunlit.size
    # Requests take element-major arrays: (elements, bands).
    par_request = {
        "absorbed_top": np.ascontiguousarray(top.T), "absorbed_bottom": np.ascontiguousarray(bottom.T),
        "absorbed_direct": np.ascontiguousarray(direct_top.T),
        "wavelengths": f32(BANDS_NM),                                     # nm, one per band
        "sunlit_fraction": sunlit,
        "material_ids": scene.get_primitive_mat_ids(),                  # per element, -1 for none
        "material_active": np.array([0, 1], np.uint8),                            # soil, leaves
        "absorption_driver_fraction": np.ones((2, bands), F),           # share that drives photosynthesis
    }
    apar = _engine_cpu.extract_absorbed_par_cpu(scene, par_request)["payload"]["apar"]   # umol m-2 s-1
    leaves = np.flatnonzero(scene.get_primitive_mat_ids() == 1)
    m = leaves.size

    def each(value: float) -> np.ndarray:
        return np.full(m, value, F)

    physiology = {
        "apar": apar[leaves, None].astype(F),    # (leaves, 1): summed over its columns
        "temperature": each(298.15), "co2": each(400.0),                # K, umol mol-1
        "relative_humidity": each(0.6), "vpd": each(1000.0),            # 0..1, Pa
        "pressure": each(101325.0), "wind": each(1.0),                  # Pa, m s-1
        "vcmax25": each(60.0), "jmax25": each(110.0), "rd25": each(1.2),   # umol m-2 s-1 at 25 C
        "ball_berry_slope": each(9.0), "ball_berry_intercept": each(0.02),  # -, mol m-2 s-1
        "quantum_yield": each(0.01),
        "max_iterations": 100, "tolerance": 1e-4,
    }
    leaf = _engine_cpu.solve_physiology_cpu(scene, physiology)["payload"]
    area = scene.get_primitive_areas()[leaves]
    print(f"{m} leaves: APAR {apar[leaves].min():.0f} to {apar[leaves].max():.0f} umol m-2 s-1; "
          f"net assimilation {leaf['an'].min():.1f} to {leaf['an'].max():.1f} umol m-2 s-1; "
          f"{int(leaf['converged'].sum())} converged")
    print(f"canopy net assimilation {float((leaf['an'] * area).sum()):.1f} umol s-1 "
          f"over {float(area.sum()):.2f} m2 of leaves")
    path = os.path.join(args.out, "leaves.csv")
    write_csv(path, ["element", "area_m2", "sunlit_fraction", "apar_umol_m2_s", "an_umol_m2_s", "gs_mol_m2_s",
                     "ci_umol_mol"],
              [[int(e), f"{area[i]:.4f}", f"{sunlit[e]:.3f}", f"{apar[e]:.1f}", f"{leaf['an'][i]:.3f}",
                f"{leaf['gs'][i]:.4f}", f"{leaf['ci'][i]:.1f}"] for i, e in enumerate(leaves)])
    print(f"wrote {path} ({n} elements in the scene)")


if __name__ == "__main__":
    main()
