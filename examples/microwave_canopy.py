"""L-band radiometry and radar of a canopy over soil: a vegetation layer
(its hull, a box 2.5 m high) standing on a moist soil plane, with trunks
among it; the brightness temperatures (K, H, V and the Stokes U, V) at nadir
and 40 degrees, and the backscatter sigma0 (linear, HH, HV, VH, VV).

    python3 examples/microwave_canopy.py [--module vk|cuda] [--size SAMPLES] [--out DIR]

--size is the number of samples per pixel (CUDA) or per ray (Vulkan).
_engine_cuda renders images through its sensor (simulate_microwave,
simulate_active_microwave); its active run models single-bounce soil and
trunk backscatter and refuses vegetation, so its radar image is of the
scene without the canopy layer. _engine_vk traces the caller's rays
(run_microwave_wavefront) with the soil and trunk tables filled from the
module's models, canopy included in both modes, the radar's first order
with the ground's specular reflection and the trunk-ground double bounce
(dihedral_tables). Writes microwave.csv.
"""
import argparse
import math
import os
import tempfile
from typing import Any

import numpy as np

from scenes import engine_data_directory, f32, write_csv

L_BAND = 1.4e9        # Hz, the radiometer
P_BAND = 4.35e8       # Hz, the radar
AIR_KELVIN = 290.0
ATM_TAU = 0.01        # nadir optical depth of the atmosphere
HEIGHT = 2.5          # m, the canopy layer
# sand, clay (fractions), volumetric moisture, roughness H, N_V, N_H,
# polarisation mixing Q, surface and deep temperature (K), permittivity
# model (0 Mironov-type), RMS height (m), unused
SOIL = f32([0.3, 0.2, 0.25, 0.2, 1.0, 1.0, 0.05, 293.0, 290.0, 0.0, 0.02, 0.0])
# extinction H (1/m), single-scattering albedo, temperature (K), three
# reserved, extinction V (1/m), extinction of the coherent U, V terms (1/m)
VEGETATION = f32([0.12, 0.08, 294.0, 0.0, 0.0, 0.0, 0.16, 0.14])
# radius, length (m), gravimetric wood moisture, temperature (K), axis x, y, z
TRUNK = f32([0.15, 6.0, 0.5, 292.0, 0.0, 0.0, 1.0])
TRUNKS = [(-6.0, -6.0), (6.0, 5.0), (-5.0, 7.0)]   # m, away from the views' centres


def mueller_table(cti: int = 4, cts: int = 8, dphi: int = 8) -> tuple[Any, Any, Any]:
    """A forward-scattering, depolarising phase matrix over the cosine and
    azimuth bins, normalised so that unpolarised light keeps its power on
    average over the sphere, and its sampling CDFs (which follow it)."""
    mu_i = -1 + (np.arange(cti) + 0.5) * 2 / cti
    mu_s = -1 + (np.arange(cts) + 0.5) * 2 / cts
    phi = (np.arange(dphi) + 0.5) * 2 * math.pi / dphi
    shape = 1 + 0.5 * mu_i[:, None, None] * mu_s[None, :, None] + 0.3 * np.cos(phi)[None, None, :]
    polar = np.array([[0.8, 0.2, 0, 0], [0.2, 0.8, 0, 0], [0, 0, 0.6, 0], [0, 0, 0, 0.6]])
    table = f32(shape[..., None, None] * polar)
    cells = np.cumsum(shape, axis=2)
    rows = np.cumsum(shape.sum(axis=2), axis=1)
    return table, f32(rows / rows[:, -1:]), f32(cells / cells[..., -1:])


def coherent_reflectivity(module: Any, frequency: float, soil: Any, cosines: Any, hallikainen: bool = False) -> Any:
    """The soil's specular reflectivity [H, V] per cosine, as a radar sees
    it: the smooth surface's Fresnel reflectivity times the coherent loss of
    its roughness exp(-(2 k0 s cos)^2), s the RMS height (soil value 10)."""
    k0 = 2 * math.pi * frequency / 2.998e8
    loss = np.exp(-(2 * k0 * float(soil[10]) * np.asarray(cosines, np.float64)) ** 2)
    smooth = module._evaluate_microwave_soil_reflectivity(frequency, soil, cosines, allow_hallikainen=hallikainen)
    return f32(smooth * loss[:, None])


