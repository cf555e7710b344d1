"""A microwave scene as users build them, on any module's scene manager:
tilted facets of two soils and a trunk (one mesh per material, a mesh of
facets of different tilts, one mesh placed twice) over a ground that maps to
no microwave medium. Nadir rays meet each facet at a cosine of its own.
And a repetitive tile of soil with a trunk standing across its wall, or the
same as explicit copies over 5 x 5 tiles."""
import math

import numpy as np

from media_scenes import box

F = np.float32
# Material 0 the ground (no medium), 1 and 3 soils 1 and 0, 2 the trunk
# (medium 2: soils first, no vegetation, then the trunk).
MATERIAL_MAP = np.int32([-1, 1, 2, 0])
SOIL_OF_MATERIAL = {1: 1, 3: 0}
TRUNK_MATERIAL = 2
# Facets (material, slot, signed tilt's cosine): facet k spans x in
# [slot - SLOTS / 2, + 1] and y in [-1, 1], tilted about x (the sign is the
# tilt's direction); material 3's one facet is placed in slots 4 and 5.
FACETS = [(1, 0, 0.9), (2, 1, 0.8), (1, 2, -0.6), (2, 3, -0.5), (3, 4, 0.7), (3, 5, 0.7)]
SLOTS = 7  # the last one shows the ground
HEIGHT = 5.0


def slot_x(slot):
    return slot - SLOTS / 2


def strip(slot, cosine):
    """A quad of 1 x 2 m around z = HEIGHT tilted about x so that its normal
    makes angle acos(|cosine|) with the vertical; vertices, normals, triangles."""
    t = math.copysign(math.acos(abs(cosine)), cosine)
    x0, x1 = slot_x(slot), slot_x(slot) + 1
    z = [HEIGHT - math.tan(t), HEIGHT + math.tan(t)]
    v = F([[x0, -1, z[0]], [x1, -1, z[0]], [x1, 1, z[1]], [x0, 1, z[1]]])
    n = np.tile(F([0.0, -math.sin(t), math.cos(t)]), (4, 1))
    return v, n, np.int32([[0, 1, 2], [0, 2, 3]])


def build_facets(s):
    """Fills an empty scene manager (instances added as add_instance(mesh, x,
    y, z)) and builds it."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    for _ in range(4):
        s.add_material(14, 0, surface_id="surface.lambertian")
    h = 100.0
    ground = F([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]])
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0,
                   0.0)
    for material in (1, 2, 3):
        slots = [(slot, c) for m, slot, c in FACETS if m == material]
        if material == 3:
            slots = slots[:1]  # placed twice below
        parts = [strip(slot, c) for slot, c in slots]
        v = np.concatenate([p[0] for p in parts])
        n = np.concatenate([p[1] for p in parts])
        t = np.concatenate([p[2] + 4 * k for k, p in enumerate(parts)]).astype(np.int32)
        mesh = s.add_mesh(v, n, t, material)
        s.add_instance(mesh, 0.0, 0.0, 0.0)
        if material == 3:
            s.add_instance(mesh, 1.0, 0.0, 0.0)
    s.build()
    return s


def facet_rays():
    """Nadir rays from z = 20, two per facet (one on each of its triangles)
    and one onto the ground: origins and directions (N, 4), each ray's
    material and the cosine it meets it at."""
    origins, materials, cosines = [], [], []
    for material, slot, c in FACETS:
        for dx, y in ((0.2, 0.5), (0.8, -0.5)):
            origins.append([slot_x(slot) + dx, y, 20.0, 1.0])
            materials.append(material)
            cosines.append(abs(c))
    origins.append([slot_x(SLOTS - 1) + 0.5, 0.0, 20.0, 1.0])
    materials.append(0)
    cosines.append(1.0)
    o = F(origins)
    d = np.tile(F([0.0, 0.0, -1.0, 0.0]), (len(o), 1))
    return o, d, np.asarray(materials), F(cosines)


def expected_rows(module, frequency, soils, trunk, air, materials, cosines, active):
    """The module's own models at each ray's cosine: passive [emitted H, V,
    reflectivity H, V] (a surface without a medium: [air, air, 0, 0]),
    active the soils' [HH, HV, VH, VV] (0 elsewhere)."""
    rows = np.zeros((len(materials), 4), np.float64)
    for i, (m, c) in enumerate(zip(materials, cosines)):
        c = F([c])
        if m in SOIL_OF_MATERIAL:
            rows[i] = module._evaluate_microwave_soil(frequency, soils[SOIL_OF_MATERIAL[m]], c, active=active)[0]
        elif m == TRUNK_MATERIAL and not active:
            rows[i] = module._evaluate_microwave_trunk(frequency, trunk[:7], c)[0]
        elif not active:
            rows[i] = [air, air, 0.0, 0.0]
    return rows


