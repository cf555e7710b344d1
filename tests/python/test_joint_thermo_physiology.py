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
