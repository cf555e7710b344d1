"""run_energy_balance_multiband_cpu: shortwave absorbed by element faces,
checked against radiometry (an isolated leaf under sun and sky, a roof
shading it), the adding equation and energy conservation for a transmitting
sheet over a floor, and the forward photon run's per-leaf absorption."""
import math
import re

import numpy as np
import pytest

import _engine_cpu as cpu
from test_energy_balance import needs_two_cpus, same_on_one_cpu
from test_multiple_scattering import rotation
from test_photon_runs import CELL, DIRS, QUAD, UP4, cell_quad, periodic_scene, sun_direction

F = np.float32
SHA = "0" * 64
NO_NORMALS = np.zeros((0, 3), F)


def requirements(s, models=1):
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1, SHA)


def leaf(z=0.0, size=1e-3):
    return np.array([[0, 0, z], [size, 0, z], [0, size, z]], F), np.int32([[0, 1, 2]])


def mesh_scene(*meshes, surfaces=None, bands=1, gate=True, build=True, models=1):
    """Meshes (vertices, triangles) with plain materials (optics from the call's
    arrays), or built-in surfaces given as (surface id, per-band parameter blocks)."""
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(bands)
    if surfaces is None:
        s.add_material(0, 0)
        materials = [0] * len(meshes)
    else:
        blocks, materials = [], []
        for k, (surface, params) in enumerate(surfaces):
            s.add_material(14, sum(b.size for b in blocks), surface_id=surface)
            blocks += [F(p) for p in params]
            materials.append(k)
        s.upload_spectral_params(np.concatenate(blocks).astype(F))
    for k, (v, tris) in enumerate(meshes):
        s.add_instance(s.add_mesh(v, NO_NORMALS, tris, materials[k]))
    if build:
        s.build()
    if gate:
        requirements(s, models)
    return s


def run(s, bands, **kw):
    res = cpu.run_energy_balance_multiband_cpu(s, bands, **kw)
    assert set(res) == {"payload", "_execution"}
    return res["payload"]


def sun_kw(zenith_deg, azimuth_deg=30.0):
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return dict(sun_dir_x=3 * math.sin(z) * math.cos(a), sun_dir_y=3 * math.sin(z) * math.sin(a),
                sun_dir_z=3 * math.cos(z))


def test_isolated_leaf_absorbs_its_share_of_sun_and_sky():
    # Nothing around the leaf: the front face absorbs (1 - R - T)(E cos + pi L),
    # the back face (1 - Rb - T) pi L, and the leaf is fully sunlit.
    e, sky, zenith = F([900.0, 500.0]), F([30.0, 12.0]), 40.0
    r, rb, t = F([0.1, 0.45]), F([0.2, 0.35]), F([0.05, 0.4])
    mu = math.cos(math.radians(zenith))
    split = mesh_scene(leaf())
    builtin = mesh_scene(leaf(), surfaces=[("surface.diffuse_transmitter", [r, rb, t])], bands=2)
    for s, optics in [(split, dict(sw_reflectance=r, sw_back_reflectance=rb, sw_transmittance=t)), (builtin, {})]:
        top, bottom, direct_top, direct_bottom, sunlit = run(
            s, 2, n_samples=16, sun_irradiance=e, sky_diffuse_radiance=sky, **sun_kw(zenith), **optics)[:5]
        assert top.shape == (2, 1) and top.dtype == np.float32
        np.testing.assert_allclose(top[:, 0], (1 - r - t) * (e * mu + math.pi * sky), rtol=1e-5)
        np.testing.assert_allclose(direct_top[:, 0], (1 - r - t) * e * mu, rtol=1e-5)
        np.testing.assert_allclose(bottom[:, 0], (1 - rb - t) * math.pi * sky, rtol=1e-5)
        assert not direct_bottom.any()
        assert sunlit[0] == pytest.approx(1.0, abs=1e-6)
    # A directional sky table wins over the isotropic value; it is dark below the horizon.
    table = np.full((2, 16, 32), 20.0)
    top, bottom = run(split, 2, n_samples=16, sky_diffuse_radiance=sky, sky_directional_table=table, sw_albedos=r)[:2]
    np.testing.assert_allclose(top[:, 0], (1 - r) * math.pi * 20.0, rtol=1e-5)
    assert not bottom.any()
    # Albedos alone: T = 0. A horizontal leaf in full sun, no sky.
    a = F([0.3, 0.7])
    top, _, direct_top, _, sunlit = run(split, 2, n_samples=8, sun_irradiance=e, sw_albedos=a, **sun_kw(0.0))[:5]
    np.testing.assert_allclose(top[:, 0], (1 - a) * e, rtol=1e-5)
    np.testing.assert_allclose(direct_top[:, 0], (1 - a) * e, rtol=1e-5)
    # The back face is lit when the sun is below the leaf.
    _, bottom, _, direct_bottom, sunlit = run(split, 2, n_samples=8, sun_irradiance=e, sw_albedos=a,
                                              **sun_kw(180.0))[:5]
    np.testing.assert_allclose(direct_bottom[:, 0], (1 - a) * e, rtol=1e-5)
    assert sunlit[0] == pytest.approx(1.0, abs=1e-6)


