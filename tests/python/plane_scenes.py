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


# Band 0 and the last band of the canopy's spectra, in upload order: ground
# reflectance, leaf reflectance, back reflectance and transmittance, sun
# irradiance, sky radiance; the bands between lie on a straight line.
CANOPY_SPECTRA = [(0.15, 0.3), (0.08, 0.45), (0.06, 0.40), (0.05, 0.42), (1.2, 0.9), (0.08, 0.04)]


def canopy_content(s, leaves, seed, ground_uv=None, cam="ortho", normals=True, bands=2):
    """A Lambertian ground (with texture coordinates `ground_uv` when given)
    under `leaves` tilted diffuse-transmitter leaves scattered from `seed` in
    a periodic cell, `bands` bands (CANOPY_SPECTRA), sun and sky; everything
    but the build. Without `normals` the meshes have none (the geometric
    normal, which the given normals equal)."""
    rng = np.random.default_rng(seed)
    s.set_num_bands(bands)
    s.upload_spectral_params(np.concatenate([np.linspace(a, b, bands) for a, b in CANOPY_SPECTRA]).astype(np.float32))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, bands, surface_id="surface.diffuse_transmitter")

    def up(n):
        return np.tile(np.float32([0, 0, 1]), (n, 1)) if normals else np.zeros((0, 3), np.float32)
    v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
    ground = [v, up(4), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0]
    if ground_uv is not None:
        ground.append(ground_uv)
    s.add_mesh(*ground)
    leaf_v = np.array([[-0.6, -0.4, 0], [0.6, -0.4, 0], [0, 0.7, 0]], np.float32)
    s.add_mesh(leaf_v, up(3), np.array([[0, 1, 2]], np.int32), 1)
    s.add_instance(0, 0.0, 0.0, 0.0)
    scatter_leaves(s, 1, leaves, rng)
    s.set_emitter(0, sun_vector(35.0), 4 * bands)
    s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(*camera(cam, size=8))
    return s


def canopy_scene(s, normals=True, bands=2):
    """canopy_content with 30 leaves, built."""
    canopy_content(s, 30, 7, normals=normals, bands=bands)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1,
                                     IDENTITY_SHA)
    return s


