"""VulkanSceneManager.run_microwave_wavefront on lavapipe: single and double
bounces on soil and trunk planes and on tilted facets of mixed media against
the module's soil and wood models, a surface without a medium as a black body, bit-identical reruns, batches
over several submissions, an empty batch, and the refusals (media without a
response here included), which leave the scene as it was."""
import math

import numpy as np
import pytest

import microwave_scenes
from lavapipe import requires_lavapipe
from test_lidar_cpu import layer_scene
from test_vulkan_lidar import Filling

vk = pytest.importorskip("_engine_vk")

pytestmark = requires_lavapipe
F = np.float32
FREQUENCY = 1.4e9
# sand, clay, moisture, H_r, N_V, N_H, Q, T surface, T deep, Dobson-type, rms height, unused
SOIL = F([0.3, 0.2, 0.25, 0.3, 1.0, 1.0, 0.1, 295.0, 290.0, 1.0, 0.01, 0.0])
R = 11
GRID = np.linspace(0.0, 1.0, R).astype(F)
AIR, TAU = 293.0, 0.05


@pytest.fixture(scope="module")
def soil_plane(vulkan_context, vulkan_shader):
    """The Lambertian ground of the LiDAR scenes (material 0) as a soil plane
    at z = 0."""
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    return layer_scene(s=Filling(s)).scene


def tables(soil_count=1, vegetation_count=0, trunk_count=0):
    """The arguments after the rays: the soil filled by the module's models on
    the cosine grid, empty vegetation and trunk data."""
    passive = np.tile(vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID), (soil_count, 1))
    active = np.tile(vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID, active=True), (soil_count, 1))
    smooth = np.tile(vk._evaluate_microwave_soil_reflectivity(FREQUENCY, SOIL, GRID), (soil_count, 1))
    return dict(material_map=np.int32([0, -1, -1]), passive_soil_table=passive.ravel(),
                active_soil_table=active.ravel(), smooth_soil_table=smooth.ravel(),
                vegetation_parameters=F([]), trunk_parameters=F([]), trunk_response_table=F([]),
                trunk_dihedral_scattering=F([]), dihedral_ground_table=np.zeros(2 * soil_count * R, F),
                lut_info=np.uint32([]), mueller_lut=F([]), cosine_cdf=F([]), azimuth_cdf=F([]))


def rays_towards_ground(cosines):
    d = np.array([[math.sqrt(1 - c * c), 0.0, -c, 0.0] for c in cosines], F)
    o = np.array([[-10 * d[i, 0] / c, 0.0, 10.0, 1.0] for i, c in enumerate(cosines)], F)
    return o, d


def run(scene, o, d, active, max_depth=1, **change):
    kw = dict(active_mode=active, max_depth=max_depth, air_temperature=AIR, atmosphere_tau=TAU, soil_count=1,
              vegetation_count=0, trunk_count=0, response_table_size=R, origins=o, directions=d, **tables())
    kw.update(change)
    return scene.run_microwave_wavefront(**kw)


COSINES = [1.0, 0.8, 0.5, 0.3]


def test_one_bounce_on_a_soil_plane_is_the_soil_models_backscatter(soil_plane):
    o, d = rays_towards_ground(COSINES)
    values = run(soil_plane, o, d, active=True)
    assert values.shape == (len(COSINES), 4) and values.dtype == np.float32
    model = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F(COSINES), active=True)
    np.testing.assert_allclose(values, model, rtol=1e-5)
    # A ray that misses the plane sees no backscatter.
    up = run(soil_plane, F([[0, 0, 10, 1]]), F([[0, 0, 1, 0]]), active=True)
    np.testing.assert_array_equal(up, np.zeros((1, 4), F))


