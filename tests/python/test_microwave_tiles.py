"""The microwave runs of both GPU modules through the walls of a repetitive
scene, on tiles as users lay them out, against the same canopy laid out
whole: a vegetation hull exactly as wide as the tile (lying on it), two
hulls sharing a face (of one medium, and of two), a wood plate on a wall or
just past it; the closed form of a tau-omega slab that fills the tile; and
the layouts a repetitive scene cannot model (a tile-wide hull across the
walls, one wider than the tile), refused naming the fix."""
import math

import numpy as np
import pytest

import microwave_scenes
from lavapipe import on_lavapipe
from microwave_scenes import view_direction
from test_lidar_cpu import NO_NORMALS, QUAD, box
from test_periodic_canopy import looking_along

vk = pytest.importorskip("_engine_vk")
cu = pytest.importorskip("_engine_cuda")

from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)

F = np.float32
FREQUENCY, RADAR = 1.4e9, 4.35e8
COSMIC = 2.725
AIR, TAU = 280.0, 0.05
# A smooth soil: it reflects specularly, its emissivity 1 - Fresnel.
SOIL = F([0.3, 0.2, 0.25, 0.0, 0.0, 0.0, 0.0, 295.0, 295.0, 0.0, 0.01, 0.04])
TRUNK = F([0.2, 8.0, 0.5, 290.0, 0.0, 0.0, 1.0])
CELL, DEPTH = 10.0, 4.0
# kappa_H, albedo, temperature, three reserved, kappa_V, kappa of U and V:
# tau-omega slabs without scattering (the closed form is exact) and a
# scattering one for the radar.
KAPPA, T_VEG = 0.2, 300.0
SLAB = [KAPPA, 0.0, T_VEG, 0.0, 0.0, 0.0, KAPPA, KAPPA]
SECOND = [0.5, 0.0, 290.0, 0.0, 0.0, 0.0, 0.5, 0.5]
OMEGA = 0.3
SCATTERING = [KAPPA, OMEGA, T_VEG, 0.0, 0.0, 0.0, KAPPA, KAPPA]
R = 2001
GRID = np.linspace(0.0, 1.0, R).astype(F)
ZENITHS = [0.0, 40.0, 55.0]
AZIMUTH = 30.0
# Copies of the tile on every side of it in the explicit layouts.
COPIES = 3


def requires_vulkan():
    if not on_lavapipe():
        pytest.skip("the Vulkan tests run on lavapipe")


# ---- layouts: (builder, repetitive) ----

def materials(s, count):
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    for _ in range(count):
        s.add_material(14, 0, surface_id="surface.lambertian")


def ground(s, lo, hi, material=0):
    v = F([[lo, lo, 0], [hi, lo, 0], [hi, hi, 0], [lo, hi, 0]])
    s.add_instance(s.add_mesh(v, np.tile(F([0, 0, 1]), (4, 1)), QUAD, material), 0.0, 0.0, 0.0)


def hull(s, x0, x1, material=1, y=(0.0, CELL), at=(0.0, 0.0)):
    v, t = box((x0, y[0], 0.0), (x1, y[1], DEPTH))
    s.add_instance(s.add_mesh(v, NO_NORMALS, t, material), at[0], at[1], 0.0)


def on_tile(s):
    """A soil filling the tile (material 0) under a hull as wide as the tile lying on it (material 1)."""
    materials(s, 3)
    ground(s, 0.0, CELL)
    hull(s, 0.0, CELL)
    s.set_repetitive(1000, CELL, CELL)


def halves(s, second=1):
    """The same canopy as two hulls sharing the face x = CELL / 2, the second of material `second`."""
    materials(s, 3)
    ground(s, 0.0, CELL)
    hull(s, 0.0, CELL / 2)
    hull(s, CELL / 2, CELL, second)
    s.set_repetitive(1000, CELL, CELL)


def explicit(s, second=1):
    """The halves of `halves` laid out as explicit copies, 2 COPIES + 1 tiles a side, over one soil."""
    materials(s, 3)
    ground(s, -(COPIES + 1) * CELL, (COPIES + 2) * CELL)
    for j in range(-COPIES, COPIES + 1):
        for i in range(-COPIES, COPIES + 1):
            hull(s, 0.0, CELL / 2, at=(i * CELL, j * CELL))
            hull(s, CELL / 2, CELL, second, at=(i * CELL, j * CELL))


