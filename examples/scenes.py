"""What the examples share: their command line, a small canopy scene built
the way a user builds one, and PNG/CSV writers that need only NumPy."""
from __future__ import annotations

import argparse
import csv
import math
import os
import struct
import tempfile
import zlib
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import _engine_cpu

CELL = 4.0              # side of the periodic canopy tile, m
SUN_ZENITH = 35.0       # degrees
BANDS_NM = (450.0, 550.0, 650.0, 850.0)
# Per band (450, 550, 650, 850 nm): soil reflectance, leaf reflectance (front,
# back) and transmittance, sun irradiance on a plane normal to the beam
# (W m-2 nm-1) and isotropic sky radiance (W m-2 sr-1 nm-1).
SOIL = [0.08, 0.12, 0.18, 0.30]
LEAF_R = [0.05, 0.12, 0.06, 0.45]
LEAF_RB = [0.07, 0.13, 0.08, 0.42]
LEAF_T = [0.02, 0.08, 0.03, 0.43]
SUN = [1.60, 1.80, 1.55, 0.95]
SKY = [0.060, 0.045, 0.030, 0.010]
NIR = (BANDS_NM.index(850.0),)   # the band a LiDAR or NIR-only run keeps
# What the host's Field-program compiler states for materials with constant
# properties and no textures (the engine checks it before every run).
IDENTITY_SHA256 = "0" * 64


def arguments(description: str, size: int, modules: bool = False) -> argparse.Namespace:
    """--size (the example's problem size; CI runs a smaller one), --out
    (directory for pictures and tables; a new temporary one by default) and,
    with `modules`, --module (cpu, vk or cuda; cpu by default)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--size", type=int, default=size, help=f"problem size (default {size})")
    if modules:
        parser.add_argument("--module", choices=("cpu", "vk", "cuda"), default="cpu",
                            help="engine module: _engine_cpu, _engine_vk or _engine_cuda (default cpu)")
    parser.add_argument("--out", default=None, help="output directory (default: a new temporary directory)")
    args = parser.parse_args()
    args.out = args.out or tempfile.mkdtemp(prefix="vorn-example-")
    os.makedirs(args.out, exist_ok=True)
    return args


def f32(values: object) -> npt.NDArray[np.float32]:
    """A float32 array of values (the engine's arrays are float32)."""
    return np.array(values, np.float32)


def sun_direction(zenith_deg: float = SUN_ZENITH, azimuth_deg: float = 0.0) -> npt.NDArray[np.float32]:
    """Unit vector towards the sun (z up, azimuth from +x towards +y)."""
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), math.cos(z)], np.float32)


def leaf_triangles(count: int, seed: int, cell: float = CELL, top: float = 1.5,
                   radius: float = 0.125) -> npt.NDArray[np.float32]:
    """count equilateral leaf triangles (corners `radius` m from the centre:
    about 0.02 m2 each by default), randomly oriented (facing upwards), over
    the cell x cell m tile between 0.2 m and `top` above its ground:
    (count, 3 corners, xyz), m."""
    rng = np.random.default_rng(seed)
    centres = np.column_stack([rng.uniform(0, cell, count), rng.uniform(0, cell, count),
                               rng.uniform(0.2, top, count)])
    normals = rng.normal(size=(count, 3))
    normals[:, 2] = np.abs(normals[:, 2]) + 0.3
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    helper = np.where(np.abs(normals[:, :1]) < 0.9, [[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]])
    u = np.cross(normals, helper)
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    v = np.cross(normals, u)
    corners = [centres + radius * (math.cos(a) * u + math.sin(a) * v) for a in (0.0, 2.0944, 4.1888)]
    return np.stack(corners, axis=1).astype(np.float32)


