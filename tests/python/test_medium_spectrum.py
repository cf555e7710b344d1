"""Homogeneous medium spectra: resampling, the thermal source and bad input."""
import math

import numpy as np
import pytest

import _engine_cpu

MODULES = ["_engine_cpu", "_engine_vk", "_engine_cuda"]

H = 6.62607015e-34
C = 2.99792458e8
K = 1.380649e-23
SIGMA = 5.670374419e-8


def planck_nm(lam_nm, kelvin):
    lam = np.asarray(lam_nm, dtype=np.float64) * 1e-9
    return 2 * H * C**2 / lam**5 / np.expm1(H * C / (lam * K * kelvin)) * 1e-9


def compile_spectrum(grid, a, s, g, requested, temperature, module=_engine_cpu):
    table, max_ext, max_sca = module._compile_homogeneous_spectrum(grid, a, s, g, requested, temperature)
    m = len(requested)
    assert table.dtype == np.float32 and table.shape == (4 * m,)
    return table.reshape(4, m), max_ext, max_sca


@pytest.mark.parametrize("name", MODULES)
def test_present_in_every_module_with_positional_arguments(name):
    module = __import__(name)
    table, max_ext, max_sca = compile_spectrum([400.0, 800.0], [1.0], [2.0], [0.5], [500.0], 0.0, module)
    assert table[:, 0].tolist() == [1.0, 2.0, 0.5, 0.0]
    assert (max_ext, max_sca) == (3.0, 2.0)
    with pytest.raises(TypeError):
        module._compile_homogeneous_spectrum(grid=[1.0], absorption=[1.0], scattering=[1.0],
                                             asymmetry=[0.0], requested=[1.0], temperature=1.0)


def test_source_is_absorption_times_planck_radiance():
    lam = np.array([300.0, 550.0, 1000.0, 4000.0, 10000.0, 50000.0], dtype=np.float32)
    for kelvin in (250.0, 300.0, 1500.0, 5800.0):
        table, _, _ = compile_spectrum([], [0.25], [0.0], [0.0], lam.tolist(), kelvin)
        expected = 0.25 * planck_nm(lam, kelvin)
        np.testing.assert_allclose(table[3], expected, rtol=1e-5, atol=1e-37)


@pytest.mark.parametrize("kelvin", [200.0, 300.0, 1000.0])
def test_source_integrates_to_stefan_boltzmann(kelvin):
    # pi times the radiance integrated over wavelength is the emitted flux.
    lam = np.geomspace(50.0, 2.0e6, 40000)
    table, _, _ = compile_spectrum([], [1.0], [0.0], [0.0], lam.tolist(), kelvin)
    requested = lam.astype(np.float32).astype(np.float64)
    flux = math.pi * np.trapezoid(table[3].astype(np.float64), requested)
    assert flux == pytest.approx(SIGMA * kelvin**4, rel=2e-4)


def test_coefficients_are_interpolated_linearly_and_never_extrapolated():
    grid = [400.0, 500.0, 700.0]
    a = [1.0, 3.0, 2.0]
    s = [0.0, 4.0, 8.0]
    g = [-0.5, 0.0, 0.5]
    requested = [400.0, 450.0, 600.0, 700.0]
    table, max_ext, max_sca = compile_spectrum(grid, a, s, g, requested, 300.0)
    np.testing.assert_allclose(table[0], np.interp(requested, grid, a), rtol=1e-6)
    np.testing.assert_allclose(table[1], np.interp(requested, grid, s), rtol=1e-6)
    np.testing.assert_allclose(table[2], np.interp(requested, grid, g), rtol=1e-6, atol=1e-7)
    assert table[0, -1] == 2.0 and table[1, -1] == 8.0  # the last grid point exactly
    assert max_ext == pytest.approx(10.0) and max_sca == pytest.approx(8.0)
    with pytest.raises(ValueError, match="^requested wavelength outside medium coverage; no extrapolation performed$"):
        compile_spectrum(grid, a, s, g, [700.001], 300.0)