def large(s):
    """One large hull over a large soil, no repetitions."""
    materials(s, 3)
    ground(s, -300.0, 300.0)
    hull(s, -200.0, 200.0, y=(-200.0, 200.0))


LAYOUTS = {"a hull as wide as the tile, on it": on_tile, "two hulls sharing a face": halves,
           "explicit copies": explicit, "one large hull": large}


# ---- Vulkan: rays and tables ----

def vk_scene(vulkan_context, vulkan_shader, builder):
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    builder(s)
    s.build()
    return s


def coherent_reflectivity(soil, cosines):
    return microwave_scenes.coherent_reflectivity(vk, soil, cosines, RADAR)


def vk_run(scene, o, d, active=False, veg=(SLAB,), mapping=(0, 1, -1), max_depth=8, trunk=False):
    """run_microwave_wavefront: soil 0, the vegetation media `veg`, and a trunk
    when asked; the tables filled with the module's models on the grid."""
    frequency = RADAR if active else FREQUENCY
    v, t = len(veg), 1 if trunk else 0
    return scene.run_microwave_wavefront(
        active_mode=active, max_depth=max_depth, air_temperature=AIR, atmosphere_tau=TAU, soil_count=1,
        vegetation_count=v, trunk_count=t, response_table_size=R, origins=o, directions=d,
        material_map=np.int32(mapping), passive_soil_table=vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID).ravel(),
        active_soil_table=vk._evaluate_microwave_soil(RADAR, SOIL, GRID, active=True).ravel(),
        smooth_soil_table=coherent_reflectivity(SOIL, GRID).ravel(),
        vegetation_parameters=F(veg).ravel() if v else F([]),
        trunk_parameters=np.append(TRUNK, F(0)) if trunk else F([]),
        trunk_response_table=vk._evaluate_microwave_trunk(frequency, TRUNK, GRID, active=active).ravel()
        if trunk else F([]),
        trunk_dihedral_scattering=np.zeros(131584 * t, F), dihedral_ground_table=np.zeros(2 * R, F),
        lut_info=np.zeros(8 * (v + t), np.uint32), mueller_lut=F([]), cosine_cdf=F([]), azimuth_cdf=F([]))


def vk_rays(points, zenith, azimuth=AZIMUTH, height=20.0):
    """Rays aimed at `points` (x, y, z) from `height` above them, down at
    `zenith` towards `azimuth`."""
    d = view_direction(zenith, azimuth)
    points = np.asarray(points, np.float64)
    o = points - d * (height / -d[2])
    return F(np.column_stack([o, np.ones(len(o))])), np.tile(F([*d, 0.0]), (len(o), 1))


def landing_points(n=24, seed=7):
    """Points on the ground spread over the tile."""
    xy = np.random.default_rng(seed).uniform(0.0, CELL, (n, 2))
    return np.column_stack([xy, np.zeros(n)])


# ---- CUDA: an orthographic camera over the tile's middle ----

def cu_scene(context, builder, zenith, centre=(CELL / 2, CELL / 2, 0.0), size=6.0, pixels=4, azimuth=AZIMUTH):
    s = cu.SceneManager(context)
    builder(s)
    s.set_sensor(0, pixels, pixels, size, size, looking_along(-view_direction(zenith, azimuth), centre, 30.0))
    s.build()
    return s


def cu_run(sim, scene, veg=(SLAB,), mapping=(0, 1, -1), **kw):
    """The passive image's (T_H + T_V) / 2 per pixel (the sensor's H axis is
    its own: the mean is the frame's invariant)."""
    return sim.simulate_microwave(scene, n_channels=1, spp=1, air_temperature=AIR, atm_tau=TAU,
                                  mw_soil_params=SOIL[None, :], mw_veg_params=F([row[:8] for row in veg]),
                                  material_map=np.int32(mapping), **kw)["payload"].ravel()


# ---- the closed forms ----

def sky(mu):
    t = math.exp(-TAU / max(abs(mu), 0.01))
    return COSMIC * t + AIR * (1 - t)


