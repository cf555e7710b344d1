"""Per-instance Turbid thermal state and per-element joint inputs outside
their physical bounds are refused where they come in, with one message in
every module, and a refused call changes nothing: a leaf region's held
thermal state keeps an isothermal enclosure at the black body (Kirchhoff),
and a refused joint request leaves the published temperatures and the
solve's counters as they were."""
import os
import re

import numpy as np
import pytest

from joint_mesh_scenes import leaves_and_terrain, leaves_and_terrain_request
from media_scenes import ENCLOSURE_KELVIN, HELD_EMISSIVITY, check_isothermal_image, isothermal_enclosure

F = np.float32
NAN = float("nan")


class Module:
    """One module as these tests reach it: a fresh scene manager, its image
    run, its joint solve and what a joint call may change."""

    def __init__(self, new_scene, image, joint, joint_state):
        self.new_scene, self.image, self.joint, self.joint_state = new_scene, image, joint, joint_state


def plain(d):
    return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in d.items()}


def cpu_module(fixture):
    cpu = pytest.importorskip("_engine_cpu")
    return Module(cpu.EmbreeSceneManager,
                  lambda s: cpu.simulate_cpu(s, spp=256, outputs=("radiance", "standard_error")),
                  cpu._execute_joint_thermo_physiology_embree,
                  lambda s: (plain(cpu._debug_joint_thermal_publication_embree(s)),
                             cpu._debug_joint_thermo_physiology_embree(s)))


def vulkan_module(fixture):
    vk = pytest.importorskip("_engine_vk")
    context, shader = fixture("vulkan_context"), fixture("vulkan_shader")
    return Module(lambda: vk.VulkanSceneManager(context, shader),
                  lambda s: s.simulate_backward(spp=256, outputs=("radiance", "standard_error")),
                  vk._execute_joint_thermo_physiology_vulkan,
                  lambda s: (plain(vk._debug_joint_thermal_publication_vulkan(s)),
                             vk._debug_joint_thermo_physiology_vulkan(s)))


def cuda_module(fixture):
    cu = pytest.importorskip("_engine_cuda")
    cu._test_reset_platform_optix()
    context = cu.OptiXContext()
    sim = cu.Simulator(context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)

    def new_scene():
        s = cu.SceneManager(context)
        s.set_populate_primitive_soa(True)  # the joint solve re-traces from every primitive
        return s
    return Module(new_scene, lambda s: sim.simulate(s, spp=256, outputs=("radiance", "standard_error")),
                  lambda s, request: cu._execute_joint_thermo_physiology_optix(sim, s, request),
                  lambda s: (plain(cu._debug_joint_thermal_publication_optix(s)),
                             cu._debug_joint_thermo_physiology_optix(s)))


MODULES = {"cpu": cpu_module, "vulkan": vulkan_module, "cuda": cuda_module}


# --- the instance Turbid thermal state ------------------------------------------------------------

def held(m, **changes):
    """The enclosure's held state (instances: ground, leaf box), one array
    changed: the four arrays in the setter's order."""
    state = dict(temperature_sunlit=F([0.0, ENCLOSURE_KELVIN]), temperature_shaded=F([0.0, ENCLOSURE_KELVIN]),
                 sunlit_fraction=F([0.0, 0.3]), emissivity=F([HELD_EMISSIVITY, HELD_EMISSIVITY]))
    for key, (instance, value) in changes.items():
        state[key] = state[key].copy()
        state[key][instance] = value
    return state


THERMAL_REFUSED = [
    # (change of the held state, message)
    ({"emissivity": (1, 1.5)}, "instance turbid thermal state: emissivity must be in [0, 1]"),
    ({"emissivity": (1, -0.5)}, "instance turbid thermal state: emissivity must be in [0, 1]"),
    ({"temperature_sunlit": (1, -300.0)}, "instance turbid thermal state: temperature_sunlit must be >= 0 K"),
    ({"temperature_shaded": (0, -1.0)}, "instance turbid thermal state: temperature_shaded must be >= 0 K"),
    ({"sunlit_fraction": (1, 1.5)}, "instance turbid thermal state: sunlit_fraction must be in [0, 1]"),
    ({"sunlit_fraction": (0, -0.1)}, "instance turbid thermal state: sunlit_fraction must be in [0, 1]"),
    ({"temperature_sunlit": (1, NAN)}, "instance temperature_sunlit contains a non-finite value"),
]


