"""Scenes and checks the energy-balance tests of the device modules share: a
disc of tiny elements under a black polygon, a lone diffuse-transmitter leaf,
the sun direction from its zenith, and element-by-element agreement with the
CPU module. The builders take any module's empty scene manager."""
import math

import numpy as np
import pytest

from media_scenes import CELL, SHA, box
from test_energy_balance import SIGMA, polygon

F = np.float32
I = np.int32
NO_NORMALS = np.zeros((0, 3), F)


ELEMENTS = 512
TINY = 1e-3
DISC_RADIUS, DISC_HEIGHT, DISC_SIDES, DISC_KELVIN = 1.5, 1.0, 720, 300.0


def view_factors(rim, origins):
    """Exact view factors from differential elements at `origins` (normal
    +z) to the planar polygon `rim` (Lambert's contour integral)."""
    r = np.asarray(rim, float)[None, :, :] - np.asarray(origins, float)[:, None, :]
    a, b = r, np.roll(r, -1, axis=1)
    c = np.cross(a, b)
    gamma = np.arctan2(np.linalg.norm(c, axis=2), np.sum(a * b, axis=2))
    return np.abs(np.sum(gamma * c[..., 2] / np.linalg.norm(c, axis=2), axis=1)) / (2 * math.pi)


def disc_scene(s):
    """ELEMENTS tiny upward triangles spread over the unit disc at z = 0 (one
    mesh) under a black DISC_SIDES-gon facing down at DISC_HEIGHT, at
    DISC_KELVIN. Returns the scene and each element's view factor of the
    polygon."""
    s.add_material(0, 0)
    k = np.arange(ELEMENTS)
    r, th = np.sqrt((k + 0.5) / ELEMENTS), k * 2.399963
    corners = np.stack([r * np.cos(th), r * np.sin(th), np.zeros(ELEMENTS)], 1)
    tri = np.array([[0, 0, 0], [TINY, 0, 0], [0, TINY, 0]])
    v = (corners[:, None, :] + tri[None]).reshape(-1, 3).astype(F)
    s.add_instance(s.add_mesh(v, NO_NORMALS, np.arange(3 * ELEMENTS, dtype=I).reshape(-1, 3), 0))
    disc_v, disc_t = polygon(DISC_RADIUS, DISC_HEIGHT, DISC_SIDES, facing_down=True)
    s.add_instance(s.add_mesh(F(disc_v), NO_NORMALS, I(disc_t), 0))
    s.build()
    n = ELEMENTS + DISC_SIDES
    s.set_primitive_temperatures(np.where(np.arange(n) < ELEMENTS, 0.0, DISC_KELVIN).astype(F))
    s.set_primitive_emissivities(np.ones(n, F))
    view = view_factors(disc_v[1:], corners + [TINY / 3, TINY / 3, 0])
    assert view.max() == pytest.approx(DISC_RADIUS**2 / (DISC_RADIUS**2 + DISC_HEIGHT**2), rel=1e-3)
    return s, view


def check_disc_elements(top, bottom, view, band_type, sky, sun, zenith, samples):
    """The elements of disc_scene against the polygon's view factors: the
    warm black polygon and the sky above (longwave), or the sky past the
    polygon and the direct sun (shortwave), within 4 standard errors each and
    on average; the whole sky below. Returns each element's standard error."""
    hot = SIGMA * DISC_KELVIN**4 if band_type == 1 else 0.0  # the polygon neither reflects nor emits shortwave
    cold = math.pi * sky
    direct = sun * math.cos(math.radians(zenith))
    expected = hot * view + cold * (1 - view) + direct
    se = abs(hot - cold) * np.sqrt(view * (1 - view) / samples)
    z = (top[:ELEMENTS] - expected) / se
    assert np.all(np.abs(z) < 4) and abs(z.mean()) < 4 / math.sqrt(ELEMENTS), (np.abs(z).max(), z.mean())
    np.testing.assert_allclose(bottom[:ELEMENTS], cold, rtol=1e-5)  # nothing below: the whole sky
    return se