def test_passive_paths_see_the_soils_emission_and_the_reflected_sky(soil_plane):
    o, d = rays_towards_ground(COSINES)
    model = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F(COSINES)).astype(np.float64)
    emitted, gamma = model[:, :2], model[:, 2:]
    # One surface: the soil's emission, unpolarised in the plane of
    # incidence, which is the rays' own vertical frame (U = V = 0).
    one = run(soil_plane, o, d, active=False, max_depth=1)
    np.testing.assert_allclose(one[:, :2], emitted, rtol=1e-5)
    np.testing.assert_array_equal(one[:, 2:], np.zeros((len(COSINES), 2), F))
    # Two: the specular ray leaves upwards at the same cosine and sees the sky
    # through the atmosphere's slant path.
    mu = np.asarray(COSINES)
    t = np.exp(-TAU / mu)
    sky = 2.725 * t + AIR * (1 - t)
    two = run(soil_plane, o, d, active=False, max_depth=2)
    np.testing.assert_allclose(two[:, :2], emitted + gamma * sky[:, None], rtol=1e-5)
    np.testing.assert_array_equal(two[:, 2:], np.zeros((len(COSINES), 2), F))
    # Brightness temperatures lie between the sky's and the soil's.
    assert np.all(np.isfinite(two)) and np.all(two[:, :2] > sky[:, None]) and np.all(two[:, :2] < 296.0)
    again = run(soil_plane, o, d, active=False, max_depth=2)
    np.testing.assert_array_equal(again, two)
    # Kirchhoff: under an opaque sky as warm as the soil's effective
    # temperature, the soil looks exactly that warm, rough or not.
    t_eff = emitted[0, 0] / (1 - gamma[0, 0])
    warm = run(soil_plane, o, d, active=False, max_depth=2, air_temperature=t_eff, atmosphere_tau=1e4)
    np.testing.assert_allclose(warm[:, :2], t_eff, rtol=1e-5)


def test_an_empty_batch_gives_no_rows_whatever_the_tables(soil_plane):
    empty = np.zeros((0, 4), F)
    out = run(soil_plane, empty, empty, active=True, soil_count=3)  # the tables hold one soil
    assert out.shape == (0, 4) and out.dtype == np.float32


REFUSALS = [
    (dict(max_depth=0), "Vulkan microwave wavefront received invalid dimensions"),
    (dict(response_table_size=1), "Vulkan microwave wavefront received invalid dimensions"),
    (dict(trunk_count=-1), "Vulkan microwave wavefront received invalid dimensions"),
    # The array at fault, the count it must hold and what makes that count, and the count it holds.
    (dict(soil_count=2), f"Vulkan microwave soil response tables have invalid sizes: passive_soil_table holds "
                         f"{4 * R} values, expected {8 * R} \\(soil_count x response_table_size x 4 values\\)"),
    (dict(vegetation_count=1), "Vulkan microwave vegetation/trunk data has invalid sizes: vegetation_parameters "
                               "holds 0 values, expected 8 \\(8 values per vegetation_count\\)"),
    (dict(dihedral_ground_table=F([0.0])), f"Vulkan microwave vegetation/trunk data has invalid sizes: "
                                           f"dihedral_ground_table holds 1 value, expected {2 * R} \\(soil_count x "
                                           f"response_table_size x 2 values\\)"),
    (dict(trunk_count=1), f"Vulkan microwave vegetation/trunk data has invalid sizes: trunk_parameters holds 0 "
                          f"values, expected 8 \\(8 values per trunk_count\\)"),
    (dict(material_map=np.int32([])), "Vulkan microwave material map does not cover scene materials"),
    (dict(material_map=np.int32([1, -1, -1])),
     "Vulkan microwave material map entries must be -1 or below soil_count \\+ vegetation_count \\+ trunk_count"),
    (dict(material_map=np.int32([0, -2, -1])),
     "Vulkan microwave material map entries must be -1 or below soil_count \\+ vegetation_count \\+ trunk_count"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F), lut_info=np.uint32([0, 3, 0, 0, 0, 0, 0, 0]),
          mueller_lut=np.zeros(2, F)), "Vulkan microwave look-up entries lie outside the Mueller and CDF tables"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F), lut_info=np.uint32([0, 0, 4, 1, 0, 0, 0, 0]),
          cosine_cdf=np.zeros(4, F)), "Vulkan microwave look-up entries lie outside the Mueller and CDF tables"),
    # Word 6 is n_cti: the CDF and Mueller counts must be whole rows of it.
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F),
          lut_info=np.uint32([0, 16 * 6, 0, 3, 0, 6, 2, 0]), mueller_lut=np.zeros(96, F), cosine_cdf=np.zeros(3, F),
          azimuth_cdf=np.zeros(6, F)), "Vulkan microwave look-up record: with n_cti \\(word 6\\) set, .*"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F),
          lut_info=np.uint32([0, 16 * 5, 0, 2, 0, 6, 2, 0]), mueller_lut=np.zeros(96, F), cosine_cdf=np.zeros(2, F),
          azimuth_cdf=np.zeros(6, F)), "Vulkan microwave look-up record: with n_cti \\(word 6\\) set, .*"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F), lut_info=np.uint32([0, 0, 0, 0, 0, 0, 0, 1])),
     "Vulkan microwave look-up word 7 must be 0"),
]