def test_opaque_roof_leaves_the_leaf_in_shade():
    half = 30.0
    roof = (np.array([[-half, -half, 2], [-half, half, 2], [half, half, 2], [half, -half, 2]], F), QUAD)
    s = mesh_scene(leaf(z=1.0), roof)
    a = F([0.2, 0.0, 0.0])  # a black roof
    e = 800.0
    top, bottom, direct_top, _, sunlit = run(s, 1, n_samples=64, sun_irradiance=[e], sw_albedos=a, **sun_kw(30.0))[:5]
    assert sunlit[0] == 0.0
    # The unshadowed direct part is still reported; no sun reaches the face.
    assert direct_top[0, 0] == pytest.approx(0.8 * e * math.cos(math.radians(30.0)), rel=1e-5)
    assert top[0, 0] == 0.0
    # The roof's top face is in full sun.
    assert sunlit[1] == pytest.approx(1.0) and sunlit[2] == pytest.approx(1.0)


def grid_plane(z, parts):
    """The CELL x CELL plane at height z cut into parts x parts quads."""
    xs = np.linspace(0.0, CELL, parts + 1)
    v = np.array([[x, y, z] for y in xs for x in xs], F)
    k = lambda i, j: j * (parts + 1) + i
    tris = [t for j in range(parts) for i in range(parts)
            for t in ((k(i, j), k(i + 1, j), k(i + 1, j + 1)), (k(i, j), k(i + 1, j + 1), k(i, j + 1)))]
    return v, np.int32(tris)


def mean_within(values, expected, sigmas=4.0):
    values = np.asarray(values, np.float64)
    se = values.std(ddof=1) / math.sqrt(values.size)
    assert abs(values.mean() - expected) <= sigmas * se + 1e-6 * abs(expected), (values.mean(), expected, se)


@pytest.mark.parametrize("a, r, rb, t", [(0.5, 0.4, 0.4, 0.3), (0.2, 0.1, 0.35, 0.6)])
def test_sheet_over_floor_follows_the_adding_equation_and_conserves_energy(a, r, rb, t):
    # A transmitting sheet filling the periodic cell at z = 1 over a
    # Lambertian floor, lit by sun and sky (incident I0 = E mu + pi L):
    #   flux down below the sheet  D = T I0 / (1 - a Rb), up U = a D
    #   sheet front absorbs (1 - R - T) I0, back (1 - Rb - T) U, floor (1 - a) D
    #   escaping upwards: R I0 + T U; absorbed + escaped = I0.
    e, sky, zenith, parts = 1.0, 0.1, 30.0, 6
    floor = grid_plane(0.0, parts)
    sheet = grid_plane(1.0, parts)
    s = mesh_scene(floor, sheet, surfaces=[("surface.lambertian", [[a]]), ("surface.diffuse_transmitter",
                                                                          [[r], [rb], [t]])])
    s.set_repetitive(1000, CELL, CELL)
    s.build()
    requirements(s)
    top, bottom, _, _, sunlit = run(s, 1, n_samples=64, max_depth=40, sun_irradiance=[e],
                                    sky_diffuse_radiance=[sky], **sun_kw(zenith))[:5]
    m = 2 * parts * parts
    i0 = e * math.cos(math.radians(zenith)) + math.pi * sky
    down = t * i0 / (1 - a * rb)
    up = a * down
    np.testing.assert_allclose(top[0, m:], (1 - r - t) * i0, rtol=1e-5)  # nothing above the sheet
    mean_within(bottom[0, m:], (1 - rb - t) * up)
    mean_within(top[0, :m], (1 - a) * down)
    assert np.all(sunlit[:m] == 0) and np.all(sunlit[m:] == 1)
    # Power per unit area: every element has the same area.
    absorbed = top[0, m:].mean() + bottom[0, m:].mean() + top[0, :m].mean()
    escaped = r * i0 + t * up
    se = math.sqrt(bottom[0, m:].var(ddof=1) / m + top[0, :m].var(ddof=1) / m)
    assert abs(absorbed + escaped - i0) <= 4 * se + 1e-6


