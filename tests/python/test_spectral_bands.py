"""Band values from spectra through spectral response functions."""
import numpy as np
import pytest

import _engine_cpu

MODULES = ["_engine_cpu", "_engine_vk", "_engine_cuda"]
GRID4 = np.array([400.0, 500.0, 600.0, 700.0], dtype=np.float32)


def weights(grid, srf_wavelengths, srf_responses):
    """Each band's weight per grid wavelength: the response to unit spectra."""
    return _engine_cpu._integrate_srf(np.eye(len(grid), dtype=np.float32), grid,
                                      srf_wavelengths, srf_responses).T


@pytest.mark.parametrize("name", MODULES)
def test_present_in_every_module(name):
    module = __import__(name)
    out = module._integrate_srf(values=np.ones(4), simulation_wavelengths=GRID4,
                                band_srf_wavelengths=[[500.0, 600.0]], band_srf_responses=[[1.0, 1.0]])
    assert out.dtype == np.float32 and out.tolist() == [1.0]


def test_constant_spectrum_gives_the_constant_in_every_band():
    rng = np.random.default_rng(7)
    grid = np.sort(rng.uniform(350.0, 2500.0, 300)).astype(np.float32)
    bands_l, bands_r = [], []
    for _ in range(6):
        lo, hi = np.sort(rng.uniform(grid[0], grid[-1], 2))
        bands_l.append(np.linspace(lo, hi, rng.integers(2, 40)).astype(np.float32))
        bands_r.append(rng.uniform(0.0, 1.0, len(bands_l[-1])).astype(np.float32) + 0.01)
    for c in (1.0, 0.37, 1234.5):
        values = np.full((3, len(grid)), c, dtype=np.float32)
        out = _engine_cpu._integrate_srf(values, grid, bands_l, bands_r)
        np.testing.assert_allclose(out, c, rtol=2e-6)


def test_boxcar_band_of_a_linear_spectrum_gives_its_centre_value():
    grid = np.arange(400.0, 701.0, 10.0, dtype=np.float32)
    out = _engine_cpu._integrate_srf(2.0 * grid + 1.0, grid, [[500.0, 600.0]], [[1.0, 1.0]])
    assert out[0] == pytest.approx(2.0 * 550.0 + 1.0, rel=1e-6)


def test_two_sample_band_gets_half_weights_on_its_two_grid_points():
    np.testing.assert_allclose(weights(GRID4, [[500.0, 600.0]], [[1.0, 1.0]])[0], [0.0, 0.5, 0.5, 0.0])


def test_single_simulation_wavelength_gives_weight_one():
    grid = np.array([500.0], dtype=np.float32)
    tol = 500.0 * 2.0**-20
    out = _engine_cpu._integrate_srf([3.5], grid, [[500.0 - tol / 2, 500.0 + tol / 2]], [[1.0, 1.0]])
    assert out.tolist() == [3.5]


@pytest.mark.parametrize("shape", [(4,), (2, 4), (2, 3, 4), (0, 4)])
def test_leading_dimensions_are_kept(shape):
    values = np.ones(shape, dtype=np.float64)  # any dtype is cast
    out = _engine_cpu._integrate_srf(values, GRID4, [[400.0, 700.0], [500.0, 600.0]], [[1.0, 1.0], [0.0, 2.0]])
    assert out.shape == shape[:-1] + (2,) and out.dtype == np.float32
    np.testing.assert_allclose(out, 1.0, rtol=1e-6)


def test_non_contiguous_input_is_read_in_logical_order():
    values = np.arange(8, dtype=np.float32).reshape(4, 2).T  # rows [0,2,4,6] and [1,3,5,7]
    out = _engine_cpu._integrate_srf(values, GRID4, [[500.0, 600.0]], [[1.0, 1.0]])
    np.testing.assert_allclose(out[:, 0], [3.0, 4.0])


def test_coverage_tolerance():
    tol = 700.0 * 2.0**-20
    inside = np.float32(700.0 + 0.5 * tol)
    assert inside > np.float32(700.0)
    out = _engine_cpu._integrate_srf(np.ones(4), GRID4, [[600.0, inside]], [[1.0, 1.0]])
    assert out[0] == pytest.approx(1.0)
    with pytest.raises(ValueError, match="^simulation wavelengths must cover every SRF domain$"):
        _engine_cpu._integrate_srf(np.ones(4), GRID4, [[600.0, 700.01]], [[1.0, 1.0]])


NAN = float("nan")


