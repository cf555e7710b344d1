"""Joint thermo-physiology on the CPU: leaf and surface temperatures and leaf
physiology of mesh primitives, terrain and Turbid owners solved together
with the longwave they exchange, and published into the scene at once.
Checked against physics (the energy balance of every face, solved here by
bisection, Stefan-Boltzmann emission, a leaf under an open sky against the
energy-balance process, an isothermal enclosure), against the environment
fingerprint recomputed here, and for atomicity: refused requests, every
armed corruption and every commit failure leave the scene as it was."""
import math
import struct

import numpy as np
import pytest

import _engine_cpu as cpu
from test_scene_plant_processes import bisect, energy_request, saturation_vapor_pressure, scene_of, square
from test_turbid_stages import Canopy, radiation, radiation_request

F = np.float32
SIGMA = 5.670374419e-8
NO_ROW = 0xFFFFFFFF
CLIMATE = dict(air_temperature=293.0, co2=400.0, relative_humidity=0.6, pressure=101325.0, oxygen=209.0,
               wind_speed=1.5)
VAPOR = 1200.0
PRECOMMIT = "native joint result failed pre-commit validation"

# One element's inputs: a dynamic energy-balance (mode 1) mesh primitive.
ELEMENT = dict(representation=0, mode=1, local_index=0, farquhar_index=NO_ROW, area=1.0, dynamic=1, domain_id=0,
               owner_id=0, transport_medium_id=-1, transport_instance_id=-1, initial_temperature=290.0,
               initial_temperature_sunlit=290.0, initial_temperature_shaded=290.0, sunlit_fraction=0.6,
               emissivity=0.96, sidedness=1.0, sensible_derivative=20.0, latent_coefficient=0.0, ground_heat=0.0,
               ground_heat_fraction=0.0, absorbed_shortwave=340.0, absorbed_shortwave_sunlit=500.0,
               absorbed_shortwave_shaded=100.0, apar=800.0, apar_sunlit=1200.0, apar_shaded=200.0, leaf_width=0.05,
               stomata_sides=1.0, aerodynamic_resistance=0.0, vcmax25=0.0, jmax25=0.0, rd25=0.0,
               ball_berry_slope=0.0, ball_berry_intercept=0.0, quantum_yield=0.0, formulation=1)
# A lit, fluorescing leaf photosynthesising in the capacity formulation.
FARQUHAR = dict(ELEMENT, mode=3, farquhar_index=0, sidedness=2.0, vcmax25=60.0, jmax25=110.0, rd25=1.2,
                ball_berry_slope=9.0, ball_berry_intercept=0.02, quantum_yield=0.01)

FLOAT_KEYS = ["initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded", "sunlit_fraction",
              "emissivity", "sidedness", "sensible_derivative", "latent_coefficient", "ground_heat",
              "ground_heat_fraction", "absorbed_shortwave", "absorbed_shortwave_sunlit", "absorbed_shortwave_shaded",
              "apar", "apar_sunlit", "apar_shaded", "leaf_width", "stomata_sides", "aerodynamic_resistance",
              "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield"]


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def fingerprint(climate, vapor_pressure, elements):
    """FNV-1a-64 of schema 2, the seven scalars as float32, the element count
    and per element (its formulation, 1) when Farquhar, else (255, 0)."""
    data = struct.pack("<I7fQ", 2, climate["air_temperature"], climate["relative_humidity"], climate["wind_speed"],
                       climate["pressure"], climate["co2"], climate["oxygen"], vapor_pressure, len(elements))
    for e in elements:
        data += bytes([e["formulation"], 1] if e["mode"] == 3 else [255, 0])
    h = fnv1a64(data)
    return {0: 1, 2**64 - 1: 2**64 - 2}.get(h, h)