def leaf_canopy(count, seed=11):
    """Leaves of random orientation and size, wholly inside the cell."""
    rng = np.random.default_rng(seed)
    return [(rotation(rng.normal(size=3), rng.uniform(0, math.pi)) @ np.diag([rng.uniform(0.6, 1.6), 1, 1]),
             rng.uniform([0.5, 0.5, 0.3], [CELL - 0.5, CELL - 0.5, 1.7])) for _ in range(count)]


def leaf_triangle_areas(leaves):
    """Areas of the leaves' triangles: each leaf is the two triangles of a
    0.4 x 0.2 quad mapped by its matrix."""
    areas = []
    for mat, _ in leaves:
        a3 = mat @ np.array([[-0.2, -0.1, 0], [0.2, -0.1, 0], [0.2, 0.1, 0], [-0.2, 0.1, 0]]).T
        for i, j, k in QUAD:
            areas.append(0.5 * np.linalg.norm(np.cross(a3[:, j] - a3[:, i], a3[:, k] - a3[:, i])))
    return np.array(areas)


def test_leaf_absorption_agrees_with_the_forward_photon_run():
    # The same periodic canopy under the sun: area x (front + back absorbed)
    # of each leaf against the power the forward run deposits in it. The
    # differences are pure noise: their mean is zero within its standard error.
    leaves = leaf_canopy(40)
    e = [1.0, 0.7]
    sheet = [(0.45, 0.4), (0.1, 0.05)]
    s = periodic_scene([0.2, 0.5], e, sheet=sheet, leaves=leaves)
    fwd = cpu.simulate_forward_cpu(s, 1, 1, np.float32([0, 2.0]), 200000, 2, per_leaf=True,
                                   brf_directions=DIRS[:1], num_brf_dirs=1, max_depth=1000, terrain_instance_id=0)
    sun = sun_direction(30.0)
    top, bottom = run(s, 2, n_samples=128, max_depth=30, sun_irradiance=e, sun_dir_x=sun[0], sun_dir_y=sun[1],
                      sun_dir_z=sun[2])[:2]
    tri_area = leaf_triangle_areas(leaves)
    power = (top[:, 2:].astype(np.float64) + bottom[:, 2:]) * tri_area  # (bands, leaf triangles)
    per_leaf_mb = power.reshape(2, -1, 2).sum(axis=2)
    per_leaf_fwd = fwd["leaf"][2:].astype(np.float64).reshape(-1, 2, 2).sum(axis=1).T
    for b in range(2):
        d = per_leaf_fwd[b] - per_leaf_mb[b]
        se = d.std(ddof=1) / math.sqrt(d.size)
        assert abs(d.mean()) <= 4 * se, (b, d.mean(), se)
        # And the canopy total is the same within a few per cent.
        assert per_leaf_mb[b].sum() == pytest.approx(per_leaf_fwd[b].sum(), rel=0.05)


def canopy_scene():
    leaves = leaf_canopy(10, seed=3)
    return periodic_scene([0.3], [1.0], sheet=[(0.4, 0.4)], leaves=leaves)


