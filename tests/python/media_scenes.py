"""Scenes of the media transport tests: a leaf or homogeneous slab over a
ground, and nested media boxes around a camera, built the same way on any
module's scene manager."""
import math

import numpy as np

from plane_scenes import planck

F = np.float32
CELL = 4.0
SHA = "0" * 64
SPHERICAL = 0
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP4 = np.tile(F([0, 0, 1]), (4, 1))
NO_NORMALS = np.zeros((0, 3), F)


def emitting_leaf_box(s, lai, ground_temperature, leaf_temperature, wavelengths, view=(0.3, 0.0, 0.95), size=8):
    """A box of black spherical leaves (area index `lai`, z in [0, 1]) standing
    on a black ground at `ground_temperature`, filling a periodic cell, in
    thermal mode over `wavelengths`, the leaf material at `leaf_temperature`,
    seen by an orthographic camera of size x size pixels along -view. Built
    in `s` (any module's scene manager) with the Field-program record it
    derives; returns the box's instance (0)."""
    bands = len(wavelengths)
    s.set_num_bands(bands)
    s.set_thermal_mode(True, list(wavelengths))
    # Emissivity (first block) 1 and no transmission: black in the thermal bands.
    s.upload_spectral_params(np.repeat(F([1.0, 1.0, 1.0, 0.0, 0.0, 0.0]), bands))
    s.add_material(14, 0, scalar_params=[0, 0, ground_temperature, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, bands, scalar_params=[0, 0, leaf_temperature, 0, 0, 0, 0, 0],
                   surface_id="surface.diffuse_transmitter")
    hull, tris = box((0.0, 0.0, 0.0), (CELL, CELL, 1.0))
    leaves = s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1), 0.0, 0.0, 0.0)
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([lai]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
    s.set_emitter(0, F([0.0, 0.0, 1.0]), 4 * bands)
    s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    camera = ortho_camera(view, size)
    s.set_sensor(*(camera[k] for k in ("type", "width", "height", "ortho_w", "ortho_h", "cam_xform")))
    s.build()
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 3, False, 1, SHA)
    return leaves


def cpu_scene():
    """An empty CPU scene manager (imported here, so that the device modules'
    tests need the CPU module only where they compare with it)."""
    import _engine_cpu
    return _engine_cpu.EmbreeSceneManager()


def box(lo, hi):
    """A closed box with outward-facing triangles."""
    v = np.array([[(lo, hi)[x][0], (lo, hi)[y][1], (lo, hi)[z][2]]
                  for z in (0, 1) for y in (0, 1) for x in (0, 1)], F)
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    return v, np.array([t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))], np.int32)


def ortho_camera(view, size):
    """An orthographic camera looking along -view at the cell centre."""
    z = np.asarray(view, float) / np.linalg.norm(view)
    x = np.cross([0.0, 1.0, 0.0], z)
    x = x / np.linalg.norm(x) if np.linalg.norm(x) > 1e-6 else np.array([1.0, 0.0, 0.0])
    y = np.cross(z, x)
    t = np.array([CELL / 2, CELL / 2, 0.0]) + 10 * z
    m = np.eye(4)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = x, y, z, t
    return dict(type=0, width=size, height=size, ortho_w=CELL / 2, ortho_h=CELL / 2,
                cam_xform=m.reshape(-1).astype(F))


