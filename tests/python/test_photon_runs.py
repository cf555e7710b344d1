"""simulate_forward_cpu, simulate_flux_cpu and simulate_four_component_cpu
against closed forms worked out here: a Lambertian plane under the sun and the
sky, a diffusely transmitting sheet over a floor (the adding equation), energy
closure in a canopy of leaves, and the shadow a box casts on flat ground."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu
from test_media_transport import box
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


def periodic_scene(floor, irradiance, sky=None, sheet=None, leaves=(), zenith=ZENITH, plane=2.5):
    """A periodic Lambertian floor (instance 0) at z = 0 filling the CELL x CELL
    tile, optionally a diffusely transmitting sheet (per band (r, t)) filling
    the tile at z = 1 (instance 1) and small leaves of the sheet's material,
    lit by the sun (irradiance per band) and optionally a uniform sky. Photons
    start just above the measurement plane at height `plane`."""
    floor = np.asarray(floor, np.float32)
    bands = floor.size
    sheet = sheet or [(0.4, 0.3)] * bands
    r = np.float32([b[0] for b in sheet])
    t = np.float32([b[1] for b in sheet])
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(bands)
    # Band blocks: floor albedo | sheet R, Rb, T | sun irradiance | sky radiance.
    sky_block = np.zeros(bands, np.float32) if sky is None else np.float32(sky)
    table = np.concatenate([floor, r, r, t, np.float32(irradiance), sky_block])
    s.upload_spectral_params(table.astype(np.float32))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, bands, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    if sheet is not None and leaves == "sheet":
        s.add_instance(s.add_mesh(cell_quad(1.0), UP4, QUAD, 1))
    elif leaves:
        leaf = np.array([[-0.2, -0.1, 0], [0.2, -0.1, 0], [0.2, 0.1, 0], [-0.2, 0.1, 0]], np.float32)
        mesh = s.add_mesh(leaf, np.zeros((0, 3), np.float32), QUAD, 1)
        s.add_instances_xform(mesh, np.stack([affine(m, x) for m, x in leaves]))
    s.set_emitter(0, sun_direction(zenith) * 2.0, 4 * bands)
    if sky is not None:
        s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(plane)
    xf = np.float32([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1])
    s.set_sensor(0, 8, 8, CELL, CELL, xf)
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
    size, w, depth, h = 20.0, 2.0, 2.0, 3.0
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.3, 1.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_instance(s.add_mesh(cell_quad(0.0, size), UP4, QUAD, 0))
    x0, y0 = 10.0, 8.0  # the box spans [x0, x0 + depth] x [y0, y0 + w] x [0, h]
    corners = np.float32([[x, y, z] for z in (0, h) for y in (y0, y0 + w) for x in (x0, x0 + depth)])
    faces = np.int32([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                      [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
    s.add_instance(s.add_mesh(corners, np.zeros((0, 3), np.float32), faces, 0))
    theta = 35.0
    # The sun in the x-z plane, behind the box's +x face: the shadow is a w x h tan(theta) rectangle.
    s.set_emitter(0, sun_direction(theta, (1.0, 0.0)), 1)
    view = 16.0  # the sensor sees the middle of the ground
    xf = np.float32([1, 0, 0, size / 2, 0, 1, 0, size / 2, 0, 0, 1, 10, 0, 0, 0, 1])
    s.set_sensor(0, 64, 64, view, view, xf)
    s.build()
    res = cpu.simulate_four_component_cpu(s, num_samples=16, terrain_instance_id=0)
    labels, fractions = res["labels"], res["fractions"]
    assert labels.shape == (64, 64) and labels.dtype == np.uint8 and fractions.shape == (64, 64, 4)
    footprint = view * view
    np.testing.assert_allclose(fractions[..., 2].mean(), w * h * math.tan(math.radians(theta)) / footprint,
                               rtol=0.03)
    np.testing.assert_allclose(fractions[..., 1].mean(), w * depth / footprint, rtol=0.03)
    assert fractions[..., 3].sum() == 0  # the box top is lit and its sides are not seen
    np.testing.assert_allclose(fractions.sum(axis=2), 1.0, rtol=1e-6)
    assert set(np.unique(labels)) == {1, 2, 3}
    # Without a terrain instance everything is vegetation.
    veg = cpu.simulate_four_component_cpu(s, num_samples=4)
    assert set(np.unique(veg["labels"])) <= {0, 2, 4}
    assert res["_execution"]["executor"] == "embree.cpu.four_component"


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
               [four["labels"], four["fractions"]]

    many = runs()
    try:
        os.sched_setaffinity(0, {min(cpus)})  # the runs' default thread count follows the usable CPUs
        one = runs()
    finally:
        os.sched_setaffinity(0, cpus)
    for a, b in zip(one, many):
        assert a.tobytes() == b.tobytes()


def slab_scene(leaf, ground, lai=2.0, zenith=30.0, leaf_angle=0, sky=None):
    """A periodic Lambertian ground (instance 0) under a turbid slab z in
    [0.2, 1.2] filling the tile (hull: instance 1) of leaves with reflectance
    and transmittance `leaf` on both faces, area index `lai`, leaf-angle type
    `leaf_angle`; one band; the measurement plane at the slab top."""
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    sky_block = [0.0] if sky is None else [sky]
    s.upload_spectral_params(np.float32([ground, leaf[0], leaf[0], leaf[1], 1.0] + sky_block))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    s.add_instance(s.add_mesh(cell_quad(0.0), UP4, QUAD, 0))
    hull, tris = box((0.0, 0.0, 0.2), (CELL, CELL, 1.2))
    s.add_instance(s.add_mesh(hull, np.zeros((0, 3), np.float32), tris, 1))
    s.set_optical_turbid_media(np.float32([lai / 1.0]), np.int32([leaf_angle]), np.int32([1]), np.float32([0.0]),
                               np.int32([-1, 0]))
    s.set_emitter(0, sun_direction(zenith), 4)
    if sky is not None:
        s.set_sky(5)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(1.2)
    xf = np.float32([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 5, 0, 0, 0, 1])
    s.set_sensor(0, 8, 8, CELL, CELL, xf)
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
    assert layers[3] == 0 and layers[0] < 1e-3  # at most a stray photon below the slab
    assert layers[2] == pytest.approx(half, abs=4 * sigma)
    assert layers[1] == pytest.approx((1 - half) * half, abs=4 * sigma)
    np.testing.assert_array_equal(res["grid_direct"], res["grid"])
    assert res["escaped"][0] < 1e-3 * incident  # at most a stray photon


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


def test_flux_maps_refuse_scenes_with_optical_media():
    s = slab_scene((0.0, 0.0), 0.0)
    with pytest.raises(RuntimeError, match="flux photon tracing through optical media is not available"):
        cpu.simulate_flux_cpu(s, 1, 1, 100, 1)


def test_forward_run_refuses_homogeneous_media():
    s = slab_scene((0.0, 0.0), 0.0)
    s.upload_spectral_params(np.float32([0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.5, 0.5, 0.0, 0.0]))
    s.set_homogeneous_medium(0, 6, 0.0, 1.0, 0.5)
    with pytest.raises(RuntimeError, match="forward photon tracing through homogeneous media is not available"):
        cpu.simulate_forward_cpu(s, 1, 1, np.float32([0, 2]), 100, 1)
