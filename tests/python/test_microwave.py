"""Microwave soil and trunk models checked against the physics they model."""
import math

import numpy as np
import pytest

import _engine_cpu as engine

MODULES = ["_engine_cpu", "_engine_vk", "_engine_cuda"]
L_BAND = 1.4e9
C_BAND = 5.3e9


def soil(**changes):
    """Loam at 295 K surface / 290 K depth; keys name the vector's slots."""
    slots = ["sand", "clay", "mv", "h_r", "n_v", "n_h", "q", "t_surface", "t_deep", "selector", "rms", "unused"]
    values = dict(sand=0.3, clay=0.2, mv=0.25, h_r=0.1, n_v=1.0, n_h=1.0, q=0.1, t_surface=295.0,
                  t_deep=290.0, selector=0.0, rms=0.02, unused=0.0)
    values.update(changes)
    return np.array([values[k] for k in slots], dtype=np.float32)


def trunk(radius=0.15, length=10.0, moisture=0.5, kelvin=293.0, axis=(0.0, 0.0, 1.0)):
    return np.array([radius, length, moisture, kelvin, *axis], dtype=np.float32)


COSINES = np.cos(np.radians([0.0, 15.0, 30.0, 45.0, 60.0, 75.0, 85.0])).astype(np.float32)


def double_bounce_geometry(theta_deg, n=1):
    """Wave going down at theta hits a vertical trunk and leaves on the specular cone towards the ground."""
    t = math.radians(theta_deg)
    to_trunk = np.tile([math.sin(t), 0.0, -math.cos(t)], (n, 1))
    to_ground = np.tile([-math.sin(t), 0.0, -math.cos(t)], (n, 1))
    normals = np.tile([0.0, 0.0, 1.0], (n, 1))
    return to_trunk, to_ground, normals


@pytest.mark.parametrize("name", MODULES)
def test_present_in_every_module_with_keywords_and_defaults(name):
    m = __import__(name)
    passive = m._evaluate_microwave_soil(frequency=L_BAND, parameters=soil(), cosines=COSINES)
    active = m._evaluate_microwave_soil(L_BAND, soil(), COSINES, active=True)
    smooth = m._evaluate_microwave_soil_reflectivity(frequency=L_BAND, parameters=soil(), cosines=COSINES,
                                                     allow_hallikainen=False)
    wood = m._evaluate_microwave_trunk(frequency=L_BAND, parameters=trunk(), cosines=COSINES)
    kt, kg, ng = double_bounce_geometry(40.0, 3)
    bounce = m._evaluate_microwave_trunk_ground(frequency=L_BAND, soil_parameters=soil(), trunk_parameters=trunk(),
                                                directions_to_trunk=kt, directions_to_ground=kg, ground_normals=ng)
    for out, shape in [(passive, (7, 4)), (active, (7, 4)), (smooth, (7, 2)), (wood, (7, 4)), (bounce, (3, 2))]:
        assert out.dtype == np.float32 and out.shape == shape
        assert np.isfinite(out).all()


@pytest.mark.parametrize("selector", [0.0, 1.0, 2.0])
@pytest.mark.parametrize("mv", [0.0, 0.05, 0.25, 0.45])
def test_kirchhoff_emission_plus_reflection_is_one(selector, mv):
    # Isothermal soil: brightness / T + reflectivity = 1 per polarisation.
    out = engine._evaluate_microwave_soil(L_BAND, soil(selector=selector, mv=mv, t_deep=295.0), COSINES)
    np.testing.assert_allclose(out[:, 0] / 295.0 + out[:, 2], 1.0, rtol=1e-6)
    np.testing.assert_allclose(out[:, 1] / 295.0 + out[:, 3], 1.0, rtol=1e-6)
    assert ((out[:, 2:] >= 0.0) & (out[:, 2:] <= 1.0)).all()
    wood = engine._evaluate_microwave_trunk(L_BAND, trunk(kelvin=280.0, moisture=mv), COSINES)
    np.testing.assert_allclose(wood[:, 0] / 280.0 + wood[:, 2], 1.0, rtol=1e-6)
    np.testing.assert_allclose(wood[:, 1] / 280.0 + wood[:, 3], 1.0, rtol=1e-6)