def zenith_sun(zenith_deg, azimuth_deg=30.0):
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return dict(sun_dir_x=math.sin(z) * math.cos(a), sun_dir_y=math.sin(z) * math.sin(a), sun_dir_z=math.cos(z))


# (band type, sky radiance, sun irradiance, sun zenith): longwave under the
# warm black polygon; shortwave with the sun low beside it (from every
# element the beam passes outside the polygon's rim).
DISC_BANDS = [(1, 30.0, 0.0, 0.0), (0, 25.0, 700.0, 70.0)]


R_FRONT, R_BACK, T_LEAF = F([0.1, 0.45]), F([0.08, 0.4]), F([0.05, 0.42])
SUN_E, SKY_L = F([1.2, 0.9]), F([0.08, 0.04])


PARTITION = 0.6


def transmitter_scene(s, medium=False, roof=False, partition_material=None):
    """One small diffuse-transmitter leaf facing up (material 0), two bands;
    with `medium` a tiny leaf medium far below it (the scene then runs the
    media variant), with `roof` a black square roof 1 m above (material 1);
    with `partition_material` a texture of value PARTITION bound to that
    material's absorption partition."""
    s.set_num_bands(2)
    s.upload_spectral_params(np.concatenate([R_FRONT, R_BACK, T_LEAF, [0.0, 0.0]]).astype(F))
    s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 6, surface_id="surface.lambertian")
    s.add_instance(s.add_mesh(F([[0, 0, 0], [0.01, 0, 0], [0, 0.01, 0]]), NO_NORMALS, I([[0, 1, 2]]), 0))
    if roof:
        h = 30.0
        s.add_instance(s.add_mesh(F([[-h, -h, 1], [-h, h, 1], [h, h, 1], [h, -h, 1]]), NO_NORMALS,
                                  I([[0, 1, 2], [0, 2, 3]]), 1))
    if medium:
        s.add_material(14, 0, surface_id="surface.diffuse_transmitter")
        v, t = box((-1e-3, -1e-3, -100.0), (1e-3, 1e-3, -99.999))
        s.add_instance(s.add_mesh(v, NO_NORMALS, t, 2))
        s.set_optical_turbid_media(F([1.0]), I([0]), I([1]), F([0.0]), I([-1, -1, 0]))
    if partition_material is not None:
        world = F([0.2, 0, -0.5, 0, 0, 0])
        t = s.add_texture2d(1, 1, 1, F([PARTITION]), np.zeros(0, F), 1, 0, 0, -1.0, world_to_texel=world)
        s.bind_material_texture(partition_material, 6, t, fallback_kind=2, fallback_value=PARTITION)
    s.build()
    if partition_material is not None:
        # One sampled scalar texture, world-mapped: the absorption partition is asked for.
        s.set_field_program_requirements("optical_surface", "sampled", 2, 1, 2, 1, 1, 1 << 6, 1, 1, False, 1, SHA)
    else:
        s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3 if medium else 1,
                                         False, 1, SHA)
    return s


# The arguments of the partition runs on transmitter_scene.
PARTITION_ARGS = dict(n_samples=16, sun_irradiance=SUN_E, sky_diffuse_radiance=SKY_L, **zenith_sun(40.0))


def check_partition_payload(payload, material, cpu):
    """A multiband payload of transmitter_scene with its partition texture
    on `material`: on the leaf's material (0) the partitioned members are
    PARTITION times the plain ones; on the roof's (1), which no element here
    has, the partition is asked for while every mask stays 0. All agree with
    the CPU module's run (`cpu` is the module)."""
    top, bottom, direct_top, direct_bottom = payload[:4]
    parts, mask = payload[5:9], payload[9]
    assert [p.shape for p in parts] == [top.shape] * 4
    assert list(mask) == [1 - material]
    for part, whole in zip(parts, (top, bottom, direct_top, direct_bottom)):
        np.testing.assert_allclose(part, whole * PARTITION if material == 0 else 0.0, rtol=1e-6)
    assert top.any() and direct_top.any()
    ref = cpu.run_energy_balance_multiband_cpu(transmitter_scene(cpu.EmbreeSceneManager(), partition_material=material),
                                               2, **PARTITION_ARGS)["payload"]
    np.testing.assert_array_equal(ref[9], mask)
    for k in range(9):
        np.testing.assert_allclose(payload[k], ref[k], rtol=1e-5, atol=1e-7, err_msg=f"entry {k}")


