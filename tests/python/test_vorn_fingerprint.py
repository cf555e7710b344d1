"""vorn.fingerprint computes the environment fingerprints the engine demands:
a static-physiology stage and a joint solve take the helper's value for
environments whose numbers are not float32-exact, and refuse it once the
environment changes by one float32 step."""
import numpy as np
import pytest

engine = pytest.importorskip("_engine_cpu")

from test_joint_thermo_physiology import FARQUHAR, joint_request  # noqa: E402
from test_scene_plant_processes import scene_of, square  # noqa: E402
from test_turbid_stages import OWNER, Canopy, dark_state, physiology_stage_request, static_physiology  # noqa: E402
from vorn.fingerprint import joint_environment_fingerprint, static_physiology_fingerprint  # noqa: E402

F = np.float32
# Values that float32 rounds, a Scope owner and an inactive one.
OWNERS = [
    dict(OWNER, co2=412.3, relative_humidity=0.63, pressure=101325.7, oxygen=209.5, vapor_pressure=1480.1),
    dict(OWNER, formulation=0, jmax25=0.0, co2=399.9, relative_humidity=0.1, pressure=98000.3, oxygen=210.0,
         vapor_pressure=1300.7),
    dict(OWNER, active=0, vcmax25=0.0, relative_humidity=1.0),
]


def one_step(value):
    return float(np.nextafter(F(value), F(np.inf)))


@pytest.fixture(scope="module")
def canopy():
    return Canopy(2.0, budget=16)


@pytest.mark.parametrize("owner", OWNERS)
def test_the_static_physiology_stage_takes_the_helpers_fingerprint(canopy, owner):
    fingerprint = static_physiology_fingerprint([owner])
    request = physiology_stage_request(dark_state(canopy), owner=owner, max_iterations=100,
                                       environment_fingerprint=fingerprint)
    result = static_physiology(canopy, request)
    assert result["environment_fingerprint"] == result["state_token"]["scientific_fingerprint"] == fingerprint
    # One float32 step of the pressure is another environment.
    moved = dict(owner, pressure=one_step(owner["pressure"]))
    assert static_physiology_fingerprint([moved]) != fingerprint
    with pytest.raises(ValueError, match="StaticPhysiology scientific environment fingerprint mismatch"):
        static_physiology(canopy, dict(request, radiation_token=dark_state(canopy), owners=[moved]))


CLIMATE = dict(air_temperature=293.37, co2=411.1, relative_humidity=0.57, pressure=100900.9, oxygen=209.3,
               wind_speed=1.3)


def test_a_joint_solve_takes_the_helpers_fingerprint_over_every_mode():
    # A held, an energy-balance and a Farquhar element of each formulation,
    # the codes given as NumPy arrays as a request holds them.
    elements = [dict(mode=0, dynamic=0), dict(local_index=1), dict(FARQUHAR, local_index=2, formulation=0, jmax25=0.0),
                dict(FARQUHAR, local_index=3, farquhar_index=1)]
    request = joint_request(elements, climate=CLIMATE, vapor_pressure=1210.7)
    fingerprint = joint_environment_fingerprint(request["microclimate"], request["vapor_pressure"],
                                                request["mode_codes"], request["formulation"])
    scene = scene_of(square(0.5, 1.0), square(0.5, 2.0))
    result = engine._execute_joint_thermo_physiology_embree(scene, dict(request, environment_fingerprint=fingerprint))
    assert result["environment_fingerprint"] == fingerprint
    # The formulation code of an element without photosynthesis is no part of it.
    codes = request["formulation"].copy()
    codes[1] = 1 - codes[1]
    assert joint_environment_fingerprint(request["microclimate"], 1210.7, request["mode_codes"], codes) == fingerprint
    warmer = dict(request["microclimate"], air_temperature=one_step(CLIMATE["air_temperature"]))
    other = joint_environment_fingerprint(warmer, 1210.7, request["mode_codes"], request["formulation"])
    assert other != fingerprint
    with pytest.raises(ValueError, match="joint scientific environment fingerprint mismatch"):
        engine._execute_joint_thermo_physiology_embree(scene, dict(request, microclimate=warmer,
                                                                   environment_fingerprint=fingerprint))
    with pytest.raises(ValueError, match="one entry per element"):
        joint_environment_fingerprint(request["microclimate"], 1210.7, request["mode_codes"], [1])
