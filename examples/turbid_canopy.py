"""A Turbid canopy over soil: a box of statistically described leaves (leaf
area index 3) standing on a periodic soil tile, taken through the radiation,
static-physiology and energy-balance stages, with what its leaves absorb,
assimilate and how warm they get per owner, then a fluorescence (SIF) image
and a thermal image of the sources those states leave.

    python3 examples/turbid_canopy.py [--module cpu|vk|cuda] [--size SAMPLES] [--out DIR]

--size is the number of leaf-area samples of the domain. Writes owner.csv
(per-owner statistics of every stage), images.csv (band means of both
images) and the pictures sif_740nm.png and thermal_11000nm.png.
"""
import math
import os
from typing import Any

import numpy as np

from scenes import (OPTICAL_NM, SIF_NM, THERMAL_NM, Engine, LeafBox, arguments, brightness_temperature, f32,
                    use_bands, write_csv, write_png)
from vorn.fingerprint import static_physiology_fingerprint

AIR_KELVIN = 298.0
ENVIRONMENT = {"co2": 400.0, "relative_humidity": 0.6, "pressure": 101325.0, "oxygen": 209.0,
               "vapor_pressure": 1500.0}   # umol mol-1, fraction, Pa, mmol mol-1, Pa
FIELD_BYTES = 10**8                          # the memory budget of a source's octree