def test_the_refusals_name_their_fault_and_change_nothing(soil_plane, vulkan_context, vulkan_shader):
    o, d = rays_towards_ground(COSINES)
    before = run(soil_plane, o, d, active=True)
    with pytest.raises(ValueError, match=r"^origins and directions must have shape \(N, 4\)$"):
        run(soil_plane, o[:, :3], d[:, :3], active=True)
    with pytest.raises(ValueError, match=r"^origins and directions must have shape \(N, 4\)$"):
        run(soil_plane, o, d[:2], active=True)
    for change, message in REFUSALS:
        with pytest.raises(ValueError, match=f"^{message}$"):
            run(soil_plane, o, d, active=True, **change)
    # Response rows no table could hold are counted in 64 bits, never wrapped.
    with pytest.raises(OverflowError, match=r"^soil_count x response_table_size x 4 values \(4611686014132420609 x"
                                            r" 4\) exceeds"):
        run(soil_plane, o, d, active=True, soil_count=2**31 - 1, response_table_size=2**31 - 1)
    unbuilt = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before microwave transport$"):
        run(unbuilt, o, d, active=True)
    np.testing.assert_array_equal(run(soil_plane, o, d, active=True), before)
    # A vegetation medium with its look-up entries inside the tables is
    # accepted; no scene material maps to it, so no ray meets it.
    inside = dict(vegetation_count=1, vegetation_parameters=F([0, 0, 300, 0, 0, 0, 0, 0]),
                  lut_info=np.uint32([0, 2, 1, 3, 0, 0, 0, 0]), mueller_lut=np.zeros(2, F), cosine_cdf=np.zeros(4, F))
    np.testing.assert_array_equal(run(soil_plane, o, d, active=True, **inside), before)


def trunk_tables(parameters):
    """Soil 0 and trunk 1 (medium S + V = 1): the wood's response on the
    cosine grid, the rest of the trunk data as zeros of the right size."""
    trunk = vk._evaluate_microwave_trunk(FREQUENCY, parameters[:7], GRID)
    return dict(trunk_count=1, trunk_parameters=parameters, trunk_response_table=trunk.ravel(),
                trunk_dihedral_scattering=np.zeros(131584, F), lut_info=np.zeros(8, np.uint32))


# radius, length, wood moisture, temperature, axis; the eighth value unused
TRUNK = F([0.2, 8.0, 0.5, 290.0, 0.0, 0.0, 1.0, 0.0])


def test_a_trunk_surface_is_seen_as_the_woods_emission_and_reflects_the_sky(soil_plane):
    o, d = rays_towards_ground(COSINES)
    change = dict(material_map=np.int32([1, -1, -1]), **trunk_tables(TRUNK))
    model = vk._evaluate_microwave_trunk(FREQUENCY, TRUNK[:7], F(COSINES)).astype(np.float64)
    emitted, gamma = model[:, :2], model[:, 2:]
    one = run(soil_plane, o, d, active=False, max_depth=1, **change)
    np.testing.assert_allclose(one[:, :2], emitted, rtol=1e-5)
    np.testing.assert_array_equal(one[:, 2:], np.zeros((len(COSINES), 2), F))
    mu = np.asarray(COSINES)
    t = np.exp(-TAU / mu)
    sky = 2.725 * t + AIR * (1 - t)
    two = run(soil_plane, o, d, active=False, max_depth=3, **change)
    np.testing.assert_allclose(two[:, :2], emitted + gamma * sky[:, None], rtol=1e-5)
    # Kirchhoff: a wood surface at its own temperature under a sky as warm
    # as itself would look exactly that warm.
    warm = run(soil_plane, o, d, active=False, max_depth=2, air_temperature=TRUNK[3], atmosphere_tau=1e4, **change)
    np.testing.assert_allclose(warm[:, :2], TRUNK[3], rtol=1e-5)