def test_zero_temperature_or_zero_absorption_gives_no_source():
    table, _, _ = compile_spectrum([], [1.0], [1.0], [0.0], [500.0, 10000.0], 0.0)
    assert table[3].tolist() == [0.0, 0.0]
    table, max_ext, max_sca = compile_spectrum([], [0.0], [0.0], [0.0], [500.0, 10000.0], 5000.0)
    assert table[3].tolist() == [0.0, 0.0] and (max_ext, max_sca) == (0.0, 0.0)


def test_extreme_but_finite_wavelengths_keep_a_finite_source():
    # Far in the Rayleigh-Jeans tail and deep in the Wien tail.
    table, _, _ = compile_spectrum([], [1.0], [0.0], [0.0], [1e-3, 1e30], 300.0)
    assert table[3].tolist() == [0.0, 0.0]
    table, _, _ = compile_spectrum([], [1.0], [0.0], [0.0], [1e7], 1e12)
    np.testing.assert_allclose(table[3, 0], 2 * C * K * 1e12 / (1e7 * 1e-9)**4 * 1e-9, rtol=1e-5)


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("args, message", [
    (([1.0], [1.0], [1.0], [0.0], [1.0], NAN), "invalid homogeneous temperature in native precision"),
    (([1.0], [1.0], [1.0], [0.0], [1.0], -1.0), "invalid homogeneous temperature in native precision"),
    (([1.0], [1.0], [1.0], [0.0], [1.0], INF), "invalid homogeneous temperature in native precision"),
    (([1.0], [1.0], [1.0], [0.0], [], 300.0), "empty requested wavelengths"),
    (([400.0, 400.0], [1.0], [1.0], [0.0], [400.0], 300.0), "wavelength grid must increase strictly in nm"),
    (([0.0, 400.0], [1.0], [1.0], [0.0], [400.0], 300.0), "wavelength grid must increase strictly in nm"),
    (([400.0, NAN], [1.0], [1.0], [0.0], [400.0], 300.0), "wavelength grid must increase strictly in nm"),
    (([1.0, 2.0, 3.0], [1.0, 2.0], [1.0], [0.0], [2.0], 300.0),
     "spectral coefficients require explicit matching wavelengths"),
    (([1.0, 2.0], [1.0], [], [0.0], [2.0], 300.0), "spectral coefficients require explicit matching wavelengths"),
    (([1.0, 2.0], [-1.0], [1.0], [0.0], [2.0], 300.0), "invalid homogeneous spectral coefficient"),
    (([1.0, 2.0], [1.0], [NAN], [0.0], [2.0], 300.0), "invalid homogeneous spectral coefficient"),
    (([1.0, 2.0], [1.0], [1.0], [1.0], [2.0], 300.0), "invalid homogeneous spectral coefficient"),
    (([1.0, 2.0], [1.0], [1.0], [-1.0], [2.0], 300.0), "invalid homogeneous spectral coefficient"),
    (([1.0, 2.0], [1e300], [1.0], [0.0], [2.0], 300.0), "invalid homogeneous spectral coefficient"),
    (([1.0, 2.0], [1.0], [1.0], [0.0], [0.999], 300.0),
     "requested wavelength outside medium coverage; no extrapolation performed"),
    (([], [1.0], [1.0], [0.0], [0.0], 300.0),
     "requested wavelength outside medium coverage; no extrapolation performed"),
    (([], [1.0], [1.0], [0.0], [NAN], 300.0),
     "requested wavelength outside medium coverage; no extrapolation performed"),
    (([], [3e38], [0.0], [0.0], [10000.0], 3000.0), "homogeneous source overflows native precision"),
    (([], [3e38], [3e38], [0.0], [500.0], 0.0), "extinction overflows native precision"),
])
def test_bad_input_messages(args, message):
    with pytest.raises(ValueError) as info:
        _engine_cpu._compile_homogeneous_spectrum(*args)
    assert str(info.value) == message


def test_accepted_edge_values():
    table, _, _ = compile_spectrum([1.0, 2.0, 3.0], [5.0], [1.0], [-0.999], [1.0, 2.5, 3.0], 300.0)
    assert table[0].tolist() == [5.0, 5.0, 5.0]
    assert table[2].tolist() == pytest.approx([-0.999] * 3)