def dihedral_tables(module: Any, frequency: float, soil: Any, trunk: Any, entries: int) -> tuple[Any, Any]:
    """The trunk-ground double bounce of run_microwave_wavefront for a
    vertical trunk on level soil: trunk_dihedral_scattering (65792 [HH, VV]
    rows at the cosines e / 65791 between a ray and the trunk's axis: the
    double bounce over the ground's coherent reflectivity) and the soil's
    dihedral_ground_table (that reflectivity on the response grid)."""
    c = np.linspace(0.0, 1.0, 65792)
    s = np.sqrt(1.0 - c * c)
    zero = np.zeros_like(c)
    to_trunk = f32(np.column_stack([s, zero, -c]))    # down onto the trunk's side
    to_ground = f32(np.column_stack([-s, zero, -c]))  # its specular cone, turned back towards the ground
    up = f32(np.tile([0.0, 0.0, 1.0], (len(c), 1)))
    bounce = module._evaluate_microwave_trunk_ground(frequency, soil, trunk, to_trunk, to_ground, up)
    ground = coherent_reflectivity(module, frequency, soil, f32(c), hallikainen=True)
    dihedral = f32(bounce / np.maximum(ground, 1e-30))
    grid = np.linspace(0.0, 1.0, entries).astype(np.float32)
    return dihedral, coherent_reflectivity(module, frequency, soil, grid, hallikainen=True)


def box(lo: tuple[float, float, float], hi: tuple[float, float, float]) -> tuple[Any, Any]:
    """A closed box: 8 corners and 12 outward triangles."""
    v = f32([[(lo, hi)[x][0], (lo, hi)[y][1], (lo, hi)[z][2]] for z in (0, 1) for y in (0, 1) for x in (0, 1)])
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    return v, np.array([t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))], np.int32)


