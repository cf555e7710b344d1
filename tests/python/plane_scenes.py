"""The periodic Lambertian plane of the optical image tests, built the same
way on any module's scene manager, and the physics it is checked against."""
import math

import numpy as np

CELL = 10.0
IDENTITY_SHA = "0" * 64
H, C, K = 6.62607015e-34, 299792458.0, 1.380649e-23


def planck(wavelength_nm, temperature):
    """Black-body spectral radiance, W m-2 sr-1 nm-1."""
    lam = wavelength_nm * 1e-9
    return 2 * H * C * C / lam**5 / math.expm1(H * C / (lam * K * temperature)) * 1e-9


def camera(kind="ortho", size=6):
    """set_sensor's positional arguments (the modules name the transform
    argument differently) for a camera looking down on the cell centre from
    z = 10."""
    if kind == "ortho":
        xf = [1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1]
        return (0, size, size, CELL, CELL, np.array(xf, np.float32))
    # A tilted perspective camera: 30 degrees off nadir, seeing neighbouring cells too.
    a = math.radians(30)
    xf = [1, 0, 0, CELL / 2,
          0, math.cos(a), -math.sin(a), CELL / 2 - 10 * math.tan(a),
          0, math.sin(a), math.cos(a), 10,
          0, 0, 0, 1]
    return (1, size, size, 0.0, 0.0, np.array(xf, np.float32), 40.0)


def sun_vector(zenith_deg):
    z = math.radians(zenith_deg)
    return np.array([math.sin(z) * 0.6, math.sin(z) * 0.8, math.cos(z)], np.float32) * 3.0


def plane_scene(s, reflectance, irradiance, sun_zenith_deg, sky=None, directional_sky=None,
                cam="ortho", thermal=None):
    """One periodic Lambertian plane z = 0 filling the CELL x CELL cell, in
    the empty scene manager s.

    thermal = (wavelengths, temperature) switches on thermal mode; the
    material's band block is then its emissivity."""
    reflectance = np.asarray(reflectance, np.float32)
    bands = reflectance.size
    s.set_num_bands(bands)
    if thermal is not None:
        s.set_thermal_mode(True, list(thermal[0]))
    blocks = [reflectance, np.asarray(irradiance, np.float32)]
    sky_offset = 2 * bands
    if sky is not None:
        blocks.append(np.asarray(sky, np.float32))
    if directional_sky is not None:
        blocks.append(np.asarray(directional_sky, np.float32).reshape(-1))
    s.upload_spectral_params(np.concatenate(blocks).astype(np.float32))
    params = [0.0] * 8
    if thermal is not None:
        params[2] = thermal[1]
    s.add_material(14, 0, scalar_params=params, surface_id="surface.lambertian")
    v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
    n = np.tile(np.float32([0, 0, 1]), (4, 1))
    s.add_mesh(v, n, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_emitter(0, sun_vector(sun_zenith_deg), bands)
    if sky is not None:
        s.set_sky(sky_offset)
    if directional_sky is not None:
        s.set_directional_sky(sky_offset)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(*camera(cam))
    s.build()
    workflow, models = ("thermal_surface", 4) if thermal is not None else ("optical_surface", 1)
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1, IDENTITY_SHA)
    return s


def scatter_leaves(s, mesh_id, count, rng):
    """Instances of the leaf mesh `mesh_id`, randomly turned and tilted, at
    heights 0.5 to 3 inside the cell."""
    for _ in range(count):
        a, b = rng.uniform(0, 2 * np.pi), rng.uniform(0.2, 1.3)
        rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
        rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
        t = [rng.uniform(1, CELL - 1), rng.uniform(1, CELL - 1), rng.uniform(0.5, 3.0)]
        s.add_instance_xform(mesh_id, np.hstack([rz @ rx, np.array(t)[:, None]]).astype(np.float32).reshape(-1))


def lambertian_radiance(r, e, zenith_deg, sky):
    cos_s = max(0.0, math.cos(math.radians(zenith_deg)))
    return np.asarray(r) * (np.asarray(e) * cos_s / math.pi + np.asarray(sky))
