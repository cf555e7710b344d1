"""Turbid identifier exhaustion as each module reports it."""
import importlib

import pytest


@pytest.mark.parametrize("name", ["_engine_cpu", "_engine_vk", "_engine_cuda"])
def test_domain_id_exhaustion_is_reported_never_wrapped(name):
    module = importlib.import_module(name)
    first = module._test_turbid_domain_id_exhaustion()
    assert list(first) == ["last_id", "first_exhausted", "second_exhausted", "reused"]
    assert first == {"last_id": 2**64 - 2, "first_exhausted": True, "second_exhausted": True, "reused": False}
    assert type(first["last_id"]) is int and type(first["reused"]) is bool
    # A local counter each time: a second call sees the same fresh start.
    assert module._test_turbid_domain_id_exhaustion() == first