def canopy(leaves: int, seed: int = 3, workflow: str = "optical_surface", pixels: int = 64,
           sky: bool = True, bands: Sequence[int] = (0, 1, 2, 3)) -> _engine_cpu.EmbreeSceneManager:
    """A built CPU scene: a periodic CELL x CELL m tile of Lambertian soil
    (instance 0, material 0) under `leaves` transmitting leaves (instance 1,
    material 1), the bands of BANDS_NM at the indices `bands`, the sun
    SUN_ZENITH degrees from the zenith, an isotropic sky, and a nadir
    orthographic camera of pixels x pixels over the tile."""
    scene = _engine_cpu.EmbreeSceneManager()
    scene.set_num_bands(len(bands))
    # The spectral table: blocks of one value per band, addressed by offset.
    blocks = [SOIL, LEAF_R, LEAF_RB, LEAF_T, SUN, SKY if sky else [0.0] * len(SKY)]
    table = np.array([block[b] for block in blocks for b in bands], np.float32)
    nb = len(bands)
    scene.upload_spectral_params(table)
    scene.add_material(14, 0, surface_id="surface.lambertian")                # reflectance at block 0
    scene.add_material(14, nb, surface_id="surface.diffuse_transmitter")   # R, Rb, T at blocks 1..3
    no_normals = np.zeros((0, 3), np.float32)
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
    scene.add_instance(scene.add_mesh(ground, no_normals, np.array([[0, 1, 2], [0, 2, 3]], np.int32), material_id=0))
    corners = leaf_triangles(leaves, seed)
    triangles = np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)
    scene.add_instance(scene.add_mesh(corners.reshape(-1, 3), no_normals, triangles, material_id=1))
    scene.set_emitter(0, sun_direction(), 4 * nb)      # sun irradiance at block 4
    if sky:
        scene.set_sky(5 * nb)                           # sky radiance at block 5
    scene.set_repetitive(1000, CELL, CELL)              # the tile repeats in x and y
    scene.set_measurement_plane(2.0)                    # above the tallest leaf
    camera = np.array([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1], np.float32)
    scene.set_sensor(0, pixels, pixels, CELL, CELL, camera)
    scene.build()
    scene.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA256)
    return scene