@pytest.mark.parametrize("soils", [1, 0])
def test_a_surface_without_a_medium_is_a_black_body_at_the_air_temperature(soil_plane, soils):
    o, d = rays_towards_ground(COSINES)
    # Without soils every soil table is empty.
    change = dict(soil_count=soils, material_map=np.int32([-1, -1, -1]),
                  **{k: v for k, v in tables(soils).items() if k != "material_map"})
    values = run(soil_plane, o, d, active=False, max_depth=3, **change)
    # Nothing beyond a black body is seen: its reflectivity is 0.
    np.testing.assert_array_equal(values, np.tile(F([AIR, AIR, 0.0, 0.0]), (len(COSINES), 1)))
    np.testing.assert_array_equal(run(soil_plane, o, d, active=True, **change), np.zeros((len(COSINES), 4), F))


@pytest.mark.parametrize("active", [True, False])
def test_rays_without_a_direction_or_origin_see_nothing(soil_plane, active):
    o = F([[0, 0, 10, 1], [0, 0, 10, 1], [np.nan, 0, 10, 1], [np.inf, 0, 10, 1], [0, 0, 10, 1]])
    d = F([[0, 0, 0, 0], [np.nan, 0, -1, 0], [0, 0, -1, 0], [0, 0, -1, 0], [0, 0, -3, 0]])
    values = run(soil_plane, o, d, active=active, max_depth=2)
    np.testing.assert_array_equal(values[:4], np.zeros((4, 4), F))
    # The last one is an ordinary nadir ray (directions need not be unit).
    np.testing.assert_allclose(values[4], run(soil_plane, o[4:], F([[0, 0, -1, 0]]), active=active, max_depth=2)[0],
                               rtol=1e-6)
    assert np.all(values[4, :2] > 0)


def test_a_batch_over_several_submissions_equals_its_parts(soil_plane):
    # More rays than one submission holds: each ray's values do not depend
    # on the batch it came in.
    rng = np.random.default_rng(7)
    cosines = rng.uniform(0.05, 1.0, 65536 + 333)
    o, d = rays_towards_ground(cosines)
    for active in (True, False):
        whole = run(soil_plane, o, d, active=active, max_depth=2)
        parts = np.concatenate([run(soil_plane, o[k:k + 20000], d[k:k + 20000], active=active, max_depth=2)
                                for k in range(0, len(o), 20000)])
        np.testing.assert_array_equal(whole, parts)
        assert np.all(np.isfinite(whole))
    # The soil model where the grid has an entry.
    grid = run(soil_plane, *rays_towards_ground(GRID[1:]), active=True)
    np.testing.assert_allclose(grid, vk._evaluate_microwave_soil(FREQUENCY, SOIL, GRID[1:], active=True), rtol=1e-5)


@pytest.fixture(scope="module")
def box_on_soil(vulkan_context, vulkan_shader):
    """A leaf-medium box (material 1, z 0 to 5) standing on the soil plane."""
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    return layer_scene("turbid", layer_z=(0.0, 5.0), s=Filling(s)).scene


@pytest.mark.parametrize("active", [True, False])
def test_a_transparent_vegetation_hull_standing_on_the_soil_leaves_the_soil_as_it_was(soil_plane, box_on_soil, active):
    # A hull of no extinction whose base lies on the soil plane: the rays go
    # through it and meet the soil under its base, never the base instead.
    o, d = rays_towards_ground(COSINES)
    bare = run(soil_plane, o, d, active=active, max_depth=2)
    clear = dict(vegetation_count=1, vegetation_parameters=F([0, 0, 300, 0, 0, 0, 0, 0]),
                 lut_info=np.zeros(8, np.uint32))
    through = run(box_on_soil, o, d, active=active, max_depth=2, material_map=np.int32([0, 1, -1]), **clear)
    np.testing.assert_allclose(through, bare, rtol=1e-5, atol=1e-6)


