"""How the GPU modules' Turbid energy-balance stage starts from a
static-physiology state (the guide's order: radiation, static physiology,
energy balance). Its leaves start at the temperatures that state holds, and
a request whose steps may end a leaf of an active owner below 36 K is
refused in the CPU module's words. The coldest start is found on the device:
whatever the sample count, the stage reads back its status words only."""
import pytest

cpu = pytest.importorskip("_engine_cpu")
vk = pytest.importorskip("_engine_vk")
cu = pytest.importorskip("_engine_cuda")

from lavapipe import requires_lavapipe  # noqa: E402
from optix_platform import context, fresh_platform  # noqa: F401,E402 (fixtures)
import test_cuda_turbid_stages  # noqa: E402
import test_vulkan_turbid_stages  # noqa: E402
from test_turbid_stages import OWNER, energy_balance_request, fingerprint, physiology_stage_request, radiation_request  # noqa: E402
from turbid_stage_pairs import owner_requests  # noqa: E402

# An idle owner's leaves keep the temperatures its request gives them.
COLD = dict(OWNER, active=0, temperature_sunlit=250.0, temperature_shaded=20.0)


class Module:
    """A GPU module's two-owner stage canopy (its CPU twin beside it), its
    stage calls and its running count of bytes read from the device."""

    def __init__(self, name, request):
        self.name = name
        if name == "vulkan":
            ctx, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("vulkan_shader")
            self.canopy = lambda budget: test_vulkan_turbid_stages.Canopy(ctx, shader, 2.0, budget=budget,
                                                                          owners=2)
            self.read_back = lambda: vk._test_buffer_traffic_vulkan()["device_to_host_bytes"]
        else:
            ctx = request.getfixturevalue("context")
            self.canopy = lambda budget: test_cuda_turbid_stages.Canopy(ctx, 2.0, budget=budget, owners=2)
            self.read_back = lambda: cu._test_platform_copies_optix()["device_to_host_bytes"]

    def energy_balance(self, c, req):
        if self.name == "vulkan":
            return vk._execute_turbid_energy_balance_vulkan(c.scene, c.domain, req)
        return cu._execute_turbid_energy_balance_optix(c.sim, c.scene, c.domain, req)


@pytest.fixture(params=[pytest.param("vulkan", marks=requires_lavapipe), "cuda"])
def module(request):
    return Module(request.param, request)


def cold_physiology(c):
    """Both modules' static-physiology states of the dark canopy `c`, the
    first owner's leaves at 298.15 K, the second's idle at 250 K (sunlit)
    and 20 K (shaded)."""
    dark = c.radiation(owner_requests(c, radiation_request(c, rays=1)))
    owners = [dict(OWNER), COLD]
    req = physiology_stage_request(dark[0]["state_token"], owners=owners, environment_fingerprint=fingerprint(owners))
    return [r["state_token"] for r in c.static_physiology(req, dark[1]["state_token"])]


def test_leaves_an_active_owner_left_at_20_k_refuse_the_run_in_the_cpus_words(module):
    # From 20 K one step of damping 0.05 ends a leaf in [29, 36.5] K. The
    # coldest leaf counts only while its owner is active in the run.
    c = module.canopy(32)
    host, device = cold_physiology(c)
    req = owner_requests(c, energy_balance_request(c, host, rays=1, damping=0.05, max_iterations=1))
    before = c.residency()
    messages = []
    for run in (lambda: cpu._execute_turbid_energy_balance_embree(c.host, c.host_domain, req),
                lambda: module.energy_balance(c, dict(req, source_token=device))):
        with pytest.raises(ValueError, match="^TurbidEnergyBalance leaves starting at 20 K may end at 29 K ") as info:
            run()
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert c.residency() == before
    req["owners"][1]["active"] = 0
    cpu._execute_turbid_energy_balance_embree(c.host, c.host_domain, req)
    module.energy_balance(c, dict(req, source_token=device))


def test_a_run_from_a_static_physiology_state_reads_back_status_words_only(module):
    # Two iterations of damping 0.5 from 298.15 K in air at 293 K: neither
    # loop stops early, so both read back the same status words.
    read = []
    for budget in (32, 256):
        c = module.canopy(budget)
        _, device = cold_physiology(c)
        req = owner_requests(c, energy_balance_request(c, device, rays=1, damping=0.5, max_iterations=2))
        req["owners"][1]["active"] = 0
        start = module.read_back()
        result = module.energy_balance(c, req)
        read.append(module.read_back() - start)
        assert result["iterations"] == 2
        assert sum(g["support"] for g in result["groups"]) == 2 * budget  # a budget per owner
    assert read[0] == read[1]
