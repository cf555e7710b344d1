"""simulate_forward_cpu, simulate_flux_cpu and simulate_four_component_cpu
against closed forms worked out here: a Lambertian plane under the sun and the
sky, a diffusely transmitting sheet over a floor (the adding equation), energy
closure in a canopy of leaves, and the shadow a box casts on flat ground."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu
from media_scenes import box, diffuse_transmittance, ortho_camera
from plane_scenes import box_scene, check_box_shadow
from test_multiple_scattering import affine, rotation

CELL = 4.0
SHA = "0" * 64
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP4 = np.tile(np.float32([0, 0, 1]), (4, 1))
ZENITH = 30.0


def cell_quad(z, size=CELL):
    return np.array([[0, 0, z], [size, 0, z], [size, size, z], [0, size, z]], np.float32)


def sun_direction(zenith_deg, azimuth=(0.6, 0.8)):
    z = math.radians(zenith_deg)
    return np.float32([math.sin(z) * azimuth[0], math.sin(z) * azimuth[1], math.cos(z)])


def periodic_scene(floor, irradiance, sky=None, sheet=None, leaves=(), zenith=ZENITH, plane=2.5, cell=CELL, s=None):
    """A periodic Lambertian floor (instance 0) at z = 0 filling the cell x cell
    tile, optionally a diffusely transmitting sheet (per band (r, t)) filling
    the tile at z = 1 (instance 1) and small leaves of the sheet's material,
    lit by the sun (irradiance per band) and optionally a uniform sky. Photons
    start just above the measurement plane at height `plane`. Built into `s`
    (a new _engine_cpu scene when None)."""
    floor = np.asarray(floor, np.float32)
    bands = floor.size
    sheet = sheet or [(0.4, 0.3)] * bands
    r = np.float32([b[0] for b in sheet])
    t = np.float32([b[1] for b in sheet])
    s = cpu.EmbreeSceneManager() if s is None else s
    s.set_num_bands(bands)
    # Band blocks: floor albedo | sheet R, Rb, T | sun irradiance | sky radiance.
    sky_block = np.zeros(bands, np.float32) if sky is None else np.float32(sky)
    table = np.concatenate([floor, r, r, t, np.float32(irradiance), sky_block])
    s.upload_spectral_params(table.astype(np.float32))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(cell_quad(0.0, cell), UP4, QUAD, 0))
    if sheet is not None and leaves == "sheet":
        s.add_instance(s.add_mesh(cell_quad(1.0, cell), UP4, QUAD, 1))
    elif leaves:
        leaf = np.array([[-0.2, -0.1, 0], [0.2, -0.1, 0], [0.2, 0.1, 0], [-0.2, 0.1, 0]], np.float32)
        mesh = s.add_mesh(leaf, np.zeros((0, 3), np.float32), QUAD, 1)
        s.add_instances_xform(mesh, np.stack([affine(m, x) for m, x in leaves]))
    s.set_emitter(0, sun_direction(zenith) * 2.0, 4 * bands)
    if sky is not None:
        s.set_sky(5 * bands)
    s.set_repetitive(1000, cell, cell)
    s.set_measurement_plane(plane)
    xf = np.float32([1, 0, 0, cell / 2, 0, 1, 0, cell / 2, 0, 0, 1, 5, 0, 0, 0, 1])
    s.set_sensor(0, 8, 8, cell, cell, xf)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


def random_leaves(count, seed=5):
    rng = np.random.default_rng(seed)
    return [(rotation(rng.normal(size=3), rng.uniform(0, math.pi)) @ np.diag([rng.uniform(0.6, 1.6), 1, 1]),
             rng.uniform([0, 0, 0.2], [CELL, CELL, 1.8])) for _ in range(count)]


DIRS = np.float32([(0, 0, 1), (0.5, 0, math.sqrt(0.75)), (0, -0.6, 0.8), (-0.3, 0.4, math.sqrt(0.75))])


def test_lambertian_plane_forward_gives_rho_in_every_direction_and_agrees_with_the_brf_run():
    rho, e = np.float32([0.3, 0.6]), np.float32([1.0, 2.0])
    s = periodic_scene(rho, e)
    n = 20000
    calls = []
    res = cpu.simulate_forward_cpu(s, 2, 2, np.float32([-1, 1]), n, 2, brf_directions=DIRS,
                                   num_brf_dirs=len(DIRS), terrain_instance_id=-1,
                                   progress=lambda *a: calls.append(a))
    mu = math.cos(math.radians(ZENITH))
    incident = e * mu * CELL * CELL
    # Every photon lands on the floor: the grid holds 1 - rho of it, the rest leaves upwards.
    assert res["grid"].shape == (1, 2, 2, 2)
    np.testing.assert_allclose(res["grid"].sum(axis=(0, 1, 2)), (1 - rho) * incident, rtol=1e-4)
    np.testing.assert_allclose(res["albedo"], rho * incident, rtol=1e-4)
    # BRF = pi * (power towards v per unit cosine) / incident power = rho.
    cos_v = DIRS[:, 2] / np.linalg.norm(DIRS, axis=1)
    brf = math.pi * res["brf"] / (cos_v[:, None] * incident[None, :])
    np.testing.assert_allclose(brf, np.tile(rho, (len(DIRS), 1)), rtol=1e-4)
    # The backward BRF run reports the same quantity.
    backward = cpu.simulate_brf_cpu(s, DIRS.reshape(-1), 20000)["brf"]
    np.testing.assert_allclose(res["brf"], backward, rtol=2e-3)
    assert calls and calls[-1][:2] == (n, n)
    assert res["_execution"]["executor"] == "embree.cpu.optical_brf"
    assert "escaped" not in res and "terrain" not in res and "leaf" not in res


def test_black_floor_in_a_narrow_tile_takes_every_photon():
    # A photon crossing the cell wall just above the floor must land on it, and
    # one meeting a wall near a corner must stay in the tile. Narrow tile and
    # low sun: many wall crossings per photon.
    cell, n = 0.05, 20000
    s = periodic_scene([0.0], [1.0], zenith=60.0, cell=cell)
    fwd = cpu.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 2.0]), n, 1, brf_directions=DIRS[:1], num_brf_dirs=1)
    assert fwd["grid"][0] == pytest.approx(0.5 * cell * cell, rel=1e-5)
    assert fwd["albedo"][0] == 0
    flux = cpu.simulate_flux_cpu(s, 1, 1, n, 1)
    assert flux["downwelling"].sum() == pytest.approx(0.5 * cell * cell, rel=1e-5)


@pytest.mark.parametrize("a, sheet", [
    ([0.6], [(0.3, 0.5)]),
    ([0.9, 0.2], [(0.1, 0.8), (0.45, 0.45)]),
])
def test_sheet_over_floor_absorbs_as_the_adding_equation_says(a, sheet):
    e = [1.0] * len(a)
    s = periodic_scene(a, e, sheet=sheet, leaves="sheet")
    n = 60000
    res = cpu.simulate_forward_cpu(s, 1, 1, np.float32([-1, 0.5, 2]), n, len(a), brf_directions=DIRS[:1],
                                   num_brf_dirs=1, max_depth=200, terrain_instance_id=0, per_leaf=True)
    incident = math.cos(math.radians(ZENITH)) * CELL * CELL
    a = np.asarray(a)
    r, t = np.array([x[0] for x in sheet]), np.array([x[1] for x in sheet])
    floor_in = t / (1 - a * r)  # everything reaching the floor, over the multiple reflections
    expected_sheet = (1 - r - t) * (1 + a * floor_in)
    expected_floor = (1 - a) * floor_in
    expected_albedo = r + t * a * floor_in
    grid = res["grid"].astype(np.float64)
    assert grid.shape == (2, 1, 1, len(a))
    assert np.all(grid[0] == 0)  # the floor is terrain: never in the grid
    np.testing.assert_allclose(grid[1, 0, 0] / incident, expected_sheet, rtol=0.02, atol=2e-3)
    np.testing.assert_allclose(res["terrain"] / incident, expected_floor, rtol=0.02, atol=2e-3)
    np.testing.assert_allclose(res["albedo"] / incident, expected_albedo, rtol=0.02, atol=2e-3)
    # The sheet's two triangles hold the whole grid; the floor's rows nothing.
    leaf = res["leaf"].astype(np.float64)
    assert leaf.shape == (4, len(a))
    assert np.all(leaf[:2] == 0)
    np.testing.assert_allclose(leaf.sum(axis=0), grid.sum(axis=(0, 1, 2)), rtol=1e-5)


def test_canopy_energy_closes_and_rows_sum_to_the_grid():
    leaves = random_leaves(60)
    s = periodic_scene([0.2, 0.5], [1.0, 0.7], sheet=[(0.45, 0.4), (0.1, 0.05)], leaves=leaves)
    n = 40000
    res = cpu.simulate_forward_cpu(s, 3, 2, np.float32([0, 0.5, 1.0, 2.0]), n, 2, per_leaf=True,
                                   brf_directions=DIRS[:1], num_brf_dirs=1, max_depth=1000, terrain_instance_id=0)
    incident = np.float64([1.0, 0.7]) * math.cos(math.radians(ZENITH)) * CELL * CELL
    grid = res["grid"].astype(np.float64)
    total = grid.sum(axis=(0, 1, 2)) + res["terrain"] + res["albedo"]
    # Each photon carries the same power; roulette keeps the sums unbiased.
    np.testing.assert_allclose(total, incident, rtol=0.005)
    leaf = res["leaf"].astype(np.float64)
    np.testing.assert_allclose(leaf.sum(axis=0), grid.sum(axis=(0, 1, 2)), rtol=1e-5)
    assert np.all(leaf[:2] == 0)  # the floor is terrain
    assert np.all(grid[1:].sum(axis=(1, 2, 3)) > 0)


def test_flux_maps_of_a_lambertian_plane_under_the_sun_and_under_the_sky():
    rho, e = np.float32([0.25, 0.7]), np.float32([1.0, 3.0])
    s = periodic_scene(rho, e, sky=[0.2, 0.4])
    nx, ny, n = 4, 2, 80000
    res = cpu.simulate_flux_cpu(s, nx, ny, n, 2, prob_sun=1.0, decompose=True)
    cell_area = CELL * CELL / (nx * ny)
    down = res["downwelling"].astype(np.float64) / cell_area
    expected = e * math.cos(math.radians(ZENITH))
    # Each cell receives a binomial share of photons of equal power.
    sigma = math.sqrt((nx * ny - 1) / n)
    assert down.shape == (ny, nx, 2)
    np.testing.assert_allclose(down, np.broadcast_to(expected, down.shape), rtol=5 * sigma)
    np.testing.assert_allclose(res["upwelling"], rho * res["downwelling"], rtol=1e-5)
    np.testing.assert_array_equal(res["downwelling_direct"], res["downwelling"])
    assert np.all(res["downwelling_diffuse"] == 0)
    assert res["_execution"]["executor"] == "embree.cpu.optical_flux"
    # Sky only: pi L over the tile.
    sky = cpu.simulate_flux_cpu(s, nx, ny, n, 2, prob_sun=0.0)
    np.testing.assert_allclose(sky["downwelling"].sum(axis=(0, 1)), math.pi * np.float64([0.2, 0.4]) * CELL * CELL,
                               rtol=1e-4)
    # max_bounces 1 keeps the first interaction only; upwelling still leaves the cell.
    one = cpu.simulate_flux_cpu(s, nx, ny, n, 2, max_bounces=1)
    np.testing.assert_allclose(one["downwelling"], res["downwelling"], rtol=1e-6)


def test_four_component_shaded_ground_is_the_box_shadow():
    s = box_scene(cpu.EmbreeSceneManager())
    res = cpu.simulate_four_component_cpu(s, num_samples=16, terrain_instance_id=0)
    assert res["labels"].shape == (64, 64)
    check_box_shadow(res)
    # Without a terrain instance everything is vegetation.
    veg = cpu.simulate_four_component_cpu(s, num_samples=4)
    assert set(np.unique(veg["labels"])) <= {0, 2, 4}
    assert res["_execution"]["executor"] == "embree.cpu.four_component"


def forward_flux_media_runs():
    """Forward and flux tallies through leaf media and through a scattering
    homogeneous medium, sun and sky."""
    out = []
    for s, bands in ((slab_scene((0.45, 0.35), 0.3, lai=3.0, sky=0.3), 1),
                     (slab_scene((0.0, 0.0), 0.3, sky=0.3, homogeneous=([0.1, 0.5], [1.5, 0.4], [0.6, -0.3])), 2)):
        fwd = cpu.simulate_forward_cpu(s, 2, 2, np.float32([0.0, 0.7, 2.0]), 8000, bands, per_leaf=True,
                                       brf_directions=DIRS, num_brf_dirs=len(DIRS), prob_sun=0.5,
                                       terrain_instance_id=0)
        flux = cpu.simulate_flux_cpu(s, 2, 2, 8000, bands, prob_sun=0.5, decompose=True, terrain_instance_id=0)
        out += [fwd[k] for k in ("grid", "leaf", "brf", "albedo", "terrain", "escaped", "incident",
                                 "grid_direct", "grid_diffuse")]
        out += [flux[k] for k in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse",
                                  "grid", "leaf", "terrain", "escaped", "incident")]
    return out


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_tallies_are_bit_identical_for_one_and_many_threads():
    s = periodic_scene([0.2], [1.0], sky=[0.3], leaves=random_leaves(40, seed=9))
    cpus = os.sched_getaffinity(0)

    def runs():
        fwd = cpu.simulate_forward_cpu(s, 3, 3, np.float32([0, 1, 2]), 30000, 1, per_leaf=True,
                                       brf_directions=DIRS, num_brf_dirs=len(DIRS), prob_sun=0.6,
                                       terrain_instance_id=0)
        flux = cpu.simulate_flux_cpu(s, 3, 3, 30000, 1, prob_sun=0.6, decompose=True)
        four = cpu.simulate_four_component_cpu(s, num_samples=8, terrain_instance_id=0, num_threads=0)
        return [fwd[k] for k in ("grid", "leaf", "brf", "albedo", "terrain")] + \
               [flux[k] for k in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse")] + \
               [four["labels"], four["fractions"]] + forward_flux_media_runs()

    many = runs()
    try:
        os.sched_setaffinity(0, {min(cpus)})  # the runs' default thread count follows the usable CPUs
        one = runs()
    finally:
        os.sched_setaffinity(0, cpus)
    assert len(one) == len(many)
    for a, b in zip(one, many):
        assert a.tobytes() == b.tobytes()


def slab_scene(leaf, ground, lai=2.0, zenith=30.0, leaf_angle=0, sky=None, cell=CELL, homogeneous=None,
               bottom=0.2, top=1.2, plane=1.2, leaf_length=0.0, s=None):
    """A periodic Lambertian ground (instance 0) under a turbid slab z in
    [bottom, top] filling the cell x cell tile (hull: instance 1) of leaves
    with reflectance and transmittance `leaf` on both faces, area index `lai`,
    leaf-angle type `leaf_angle` and characteristic length `leaf_length` (the
    hotspot's leaf size); the measurement plane at `plane` (left
    unset when None). `homogeneous` = (absorption, scattering, asymmetry),
    one value per band, makes the slab a homogeneous medium instead; the other
    arguments then give one value per band too (a scalar for every band).
    Built into `s` (a new _engine_cpu scene when None)."""
    bands = 1 if homogeneous is None else len(homogeneous[0])

    def per_band(v):
        return list(np.broadcast_to(np.float32(v), (bands,)))

    s = cpu.EmbreeSceneManager() if s is None else s
    s.set_num_bands(bands)
    sky_block = [0.0] * bands if sky is None else per_band(sky)
    table = per_band(ground) + per_band(leaf[0]) * 2 + per_band(leaf[1]) + [1.0] * bands + sky_block
    if homogeneous is not None:
        table += [v for block in homogeneous for v in block] + [0.0] * bands
    s.upload_spectral_params(np.float32(table))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(cell_quad(0.0, cell), UP4, QUAD, 0))
    hull, tris = box((0.0, 0.0, bottom), (cell, cell, top))
    s.add_instance(s.add_mesh(hull, np.zeros((0, 3), np.float32), tris, 1))
    s.set_optical_turbid_media(np.float32([lai / (top - bottom)]), np.int32([leaf_angle]), np.int32([1]),
                               np.float32([leaf_length]), np.int32([-1, 0]))
    if homogeneous is not None:
        extinction = np.float32(homogeneous[0]) + np.float32(homogeneous[1])
        s.set_homogeneous_medium(0, 6 * bands, 0.0, float(extinction.max()), float(max(homogeneous[1])))
    s.set_emitter(0, sun_direction(zenith), 4 * bands)
    if sky is not None:
        s.set_sky(5 * bands)
    s.set_repetitive(1000, cell, cell)
    if plane is not None:
        s.set_measurement_plane(plane)
    xf = np.float32([1, 0, 0, cell / 2, 0, 1, 0, cell / 2, 0, 0, 1, 5, 0, 0, 0, 1])
    s.set_sensor(0, 8, 8, cell, cell, xf)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


@pytest.mark.parametrize("lai, zenith, leaf_angle, g", [
    (2.0, 30.0, 0, 0.5),         # spherical leaves: G = 1/2 in every direction
    (2.0, 0.0, 1, 0.848826),     # planophile leaves under a nadir sun: G = (2/pi)(4/3)
])
def test_black_turbid_slab_absorbs_as_beers_law_says(lai, zenith, leaf_angle, g):
    s = slab_scene((0.0, 0.0), 0.0, lai=lai, zenith=zenith, leaf_angle=leaf_angle)
    n = 40000
    res = cpu.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 0.2, 0.7, 1.2, 2.0]), n, 1, per_leaf=True,
                                   terrain_instance_id=0)
    mu = math.cos(math.radians(zenith))
    incident = res["incident"][0]
    assert incident == pytest.approx(mu * CELL * CELL, rel=1e-5)
    leaf = res["leaf"].astype(np.float64)
    assert leaf.shape == (2 + 12 + 1, 1)  # ground and hull triangles, then the medium
    absorbed = 1 - math.exp(-g * lai / mu)
    sigma = math.sqrt(absorbed * (1 - absorbed) / n)
    assert leaf[-1, 0] / incident == pytest.approx(absorbed, abs=4 * sigma)
    assert res["terrain"][0] / incident == pytest.approx(1 - absorbed, abs=4 * sigma)
    assert np.all(leaf[:-1] == 0)  # ground is terrain; hulls absorb nothing
    # Layer by layer: the upper half of the slab takes 1 - e^(-tau/2), the lower half the rest.
    layers = res["grid"].reshape(4).astype(np.float64) / incident
    half = 1 - math.exp(-g * lai / 2 / mu)
    assert layers[3] == 0 and layers[0] == 0  # no leaf above or below the slab
    assert layers[2] == pytest.approx(half, abs=4 * sigma)
    assert layers[1] == pytest.approx((1 - half) * half, abs=4 * sigma)
    np.testing.assert_array_equal(res["grid_direct"], res["grid"])
    assert res["escaped"][0] == 0


def test_turbid_canopy_energy_closes_and_splits_by_source():
    s = slab_scene((0.45, 0.35), 0.3, lai=3.0, sky=0.3)
    n = 40000
    res = cpu.simulate_forward_cpu(s, 2, 2, np.float32([0.0, 0.7, 2.0]), n, 1, per_leaf=True, prob_sun=0.5,
                                   brf_directions=DIRS, num_brf_dirs=len(DIRS), max_depth=1000,
                                   terrain_instance_id=0)
    grid = res["grid"].astype(np.float64)
    total = grid.sum() + res["terrain"][0] + res["escaped"][0]
    assert total == pytest.approx(res["incident"][0], rel=0.005)
    # Photons leave upwards here (but for a stray grazing one): the albedo is the escape.
    assert res["albedo"][0] == pytest.approx(res["escaped"][0], rel=1e-3)
    np.testing.assert_allclose(res["grid_direct"] + res["grid_diffuse"], res["grid"], rtol=1e-5, atol=1e-6)
    assert res["grid_direct"].sum() > 0 and res["grid_diffuse"].sum() > 0
    assert res["leaf"][-1, 0] == pytest.approx(grid.sum(), rel=1e-5)


def test_ground_seen_through_black_leaves_is_attenuated_both_ways():
    # Only the ground scatters: its BRF in direction v is rho e^(-G LAI / mu_s) e^(-G LAI / mu_v).
    rho, lai = 0.5, 1.0
    s = slab_scene((0.0, 0.0), rho, lai=lai)
    n = 40000
    res = cpu.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 2.0]), n, 1, brf_directions=DIRS,
                                   num_brf_dirs=len(DIRS), terrain_instance_id=0)
    mu_s = math.cos(math.radians(ZENITH))
    cos_v = DIRS[:, 2] / np.linalg.norm(DIRS, axis=1)
    brf = math.pi * res["brf"][:, 0] / (cos_v * res["incident"][0])
    down = math.exp(-0.5 * lai / mu_s)
    sigma = math.sqrt(down * (1 - down) / n) / down
    np.testing.assert_allclose(brf, rho * down * np.exp(-0.5 * lai / cos_v), rtol=4 * sigma)


@pytest.mark.parametrize("terrain", [0, -1])
def test_flux_maps_through_a_turbid_canopy_close_energy(terrain):
    s = slab_scene((0.45, 0.35), 0.3, lai=3.0, sky=0.3)
    n = 40000
    res = cpu.simulate_flux_cpu(s, 2, 2, n, 1, prob_sun=0.5, max_depth=1000, decompose=True,
                                terrain_instance_id=terrain)
    incident = res["incident"][0]
    # Sun E mu_s and sky pi L per unit area, each photon weighted by its source's odds.
    assert incident == pytest.approx(CELL * CELL * (math.cos(math.radians(ZENITH)) + math.pi * 0.3), rel=0.02)
    grid = res["grid"].astype(np.float64)
    assert grid.sum() + res["terrain"][0] + res["escaped"][0] == pytest.approx(incident, rel=0.005)
    np.testing.assert_allclose(res["grid_direct"] + res["grid_diffuse"], res["grid"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(res["downwelling_direct"] + res["downwelling_diffuse"], res["downwelling"],
                               rtol=1e-5, atol=1e-6)
    leaf = res["leaf"].astype(np.float64)
    assert leaf.shape == (2 + 12 + 1, 1)  # ground and hull triangles, then the medium
    assert np.all(leaf[2:-1] == 0)  # hulls absorb nothing
    if terrain == 0:
        assert np.all(leaf[:2] == 0) and res["terrain"][0] > 0
        assert leaf[-1, 0] == pytest.approx(grid.sum(), rel=1e-5)
    else:  # without a terrain instance the ground is one more absorber in the grid
        assert res["terrain"][0] == 0
        assert leaf.sum() == pytest.approx(grid.sum(), rel=1e-5)
    # Every photon arrives somewhere: the maps hold at least the incident power.
    assert res["downwelling"].sum() > incident
    assert res["upwelling"].sum() > 0


def test_flux_downwelling_under_black_leaves_follows_beers_law():
    # Black leaves absorb all that reaches them, so downwelling minus the grid is
    # what reaches the black ground: E mu_s e^(-G LAI / mu_s) per unit area.
    lai = 2.0
    s = slab_scene((0.0, 0.0), 0.0, lai=lai)
    n = 40000
    res = cpu.simulate_flux_cpu(s, 2, 2, n, 1, terrain_instance_id=0)
    mu = math.cos(math.radians(ZENITH))
    down = math.exp(-0.5 * lai / mu)
    ground = (res["downwelling"].astype(np.float64) - res["grid"]).reshape(4)
    cell_area = CELL * CELL / 4
    sigma = math.sqrt(down * (1 - down) / (n / 4))
    np.testing.assert_allclose(ground / (mu * cell_area), down, atol=4 * sigma)
    assert ground.sum() == pytest.approx(res["terrain"][0], rel=1e-5)
    assert res["incident"][0] == pytest.approx(mu * CELL * CELL, rel=1e-5)
    assert np.all(res["upwelling"] == 0) and res["escaped"][0] == 0


def test_flux_takes_progress_eleventh_and_books_instance_0_as_terrain_by_default():
    # Black leaves and ground: the ground (instance 0) absorbs what the slab
    # lets through, E mu_s e^(-G LAI / mu_s), and it is "terrain" unless the
    # caller says otherwise; the grid holds the leaves' share alone.
    lai, n = 2.0, 40000
    s = slab_scene((0.0, 0.0), 0.0, lai=lai)
    calls = []
    res = cpu.simulate_flux_cpu(s, 2, 2, n, 1, 1.0, 0, 16, 5, False, lambda *a: calls.append(a))
    assert calls and calls[-1][:2] == (n, n)
    mu = math.cos(math.radians(ZENITH))
    down = math.exp(-0.5 * lai / mu)
    incident = res["incident"][0]
    sigma = math.sqrt(down * (1 - down) / n)
    assert abs(res["terrain"][0] / incident - down) < 4 * sigma
    assert res["grid"].astype(np.float64).sum() == pytest.approx(incident - res["terrain"][0], rel=1e-5)
    # The same photons with no terrain: the ground's share moves to the grid.
    none = cpu.simulate_flux_cpu(s, 2, 2, n, 1, terrain_instance_id=-1)
    assert none["terrain"][0] == 0
    assert none["grid"].astype(np.float64).sum() == pytest.approx(incident, rel=1e-5)
    # The terrain instance is a keyword after progress.
    with pytest.raises(TypeError):
        cpu.simulate_flux_cpu(s, 2, 2, n, 1, 1.0, 0, 16, 5, False, None, 0)


def test_black_slab_in_a_narrow_tile_keeps_its_photons_inside():
    # Photons crossing the cell wall just above the slab's floor or the ground
    # must still leave the medium or land on the ground, and a wall met near a
    # corner must not let them out of the tile. Narrow tile and low sun: many
    # wall crossings per photon.
    s = slab_scene((0.0, 0.0), 0.0, lai=0.5, zenith=60.0, cell=0.05)
    n = 20000
    res = cpu.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 0.2, 2.0]), n, 1, terrain_instance_id=0)
    layers = res["grid"].reshape(2)
    assert layers[0] == 0  # no leaf below the slab
    assert res["escaped"][0] == 0  # none slips past the ground
    assert layers.sum() + res["terrain"][0] == pytest.approx(res["incident"][0], rel=1e-5)
    absorbed = 1 - math.exp(-0.5 * 0.5 / 0.5)
    assert layers[1] / res["incident"][0] == pytest.approx(absorbed, abs=4 * math.sqrt(absorbed * (1 - absorbed) / n))


def assert_within(actual, expected, tolerance):
    """Per band: |actual - expected| <= tolerance (arrays broadcast)."""
    actual, expected = np.broadcast_arrays(np.asarray(actual, np.float64), np.asarray(expected, np.float64))
    assert np.all(np.abs(actual - expected) <= tolerance), (actual, expected, tolerance)


@pytest.mark.parametrize("bands", [2, 1])  # a run may trace fewer bands than the scene's tables hold
def test_absorbing_homogeneous_slab_follows_beers_law_both_ways(bands):
    # Absorption only: the ground receives e^(-sigma_a / mu_s), absorbs (1 - rho)
    # of it, and its BRF through the slab is rho e^(-sigma_a / mu_s) e^(-sigma_a / mu_v).
    rho, absorption = 0.5, [1.0, 0.3]
    s = slab_scene((0.0, 0.0), rho, homogeneous=(absorption, [0.0, 0.0], [0.0, 0.0]))
    sigma_a = np.array(absorption[:bands])
    n = 40000
    res = cpu.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 0.2, 0.7, 1.2, 2.0]), n, bands, per_leaf=True,
                                   brf_directions=DIRS, num_brf_dirs=len(DIRS), terrain_instance_id=0)
    mu = math.cos(math.radians(ZENITH))
    incident = res["incident"].astype(np.float64)
    np.testing.assert_allclose(incident, mu * CELL * CELL, rtol=1e-5)
    down = np.exp(-sigma_a / mu)
    # The weaker band rides on the stronger band's collisions with weights up to 2.
    sigma = 2 * np.sqrt(down * (1 - down) / n)
    assert_within(res["terrain"] / incident, (1 - rho) * down, 4 * sigma)
    # Layer by layer: the direct beam, then the ground's diffuse light going up,
    # which a layer of depth tau lets through as 2 E3(tau).
    half = np.exp(-sigma_a / 2 / mu)
    up = rho * down
    t_half = diffuse_transmittance(sigma_a / 2)
    grid = res["grid"].reshape(4, bands) / incident
    assert np.all(grid[3] == 0) and np.all(grid[0] == 0)
    assert_within(grid[2], 1 - half + up * t_half * (1 - t_half), 4 * sigma)
    assert_within(grid[1], half * (1 - half) + up * (1 - t_half), 4 * sigma)
    assert_within(res["escaped"] / incident, up * t_half ** 2, 4 * sigma)
    # A null collision moves weight between bands but keeps their sum: energy
    # closes photon by photon over the bands, band by band on average.
    total = res["grid"].reshape(4, bands).sum(axis=0) + res["terrain"] + res["escaped"]
    assert total.sum() == pytest.approx(incident.sum(), rel=1e-4)
    np.testing.assert_allclose(total, incident, rtol=0.01)
    np.testing.assert_allclose(res["leaf"][-1], res["grid"].reshape(4, bands).sum(axis=0), rtol=1e-5)
    cos_v = DIRS[:, 2] / np.linalg.norm(DIRS, axis=1)
    brf = math.pi * res["brf"] / (cos_v[:, None] * incident)
    expected = rho * down * np.exp(-sigma_a[None, :] / cos_v[:, None])
    np.testing.assert_allclose(brf, expected, rtol=8 * (sigma / down).max())


def test_scattering_homogeneous_slab_conserves_energy_in_both_runs():
    # Band 0 scatters without absorbing: only the ground takes its power.
    s = slab_scene((0.0, 0.0), 0.3, sky=0.3, homogeneous=([0.0, 0.5], [1.5, 0.4], [0.6, -0.3]))
    n = 40000
    fwd = cpu.simulate_forward_cpu(s, 2, 2, np.float32([0.0, 0.7, 2.0]), n, 2, prob_sun=0.5, max_depth=1000,
                                   terrain_instance_id=0)
    flux = cpu.simulate_flux_cpu(s, 2, 2, n, 2, prob_sun=0.5, max_depth=1000, terrain_instance_id=0)
    for res in (fwd, flux):
        grid = res["grid"].reshape(-1, 2).astype(np.float64).sum(axis=0)
        assert grid[0] == 0 and grid[1] > 0
        np.testing.assert_allclose(grid + res["terrain"] + res["escaped"], res["incident"], rtol=0.005)
        assert res["escaped"][0] > 0.05 * res["incident"][0]  # the scattering band comes back out
    np.testing.assert_allclose(flux["incident"], fwd["incident"], rtol=0.02)


def test_photon_runs_refuse_more_bands_than_homogeneous_media_hold():
    s = slab_scene((0.0, 0.0), 0.0, homogeneous=([0.5], [0.5], [0.0]))
    with pytest.raises(ValueError, match="exceeds the scene's band count"):
        cpu.simulate_forward_cpu(s, 1, 1, np.float32([0, 2]), 100, 2)
    with pytest.raises(ValueError, match="exceeds the scene's band count"):
        cpu.simulate_flux_cpu(s, 1, 1, 100, 2)


def two_band_canopy():
    return periodic_scene([0.2, 0.5], [1.0, 0.7], sky=[0.1, 0.05], leaves=random_leaves(60))


FORWARD_TALLIES = dict(per_leaf=True, prob_sun=0.6, terrain_instance_id=0, brf_directions=np.float32([0, 0, 1]),
                       num_brf_dirs=1)


@pytest.mark.parametrize("bands", [3, 8, 64, 1000, 2**31 - 1])
def test_photon_runs_refuse_bands_the_scene_does_not_hold(bands):
    # Extra bands would take their values from the next spectral blocks, or
    # zeros; 2^31 - 1 with per_leaf would have allocated without bound.
    s = two_band_canopy()
    before = cpu.simulate_flux_cpu(s, 2, 2, 500, 2)["downwelling"]
    calls, progress = [], {"progress": lambda *a: calls.append(a)}
    message = rf"^num_bands \({bands}\) exceeds the scene's band count \(2\)$"
    with pytest.raises(ValueError, match=message):
        cpu.simulate_forward_cpu(s, 1, 1, np.float32([0, 2]), 100, bands, **FORWARD_TALLIES, **progress)
    with pytest.raises(ValueError, match=message):
        cpu.simulate_flux_cpu(s, 1, 1, 100, bands, **progress)
    assert calls == []
    assert cpu.simulate_flux_cpu(s, 2, 2, 500, 2)["downwelling"].tobytes() == before.tobytes()


def assert_leading_bands(full, one, exact=True):
    """`one` (a run's dict over the scene's first band) holds band 0 of
    `full`: bit for bit, or (not exact) with each tally's total within 2 %."""
    assert list(one) == list(full)
    for key in one:
        if key == "_execution":
            continue
        first = np.ascontiguousarray(full[key][..., :1])
        assert one[key].shape == first.shape, key
        if exact:
            assert one[key].tobytes() == first.tobytes(), key
        else:
            total = first.astype(np.float64).sum()
            assert abs(one[key].astype(np.float64).sum() - total) <= 0.02 * total, key