def test_sandy_soil_stays_physical_where_the_conductivity_regression_turns_negative():
    # Sand 0.8, clay 0.1 drives the texture regression for the conductivity below zero.
    out = engine._evaluate_microwave_soil(L_BAND, soil(selector=1.0, sand=0.8, clay=0.1, mv=0.2, t_deep=295.0),
                                          COSINES)
    assert np.isfinite(out).all()
    assert ((out[:, 2:] > 0.0) & (out[:, 2:] < 1.0)).all()
    np.testing.assert_allclose(out[:, 0] / 295.0 + out[:, 2], 1.0, rtol=1e-6)


def test_wet_soil_emits_at_its_surface_temperature():
    out = engine._evaluate_microwave_soil(L_BAND, soil(mv=0.35, t_surface=300.0, t_deep=280.0), COSINES)
    np.testing.assert_allclose(out[:, 0] / 300.0 + out[:, 2], 1.0, rtol=1e-6)
    dry = engine._evaluate_microwave_soil(L_BAND, soil(mv=0.05, t_surface=300.0, t_deep=280.0), COSINES)
    t_eff = dry[:, 0] / (1.0 - dry[:, 2])
    assert ((t_eff > 280.0) & (t_eff < 300.0)).all()


@pytest.mark.parametrize("selector", [0.0, 1.0])
def test_without_roughness_or_mixing_the_reflectivity_is_the_smooth_fresnel_one(selector):
    params = soil(selector=selector, h_r=0.0, q=0.0, t_deep=295.0)
    rough = engine._evaluate_microwave_soil(L_BAND, params, COSINES)
    smooth = engine._evaluate_microwave_soil_reflectivity(L_BAND, params, COSINES)
    np.testing.assert_array_equal(rough[:, 2:], smooth)
    # Roughness attenuates coherent reflection by exp(-H cos^N).
    params = soil(selector=selector, h_r=0.3, q=0.0, n_v=0.0, n_h=0.0, t_deep=295.0)
    rough = engine._evaluate_microwave_soil(L_BAND, params, COSINES)
    np.testing.assert_allclose(rough[:, 2:], math.exp(-0.3) * smooth, rtol=1e-6)


@pytest.mark.parametrize("selector, allow", [(0.0, False), (1.0, False), (2.0, True)])
def test_smooth_soil_reflectivity_has_equal_polarisations_at_nadir(selector, allow):
    out = engine._evaluate_microwave_soil_reflectivity(C_BAND, soil(selector=selector), [1.0, 0.5], allow)
    assert out[0, 0] == pytest.approx(out[0, 1], rel=1e-6)
    assert out[1, 0] > out[1, 1]  # away from nadir H reflects more than V
    assert 0.0 < out[1, 1] < 1.0


def test_lossless_dielectric_reflectivity_follows_snell_and_vanishes_at_brewster():
    # Dry wood has a real permittivity of 1.5 in this model.
    n = math.sqrt(1.5)
    angles = np.radians([0.0, 20.0, 50.0, 70.0])
    cos_i = np.cos(angles)
    cos_t = np.sqrt(1.0 - (np.sin(angles) / n) ** 2)
    out = engine._evaluate_microwave_trunk(L_BAND, trunk(moisture=0.0), cos_i)
    np.testing.assert_allclose(out[:, 2], ((cos_i - n * cos_t) / (cos_i + n * cos_t)) ** 2, atol=1e-6)
    np.testing.assert_allclose(out[:, 3], ((n * cos_i - cos_t) / (n * cos_i + cos_t)) ** 2, atol=1e-6)
    brewster = engine._evaluate_microwave_trunk(L_BAND, trunk(moisture=0.0), [1.0 / math.sqrt(2.5)])
    assert brewster[0, 3] < 1e-6 and brewster[0, 2] > 0.01


