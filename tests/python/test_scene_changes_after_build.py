"""What a run of a built scene reads after the scene changed, in every module:
the sun of set_emitter and the media of set_optical_turbid_media are what
the next run sees (the CUDA module, which keeps both on the device until the
next build, refuses its runs until then, naming the build); a scene whose
last build was refused runs nothing, naming the refusal, until a build
succeeds, which gives what the scene gave before; and media set after the
build whose orientation contradicts their hull run nowhere."""
import math
import os

import numpy as np
import pytest

from lavapipe import skip_unless_lavapipe
from media_scenes import SUN, image_mean_within, slab_scene
from plane_scenes import plane_scene, sun_vector

F = np.float32
I = np.int32


class Module:
    """One module's scene manager and its runs: `image` is the backward
    image, `runs` a run of every kind a refused build must stop (image,
    photon runs, element irradiance). Closest-hit queries are no runs: they
    trace the last build's structures, which a refused build keeps."""

    def __init__(self, name, new_scene, image, runs):
        self.name, self.new_scene, self.image, self.runs = name, new_scene, image, runs


def cpu_module():
    import _engine_cpu as cpu
    return Module("cpu", cpu.EmbreeSceneManager, lambda s, **kw: cpu.simulate_cpu(s, **kw), {
        "simulate_cpu": lambda s: cpu.simulate_cpu(s, spp=1),
        "simulate_flux_cpu": lambda s: cpu.simulate_flux_cpu(s, 2, 2, 100, 1),
        "simulate_brf_cpu": lambda s: cpu.simulate_brf_cpu(s, F([0, 0, 1]), 100),
        "run_energy_balance_cpu": lambda s: cpu.run_energy_balance_cpu(s, n_samples=1),
    })


def vulkan_module(request):
    skip_unless_lavapipe()
    vk = pytest.importorskip("_engine_vk")
    context, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("vulkan_shader")
    return Module("vulkan", lambda: vk.VulkanSceneManager(context, shader), lambda s, **kw: s.simulate_backward(**kw), {
        "simulate_backward": lambda s: s.simulate_backward(spp=1),
        "simulate_flux": lambda s: s.simulate_flux(2, 2, 100, 1),
        "simulate_brf": lambda s: s.simulate_brf(F([0, 0, 1]), 100),
        "run_energy_balance_gpu": lambda s: s.run_energy_balance_gpu(0, 1, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, True),
    })


def cuda_module():
    cu = pytest.importorskip("_engine_cuda")
    context = cu.OptiXContext()
    sim = cu.Simulator(context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)

    def new_scene():
        s = cu.SceneManager(context)
        s.set_populate_primitive_soa(True)  # the element tables of the energy balance
        return s
    return Module("cuda", new_scene, lambda s, **kw: sim.simulate(s, **kw), {
        "simulate": lambda s: sim.simulate(s, spp=1),
        "simulate_flux": lambda s: sim.simulate_flux(s, 2, 2, 100, 1),
        "simulate_forward": lambda s: sim.simulate_forward(s, 2, 2, F([0, 2]), 100, 1),
        "run_energy_balance": lambda s: sim.run_energy_balance(s, n_samples=1),
    })


@pytest.fixture(params=["cpu", "vulkan", "cuda"])
def module(request):
    if request.param == "cpu":
        return cpu_module()
    if request.param == "vulkan":
        return vulkan_module(request)
    return cuda_module()


def image_mean(result):
    return float(np.mean(result["payload"], dtype=np.float64))


STALE_UNTIL_BUILD = r"changed since build\(\) \({}.*call build\(\) again"


def test_set_emitter_after_build_moves_the_sun_of_the_next_run(module):
    """A Lambertian ground of reflectance 0.5 under a unit sun shines
    0.5 E cos(theta_s) / pi: the sun moved from the zenith to 60 degrees
    halves it, as on a CPU scene built with that sun."""
    s = plane_scene(module.new_scene(), [0.5], [1.0], 0.0)
    assert image_mean(module.image(s, spp=2)) == pytest.approx(0.5 / math.pi, rel=1e-5)
    s.set_emitter(0, sun_vector(60.0), 1)
    if module.name == "cuda":
        with pytest.raises(RuntimeError, match=STALE_UNTIL_BUILD.format("set_emitter")):
            module.image(s, spp=2)
        s.build()
    moved = module.image(s, spp=2)
    assert image_mean(moved) == pytest.approx(0.5 * 0.5 / math.pi, rel=1e-5)
    import _engine_cpu as cpu
    reference = cpu.simulate_cpu(plane_scene(cpu.EmbreeSceneManager(), [0.5], [1.0], 60.0), spp=2)
    np.testing.assert_allclose(moved["payload"], reference["payload"], rtol=1e-5)
    # update_emitter_direction moves the sun of a built scene at once in every module.
    s.update_emitter_direction(sun_vector(0.0))
    assert image_mean(module.image(s, spp=2)) == pytest.approx(0.5 / math.pi, rel=1e-5)