def build(scene: Any, canopy: bool = True) -> Any:
    """Material 0 the soil plane, 1 the canopy's hull, 2 the trunks."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(f32([0.3]))
    for _ in range(3):
        scene.add_material(14, 0, surface_id="surface.lambertian")
    h = 200.0
    ground = f32([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]])
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    scene.add_instance(scene.add_mesh(ground, np.tile(f32([0, 0, 1]), (4, 1)), quad, 0), 0.0, 0.0, 0.0)
    no_normals = np.zeros((0, 3), np.float32)
    if canopy:
        v, t = box((-15, -15, 0), (15, 15, HEIGHT))
        scene.add_instance(scene.add_mesh(v, no_normals, t, 1), 0.0, 0.0, 0.0)
    r = float(TRUNK[0])
    for x, y in TRUNKS:
        v, t = box((x - r, y - r, 0), (x + r, y + r, float(TRUNK[1])))
        scene.add_instance(scene.add_mesh(v, no_normals, t, 2), 0.0, 0.0, 0.0)
    return scene


def view(deg: float, height: float = 30.0) -> tuple[list[float], Any]:
    """An orthographic sensor's transform looking at the origin from
    `height`, `deg` off nadir towards +y, and its direction."""
    a = math.radians(deg)
    xf = [1, 0, 0, 0, 0, math.cos(a), -math.sin(a), -height * math.tan(a), 0, math.sin(a), math.cos(a), height,
          0, 0, 0, 1]
    return xf, np.array([0.0, math.sin(a), -math.cos(a)])


def run_cuda(samples: int) -> list[list[object]]:
    import _engine_cuda
    context = _engine_cuda.OptiXContext()
    sim = _engine_cuda.Simulator(context, engine_data_directory(_engine_cuda.__file__, "programs") + os.sep)
    materials: dict[str, Any] = dict(mw_soil_params=SOIL[None, :], mw_veg_params=VEGETATION[None, :],
                     mw_trunk_params=TRUNK[None, :], material_map=np.array([0, 1, 2], np.int32))
    rows: list[list[object]] = []
    for deg in (0.0, 40.0):
        xf, _ = view(deg)
        scene = build(_engine_cuda.SceneManager(context))
        scene.set_sensor(0, 4, 4, 8.0, 8.0, f32(xf))     # 4 x 4 pixels over 8 m x 8 m
        scene.build()
        image = sim.simulate_microwave(scene, frequency=L_BAND, n_channels=4, spp=samples, max_depth=16,
                                       air_temperature=AIR_KELVIN, atm_tau=ATM_TAU,
                                       mw_veg_mueller_luts=[mueller_table()], **materials)["payload"]
        rows.append(["cuda", "passive", deg, *np.round(image.reshape(-1, 4).mean(axis=0), 3)])
        # The radar image of the scene without its canopy layer: soil and trunks, single bounce.
        bare = build(_engine_cuda.SceneManager(context), canopy=False)
        bare.set_sensor(0, 4, 4, 8.0, 8.0, f32(xf))
        bare.build()
        sigma = sim.simulate_active_microwave(bare, frequency=P_BAND, n_channels=4, spp=samples,
                                              mw_soil_params=SOIL[None, :], mw_trunk_params=TRUNK[None, :],
                                              material_map=np.array([0, -1, 1], np.int32))["payload"]
        rows.append(["cuda", "active (no canopy)", deg, *np.round(sigma.reshape(-1, 4).mean(axis=0), 6)])
    return rows


def run_vk(samples: int) -> list[list[object]]:
    import _engine_vk
    context = _engine_vk.VulkanContext()
    shader = os.path.join(engine_data_directory(_engine_vk.__file__, "shaders"), "trace_closest.spv")
    scene = build(_engine_vk.VulkanSceneManager(context, shader))
    scene.set_thermal_mode(False, [905.0])
    scene.build()
    r = 201
    grid = np.linspace(0.0, 1.0, r).astype(np.float32)
    table, cdf_cts, cdf_dphi = mueller_table()
    rows: list[list[object]] = []
    # The soil's tables: its emission and reflectivity for the radiometer,
    # its backscatter and specular reflectivity for the radar, and the
    # trunk-ground double bounce.
    passive_soil = _engine_vk._evaluate_microwave_soil(L_BAND, SOIL, grid)
    active_soil = _engine_vk._evaluate_microwave_soil(P_BAND, SOIL, grid, active=True)
    smooth_soil = coherent_reflectivity(_engine_vk, P_BAND, SOIL, grid)
    dihedral, dihedral_ground = dihedral_tables(_engine_vk, P_BAND, SOIL, TRUNK, r)
    for active in (False, True):
        # The trunk's table: its emission and reflectivity (passive) or its
        # backscatter per ray by the cosine to its axis (active).
        trunk = _engine_vk._evaluate_microwave_trunk(P_BAND if active else L_BAND, TRUNK, grid, active=active)
        for deg in (0.0, 40.0):
            _, d = view(deg)
            # 16 rays over the middle 8 m x 8 m, each averaging `samples` paths (directions' w).
            xy = [(x, y) for x in np.linspace(-3, 3, 4) for y in np.linspace(-3, 3, 4)]
            origins = f32([[x, y - 30.0 * math.tan(math.radians(deg)), 30.0, 1.0] for x, y in xy])
            directions = np.tile(f32([*d, samples]), (len(xy), 1))
            values = scene.run_microwave_wavefront(
                active, 16, AIR_KELVIN, ATM_TAU, 1, 1, 1, r, origins, directions, np.array([0, 1, 2], np.int32),
                passive_soil.ravel(), active_soil.ravel(), smooth_soil.ravel(), VEGETATION,
                np.append(TRUNK, f32(0)), trunk.ravel(), dihedral.ravel(), dihedral_ground.ravel(),
                np.array([0, table.size, 0, cdf_cts.size, 0, cdf_dphi.size, table.shape[0], 0,
                           0, 0, 0, 0, 0, 0, 0, 0], np.uint32),
                table.ravel(), cdf_cts.ravel(), cdf_dphi.ravel())
            mean = values.astype(np.float64).mean(axis=0)
            rows.append(["vk", "active" if active else "passive", deg, *np.round(mean, 6 if active else 3)])
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=64, help="samples per pixel or ray (default 64)")
    parser.add_argument("--module", choices=("vk", "cuda"), default="cuda",
                        help="engine module: _engine_vk or _engine_cuda (default cuda)")
    parser.add_argument("--out", default=None, help="output directory (default: a new temporary directory)")
    args = parser.parse_args()
    out = args.out or tempfile.mkdtemp(prefix="vorn-example-")
    os.makedirs(out, exist_ok=True)
    rows = run_vk(args.size) if args.module == "vk" else run_cuda(args.size)
    header = ["module", "mode", "view_deg", "H_or_HH", "V_or_HV", "U_or_VH", "V_or_VV"]
    for row in rows:
        unit = "sigma0" if "active" in str(row[1]) else "K"
        print(f"{row[0]:>4} {row[1]:<18} {row[2]:>4.0f} deg  " + "  ".join(f"{v:.6g}" for v in row[3:]) + f"  ({unit})")
    path = os.path.join(out, "microwave.csv")
    write_csv(path, header, rows)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