def canopy_run(s, **kw):
    sun = sun_direction(30.0)
    args = dict(n_samples=16, sun_irradiance=[1.0], sky_diffuse_radiance=[0.2], sun_dir_x=sun[0],
                sun_dir_y=sun[1], sun_dir_z=sun[2])
    args.update(kw)
    return run(s, 1, **args)


@needs_two_cpus
def test_results_do_not_depend_on_the_thread_count():
    s = canopy_scene()
    same_on_one_cpu(lambda: canopy_run(s))


def test_shapes_edge_cases_and_the_execution_record():
    s = canopy_scene()
    n = s.n_primitives()
    res = cpu.run_energy_balance_multiband_cpu(s, 1, n_samples=4, two_sided=False)
    top, bottom, dt, db, sunlit, pt, pb, pdt, pdb, valid = res["payload"]
    assert top.shape == dt.shape == (1, n) and bottom.shape == db.shape == (0, 0)
    assert sunlit.shape == (n,) and valid.shape == (n,) and valid.dtype == np.uint8 and not valid.any()
    assert all(p.shape == (0, 0) for p in (pt, pb, pdt, pdb))
    ex = res["_execution"]
    assert ex["backend"] == "embree" and ex["workflow"] == "radiation_field_process"
    assert ex["executor"] == "embree.cpu.radiation_field_process" and ex["native"] is True
    assert ex["field_program_key"].startswith("embree:optical_surface:mesh:") and ex["dispatch_seconds"] >= 0
    assert ex["pipeline_create_jit_seconds"] == 0.0 and len(ex["field_program_source_sha256"]) == 64
    # No bands: empty band rows, zero sunlit fractions.
    top, _, _, _, sunlit = run(s, 0)[:5]
    assert top.shape == (0, n) and not sunlit.any()
    # No samples or no sun: zeros; a negative depth keeps only the direct terms.
    assert not any(p.any() for p in canopy_run(s, n_samples=0))
    top, _, dt, _, sunlit = canopy_run(s, sun_irradiance=None)[:5]
    assert top.any() and not dt.any() and not sunlit.any()
    top, bottom, dt, db = canopy_run(s, max_depth=-1, sky_diffuse_radiance=None)[:4]
    assert np.array_equal(bottom, np.zeros_like(bottom)) or np.all(bottom <= db + 1e-7)
    assert np.all(top <= dt + 1e-7)
    # A scene without instances.
    empty = mesh_scene()
    top, bottom, _, _, sunlit = run(empty, 2)[:5]
    assert top.shape == (2, 0) and sunlit.shape == (0,)


def test_refusals_come_before_any_work_and_nan_never_comes_back():
    # No compiler requirements: the Field-program gate refuses the scene.
    with pytest.raises(RuntimeError, match="native scene has no compiler Field requirements"):
        run(mesh_scene(leaf(), gate=False), 1)
    # An unbuilt scene whose requirements pass the gate (its material is a
    # diffuse model, built or not) is refused too.
    s = mesh_scene(leaf(), build=False, gate=False)
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    with pytest.raises(RuntimeError, match="build the scene"):
        run(s, 1)
    s = mesh_scene(leaf())
    # Arrays are converted (a strided float64 view is copied) and checked for length.
    wide = np.zeros((2, 2))
    wide[:, 0] = [0.3, 0.6]
    a = run(s, 2, n_samples=4, sun_irradiance=[1.0, 2.0], sw_albedos=wide[:, 0])
    b = run(s, 2, n_samples=4, sun_irradiance=[1.0, 2.0], sw_albedos=F([0.3, 0.6]))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    for name, value in [("sun_irradiance", [1.0]), ("sky_diffuse_radiance", [1.0, 2.0, 3.0]),
                        ("sw_albedos", F([0.3])), ("sw_transmittance", F([0.1] * 3)),
                        ("sky_directional_table", np.ones((2, 16, 31)))]:
        with pytest.raises(ValueError, match=name):
            run(s, 2, **{name: value})
    with pytest.raises(ValueError, match="n_bands"):
        run(s, -1)
    # A water surface whose closure cannot be resolved (an index outside
    # (1, 2)) is black, as in an image: it absorbs the whole sun and the run
    # warns, naming the parameter.
    water = [[0.02], [0.01], [0.01], [0.0], [0.5]]
    with pytest.warns(RuntimeWarning, match=re.escape(
            'material 0 ("surface.water") band 0: refractive index = 0.5 is outside (1, 2)')):
        top, _, direct_top = run(mesh_scene(leaf(), surfaces=[("surface.water", water)], models=16), 1,
                                 n_samples=4, sun_irradiance=[1.0])[:3]
    assert np.isfinite(top).all() and direct_top[0, 0] > 0
    np.testing.assert_allclose(top, direct_top, rtol=1e-6)
    # A band the scene does not hold is refused before any work (the material
    # has no values for it); NaN light is not returned as a number.
    s = mesh_scene(leaf(), surfaces=[("surface.lambertian", [[0.3]])])
    with pytest.raises(ValueError, match=re.escape("n_bands (2) exceeds the scene's band count (1)")):
        run(s, 2, n_samples=4, sun_irradiance=[1.0, 1.0])
    with pytest.raises(ValueError, match="sun_irradiance must be finite and non-negative"):
        run(s, 1, n_samples=4, sun_irradiance=[float("nan")])