def test_fewer_bands_are_the_scenes_leading_bands():
    # The photons of a 1-band run are those of the full run: band 0 is the
    # same bit for bit while no roulette runs (it follows the largest weight
    # of the bands traced, so past it paths part), and an estimate of the
    # same within its statistics with it.
    s = two_band_canopy()
    layers, n = np.float32([0, 1, 2]), 20000
    leading = assert_leading_bands

    shallow = dict(FORWARD_TALLIES, max_depth=3)  # the forward roulette starts at depth 3
    leading(cpu.simulate_forward_cpu(s, 2, 2, layers, n, 2, **shallow),
            cpu.simulate_forward_cpu(s, 2, 2, layers, n, 1, **shallow), True)
    no_roulette = dict(prob_sun=0.6, max_depth=1000, rr_depth=1000, decompose=True)
    leading(cpu.simulate_flux_cpu(s, 2, 2, n, 2, **no_roulette), cpu.simulate_flux_cpu(s, 2, 2, n, 1, **no_roulette),
            True)
    deep = dict(FORWARD_TALLIES, max_depth=1000)
    leading(cpu.simulate_forward_cpu(s, 2, 2, layers, n, 2, **deep),
            cpu.simulate_forward_cpu(s, 2, 2, layers, n, 1, **deep), False)