def test_a_trunk_in_active_mode_backscatters_by_the_cosine_to_its_axis(soil_plane):
    # The plane as a trunk surface: active mode reads the trunk's table at
    # the cosine between each ray and the trunk's axis, whatever the
    # surface's normal (here the axis is tilted 30 degrees off the vertical).
    o, d = rays_towards_ground(COSINES)
    axis = np.array([math.sin(math.radians(30.0)), 0.0, math.cos(math.radians(30.0))])
    trunk = TRUNK.copy()
    trunk[4:7] = axis
    change = dict(material_map=np.int32([1, -1, -1]), **trunk_tables(trunk))
    change["trunk_response_table"] = vk._evaluate_microwave_trunk(FREQUENCY, trunk[:7], GRID, active=True).ravel()
    values = run(soil_plane, o, d, active=True, **change)
    along = np.abs(d[:, :3].astype(np.float64) @ axis)
    table = vk._evaluate_microwave_trunk(FREQUENCY, trunk[:7], GRID, active=True).astype(np.float64)
    expected = np.stack([np.interp(along, GRID, table[:, k]) for k in range(4)], axis=1)
    np.testing.assert_allclose(values, expected, rtol=1e-4, atol=1e-9)
    assert np.all(values[:, 0] > 0) and np.all(values[:, 1:3] == 0)


def test_a_path_trapped_between_two_soils_sees_their_temperature_and_ends(vulkan_context, vulkan_shader):
    # The ground and a soil ceiling at z = 1 facing it: a ray between them
    # bounces until the reflectivities met leave nothing to see, whatever
    # max_depth allows; what it sees is the soils' own temperature
    # (Kirchhoff: e / (1 - Gamma) at every order).
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    h = 1000.0
    ceiling = F([[[-h, -h, 1], [h, h, 1], [h, -h, 1]], [[-h, -h, 1], [-h, h, 1], [h, h, 1]]])
    scene = layer_scene(size=2 * h, leaves=ceiling, s=Filling(s)).scene
    cosines = [0.9, 0.6]
    d = np.array([[math.sqrt(1 - c * c), 0.0, -c, 0.0] for c in cosines], F)
    o = np.tile(F([0.0, 0.0, 0.5, 1.0]), (len(cosines), 1))
    values = run(scene, o, d, active=False, max_depth=2**31 - 1, material_map=np.int32([0, -1, 0]))
    model = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F(cosines)).astype(np.float64)
    t_eff = model[:, :2] / (1 - model[:, 2:])
    np.testing.assert_allclose(values[:, :2], t_eff, rtol=1e-5)
    np.testing.assert_array_equal(values[:, 2:], np.zeros((len(cosines), 2), F))


# A second soil: Mironov-type, wetter and rougher than SOIL.
SOIL_B = F([0.2, 0.35, 0.38, 0.6, 1.5, 0.5, 0.2, 300.0, 288.0, 0.0, 0.03, 0.0])


@pytest.fixture(scope="module")
def facets(vulkan_context, vulkan_shader):
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    return microwave_scenes.build_facets(Filling(s)).scene


def facet_tables():
    """Soils SOIL and SOIL_B, the trunk TRUNK, the facet scene's material map."""
    soils = (SOIL, SOIL_B)
    passive = np.concatenate([vk._evaluate_microwave_soil(FREQUENCY, s, GRID) for s in soils])
    active = np.concatenate([vk._evaluate_microwave_soil(FREQUENCY, s, GRID, active=True) for s in soils])
    smooth = np.concatenate([vk._evaluate_microwave_soil_reflectivity(FREQUENCY, s, GRID) for s in soils])
    return dict(soil_count=2, material_map=microwave_scenes.MATERIAL_MAP, passive_soil_table=passive.ravel(),
                active_soil_table=active.ravel(), smooth_soil_table=smooth.ravel(),
                dihedral_ground_table=np.zeros(2 * 2 * R, F), **trunk_tables(TRUNK))