def slab_scene(sun, irradiance, sky, leaf=(0.0, 0.0), lai=2.0, leaf_length=0.0, ground=1.0,
               homogeneous=None, view=(0, 0, 1), size=8, periodic=True, thermal=None, s=None, angle=SPHERICAL):
    """A white (or given) Lambertian ground filling the cell at z = 0 under a
    slab z in [0.2, 1.2] that fills the cell: turbid spherical leaves of
    reflectance and transmittance `leaf` on both faces (area index `lai`), or
    a homogeneous medium given as per-band (absorption, scattering, g,
    source) lists. One band per entry of `sky`. thermal = (wavelengths,
    ground temperature, leaf temperature) switches on thermal mode, where
    each material's first block is its emissivity. `angle` is the leaves'
    angle distribution. Built in the empty scene manager `s`, a CPU one when
    none is given."""
    bands = len(sky)
    r, t = (F(leaf[0]), F(leaf[1]))
    blocks = [np.full(bands, ground, F), np.full(bands, r, F), np.full(bands, r, F), np.full(bands, t, F),
              np.full(bands, irradiance, F), F(sky)]
    if homogeneous is not None:
        blocks += [F(b) for b in homogeneous]
    s = cpu_scene() if s is None else s
    s.set_num_bands(bands)
    if thermal is not None:
        s.set_thermal_mode(True, list(thermal[0]))
    s.upload_spectral_params(np.concatenate(blocks).astype(F))
    temperatures = thermal[1:] if thermal is not None else (0.0, 0.0)
    s.add_material(14, 0, scalar_params=[0, 0, temperatures[0], 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, bands, scalar_params=[0, 0, temperatures[1], 0, 0, 0, 0, 0],
                   surface_id="surface.diffuse_transmitter")
    if periodic:
        ground_v = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
        s.add_instance(s.add_mesh(ground_v, UP4, QUAD, 0), 0.0, 0.0, 0.0)
        lo, hi = (0.0, 0.0, 0.2), (CELL, CELL, 1.2)
    else:
        lo, hi = (-2.0, -2.0, 0.2), (CELL + 2, CELL + 2, 1.2)
    hull, tris = box(lo, hi)
    # The hull is never shaded; the GPU modules still want a normal per vertex.
    s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([lai / (hi[2] - lo[2])]), np.int32([angle]), np.int32([1]),
                               F([leaf_length]), np.int32([-1, 0]))
    if homogeneous is not None:
        majorant = float(np.max(np.float32(homogeneous[0]) + np.float32(homogeneous[1])))
        s.set_homogeneous_medium(0, 6 * bands, 0.0, majorant, float(np.max(homogeneous[1])))
    s.set_emitter(0, F(sun), 4 * bands)
    s.set_sky(5 * bands)
    if periodic:
        s.set_repetitive(1000, CELL, CELL)
    camera = ortho_camera(view, size)
    s.set_sensor(*(camera[k] for k in ("type", "width", "height", "ortho_w", "ortho_h", "cam_xform")))
    s.build()
    workflow, models = ("thermal_surface", 4) if thermal is not None else ("optical_surface", 1)
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1, SHA)
    return s