def test_results_larger_than_the_machine_are_refused_before_any_allocation():
    # A scene of 2^31 - 1 bands is valid, and so is a run over all of them,
    # but its per-leaf rows alone would need terabytes: MemoryError at once.
    s = two_band_canopy()
    s.build()
    s.set_num_bands(2**31 - 1)  # after the build, which would refuse the materials' blocks past the table
    calls = []
    with pytest.raises(MemoryError, match=r"^simulate_forward needs \d+ bytes of memory but the machine has \d+ "
                                          r"bytes of physical memory$"):
        cpu.simulate_forward_cpu(s, 1, 1, np.float32([0, 2]), 100, 2**31 - 1, per_leaf=True,
                                 progress=lambda *a: calls.append(a))
    assert calls == []


# Image runs and the bytes a value of their image takes at the least
# (double sums and float results with their NumPy copies; four-component:
# float fractions and their copies, 4 a pixel).
IMAGE_RUNS = [("backward", lambda s: cpu.simulate_cpu(s, 1), 1, 16),
              ("four-component", lambda s: cpu.simulate_four_component_cpu(s, num_samples=1), 4, 8)]


@pytest.mark.parametrize("name, run, values, nbytes", IMAGE_RUNS, ids=[r[0] for r in IMAGE_RUNS])
@pytest.mark.parametrize("width, height", [(2**31 - 1, 1), (1, 2**31 - 1), (100_000, 100_000)])
def test_images_larger_than_the_machine_are_refused_naming_their_size(name, run, values, nbytes, width, height):
    # Accepted sensor sizes whose image alone outgrows the machine: refused
    # at once naming the size, where the allocator failed (std::bad_alloc)
    # or the system ended the process; the scene then runs as before.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if width * height * values * nbytes <= memory:
        pytest.skip("the machine holds this image")
    s = periodic_scene([0.5], [1.0])
    xf = np.float32([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1])
    s.set_sensor(0, width, height, CELL, CELL, xf)
    size = f"{width} x {height} pixels"
    with pytest.raises(MemoryError, match=rf"^CPU {name} image of {size}( x 1 bands)? needs \d+ bytes of memory but "
                                          r"the machine has \d+ bytes of physical memory$"):
        run(s)
    s.set_sensor(0, 8, 8, CELL, CELL, xf)
    assert run(s)["_execution"]["native"]


