"""What the GPU modules' Turbid stage tests check of a pair of results, the
CPU module's and a GPU module's, of the same stage on the same scene, domain
and request."""
import math

import numpy as np

from sheet_canopy import absorbed_sun, assert_absorbed_as_closed_form, leaf_sun, stage_absorbed
from test_turbid_stages import TOKEN_KEYS, radiation_request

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