def fluorescence_matrices() -> Any:
    """Excitation-emission matrices (SIF_NM x OPTICAL_NM, sr-1 nm-1): the
    fluorescence that a leaf's PAR bands excite, spread over a red (685 nm)
    and a far-red (740 nm) peak whose shape integrates to 1 over
    wavelength, emitted as a Lambertian radiance (1 / pi), half from each
    face; the near-infrared band excites none."""
    nm = np.asarray(SIF_NM, np.float64)

    def peak(centre: float, width: float) -> Any:
        return np.exp(-0.5 * ((nm - centre) / width) ** 2) / (width * math.sqrt(2 * math.pi))

    shape = 0.3 * peak(685.0, 10.0) + 0.7 * peak(740.0, 20.0)        # nm-1
    excited = np.array([1.0, 1.0, 1.0, 0.0])                         # the PAR bands
    half = 0.5 * np.outer(shape, excited) / math.pi
    return f32(half), f32(half)   # opposite face, same face


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=4096, modules=True)
    engine = Engine(args.module)
    canopy = LeafBox(engine, samples=args.size)
    scene, domain = canopy.scene, canopy.domain
    aggregate = engine.turbid("_aggregate_turbid_state")
    rows = []

    def record(stage: str, token: dict[str, Any], fields: dict[str, str]) -> dict[str, Any]:
        """Per-owner statistics of `fields` (name: unit) of a state, printed and kept for owner.csv."""
        (group,) = aggregate(scene, token, list(fields), "components", None)["groups"]
        for name, unit in fields.items():
            m = group["fields"][name]
            rows.append([stage, name, unit, f"{m['mean']:.5g}", f"{m['sunlit_mean']:.5g}", f"{m['shaded_mean']:.5g}"])
            print(f"  {name}: {m['mean']:.4g} {unit} (sunlit leaves {m['sunlit_mean']:.4g}, "
                  f"shaded {m['shaded_mean']:.4g})")
        return group  # type: ignore[no-any-return]

    # 1. Radiation: what every leaf-area sample absorbs as a sunlit and as a
    #    shaded leaf, and how likely it is sunlit.
    radiation = canopy.radiation()
    (owner,) = radiation["groups"]
    print(f"radiation ({args.module}): {owner['support']} samples, leaf area {owner['leaf_area']:.1f} m2, "
          f"sunlit share {owner['p_sun']:.3f} (Beer's law: {canopy_sunlit_share():.3f})")
    record("radiation", radiation["state_token"], {"absorbed_sw_direct": "W m-2", "apar": "umol m-2 s-1"})

    # 2. Static physiology at the air's temperature, with the absorbed PAR
    #    of that radiation state.
    leaves = {"formulation": 1, "vcmax25": 60.0, "jmax25": 110.0, "rd25": 1.2, "ball_berry_slope": 9.0,
              "ball_berry_intercept": 0.02, "quantum_yield": 0.01, "active": 1, "fluorescent": 1,
              "temperature_sunlit": AIR_KELVIN, "temperature_shaded": AIR_KELVIN, **ENVIRONMENT}
    physiology = engine.stage("static_physiology", scene, domain, {
        "contract_revision": 4, "workflow_revision": 1, "radiation_token": radiation["state_token"],
        "max_iterations": 100, "tolerance": 1e-4, "environment_fingerprint": static_physiology_fingerprint([leaves]),
        "owners": [leaves]})
    print("static physiology:")
    record("static_physiology", physiology["state_token"],
           {"an": "umol m-2 s-1", "gs": "mol m-2 s-1", "phi_f": "1"})

    # 3. Fluorescence: a SIF source from the physiology state, seen in the
    #    fluorescence bands.
    first, second = fluorescence_matrices()
    engine.turbid("_build_turbid_sif_source")(scene, physiology["state_token"], f32(SIF_NM), f32(OPTICAL_NM),
                                              first, second, -1.0, FIELD_BYTES)
    use_bands(scene, "sif")
    sif = engine.image(scene, spp=4)                       # W m-2 sr-1 nm-1
    use_bands(scene, "optical")

    # 4. Energy balance from the physiology state (its leaves start at the
    #    air's temperature), then a thermal source of its temperatures.
    balance = engine.stage("energy_balance", scene, domain, {
        "contract_revision": 4, "workflow_revision": 1, "source_token": physiology["state_token"],
        "air_temperature": AIR_KELVIN, "vapor_pressure": ENVIRONMENT["vapor_pressure"],
        "pressure": ENVIRONMENT["pressure"], "wind": 1.5, "sky_lw_radiance": 100.0, "rays_per_sample": 16,
        "max_depth": 16, "max_iterations": 30, "convergence_tolerance": 0.05, "damping": 0.7,
        "newton_max_iterations": 20, "newton_tolerance": 1e-3,
        "owners": [{"transport_medium_id": 0, "transport_instance_id": canopy.hull, "active": 1, "emissivity": 0.98,
                    "sidedness": 2.0, "leaf_width": 0.05, "stomata_sides": 1.0, "sensible_derivative": 25.0,
                    "latent_coefficient": 0.02, "ground_heat": 0.0, "ground_heat_fraction": 0.0}]})
    print(f"energy balance: converged {balance['converged']} after {balance['iterations']} iterations")
    record("energy_balance", balance["state_token"],
           {"temperature": "K", "sensible_heat": "W m-2", "latent_heat": "W m-2", "emitted_longwave": "W m-2"})
    engine.turbid("_build_turbid_thermal_source")(scene, balance["state_token"], f32(THERMAL_NM), f32([0.98]),
                                                  FIELD_BYTES)
    use_bands(scene, "thermal")
    thermal = engine.image(scene, spp=4)                   # W m-2 sr-1 nm-1
    kelvin = brightness_temperature(thermal, THERMAL_NM)

    images = []
    for b, nm in enumerate(SIF_NM):
        images.append(["sif", f"{nm:.0f}", "W m-2 sr-1 nm-1", f"{sif[..., b].mean():.5g}"])
    for b, nm in enumerate(THERMAL_NM):
        images.append(["thermal", f"{nm:.0f}", "K", f"{brightness_temperature(thermal[..., b].mean(), nm):.5g}"])
    print("SIF at " + ", ".join(f"{nm:.0f} nm {sif[..., b].mean() * 1e3:.3f}" for b, nm in enumerate(SIF_NM))
          + " mW m-2 sr-1 nm-1")
    print("brightness temperature at " + ", ".join(f"{nm / 1000:.1f} um {kelvin[..., b].mean():.2f} K"
                                                   for b, nm in enumerate(THERMAL_NM)))
    write_csv(os.path.join(args.out, "owner.csv"), ["stage", "field", "unit", "mean", "sunlit_mean", "shaded_mean"],
              rows)
    write_csv(os.path.join(args.out, "images.csv"), ["image", "band_nm", "unit", "mean"], images)
    far_red = sif[..., SIF_NM.index(740.0)]
    write_png(os.path.join(args.out, "sif_740nm.png"), (far_red / max(float(far_red.max()), 1e-30))[::-1])
    t = kelvin[..., THERMAL_NM.index(11000.0)]
    span = max(float(t.max() - t.min()), 0.1)
    write_png(os.path.join(args.out, "thermal_11000nm.png"), ((t - t.min()) / span)[::-1])
    print(f"wrote {args.out}")


def canopy_sunlit_share() -> float:
    """The leaf-area mean sunlit probability of a layer of spherical leaves
    (G = 1/2) of leaf area index L under a sun at zenith theta:
    (1 - exp(-G L / mu)) / (G L / mu)."""
    from scenes import BOX_TOP, LEAF_AREA_DENSITY, SUN_ZENITH
    k = 0.5 * LEAF_AREA_DENSITY * BOX_TOP / math.cos(math.radians(SUN_ZENITH))
    return (1.0 - math.exp(-k)) / k


if __name__ == "__main__":
    main()
