"""The joint thermo-physiology solve of a Turbid canopy over soil: the
temperatures, photosynthesis and fluorescence yield of the canopy's leaves
and the soil's temperature, solved together with the longwave they exchange,
then a thermal image of what the solve published.

    python3 examples/joint_solve.py [--module cpu|vk|cuda] [--size SAMPLES] [--out DIR]

--size is the number of leaf-area samples of the domain. Writes
elements.csv (one row per element of the solve) and thermal_11000nm.png.
The canopy is examples/turbid_canopy.py's: a box of spherical leaves of leaf
area index 3 standing on soil.
"""
import math
import os
from typing import Any

import numpy as np

from scenes import (BOX_TOP, CELL, LEAF_AREA_DENSITY, OPTICAL_NM, SUN_ZENITH, TABLES, THERMAL_NM, Engine, LeafBox,
                    arguments, brightness_temperature, f32, use_bands, write_csv, write_png)
from vorn.fingerprint import joint_environment_fingerprint

NO_ROW = 4294967295            # farquhar_indices of an element without photosynthesis
MESH, TURBID, TERRAIN = 0, 1, 2                      # representation_codes
HELD, ENERGY_BALANCE, FARQUHAR = 0, 1, 3             # mode_codes
MICROCLIMATE = {"air_temperature": 298.0, "co2": 400.0, "relative_humidity": 0.6, "pressure": 101325.0,
                "oxygen": 209.0, "wind_speed": 1.5}  # K, umol mol-1, fraction, Pa, mmol mol-1, m s-1
VAPOR_PRESSURE = 1500.0                              # Pa
SIGMA = 5.670374419e-8