def write_png(path: str, image: npt.ArrayLike) -> None:
    """8-bit PNG of an (H, W) or (H, W, 3) array of values in [0, 1]; row 0 is
    the top row of the picture."""
    pixels = (np.clip(np.asarray(image, np.float64), 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)
    if pixels.ndim == 2:
        pixels = np.repeat(pixels[:, :, None], 3, axis=2)
    height, width, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def write_csv(path: str, header: Sequence[str], rows: Iterable[Sequence[object]]) -> None:
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(rows)


def bar_chart(values: npt.ArrayLike, width: int = 240, bar: int = 16) -> npt.NDArray[np.float64]:
    """A horizontal bar chart as an image: one bar per value (first value at
    the top), lengths relative to the largest value."""
    v = np.asarray(values, np.float64)
    image = np.ones((bar * len(v), width))
    peak = max(float(v.max()), 1e-30) if v.size else 1.0
    for i, x in enumerate(v):
        image[i * bar + 2:(i + 1) * bar - 2, :int(round(width * max(x, 0.0) / peak))] = 0.2
    return image


# --- Turbid canopies (turbid_canopy.py and joint_solve.py) ---------------------------

# One scene carries three band sets in turn, one spectral table each: the
# shortwave bands of the radiation stage (the last a broad near-infrared
# band, so the bands hold the whole solar shortwave for the energy balance),
# the fluorescence bands of a SIF image and the thermal bands of a thermal
# image. Irradiance is integrated over each band (W m-2 per band).
OPTICAL_NM = (450.0, 550.0, 650.0, 1300.0)
OPTICAL_WIDTH_NM = (100.0, 100.0, 100.0, 1200.0)
SIF_NM = (690.0, 720.0, 740.0, 760.0)
THERMAL_NM = (8000.0, 9500.0, 11000.0, 12500.0)
BOX_TOP = 1.5            # the leaf box fills the tile from the ground to this height, m
LEAF_AREA_DENSITY = 2.0  # m2 m-3: leaf area index 3
SOIL_KELVIN = 305.0      # the soil's own temperature, the material's in thermal mode
SKY_KELVIN = 240.0       # brightness temperature of the clear sky in the thermal bands


def planck(wavelength_nm: npt.ArrayLike, kelvin: float) -> npt.NDArray[np.float64]:
    """Black-body radiance, W m-2 sr-1 nm-1, at wavelengths in nm."""
    lam = np.asarray(wavelength_nm, np.float64) * 1e-9
    return np.asarray(1.1910429723971884e-16 / (lam ** 5 * np.expm1(1.4387768775039337e-2 / (lam * kelvin))) * 1e-9)


# Blocks per band: soil, leaf front and back reflectance, leaf transmittance,
# sun, sky. Optical: reflectances, W m-2 per band, W m-2 sr-1 per band.
# Fluorescence bands: the same surfaces at 690 to 760 nm, no sun or sky.
# Thermal: the soil's and the leaves' emissivity (the first block of a
# material is its emissivity in thermal mode), no sun, the sky's radiance.
TABLES: dict[str, list[list[float]]] = {
    "optical": [[0.08, 0.12, 0.18, 0.30], [0.05, 0.12, 0.06, 0.45], [0.07, 0.13, 0.08, 0.42],
                [0.02, 0.08, 0.03, 0.43], [130.0, 140.0, 130.0, 380.0], [0.02, 0.02, 0.015, 0.01]],
    "sif": [[0.25, 0.28, 0.30, 0.31], [0.07, 0.30, 0.45, 0.47], [0.08, 0.30, 0.43, 0.45],
            [0.05, 0.28, 0.42, 0.44], [0.0] * 4, [0.0] * 4],
    "thermal": [[0.95] * 4, [0.98] * 4, [0.98] * 4, [0.0] * 4, [0.0] * 4, list(planck(THERMAL_NM, SKY_KELVIN))],
}
LEAF_OPTICS = {"reflectance": TABLES["optical"][1], "back_reflectance": TABLES["optical"][2],
               "transmittance": TABLES["optical"][3]}
SUN_BLOCK, SKY_BLOCK = 4, 5


def engine_data_directory(module_file: str, name: str) -> str:
    """The shader ("shaders") or device-program ("programs") directory: in
    the vorn package beside the modules after `pip install .`, beside the
    modules themselves in a build tree."""
    modules = os.path.dirname(module_file)
    installed = os.path.join(modules, "vorn", name)
    return installed if os.path.isdir(installed) else os.path.join(modules, name)


class Engine:
    """One module's calls for the Turbid examples: its scene class, its
    Turbid functions (suffix _embree, _vulkan or _optix; the CUDA stages and
    joint solve take the simulator first) and its image run."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.lead: tuple[object, ...] = ()   # what a stage takes before the scene
        if name == "cpu":
            self.module: object = _engine_cpu
            self.suffix = "_embree"
        elif name == "vk":
            import _engine_vk
            self.module, self.suffix = _engine_vk, "_vulkan"
            self.context: object = _engine_vk.VulkanContext()
            shaders = engine_data_directory(_engine_vk.__file__, "shaders")
            self.shader = os.path.join(shaders, "trace_closest.spv")
            self.sampling_program = os.path.join(shaders, "turbid_sampling.spv")
        elif name == "cuda":
            import _engine_cuda
            self.module, self.suffix = _engine_cuda, "_optix"
            self.context = _engine_cuda.OptiXContext()
            programs = engine_data_directory(_engine_cuda.__file__, "programs")
            self.sim = _engine_cuda.Simulator(self.context, programs + os.sep)
            self.sampling_program = os.path.join(programs, "turbid_sampling.ptx")
            self.sim.init()
            self.lead = (self.sim,)
        else:
            raise ValueError(f"unknown module {name!r}: cpu, vk or cuda")

    def new_scene(self) -> Any:
        if self.name == "vk":
            return getattr(self.module, "VulkanSceneManager")(self.context, self.shader)
        if self.name == "cuda":
            scene = getattr(self.module, "SceneManager")(self.context)
            scene.set_populate_primitive_soa(True)   # the stages' and the joint solve's tables
            return scene
        return _engine_cpu.EmbreeSceneManager()

    def turbid(self, name: str) -> Any:
        """The module's function `name` + its suffix."""
        return getattr(self.module, name + self.suffix)

    def stage(self, name: str, scene: Any, domain_id: int, request: dict[str, Any]) -> dict[str, Any]:
        """Turbid stage `name` ("radiation_field", "static_physiology",
        "energy_balance")."""
        return self.turbid("_execute_turbid_" + name)(*self.lead, scene, domain_id, request)  # type: ignore[no-any-return]

    def joint(self, scene: Any, request: dict[str, Any]) -> dict[str, Any]:
        return self.turbid("_execute_joint_thermo_physiology")(*self.lead, scene, request)  # type: ignore[no-any-return]

    def build_domains(self, scene: Any, items: list[dict[str, Any]], relations: dict[str, Any]) -> list[Any]:
        """The batch build of Turbid domains (one lifecycle dict per item).
        The GPU modules sample on the device: their builds take the context
        first and the sampling program (turbid_sampling.spv beside the trace
        shader, turbid_sampling.ptx among the CUDA programs) after the scene."""
        build = self.turbid("_build_turbid_domains")
        if self.name == "cpu":
            return build(scene, items, relations)  # type: ignore[no-any-return]
        return build(self.context, scene, self.sampling_program, items, relations)  # type: ignore[no-any-return]

    def terrain_absorption(self, scene: Any, bands: int, photons: int, terrain: int) -> npt.NDArray[np.float32]:
        """What instance `terrain` absorbs of the sun's photons, W per band
        over the tile: a forward photon run from the sun."""
        heights = f32([0.0, 2.0])
        if self.name == "vk":
            result = scene.simulate_forward_radiation(1, 1, heights, photons, bands, prob_sun=1.0,
                                                      terrain_instance_id=terrain)
        elif self.name == "cuda":
            result = self.sim.simulate_forward(scene, 1, 1, heights, photons, bands, prob_sun=1.0,
                                               terrain_instance_id=terrain)
        else:
            result = _engine_cpu.simulate_forward_cpu(scene, nx=1, ny=1, layer_heights=heights, num_photons=photons,
                                                      num_bands=bands, prob_sun=1.0, terrain_instance_id=terrain)
        return np.asarray(result["terrain"], np.float32)

    def image(self, scene: Any, spp: int) -> npt.NDArray[np.float32]:
        """The sensor image, (H, W, bands)."""
        if self.name == "vk":
            result = scene.simulate_backward(spp=spp)
        elif self.name == "cuda":
            result = self.sim.simulate(scene, spp=spp)
        else:
            result = _engine_cpu.simulate_cpu(scene, spp=spp)
        return np.asarray(result["payload"], np.float32)


def use_bands(scene: Any, kind: str) -> None:
    """Give the scene the band set `kind` ("optical", "sif" or "thermal"):
    its wavelengths, its spectral table and the mode; then build it and state
    its Field-program requirements. The Turbid domain and its state stay."""
    wavelengths = {"optical": OPTICAL_NM, "sif": SIF_NM, "thermal": THERMAL_NM}[kind]
    scene.set_thermal_mode(kind == "thermal", list(wavelengths))
    scene.set_sif_only_mode(kind == "sif")
    scene.upload_spectral_params(f32(TABLES[kind]).reshape(-1))
    scene.build()
    workflow, models = {"optical": ("optical_surface", 1), "sif": ("sif", 1),
                        "thermal": ("thermal_surface", 4)}[kind]
    # Domains 3: a scene with media; models 1 diffuse surfaces, 4 thermal.
    scene.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1,
                                         IDENTITY_SHA256)


