"""Radiation field and leaf energy balance of a small canopy: shortwave
absorbed by every leaf face (run_energy_balance_multiband_cpu), then the
temperature of every leaf and of the soil (execute_energy_balance_process_cpu);
a CSV per element.

    python3 examples/energy_balance.py [--size LEAVES] [--out DIR]

Elements are the scene's triangles in global primitive order (instance by
instance, each mesh's triangles in order): here the soil's 2, then the leaves.
"""
import os

import numpy as np

import _engine_cpu
from scenes import BANDS_NM, SKY, SUN, arguments, canopy, f32, sun_direction, write_csv

def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=500)
    scene = canopy(leaves=args.size)
    sun = sun_direction()
    bands = len(BANDS_NM)
    # Radiation field: absorbed irradiance, W m-2 nm-1 here (the inputs are
    # spectral), per band and element, with the materials' own optics.
    field = _engine_cpu.run_energy_balance_multiband_cpu(
        scene, bands, n_samples=32, sun_irradiance=f32(SUN), sky_diffuse_radiance=f32(SKY),
        sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
    top, bottom, _direct_top, _direct_bottom, sunlit = field["payload"][:5]   # (bands, n) x 4 and (n,)
    area = scene.get_primitive_areas()          # m2 per element
    leaves = slice(2, None)
    for b, nm in enumerate(BANDS_NM):
        absorbed = float(((top[b] + bottom[b]) * area)[leaves].sum())
        print(f"{nm:.0f} nm: the leaves absorb {absorbed:.3f} W nm-1")
    # direct_top and direct_bottom: the sun beam as if nothing shaded the face.
    print(f"leaf area {area[leaves].sum():.2f} m2, area-weighted sunlit fraction "
          f"{(sunlit * area)[leaves].sum() / area[leaves].sum():.2f}")

    # Leaf energy balance: broadband sun 800 W m-2 and sky, soil (material 0)
    # one-sided, leaves (material 1) two-sided.
    def per_material(soil: float, leaf: float) -> np.ndarray:
        return f32([soil, leaf])

    request = {
        "primitive_material_ids": scene.get_primitive_mat_ids(),
        "material_active": np.array([1, 1], np.uint8),
        "material_initial_temperature": per_material(298.0, 298.0),     # K
        "material_emissivity": per_material(0.95, 0.97),
        "material_sidedness": per_material(1.0, 2.0),                    # faces that radiate and convect
        "material_sensible_derivative": per_material(10.0, 25.0),       # W m-2 K-1
        "material_latent_coefficient": per_material(0.005, 0.02),       # W m-2 Pa-1
        "material_ground_heat": per_material(50.0, 0.0),                # W m-2
        "material_sw_albedo": per_material(0.2, 0.3),
        "absorbed_shortwave_top": f32([]), "absorbed_shortwave_bottom": f32([]),
        "precomputed_shortwave": False,          # the process traces the shortwave itself
        "air_temperature": 298.0, "vapor_pressure": 1500.0,             # K, Pa
        "sky_lw_radiance": 100.0,                                        # W m-2 sr-1
        "sw_direct": 800.0, "sw_diffuse_radiance": 30.0,                 # W m-2, W m-2 sr-1
        "sun_dir_x": float(sun[0]), "sun_dir_y": float(sun[1]), "sun_dir_z": float(sun[2]),
        "n_samples": 16, "max_iterations": 30, "convergence_tolerance": 0.01, "damping": 0.7,
        "newton_max_iterations": 20, "newton_tolerance": 1e-4,
    }
    balance = _engine_cpu.execute_energy_balance_process_cpu(scene, request)["payload"]
    t = balance["temperature"]                   # K per element
    lit = sunlit[leaves] > 0.5
    print(f"converged {balance['converged']} after {balance['iterations']} iterations; soil {t[0]:.1f} K; "
          f"leaves {t[leaves].mean():.1f} K on average (air 298.0 K)")
    for name, group in (("sunlit", t[leaves][lit]), ("shaded", t[leaves][~lit])):
        if group.size:
            print(f"  {group.size} mostly {name} leaves: {group.mean():.1f} K")
    path = os.path.join(args.out, "elements.csv")
    header = ["element", "area_m2", "sunlit_fraction"] + [f"absorbed_{nm:.0f}nm_W_m2_nm" for nm in BANDS_NM] + \
        ["temperature_K", "net_radiation_W_m2", "sensible_W_m2", "latent_W_m2"]
    write_csv(path, header, [[u, f"{area[u]:.4f}", f"{sunlit[u]:.3f}"] +
                             [f"{top[b, u] + bottom[b, u]:.4f}" for b in range(bands)] +
                             [f"{balance[k][u]:.2f}" for k in ("temperature", "net_radiation", "sensible_heat",
                                                                "latent_heat")] for u in range(len(t))])
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