@pytest.mark.parametrize("run, keywords, name", [
    ("forward", {"num_photons": -1}, "num_photons"),
    ("forward", {"num_brf_dirs": -2}, "num_brf_dirs"),
    ("forward", {"max_depth": -1}, "max_depth"),
    ("flux", {"max_bounces": -1}, "max_bounces"),
    ("flux", {"max_depth": -3}, "max_depth"),
    ("flux", {"rr_depth": -1}, "rr_depth"),
])
def test_negative_counts_are_refused_before_any_photon_runs(run, keywords, name):
    s = periodic_scene([0.5], [1.0])
    calls = []
    args = {"progress": lambda *a: calls.append(a)}
    with pytest.raises(ValueError, match=rf"^{name} must not be negative \(got -\d+\)$"):
        if run == "forward":
            cpu.simulate_forward_cpu(s, 1, 1, np.float32([0, 2]), **{"num_photons": 100, "num_bands": 1,
                                                                      **args, **keywords})
        else:
            cpu.simulate_flux_cpu(s, 1, 1, **{"num_photons": 100, "num_bands": 1, **args, **keywords})
    assert calls == []
    # Zero of each is still a valid run (nothing recorded beyond the limit).
    zero = {k: 0 for k in keywords}
    if run == "forward":
        cpu.simulate_forward_cpu(s, 1, 1, np.float32([0, 2]), **{"num_photons": 100, "num_bands": 1, **zero})
    else:
        cpu.simulate_flux_cpu(s, 1, 1, **{"num_photons": 100, "num_bands": 1, **zero})