def box_scene(s, size=20.0, w=2.0, depth=2.0, h=3.0, theta=35.0, pixels=64, view=16.0):
    """A ground square with a w x depth x h box on it, the sun in the x-z
    plane behind the box's +x face: its shadow on the ground is a w x h
    tan(theta) rectangle."""
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.3, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    ground = np.float32([[0, 0, 0], [size, 0, 0], [size, size, 0], [0, size, 0]])
    s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    # A unit cube placed and stretched by its instance transform.
    corners = np.float32([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)])
    faces = np.int32([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                      [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
    s.add_mesh(corners, np.zeros((8, 3), np.float32) + np.float32([0, 0, 1]), faces, 0)
    s.add_instance_xform(1, np.float32([depth, 0, 0, 10, 0, w, 0, 8, 0, 0, h, 0]))
    s.set_emitter(0, np.float32([math.sin(math.radians(theta)), 0.0, math.cos(math.radians(theta))]), 1)
    xf = np.float32([1, 0, 0, size / 2, 0, 1, 0, size / 2, 0, 0, 1, 10, 0, 0, 0, 1])
    s.set_sensor(0, pixels, pixels, view, view, xf)
    s.build()
    return s


def check_box_shadow(res, w=2.0, depth=2.0, h=3.0, theta=35.0, view=16.0):
    """A four-component run of box_scene with terrain instance 0: the ground
    shadow is w h tan(theta) of the view's footprint, the lit box top w depth."""
    labels, fractions = res["labels"], res["fractions"]
    assert labels.shape == fractions.shape[:2] and labels.dtype == np.uint8 and fractions.shape[2] == 4
    footprint = view * view
    np.testing.assert_allclose(fractions[..., 2].mean(), w * h * math.tan(math.radians(theta)) / footprint,
                               rtol=0.03)
    np.testing.assert_allclose(fractions[..., 1].mean(), w * depth / footprint, rtol=0.03)
    assert fractions[..., 3].sum() == 0  # the box top is lit and its sides are not seen
    np.testing.assert_allclose(fractions.sum(axis=2), 1.0, rtol=1e-6)
    assert set(np.unique(labels)) == {1, 2, 3}


# (reflectance, sun irradiance, sun zenith in degrees, sky radiance, camera)
# of the Lambertian-plane checks: one, two and five bands (two band groups
# on the device paths), both cameras, and the sun below the horizon.
LAMBERTIAN_PLANES = [
    ([0.3], [1.0], 0.0, [0.0], "ortho"),
    ([0.3, 0.6], [1.0, 2.0], 30.0, [0.1, 0.05], "ortho"),
    ([0.05, 0.45, 0.9, 0.2, 0.7], [1.5, 1.0, 0.5, 0.8, 1.1], 60.0, [0.2, 0.0, 0.3, 0.1, 0.05], "perspective"),
    ([0.5], [1.0], 100.0, [0.25], "ortho"),  # sun below the horizon: sky only
]


def lambertian_radiance(r, e, zenith_deg, sky):
    cos_s = max(0.0, math.cos(math.radians(zenith_deg)))
    return np.asarray(r) * (np.asarray(e) * cos_s / math.pi + np.asarray(sky))


def check_lambertian_plane_image(res, r, e, zenith, sky):
    """A run of plane_scene with every output (radiance, standard_error,
    event_aov, scattering_order up to order 2): the image is r (E cos s / pi +
    L) within a few standard errors in every pixel; sunlight comes from the
    surface event, sky light after it, and all of it is first-order
    scattering."""
    expected = lambertian_radiance(r, e, zenith, sky)
    img, se = res["payload"], res["standard_error"]
    assert img.shape == (6, 6, len(r)) and img.dtype == np.float32
    assert np.all(np.abs(img - expected) <= 4 * se + 1e-5 * expected + 1e-7)
    aov = res["event_aov"]
    cos_s = max(0.0, math.cos(math.radians(zenith)))
    np.testing.assert_allclose(aov["surface"], np.broadcast_to(np.float32(r) * np.float32(e) * cos_s / math.pi,
                                                               img.shape), rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(aov["environment"], np.broadcast_to(np.float32(r) * np.float32(sky), img.shape),
                               rtol=1e-4, atol=1e-7)
    assert not aov["medium"].any() and not aov["emission"].any()
    orders = res["scattering_order"]
    assert orders.shape == (4,) + img.shape
    np.testing.assert_allclose(orders[1], img, rtol=1e-5, atol=1e-7)
    assert not orders[0].any() and not orders[2:].any()


def assert_agree(gpu, ref, min_spread=0.02):
    """Band means within 3 combined standard errors, >= 95 % of pixels within 3 sigma."""
    a, sa = gpu["payload"].astype(np.float64), gpu["standard_error"].astype(np.float64)
    b, sb = ref["payload"].astype(np.float64), ref["standard_error"].astype(np.float64)
    assert a.shape == b.shape
    assert np.ptp(b) > min_spread  # a comparison of constants would prove little
    sigma = np.sqrt(sa**2 + sb**2)
    for band in range(a.shape[-1]):
        mean_sigma = math.sqrt(float(np.sum(sigma[..., band] ** 2))) / a[..., band].size
        assert abs(a[..., band].mean() - b[..., band].mean()) <= 3 * mean_sigma + 1e-7
    assert (np.abs(a - b) <= 3 * sigma + 1e-6).mean() >= 0.95


def surface_plane(s, surface, params, e, sun_zenith, sky, cam):
    """The periodic plane with built-in surface `surface`, one band: its
    parameter block, then the sun irradiance and the sky radiance."""
    s.set_num_bands(1)
    s.upload_spectral_params(np.array(list(params) + [e, sky], np.float32))
    s.add_material(14, 0, surface_id=surface)
    v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], np.float32)
    s.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_emitter(0, sun_vector(sun_zenith), len(params))
    s.set_sky(len(params) + 1)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(*camera(cam))
    s.build()
    models = {"surface.rpv": 2, "surface.water": 16}[surface]
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1,
                                     IDENTITY_SHA)
    return s


# Non-diffuse built-in surfaces: (surface, parameters, camera).
SURFACE_PLANES = [
    ("surface.rpv", [0.1, 1.0, 0.0, 1.0], "ortho"),             # the Lambertian limit: rho0 / pi per steradian
    ("surface.rpv", [0.12, 0.7, -0.2, 0.3], "perspective"),     # bowl-shaped, back-scattering, with a hot spot
    ("surface.water", [0.04, 0.02, 0.01, 30.0, 1.34], "perspective"),  # glint of a wind-roughened surface
]


def assert_maps_agree(a, b, photon):
    """Photon tallies of two modules on the same scene: band totals within 3
    combined standard errors and >= 95 % of cells within 3 sigma; a cell's
    variance is at most photon x its value, photon being the most power one
    photon carries."""
    a, b = a.astype(np.float64), b.astype(np.float64)
    assert a.shape == b.shape
    sigma = np.sqrt(photon * (np.abs(a) + np.abs(b)) + 1e-12)
    for band in range(a.shape[-1]):
        total_sigma = math.sqrt(float(np.sum(sigma[..., band] ** 2)))
        assert abs(a[..., band].sum() - b[..., band].sum()) <= 3 * total_sigma
    assert (np.abs(a - b) <= 3 * sigma).mean() >= 0.95
