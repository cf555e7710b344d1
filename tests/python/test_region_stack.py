"""Nested-region stack replay and the radiometer contract version."""
import pytest

import _engine_cpu

MODULES = ["_engine_cpu", "_engine_vk", "_engine_cuda"]


@pytest.mark.parametrize("name", MODULES)
def test_present_in_every_module(name):
    module = __import__(name)
    assert module._irradiance_receiver_contract() == 1
    assert module._medium_region_stack_transitions([]) == []


@pytest.mark.parametrize("crossings, transitions", [
    ([], []),
    # Leaving emits the value recorded on entry; the rest keep their order.
    ([(0, 5, 1.0), (0, 7, 2.0), (0, 5, 3.0), (0, 9, 4.0), (0, 7, 5.0)],
     [(0, 0, 1, 1.0), (0, 1, 2, 2.0), (1, 0, 1, 1.0), (0, 1, 2, 4.0), (1, 0, 1, 2.0)]),
    # Negative ids are ordinary ids; tags are carried but never emitted.
    ([(3, -1, 0.5), (4, -2, 0.25), (9, -1, 7.0)], [(0, 0, 1, 0.5), (0, 1, 2, 0.25), (1, 0, 1, 0.5)]),
])
def test_transitions(crossings, transitions):
    assert _engine_cpu._medium_region_stack_transitions(crossings) == transitions


def test_full_stack_rejects_new_regions_but_still_lets_regions_leave():
    crossings = [(0, r, float(r)) for r in range(9)] + [(0, 3, 0.0), (0, 100, 1.5)]
    out = _engine_cpu._medium_region_stack_transitions(crossings)
    assert out[:8] == [(0, r, r + 1, float(r)) for r in range(8)]
    assert out[8] == (2, -1, 8, 0.0)
    assert out[9] == (1, 3, 7, 3.0)
    assert out[10] == (0, 7, 8, 1.5)


@pytest.mark.parametrize("bad", [[(0, 1)], [(0, "a", 1.0)], [(0, 2**31, 1.0)], 5])
def test_wrong_shapes_and_types_raise_type_error(bad):
    with pytest.raises(TypeError):
        _engine_cpu._medium_region_stack_transitions(bad)