@pytest.mark.parametrize("module", list(MODULES))
def test_a_thermal_state_out_of_bounds_is_refused_and_the_held_one_still_reads_the_black_body(request, module):
    # The leaf region's leaves take their temperature and emissivity from the
    # held state alone; ground, leaves and sky at one temperature read the
    # black body whatever the emissivity, and an emissivity above one would
    # read more.
    m = MODULES[module](request.getfixturevalue)
    s = m.new_scene()
    black_body = isothermal_enclosure(s, "turbid", "held")
    for changes, message in THERMAL_REFUSED:
        # A bound's message names the array, the bound and the first value outside.
        (index, _), = changes.values()
        tail = "" if "non-finite" in message else f"; value \\S+ at index {index}"
        with pytest.raises(ValueError, match=f"^{re.escape(message)}{tail}$"):
            s.set_instance_turbid_thermal_state(**held(m, **changes))
    with pytest.raises(ValueError, match="every array length must equal num_instances()"):
        s.set_instance_turbid_thermal_state(F([ENCLOSURE_KELVIN]), F([ENCLOSURE_KELVIN]), F([0.3]), F([0.5]))
    check_isothermal_image(m.image(s), black_body)
    # The bounds themselves are taken: emissivity 0 and 1, fractions 0 and 1.
    s.set_instance_turbid_thermal_state(**held(m, emissivity=(0, 0.0), sunlit_fraction=(1, 1.0)))
    s.set_instance_turbid_thermal_state(**held(m, emissivity=(1, 1.0), sunlit_fraction=(1, 0.0)))


# --- the joint solve's per-element inputs ---------------------------------------------------------

def changed(key, element, value):
    def change(r):
        values = r[key].copy()
        values[element] = value
        return dict(r, **{key: values})
    return change


# Elements of leaves_and_terrain_request: 0 a photosynthesising leaf, 1 a
# plain leaf, 2 the terrain.
JOINT_REFUSED = [
    (changed("initial_temperature", 0, 0.0), "joint initial_temperature must be positive (K)"),
    (changed("initial_temperature_sunlit", 1, -5.0), "joint initial_temperature_sunlit must be positive (K)"),
    (changed("initial_temperature_shaded", 2, 0.0), "joint initial_temperature_shaded must be positive (K)"),
    (changed("absorbed_shortwave", 2, -1.0), "joint absorbed_shortwave must be >= 0"),
    (changed("absorbed_shortwave_sunlit", 1, -10.0), "joint absorbed_shortwave_sunlit must be >= 0"),
    (changed("absorbed_shortwave_shaded", 0, -10.0), "joint absorbed_shortwave_shaded must be >= 0"),
    (changed("apar", 0, -1.0), "joint apar must be >= 0"),
    (changed("apar_sunlit", 0, -10.0), "joint apar_sunlit must be >= 0"),
    (changed("apar_shaded", 0, -10.0), "joint apar_shaded must be >= 0"),
    (changed("sidedness", 1, 5.0), "joint sidedness must be in (0, 2]"),
    (changed("stomata_sides", 0, 0.0), "joint stomata_sides must be positive"),
    (changed("farquhar_indices", 0, 3), "joint farquhar_indices must name a row below the element count"),
    (changed("quantum_yield", 0, 2.0), "joint quantum_yield must be in [0, 1]"),
    # Values no leaf or soil has: a temperature in degrees Celsius, finite
    # values whose results would overflow.
    (changed("initial_temperature", 2, 25.0), "joint physical arrays are outside their physical domain: "
     "initial_temperature[2] = 25 K is below 150 K: temperatures are in K, not degrees Celsius"),
    (changed("initial_temperature_sunlit", 1, 3e38), "joint physical arrays are outside their physical domain: "
     "initial_temperature_sunlit[1] = 3e+38 K is outside [150, 400] K, the temperatures of air, leaves and soil"),
    (changed("apar", 0, 2.0**64), "joint physical arrays are outside their physical domain: "
     "apar[0] = 1.8446744e+19 is above 1e+06 umol m-2 s-1, far beyond any sun"),
    (changed("ball_berry_slope", 0, 3e38), "joint physical arrays are outside their physical domain: "
     "ball_berry_slope[0] = 3e+38 is above 1000 (dimensionless), beyond any leaf"),
    (lambda r: dict(r, microclimate=dict(r["microclimate"], air_temperature=20.0)),
     "joint microclimate scalars are outside their domain: air_temperature = 20 K is below 150 K: temperatures "
     "are in K, not degrees Celsius"),
]


@pytest.mark.parametrize("module", list(MODULES))
def test_joint_element_inputs_out_of_bounds_are_refused_before_any_pass(request, module):
    m = MODULES[module](request.getfixturevalue)
    s = leaves_and_terrain(m.new_scene())
    # The last model row (farquhar index N - 1) and two faces are taken.
    valid = changed("farquhar_indices", 0, 2)(leaves_and_terrain_request())
    assert valid["sidedness"][1] == 2.0
    assert m.joint(s, valid)["converged"]  # a publication to keep
    before = m.joint_state(s)
    for change, message in JOINT_REFUSED:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            m.joint(s, change(valid))
    assert m.joint_state(s) == before