def joint_request(elements, terrain=(), climate=None, vapor_pressure=VAPOR, **controls):
    """A request over `elements` (dicts of changes to ELEMENT), stable ids 1, 2, ..."""
    elements = [dict(ELEMENT, **e) for e in elements]
    climate = dict(CLIMATE, **(climate or {}))

    def column(key, dtype):
        return np.array([e[key] for e in elements], dtype)

    r = {"stable_ids": np.arange(1, len(elements) + 1, dtype=np.uint64),
         "representation_codes": column("representation", np.uint8), "mode_codes": column("mode", np.uint8),
         "local_indices": column("local_index", np.uint32), "farquhar_indices": column("farquhar_index", np.uint32),
         "areas": column("area", F), "dynamic": column("dynamic", np.uint8),
         "domain_ids": column("domain_id", np.uint64), "owner_ids": column("owner_id", np.uint64),
         "transport_medium_ids": column("transport_medium_id", np.int32),
         "transport_instance_ids": column("transport_instance_id", np.int32),
         "terrain_primitive_indices": np.asarray(terrain, np.uint32)}
    for key in FLOAT_KEYS:
        r[key] = column(key, F)
    r["formulation"] = column("formulation", np.uint8)
    r.update(max_iterations=60, convergence_tolerance=1e-3, energy_tolerance=0.5, physiology_tolerance=1e-2,
             damping=1.0, microclimate=climate, vapor_pressure=vapor_pressure, sky_lw_radiance=90.0,
             rays_per_element=8, max_depth=4, environment_fingerprint=fingerprint(climate, vapor_pressure, elements))
    r.update(controls)
    return r


def execute(scene, request):
    return cpu._execute_joint_thermo_physiology_embree(scene, request)


def scene_state(scene):
    """Everything a joint call may change, as plain values."""
    publication = {k: v.tolist() for k, v in cpu._debug_joint_thermal_publication_embree(scene).items()}
    return (publication, cpu._debug_joint_thermo_physiology_embree(scene),
            cpu._debug_turbid_state_residency_embree(scene), cpu._debug_turbid_field_residency_embree(scene))


def effective_temperature(result, i):
    f = float(result["sunlit_fraction"][i])
    return ((1 - f) * float(result["temperature_shaded"][i]) ** 4 + f * float(result["temperature_sunlit"][i]) ** 4) ** 0.25


def check_energy_identities(request, result):
    """Radiation sums, Stefan-Boltzmann emission and the energy closure
    Rn - H - LE - (g Rn + h) of every dynamic element, whole and per face."""
    tolerance = request["energy_tolerance"] + 1e-4
    for i in np.flatnonzero(request["dynamic"]):
        f = float(result["sunlit_fraction"][i])
        e, s = float(request["emissivity"][i]), float(request["sidedness"][i])
        g, h = float(request["ground_heat_fraction"][i]), float(request["ground_heat"][i])
        rn = float(result["net_radiation"][i])
        assert rn == pytest.approx(float(result["absorbed_shortwave"][i]) + float(result["absorbed_longwave"][i])
                                   - float(result["emitted_longwave"][i]), abs=2e-3)
        emitted = e * s * SIGMA * ((1 - f) * float(result["temperature_shaded"][i]) ** 4
                                   + f * float(result["temperature_sunlit"][i]) ** 4)
        assert float(result["emitted_longwave"][i]) == pytest.approx(emitted, rel=2e-6, abs=1e-3)
        for face in ("", "_sunlit", "_shaded"):
            rn = float(result["net_radiation" + face][i])
            closure = rn - float(result["sensible_heat" + face][i]) - float(result["latent_heat" + face][i]) - (g * rn + h)
            assert abs(closure) <= tolerance
    check_sensible_heat(request, result)


RHO_CP = 1.225 * 1005.0  # J m^-3 K^-1, the air's volumetric heat


def sensible_conductance(request, i):
    """W m^-2 K^-1 of either face of element i: rho c_p k / r_b for a
    photosynthesising element (r_b its aerodynamic resistance with k = 1
    when one is given, else 200 sqrt(leaf width / max(wind, 0.1)) s m^-1
    with k its sidedness), else its sensible_derivative."""
    if request["mode_codes"][i] != 3:
        return float(request["sensible_derivative"][i])
    resistance = float(request["aerodynamic_resistance"][i])
    if resistance > 0:
        return RHO_CP / resistance
    wind = max(float(F(request["microclimate"]["wind_speed"])), 0.1)
    return float(request["sidedness"][i]) * RHO_CP / (200.0 * math.sqrt(float(request["leaf_width"][i]) / wind))