def test_set_optical_turbid_media_after_build_changes_the_next_run(module):
    """Black spherical leaves (G = 1/2) over a white ground: the ground is lit
    through exp(-G LAI / mu_s) and seen through exp(-G LAI) at nadir. The leaf
    area density raised from 0.5 to 4 after the build is what the next run
    sees."""
    s = slab_scene(SUN, 1.0, [0.0], lai=0.5, s=module.new_scene())
    module.image(s, spp=1)
    s.set_optical_turbid_media(F([4.0]), I([0]), I([1]), F([0.0]), I([-1, 0]))  # the slab is 1 m deep
    if module.name == "cuda":
        with pytest.raises(RuntimeError, match=STALE_UNTIL_BUILD.format("set_optical_turbid_media")):
            module.image(s, spp=1)
        s.build()
    mu = SUN[2]
    res = module.image(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    image_mean_within(res, mu / math.pi * math.exp(-0.5 * 4.0 * (1 / mu + 1)))
    if module.name == "cuda":
        # A medium made homogeneous is a change of the media too.
        s.set_homogeneous_medium(0, 0, 0.0, 1.0, 0.5)
        with pytest.raises(RuntimeError, match=STALE_UNTIL_BUILD.format("set_optical_turbid_media")):
            module.image(s, spp=1)


def test_a_refused_build_refuses_every_run_until_a_build_succeeds(module):
    """Media whose orientation says the hull's outside is inside make the
    build refuse; the runs then refuse too (they would walk the media inside
    out, or read the last build's), naming the refusal. The input mended and
    built again, the scene gives what it gave before, bit for bit."""
    s = slab_scene(SUN, 1.0, [0.2], leaf=(0.4, 0.3), lai=2.0, s=module.new_scene())
    before = module.image(s, spp=2)
    s.set_optical_turbid_media(F([2.0]), I([0]), I([-1]), F([0.0]), I([-1, 0]))
    with pytest.raises(ValueError, match="orientation") as refusal:
        s.build()
    assert s.is_built()  # the flag stays as the refused build found it
    reason = str(refusal.value)
    for name, run in module.runs.items():
        with pytest.raises(RuntimeError) as caught:
            run(s)
        message = str(caught.value)
        assert "last build() was refused" in message and reason in message and "build() again" in message, name
    s.set_optical_turbid_media(F([2.0]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    s.build()
    np.testing.assert_array_equal(module.image(s, spp=2)["payload"], before["payload"])


def test_media_set_after_build_against_their_hull_are_refused_by_every_run(module):
    """The orientation a build refuses is refused by the runs too when the
    media are set after the build: the CPU and Vulkan runs, which read them,
    would walk them inside out (an image of zeros); the CUDA runs refuse
    media changed since the build. Set back as built, the scene runs as
    before, bit for bit."""
    s = slab_scene(SUN, 1.0, [0.2], leaf=(0.4, 0.3), lai=2.0, s=module.new_scene())
    before = module.image(s, spp=2)
    s.set_optical_turbid_media(F([2.0]), I([0]), I([-1]), F([0.0]), I([-1, 0]))
    kind, message = (RuntimeError, STALE_UNTIL_BUILD.format("set_optical_turbid_media")) if module.name == "cuda" \
        else (ValueError, "optical turbid medium 0 has orientation -1, but its closed hull")
    for name, run in module.runs.items():
        with pytest.raises(kind, match=message):
            run(s)
    s.set_optical_turbid_media(F([2.0]), I([0]), I([1]), F([0.0]), I([-1, 0]))
    np.testing.assert_array_equal(module.image(s, spp=2)["payload"], before["payload"])