def check_lone_transmitter(payload, optics, sun, sky, zenith, samples, roof):
    """The radiometry of transmitter_scene's leaf (element 0) in a
    multiband payload: the front face absorbs (1 - R - T)(E cos + pi L),
    the back face (1 - R' - T) pi L; the direct part is the beam before
    shading, also under the roof, which leaves the front the sky past its
    edges only (it is black) and no sunlit fraction. `optics` is (R, R', T)
    per band."""
    top, bottom, direct_top, direct_bottom, sunlit = payload[:5]
    r, rb, t = optics
    mu = math.cos(math.radians(zenith))
    a_front, a_back = 1 - r - t, 1 - rb - t
    np.testing.assert_allclose(direct_top[:, 0], a_front * sun * mu, rtol=1e-5)
    assert not direct_bottom[:, 0].any()
    np.testing.assert_allclose(bottom[:, 0], a_back * math.pi * sky, rtol=1e-5)
    if not roof:
        np.testing.assert_allclose(top[:, 0], a_front * (sun * mu + math.pi * sky), rtol=1e-5)
        assert sunlit[0] == 1.0
    else:
        # One set of rays serves every band: each band errs by the same fraction.
        f = view_factors([[-30, -30, 1], [-30, 30, 1], [30, 30, 1], [30, -30, 1]], [[0.0, 0.0, 0.0]])[0]
        se = a_front * math.pi * sky * math.sqrt(f * (1 - f) / samples)
        assert np.all(np.abs(top[:, 0] - a_front * math.pi * sky * (1 - f)) <= 4 * se + 1e-7)
        assert sunlit[0] == 0.0


def assert_paired_agreement(gpu, ref, min_spread=0.0, sigmas=4.0, rounding=1e-7):
    """Element by element: the mean paired difference within `sigmas`
    standard errors of the differences, >= 95 % of the elements within 3
    sigma of their spread; and, where asked for, a spread between elements
    that makes this mean something. Differences below `rounding` times the
    largest value pass whatever their spread (where both runs draw the same
    numbers, what differs is single-precision rounding)."""
    a, b = np.asarray(gpu, np.float64).ravel(), np.asarray(ref, np.float64).ravel()
    assert a.shape == b.shape
    assert np.ptp(b) >= min_spread
    d = a - b
    sd = d.std(ddof=1)
    floor = rounding * np.abs(b).max()
    assert abs(d.mean()) <= sigmas * sd / math.sqrt(d.size) + floor
    assert (np.abs(d - d.mean()) <= 3 * sd + floor).mean() >= 0.95


MULTIBAND_ARGS = dict(n_samples=128, max_depth=8, sun_irradiance=F([1.2, 0.9]), sky_diffuse_radiance=F([0.08, 0.04]),
                      sun_dir_x=0.4, sun_dir_y=0.3, sun_dir_z=0.85)


# A leaf-medium box standing on a ground, as users build one: no vertex
# normals, no temperatures, emissivities, repetition, sensor or sky of the
# scene's own. Bands: 2.
BOX_LO, BOX_HI, BOX_LAI, BOX_LEAVES = (-1.0, -1.0, 0.0), (1.0, 1.0, 1.0), 1.5, 40
BOX_OPTICS = dict(ground=F([0.2, 0.3]), leaf_r=F([0.1, 0.45]), leaf_rb=F([0.08, 0.4]), leaf_t=F([0.05, 0.42]))


