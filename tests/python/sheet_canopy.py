"""A horizontal diffuse-transmitter sheet (reflectance 0, transmittance 1)
across a periodic slab of black spherical leaves (G = 1/2) over a black
ground, and what the leaves absorb in closed form. Under a zenith sun the
leaves above the sheet take 1 - e^(-G LAI_above) of the beam; the sheet
passes what reaches it on as Lambertian light, of which the leaves below
take 1 - 2 E3(G LAI_below). In thermal mode the sheet is a black emitter
instead (a surface is opaque there), seen by the leaves on both sides. The
leaf transfer gathers the sun the sheet passes on where its walks meet the
sheet; a sun beam through the sheet would count it twice."""
import math

import numpy as np

from media_scenes import CELL, NO_NORMALS, QUAD, SPHERICAL, UP4, box, diffuse_transmittance

F = np.float32
G = 0.5
SHEET_OPTICS = [0.0, 0.0, 1.0]  # front and back reflectance, transmittance


def add_sheet(s, height, spectral_offset):
    """The sheet across the cell at `height` in the unbuilt scene `s`, with a
    diffuse-transmitter material of the (one-band) optics SHEET_OPTICS the
    caller uploaded at `spectral_offset`; returns its instance."""
    material = s.add_material(14, spectral_offset, surface_id="surface.diffuse_transmitter")
    plane = np.array([[0, 0, height], [CELL, 0, height], [CELL, CELL, height], [0, CELL, height]], F)
    return s.add_instance(s.add_mesh(plane, UP4, QUAD, material))


def slab_with_sheet(s, lai, sheet=0.5):
    """In the empty scene manager `s`: a black ground (instance 0) under a
    slab z in [0, 1] of black spherical leaves of area index `lai` filling
    the periodic cell (hull instance 1) and the sheet at `sheet` (instance
    2); one band, built."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.0, 0.0, 0.0, 0.0] + SHEET_OPTICS))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
    hull, tris = box((0.0, 0.0, 0.0), (CELL, CELL, 1.0))
    s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1))
    add_sheet(s, sheet, 4)
    s.set_optical_turbid_media(F([lai]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0, -1]))
    s.set_repetitive(1000, CELL, CELL)
    s.build()
    return s


def absorbed_sun(lai, sheet, irradiance):
    """W absorbed by the leaves of the cell above and below the sheet, zenith sun."""
    above, below = G * lai * (1.0 - sheet), G * lai * sheet
    reaching = CELL * CELL * irradiance * math.exp(-above)
    return (CELL * CELL * irradiance - reaching, reaching * (1.0 - diffuse_transmittance(below)[0]))


def absorbed_longwave(lai, sheet, sky, emitted):
    """W absorbed by the leaves of the cell above and below a black sheet of
    radiance `emitted` on both sides, under a sky of radiance `sky`, the
    leaves and the ground black and cold."""
    above, below = G * lai * (1.0 - sheet), G * lai * sheet
    flux = CELL * CELL * math.pi
    return (flux * (sky + emitted) * (1.0 - diffuse_transmittance(above)[0]),
            flux * emitted * (1.0 - diffuse_transmittance(below)[0]))


def hemisphere(normals, depth, lai, radiance, down=False):
    """Irradiance of leaf faces of unit `normals` from radiance `radiance`
    coming from above (from below when `down`) through black spherical
    leaves of area index `lai` per metre over the heights `depth`."""
    from test_turbid_stages import face_irradiance  # a quadrature over the hemisphere
    normals = np.array(normals, np.float64)
    if down:
        normals[:, 2] = -normals[:, 2]
    return face_irradiance(normals, np.maximum(depth, 0.0), lai, radiance)


def leaf_sun(points, normals, lai, sheet, irradiance):
    """W m^-2 each sample's two faces absorb under the zenith sun: the beam
    above the sheet, the sheet's Lambertian light below it."""
    z, n = np.asarray(points, np.float64)[:, 2], np.asarray(normals, np.float64)
    beam = irradiance * np.abs(n[:, 2]) * np.exp(-G * lai * (1.0 - z))
    passed = irradiance * math.exp(-G * lai * (1.0 - sheet)) / math.pi
    below = sum(hemisphere(f, sheet - z, lai, passed) for f in (n, -n))
    return np.where(z > sheet, beam, below)


def leaf_longwave(points, normals, lai, sheet, sky, emitted):
    """W m^-2 each sample's two faces absorb in absorbed_longwave's scene."""
    z, n = np.asarray(points, np.float64)[:, 2], np.asarray(normals, np.float64)
    above = sum(hemisphere(f, 1.0 - z, lai, sky) + hemisphere(f, z - sheet, lai, emitted, down=True)
                for f in (n, -n))
    below = sum(hemisphere(f, sheet - z, lai, emitted) for f in (n, -n))
    return np.where(z > sheet, above, below)


def uniform_leaves(n, seed=1):
    """n leaf samples spread uniformly over the slab, their normals uniform on
    the sphere (spherical leaves), each standing for an equal leaf area."""
    rng = np.random.default_rng(seed)
    points = rng.uniform([0.0, 0.0, 0.0], [CELL, CELL, 1.0], size=(n, 3))
    normals = rng.normal(size=(n, 3))
    return points, normals / np.linalg.norm(normals, axis=1, keepdims=True)


def assert_absorbed_as_closed_form(heights, leaf_area, absorbed, per_leaf, canopy, sheet=0.5, sigmas=3.0):
    """Sample k, at height heights[k], stands for leaf_area[k] m^2 and its
    faces absorb absorbed[k] W m^-2, per_leaf[k] in closed form. Above and
    below the sheet: what the samples absorb is what their closed forms
    give, within `sigmas` standard errors of the walks' noise; and the
    samples' estimate of the canopy's absorption is `canopy` (W, above and
    below), within `sigmas` standard errors of that estimate."""
    heights, area = np.asarray(heights, np.float64), np.asarray(leaf_area, np.float64)
    absorbed, per_leaf = np.asarray(absorbed, np.float64), np.asarray(per_leaf, np.float64)
    n = len(area)
    for part, value in zip((heights > sheet, heights <= sheet), canopy):
        terms = n * np.where(part, area * absorbed, 0.0)  # their mean is the part's total
        total, se = terms.mean(), terms.std(ddof=1) / math.sqrt(n)
        assert abs(total - value) <= sigmas * se, ("canopy", total, value, se)
        # (the floor: the media's projection is tabulated, a few 1e-4 relative)
        residual = n * np.where(part, area * (absorbed - per_leaf), 0.0)
        se = residual.std(ddof=1) / math.sqrt(n)
        assert abs(residual.mean()) <= sigmas * se + 2e-3 * value, ("leaves", total, residual.mean(), se)


def stage_absorbed(values):
    """W m^-2 each sample's faces absorb in a radiation stage's state (the
    per-sample values of absorbed_sw_top and absorbed_sw_bottom): its
    sunlit and shaded leaf weighted by its sunlit probability."""
    p = values["p_sun"].astype(np.float64)
    return sum(p * values[face]["sunlit"].astype(np.float64) + (1.0 - p) * values[face]["shaded"].astype(np.float64)
               for face in ("absorbed_sw_top", "absorbed_sw_bottom"))