def box_mesh(top: float) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]:
    """The closed box [0, CELL] x [0, CELL] x [0, top], its triangles wound
    outwards: (8, 3) vertices (m) and (12, 3) triangles."""
    vertices = np.array([[x, y, z] for z in (0.0, top) for y in (0.0, CELL) for x in (0.0, CELL)], np.float32)
    triangles = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                          [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]], np.int32)
    return vertices, triangles


class LeafBox:
    """A periodic CELL x CELL m tile of Lambertian soil (instance 0, material
    0) with a box of spherical leaves standing on it (instance 1: the hull,
    material 1, carrying optical turbid medium 0), sun SUN_ZENITH degrees
    from the zenith, a sky, a nadir camera of `pixels` x `pixels`; and its
    Turbid domain of `samples` leaf-area samples, built as a batch with
    scene relations that name the hull's instance."""

    def __init__(self, engine: Engine, samples: int, pixels: int = 32, seed: int = 1) -> None:
        s = engine.new_scene()
        bands = len(OPTICAL_NM)
        s.set_num_bands(bands)
        s.upload_spectral_params(f32(TABLES["optical"]).reshape(-1))
        # scalar_params[2]: the soil's temperature (K), read in thermal mode.
        s.add_material(14, 0, scalar_params=[0, 0, SOIL_KELVIN, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
        s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
        ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
        up = np.tile(f32([0, 0, 1]), (4, 1))
        self.soil = s.add_instance(s.add_mesh(ground, up, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0), 0.0, 0.0, 0.0)
        self.vertices, triangles = box_mesh(BOX_TOP)
        hull_normals = np.tile(f32([0, 0, 1]), (len(self.vertices), 1))   # unused: a medium boundary
        self.hull = s.add_instance(s.add_mesh(self.vertices, hull_normals, triangles, 1), 0.0, 0.0, 0.0)
        # Medium 0: leaf area density, spherical leaves (code 0), triangles
        # facing out (1), leaves 5 cm long; material 1 (the hull's) holds it.
        s.set_optical_turbid_media(f32([LEAF_AREA_DENSITY]), np.array([0], np.int32), np.array([1], np.int32),
                                   f32([0.05]), np.array([-1, 0], np.int32))
        self.sun = sun_direction()
        s.set_emitter(0, self.sun, SUN_BLOCK * bands)
        s.set_sky(SKY_BLOCK * bands)
        s.set_repetitive(1000, CELL, CELL)
        s.set_measurement_plane(2.0)
        camera = np.array([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1], np.float32)
        s.set_sensor(0, pixels, pixels, CELL, CELL, camera)
        use_bands(s, "optical")
        self.engine, self.scene = engine, s
        self.triangles = triangles.astype(np.uint32)
        # One component: the owner's stable ids (positive), its leaves, its
        # boundary (world coordinates: no object_to_world) and world box.
        self.component = {"instance_id": 1, "model_id": 1, "medium_id": 1, "geometry_id": 1,
                          "leaf_area_density": LEAF_AREA_DENSITY, "leaf_length": 0.05, "leaf_width": 0.05,
                          "leaf_angle_distribution": "spherical", "bounds_min": [0.0, 0.0, 0.0],
                          "bounds_max": [CELL, CELL, BOX_TOP]}
        request = {"components": [self.component], "vertices": self.vertices, "triangles": self.triangles,
                   "domain_key": 1}
        config = {"quality": "standard", "sample_budget": samples, "seed": seed, "orientation_theta_bins": 4,
                  "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
        built = engine.build_domains(s, [{"request": request, "config": config}], self.relations())
        self.domain: int = built[0]["domain_id"]

    def relations(self) -> dict[str, Any]:
        """The scene relations of the domain: owner 1 is its component, part 1
        its hull, scene instance self.hull."""
        c = self.component
        owner = {"owner_id": 1, "instance_id": c["instance_id"], "model_id": c["model_id"],
                 "medium_id": c["medium_id"], "domain_key": 1}
        part = {"part_id": 1, "owner_id": 1, "medium_id": c["medium_id"], "alias_medium_id": 2**64 - 1,
                "domain_key": 1, "backend_instance_id": self.hull, "bounds_min": c["bounds_min"],
                "bounds_max": c["bounds_max"], "volume": CELL * CELL * BOX_TOP, "vertex_offset": 0,
                "vertex_count": len(self.vertices), "triangle_offset": 0, "triangle_count": len(self.triangles)}
        return {"contract_revision": 1, "relation_revision": 1, "owners": [owner], "parts": [part],
                "overlaps": np.zeros((0, 2), np.uint64), "vertices": self.vertices, "triangles": self.triangles}

    def radiation(self, rays: int = 16, max_depth: int = 16) -> dict[str, Any]:
        """The radiation stage under the optical table's sun and sky."""
        table = TABLES["optical"]
        owner = {"instance_id": 1, "model_id": 1, "medium_id": 1, "transport_medium_id": 0,
                 "transport_instance_id": self.hull, **{k: f32(v) for k, v in LEAF_OPTICS.items()},
                 "absorption_driver_fraction": f32([1.0, 1.0, 1.0, 0.0])}
        request = {"contract_revision": 4, "workflow_revision": 1, "wavelengths": f32(OPTICAL_NM),
                   "band_widths": f32(OPTICAL_WIDTH_NM), "direct_irradiance": f32(table[SUN_BLOCK]),
                   "sky_radiance": f32(table[SKY_BLOCK]), "sun_direction": self.sun, "rays_per_sample": rays,
                   "max_depth": max_depth, "seed": 0, "owners": [owner]}
        return self.engine.stage("radiation_field", self.scene, self.domain, request)


def brightness_temperature(radiance: npt.ArrayLike, wavelength_nm: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The temperature (K) of the black body whose Planck radiance at the
    wavelength (nm) is `radiance` (W m-2 sr-1 nm-1)."""
    c1, c2 = 1.1910429723971884e-16, 1.4387768775039337e-2   # 2 h c^2 (W m2), h c / k (m K)
    lam = np.asarray(wavelength_nm, np.float64) * 1e-9
    per_metre = np.asarray(radiance, np.float64) * 1e9
    return np.asarray(c2 / (lam * np.log1p(c1 / (lam ** 5 * np.maximum(per_metre, 1e-300)))), np.float64)