def box_on_ground(s):
    """A Lambertian ground square (instance 0, material 0) under a spherical
    leaf-medium box of leaf area index BOX_LAI standing on it (instance 1,
    material 2), with BOX_LEAVES small
    diffuse-transmitter triangles (material 1) spread through the box in one
    mesh (instance 2) and one more above it (instance 3). Element order:
    ground 0-1, hull 2-13, leaves 14 on, the leaf above last."""
    o = BOX_OPTICS
    s.set_num_bands(2)
    s.upload_spectral_params(np.concatenate([o["ground"], o["leaf_r"], o["leaf_rb"], o["leaf_t"]]).astype(F))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 2, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 2, surface_id="surface.diffuse_transmitter")
    ground = F([[-3, -3, 0], [3, -3, 0], [3, 3, 0], [-3, 3, 0]])
    s.add_instance(s.add_mesh(ground, NO_NORMALS, I([[0, 1, 2], [0, 2, 3]]), 0))
    hull, tris = box(BOX_LO, BOX_HI)
    s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 2))
    rng = np.random.default_rng(11)
    centres = rng.uniform([-0.9, -0.9, 0.1], [0.9, 0.9, 0.9], size=(BOX_LEAVES, 3))
    leaves = []
    for c in centres:
        n = rng.normal(size=3)
        n /= np.linalg.norm(n)
        u = np.cross(n, [0.0, 0.0, 1.0] if abs(n[2]) < 0.9 else [1.0, 0.0, 0.0])
        u /= np.linalg.norm(u)
        w = np.cross(n, u)
        leaves += [c, c + 0.08 * u, c + 0.08 * w]
    s.add_instance(s.add_mesh(F(leaves), NO_NORMALS, np.arange(3 * BOX_LEAVES, dtype=I).reshape(-1, 3), 1))
    s.add_instance(s.add_mesh(F([[0.2, 0.1, 1.5], [0.3, 0.1, 1.5], [0.2, 0.2, 1.5]]), NO_NORMALS, I([[0, 1, 2]]), 1))
    height = BOX_HI[2] - BOX_LO[2]
    s.set_optical_turbid_media(F([BOX_LAI / height]), I([0]), I([1]), F([0.0]), I([-1, -1, 0]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


BOX_LEAF_ELEMENTS = slice(14, 14 + BOX_LEAVES + 1)  # the leaves inside the box and the one above


def leaf_triangles(rng, lo, hi, count, size=0.08):
    """`count` small triangles of random orientation with corners from
    uniform points of the box lo-hi, as one vertex array."""
    leaves = []
    for c in rng.uniform(lo, hi, size=(count, 3)):
        n = rng.normal(size=3)
        n /= np.linalg.norm(n)
        u = np.cross(n, [0.0, 0.0, 1.0] if abs(n[2]) < 0.9 else [1.0, 0.0, 0.0])
        u /= np.linalg.norm(u)
        leaves += [c, c + size * u, c + size * np.cross(n, u)]
    return F(leaves)


# Two bands: ground, leaf front, back and transmittance, then the fogs'
# absorption, scattering, g and source per band (two fogs).
MEDIA_SPECTRA = np.concatenate([BOX_OPTICS["ground"], BOX_OPTICS["leaf_r"], BOX_OPTICS["leaf_rb"], BOX_OPTICS["leaf_t"],
                                [0.05, 0.02], [0.25, 0.35], [0.0, 0.0], [0.0, 0.0],
                                [0.3, 0.1], [0.6, 0.9], [0.0, 0.0], [0.0, 0.0]]).astype(F)
FOG_LEAVES = 30


def media_materials(s):
    """Materials 0 Lambertian ground, 1 diffuse-transmitter leaf, 2 to 4 the
    hulls of media 0 to 2 (no surface of their own)."""
    s.set_num_bands(2)
    s.upload_spectral_params(MEDIA_SPECTRA)
    s.add_material(14, 0, surface_id="surface.lambertian")
    for _ in range(4):
        s.add_material(14, 2, surface_id="surface.diffuse_transmitter")


def add_box(s, lo, hi, material):
    hull, tris = box(lo, hi)
    s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, material))