def nested_boxes_scene(count, homogeneous_media, overlapping_leaves=False, s=None, vertex_normals=False):
    """A camera inside `count` nested boxes of one medium (homogeneous or
    leaves), optionally with a leaf medium overlapping them, in the empty
    scene manager `s` (a CPU one when none is given); with `vertex_normals`
    the boxes carry one (unused) normal per vertex, as the Vulkan photon runs
    want."""
    s = cpu_scene() if s is None else s
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.5, 0.0, 0.5, 0.1, 0.0, 0.0, 1.0]))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    hull, tris = box((-1, -1, -1), (1, 1, 1))
    normals = np.tile(F([0, 0, 1]), (len(hull), 1)) if vertex_normals else NO_NORMALS
    mesh = s.add_mesh(hull, normals, tris, 0)
    scales = [1.0 + 0.5 * k for k in range(count)]
    s.add_instances_xform(mesh, np.stack([F([k, 0, 0, 0, 0, k, 0, 0, 0, 0, k, 0]) for k in scales]))
    if overlapping_leaves:
        hull, tris = box((-0.5, -0.5, -3), (0.5, 0.5, 0.5))
        s.add_instance(s.add_mesh(hull, normals, tris, 1), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([1.0, 4.0]), np.int32([SPHERICAL, SPHERICAL]), np.int32([1, 1]), F([0.0, 0.0]),
                               np.int32([0, 1]))
    if homogeneous_media:
        s.set_homogeneous_medium(0, 2, 0.0, 0.6, 0.1)
    s.set_sky(6)
    s.set_sensor(0, 2, 2, 0.2, 0.2, F([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def diffuse_transmittance(tau):
    """Share of Lambertian light crossing an absorbing layer of optical depth tau: 2 E3(tau)."""
    mu = np.linspace(0.0, 1.0, 20001)[1:]
    tau = np.atleast_1d(tau)[:, None]
    return 2 * np.trapezoid(mu * np.exp(-tau / mu), mu, axis=1)


def image_mean_within(result, expected, sigmas=4.0):
    """The image mean of each band is `expected` within `sigmas` pooled
    standard errors."""
    img = result["payload"].astype(np.float64)
    se = result["standard_error"].astype(np.float64)
    pooled = np.sqrt(np.sum(se**2, axis=(0, 1))) / (img.shape[0] * img.shape[1])
    mean = img.mean(axis=(0, 1))
    assert np.all(pooled > 0)
    assert np.all(np.abs(mean - expected) <= sigmas * pooled), (mean, expected, pooled)
    return img, se


SUN_ZENITH = math.radians(30)
SUN = (math.sin(SUN_ZENITH), 0.0, math.cos(SUN_ZENITH))


# Leaf area index of the two layers of layered_slab.
LAYER_LAI = (0.5, 1.5)


def layered_slab(e, s=None):
    """Two layers of black leaves, LAI_0 on z in [0.2, 0.7] and LAI_1 on [0.7,
    1.2] over a white ground, meeting on the face z = 0.7; sun irradiance e,
    no sky. Built in the empty scene manager `s` (a CPU one when none is
    given)."""
    lai = LAYER_LAI
    s = cpu_scene() if s is None else s
    s.set_num_bands(1)
    s.upload_spectral_params(F([1.0, 0.0, 0.0, 0.0, e, 0.0]))  # ground, leaf R, Rb, T, sun, sky
    s.add_material(14, 0, surface_id="surface.lambertian")
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
    for k, (lo, hi) in enumerate([(0.2, 0.7), (0.7, 1.2)]):
        s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
        hull, tris = box((0.0, 0.0, lo), (CELL, CELL, hi))
        s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, k + 1))
    s.set_optical_turbid_media(F([lai[0] / 0.5, lai[1] / 0.5]), np.int32([SPHERICAL] * 2), np.int32([1, 1]),
                               F([0.0, 0.0]), np.int32([-1, 0, 1]))
    s.set_emitter(0, F(SUN), 4)
    s.set_sky(5)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(**ortho_camera((0, 0, 1), 8))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def fluorescence_slab(lai, s=None):
    """Black leaves over a black ground, no light: only fluorescence is seen.
    Instance 0 is the ground, instance 1 the leaf region. Built (again after
    the mode, for the per-instance tables) in the empty scene manager `s`, a
    CPU one when none is given."""
    s = slab_scene(SUN, 0.0, [0.0, 0.0], leaf=(0.0, 0.0), lai=lai, ground=0.0, s=s)
    s.set_sif_only_mode(True)
    s.build()
    s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def layered_fluorescence_slab(s=None):
    """fluorescence_slab of LAI 2 whose leaf region holds two grid layers of
    LAI 1 with their own sources (joint table, one orientation bin), in the
    empty scene manager `s`. Returns the scene and the expected band means:
    the upper layer's source shows through its own emission, the lower one's
    through the upper layer's gaps (the sunlit correction adds nothing
    without a hotspot, leaves having no size)."""
    lai, top, bottom = 2.0, (1.5, 0.2), (0.3, 3.0)
    s = fluorescence_slab(lai, s=s)
    bands, instances, cells = 2, 2, 2
    s.set_instance_sif_spectra(F([9.0, 9.0, 9.0, 9.0]), bands)
    joint = np.zeros((bands, instances, cells), F)  # one orientation bin
    joint[:, 1, 0], joint[:, 1, 1] = bottom, top
    s.set_instance_sif_source_fields(
        np.zeros(bands * cells * instances, F), np.zeros(bands * instances, F), joint.reshape(-1),
        np.full(bands * cells * instances, 5.0, F), F([0, 0, 0, 0, 0, 0.2]), F([CELL, CELL, 1, CELL, CELL, 1.2]),
        np.int32([1, 1, 1, 1, 1, 2]), bands, cells, 1, 1)
    layer = 1 - math.exp(-0.5 * lai / 2)
    return s, np.array(top) * layer + np.array(bottom) * (1 - layer) * layer



# The isothermal enclosure: every surface, leaf and the sky at one
# temperature. Whatever the emissivities, a surface that reflects what it
# does not emit (Kirchhoff) leaves the radiance B(T) everywhere.
ENCLOSURE_KELVIN = 300.0
ENCLOSURE_WAVELENGTHS = (8000.0, 11000.0)
LEAF_EMISSIVITY = (0.5, 0.7)  # per band, in the leaf material
HELD_EMISSIVITY = 0.5         # per primitive or per leaf region
GROUND_EMISSIVITY = 0.8
LEAF_TRIANGLE = np.array([[-0.6, -0.4, 0.0], [0.6, -0.4, 0.0], [0.0, 0.7, 0.0]], F)


def isothermal_enclosure(s, leaves, source, leaf_surface="surface.diffuse_transmitter", view=(0, 0, 1), size=4,
                         mesh_leaves=24, lai=1.5):
    """A periodic cell at ENCLOSURE_KELVIN throughout, in the empty scene
    manager `s`: a Lambertian ground (emissivity GROUND_EMISSIVITY, two bands
    ENCLOSURE_WAVELENGTHS) under `leaves` ("turbid": a box of spherical
    leaves of area index `lai` standing on the ground, z in [0, 1]; "mesh":
    `mesh_leaves` leaf triangles of surface `leaf_surface`, turned every way,
    at heights 0.3 to 1.8; "mix": both), and a sky radiating the black body. Where the leaves'
    temperature comes from: "material" (LEAF_EMISSIVITY per band), or
    "held" (per-primitive temperatures and emissivities for mesh leaves, the
    instance Turbid thermal state for the leaf region, HELD_EMISSIVITY; the
    leaf material then carries another emissivity at 250 K, or for turbid
    leaves no temperature at all), or "published" (as held, and no material
    has a temperature of its own: the ground and the mesh leaves take theirs
    from their primitives too, as after an energy balance). Returns the black
    body per band."""
    wl, kelvin = ENCLOSURE_WAVELENGTHS, ENCLOSURE_KELVIN
    bands = len(wl)
    planck_bands = [planck(w, kelvin) for w in wl]
    published = source == "published"
    held = source == "held" or published
    s.set_num_bands(bands)
    s.set_thermal_mode(True, list(wl))
    leaf_emissivity = [0.9] * bands if held else list(LEAF_EMISSIVITY)
    # ground emissivity, leaf emissivity (also its reflectance), back
    # reflectance, transmittance, sun, sky
    blocks = [[GROUND_EMISSIVITY] * bands, leaf_emissivity, leaf_emissivity, [0.0] * bands, [0.0] * bands,
              planck_bands]
    s.upload_spectral_params(np.concatenate([F(b) for b in blocks]))
    mesh_kelvin = 0.0 if published else 250.0 if held else kelvin
    turbid_kelvin = 0.0 if held else kelvin
    ground_kelvin = 0.0 if published else kelvin
    s.add_material(14, 0, scalar_params=[0, 0, ground_kelvin, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, bands, scalar_params=[0, 0, turbid_kelvin, 0, 0, 0, 0, 0], surface_id=leaf_surface)
    s.add_material(14, bands, scalar_params=[0, 0, mesh_kelvin, 0, 0, 0, 0, 0], surface_id=leaf_surface)
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    emissivities = [GROUND_EMISSIVITY] * 2
    if leaves in ("turbid", "mix"):
        hull, tris = box((0.0, 0.0, 0.0), (CELL, CELL, 1.0))
        s.add_instance(s.add_mesh(hull, np.tile(F([0, 0, 1]), (len(hull), 1)), tris, 1), 0.0, 0.0, 0.0)
        s.set_optical_turbid_media(F([lai]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0, -1]))
        emissivities += [HELD_EMISSIVITY] * len(tris)
    if leaves in ("mesh", "mix"):
        rng = np.random.default_rng(5)
        leaf = s.add_mesh(LEAF_TRIANGLE, np.tile(F([0, 0, 1]), (3, 1)), np.int32([[0, 1, 2]]), 2)
        for _ in range(mesh_leaves):
            q, r = np.linalg.qr(rng.normal(size=(3, 3)))
            turn = q * np.sign(np.diag(r))  # a uniformly random orientation (det may be -1: a mirrored leaf)
            at = [rng.uniform(0.0, CELL), rng.uniform(0.0, CELL), rng.uniform(0.3, 1.8)]
            s.add_instance_xform(leaf, np.hstack([turn, np.array(at)[:, None]]).astype(F).reshape(-1))
        emissivities += [HELD_EMISSIVITY] * mesh_leaves
    s.set_emitter(0, F(SUN), 4 * bands)
    s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    c = ortho_camera(view, size)
    s.set_sensor(c["type"], c["width"], c["height"], c["ortho_w"], c["ortho_h"], c["cam_xform"])
    s.build()
    domains = 1 if leaves == "mesh" else 3
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, domains, False, 1, SHA)
    if held:
        s.set_primitive_temperatures(np.full(len(emissivities), kelvin, F))
        s.set_primitive_emissivities(F(emissivities))
        m = s.num_instances()
        s.set_instance_turbid_thermal_state(np.full(m, kelvin, F), np.full(m, kelvin, F), np.full(m, 0.3, F),
                                            np.full(m, HELD_EMISSIVITY, F))
    return np.array(planck_bands)


def check_isothermal_image(result, black_body):
    """An image of isothermal_enclosure reads the black body in each band
    within 1 %, with enough samples that 3 pooled standard errors are below
    1 % (roulette makes the per-sample radiance skewed, so that a few hundred
    samples understate its standard error: the check is 1 %, not a multiple
    of it)."""
    img = result["payload"].astype(np.float64)
    se = result["standard_error"].astype(np.float64)
    pooled = np.sqrt(np.sum(se**2, axis=(0, 1))) / (img.shape[0] * img.shape[1])
    mean = img.mean(axis=(0, 1))
    assert np.all(np.abs(mean / black_body - 1) <= 0.01), mean / black_body
    assert np.all(3 * pooled <= 0.01 * black_body), pooled / black_body