def soil_shortwave(engine: Engine, canopy: LeafBox, photons: int) -> tuple[float, float, float]:
    """(sunlit fraction, shortwave absorbed by sunlit and by shaded soil in
    W m-2): the soil's absorption of a forward photon run, split by the gap
    fraction towards the sun (spherical leaves, G = 1/2) and the sun beam
    the soil absorbs where nothing shades it."""
    table = TABLES["optical"]
    absorbed = float(engine.terrain_absorption(canopy.scene, len(OPTICAL_NM), photons, canopy.soil).sum())
    absorbed /= CELL * CELL
    mu = math.cos(math.radians(SUN_ZENITH))
    sunlit = math.exp(-0.5 * LEAF_AREA_DENSITY * BOX_TOP / mu)
    beam = sum(e * mu * (1.0 - r) for e, r in zip(table[4], table[0]))
    shaded = max(absorbed - sunlit * beam, 0.0)
    return sunlit, shaded + beam, shaded


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=4096, modules=True)
    engine = Engine(args.module)
    canopy = LeafBox(engine, samples=args.size)
    scene = canopy.scene

    # The domain must hold a radiation state: the solve takes each owner's
    # absorbed shortwave and PAR, sunlit and shaded, from the request, here
    # from that state's per-owner statistics.
    radiation = canopy.radiation()
    (owner,) = engine.turbid("_aggregate_turbid_state")(scene, radiation["state_token"],
                                                        ["absorbed_sw_direct", "apar"], "components", None)["groups"]
    sw, apar = owner["fields"]["absorbed_sw_direct"], owner["fields"]["apar"]
    soil_sunlit, soil_sw_sunlit, soil_sw_shaded = soil_shortwave(engine, canopy, photons=40 * args.size)

    # Element 0: the soil, as terrain in energy balance; element 1: the
    # canopy's one owner, in energy balance with photosynthesis.
    elements: list[dict[str, Any]] = [
        dict(representation=TERRAIN, mode=ENERGY_BALANCE, local_index=0, farquhar_index=NO_ROW, domain_id=0,
             owner_id=0, medium=-1, instance=-1, area=CELL * CELL, sunlit_fraction=soil_sunlit, emissivity=0.95,
             sidedness=1.0, sensible_derivative=12.0, latent_coefficient=0.004, ground_heat_fraction=0.3,
             sw_sunlit=soil_sw_sunlit, sw_shaded=soil_sw_shaded, apar_sunlit=0.0, apar_shaded=0.0,
             vcmax25=0.0, jmax25=0.0, rd25=0.0, slope=0.0, intercept=0.0, quantum_yield=0.0, formulation=0),
        dict(representation=TURBID, mode=FARQUHAR, local_index=0, farquhar_index=0, domain_id=canopy.domain,
             owner_id=1, medium=0, instance=canopy.hull, area=owner["leaf_area"], sunlit_fraction=owner["p_sun"],
             emissivity=0.98, sidedness=2.0, sensible_derivative=0.0, latent_coefficient=0.0,
             ground_heat_fraction=0.0, sw_sunlit=sw["sunlit_mean"], sw_shaded=sw["shaded_mean"],
             apar_sunlit=apar["sunlit_mean"], apar_shaded=apar["shaded_mean"], vcmax25=60.0, jmax25=110.0,
             rd25=1.2, slope=9.0, intercept=0.02, quantum_yield=0.01, formulation=1),
    ]

    def column(key: str, dtype: Any) -> Any:
        return np.array([e[key] for e in elements], dtype)

    def blend(sunlit: str, shaded: str) -> Any:
        f = column("sunlit_fraction", np.float32)
        return f * column(sunlit, np.float32) + (1 - f) * column(shaded, np.float32)

    air = MICROCLIMATE["air_temperature"]
    n = len(elements)
    soil_primitives = scene.get_instance_primitive_offsets()[canopy.soil] + np.arange(2)
    request = {
        "stable_ids": np.arange(1, n + 1, dtype=np.uint64), "representation_codes": column("representation", np.uint8),
        "mode_codes": column("mode", np.uint8), "local_indices": column("local_index", np.uint32),
        "farquhar_indices": column("farquhar_index", np.uint32), "areas": column("area", np.float32),
        "dynamic": np.ones(n, np.uint8), "domain_ids": column("domain_id", np.uint64),
        "owner_ids": column("owner_id", np.uint64), "transport_medium_ids": column("medium", np.int32),
        "transport_instance_ids": column("instance", np.int32),
        "terrain_primitive_indices": soil_primitives.astype(np.uint32),
        "initial_temperature": np.full(n, air, np.float32), "initial_temperature_sunlit": np.full(n, air, np.float32),
        "initial_temperature_shaded": np.full(n, air, np.float32),
        "sunlit_fraction": column("sunlit_fraction", np.float32), "emissivity": column("emissivity", np.float32),
        "sidedness": column("sidedness", np.float32), "sensible_derivative": column("sensible_derivative", np.float32),
        "latent_coefficient": column("latent_coefficient", np.float32), "ground_heat": np.zeros(n, np.float32),
        "ground_heat_fraction": column("ground_heat_fraction", np.float32),
        "absorbed_shortwave": blend("sw_sunlit", "sw_shaded"), "absorbed_shortwave_sunlit": column("sw_sunlit", np.float32),
        "absorbed_shortwave_shaded": column("sw_shaded", np.float32), "apar": blend("apar_sunlit", "apar_shaded"),
        "apar_sunlit": column("apar_sunlit", np.float32), "apar_shaded": column("apar_shaded", np.float32),
        "leaf_width": np.full(n, 0.05, np.float32), "stomata_sides": np.ones(n, np.float32),
        "aerodynamic_resistance": np.zeros(n, np.float32), "vcmax25": column("vcmax25", np.float32),
        "jmax25": column("jmax25", np.float32), "rd25": column("rd25", np.float32),
        "ball_berry_slope": column("slope", np.float32), "ball_berry_intercept": column("intercept", np.float32),
        "quantum_yield": column("quantum_yield", np.float32), "formulation": column("formulation", np.uint8),
        "max_iterations": 40, "convergence_tolerance": 0.05, "energy_tolerance": 1.0, "physiology_tolerance": 0.01,
        "damping": 0.7, "microclimate": MICROCLIMATE, "vapor_pressure": VAPOR_PRESSURE,
        "sky_lw_radiance": SIGMA * 270.0 ** 4 / math.pi,   # a sky radiating as a black body at 270 K
        "rays_per_element": 16, "max_depth": 8,
    }
    request["environment_fingerprint"] = joint_environment_fingerprint(
        MICROCLIMATE, VAPOR_PRESSURE, request["mode_codes"], request["formulation"])
    result = engine.joint(scene, request)
    print(f"joint solve ({args.module}): converged {result['converged']} after {result['iterations']} passes, "
          f"largest last change {result['max_temperature_change']:.3g} K")
    names = ["soil", "canopy"]
    for i, name in enumerate(names):
        print(f"  {name}: {result['temperature'][i]:.2f} K (sunlit {result['temperature_sunlit'][i]:.2f}, "
              f"shaded {result['temperature_shaded'][i]:.2f}), net radiation {result['net_radiation'][i]:.1f}, "
              f"sensible {result['sensible_heat'][i]:.1f}, latent {result['latent_heat'][i]:.1f} W m-2"
              + (f"; An {result['an'][i]:.2f} umol m-2 s-1, gs {result['gs'][i]:.3f} mol m-2 s-1, "
                 f"phi_f {result['phi_f'][i]:.4f}" if result["formulation"][i] != 255 else ""))

    # What the solve published, seen by a thermal camera.
    use_bands(scene, "thermal")
    kelvin = brightness_temperature(engine.image(scene, spp=4), THERMAL_NM)
    print("brightness temperature at " + ", ".join(f"{nm / 1000:.1f} um {kelvin[..., b].mean():.2f} K"
                                                   for b, nm in enumerate(THERMAL_NM)))
    keys = ["temperature", "temperature_sunlit", "temperature_shaded", "sunlit_fraction", "absorbed_shortwave",
            "absorbed_longwave", "emitted_longwave", "net_radiation", "sensible_heat", "latent_heat", "an", "gs",
            "phi_f"]
    write_csv(os.path.join(args.out, "elements.csv"), ["element"] + keys,
              [[names[i]] + [f"{float(result[k][i]):.5g}" for k in keys] for i in range(n)])
    t = kelvin[..., THERMAL_NM.index(11000.0)]
    span = max(float(t.max() - t.min()), 0.1)
    write_png(os.path.join(args.out, "thermal_11000nm.png"), ((t - t.min()) / span)[::-1])
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