def test_tilted_facets_of_mixed_media_are_seen_at_their_local_incidence(facets):
    # Each facet's own medium (through the material map) at the cosine
    # between the ray and that facet's normal: a wrong structure-to-world
    # map or table index shows as another facet's tilt or medium.
    o, d, materials, cosines = microwave_scenes.facet_rays()
    passive = run(facets, o, d, active=False, max_depth=1, **facet_tables())
    expected_passive = microwave_scenes.expected_rows(vk, FREQUENCY, (SOIL, SOIL_B), TRUNK, AIR, materials, cosines,
                                                      False)
    np.testing.assert_allclose(passive[:, :2], expected_passive[:, :2], rtol=1e-5)
    # Tilted about x under nadir rays: the plane of incidence holds the
    # rays' V axis, so the facets' own H and V are the rays' (U = V = 0).
    np.testing.assert_allclose(passive[:, 2:], 0.0, atol=1e-4)
    # Active: the soil facets' backscatter (trunks have no active response
    # here) and nothing from the ground.
    keep = materials != microwave_scenes.TRUNK_MATERIAL
    active = run(facets, o[keep], d[keep], active=True, **facet_tables())
    expected = microwave_scenes.expected_rows(vk, FREQUENCY, (SOIL, SOIL_B), TRUNK, AIR, materials[keep],
                                              cosines[keep], True)
    np.testing.assert_allclose(active, expected, rtol=1e-5)
    # The scene tells its facets apart: five different facets (the mesh
    # placed twice is one) and the ground give six different rows.
    assert len({tuple(row) for row in expected_passive}) == 6


@pytest.fixture(scope="module")
def tiles(vulkan_context, vulkan_shader):
    """microwave_scenes' repetitive tile (False) and its explicit 5 x 5 copies (True)."""
    built = {}
    for explicit in (False, True):
        s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
        s.set_thermal_mode(False, [905.0])
        built[explicit] = microwave_scenes.build_tile(Filling(s), explicit).scene
    return built


def tile_rays(zenith, count=120, seed=3):
    """Rays aimed at uniform points of the ground from 10 m away along their
    line: at nadir over the tile and the eight around it; at `zenith` over
    the tile's middle, so that paths of two surfaces stay within the
    explicit copies."""
    c = microwave_scenes.CELL
    rng = np.random.default_rng(seed)
    xy = rng.uniform(-c, 2 * c, (count, 2)) if zenith == 0 else rng.uniform(0.15 * c, 0.85 * c, (count, 2))
    d = microwave_scenes.view_direction(zenith)
    o = np.column_stack([xy, np.zeros(count)]) - 10.0 * d
    return np.column_stack([o, np.ones(count)]).astype(F), np.tile(np.append(d, 0.0), (count, 1)).astype(F)


@pytest.mark.parametrize("zenith", [0.0, 40.0])
@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
def test_a_repetitive_tile_is_seen_as_its_explicit_copies(tiles, zenith, active):
    # Every ray goes on through the tile's walls: the one tile shows the same
    # soil and trunks as the copies laid out around it, the trunk across the
    # wall included (in active runs a surface without a medium).
    o, d = tile_rays(zenith)
    if active:
        kw = dict(max_depth=1, material_map=np.int32([0, -1]))
    else:
        kw = dict(max_depth=3 if zenith == 0 else 2, material_map=np.int32([0, 1]), **trunk_tables(TRUNK))
    tiled = run(tiles[False], o, d, active, **kw)
    explicit = run(tiles[True], o, d, active, **kw)
    np.testing.assert_allclose(tiled, explicit, rtol=1e-5, atol=1e-7)
    model = vk._evaluate_microwave_soil(FREQUENCY, SOIL, F([1.0]), active=active)[0].astype(np.float64)
    if not active:
        t = math.exp(-TAU)
        model[:2] += model[2:] * (2.725 * t + AIR * (1 - t))
        # Passive rows are Stokes vectors: a flat soil seen at nadir gives
        # no U and no V.
        model[2:] = 0.0
    # Rays that meet a trunk see something else than the soil.
    assert np.sum(np.any(np.abs(explicit - model) > 1e-3 * np.abs(model).max(), axis=1)) >= 3
    if zenith == 0:
        # The nadir rays over the copies around the tile that miss every
        # trunk see the soil's emission and the sky it reflects.
        c = microwave_scenes.CELL
        x, y = o[:, 0], o[:, 1]
        beside = microwave_scenes.over_soil_alone(x, y) & ((x < 0) | (x > c) | (y < 0) | (y > c))
        assert beside.sum() > 50
        np.testing.assert_allclose(tiled[beside], np.broadcast_to(model, (beside.sum(), 4)), rtol=1e-5)