def check_sensible_heat(request, result):
    """Every dynamic face's sensible heat is its conductance times
    (T - T_air) at the face temperature the result returns, to float
    rounding; the element's is their blend by the sunlit fraction."""
    air = float(F(request["microclimate"]["air_temperature"]))
    for i in np.flatnonzero(request["dynamic"]):
        k = sensible_conductance(request, i)
        faces = []
        for face in ("_sunlit", "_shaded"):
            expected = k * (float(result["temperature" + face][i]) - air)
            faces.append(float(result["sensible_heat" + face][i]))
            assert faces[-1] == pytest.approx(expected, rel=2e-6, abs=1e-9), (i, face)
        f = float(result["sunlit_fraction"][i])
        assert float(result["sensible_heat"][i]) == pytest.approx(
            f * faces[0] + (1 - f) * faces[1], rel=2e-6, abs=1e-6 * max(map(abs, faces))), i


def check_sensible_heat_follows_temperature(request, result, host):
    """A module's sensible heat against the CPU module's `host` on the same
    scene: its face temperatures may differ from the CPU's in their last
    float steps (its longwave re-trace sums the same rays in another
    order), and its sensible heat then by the conductance times that
    difference, which T - T_air of a degree or two makes large relative to
    the heat, and by no more."""
    for i in np.flatnonzero(request["dynamic"]):
        k = sensible_conductance(request, i)
        for face in ("_sunlit", "_shaded"):
            t, t_host = float(result["temperature" + face][i]), float(host["temperature" + face][i])
            assert abs(t - t_host) <= 4e-7 * t_host, (i, face, t, t_host)  # a few float steps
            h, h_host = float(result["sensible_heat" + face][i]), float(host["sensible_heat" + face][i])
            assert abs(h - h_host) <= k * abs(t - t_host) + 4e-6 * abs(h_host) + 1e-9, (i, face, h, h_host)


# --- a lone leaf under an open sky ----------------------------------------------------------------

def face_root(shortwave, longwave, e, s, k, latent, ground, air):
    """The temperature that balances one face: S + L - e s sigma T^4 - k (T - Ta) - c (es(T) - ea) - h = 0."""
    return bisect(lambda t: shortwave + longwave - e * s * SIGMA * t**4 - k * (t - air)
                  - latent * (saturation_vapor_pressure(t) - VAPOR) - ground, 150.0, 450.0)