def tau_omega(mu):
    """[T_H, T_V] of the slab over the soil: T_B = e T_s g + T_v (1 - g)(1 + (1 - e) g) + sky (1 - e) g^2, g =
    exp(-kappa D / mu)."""
    emitted_h, emitted_v, gamma_h, gamma_v = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F([mu]))[0].astype(float)
    g = math.exp(-KAPPA * DEPTH / mu)
    return np.array([emitted * g + T_VEG * (1 - g) * (1 + gamma * g) + sky(mu) * gamma * g * g
                     for emitted, gamma in ((emitted_h, gamma_h), (emitted_v, gamma_v))])


def first_order(mu):
    """[HH, HV, VH, VV] of a slab of isotropic scatterers over the specular
    soil: the volume term and, off the soil, the ground-volume-ground term
    and the volume-ground and ground-volume terms, and the soil's own
    backscatter through the slab."""
    g = math.exp(-KAPPA * DEPTH / mu)
    volume = OMEGA * mu / 2 * (1 - g * g)
    gamma = coherent_reflectivity(SOIL, [mu])[0].astype(np.float64)
    sigma = vk._evaluate_microwave_soil(RADAR, SOIL, F([mu]), active=True)[0].astype(np.float64) * g * g
    for k, p in ((0, 0), (3, 1)):
        sigma[k] += volume * (1 + (gamma[p] * g) ** 2) + 2 * OMEGA * KAPPA * DEPTH * gamma[p] * g * g
    return sigma