def fog_over_leaf_slab(s):
    """A periodic cell (repeated, as a canopy stand is): a ground filling it
    (instance 0) with a spherical leaf-medium slab of LAI 2 standing on it
    (instance 1, medium 0), a scattering fog layer above (instance 2, medium
    1), and FOG_LEAVES small leaves through the slab and the fog (instance
    3). Element order: ground 0-1, hulls 2-25, leaves 26 on."""
    media_materials(s)
    s.add_instance(s.add_mesh(F([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]]), NO_NORMALS,
                              I([[0, 1, 2], [0, 2, 3]]), 0))
    add_box(s, (0.0, 0.0, 0.0), (CELL, CELL, 1.0), 2)
    add_box(s, (0.0, 0.0, 1.4), (CELL, CELL, 2.4), 3)
    rng = np.random.default_rng(12)
    leaves = leaf_triangles(rng, (0.2, 0.2, 0.1), (CELL - 0.2, CELL - 0.2, 2.3), FOG_LEAVES)
    s.add_instance(s.add_mesh(leaves, NO_NORMALS, np.arange(len(leaves), dtype=I).reshape(-1, 3), 1))
    s.set_optical_turbid_media(F([2.0, 1.0, 1.0]), I([0, 0, 0]), I([1, 1, 1]), F([0.0, 0.0, 0.0]),
                               I([-1, -1, 0, 1, 2]))
    s.set_homogeneous_medium(1, 8, 0.0, 0.4, 0.35)
    s.set_repetitive(1000, CELL, CELL)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def fog_in_fog(s):
    """A ground square (instance 0) with a wide fog box standing on it
    (instance 1, medium 1) and a denser fog box inside, also standing on the
    ground (instance 2, medium 2), and FOG_LEAVES small leaves through both
    (instance 3). Element order: ground 0-1, hulls 2-25, leaves 26 on."""
    media_materials(s)
    s.add_instance(s.add_mesh(F([[-3, -3, 0], [3, -3, 0], [3, 3, 0], [-3, 3, 0]]), NO_NORMALS,
                              I([[0, 1, 2], [0, 2, 3]]), 0))
    add_box(s, (-2.0, -2.0, 0.0), (2.0, 2.0, 2.0), 3)
    add_box(s, (-1.0, -1.0, 0.0), (1.0, 1.0, 1.0), 4)
    rng = np.random.default_rng(13)
    leaves = leaf_triangles(rng, (-1.9, -1.9, 0.1), (1.9, 1.9, 1.9), FOG_LEAVES)
    s.add_instance(s.add_mesh(leaves, NO_NORMALS, np.arange(len(leaves), dtype=I).reshape(-1, 3), 1))
    s.set_optical_turbid_media(F([1.0, 1.0, 1.0]), I([0, 0, 0]), I([1, 1, 1]), F([0.0, 0.0, 0.0]),
                               I([-1, -1, 0, 1, 2]))
    s.set_homogeneous_medium(1, 8, 0.0, 0.4, 0.35)
    s.set_homogeneous_medium(2, 16, 0.0, 1.0, 0.9)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


FOG_SURFACES = np.r_[0:2, 26:26 + FOG_LEAVES]  # the ground and the leaves, not the hulls


def sky_table(bands=2):
    """A sky brighter towards the zenith and on one side, [bands, 16, 32]."""
    i, j = np.meshgrid(np.arange(16), np.arange(32), indexing="ij")
    shape = (1.5 - i / 15.0) * (1.0 + 0.5 * np.cos(2 * math.pi * j / 32))
    return np.stack([0.05 * (b + 1) * shape for b in range(bands)]).astype(F)