def test_a_leaf_under_an_open_sky_balances_each_face_as_the_energy_balance_process_does():
    scene = scene_of(square(0.5, 1.0))  # two triangles; the second is no element
    leaf = dict(latent_coefficient=0.01, ground_heat=10.0)
    request = joint_request([leaf])
    result = execute(scene, request)
    assert result["converged"] and 1 < result["iterations"] < 60
    assert (result["backend"], result["workflow"], result["executor"], result["native"]) == (
        "embree", "joint_thermo_physiology", "embree.cpp.joint_thermo_physiology", True)
    assert "residency" not in result and result["turbid_state_tokens"] == {}
    assert result["formulation"].tolist() == [255] and result["fingerprint_schema_version"] == 2

    sky, e = request["sky_lw_radiance"], float(F(0.96))
    # Every ray from the upper face escapes to the sky: e pi L.
    longwave = e * math.pi * sky
    assert float(result["absorbed_longwave"][0]) == pytest.approx(longwave, rel=1e-5)
    assert result["mesh"]["absorbed_longwave_mean"] == pytest.approx(longwave, rel=1e-5)
    assert result["turbid"]["absorbed_longwave_mean"] == 0.0
    check_energy_identities(request, result)

    for face, shortwave in (("sunlit", 500.0), ("shaded", 100.0)):
        root = face_root(shortwave, longwave, e, 1.0, 20.0, 0.01, 10.0, CLIMATE["air_temperature"])
        t = float(result["temperature_" + face][0])
        assert abs(t - root) < 0.02
        # The energy-balance process on the same leaf alone.
        reference = scene_of(square(0.5, 1.0))
        process = energy_request([0, 1], dict(emissivity=0.96, latent_coefficient=0.01, ground_heat=10.0),
                                 dict(active=0), air_temperature=CLIMATE["air_temperature"], vapor_pressure=VAPOR,
                                 sky_lw_radiance=sky, absorbed_shortwave_top=[shortwave, 0.0])
        expected = cpu.execute_energy_balance_process_cpu(reference, process)["payload"]["temperature"][0]
        assert abs(t - float(expected)) < 0.02

    # Published: the leaf at its effective temperature and emissivity, the
    # other triangle at the air's temperature and 0.96.
    published = cpu._debug_joint_thermal_publication_embree(scene)
    assert published["primitive_temperature"].dtype == np.float32
    assert float(published["primitive_temperature"][0]) == pytest.approx(effective_temperature(result, 0), rel=1e-6)
    assert published["primitive_temperature"][1] == F(CLIMATE["air_temperature"])
    assert published["primitive_emissivity"].tolist() == [F(0.96), F(0.96)]
    assert published["instance_temperature_sunlit"].tolist() == [F(CLIMATE["air_temperature"])]
    assert published["instance_sunlit_fraction"].tolist() == [1.0]
    assert published["instance_emissivity"].tolist() == [F(0.98)]
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), published["primitive_temperature"])
    debug = cpu._debug_joint_thermo_physiology_embree(scene)
    assert list(debug) == ["state_id", "has_values"] and debug["has_values"] and debug["state_id"] > 0


# --- mesh, terrain and Turbid elements together ----------------------------------------------

def small_canopy():
    """The periodic canopy slab of the Turbid stage tests (LAI 2, 16 leaf-area
    samples) standing on a ground of two triangles (primitives 0 and 1), with
    a radiation state of its leaves under a faint sky."""
    c = Canopy(2.0, budget=16, repetitions=2)
    radiation(c, radiation_request(c, sky=[5.0], rays=2))
    return c


def owner(c, **changes):
    """The canopy's one Turbid owner as an element."""
    return dict(dict(representation=1, local_index=0, domain_id=c.domain, owner_id=1, transport_medium_id=0,
                     transport_instance_id=c.hull, emissivity=0.97), **changes)


def lit_canopy_request(c, **controls):
    """Element 0: a lit, fluorescing photosynthesising leaf on ground
    triangle 0 that passes some of its net radiation on as ground heat;
    element 1: the canopy's owner, photosynthesising too; element 2: the
    other ground triangle as terrain."""
    leaf = dict(FARQUHAR, ground_heat_fraction=0.1, ground_heat=5.0)
    canopy = owner(c, **{k: v for k, v in FARQUHAR.items() if k not in ELEMENT or k in (
        "mode", "farquhar_index", "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept",
        "quantum_yield")})
    soil = dict(representation=2, emissivity=0.95, sunlit_fraction=1.0, absorbed_shortwave_sunlit=300.0)
    return joint_request([leaf, canopy, soil], terrain=[1], **controls)