def test_wetter_soil_reflects_more():
    for selector, allow in [(0.0, False), (1.0, False), (2.0, True)]:
        nadir = [engine._evaluate_microwave_soil_reflectivity(C_BAND, soil(selector=selector, mv=mv), [1.0],
                                                              allow)[0, 0]
                 for mv in (0.0, 0.05, 0.15, 0.3, 0.45)]
        assert np.all(np.diff(nadir) > 0), (selector, nadir)


def reflectivity(selector, allow=True, frequency=C_BAND):
    return engine._evaluate_microwave_soil_reflectivity(frequency, soil(selector=selector), COSINES, allow)


@pytest.mark.parametrize("selector, same_as, allow", [
    (2.7, 2.0, True),    # truncated toward zero
    (1.9, 1.0, True),
    (-0.5, 0.0, True),
    (7.0, 1.0, True),    # any other value selects the Dobson-type model
    (-3e38, 1.0, True),  # huge selectors are compared without an integer conversion
    (2.0, 1.0, False),   # Hallikainen-type only where allowed
])
def test_model_selector(selector, same_as, allow):
    np.testing.assert_array_equal(reflectivity(selector, allow), reflectivity(same_as, allow))


def test_three_models_differ_and_passive_never_uses_the_hallikainen_model():
    assert not np.array_equal(reflectivity(0.0), reflectivity(1.0))
    assert not np.array_equal(reflectivity(1.0), reflectivity(2.0))
    passive = [engine._evaluate_microwave_soil(C_BAND, soil(selector=s), COSINES) for s in (1.0, 2.0)]
    np.testing.assert_array_equal(passive[0], passive[1])
    active = [engine._evaluate_microwave_soil(C_BAND, soil(selector=s), COSINES, True) for s in (1.0, 2.0, 2.7)]
    assert not np.array_equal(active[0], active[1])
    np.testing.assert_array_equal(active[1], active[2])


def test_hallikainen_coefficients_hold_above_their_table():
    np.testing.assert_array_equal(reflectivity(2.0, frequency=20e9), reflectivity(2.0, frequency=30e9))


def test_grazing_and_signed_cosines():
    a = engine._evaluate_microwave_soil(L_BAND, soil(), [0.0, 0.001, -0.001, -0.5, 0.5])
    np.testing.assert_array_equal(a[0], a[1])
    np.testing.assert_array_equal(a[1], a[2])
    np.testing.assert_array_equal(a[3], a[4])


def test_extra_soil_values_are_ignored():
    longer = np.append(soil(), 99.0)
    np.testing.assert_array_equal(engine._evaluate_microwave_soil(L_BAND, longer, COSINES),
                                  engine._evaluate_microwave_soil(L_BAND, soil(), COSINES))


@pytest.mark.parametrize("selector", [0.0, 1.0, 2.0])
def test_backscatter_polarisation_relations(selector):
    out = engine._evaluate_microwave_soil(C_BAND, soil(selector=selector, rms=0.01), COSINES[1:], active=True)
    hh, hv, vh, vv = out.T
    np.testing.assert_array_equal(hv, vh)  # reciprocity
    assert (hh <= vv).all() and (hv < hh).all() and (hv >= 0.0).all()
    assert np.all(np.diff(vv) < 0.0)  # falls with incidence angle
    smoother = engine._evaluate_microwave_soil(C_BAND, soil(selector=selector, rms=0.002), COSINES[1:], True)
    assert (smoother[:, 3] < vv).all()


def test_double_bounce_rough_ground_loses_its_coherent_part():
    kt, kg, ng = double_bounce_geometry(35.0)
    smooth = engine._evaluate_microwave_trunk_ground(L_BAND, soil(rms=0.0), trunk(), kt, kg, ng)
    rough = engine._evaluate_microwave_trunk_ground(L_BAND, soil(rms=0.01), trunk(), kt, kg, ng)
    k0 = 2 * math.pi * L_BAND / 2.998e8
    loss = math.exp(-(2 * k0 * 0.01 * math.cos(math.radians(35.0))) ** 2)
    np.testing.assert_allclose(rough, smooth * loss, rtol=1e-5)
    assert (smooth > 0.0).all()