def strips(points, zenith):
    """[T_H, T_V] per ray of vk_rays over the two halves of different media
    (SLAB for x in [0, CELL / 2) of every tile, SECOND for the rest), no
    scattering, derived along each ray: the line it travels down through the
    canopy and up again off the soil crosses the strips' faces where its x
    passes a multiple of CELL / 2."""
    d = view_direction(zenith, AZIMUTH)
    mu = -d[2]
    length = DEPTH / mu
    model = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F([mu]))[0].astype(float)
    media = [(SLAB[0], SLAB[2]), (SECOND[0], SECOND[2])]
    out = []
    for x0 in np.asarray(points)[:, 0] - d[0] * length:  # where the ray enters the top
        # The breaks along the unfolded line of length 2 L.
        breaks = [0.0, 2 * length]
        if abs(d[0]) > 1e-12:
            lo, hi = sorted((x0, x0 + 2 * length * d[0]))
            k = math.ceil(lo / (CELL / 2))
            while k * CELL / 2 < hi:
                breaks.append((k * CELL / 2 - x0) / d[0])
                k += 1
        breaks = sorted(breaks + [length])
        row = []
        for p in range(2):
            emitted, gamma = model[p], model[2 + p]
            total, seen = 0.0, 1.0
            for a, b in zip(breaks[:-1], breaks[1:]):
                if a == length:  # the soil, between the way down and the way up
                    total += seen * emitted
                    seen *= gamma
                kappa, kelvin = media[int(((x0 + 0.5 * (a + b) * d[0]) % CELL) // (CELL / 2))]
                g = math.exp(-kappa * (b - a))
                total += seen * kelvin * (1 - g)
                seen *= g
            row.append(total + seen * sky(mu))
        out.append(row)
    return np.array(out)


# ---- the tau-omega slab that fills the tile ----

@pytest.mark.parametrize("zenith", ZENITHS)
def test_a_tau_omega_slab_that_fills_the_tile_gives_the_closed_form_in_both_modules(
        vulkan_context, vulkan_shader, context, sim, zenith):
    # A hull exactly as wide as the tile, lying on it: its faces on the
    # walls continue each other, and every ray sees the endless slab.
    requires_vulkan()
    expected = tau_omega(math.cos(math.radians(zenith)))
    o, d = vk_rays(landing_points(), zenith)
    values = vk_run(vk_scene(vulkan_context, vulkan_shader, on_tile), o, d)
    np.testing.assert_allclose(values[:, :2], np.tile(expected, (len(o), 1)), rtol=1e-5)
    image = cu_run(sim, cu_scene(context, on_tile, zenith))
    np.testing.assert_allclose(image, np.full(len(image), expected.mean()), rtol=1e-5)


# ---- layouts of one medium against the closed forms ----

@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("zenith", ZENITHS)
def test_every_layout_of_the_slab_is_the_one_slab_passive_and_active(vulkan_context, vulkan_shader, context, sim,
                                                                    layout, zenith):
    # The tile's hull as wide as the tile, two hulls of one medium sharing a
    # face, their explicit copies and one large hull: the same slab. Passive
    # in both modules against the tau-omega closed form; the Vulkan radar
    # against first-order theory over the specular soil (the CUDA radar
    # models no vegetation).
    requires_vulkan()
    mu = math.cos(math.radians(zenith))
    builder = LAYOUTS[layout]
    o, d = vk_rays(landing_points(), zenith)
    scene = vk_scene(vulkan_context, vulkan_shader, builder)
    np.testing.assert_allclose(vk_run(scene, o, d)[:, :2], np.tile(tau_omega(mu), (len(o), 1)), rtol=1e-5)
    np.testing.assert_allclose(vk_run(scene, o, d, active=True, veg=(SCATTERING,)),
                               np.tile(first_order(mu), (len(o), 1)), rtol=1e-5, atol=1e-9)
    image = cu_run(sim, cu_scene(context, builder, zenith))
    np.testing.assert_allclose(image, np.full(len(image), tau_omega(mu).mean()), rtol=1e-5)


# ---- two media sharing a face ----

@pytest.mark.parametrize("zenith", ZENITHS)
def test_two_media_sharing_a_face_are_crossed_from_one_into_the_other(vulkan_context, vulkan_shader, context, sim,
                                                                    zenith):
    # Two halves of the tile of different extinction and temperature: on
    # the shared face and on the walls the ray goes from one medium into the
    # other. Vulkan rays against the transfer derived along each ray, in
    # the tile and as explicit copies; the CUDA image of the tile against
    # that of the explicit copies, pixel by pixel (the same jittered rays).
    requires_vulkan()
    points = landing_points()
    o, d = vk_rays(points, zenith)
    expected = strips(points, zenith)
    two = (SLAB, SECOND)
    for builder in (lambda s: halves(s, 2), lambda s: explicit(s, 2)):
        values = vk_run(vk_scene(vulkan_context, vulkan_shader, builder), o, d, veg=two, mapping=(0, 1, 2))
        np.testing.assert_allclose(values[:, :2], expected, rtol=1e-5)
    tiled, copies = (cu_run(sim, cu_scene(context, b, zenith), veg=two, mapping=(0, 1, 2))
                     for b in (lambda s: halves(s, 2), lambda s: explicit(s, 2)))
    np.testing.assert_allclose(tiled, copies, rtol=1e-5)
    # The radar: the tile as its explicit copies.
    tiled, copies = (vk_run(vk_scene(vulkan_context, vulkan_shader, b), o, d, active=True, mapping=(0, 1, 2),
                            veg=(SCATTERING, [0.5, 0.6, 290.0, 0.0, 0.0, 0.0, 0.5, 0.5]))
                     for b in (lambda s: halves(s, 2), lambda s: explicit(s, 2)))
    np.testing.assert_allclose(tiled, copies, rtol=1e-5, atol=1e-9)
    assert np.ptp(tiled[:, 0]) > 0.01 * tiled[:, 0].max()  # the two media differ in what the rays see


# ---- layouts the repetitions cannot model ----

def straddling(s):
    """A hull as wide as the tile across its walls."""
    materials(s, 3)
    ground(s, 0.0, CELL)
    hull(s, -CELL / 2, CELL / 2)
    s.set_repetitive(1000, CELL, CELL)


def wider(s):
    """A hull wider than the tile."""
    materials(s, 3)
    ground(s, 0.0, CELL)
    hull(s, -1.0, CELL + 1.0, y=(0.0, CELL))
    s.set_repetitive(1000, CELL, CELL)


REFUSED = [
    (straddling, r"^the vegetation hull of optical material 1, instance 1 spans \[-5, 5\] m along x, as wide as the "
                 r"10 m tile \(or within 1 mm of it\) but across the wall x = 0, .*: cut it at x = 0 and move the part on "
                 r"\[-5, 0\] m by 10 m, which gives the same canopy for a hull of any shape \(a box, .* may instead be "
                 r"moved by 5 m onto \[0, 10\] m\)$"),
    (wider, r"^the vegetation hull of optical material 1, instance 1 spans \[-1, 11\] m along x, wider than the 10 m "
            r"tile: its repetitions would overlap, .*make it fit within \[0, 10\] m"),
]


@pytest.mark.parametrize("builder, says", REFUSED, ids=["as wide as the tile, across its walls", "wider"])
def test_a_hull_the_repetitions_cannot_model_is_refused_naming_the_fix(vulkan_context, vulkan_shader, context, sim,
                                                                       builder, says):
    requires_vulkan()
    o, d = vk_rays(landing_points(4), 40.0)
    scene = vk_scene(vulkan_context, vulkan_shader, builder)
    # The hull's material mapped to no medium: the scene runs.
    before = vk_run(scene, o, d, mapping=(0, -1, -1))
    for active in (False, True):
        with pytest.raises(ValueError, match=says):
            vk_run(scene, o, d, active=active)
    np.testing.assert_array_equal(vk_run(scene, o, d, mapping=(0, -1, -1)), before)
    image = cu_scene(context, builder, 40.0)
    with pytest.raises(ValueError, match=says):
        cu_run(sim, image)
    cu_run(sim, image, mapping=(0, -1, -1))


# ---- surfaces on a wall and just past it ----

PAST = [0.0, 1e-6, 1e-5, 1e-4, 3e-4]
SMALL = 2.0  # the tile of the plate scenes


def plate(s, past, copies=0):
    """A soil (material 0) under a wood plate (material 1) in the plane x =
    SMALL + past, just past the tile's wall; with `copies`, the tile laid out
    explicitly that many tiles on every side, else repetitive."""
    materials(s, 2)
    ground(s, -(copies + 1) * SMALL, (copies + 2) * SMALL)
    x = SMALL + past
    v = F([[x, 0.3, 0.0], [x, SMALL - 0.3, 0.0], [x, SMALL - 0.3, 1.5], [x, 0.3, 1.5]])
    mesh = s.add_mesh(v, np.tile(F([1, 0, 0]), (4, 1)), QUAD, 1)
    for j in range(-copies, copies + 1):
        for i in range(-copies, copies + 1):
            s.add_instance(mesh, i * SMALL, j * SMALL, 0.0)
    if not copies:
        s.set_repetitive(1000, SMALL, SMALL)


@pytest.mark.parametrize("past", PAST)
@pytest.mark.parametrize("zenith", [0.0, 40.0, 60.0])
def test_a_surface_on_a_wall_or_just_past_it_is_met_as_in_the_explicit_copies(vulkan_context, vulkan_shader,
                                                                              context, sim, zenith, past):
    # Rays towards +x onto the plate (at nadir onto the soil beside it), in
    # the tile and in its explicit copies: passive and active alike.
    requires_vulkan()
    targets = [(SMALL + past, y, z) for y in (0.6, 1.0, 1.4) for z in (0.3, 0.8, 1.2)]
    if zenith == 0.0:
        targets = [(SMALL + past + dx, y, 0.0) for dx in (-0.01, -1e-4, 2e-4) for y in (0.6, 1.4)]
    o, d = vk_rays(targets, zenith, azimuth=0.0)
    rows = {}
    for copies in (0, COPIES):
        scene = vk_scene(vulkan_context, vulkan_shader, lambda s: plate(s, past, copies))
        rows[copies] = [vk_run(scene, o, d, active=a, veg=(), mapping=(0, 1), max_depth=3, trunk=True)
                        for a in (False, True)]
    for tiled, whole in zip(rows[0], rows[COPIES]):
        np.testing.assert_allclose(tiled, whole, rtol=1e-5, atol=1e-9)
    if zenith > 0:
        # The rays do meet the wood: they see other than the soil alone.
        soil = vk_run(vk_scene(vulkan_context, vulkan_shader, lambda s: plate(s, past)), o, d, veg=(),
                      mapping=(0, -1), max_depth=3)
        assert np.all(np.abs(rows[0][0][:, 0] - soil[:, 0]) > 1.0)
    centre = (SMALL + past, 1.0, 0.75 if zenith else 0.0)
    for active in (False, True):
        run = sim.simulate_active_microwave if active else sim.simulate_microwave
        kw = dict(spp=1, mw_soil_params=SOIL[None, :], mw_trunk_params=TRUNK[None, :], material_map=np.int32([0, 1]))
        if not active:
            kw.update(max_depth=3, air_temperature=AIR, atm_tau=TAU)
        tiled, whole = (run(cu_scene(context, lambda s: plate(s, past, copies), zenith, centre=centre, size=0.4,
                                     pixels=3, azimuth=0.0), **kw)["payload"] for copies in (0, COPIES))
        np.testing.assert_allclose(tiled, whole, rtol=1e-5, atol=1e-9)
