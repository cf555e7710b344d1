"""A thermal or fluorescence image shows a Turbid field's spectral source band
for band as its own bands: every module refuses, before it renders, a source
whose wavelengths are not the scene's (another count, or the same count at
other wavelengths), naming the band and both wavelengths, and the refusal
changes nothing: the matching source then renders the black body it must.

The scene is a user's canopy: a box of black spherical leaves standing on a
black ground at T_FIELD, in thermal mode over WAVELENGTHS (or in
fluorescence-only mode over SIF_EMISSION, stated with set_thermal_mode), its
Turbid domain built without relations, radiation and static-physiology
stages with their defaults, and the source on the physiology state."""
import os

import numpy as np
import pytest

from emitting_canopy import LAI, SIF_EMISSION, WAVELENGTHS, build_scene, held_physiology, lit_radiation
from lavapipe import sampling_shader
from media_scenes import CELL
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, modules_fixture
from plane_scenes import planck
from test_turbid_domains import config
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request

F = np.float32
BIG = 10**9
T_FIELD = 301.5
EXCITATION = [450.0, 650.0]
FIRST = np.array([[1.0, 0.5], [2.0, 1.0]], F) * F(1e-3)
SECOND = np.array([[0.2, 0.1], [0.3, 0.6]], F) * F(1e-3)
PREFIX = "^Passive Turbid observation bands do not match the sensor: "
SUFFIX = r"\. No fallback was performed\.$"


def nm(value):
    """A float32 wavelength as the message prints it (nine digits)."""
    return f"{float(F(value)):.9g} nm"