def test_double_bounce_on_the_specular_cone_grows_with_trunk_length_squared():
    # On the specular cone the trunk scatters coherently along its whole length.
    kt, kg, ng = double_bounce_geometry(40.0)
    r = 0.1
    out = [engine._evaluate_microwave_trunk_ground(L_BAND, soil(), trunk(radius=r, length=length), kt, kg, ng)[0]
           for length in (4.0, 8.0)]
    sin_g, cos_g = math.sin(math.radians(40.0)), math.cos(math.radians(40.0))
    area = [2 * r * length * sin_g + 4 * r * r * cos_g for length in (4.0, 8.0)]
    np.testing.assert_allclose(out[1] / out[0], 4.0 * area[0] / area[1], rtol=1e-4)


@pytest.mark.parametrize("name", MODULES)
def test_trunk_backscatter_per_ray_grows_with_length_at_broadside_and_vanishes_along_the_axis(name):
    # At broadside the finite-length factor is 1: the cross-section grows as
    # L^2 and the area the trunk shows as L, so what each ray adds doubles
    # with the length; along the axis the amplitudes vanish.
    m = __import__(name)
    cosines = np.float32([0.0, 0.5, 1.0])
    short = m._evaluate_microwave_trunk(L_BAND, trunk(length=5.0), cosines, active=True)
    long = m._evaluate_microwave_trunk(L_BAND, trunk(length=10.0), cosines, active=True)
    assert short.shape == (3, 4) and short.dtype == np.float32
    np.testing.assert_allclose(long[0], 2 * short[0], rtol=1e-4)
    assert short[0, 0] > 0 and short[0, 3] > 0 and np.all(short[:, 1:3] == 0)
    np.testing.assert_array_equal(long[2], np.zeros(4, np.float32))
    # A tilted trunk is the same trunk seen from its own axis.
    tilted = m._evaluate_microwave_trunk(L_BAND, trunk(axis=(0.0, 0.6, 0.8)), cosines, active=True)
    np.testing.assert_allclose(tilted[:, 0] + tilted[:, 3], long[:, 0] + long[:, 3], rtol=1e-3, atol=1e-12)


def test_directions_along_the_trunk_give_no_double_bounce():
    down = np.array([[0.0, 0.0, -1.0]])
    side = np.array([[1.0, 0.0, 0.0]])
    up = np.array([[0.0, 0.0, 1.0]])
    for to_trunk, to_ground in [(down, side), (side, up)]:
        out = engine._evaluate_microwave_trunk_ground(L_BAND, soil(), trunk(), to_trunk, to_ground, up)
        assert out.tolist() == [[0.0, 0.0]]


def test_zero_soil_moisture_is_evaluated_in_every_model():
    for selector in (0.0, 1.0, 2.0):
        for active in (False, True):
            out = engine._evaluate_microwave_soil(L_BAND, soil(mv=0.0, selector=selector), COSINES, active)
            assert np.isfinite(out).all()


NAN = float("nan")
KT, KG, NG = double_bounce_geometry(40.0, 2)


def call(function, **changes):
    args = {
        "soil": dict(frequency=L_BAND, parameters=soil(), cosines=COSINES),
        "soil_reflectivity": dict(frequency=L_BAND, parameters=soil(), cosines=COSINES),
        "trunk": dict(frequency=L_BAND, parameters=trunk(), cosines=COSINES),
        "trunk_ground": dict(frequency=L_BAND, soil_parameters=soil(), trunk_parameters=trunk(),
                             directions_to_trunk=KT, directions_to_ground=KG, ground_normals=NG),
    }[function]
    args.update(changes)
    return getattr(engine, "_evaluate_microwave_" + function)(**args)