RUNS = {
    "forward": lambda s, **kw: cpu.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 2.0]), num_bands=1,
                                                        terrain_instance_id=0, **kw),
    "flux": lambda s, **kw: cpu.simulate_flux_cpu(s, 1, 1, num_bands=1, terrain_instance_id=0, **kw),
}


@pytest.mark.parametrize("run", ["forward", "flux"])
@pytest.mark.parametrize("plane", [None, 0.5])
def test_a_launch_plane_under_the_canopy_top_is_refused_before_any_photon(run, plane):
    # A canopy as users build it: a box of leaves from the ground to z = 1.
    # Photons start 0.1 above the measurement plane (0 until it is set), so
    # under the top they would start among the leaves and never meet those
    # above them.
    s = slab_scene((0.0, 0.0), 0.0, lai=3.0, bottom=0.0, top=1.0, plane=plane)
    calls = []
    with pytest.raises(ValueError, match=rf"\(z = {plane or 0:g}\).*\(max_height = 1\).*set_measurement_plane"):
        RUNS[run](s, num_photons=1000, progress=lambda *a: calls.append(a))
    assert calls == []
    s.set_measurement_plane(1.0)
    assert RUNS[run](s, num_photons=100)["incident"][0] > 0


@pytest.mark.parametrize("run", ["forward", "flux"])
def test_black_canopy_lit_through_the_plane_at_its_top_absorbs_as_beers_law_says(run):
    # fAPAR = 1 - exp(-G LAI / mu_s), G = 1/2 for spherical leaves, each photon
    # absorbed or not; the box stands on the ground.
    lai, n = 3.0, 20000
    s = slab_scene((0.0, 0.0), 0.0, lai=lai, bottom=0.0, top=1.0, plane=1.0)
    res = RUNS[run](s, num_photons=n)
    expected = 1 - math.exp(-0.5 * lai / math.cos(math.radians(ZENITH)))
    sigma = math.sqrt(expected * (1 - expected) / n)
    assert res["grid"].sum() / res["incident"][0] == pytest.approx(expected, abs=3 * sigma)