@pytest.mark.parametrize("args, message", [
    ((np.float32(1.0), GRID4, [[500.0, 600.0]], [[1.0, 1.0]]), "SRF input must have at least one dimension"),
    ((np.ones(4), GRID4.reshape(2, 2), [[500.0, 600.0]], [[1.0, 1.0]]),
     "simulation wavelengths must be one-dimensional"),
    ((np.ones(3), GRID4, [[500.0, 600.0]], [[1.0, 1.0]]),
     "SRF input's last dimension must match simulation wavelengths"),
    ((np.ones(4), GRID4, [[[500.0, 600.0]]], [[1.0, 1.0]]), "SRF wavelength entries must be one-dimensional"),
    ((np.ones(4), GRID4, [[500.0, 600.0]], [5.0]), "SRF response entries must be one-dimensional"),
    ((np.ones(0), np.ones(0), [[500.0, 600.0]], [[1.0, 1.0]]), "simulation wavelengths cannot be empty"),
    ((np.ones(4), [400.0, 500.0, 500.0, 700.0], [[500.0, 600.0]], [[1.0, 1.0]]),
     "simulation wavelengths must be strictly increasing"),
    ((np.ones(4), [400.0, NAN, 600.0, 700.0], [[500.0, 600.0]], [[1.0, 1.0]]),
     "simulation wavelengths must be finite and positive"),
    ((np.ones(4), [-400.0, 500.0, 600.0, 700.0], [[500.0, 600.0]], [[1.0, 1.0]]),
     "simulation wavelengths must be finite and positive"),
    ((np.ones(4), GRID4, [], []), "SRF wavelength and response band lists must be non-empty and have equal lengths"),
    ((np.ones(4), GRID4, [[500.0, 600.0]], [[1.0, 1.0], [1.0, 1.0]]),
     "SRF wavelength and response band lists must be non-empty and have equal lengths"),
    ((np.ones(4), GRID4, [[]], [[]]), "SRF wavelengths cannot be empty"),
    ((np.ones(4), GRID4, [[600.0, 500.0]], [[1.0, 1.0]]), "SRF wavelengths must be strictly increasing"),
    ((np.ones(4), GRID4, [[500.0, 600.0]], [[1.0, 1.0, 1.0]]), "each SRF response must match its wavelength count"),
    ((np.ones(4), GRID4, [[500.0]], [[1.0]]), "each SRF requires at least two wavelength samples"),
    ((np.ones(4), GRID4, [[500.0, 600.0]], [[1.0, -1.0]]), "SRF responses must be finite and non-negative"),
    ((np.ones(4), GRID4, [[500.0, 600.0]], [[1.0, NAN]]), "SRF responses must be finite and non-negative"),
    ((np.ones(4), GRID4, [[500.0, 600.0]], [[0.0, 0.0]]), "each SRF response must contain a positive value"),
    ((np.ones(4), GRID4, [[350.0, 600.0]], [[1.0, 1.0]]), "simulation wavelengths must cover every SRF domain"),
    ((np.ones(4), GRID4, [[510.0, 590.0]], [[1.0, 1.0]]), "SRF has zero overlap with simulation wavelengths"),
    ((np.ones(4), GRID4, [[400.0, 450.0]], [[0.0, 1.0]]), "SRF has zero overlap with simulation wavelengths"),
])
def test_bad_input_messages(args, message):
    with pytest.raises(ValueError) as info:
        _engine_cpu._integrate_srf(*args)
    assert str(info.value) == message


def test_later_band_error_names_the_band_fault():
    with pytest.raises(ValueError, match="^each SRF response must contain a positive value$"):
        _engine_cpu._integrate_srf(np.ones(4), GRID4, [[500.0, 600.0], [500.0, 600.0]], [[1.0, 1.0], [0.0, 0.0]])


def test_band_lists_may_be_arrays_whose_rows_are_created_on_access():
    srf_l = np.array([[400.0, 700.0], [500.0, 600.0], [450.0, 650.0]])
    srf_r = np.array([[1.0, 1.0], [1.0, 3.0], [2.0, 2.0]])
    grid = np.arange(400.0, 701.0, 50.0)
    out = _engine_cpu._integrate_srf(grid, grid, srf_l, srf_r)  # spectrum equal to the wavelength
    as_lists = _engine_cpu._integrate_srf(grid, grid, [list(r) for r in srf_l], [list(r) for r in srf_r])
    np.testing.assert_array_equal(out, as_lists)
    assert out[0] == pytest.approx(550.0) and out[2] == pytest.approx(550.0)