SOIL_MESSAGE = "soil parameters must be a 1D array with 12 values"
TRUNK_MESSAGE = "trunk parameters must be a 1D array with 7 values"
SHAPE_MESSAGE = "direction and normal arrays must all have shape (N, 3)"


@pytest.mark.parametrize("function, changes, message", [
    ("soil", dict(parameters=soil()[:11]), SOIL_MESSAGE),
    ("soil_reflectivity", dict(parameters=soil().reshape(3, 4)), SOIL_MESSAGE),
    ("trunk_ground", dict(soil_parameters=soil()[:11], trunk_parameters=trunk()[:6]), SOIL_MESSAGE),
    ("trunk", dict(parameters=trunk()[:6], cosines=[[1.0]]), TRUNK_MESSAGE),
    ("trunk_ground", dict(trunk_parameters=trunk()[:6], directions_to_trunk=KT[:, :2]), TRUNK_MESSAGE),
    ("soil", dict(cosines=[[1.0]]), "cosines must be a 1D array"),
    ("trunk", dict(cosines=0.5), "cosines must be a 1D array"),
    ("trunk_ground", dict(directions_to_trunk=KT[:, :2]), SHAPE_MESSAGE),
    ("trunk_ground", dict(ground_normals=NG[:1]), SHAPE_MESSAGE),
    ("trunk_ground", dict(directions_to_ground=KG.ravel()), SHAPE_MESSAGE),
    # Inputs the models cannot evaluate.
    ("soil", dict(parameters=soil(selector=NAN)), "soil parameters must be finite"),
    ("soil_reflectivity", dict(parameters=soil(sand=float("inf"))), "soil parameters must be finite"),
    ("trunk_ground", dict(soil_parameters=soil(rms=NAN)), "soil parameters must be finite"),
    ("soil", dict(parameters=soil(mv=-0.1)), "soil moisture must not be negative"),
    ("soil", dict(frequency=0.0), "microwave frequency must be finite and positive"),
    ("trunk", dict(frequency=NAN), "microwave frequency must be finite and positive"),
    ("trunk_ground", dict(frequency=-1.0), "microwave frequency must be finite and positive"),
    ("soil", dict(frequency=1e300), "microwave frequency must be finite and positive"),
    ("soil", dict(cosines=[0.5, NAN]), "cosines must be finite and within [-1, 1]"),
    ("trunk", dict(cosines=[1.5]), "cosines must be finite and within [-1, 1]"),
    ("trunk", dict(parameters=trunk(kelvin=NAN)), "trunk parameters must be finite"),
    ("trunk_ground", dict(trunk_parameters=trunk(axis=(0.0, NAN, 1.0))), "trunk parameters must be finite"),
    ("trunk_ground", dict(trunk_parameters=trunk(radius=0.0)), "trunk radius and length must be positive"),
    ("trunk_ground", dict(trunk_parameters=trunk(length=-1.0)), "trunk radius and length must be positive"),
    ("trunk_ground", dict(directions_to_ground=KG * NAN), "direction and normal arrays must be finite"),
    ("trunk_ground", dict(trunk_parameters=trunk(radius=1000.0), frequency=10e9),
     "trunk is too thick in wavelengths for the cylinder series"),
    ("trunk_ground", dict(trunk_parameters=trunk(radius=1e-12)),
     "microwave model has no finite result for these parameters"),
])
def test_bad_input_messages(function, changes, message):
    with pytest.raises(ValueError) as info:
        call(function, **changes)
    assert str(info.value) == message


def test_unused_parameters_may_hold_anything():
    # The smooth reflectivity reads neither roughness nor depth temperature; emission reads no trunk geometry.
    engine._evaluate_microwave_soil_reflectivity(L_BAND, soil(h_r=NAN, t_deep=NAN, rms=NAN), COSINES)
    engine._evaluate_microwave_trunk(L_BAND, trunk(radius=NAN, length=0.0), COSINES)