def fog_over_leaves_scene():
    """Two bands: a Lambertian soil (instance 0) under spherical leaves of LAI
    3 in z [0.2, 1.2] (hull: instance 1) under a scattering fog in z [1.3,
    2.3] (hull: instance 2); the sun alone, the measurement plane at the
    top."""
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(2)
    # soil | leaf R, Rb, T | sun | fog absorption, scattering, asymmetry, source (per metre)
    table = [0.15, 0.3, 0.1, 0.45, 0.1, 0.45, 0.05, 0.45, 1.0, 1.0, 0.05, 0.02, 0.6, 0.3, 0.6, 0.3, 0.0, 0.0]
    s.upload_spectral_params(np.float32(table))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 2, surface_id="surface.diffuse_transmitter")
    s.add_material(14, 0, surface_id="surface.lambertian")  # the fog's hull
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    for k, (lo, hi) in enumerate([(0.2, 1.2), (1.3, 2.3)]):
        hull, tris = box((0.0, 0.0, lo), (CELL, CELL, hi))
        s.add_instance(s.add_mesh(hull, np.zeros((0, 3), np.float32), tris, k + 1))
    s.set_optical_turbid_media(np.float32([3.0, 0.0]), np.int32([0, 0]), np.int32([1, 1]), np.float32([0, 0]),
                               np.int32([-1, 0, 1]))
    s.set_homogeneous_medium(1, 10, 0.0, 0.65, 0.6)
    s.set_emitter(0, sun_direction(ZENITH), 8)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(2.3)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    return s