def test_mesh_terrain_and_turbid_elements_close_their_energy_balance_and_stage_a_physiology_state():
    c = small_canopy()
    request = lit_canopy_request(c)
    result = execute(c.scene, request)
    assert result["converged"]
    check_energy_identities(request, result)
    # Photosynthesis and fluorescence of both leaves, none of the soil.
    assert result["formulation"].tolist() == [1, 1, 255]
    assert (result["an"][:2] > 0).all() and (result["phi_f"][:2] > 0).all() and result["an"][2] == 0
    np.testing.assert_allclose(result["phi_f"][:2], (1 - result["sunlit_fraction"][:2]) * result["phi_f_shaded"][:2]
                               + result["sunlit_fraction"][:2] * result["phi_f_sunlit"][:2], rtol=2e-5)
    assert result["mesh"]["absorbed_longwave_mean"] == pytest.approx(float(result["absorbed_longwave"][0]))
    assert result["turbid"]["absorbed_longwave_mean"] == pytest.approx(float(result["absorbed_longwave"][1]))

    (token,) = result["turbid_state_tokens"].values()
    assert list(result["turbid_state_tokens"]) == [c.domain]
    assert token["stage"] == "static_physiology" and token["workflow_revision"] == 4
    assert token["scientific_fingerprint"] == result["environment_fingerprint"] == request["environment_fingerprint"]
    assert (token["workflow"], token["executor"]) == ("joint_thermo_physiology", "embree.cpp.joint_thermo_physiology")
    # The owner's faces in every one of its samples.
    v = c.values(token, ["temperature", "an", "gs", "phi_f"])
    np.testing.assert_array_equal(v["p_sun"], np.full(16, result["sunlit_fraction"][1]))
    for key in ("temperature", "an", "gs", "phi_f"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(v[key][side], np.full(16, result[key + "_" + side][1]))

    # Published: the leaf, the terrain and the canopy's instance.
    published = cpu._debug_joint_thermal_publication_embree(c.scene)
    for i, k in ((0, 0), (2, 1)):
        assert float(published["primitive_temperature"][k]) == pytest.approx(effective_temperature(result, i), rel=1e-6)
        assert published["primitive_emissivity"][k] == request["emissivity"][i]
    assert (published["primitive_temperature"][2:] == F(CLIMATE["air_temperature"])).all()
    assert published["instance_temperature_sunlit"][c.hull] == result["temperature_sunlit"][1]
    assert published["instance_temperature_shaded"][c.hull] == result["temperature_shaded"][1]
    assert published["instance_sunlit_fraction"][c.hull] == result["sunlit_fraction"][1]
    assert published["instance_emissivity"][c.hull] == F(0.97)
    assert cpu._debug_joint_thermo_physiology_embree(c.scene)["state_id"] > 0

    # The domain now holds a physiology state: a second solve is refused at
    # once, before any pass, and changes nothing.
    before = scene_state(c.scene)
    with pytest.raises(ValueError, match="^joint Turbid state requires resident radiation$"):
        execute(c.scene, request)
    assert scene_state(c.scene) == before


@pytest.mark.parametrize("emissivity, sidedness, within", [(1.0, 1.0, 1e-3), (0.9, 1.0, 0.5), (0.9, 2.0, 0.5)])
def test_an_isothermal_enclosure_keeps_every_leaf_at_the_air_temperature(emissivity, sidedness, within):
    # Kirchhoff: in an enclosure at Ta every face sees sigma Ta^4; a leaf of
    # emissivity e and sidedness s absorbs e (E_top + (s - 1) E_bottom) and
    # emits e s sigma T^4, so Ta balances it. Black walls and leaves leave no
    # noise; grey ones the walks' absorption roulette.
    c = Canopy(2.0, budget=16, repetitions=2)
    radiation(c, radiation_request(c, rays=1))
    ta = CLIMATE["air_temperature"]
    ground = dict(mode=0, dynamic=0, emissivity=1.0, initial_temperature=ta, initial_temperature_sunlit=ta,
                  initial_temperature_shaded=ta, absorbed_shortwave_sunlit=0.0, absorbed_shortwave_shaded=0.0)
    leaves = owner(c, emissivity=emissivity, sidedness=sidedness, absorbed_shortwave_sunlit=0.0,
                   absorbed_shortwave_shaded=0.0)
    request = joint_request([ground, dict(ground, local_index=1), leaves], sky_lw_radiance=SIGMA * ta**4 / math.pi,
                            rays_per_element=64, max_depth=8)
    result = execute(c.scene, request)
    assert result["converged"]
    for face in ("temperature_sunlit", "temperature_shaded"):
        assert abs(float(result[face][2]) - ta) < within
    check_energy_identities(request, result)


# --- the fingerprint and refused requests ------------------------------------------------------

def test_the_fingerprint_covers_the_microclimate_and_the_farquhar_elements_only():
    climate = dict(CLIMATE)
    leaf, soil = dict(ELEMENT, mode=3, formulation=1), dict(ELEMENT, formulation=0)
    base = fingerprint(climate, VAPOR, [leaf, soil])
    # A non-Farquhar element's formulation code is no part of it ...
    assert fingerprint(climate, VAPOR, [leaf, dict(soil, formulation=1)]) == base
    # ... a Farquhar element's is, and so is every float32 bit of the air's temperature.
    assert fingerprint(climate, VAPOR, [dict(leaf, formulation=0), soil]) != base
    ulp = float(np.nextafter(F(climate["air_temperature"]), F(np.inf)))
    assert fingerprint(dict(climate, air_temperature=ulp), VAPOR, [leaf, soil]) != base


def one_ulp_warmer(request):
    climate = dict(request["microclimate"])
    climate["air_temperature"] = float(np.nextafter(F(climate["air_temperature"]), F(np.inf)))
    return dict(request, microclimate=climate)


def with_climate(request, **changes):
    """The request in another microclimate, with the fingerprint of that microclimate."""
    climate = dict(request["microclimate"], **changes)
    elements = [dict(mode=int(m), formulation=int(f)) for m, f in zip(request["mode_codes"], request["formulation"])]
    return dict(request, microclimate=climate,
                environment_fingerprint=fingerprint(climate, request["vapor_pressure"], elements))


def with_array(request, key, values, dtype):
    return dict(request, **{key: np.asarray(values, dtype)})


REFUSED = [
    # (change of a valid two-element request, exception, message)
    (lambda r: dict(r, environment_fingerprint=r["environment_fingerprint"] ^ 1), ValueError,
     "joint scientific environment fingerprint mismatch"),
    (one_ulp_warmer, ValueError, "joint scientific environment fingerprint mismatch"),
    (lambda r: dict(r, environment_fingerprint=0), ValueError, "joint scientific environment fingerprint mismatch"),
    (lambda r: with_array(r, "stable_ids", [1.5, 2.0], np.float64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    (lambda r: with_array(r, "stable_ids", [2.0**60, 2.0], np.float64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    # NumPy holds these two Python integers as float64, 2^63 + 5 rounded to 2^63.
    (lambda r: dict(r, stable_ids=[7, 2**63 + 5]), ValueError, "joint identifiers must be exact non-negative integers"),
    (lambda r: with_array(r, "domain_ids", [-1, 0], np.int64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    (lambda r: with_array(r, "local_indices", [0, -1], np.int64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    (lambda r: with_array(r, "local_indices", [0, 2**32], np.int64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    (lambda r: with_array(r, "farquhar_indices", [-2, -1], np.int64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    (lambda r: with_array(r, "transport_instance_ids", [0.5, -1], np.float64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    (lambda r: with_array(r, "terrain_primitive_indices", [-3], np.int64), ValueError,
     "joint identifiers must be exact non-negative integers"),
    (lambda r: with_climate(r, air_temperature=0.0), ValueError, "joint microclimate scalars are outside their domain"),
    (lambda r: with_climate(r, air_temperature=-5.0), ValueError, "joint microclimate scalars are outside their domain"),
    (lambda r: dict(r, sky_lw_radiance=-1.0), ValueError, "joint microclimate scalars are outside their domain"),
    (lambda r: with_array(r, "areas", [[1.0, 1.0]], np.float32), ValueError,
     "areas must be a contiguous one-dimensional array"),
    (lambda r: with_array(r, "mode_codes", [1], np.uint8), ValueError,
     "mode_codes must be a contiguous one-dimensional array"),
    (lambda r: dict(r, formulation=[1, 1]), ValueError, "formulation must be a contiguous one-dimensional uint8 array"),
    (lambda r: {k: v for k, v in r.items() if k != "damping"}, KeyError, "damping"),
    (lambda r: dict(r, max_iterations=2.0), RuntimeError, "Unable to cast"),
    (lambda r: with_array(r, "stable_ids", [3, 3], np.uint64), ValueError, "joint element stable_id must be unique"),
    (lambda r: dict(r, damping=0.0), ValueError, r"damping must be in \(0, 1\]"),
    (lambda r: with_array(r, "emissivity", [0.0, 0.9], np.float32), ValueError,
     "joint physical coefficients are outside their domain"),
    (lambda r: with_array(r, "local_indices", [0, 7], np.uint32), ValueError,
     "joint Mesh primitive index is outside the scene"),
    (lambda r: with_array(r, "dynamic", [1, 0], np.uint8), ValueError, "non-prescribed element must be dynamic"),
]


@pytest.mark.parametrize("change, error, message", REFUSED)
def test_a_refused_request_changes_nothing(change, error, message):
    scene = scene_of(square(0.5, 1.0))
    request = joint_request([{}, dict(local_index=1)])
    execute(scene, request)  # a publication to keep
    cpu._fail_next_joint_result_validation_embree(scene, 0)
    before = scene_state(scene)
    with pytest.raises(error, match=message):
        execute(scene, change(request))
    assert scene_state(scene) == before
    # The armed fault waits for a request that reaches its solve.
    with pytest.raises(RuntimeError, match=f"^{PRECOMMIT}: non-finite packed state: temperature row 0$"):
        execute(scene, request)
    assert scene_state(scene) == before


def test_identifiers_that_convert_exactly_are_taken():
    # Python integers, whole floats below 2^53 and a -1 model row in an
    # int64 array name what they say.
    scene = scene_of(square(0.5, 1.0))
    request = joint_request([dict(FARQUHAR, farquhar_index=0), dict(local_index=1)])
    request.update(stable_ids=[7, 2**62 + 5], local_indices=np.array([0.0, 1.0]),
                   farquhar_indices=np.array([0, -1], np.int64))
    result = execute(scene, request)
    assert result["converged"] and result["formulation"].tolist() == [1, 255]
    request["stable_ids"] = np.array([7, 2**64 - 1], np.uint64)
    assert execute(scene, request)["converged"]


# --- armed corruptions and commit failures -----------------------------------------------------

STALE_STATE = "Stale TurbidState token belongs to another scene/domain or revision"
# What each fault code corrupts shows in the check that refuses it, for
# lit_canopy_request (element 0 a lit photosynthesising mesh leaf, element 1
# the canopy's owner, element 2 terrain).
FAULTS = [
    (0, "non-finite packed state: temperature row 0"),
    (1, "packed state cardinality: an_sunlit"),
    (2, "phi_f identity"),
    (3, "phi_f identity"),
    (4, "turbid domain set"),
    (5, "turbid token stage"),
    (6, "state revision must be non-zero"),
    (7, STALE_STATE),
    (8, "primitive thermal publication"),
    (9, "primitive thermal publication"),
    (10, "primitive thermal publication"),
    (11, "instance thermal publication"),
    (12, "instance thermal publication"),
    (13, "instance thermal publication"),
    (14, "dynamic energy identity"),
    (15, "dynamic energy identity"),
    (16, "dynamic energy identity"),
    (17, "phi_f identity"),
    (18, "phi_f identity"),
    (19, "dynamic energy identity"),
    (20, "dynamic energy identity"),
    (21, "dynamic energy identity"),
    (22, "dynamic energy identity"),
    (23, "turbid instance source"),
    (24, "dynamic energy identity"),
    (25, "mesh source temperature"),
    (26, "turbid token stage"),
    (27, "formulation or fingerprint"),
    (28, "formulation or fingerprint"),
]


@pytest.fixture(scope="module")
def armed_canopy():
    """A canopy whose radiation state no test here replaces: every call fails."""
    c = small_canopy()
    return c, lit_canopy_request(c)


@pytest.mark.parametrize("code, detail", FAULTS)
def test_every_armed_corruption_is_refused_before_anything_is_published(armed_canopy, code, detail):
    c, request = armed_canopy
    before = scene_state(c.scene)
    cpu._fail_next_joint_result_validation_embree(c.scene, code)
    with pytest.raises(RuntimeError) as refused:
        execute(c.scene, request)
    assert str(refused.value).startswith(PRECOMMIT + ": ") and detail in str(refused.value)
    assert scene_state(c.scene) == before


@pytest.mark.parametrize("arm, message", [
    (lambda s: cpu._fail_next_joint_result_validation_embree(s, 40), "^unknown joint validation fault$"),
    (lambda s: cpu._set_turbid_commit_failure_embree(s, "derived_prune_stage"),
     "^Injected Embree Turbid commit failure: derived_prune_stage$"),
    (lambda s: cpu._set_turbid_commit_failure_embree(s, "joint_before_publish"),
     "^Injected Embree Turbid commit failure: joint_before_publish$"),
])
def test_an_unknown_fault_and_each_commit_failure_leave_the_scene_as_it_was(armed_canopy, arm, message):
    c, request = armed_canopy
    before = scene_state(c.scene)
    arm(c.scene)
    with pytest.raises(RuntimeError, match=message):
        execute(c.scene, request)
    assert scene_state(c.scene) == before


def test_after_refusals_a_solve_publishes_and_a_solve_that_does_not_converge_publishes_nothing():
    c = small_canopy()
    request = lit_canopy_request(c)
    before = scene_state(c.scene)
    # Fault 255 arms nothing; floats and codes outside a byte are refused by the conversion.
    cpu._fail_next_joint_result_validation_embree(c.scene, 255)
    for bad in (256, -1, 1.0):
        with pytest.raises(TypeError):
            cpu._fail_next_joint_result_validation_embree(c.scene, bad)
    # A solve stopped after one pass consumes an armed fault and a state
    # identifier and publishes nothing.
    cpu._fail_next_joint_result_validation_embree(c.scene, 0)
    stopped = execute(c.scene, dict(request, max_iterations=1))
    assert not stopped["converged"] and stopped["turbid_state_tokens"] == {}
    assert not np.isfinite(stopped["temperature"][0])
    assert scene_state(c.scene) == before
    cpu._set_turbid_commit_failure_embree(c.scene, "joint_before_publish")
    with pytest.raises(RuntimeError, match="joint_before_publish"):
        execute(c.scene, request)
    assert scene_state(c.scene) == before

    result = execute(c.scene, request)
    assert result["converged"]
    after = scene_state(c.scene)
    assert after[1]["state_id"] > before[1]["state_id"] + 1 and after[1]["has_values"]
    states = after[2]["states"]
    assert [(s["domain_id"], s["state_revision"]) for s in states] == [(c.domain, 2)]
    np.testing.assert_array_equal(c.scene.get_primitive_temperatures(),
                                  cpu._debug_joint_thermal_publication_embree(c.scene)["primitive_temperature"])


# --- a thermal image of the published state ------------------------------------------------------

def test_a_thermal_image_sees_the_published_temperatures():
    # Black leaves on a black ground: with the ground's triangles and the
    # canopy's owner held at one temperature, every pixel is its Planck
    # radiance, whatever the materials' own temperatures say.
    from test_turbid_fields import T_FIELD, T_MATERIAL, WAVELENGTHS, ThermalCanopy
    from plane_scenes import planck

    c = ThermalCanopy(budget=64)
    c.radiation()
    held = 315.0
    assert held not in (T_FIELD, T_MATERIAL)
    prescribed = dict(mode=0, dynamic=0, emissivity=1.0, initial_temperature=held, initial_temperature_sunlit=held,
                      initial_temperature_shaded=held)
    ground = c.scene.get_instance_primitive_offsets()[1]  # the ground's first primitive
    canopy = dict(prescribed, representation=1, local_index=0, domain_id=c.domain, owner_id=1, transport_medium_id=0,
                  transport_instance_id=c.hull)
    request = joint_request([dict(prescribed, local_index=ground), dict(prescribed, representation=2), canopy],
                            terrain=[ground + 1])
    result = execute(c.scene, request)
    assert result["converged"] and result["iterations"] == 1
    (token,) = result["turbid_state_tokens"].values()
    assert token["stage"] == "static_physiology"
    assert token["scientific_fingerprint"] == request["environment_fingerprint"]

    image = cpu.simulate_cpu(c.scene, 4)["payload"].astype(np.float64)
    expected = np.array([planck(w, held) for w in WAVELENGTHS])
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)
