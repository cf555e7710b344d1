"""What the GPU modules' Turbid stage tests check of a pair of results, the
CPU module's and a GPU module's, of the same stage on the same scene, domain
and request."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from sheet_canopy import absorbed_sun, assert_absorbed_as_closed_form, leaf_sun, stage_absorbed
from test_turbid_stages import (OWNER, TOKEN_KEYS, energy_balance_request, fingerprint, physiology_stage_request,
                                radiation_request)

OWN = ("backend", "executor", "domain_id", "state_id")  # ids and identities are each module's own
HOST_PREFIX = "embree.cpp."


def owner_requests(c, req, key="owners"):
    """The request with its one owner repeated for every owner of the canopy."""
    (owner,) = req[key]
    owners = [dict(owner, instance_id=j + 1, model_id=101 + j, medium_id=201 + j) if "medium_id" in owner
              else dict(owner) for j in range(c.owners)]
    return dict(req, **{key: owners})


def assert_same_identity(pair, backend, executor_prefix):
    """The same keys, token (but for the module's own ids and words) and
    owner groups; the GPU module's words in the result and its token."""
    host, device = pair
    assert list(device) == list(host)
    assert list(device["state_token"]) == TOKEN_KEYS
    mine = {k: v for k, v in device["state_token"].items() if k not in OWN}
    assert mine == {k: v for k, v in host["state_token"].items() if k not in OWN}
    for key in ("backend", "workflow", "executor"):
        assert device[key] == device["state_token"][key]
    assert device["backend"] == backend and device["executor"].startswith(executor_prefix + "turbid_")
    assert device["workflow"] == host["workflow"]
    assert device["executor"][len(executor_prefix):] == host["executor"][len(HOST_PREFIX):]
    assert len(device["groups"]) == len(host["groups"])
    for g, h in zip(device["groups"], host["groups"]):
        assert list(g) == list(h)
        assert (g["instance_id"], g["model_id"], g["support"]) == (h["instance_id"], h["model_id"], h["support"])


def assert_within_standard_errors(pair, host_values, device_values, name, scale):
    """Each owner's mean of a per-sample quantity: the two modules' paired
    per-sample differences have mean 0 within three standard errors (and a
    floor at float rounding)."""
    d = device_values.astype(float) - host_values.astype(float)
    start = 0
    for j, g in enumerate(pair[1]["groups"]):
        part = d[start:start + g["support"]]
        start += g["support"]
        error = np.std(part, ddof=1) / math.sqrt(len(part))
        assert abs(part.mean()) <= 3 * error + 1e-5 * scale, (name, j, part.mean(), error)
    assert start == len(d)


def assert_sheet_passes_the_sun_on(c, samples, irradiance=100.0):
    """The radiation stage of canopy `c`, built with the sheet of
    sheet_canopy.py at 0.5, its leaves made black, under a zenith sun: the
    GPU module's state against the closed forms (the leaf-area `samples` of
    its domain), and against the CPU module's sample by sample."""
    pair = c.radiation(radiation_request(c, direct=[irradiance], rays=8))
    host, device = c.values(pair, ["absorbed_sw_top", "absorbed_sw_bottom"])
    points, normals = samples["position"], samples["normal"].astype(float)
    assert_absorbed_as_closed_form(points[:, 2], samples["weight"], stage_absorbed(device),
                                   leaf_sun(points, normals, c.lad, 0.5, irradiance),
                                   absorbed_sun(c.lad, 0.5, irradiance))
    assert_within_standard_errors(pair, stage_absorbed(host), stage_absorbed(device), "absorbed", irradiance)


def assert_static_physiology_convergence_rules(c, word, device_stage, validate, iterations, tolerance, device_runs,
                                               rays):
    """One iteration at 1e-7 settles no leaf: both modules refuse, each in
    its own words, and keep the radiation state. After six some leaves of
    each owner have settled and some not: the CPU module refuses a stage with
    any leaf unsettled, a GPU module only one with an owner none of whose
    leaves settled. `c` is a two-owner canopy; `device_stage(name, request)`
    runs the GPU module's stage."""
    z = math.radians(30.0)
    lit = c.radiation(owner_requests(c, radiation_request(
        c, direct=[150.0], sky=[10.0], sun=(math.sin(z), 0.0, math.cos(z)), optics=(0.3, 0.3, 0.2), rays=rays,
        seed=2)))
    owners = [dict(OWNER), dict(OWNER)]
    req = physiology_stage_request(lit[0]["state_token"], environment_fingerprint=fingerprint(owners), owners=owners,
                                   max_iterations=iterations, tolerance=tolerance)
    host_before, before = cpu._debug_turbid_state_residency_embree(c.host), c.residency()
    with pytest.raises(RuntimeError, match="^Turbid static physiology did not converge. No fallback was performed.$"):
        cpu._execute_turbid_static_physiology_embree(c.host, c.host_domain, req)
    assert cpu._debug_turbid_state_residency_embree(c.host) == host_before
    device = dict(req, radiation_token=lit[1]["state_token"])
    if device_runs:
        groups = device_stage("static_physiology", device)["groups"]
        assert all(g["converged"] > 0 for g in groups)
        assert sum(g["converged"] for g in groups) < sum(g["support"] for g in groups)
        return
    with pytest.raises(RuntimeError, match=f"^{word} Turbid static physiology did not converge. No fallback was "
                                           "performed.$"):
        device_stage("static_physiology", device)
    assert c.residency() == before
    validate(lit[1]["state_token"])


def assert_unlit_energy_balance_rules(c, device_stage, rays):
    """From 0 K a step of damping 0.1 ends a leaf below 35 K, where its
    saturation vapour pressure has no value: refused up front as on the CPU.
    Two steps end it in [38, 67] K: finite values. From a static-physiology
    state whose (idle) leaves were left at 20 K a step of damping 0.05 ends
    them in [29, 36.5] K: refused as well. `c` is a one-owner canopy;
    `device_stage(name, request)` runs the GPU module's stage."""
    for iterations, runs in ((1, False), (2, True)):
        dark = c.radiation(radiation_request(c, rays=1))
        req = energy_balance_request(c, dark[0]["state_token"], rays=rays, damping=0.1, max_iterations=iterations)
        req["owners"][0]["latent_coefficient"] = 0.01
        if not runs:
            before = c.residency()
            messages = []
            for run in (lambda: cpu._execute_turbid_energy_balance_embree(c.host, c.host_domain, req),
                        lambda: device_stage("energy_balance", dict(req, source_token=dark[1]["state_token"]))):
                with pytest.raises(ValueError, match="may end at 20 K .* raise damping or max_iterations$") as info:
                    run()
                messages.append(str(info.value))
            assert messages[0] == messages[1]
            assert c.residency() == before
            continue
        # (No identities compared: the CPU module's repeated dark state kept its revision.)
        _, dv = c.values(c.energy_balance(req, dark[1]["state_token"]), ["temperature", "latent_heat"])
        reach = 1 - 0.9 ** iterations
        for side in ("sunlit", "shaded"):
            t = dv["temperature"][side].astype(float)
            assert np.all((t >= 200 * reach * (1 - 1e-6)) & (t <= 350 * reach * (1 + 1e-6)))
            assert np.all(np.isfinite(dv["latent_heat"][side]))
    dark = c.radiation(radiation_request(c, rays=1))
    idle = dict(OWNER, active=0, temperature_sunlit=20.0, temperature_shaded=250.0)
    cold = c.static_physiology(physiology_stage_request(dark[0]["state_token"], owner=idle), dark[1]["state_token"])
    req = energy_balance_request(c, cold[0]["state_token"], rays=rays, damping=0.05, max_iterations=1)
    before = c.residency()
    messages = []
    for run in (lambda: cpu._execute_turbid_energy_balance_embree(c.host, c.host_domain, req),
                lambda: device_stage("energy_balance", dict(req, source_token=cold[1]["state_token"]))):
        with pytest.raises(ValueError, match="^TurbidEnergyBalance leaves starting at 20 K may end at 29 K ") as info:
            run()
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert c.residency() == before