def test_elements_inside_a_leaf_layer_see_the_sun_by_beers_law():
    # Small horizontal elements at depths of a periodic layer of black
    # spherical leaves (LAI 2 over z in [0.2, 1.2]): sunlit = exp(-LAI_above /
    # (2 mu_s)) and the front face absorbs (1 - a) E mu_s times that. The
    # layer's hull is a medium boundary, not an element: it keeps zeros.
    from media_scenes import box
    lai, depths, a, e = 2.0, np.array([1.1, 0.7, 0.3]), 0.4, 800.0
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(F([a, 0.0, 0.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    for k, z in enumerate(depths):
        v, tris = leaf(z=z, size=1e-3)
        v[:, :2] += [1.0 + k, 2.0]
        s.add_instance(s.add_mesh(v, NO_NORMALS, tris, 0))
    hull, tris = box((0.0, 0.0, 0.2), (CELL, CELL, 1.2))
    s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1))
    s.set_optical_turbid_media(F([lai]), np.int32([0]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
    s.set_repetitive(1000, CELL, CELL)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
    zenith = 50.0
    top, bottom, direct_top, _, sunlit = run(s, 1, n_samples=8, sun_irradiance=[e], **sun_kw(zenith))[:5]
    mu = math.cos(math.radians(zenith))
    tau = np.exp(-0.5 * lai * (1.2 - depths) / mu)
    np.testing.assert_allclose(sunlit[:3], tau, rtol=1e-3)
    np.testing.assert_allclose(direct_top[0, :3], (1 - a) * e * mu, rtol=1e-5)
    # Black leaves and no sky: the diffuse part is nil.
    np.testing.assert_allclose(top[0, :3], (1 - a) * e * mu * tau, rtol=1e-3)
    assert not top[0, 3:].any() and not bottom[0, 3:].any() and not sunlit[3:].any()


def layered_scene(depths, layers, extra=(), periodic=True):
    """Small horizontal Lambertian elements at the given depths in the cell
    (periodic or alone), under leaf layers given as (bottom, top, LAI) hulls
    of black spherical leaves filling the cell (one medium each); `extra`
    adds (vertices, triangles, leaf area density) boundaries of further media."""
    from media_scenes import box
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.4, 0.0, 0.0, 0.0]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    for k, z in enumerate(depths):
        v, tris = leaf(z=z, size=1e-3)
        v[:, :2] += [1.0 + k, 2.0]
        s.add_instance(s.add_mesh(v, NO_NORMALS, tris, 0))
    bounds = [box((0.0, 0.0, lo), (CELL, CELL, hi)) for lo, hi, _ in layers] + [(v, t) for v, t, _ in extra]
    density = [lai / (hi - lo) for lo, hi, lai in layers] + [lai for _, _, lai in extra]
    for k, (v, tris) in enumerate(bounds):
        s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
        s.add_instance(s.add_mesh(v, NO_NORMALS, tris, k + 1))
    n = len(bounds)
    s.set_optical_turbid_media(F(density), np.int32([0] * n), np.int32([1] * n), F([0.0] * n),
                               np.int32([-1] + list(range(n))))
    if periodic:
        s.set_repetitive(1000, CELL, CELL)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1 + n, False, 1, SHA)
    return s


def test_layers_stacked_on_a_shared_face_attenuate_the_sun_as_their_sum():
    # Two leaf layers, LAI 0.5 on z in [0.2, 0.7] and LAI 1.5 on [0.7, 1.2],
    # share the face z = 0.7: the sun reaches an element through the leaf
    # area above it, sunlit = exp(-0.5 LAI_above / mu_s), whichever layer
    # holds the element and whichever face the crossing meets first.
    depths = np.array([1.0, 0.5, 0.1])
    above = np.array([1.5 * 0.2 / 0.5, 1.5 + 0.5 * 0.2 / 0.5, 2.0])
    s = layered_scene(depths, [(0.2, 0.7, 0.5), (0.7, 1.2, 1.5)])
    for zenith in (0.0, 50.0):
        mu = math.cos(math.radians(zenith))
        sunlit = run(s, 1, n_samples=8, sun_irradiance=[800.0], **sun_kw(zenith))[4]
        np.testing.assert_allclose(sunlit[:3], np.exp(-0.5 * above / mu), rtol=1e-3)


def test_a_sun_beam_leaving_the_scene_inside_an_open_medium_keeps_its_transmittance():
    # A closed layer (LAI 1 on z in [0.2, 0.7]) and above it the lower face
    # of a medium open at the top (z = 1.5, facing down, so a rising beam
    # enters it and never leaves), in a scene that does not repeat: the beam
    # keeps what the closed layer let through. An element inside the layer
    # sees the sun through the part of the layer above it; one between the
    # layer and the open face sees it whole.
    c = CELL
    floor = (np.array([[0, 0, 1.5], [0, c, 1.5], [c, c, 1.5], [c, 0, 1.5]], F), QUAD, 3.0)
    depths = np.array([0.1, 0.45, 1.0])
    s = layered_scene(depths, [(0.2, 0.7, 1.0)], extra=[floor], periodic=False)
    zenith = 30.0
    mu = math.cos(math.radians(zenith))
    sunlit = run(s, 1, n_samples=8, sun_irradiance=[800.0], **sun_kw(zenith))[4]
    above = np.array([1.0, 1.0 * 0.25 / 0.5, 0.0])
    np.testing.assert_allclose(sunlit[:3], np.exp(-0.5 * above / mu), rtol=1e-3)


def test_runs_refuse_geometry_added_after_the_last_build():
    # Ray queries keep tracing the last build, but a run reads the element
    # table beside the traced scene: a roof added since would be reported as
    # elements while the leaf under it stayed in the sun.
    s = mesh_scene(leaf(z=1.0))
    kw = dict(n_samples=4, sun_irradiance=[800.0], **sun_kw(30.0))
    assert run(s, 1, **kw)[4][0] == pytest.approx(1.0)
    half = 30.0
    roof = np.array([[-half, -half, 2], [-half, half, 2], [half, half, 2], [half, -half, 2]], F)
    s.add_instance(s.add_mesh(roof, NO_NORMALS, QUAD, 0))
    assert s.is_built() and s.n_primitives() == 3
    with pytest.raises(RuntimeError, match="added after the last build; build the scene"):
        run(s, 1, **kw)
    s.build()
    sunlit = run(s, 1, **kw)[4]
    assert sunlit[0] == 0.0 and sunlit.shape == (3,)
    # A mesh alone is geometry the last build has not seen either.
    v, tris = leaf(z=5.0)
    s.add_mesh(v, NO_NORMALS, tris, 0)
    with pytest.raises(RuntimeError, match="added after the last build"):
        run(s, 1, **kw)
