"""Multiple scattering in simulate_cpu against two closed-form answers: the
adding equation for a diffusely transmitting sheet over a Lambertian floor,
and the white furnace (a scene that absorbs nothing, under a uniform sky,
looks exactly as bright as the sky)."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu

CELL = 4.0
SHA = "0" * 64
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP4 = np.tile(np.float32([0, 0, 1]), (4, 1))


def cell_quad(z):
    return np.array([[0, 0, z], [CELL, 0, z], [CELL, CELL, z], [0, CELL, z]], np.float32)


def affine(linear, translation):
    m = np.zeros((3, 4))
    m[:, :3] = linear
    m[:, 3] = translation
    return m.reshape(-1).astype(np.float32)


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def scene_under_sky(floor_albedo, sheet, sky, leaves=(), scene=None):
    """A periodic Lambertian floor at z = 0 and a sheet filling the cell at
    z = 1 (sheet = per-band (r, t): reflectance r on both faces, transmittance
    t), plus small transmitting leaves (each (linear 3x3, translation)) of the
    sheet's material, under a uniform sky and a sun of no irradiance; built in
    `scene` (a new CPU scene when None)."""
    floor_albedo = np.asarray(floor_albedo, np.float32)
    bands = floor_albedo.size
    r = np.float32([b[0] for b in sheet])
    t = np.float32([b[1] for b in sheet])
    s = cpu.EmbreeSceneManager() if scene is None else scene
    s.set_num_bands(bands)
    # Band blocks: floor albedo | sheet R, Rb, T | sun irradiance | sky radiance.
    table = np.concatenate([floor_albedo, r, r, t, np.zeros(bands, np.float32), np.float32(sky)])
    s.upload_spectral_params(table.astype(np.float32))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    s.add_instance(s.add_mesh(cell_quad(1.0), UP4, QUAD, 1))
    if leaves:
        leaf = np.array([[-0.2, -0.1, 0], [0.2, -0.1, 0], [0.2, 0.1, 0], [-0.2, 0.1, 0]], np.float32)
        mesh = s.add_mesh(leaf, np.zeros((0, 3), np.float32), QUAD, 1)
        s.add_instances_xform(mesh, np.stack([affine(m, x) for m, x in leaves]))
    s.set_emitter(0, np.float32([0.3, 0.2, 0.9]), 4 * bands)
    s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    xf = np.float32([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1])
    s.set_sensor(0, 6, 6, CELL, CELL, xf)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


def check_against(result, expected):
    img = result["payload"].astype(np.float64)
    se = result["standard_error"].astype(np.float64)
    assert np.all(se > 0)
    # Each pixel, and the image mean with its pooled error.
    assert np.all(np.abs(img - expected) <= 4.5 * se)
    pooled = np.sqrt(np.sum(se**2, axis=(0, 1))) / (img.shape[0] * img.shape[1])
    assert np.all(np.abs(img.mean(axis=(0, 1)) - expected) <= 4 * pooled)


@pytest.mark.parametrize("a, sheet", [
    ([0.6], [(0.3, 0.5)]),
    ([0.9, 0.2], [(0.1, 0.8), (0.45, 0.45)]),
])
def test_sheet_over_floor_follows_the_adding_equation(a, sheet):
    sky = [0.2] * len(a)
    s = scene_under_sky(a, sheet, sky)
    res = cpu.simulate_cpu(s, spp=256, max_depth=64, outputs=("radiance", "standard_error", "scattering_order"),
                           max_output_order=3)
    expected = np.array([L * (r + t * t * ab / (1 - ab * r)) for L, ab, (r, t) in zip(sky, a, sheet)])
    check_against(res, expected)
    # The sheet fills the tile: light from the floor meets it again before the
    # sky, so what went through it comes in odd orders only (order 2 would be
    # light leaking past the sheet at a cell wall).
    orders = res["scattering_order"].astype(np.float64).mean(axis=(1, 2))
    assert orders[1] == pytest.approx(np.float64(sky) * [r for r, _ in sheet], rel=0.05)
    assert not orders[2].any()
    assert np.all(orders[3] > 0)


def test_white_furnace_gives_the_sky_in_every_pixel():
    # Floor of albedo 1, a sheet and tilted, mirrored and sheared leaves with
    # r + t = 1 on both faces: nothing is absorbed, so every pixel sees the
    # sky's radiance however often its light was scattered.
    rng = np.random.default_rng(3)
    leaves = []
    for k in range(30):
        m = rotation(rng.normal(size=3), rng.uniform(0, math.pi)) @ np.diag([rng.uniform(0.5, 2), 1, 1])
        if k % 3 == 0:
            m = m @ np.diag([1, -1, 1])  # mirrored
        if k % 4 == 0:
            m = m @ np.array([[1, 0.4, 0], [0, 1, 0], [0, 0, 1]])  # sheared
        leaves.append((m, rng.uniform([0, 0, 0.2], [CELL, CELL, 2.5])))
    sky = [0.3, 1.5]
    s = scene_under_sky([1.0, 1.0], [(0.45, 0.55), (0.1, 0.9)], sky, leaves)
    res = cpu.simulate_cpu(s, spp=128, max_depth=400, outputs=("radiance", "standard_error"))
    check_against(res, np.array(sky))