class Runs:
    """One module's canopy, stages, sources and image."""

    def canopy(self, sif=False):
        s = build_scene(self.scene(), 1, sif, 8, T_FIELD, state_sif_wavelengths=True)
        self.hull = 0
        xform = [CELL, 0, 0, 0, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
        req = request([component(1, CUBE_VERTICES, xform, lad=LAI)], CUBE_VERTICES, cube_triangles())
        req["domain_key"] = 51
        domain = self.build_domains(s, [{"request": req, "config": config(budget=96)}])[0]["domain_id"]
        return s, domain, self.physiology(s, domain)

    def physiology(self, s, domain):
        """A static-physiology state of leaves all at T_FIELD, on a radiation
        state under a zenith sun in the excitation bands."""
        token = self.stage("radiation_field", s, domain, lit_radiation(self.hull, EXCITATION, 500.0))["state_token"]
        return self.stage("static_physiology", s, domain, held_physiology(token, T_FIELD, T_FIELD))["state_token"]

    def thermal_source(self, s, state, wavelengths):
        return getattr(self.module, "_build_turbid_thermal_source" + self.suffix)(s, state, F(wavelengths), F([1.0]),
                                                                                 BIG)

    def sif_source(self, s, state, emission):
        n = len(emission)
        return getattr(self.module, "_build_turbid_sif_source" + self.suffix)(
            s, state, F(emission), F(EXCITATION), np.resize(FIRST, (n, 2)), np.resize(SECOND, (n, 2)), -1.0, BIG)

    def field_residency(self, s):
        return getattr(self.module, "_debug_turbid_field_residency" + self.suffix)(s)


class Cpu(Runs, CpuScenes):
    def __init__(self):
        import _engine_cpu
        self.module, self.suffix = _engine_cpu, "_embree"

    def build_domains(self, s, items):
        return self.module._build_turbid_domains_embree(s, items)

    def stage(self, name, s, domain, req):
        return getattr(self.module, "_execute_turbid_" + name + "_embree")(s, domain, req)

    def image(self, s):
        return self.module.simulate_cpu(s, spp=2)["payload"]


class Vulkan(Runs, VulkanScenes):
    def __init__(self, context, shader):
        import _engine_vk
        super().__init__(context, shader)
        self.module, self.suffix = _engine_vk, "_vulkan"

    def build_domains(self, s, items):
        return self.module._build_turbid_domains_vulkan(self.context, s, sampling_shader(self.shader), items)

    def stage(self, name, s, domain, req):
        return getattr(self.module, "_execute_turbid_" + name + "_vulkan")(s, domain, req)

    def image(self, s):
        return s.simulate_backward(spp=2, max_depth=8)["payload"]


class Cuda(Runs, CudaScenes):
    def __init__(self, cu):
        super().__init__(cu)
        self.module, self.suffix = cu, "_optix"

    def build_domains(self, s, items):
        sampling = os.path.join(os.path.dirname(self.module.__file__), "programs", "turbid_sampling.ptx")
        return self.module._build_turbid_domains_optix(self.context, s, sampling, items)

    def stage(self, name, s, domain, req):
        return getattr(self.module, "_execute_turbid_" + name + "_optix")(self.sim, s, domain, req)

    def image(self, s):
        return self.sim.simulate(s, spp=2)["payload"]


modules = modules_fixture(Cpu, Vulkan, Cuda)
MODULES = ["cpu", "vk", "cuda"]


@pytest.fixture(scope="module")
def canopy(modules):
    """canopy(name, sif): that module's canopy (scene, domain, physiology
    state), made once."""
    made = {}

    def get(name, sif=False):
        if (name, sif) not in made:
            made[name, sif] = modules(name).canopy(sif)
        return made[name, sif]

    return get


# (case, source wavelengths, what the message says between its prefix and end)
THERMAL_SOURCE = "thermal source's wavelengths"
STATED = r" \(set_thermal_mode wavelengths\)"
SHIFTED = [9000.0, 10500.0, 12500.0]
LAST = [8000.0, 10500.0, 13000.0]
NEIGHBOUR = [float(np.nextafter(F(8000.0), F(9000.0))), 10500.0, 12500.0]


def elsewhere(band, source, scene):
    """The message's text for band `band` of the thermal source at `source`
    nm where the scene states `scene` nm."""
    return (f"band {band} of the {THERMAL_SOURCE} of Turbid field \\d+ is at {nm(source)}, "
            f"the scene's band {band} at {nm(scene)}" + STATED)


CASES = [
    ("same count, all bands elsewhere", SHIFTED, elsewhere(0, 9000, 8000)),
    ("the last band elsewhere", LAST, elsewhere(2, 13000, 12500)),
    ("the next float32 up", NEIGHBOUR, elsewhere(0, NEIGHBOUR[0], 8000)),
    ("one band fewer", WAVELENGTHS[:2],
     f"the {THERMAL_SOURCE} of Turbid field \\d+ hold 2 bands, the scene 3 bands \\(set_num_bands\\)"),
    ("one band more", WAVELENGTHS + [14000.0],
     f"the {THERMAL_SOURCE} of Turbid field \\d+ hold 4 bands, the scene 3 bands \\(set_num_bands\\)"),
]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("case, wavelengths, says", CASES, ids=[c[0] for c in CASES])
def test_a_thermal_source_at_other_wavelengths_than_the_scenes_is_refused_before_the_image(
        modules, canopy, name, case, wavelengths, says):
    runs = modules(name)
    s, _, state = canopy(name)
    runs.thermal_source(s, state, wavelengths)
    before = runs.field_residency(s)
    with pytest.raises(RuntimeError, match=PREFIX + says + SUFFIX):
        runs.image(s)
    assert runs.field_residency(s) == before
    # The source at the scene's wavelengths is seen: black leaves and a black
    # ground, all at T_FIELD, are a black body at T_FIELD in every pixel.
    runs.thermal_source(s, state, WAVELENGTHS)
    image = np.asarray(runs.image(s), np.float64)
    expected = np.array([planck(w, T_FIELD) for w in WAVELENGTHS])
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-5)


@pytest.mark.parametrize("name", MODULES)
def test_a_fluorescence_source_at_other_emission_wavelengths_than_the_scenes_is_refused(modules, canopy, name):
    runs = modules(name)
    s, _, state = canopy(name, sif=True)
    source = "SIF source's emission_wavelengths"
    refused = [([700.0, 760.0], f"band 0 of the {source} of Turbid field \\d+ is at {nm(700)}, the scene's band 0 "
                                f"at {nm(740)} \\(set_thermal_mode wavelengths\\)"),
               ([740.0, 760.0, 780.0], f"the {source} of Turbid field \\d+ hold 3 bands, the scene 2 bands "
                                       f"\\(set_num_bands\\)")]
    for emission, says in refused:
        runs.sif_source(s, state, emission)
        with pytest.raises(RuntimeError, match=PREFIX + says + SUFFIX):
            runs.image(s)
    # At the scene's wavelengths the lit leaves fluoresce, and nothing else
    # in the scene emits.
    runs.sif_source(s, state, SIF_EMISSION)
    image = np.asarray(runs.image(s), np.float64)
    assert np.all(image >= 0) and np.all(image.mean(axis=(0, 1)) > 0)
