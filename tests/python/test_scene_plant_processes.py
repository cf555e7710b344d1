"""The scene-coupled plant processes of _engine_cpu: leaf temperatures from the
energy balance iterated with the longwave radiation the scene's surfaces
exchange, and photosynthesis solved with them. Checked against physics: the
balance S + e pi L - e sigma T^4 - H - LE - G = 0 solved here by bisection,
radiometry of a lone element under a uniform sky and the sun, Kirchhoff's law
in an isothermal enclosure, and the leaf physiology solver given the same
inputs. A failed call leaves the scene as it was."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from request_edits import edit

SIGMA = 5.6703744e-8
NO_NORMALS = np.zeros((0, 3), np.float32)
IDENTITY_SHA = "0" * 64


def saturation_vapor_pressure(t):
    """Tetens, Pa."""
    c = t - 273.15
    return 610.78 * math.exp(17.27 * c / (c + 237.3))


def bisect(f, lo, hi):
    assert f(lo) > 0 > f(hi)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if f(mid) > 0 else (lo, mid)
    return 0.5 * (lo + hi)


# --- scenes -------------------------------------------------------------------------------

def leaf(z=1.0, size=1e-3):
    """A small triangle at height z, its winding normal +z."""
    return [[0, 0, z], [size, 0, z], [0, size, z]], [[0, 1, 2]]


def square(half, z):
    return [[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], [[0, 1, 2], [0, 2, 3]]


def cube(half, centre):
    c = np.asarray(centre, float)
    v = [c + half * np.array([x, y, z]) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    return v, [t for a, b, c_, d in quads for t in ([a, b, c_], [a, c_, d])]


def scene_of(*meshes, build=True):
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0, scalar_params=[0.0] * 8)
    for k, (v, tris) in enumerate(meshes):
        s.add_mesh(np.asarray(v, np.float32), NO_NORMALS, np.asarray(tris, np.int32), 0)
        s.add_instance(k, 0.0, 0.0, 0.0)
    if build:
        s.build()
    return s


def sun(zenith_deg, azimuth_deg=30.0):
    """A sun direction of length 2: it need not be normalised."""
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return dict(sun_dir_x=2 * math.sin(z) * math.cos(a), sun_dir_y=2 * math.sin(z) * math.sin(a),
                sun_dir_z=2 * math.cos(z))


# --- requests -----------------------------------------------------------------------------

MATERIAL = dict(active=1, initial_temperature=290.0, emissivity=0.96, sidedness=1.0, sensible_derivative=20.0,
                latent_coefficient=0.0, ground_heat=0.0, sw_albedo=0.2)


def energy_request(ids, *materials, **scalars):
    """Energy-balance request over the primitives' material ids; each material
    a dict of changes to MATERIAL."""
    tables = [dict(MATERIAL, **m) for m in (materials or ({},))]
    n = len(ids)
    r = {"primitive_material_ids": np.asarray(ids, np.int32),
         "material_active": np.array([m["active"] for m in tables], np.uint8)}
    for key in ("initial_temperature", "emissivity", "sidedness", "sensible_derivative", "latent_coefficient",
                "ground_heat", "sw_albedo"):
        r["material_" + key] = np.array([m[key] for m in tables], np.float32)
    r.update(absorbed_shortwave_top=np.zeros(n, np.float32), absorbed_shortwave_bottom=np.zeros(n, np.float32),
             precomputed_shortwave=True, air_temperature=293.0, vapor_pressure=1200.0, sky_lw_radiance=90.0,
             sw_direct=0.0, sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, n_samples=16,
             max_iterations=100, convergence_tolerance=1e-3, damping=1.0, newton_max_iterations=50,
             newton_tolerance=1e-4)
    r.update(scalars)
    return r


LEAF_PHYSIOLOGY = dict(vcmax25=60.0, jmax25=110.0, rd25=1.2, ball_berry_slope=9.0, ball_berry_intercept=0.02,
                       quantum_yield=0.01)
ENVIRONMENT = dict(co2=400.0, relative_humidity=0.6, air_temperature=296.0, vapor_pressure=1500.0,
                   pressure=101325.0, wind=1.5)


def dynamic_request(elements, conditional=True, **scalars):
    """Dynamic photosynthesis request; `elements` is one dict of per-element
    values per primitive."""
    def column(key, dtype=np.float32):
        return np.array([e[key] for e in elements], dtype)

    r = {"active": column("active", np.uint8), "fluorescent": column("fluorescent", np.uint8)}
    for key in ("apar", "absorbed_shortwave", "initial_temperature", "emissivity", "sidedness", "leaf_width",
                "stomata_sides", "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept",
                "quantum_yield", "sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit",
                "shortwave_shaded"):
        r[key] = column(key)
    r.update(ENVIRONMENT, conditional=conditional, sky_lw_radiance=90.0, n_samples=64, max_iterations=100,
             convergence_tolerance=1e-3, damping=0.7, physiology_max_iterations=100, physiology_tolerance=1e-4)
    r.update(scalars)
    return r


LIT_LEAF = dict(LEAF_PHYSIOLOGY, active=1, fluorescent=1, apar=900.0, absorbed_shortwave=450.0,
                initial_temperature=290.0, emissivity=0.97, sidedness=2.0, leaf_width=0.05, stomata_sides=1.0,
                sunlit_fraction=0.6, apar_sunlit=1400.0, apar_shaded=150.0, shortwave_sunlit=650.0,
                shortwave_shaded=150.0)
# Soil takes no part in photosynthesis and has no electron-transport capacity.
SOIL = dict(LIT_LEAF, active=0, fluorescent=0, jmax25=0.0, initial_temperature=300.0, emissivity=0.95,
            sidedness=1.0)


# --- a lone leaf ----------------------------------------------------------------------------

@pytest.mark.parametrize("shortwave, sky, emissivity, k, ground, air", [
    (500.0, 90.0, 0.96, 20.0, 10.0, 293.0),
    (0.0, 60.0, 0.90, 5.0, -20.0, 283.0),
    (900.0, 120.0, 1.00, 40.0, 0.0, 303.0),
])
def test_one_sided_leaf_under_a_longwave_sky(shortwave, sky, emissivity, k, ground, air):
    s = scene_of(leaf())
    material = dict(emissivity=emissivity, sensible_derivative=k, ground_heat=ground)
    # The bottom shortwave of a one-sided leaf is discarded.
    r = energy_request([0], material, air_temperature=air, sky_lw_radiance=sky,
                       absorbed_shortwave_top=[shortwave], absorbed_shortwave_bottom=[250.0])
    out = cpu.execute_energy_balance_process_cpu(s, r)
    p = out["payload"]
    longwave = emissivity * math.pi * sky  # every re-trace ray escapes to the sky
    np.testing.assert_allclose(p["absorbed_longwave_top"], longwave, rtol=1e-5)
    np.testing.assert_allclose(p["absorbed_longwave"], longwave, rtol=1e-5)
    assert p["absorbed_longwave_bottom"][0] == 0.0 and p["absorbed_shortwave_bottom"][0] == 0.0
    assert p["absorbed_shortwave"][0] == shortwave

    root = bisect(lambda t: shortwave + longwave - emissivity * SIGMA * t**4 - k * (t - air) - ground, 150.0, 450.0)
    tolerance = r["convergence_tolerance"] + r["newton_tolerance"]
    t = float(p["temperature"][0])
    assert abs(t - root) < tolerance
    residual = p["net_radiation"][0] - p["sensible_heat"][0] - p["latent_heat"][0] - p["ground_heat"][0]
    assert abs(residual) < (4 * emissivity * SIGMA * t**3 + k) * tolerance
    np.testing.assert_allclose(p["emitted_longwave"], emissivity * SIGMA * t**4, rtol=1e-5)
    assert p["ground_heat"][0] == np.float32(ground) and p["latent_heat"][0] == 0.0
    assert p["converged"] and p["element_converged"].tolist() == [1] and p["active_mask"].tolist() == [1]
    assert out["_execution"] == {"backend": "embree", "workflow": "energy_balance_process",
                                 "executor": "embree.cpu.energy_balance_process", "native": True}
    # The scene keeps the final temperature and the request's emissivity.
    assert s.get_primitive_temperatures().tolist() == p["temperature"].tolist()
    np.testing.assert_allclose(s.get_primitive_emissivities(), emissivity, rtol=1e-7)


@pytest.mark.parametrize("zenith, direct, diffuse, albedo", [
    (0.0, 800.0, 20.0, 0.2),
    (50.0, 600.0, 35.0, 0.1),
    (75.0, 1000.0, 10.0, 0.5),
])
def test_traced_shortwave_on_a_one_sided_leaf(zenith, direct, diffuse, albedo):
    s = scene_of(leaf())
    # Without precomputed shortwave the two arrays are still read but may be empty.
    r = energy_request([0], dict(sw_albedo=albedo), precomputed_shortwave=False,
                       absorbed_shortwave_top=np.zeros(0, np.float32),
                       absorbed_shortwave_bottom=np.zeros(0, np.float32),
                       sw_direct=direct, sw_diffuse_radiance=diffuse, **sun(zenith))
    p = cpu.execute_energy_balance_process_cpu(s, r)["payload"]
    absorbed = (1 - albedo) * (direct * math.cos(math.radians(zenith)) + math.pi * diffuse)
    np.testing.assert_allclose(p["absorbed_shortwave_top"], absorbed, rtol=1e-5)
    assert p["absorbed_shortwave_bottom"][0] == 0.0
    np.testing.assert_allclose(p["absorbed_shortwave"], absorbed, rtol=1e-5)
    # And it drives the balance.
    e, k, air, sky = MATERIAL["emissivity"], MATERIAL["sensible_derivative"], r["air_temperature"], r["sky_lw_radiance"]
    root = bisect(lambda t: absorbed + e * math.pi * sky - e * SIGMA * t**4 - k * (t - air), 150.0, 450.0)
    assert abs(p["temperature"][0] - root) < r["convergence_tolerance"] + r["newton_tolerance"]


def test_isothermal_enclosure_keeps_a_leaf_at_the_wall_temperature():
    air = 295.0
    # Black walls at the air temperature, saturated air, no sun; nothing reaches the
    # leaf from the (zero) sky unless the walls leak.
    s = scene_of(cube(1.0, (0.0, 0.0, 1.0)), leaf(z=0.9, size=0.3))
    walls = dict(active=0, initial_temperature=air, emissivity=1.0, sidedness=1.0)
    hot_leaf = dict(active=1, initial_temperature=air + 12.0, emissivity=0.95, sidedness=2.0,
                    sensible_derivative=25.0, latent_coefficient=0.02)
    r = energy_request([0] * 12 + [1], walls, hot_leaf, air_temperature=air,
                       vapor_pressure=saturation_vapor_pressure(air), sky_lw_radiance=0.0, n_samples=32)
    p = cpu.execute_energy_balance_process_cpu(s, r)["payload"]
    np.testing.assert_allclose(p["absorbed_longwave"][12], 2 * 0.95 * SIGMA * air**4, rtol=1e-5)
    np.testing.assert_allclose(p["absorbed_longwave_top"][12], p["absorbed_longwave_bottom"][12], rtol=1e-6)
    tolerance = r["convergence_tolerance"] + r["newton_tolerance"]
    assert abs(p["temperature"][12] - air) < tolerance
    slope = saturation_vapor_pressure(air) * 17.27 * 237.3 / (air - 273.15 + 237.3) ** 2
    flux_bound = (8 * 0.95 * SIGMA * air**3 + 25.0 + 0.02 * slope) * tolerance
    for key in ("net_radiation", "sensible_heat", "latent_heat"):
        assert abs(p[key][12]) < flux_bound, key
    assert p["converged"] and p["element_converged"].tolist() == [0] * 12 + [1]
    # The walls take no part: they keep their temperature and report no fluxes.
    assert (p["temperature"][:12] == np.float32(air)).all()
    for key in ("net_radiation", "sensible_heat", "latent_heat", "ground_heat"):
        assert not p[key][:12].any()


# --- dynamic photosynthesis ---------------------------------------------------------------

def physiology_reference(scene, element, temperature, absorbed_longwave=None):
    """solve_physiology_cpu for one element: with absorbed_longwave, in
    energy-balance mode from `temperature`; else at that temperature."""
    r = {"apar": np.array([[element["apar"]]], np.float32), "temperature": np.float32([temperature]),
         "vpd": np.float32([0.0]), "max_iterations": 100, "tolerance": 1e-4}
    for key in ("co2", "relative_humidity", "pressure", "wind"):
        r[key] = np.float32([ENVIRONMENT[key]])
    for key in LEAF_PHYSIOLOGY:
        r[key] = np.float32([element[key]])
    if absorbed_longwave is not None:
        r.update(dynamic_energy_balance=True, absorbed_shortwave=np.float32([element["absorbed_shortwave"]]),
                 absorbed_longwave=np.float32([absorbed_longwave]),
                 air_temperature=np.float32([ENVIRONMENT["air_temperature"]]),
                 vapor_pressure=np.float32([ENVIRONMENT["vapor_pressure"]]))
        for key in ("emissivity", "sidedness", "leaf_width", "stomata_sides"):
            r[key] = np.float32([element[key]])
    return cpu.solve_physiology_cpu(scene, r)["payload"]


def test_dynamic_photosynthesis_of_a_lit_leaf_beside_inactive_soil():
    soil = ([[-10, -10, 0], [10, -10, 0], [0, 10, 0]], [[0, 1, 2]])
    s = scene_of(leaf(size=0.2), soil)
    out = cpu.execute_photosynthesis_process_dynamic_cpu(s, dynamic_request([LIT_LEAF, SOIL]))
    p = out["payload"]
    assert list(p) == ["temperature", "an", "gs", "ci", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
                       "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded",
                       "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
                       "net_radiation", "sensible_heat", "latent_heat", "active_mask", "element_converged",
                       "iterations", "converged", "final_max_temperature_change"]
    assert out["_execution"] == {"backend": "embree", "workflow": "photosynthesis_process_dynamic",
                                 "executor": "embree.cpu.photosynthesis_process_dynamic", "native": True}
    assert p["converged"] and p["element_converged"].tolist() == [1, 0]

    # The leaf: the temperature the physiology solver finds for the absorbed
    # longwave the run reports, and the sunlit/shaded assimilation there.
    lw = float(p["absorbed_longwave"][0])
    assert lw > 2 * 0.97 * math.pi * 90.0  # the warm soil below outshines the sky
    ref = physiology_reference(s, LIT_LEAF, LIT_LEAF["initial_temperature"], lw)
    t = float(p["temperature"][0])
    assert abs(t - ref["temperature"][0]) < 0.05
    lit = physiology_reference(s, dict(LIT_LEAF, apar=LIT_LEAF["apar_sunlit"]), t)["an"][0]
    shaded = physiology_reference(s, dict(LIT_LEAF, apar=LIT_LEAF["apar_shaded"]), t)["an"][0]
    f = LIT_LEAF["sunlit_fraction"]
    np.testing.assert_allclose(p["an_sunlit"][0], lit, rtol=0.02)
    np.testing.assert_allclose(p["an_shaded"][0], shaded, rtol=0.02)
    np.testing.assert_allclose(p["an"][0], f * lit + (1 - f) * shaded, rtol=0.02)
    assert p["temperature_sunlit"][0] == p["temperature_shaded"][0] == p["temperature"][0]
    np.testing.assert_allclose(p["emitted_longwave"][0], 0.97 * 2 * SIGMA * t**4, rtol=1e-5)

    # The soil takes no part: nothing it reports may count in a sum over the scene.
    for key in ("an", "gs", "ci", "phi_f", "an_sunlit", "an_shaded", "net_radiation", "sensible_heat",
                "latent_heat"):
        assert p[key][1] == 0.0, key
    assert p["temperature"][1] == np.float32(300.0)
    assert p["active_mask"].tolist() == [1, 0]
    # Its longwave is still traced (it sees the sky).
    np.testing.assert_allclose(p["absorbed_longwave_top"][1], 0.95 * math.pi * 90.0, rtol=0.02)


# --- the iteration's record -----------------------------------------------------------------

@pytest.mark.parametrize("damping, max_iterations", [(1.0, 100), (0.6, 100), (0.3, 3)])
def test_history_records_each_damped_step(damping, max_iterations):
    s = scene_of(leaf())
    start, shortwave, sky, e, k, air = 260.0, 600.0, 90.0, 0.96, 20.0, 293.0
    r = energy_request([0], dict(initial_temperature=start), absorbed_shortwave_top=[shortwave],
                       damping=damping, max_iterations=max_iterations, sky_lw_radiance=sky, air_temperature=air)
    p = cpu.execute_energy_balance_process_cpu(s, r)["payload"]
    history = [h["max_dT"] for h in p["history"]]
    assert [h["iteration"] for h in p["history"]] == list(range(1, p["iterations"] + 1))
    assert list(p["history"][0]) == ["iteration", "max_dT"]
    assert history[-1] == pytest.approx(p["final_max_temperature_change"], rel=1e-6)

    # A lone leaf absorbs the same longwave at any temperature, so each solve
    # lands on the root and each step covers the share `damping` of what is left.
    root = bisect(lambda t: shortwave + e * math.pi * sky - e * SIGMA * t**4 - k * (t - air), 150.0, 450.0)
    for i, h in enumerate(history[:-1]):
        assert h == pytest.approx(damping * (1 - damping) ** i * (root - start), rel=1e-4, abs=1e-3)
    tol = r["convergence_tolerance"]
    if p["converged"]:
        assert p["final_max_temperature_change"] < tol and p["element_converged"].all()
        assert abs(p["temperature"][0] - root) < tol / damping + r["newton_tolerance"]
    else:
        # Out of iterations: the final change is the update the next step would make.
        assert p["iterations"] == max_iterations == len(history)
        left = (1 - damping) ** max_iterations * (root - start)
        assert p["final_max_temperature_change"] == pytest.approx(damping * left, rel=1e-4)
        assert p["temperature"][0] == pytest.approx(root - left, abs=1e-3)
    assert p["converged"] == (max_iterations == 100)


# --- all or nothing -----------------------------------------------------------------------

def unbuilt(s):
    s.add_instance(0, 5.0, 0.0, 0.0)  # traced geometry no longer matches the scene


REFUSALS = [
    ("energy", lambda s: None, lambda n: energy_request([0] * (n + 1)), ValueError,
     "energy balance element count must match the scene"),
    ("energy", lambda s: None, lambda n: energy_request([0] * (n - 1) + [1]), ValueError,
     "primitive material id is outside material tables"),
    ("energy", lambda s: s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 2, 1, False,
                                                          1, IDENTITY_SHA),
     lambda n: energy_request([0] * n), RuntimeError, "Field program requirement mismatch: "),
    # Refused in the scene trace, after the emissivities were set: they are put back.
    ("energy", unbuilt, lambda n: energy_request([0] * (n + 1)), RuntimeError, ""),
    ("dynamic", lambda s: None, lambda n: dynamic_request([LIT_LEAF] * (n + 1)), ValueError,
     "dynamic photosynthesis element count must match the scene"),
    ("dynamic", lambda s: None, lambda n: dynamic_request([dict(LIT_LEAF, jmax25=0.0)] + [SOIL] * (n - 1)),
     ValueError, "physiology jmax25 must be positive: "),
    ("dynamic", unbuilt, lambda n: dynamic_request([LIT_LEAF] * (n + 1)), RuntimeError, ""),
]


@pytest.mark.parametrize("process, prepare, request_of, error, message", REFUSALS)
def test_a_failed_call_leaves_emissivities_and_temperatures_as_they_were(process, prepare, request_of, error,
                                                                          message):
    s = scene_of(leaf(size=0.2), square(5.0, 0.0))
    n = 3
    s.set_primitive_emissivities(np.float32([0.5, 0.6, 0.7]))
    s.set_primitive_temperatures(np.float32([281.0, 282.0, 283.0]))
    prepare(s)
    run = cpu.execute_energy_balance_process_cpu if process == "energy" else cpu.execute_photosynthesis_process_dynamic_cpu
    with pytest.raises(error) as failure:
        run(s, request_of(n))
    assert str(failure.value).startswith(message)
    assert s.get_primitive_emissivities().tolist() == np.float32([0.5, 0.6, 0.7]).tolist()
    assert s.get_primitive_temperatures().tolist() == [281.0, 282.0, 283.0]


def test_field_program_key_names_the_scene_kind():
    s = scene_of(leaf())
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 1, False, 1, IDENTITY_SHA)
    ex = cpu.execute_energy_balance_process_cpu(s, energy_request([0]))["_execution"]
    assert ex["field_program_key"] == "embree:thermal_surface:mesh:constant:2500:v1"
    assert ex["field_program_requirements"] == IDENTITY_SHA and len(ex["field_program_source_sha256"]) == 64
    # A scene with an optical turbid medium: "turbid", though the process works on surfaces.
    s = cpu.EmbreeSceneManager()
    s.add_material(0, 0, scalar_params=[0.0] * 8)
    s.add_material(0, 0, scalar_params=[0.0] * 8)
    v, t = leaf()
    s.add_mesh(np.asarray(v, np.float32), NO_NORMALS, np.asarray(t, np.int32), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.1]), np.int32([-1, 0]))
    s.build()
    s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 3, False, 1, IDENTITY_SHA)
    ex = cpu.execute_energy_balance_process_cpu(s, energy_request([0]))["_execution"]
    assert ex["field_program_key"] == "embree:thermal_surface:turbid:constant:2500:v1"
    # The dynamic process has no gate.
    ex = cpu.execute_photosynthesis_process_dynamic_cpu(s, dynamic_request([LIT_LEAF]))["_execution"]
    assert "field_program_key" not in ex


# --- malformed requests -----------------------------------------------------------------------

EB = energy_request([0, 0], {}, dict(sidedness=2.0))
F32 = np.float32


@pytest.mark.parametrize("request_, error, message", [
    (edit(EB, material_active=np.zeros(0, np.uint8)), ValueError,
     "energy-balance material tables must be nonempty rank one arrays"),
    (edit(EB, primitive_material_ids=np.zeros((2, 1), np.int32)), ValueError,
     "energy-balance material tables must be nonempty rank one arrays"),
    (edit(EB, material_emissivity=F32([[0.9, 0.9]])), ValueError, "material_emissivity must be rank one"),
    (edit(EB, material_sw_albedo=F32([0.2, 0.2, 0.2])), ValueError,
     "energy-balance material tables must have equal length"),
    (edit(EB, primitive_material_ids=np.int32([0, -1])), ValueError, "primitive material id is outside material tables"),
    (edit(EB, primitive_material_ids=np.int32([0, 2])), ValueError, "primitive material id is outside material tables"),
    (edit(EB, primitive_material_ids=np.zeros(0, np.int32)), ValueError, "energy balance n_elements must be positive"),
    (edit(EB, absorbed_shortwave_bottom=F32([1.0])), ValueError, "absorbed_shortwave_bottom buffer length mismatch"),
    (edit(EB, absorbed_shortwave_top=F32([-1.0, 0.0])), ValueError, "energy balance element is outside its domain"),
    (edit(EB, material_sidedness=F32([0.5, 2.0])), ValueError, "energy balance element is outside its domain"),
    (edit(EB, sun_dir_z=0.0), ValueError, "energy balance scalar is outside its domain"),
    (edit(EB, damping=0.0), ValueError, "energy balance scalar is outside its domain"),
    (edit(EB, air_temperature=float("nan")), ValueError, "energy balance scalar must be finite"),
    (edit(EB, newton_tolerance=None), KeyError, "newton_tolerance"),
    (edit(EB, n_samples=16.0), RuntimeError, "Unable to cast Python instance of type"),
    # Edges that pass.
    (edit(EB, material_ground_heat=F32([-30.0, 5.0]), material_emissivity=F32([0.0, 1.0]), damping=1.0,
          sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=5.0), None, None),
    (edit(EB, precomputed_shortwave=False, absorbed_shortwave_top=F32([]), absorbed_shortwave_bottom=F32([-1.0])),
     None, None),
])
def test_malformed_energy_balance_requests(request_, error, message):
    s = scene_of(leaf(), leaf(z=2.0))
    if error is None:
        assert cpu.execute_energy_balance_process_cpu(s, request_)["payload"]["temperature"].shape == (2,)
        return
    with pytest.raises(error) as failure:
        cpu.execute_energy_balance_process_cpu(s, request_)
    assert message in str(failure.value)


DP = dynamic_request([LIT_LEAF, SOIL])


@pytest.mark.parametrize("request_, error, message", [
    (edit(DP, active=np.ones((2, 1), np.uint8)), ValueError, "active must be rank one"),
    (edit(DP, shortwave_shaded=F32([[1.0, 1.0]])), ValueError, "shortwave_shaded must be rank one"),
    (edit(DP, fluorescent=np.ones(3, np.uint8)), ValueError, "fluorescent buffer length mismatch"),
    (edit(DP, apar_sunlit=F32([1.0])), ValueError, "apar_sunlit buffer length mismatch"),
    (edit(DP, sunlit_fraction=F32([1.5, 0.5])), ValueError, "conditional photosynthesis input is outside its domain"),
    (edit(DP, sidedness=F32([2.0, 0.5])), ValueError, "dynamic photosynthesis element is outside its domain"),
    (edit(DP, damping=1.5), ValueError, "dynamic photosynthesis scalar is outside its domain"),
    (edit(DP, wind=float("inf")), ValueError, "dynamic photosynthesis scalar must be finite"),
    (edit(DP, active=np.zeros(0, np.uint8)), ValueError, "dynamic photosynthesis n_elements must be positive"),
    (edit(DP, jmax25=F32([0.0, 0.0])), ValueError,
     "physiology jmax25 must be positive: the physiology solver uses the capacity formulation for every element"),
    (edit(DP, conditional=None), KeyError, "conditional"),
    (edit(DP, max_iterations=3.0), RuntimeError, "Unable to cast Python instance of type"),
    # Without the split, its five arrays are read (one-dimensional) but not checked.
    (edit(DP, conditional=False, apar_sunlit=F32([]), sunlit_fraction=F32([7.0, 7.0, 7.0])), None, None),
])
def test_malformed_dynamic_photosynthesis_requests(request_, error, message):
    s = scene_of(leaf(), leaf(z=2.0))
    if error is None:
        p = cpu.execute_photosynthesis_process_dynamic_cpu(s, request_)["payload"]
        # Without the split both part temperatures are the element's.
        assert (p["temperature_sunlit"] == p["temperature"]).all() and not p["an_sunlit"].any()
        return
    with pytest.raises(error) as failure:
        cpu.execute_photosynthesis_process_dynamic_cpu(s, request_)
    assert message in str(failure.value)