def cpu_forward_brf(s, photons, bands, views):
    return cpu.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 3.0]), photons, bands, brf_directions=views,
                                    num_brf_dirs=len(views), max_depth=100)["brf"]


def forward_radiance(s, bands, views, batch, batches, run=cpu_forward_brf):
    """Radiance leaving the tile along each view and band from the forward
    run's reflected intensity (`run(s, photons, bands, views)`, over the tile
    area and the view cosine), with its standard error from `batches` batches
    of `batch` photons: photons are seeded by their index, so a run of k
    batches repeats the k - 1 before and the difference of two runs is one
    more batch."""
    views = np.float32(views)
    totals, batch_means = 0.0, []
    for k in range(1, batches + 1):
        now = run(s, k * batch, bands, views).astype(np.float64) * k
        batch_means.append(now - totals)
        totals = now
    cos_v = views[:, 2] / np.linalg.norm(views, axis=1)
    scale = 1.0 / (CELL * CELL * cos_v[:, None])
    b = np.array(batch_means) * scale
    return b.mean(axis=0), b.std(axis=0, ddof=1) / math.sqrt(batches)


def backward_radiance(s, views, spp):
    """Mean radiance of an orthographic image along each view and its standard
    error (a horizontally uniform periodic scene sends the same everywhere)."""
    means, errors = [], []
    for v in views:
        s.set_sensor(**ortho_camera(v, 16))
        res = cpu.simulate_cpu(s, spp=spp, max_depth=100, outputs=("radiance", "standard_error"))
        img, se = (res[k].astype(np.float64).reshape(256, -1) for k in ("payload", "standard_error"))
        means.append(img.mean(axis=0))
        errors.append(np.sqrt(np.sum(se ** 2, axis=0)) / 256)
    return np.array(means), np.array(errors)


