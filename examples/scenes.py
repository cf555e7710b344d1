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


def arguments(description: str, size: int) -> argparse.Namespace:
    """--size (the example's problem size; CI runs a smaller one) and --out
    (directory for pictures and tables; a new temporary one by default)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--size", type=int, default=size, help=f"problem size (default {size})")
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