# A repetitive tile as users build one: a soil (material 0) filling the
# CELL x CELL tile and a square trunk (material 1) TRUNK_SIDE wide and
# TRUNK_TOP tall standing across the tile's wall x = 0; or, not repetitive,
# the same soil and trunks laid out as explicit copies over 5 x 5 tiles
# (the tile and TILE_COPIES on every side).
CELL = 2.0
TILE_COPIES = 2
TRUNK_SIDE, TRUNK_TOP = 0.5, 2.0


def trunk_box():
    """The trunk across the wall x = 0: vertices and outward-facing triangles."""
    h = TRUNK_SIDE / 2
    return box((-h, CELL / 2 - h, 0.0), (h, CELL / 2 + h, TRUNK_TOP))


def build_tile(s, explicit):
    """Fills an empty scene manager (instances added as add_instance(mesh, x,
    y, z)) with the tile, repetitive, or its explicit copies, and builds it."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    for _ in range(2):
        s.add_material(14, 0, surface_id="surface.lambertian")
    lo, hi = (-TILE_COPIES * CELL, (TILE_COPIES + 1) * CELL) if explicit else (0.0, CELL)
    ground = F([[lo, lo, 0], [hi, lo, 0], [hi, hi, 0], [lo, hi, 0]])
    s.add_instance(s.add_mesh(ground, np.tile(F([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0,
                   0.0)
    v, t = trunk_box()
    trunk = s.add_mesh(v, np.zeros((0, 3), F), t, 1)
    copies = range(-TILE_COPIES, TILE_COPIES + 1) if explicit else [0]
    for j in copies:
        for i in copies:
            s.add_instance(trunk, i * CELL, j * CELL, 0.0)
    if not explicit:
        s.set_repetitive(1000, CELL, CELL)
    s.build()
    return s


def over_soil_alone(x, y):
    """Whether a nadir ray at (x, y) of the endless tiled scene misses every
    trunk (by 1 cm at least)."""
    h = TRUNK_SIDE / 2 + 0.01
    dx = np.abs((np.asarray(x) + CELL / 2) % CELL - CELL / 2)
    dy = np.abs(np.asarray(y) % CELL - CELL / 2)
    return (dx > h) | (dy > h)


def coherent_reflectivity(module, soil, cosines, frequency):
    """[Gamma_H, Gamma_V] per cosine of the soil's specular reflection as the
    ground terms of an active run see it (the smooth-soil table of
    run_microwave_wavefront): the smooth surface's, times the coherent loss
    of its roughness exp(-(2 k0 s cos)^2), k0 the wavenumber, s the RMS height."""
    cosines = np.asarray(cosines, F)
    k0 = 2 * math.pi * frequency / 2.998e8
    loss = np.exp(-(2 * k0 * soil[10] * cosines.astype(np.float64)) ** 2)
    return module._evaluate_microwave_soil_reflectivity(frequency, soil, cosines) * loss[:, None]


def view_direction(zenith_deg, azimuth_deg=30.0):
    """Unit direction of travel of a ray going down at `zenith_deg`."""
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), -math.cos(z)])