@pytest.mark.parametrize("scene, bands", [
    # NIR-like leaves over a soil: most of what comes back was scattered among the leaves.
    (lambda: slab_scene((0.45, 0.45), 0.2, lai=3.0), 1),
    # The same leaves with a size: the view sees more sunlit leaves and soil
    # than their transmittances alone give, most of all looking along the
    # sun (the hotspot, 37 % more there).
    (lambda: slab_scene((0.45, 0.45), 0.2, lai=3.0, leaf_length=0.05), 1),
    (fog_over_leaves_scene, 2),
])
def test_forward_reflectance_through_media_is_the_backward_one(scene, bands):
    # The forward run books, at every surface, leaf and fog collision, what is
    # sent straight towards each view times the transmittance of the way out,
    # at a sun photon's first event corrected for the leaves the way out
    # shares with the way in; the backward run images the same light from the
    # view, correcting the sun seen at a camera path's first event alike.
    # Views: nadir, the hotspot and two others. 8 x 2000 photons and 256 x 64
    # camera samples give each about 1 % (3 % in the darker fog band, whose
    # backward paths carry one band of two).
    views = [(0.0, 0.0, 1.0), tuple(sun_direction(ZENITH)), (-0.5, 0.3, 0.8), (0.5, 0.0, math.sqrt(0.75))]
    s = scene()
    forward, forward_se = forward_radiance(s, bands, views, 2000, 8)
    backward, backward_se = backward_radiance(s, views, 64)
    combined = np.sqrt(forward_se ** 2 + backward_se ** 2)
    assert np.all(combined < 0.05 * backward)
    assert np.all(np.abs(forward - backward) <= 3 * combined), (forward, backward, combined)


@pytest.mark.parametrize("view, sun_zenith, bottom", [
    ((0.0, 0.0, 1.0), 30.0, 0.0),   # the canopy standing on the ground
    ((-0.5, 0.3, 0.8), 50.0, 0.2),  # oblique: the rays cross the cell's walls
])
def test_four_components_of_a_turbid_canopy_follow_beers_law(view, sun_zenith, bottom):
    # Spherical leaves (G = 1/2) of LAI 3 without size (no hotspot) over the
    # soil: a view ray reaches the soil with exp(-a), a = G LAI / mu_v, and the
    # soil there sees the sun with exp(-b), b = G LAI / mu_s; a leaf met at
    # leaf-area depth x sees it with exp(-G x / mu_s), so the sunlit leaves
    # are a / (a + b) (1 - exp(-a - b)).
    lai = 3.0
    s = slab_scene((0.45, 0.45), 0.2, lai=lai, zenith=sun_zenith, bottom=bottom, top=bottom + 1.0,
                   plane=bottom + 1.0)
    s.set_sensor(**ortho_camera(view, 8))
    samples = 256
    res = cpu.simulate_four_component_cpu(s, num_samples=samples, terrain_instance_id=0)
    mu_v = view[2] / np.linalg.norm(view)
    a, b = 0.5 * lai / mu_v, 0.5 * lai / math.cos(math.radians(sun_zenith))
    sunlit_leaves = a / (a + b) * (1 - math.exp(-a - b))
    expected = np.array([math.exp(-a - b), sunlit_leaves, math.exp(-a) - math.exp(-a - b),
                         1 - math.exp(-a) - sunlit_leaves])
    fractions = res["fractions"].reshape(-1, 4).astype(np.float64).mean(axis=0)
    # Every sample is one of the four, independently of the others.
    sigma = np.sqrt(expected * (1 - expected) / (64 * samples))
    np.testing.assert_allclose(fractions.sum(), 1.0, rtol=1e-6)
    assert np.all(np.abs(fractions - expected) <= 3 * sigma), (fractions, expected, sigma)


@pytest.mark.parametrize("view", [(0.0, 0.0, 1.0), tuple(sun_direction(ZENITH))])
def test_four_components_of_leaves_with_a_size_see_the_hotspot_as_the_backward_image(view):
    # Black leaves of LAI 3 and length 0.05 over a white soil under the sun
    # alone: the backward image is E mu_s / pi times the share of soil seen
    # sunlit, the sun's transmittance corrected for the leaves it shares with
    # the view ray; the four components count that share directly. Looking
    # along the sun every soil point seen is sunlit (the same gaps): no soil
    # is shaded there, where independent paths would shade 82 % of it.
    s = slab_scene((0.0, 0.0), 1.0, lai=3.0, leaf_length=0.05)
    s.set_sensor(**ortho_camera(view, 16))
    samples = 1024
    four = cpu.simulate_four_component_cpu(s, num_samples=samples, terrain_instance_id=0)
    fractions = four["fractions"].reshape(-1, 4).astype(np.float64).mean(axis=0)
    res = cpu.simulate_cpu(s, spp=256, max_depth=1, outputs=("radiance", "standard_error"))
    image, se = (res[k].astype(np.float64) for k in ("payload", "standard_error"))
    mu_s = math.cos(math.radians(ZENITH))
    sunlit, sunlit_se = math.pi * image.mean() / mu_s, math.pi * math.sqrt(np.sum(se ** 2)) / image.size / mu_s
    counted_se = math.sqrt(fractions[0] * (1 - fractions[0]) / (256 * samples))
    assert abs(fractions[0] - sunlit) <= 3 * math.hypot(sunlit_se, counted_se), (fractions, sunlit)
    if view[2] < 1:
        assert fractions[2] < 1e-3 * fractions[0]


@pytest.mark.parametrize("run", [
    lambda s, progress: cpu.simulate_flux_cpu(s, 2, 2, 3000, 1, progress=progress),
    lambda s, progress: cpu.simulate_forward_cpu(s, 2, 2, np.float32([0, 2]), 3000, 1, progress=progress),
])
def test_progress_callbacks_may_trace_but_not_change_the_scene_under_a_photon_run(run):
    """A photon run reads the scene from its first photon to its last: a change
    asked for from its progress callback would wait for the run itself, so it
    is refused, while a trace reads beside the run."""
    s = periodic_scene([0.3], [1.0])
    down = np.float32([[1, 1, 2]]), np.float32([[0, 0, -1]])
    hits = []
    run(s, lambda *a: hits.append(bool(s.trace_closest(*down)["hit"][0])))
    assert hits and all(hits)
    with pytest.raises(RuntimeError, match="cannot change while a run or query on this thread still reads it"):
        run(s, lambda *a: s.set_sky(0))
    s.set_sky(0)  # nothing holds the scene after the run


class StopRun(Exception):
    pass


@pytest.mark.parametrize("run", ["forward", "flux"])
@pytest.mark.parametrize("photons", [2**63 - 1999, 2**63 - 1])
def test_the_largest_photon_counts_are_counted_until_the_caller_stops_the_run(run, photons):
    """Every photon count an int64 holds is counted: the chunks never reach
    past it (they overflowed from 2^63 - 1999 on), and the run goes on until
    the caller stops it, here from its first progress report."""
    s = periodic_scene([0.5], [1.0])
    reports = []

    def progress(done, total, elapsed_ms):
        reports.append((done, total))
        raise StopRun

    with pytest.raises(StopRun):
        RUNS[run](s, num_photons=photons, progress=progress)
    assert reports == [(1000000, photons)]
