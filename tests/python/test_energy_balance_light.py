"""The light of the multiband energy balance, refused alike by every module:
a negative or non-finite sun irradiance, sky radiance or directional sky
value, and a zero or non-finite sun direction, each named with its bound
before any work; a refused run leaves the next run's numbers as they were.
Light that passes is used as given: a lone leaf absorbs (1 - R - T) of it."""
import numpy as np
import pytest

from energy_balance_scenes import R_BACK, R_FRONT, SKY_L, SUN_E, T_LEAF, check_lone_transmitter, transmitter_scene
from energy_balance_scenes import zenith_sun
from module_scenes import CpuScenes, CudaScenes, VulkanScenes, modules_fixture

F = np.float32
NAN, INF = float("nan"), float("inf")
ZENITH, SAMPLES = 40.0, 16
LIGHT = dict(sun_irradiance=SUN_E, sky_diffuse_radiance=SKY_L, sky_directional_table=None, **zenith_sun(ZENITH))


class Cpu(CpuScenes):
    def run(self, s, light):
        import _engine_cpu
        return _engine_cpu.run_energy_balance_multiband_cpu(s, 2, n_samples=SAMPLES, two_sided=True, **light)


class Vulkan(VulkanScenes):
    class Scene:
        """Instances at the origin, as the shared scene builders place them."""

        def __init__(self, s):
            self._s = s

        def add_instance(self, mesh):
            return self._s.add_instance(mesh, 0.0, 0.0, 0.0)

        def __getattr__(self, name):
            return getattr(self._s, name)

    def scene(self):
        return self.Scene(super().scene())

    def run(self, s, light):
        light = dict(light)
        sun, sky = light.pop("sun_irradiance"), light.pop("sky_diffuse_radiance")
        d = [light.pop(k) for k in ("sun_dir_x", "sun_dir_y", "sun_dir_z")]
        return s.run_energy_balance_multiband_gpu(2, SAMPLES, sun, sky, *d, True, **light)


class Cuda(CudaScenes):
    def run(self, s, light):
        return self.sim.run_energy_balance_multiband(s, 2, n_samples=SAMPLES, two_sided=True, **light)


modules = modules_fixture(Cpu, Vulkan, Cuda)
MODULES = ["cpu", "vk", "cuda"]
BOUND = "must be finite and non-negative"
DIRECTION = "sun direction must be non-zero and finite"

# (changed light, message): each is refused with ValueError in every module.
REFUSED = [
    (dict(sun_irradiance=F([-1.0, 0.9])), "sun_irradiance " + BOUND),
    (dict(sun_irradiance=F([1.2, NAN])), "sun_irradiance " + BOUND),
    (dict(sky_diffuse_radiance=F([0.08, -1e-3])), "sky_diffuse_radiance " + BOUND),
    (dict(sky_diffuse_radiance=F([INF, 0.04])), "sky_diffuse_radiance " + BOUND),
    (dict(sky_directional_table=np.full((2, 16, 32), -0.01, F)), "sky_directional_table " + BOUND),
    (dict(sky_directional_table=np.full((2, 16, 32), NAN, F)), "sky_directional_table " + BOUND),
    (dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0), DIRECTION),
    (dict(sun_dir_x=NAN), DIRECTION),
    (dict(sun_dir_z=INF), DIRECTION),
]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("change, message", REFUSED)
def test_bad_light_is_refused_alike_and_changes_nothing(modules, module, change, message):
    m = modules(module)
    s = transmitter_scene(m.scene())
    before = m.run(s, LIGHT)["payload"]
    with pytest.raises(ValueError, match=message):
        m.run(s, {**LIGHT, **change})
    after = m.run(s, LIGHT)["payload"]
    for k, (a, b) in enumerate(zip(before, after)):
        np.testing.assert_array_equal(a, b, err_msg=f"entry {k}")


@pytest.mark.parametrize("module", MODULES)
def test_light_that_passes_is_absorbed_as_given(modules, module):
    # A lone upward leaf under an open sky: the front absorbs (1 - R - T)(E
    # cos + pi L), the back (1 - R' - T) pi L. A sun direction of any length
    # points the same way; no light at all is no light absorbed.
    m = modules(module)
    s = transmitter_scene(m.scene())
    payload = m.run(s, LIGHT)["payload"]
    check_lone_transmitter(payload, (R_FRONT, R_BACK, T_LEAF), SUN_E, SKY_L, ZENITH, SAMPLES, roof=False)
    longer = {**LIGHT, **{k: 7.5 * LIGHT[k] for k in ("sun_dir_x", "sun_dir_y", "sun_dir_z")}}
    for a, b in zip(payload[:5], m.run(s, longer)["payload"][:5]):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-7)
    dark = m.run(s, {**LIGHT, "sun_irradiance": F([0.0, 0.0]), "sky_diffuse_radiance": F([0.0, 0.0])})["payload"]
    assert not any(np.asarray(p).any() for p in dark[:4])
