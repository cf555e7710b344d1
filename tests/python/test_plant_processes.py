"""The element-level plant processes of _engine_cpu (leaf physiology solver,
static photosynthesis, absorbed PAR extraction), checked against the physics
computed here: photon energies from the exact SI constants, the Ball-Berry
stomatal law, Fick's law of CO2 diffusion and independent solves of the same
leaf biochemistry in double precision."""
import math

import numpy as np
import pytest

import _engine_cpu as cpu
from request_edits import edit

H, C, NA = 6.62607015e-34, 299792458.0, 6.02214076e23
IDENTITY_SHA = "0" * 64
T25 = 298.15
F32 = np.float32


def photons_per_joule(wavelength_nm):
    """umol photons per joule of light at one wavelength."""
    return wavelength_nm * 1e-9 / (H * C * NA) * 1e6


# --- requests -------------------------------------------------------------------------

def par_request(top, bottom=None, direct=None, wavelengths=(550.0,), sunlit=None, ids=None,
                active=(1,), driver=None):
    top = np.atleast_2d(np.asarray(top, np.float32))
    n, b = top.shape
    return {
        "absorbed_top": top,
        "absorbed_bottom": np.zeros_like(top) if bottom is None else np.asarray(bottom, np.float32),
        "absorbed_direct": np.zeros_like(top) if direct is None else np.asarray(direct, np.float32),
        "wavelengths": np.asarray(wavelengths, np.float32),
        "sunlit_fraction": np.full(n, 0.5, np.float32) if sunlit is None else np.asarray(sunlit, np.float32),
        "material_ids": np.zeros(n, np.int32) if ids is None else np.asarray(ids, np.int32),
        "material_active": np.asarray(active, np.uint8),
        "absorption_driver_fraction": (np.ones((len(active), b), np.float32) if driver is None
                                       else np.asarray(driver, np.float32)),
    }


SCOPE = dict(formulation=0, vcmax25=60.0, jmax25=0.0, rd25=1.2, ball_berry_slope=8.0, ball_berry_intercept=0.01,
             quantum_yield=0.01)
CAPACITY = dict(formulation=1, vcmax25=60.0, jmax25=110.0, rd25=1.2, ball_berry_slope=9.0,
                ball_berry_intercept=0.02, quantum_yield=0.01)


def photosynthesis_request(top, material=CAPACITY, temperature=T25, fluorescent=1, **kw):
    r = par_request(top, **kw)
    n = r["absorbed_top"].shape[0]
    m = r["material_active"].size
    r.update({
        "material_fluorescent": np.full(m, fluorescent, np.uint8),
        "formulation": np.full(m, material["formulation"], np.uint8),
        "temperature_sunlit": np.full(n, temperature, np.float32),
        "temperature_shaded": np.full(n, temperature, np.float32),
        "co2": 400.0, "relative_humidity": 0.6, "pressure": 101325.0, "oxygen": 209.0, "vapor_pressure": 1500.0,
        "max_iterations": 100, "tolerance": 1e-4,
    })
    for key in ("vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield"):
        r[key] = np.full(m, material[key], np.float32)
    return r


def physiology_request(apar, temperature=T25, co2=400.0, rh=0.6, **params):
    apar = np.asarray(apar, np.float32)
    if apar.ndim == 1:
        apar = apar[:, None]
    n = apar.shape[0]
    p = {k: v for k, v in CAPACITY.items() if k != "formulation"}
    p.update(params)
    r = {"apar": apar, "temperature": np.full(n, temperature, np.float32), "co2": np.full(n, co2, np.float32),
         "relative_humidity": np.full(n, rh, np.float32), "vpd": np.full(n, 1000.0, np.float32),
         "pressure": np.full(n, 101325.0, np.float32), "wind": np.full(n, 1.0, np.float32),
         "max_iterations": 200, "tolerance": 1e-4}
    for key, value in p.items():
        r[key] = np.full(n, value, np.float32)
    return r


def energy_inputs(n, sidedness=2.0):
    return {"dynamic_energy_balance": True, "absorbed_shortwave": np.full(n, 400.0, np.float32),
            "absorbed_longwave": np.full(n, 600.0, np.float32), "air_temperature": np.full(n, 298.0, np.float32),
            "vapor_pressure": np.full(n, 1500.0, np.float32), "emissivity": np.full(n, 0.97, np.float32),
            "sidedness": np.full(n, sidedness, np.float32), "leaf_width": np.full(n, 0.05, np.float32),
            "stomata_sides": np.full(n, 1.0, np.float32)}


@pytest.fixture
def scene():
    return cpu.EmbreeSceneManager()


# --- independent leaf models (float64, constants of the model) -----------------------

R, RT25 = 8.314, 2478.819


def peaked(k25, ha, hd, ds, t):
    return (k25 * math.exp((t - T25) * ha / (t * RT25)) * (1 + math.exp((T25 * ds - hd) / RT25))
            / (1 + math.exp((ds * t - hd) / (t * R))))


def capacity_assimilation(q, t, vcmax25, jmax25, rd25):
    """Net assimilation An(Ci) of the Farquhar-von Caemmerer-Berry leaf:
    the lesser of the Rubisco and light limits, less respiration."""
    vcmax = peaked(vcmax25, 65330, 150000, 490, t)
    jmax = peaked(jmax25, 43540, 150000, 490, t)
    d, e = t - T25, t * RT25
    rd = rd25 * math.exp(d * 46390 / e)
    gamma = 42.7 * math.exp(d * 37830 / e)
    ko = 278.4 * math.exp(d * 36380 / e)
    kc = 404.9 * math.exp(d * 79430 / e)
    u = 0.3 * q
    j = (u + jmax - math.sqrt(max(0.0, (u + jmax) ** 2 - 4 * 0.7 * u * jmax))) / (2 * 0.7)
    return lambda ci: min((ci - gamma) * vcmax / (ci + (209 / ko + 1) * kc),
                          0.25 * j * (ci - gamma) / (ci + 2 * gamma)) - rd


def capacity_an(q, t, ca, rh, vcmax25, jmax25, rd25, m, g0):
    """Farquhar-von Caemmerer-Berry with Ball-Berry closure by plain fixed-point iteration on Ci."""
    an = capacity_assimilation(q, t, vcmax25, jmax25, rd25)
    ci = 0.7 * ca
    for _ in range(10000):
        a = an(ci)
        gs = g0 + m * max(a, 0.0) * rh / ca
        nxt = min(ca, max(10.0, ca - 1.6 * max(a, 0.0) / gs))
        if abs(nxt - ci) < 1e-10:
            return a
        ci = nxt
    raise AssertionError("reference fixed point did not settle")


def capacity_ci(q, t, ca, rh, vcmax25, jmax25, rd25, m, g0):
    """The same leaf's Ci fixed point, by bisection: the closure
    f(Ci) = Ca - 1.6 An / gs falls with Ci, so f(Ci) - Ci has one root."""
    an = capacity_assimilation(q, t, vcmax25, jmax25, rd25)

    def closure(ci):
        a = max(an(ci), 0.0)
        return min(ca, max(10.0, ca - 1.6 * a / (g0 + m * a * rh / ca)))

    lo, hi = 10.0, ca
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if closure(mid) > mid else (lo, mid)
    return 0.5 * (lo + hi)


# Rubisco-limited leaves at 317.2 K in 427 ppm CO2 with Vcmax 80 and Jmax 141,
# whose Ci iteration falls into a two-value cycle 2 to 4 float32 steps wide
# (408.79294 <-> 408.79306 at 79 % humidity): no tolerance below its width is
# ever met by a step, whatever the iteration budget.
CYCLING_HUMIDITY = (0.4, 0.7, 0.79, 0.85)


def cycling_request(max_iterations):
    r = physiology_request(np.full(len(CYCLING_HUMIDITY), 500.0), temperature=317.2, co2=427.0, vcmax25=80.0,
                           jmax25=141.0)
    r["relative_humidity"] = np.asarray(CYCLING_HUMIDITY, np.float32)
    return dict(r, tolerance=1e-7, max_iterations=max_iterations)


def scope_solution(q, t, ca, p, oxygen, vp, vcmax25, rd25, m, g0):
    """Collatz-type co-limited biochemistry with Ball-Berry closure; Ci root by bisection."""
    tc, tf = t - 273.15, 1 - T25 / t

    def deact(ds, hd):
        return (1 + math.exp((T25 * ds - hd) / RT25)) / (1 + math.exp((t * ds - hd) / (t * R)))

    ppm2bar = p * 1e-11
    cs, o2 = ca * ppm2bar, oxygen * 1e-3 * p * 1e-5
    vcmax = vcmax25 * math.exp(65330 / RT25 * tf) * deact(485, 149250)
    rd = rd25 * math.exp(46390 / RT25 * tf) * deact(490, 150650)
    gamma = 0.5 * o2 / 2444 * math.exp(37830 / RT25 * tf)
    km = (o2 / (0.279 * math.exp(36380 / RT25 * tf)) + 1) * 4.05e-4 * math.exp(79430 / RT25 * tf)
    rh = min(1.0, vp / (610.7 * 10 ** (7.5 * tc / (tc + 237.3))))
    kd = max(0.8738, 0.0301 * tc + 0.0773)
    je = 0.5 * 4 / (0.05 + kd + 4) * q

    def an(ci):
        vc = vcmax * (ci - gamma) / (ci + km)
        ve = je * 0.2 * (ci - gamma) / (ci + 2 * gamma)
        vs = 0.5 * vcmax
        vcs = (ve + vc - math.sqrt(max(0.0, (ve + vc) ** 2 - 3.2 * ve * vc))) / 1.6  # smaller root, theta 0.8
        v = (vcs + vs - math.sqrt(max(0.0, (vcs + vs) ** 2 - 3.92 * vs * vcs))) / 1.96
        return v - rd

    def residual(ci):
        a = an(ci)
        gs = max(g0, g0 + m * a * rh * ppm2bar / cs)
        return max(0.3 * cs, cs - 1.6 * a * ppm2bar / gs) - ci

    lo, hi = 0.3 * cs, 3 * cs
    assert residual(lo) > 0 > residual(hi)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if residual(mid) > 0 else (lo, mid)
    ci = 0.5 * (lo + hi)
    # The engine's search accepts |Ci' - Ci| <= 1e-7 bar; the An that Ci range allows:
    band = sorted((an(ci - 1e-7), an(ci + 1e-7)))
    return an(ci), rh, band


# --- absorbed PAR ----------------------------------------------------------------------

def test_par_photon_conversion_counts_both_band_edges(scene):
    wavelengths = [399.9, 400.0, 550.0, 700.0, 700.1]
    r = par_request(np.ones((1, 5)), wavelengths=wavelengths, sunlit=[0.3])
    out = cpu.extract_absorbed_par_cpu(scene, r)
    p = out["payload"]
    expected = sum(photons_per_joule(w) for w in (400.0, 550.0, 700.0))
    assert expected == pytest.approx(13.7929, abs=5e-5)
    assert list(p) == ["apar", "apar_total", "apar_sunlit", "apar_shaded", "apar_total_sunlit", "apar_total_shaded"]
    for key in p:
        assert p[key].dtype == np.float32 and p[key].shape == (1,)
    np.testing.assert_allclose(p["apar"], expected, rtol=2e-7)
    np.testing.assert_allclose(p["apar_total"], expected, rtol=2e-7)
    assert out["_execution"] == {"backend": "embree", "workflow": "absorbed_par_extraction",
                                 "executor": "embree.cpu.absorbed_par_extraction", "native": True}


def test_sunlit_and_shaded_shares_average_back_to_the_mean(scene):
    rng = np.random.default_rng(7)
    n, wavelengths = 6, [450.0, 550.0, 650.0, 750.0]
    top = rng.uniform(1, 5, (n, 4))
    bottom = rng.uniform(0, 1, (n, 4))
    direct = rng.uniform(0, 1, (n, 4))  # well below top + bottom: nothing is clamped at 0
    sunlit = np.array([0.0, 0.2, 0.5, 0.7, 1.0, 0.35])
    driver = [[0.9, 0.8, 0.7, 0.5], [0.0, 0.0, 0.0, 0.0]]
    ids = [0, 0, 0, 0, 0, 1]
    r = par_request(top, bottom, direct, wavelengths, sunlit, ids, active=(1, 1), driver=driver)
    p = cpu.extract_absorbed_par_cpu(scene, r)["payload"]
    for mean, lit, shade in (("apar", "apar_sunlit", "apar_shaded"),
                             ("apar_total", "apar_total_sunlit", "apar_total_shaded")):
        np.testing.assert_allclose(sunlit * p[lit] + (1 - sunlit) * p[shade], p[mean], rtol=1e-5)
    # The direct beam adds to the sunlit part only; driver fraction 0 drives nothing.
    f = np.array([photons_per_joule(w) for w in wavelengths[:3]] + [0.0])
    np.testing.assert_allclose(p["apar_total_sunlit"] - p["apar_total_shaded"], direct @ f, rtol=1e-5)
    for key in ("apar", "apar_sunlit", "apar_shaded"):
        assert p[key][5] == 0.0
    assert p["apar_total"][5] > 0.0


def test_unsolved_elements_and_the_selection(scene):
    top = np.full((4, 1), 2.0)
    r = par_request(top, wavelengths=[500.0], ids=[-1, 1, 0, 0], active=(1, 0), sunlit=[0.0] * 4)
    r["absorption_driver_fraction"] = np.full((2, 1), 0.5, np.float32)
    r["selected_absorbed_top"] = np.full((4, 1), 1.5, np.float32)
    r["selected_absorbed_bottom"] = np.zeros((4, 1), np.float32)
    r["selected_absorbed_direct"] = np.zeros((4, 1), np.float32)
    r["absorption_partition_valid"] = np.array([1, 1, 1, 0], np.uint8)
    p = cpu.extract_absorbed_par_cpu(scene, r)["payload"]
    f = photons_per_joule(500.0)
    for key in p:  # no material, inactive material: six zeros
        assert p[key][0] == 0.0 and p[key][1] == 0.0
    np.testing.assert_allclose(p["apar"][2:], [1.5 * f, 0.5 * 2.0 * f], rtol=1e-6)  # selected / driver table
    np.testing.assert_allclose(p["apar_total"][2:], 2.0 * f, rtol=1e-6)
    # Empty arrays of shape (0,) for all four mean "no selection".
    for key in ("selected_absorbed_top", "selected_absorbed_bottom", "selected_absorbed_direct",
                "absorption_partition_valid"):
        r[key] = np.zeros(0, np.uint8 if key == "absorption_partition_valid" else np.float32)
    p = cpu.extract_absorbed_par_cpu(scene, r)["payload"]
    np.testing.assert_allclose(p["apar"][2:], 0.5 * 2.0 * f, rtol=1e-6)


# --- leaf physiology solver (capacity formulation) -------------------------------------

def test_dark_capacity_leaf_respires_with_open_stomata_at_ambient_co2(scene):
    r = physiology_request(np.zeros((3, 2)), co2=400.0, rd25=1.2, ball_berry_intercept=0.02)
    r["co2"] = np.array([300.0, 400.0, 800.0], np.float32)
    out = cpu.solve_physiology_cpu(scene, r)
    p = out["payload"]
    assert list(p) == ["an", "gs", "ci", "phi_f", "converged"]
    np.testing.assert_allclose(p["an"], -1.2, rtol=1e-6)
    np.testing.assert_allclose(p["gs"], 0.02, rtol=1e-6)
    np.testing.assert_allclose(p["ci"], r["co2"], rtol=1e-6)
    assert p["converged"].tolist() == [1, 1, 1]
    assert out["_execution"] == {"backend": "embree", "workflow": "physiology_solver",
                                 "executor": "embree.cpu.physiology_solver", "native": True}


@pytest.mark.parametrize("temperature, rh", [(T25, 0.6), (291.0, 0.3), (305.0, 0.9)])
def test_lit_capacity_leaves_obey_ball_berry_and_fick(scene, temperature, rh):
    q = np.array([50.0, 150.0, 400.0, 800.0, 1500.0, 2000.0])
    # The APAR of an element is the sum of its bands.
    r = physiology_request(np.stack([q * 0.25, q * 0.75], axis=1), temperature=temperature, rh=rh)
    p = cpu.solve_physiology_cpu(scene, r)["payload"]
    assert p["converged"].all()
    an, gs, ci = (p[k].astype(np.float64) for k in ("an", "gs", "ci"))
    ca, m, g0 = 400.0, CAPACITY["ball_berry_slope"], CAPACITY["ball_berry_intercept"]
    assert (an > 0).all()
    np.testing.assert_allclose(gs, g0 + m * an * rh / ca, rtol=1e-5)
    # Fick's law, to within the solver's Ci tolerance.
    np.testing.assert_allclose(ci, ca - 1.6 * an / gs, atol=2e-3)
    expected = [capacity_an(x, temperature, ca, rh, CAPACITY["vcmax25"], CAPACITY["jmax25"], CAPACITY["rd25"], m, g0)
                for x in q]
    np.testing.assert_allclose(an, expected, rtol=1e-4)
    # Assimilation rises with light and saturates.
    slope = np.diff(an) / np.diff(q)
    assert (slope >= 0).all() and slope[0] > 0
    assert slope[-1] < 0.1 * slope[0]


@pytest.mark.parametrize("iterations", [200, 400, 1000])
def test_a_co2_iteration_that_ends_in_a_rounding_cycle_has_converged(scene, iterations):
    # The cycle's two values bracket the fixed point: the answer is the
    # double-precision fixed point to float rounding, and it has converged.
    p = cpu.solve_physiology_cpu(scene, cycling_request(iterations))["payload"]
    assert p["converged"].tolist() == [1, 1, 1, 1]
    expected = [capacity_ci(500.0, float(F32(317.2)), 427.0, float(F32(rh)), 80.0, 141.0, CAPACITY["rd25"],
                            CAPACITY["ball_berry_slope"], CAPACITY["ball_berry_intercept"]) for rh in CYCLING_HUMIDITY]
    np.testing.assert_allclose(p["ci"], expected, rtol=3e-6)


def test_energy_balance_mode_closes_the_leaf_budget(scene):
    r = physiology_request(np.full(4, 800.0))
    r.update(energy_inputs(4))
    r["wind"] = np.array([0.5, 1.0, 3.0, 6.0], np.float32)
    p = cpu.solve_physiology_cpu(scene, r)["payload"]
    assert list(p) == ["an", "gs", "ci", "phi_f", "converged", "temperature", "net_radiation", "sensible_heat",
                       "latent_heat"]
    assert p["converged"].all()
    # Net radiation at the solved temperature from Stefan-Boltzmann, and the budget closes.
    sigma = 5.670374419e-8
    t = p["temperature"].astype(np.float64)
    np.testing.assert_allclose(p["net_radiation"], 1000.0 - 0.97 * 2.0 * sigma * t ** 4, rtol=1e-5)
    residual = p["net_radiation"] - p["sensible_heat"] - p["latent_heat"]
    assert np.abs(residual).max() < 0.05 * np.abs(p["net_radiation"]).max()


# --- static photosynthesis ---------------------------------------------------------------

def test_dark_scope_leaf_carries_the_sign_of_its_respiration(scene):
    r = photosynthesis_request(np.zeros((2, 1)), material=SCOPE)
    out = cpu.execute_photosynthesis_process_static_cpu(scene, r)
    p = out["payload"]
    assert "ci" not in p and len(p) == 20
    np.testing.assert_allclose(p["an"], -SCOPE["rd25"], rtol=1e-5)
    # Ci above ambient: gs from Fick's law with the negative An is g0 again.
    np.testing.assert_allclose(p["gs"], SCOPE["ball_berry_intercept"], rtol=1e-4)
    assert p["converged"].tolist() == [1, 1]
    assert p["formulation"].tolist() == [0, 0]
    assert p["fingerprint_schema_version"] == 2
    assert out["_execution"]["executor"] == "embree.cpu.photosynthesis_process_static"
    assert out["_execution"]["workflow"] == "photosynthesis_process_static"


@pytest.mark.parametrize("temperature, vapor_pressure", [(T25, 1500.0), (293.0, 900.0), (303.0, 3000.0)])
def test_lit_scope_leaves_obey_ball_berry_and_match_an_independent_solve(scene, temperature, vapor_pressure):
    energies = np.array([10.0, 40.0, 100.0, 250.0])  # W m-2 at 550 nm
    r = photosynthesis_request(energies[:, None], material=SCOPE, temperature=temperature, sunlit=[1.0] * 4)
    r["vapor_pressure"] = vapor_pressure
    p = cpu.execute_photosynthesis_process_static_cpu(scene, r)["payload"]
    assert p["converged"].all()
    np.testing.assert_allclose(p["apar"], energies * photons_per_joule(550.0), rtol=1e-6)
    an, gs = p["an"].astype(np.float64), p["gs"].astype(np.float64)
    m, g0 = SCOPE["ball_berry_slope"], SCOPE["ball_berry_intercept"]
    for k, q in enumerate(p["apar"].astype(np.float64)):
        expected, rh, (low, high) = scope_solution(q, temperature, 400.0, 101325.0, 209.0, vapor_pressure,
                                                   SCOPE["vcmax25"], SCOPE["rd25"], m, g0)
        # Within the An range of the search's Ci acceptance, and single-precision rounding.
        slack = 1e-4 * abs(expected)
        assert low - slack <= an[k] <= high + slack
        assert high - low < 2e-3 * abs(expected)
        assert gs[k] == pytest.approx(g0 + m * max(an[k], 0.0) * rh / 400.0, rel=1e-3)
    assert (np.diff(an) > 0).all()


def test_static_elements_mix_sunlit_and_shaded_parts(scene):
    top = np.full((4, 1), 60.0)
    direct = np.full((4, 1), 50.0)
    r = photosynthesis_request(top, direct=direct, sunlit=[0.0, 0.4, 1.0, 0.4], ids=[0, 0, 0, -1],
                               active=(1,))
    r["temperature_sunlit"] = np.full(4, 303.0, np.float32)
    p = cpu.execute_photosynthesis_process_static_cpu(scene, r)["payload"]
    s = r["sunlit_fraction"]
    np.testing.assert_allclose(p["an"][:3], (s * p["an_sunlit"] + (1 - s) * p["an_shaded"])[:3], rtol=1e-6)
    np.testing.assert_allclose(p["temperature"], s * 303.0 + (1 - s) * T25, rtol=1e-6)
    assert p["an"][0] == p["an_shaded"][0] and p["an"][2] == p["an_sunlit"][2]
    # The unsolved element keeps its temperatures but nothing else.
    assert p["active_mask"].tolist() == [1, 1, 1, 0]
    assert p["formulation"].tolist() == [1, 1, 1, 255]
    assert p["an"][3] == 0 and p["gs"][3] == 0 and p["apar"][3] == 0 and p["temperature_sunlit"][3] == 303.0
    # Fingerprints identify the environment and formulation, not the spectra.
    fp = p["environment_fingerprint"]
    assert fp.dtype == np.uint64 and fp[0] == fp[1] == fp[2] != fp[3]
    r["relative_humidity"] = 0.5
    fp2 = cpu.execute_photosynthesis_process_static_cpu(scene, r)["payload"]["environment_fingerprint"]
    assert not set(fp.tolist()) & set(fp2.tolist())


def test_non_fluorescent_material_has_no_fluorescence(scene):
    r = photosynthesis_request(np.full((1, 1), 80.0), fluorescent=0)
    p = cpu.execute_photosynthesis_process_static_cpu(scene, r)["payload"]
    assert p["phi_f"][0] == 0.0 and p["an"][0] > 0.0


def test_field_program_gate_of_the_mesh_processes(scene):
    r = par_request(np.ones((1, 1)))
    # A scene without materials derives the models mask "none" (8).
    scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 8, 1, False, 1,
                                         IDENTITY_SHA)
    ex = cpu.extract_absorbed_par_cpu(scene, r)["_execution"]
    assert ex["field_program_key"] == "embree:optical_surface:mesh:constant:2500:v1"
    assert ex["field_program_requirements"] == IDENTITY_SHA
    assert len(ex["field_program_source_sha256"]) == 64
    scene.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 2, 1, False, 1,
                                         IDENTITY_SHA)
    for run, request in ((cpu.extract_absorbed_par_cpu, r),
                         (cpu.execute_photosynthesis_process_static_cpu, photosynthesis_request(np.ones((1, 1))))):
        with pytest.raises(RuntimeError,
                           match=r"^Field program requirement mismatch: .*No fallback was performed\. models: .*\.$"):
            run(scene, request)


# --- malformed requests --------------------------------------------------------------------

PHYS = physiology_request(np.full((4, 2), 100.0))
PHYS_EB = edit(PHYS, **energy_inputs(4))


@pytest.mark.parametrize("request_, error, message", [
    (edit(PHYS, apar=np.ones(4, np.float32)), ValueError, "apar must have shape [element, band]"),
    (edit(PHYS, temperature=np.full(3, T25, np.float32)), ValueError,
     "temperature must have shape [element] matching apar"),
    (edit(PHYS, co2=np.full((4, 1), 400.0)), ValueError, "physiology element inputs must be rank one"),
    (edit(PHYS, co2=np.full(3, 400.0)), ValueError, "co2 buffer length mismatch"),
    (physiology_request(np.zeros((0, 3))), ValueError, "n_elements must be positive"),
    (edit(PHYS, max_iterations=0, apar=np.ones((4, 1)), co2=np.ones(3)), ValueError,
     "max_iterations must be positive"),
    (edit(PHYS, tolerance=float("nan")), ValueError, "tolerance must be finite and positive"),
    (edit(PHYS, rd25=np.array([1, 1, np.inf, 1])), ValueError, "rd25 contains a non-finite value"),
    (edit(PHYS, apar=-np.ones((4, 2))), ValueError, "apar cannot be negative"),
    # A value outside its physical range is named with its element and the range.
    (edit(PHYS, relative_humidity=np.array([0.5, 0.5, 1.5, 0.5])), ValueError,
     "physiology input is outside its physical domain: relative_humidity[2] = 1.5 (must be in [0, 1])"),
    (edit(PHYS, quantum_yield=np.array([0.3, 1.0000001, 0.3, 0.3])), ValueError,
     "physiology input is outside its physical domain: quantum_yield[1] = 1.0000001 (must be in [0, 1])"),
    (edit(PHYS, temperature=np.array([T25, T25, T25, 0.0])), ValueError,
     "physiology input is outside its physical domain: temperature[3] = 0 (must be > 0)"),
    (edit(PHYS, tolerance=None), KeyError, "tolerance"),
    (edit(PHYS, max_iterations=10.0), RuntimeError, "Unable to cast Python instance of type"),
    (edit(PHYS_EB, leaf_width=None), KeyError, "leaf_width"),
    (edit(PHYS_EB, emissivity=np.zeros(4)), ValueError,
     "dynamic physiology input is outside its physical domain: emissivity[0] = 0 (must be in (0, 1])"),
    (edit(PHYS_EB, sidedness=np.full(4, 0.5)), ValueError,
     "dynamic physiology input is outside its physical domain: sidedness[0] = 0.5 (must be in [1, 2])"),
    (edit(PHYS_EB, sidedness=np.full(4, 2.5)), ValueError,
     "dynamic physiology input is outside its physical domain: sidedness[0] = 2.5 (must be in [1, 2])"),
    # The solver runs the capacity formulation for every element: jmax25 0 would silently give An = -Rd.
    (edit(PHYS, jmax25=np.array([110.0, 0.0, 110.0, 110.0])), ValueError, "physiology jmax25 must be positive"),
])
def test_malformed_physiology_requests(scene, request_, error, message):
    with pytest.raises(error) as info:
        cpu.solve_physiology_cpu(scene, request_)
    assert message in str(info.value)


def test_physiology_request_edges_that_pass(scene):
    for sidedness in (1.0, 2.0):
        assert cpu.solve_physiology_cpu(scene, edit(PHYS_EB, sidedness=np.full(4, sidedness)))["payload"]
    # With the energy balance off its inputs are not read; float64 and int inputs are cast.
    r = edit(PHYS, dynamic_energy_balance=False, co2=[400, 400, 400, 400], rd25=np.full(4, 1.2, np.float64))
    assert len(cpu.solve_physiology_cpu(scene, r)["payload"]) == 5
    assert cpu.solve_physiology_cpu(scene=scene, request=PHYS)["payload"]["converged"].all()
    with pytest.raises(TypeError):
        cpu.solve_physiology_cpu(None, PHYS)
    with pytest.raises(TypeError):
        cpu.solve_physiology_cpu(scene, list(PHYS.items()))


STATIC = photosynthesis_request(np.full((3, 2), 10.0), wavelengths=(500.0, 600.0), active=(1, 1))
SCOPE_STATIC = photosynthesis_request(np.full((3, 2), 10.0), material=SCOPE, wavelengths=(500.0, 600.0))
SELECTION = dict(selected_absorbed_top=np.full((3, 2), 10.0, np.float32),
                 selected_absorbed_bottom=np.zeros((3, 2), np.float32),
                 selected_absorbed_direct=np.zeros((3, 2), np.float32),
                 absorption_partition_valid=np.ones(3, np.uint8))
SEL_TOL = np.float32(10.0) + np.float32(2e-5) * np.float32(10.0)


@pytest.mark.parametrize("request_, message", [
    (edit(STATIC, absorbed_bottom=np.zeros((3, 3))), "absorbed spectra must share shape [element, band]"),
    (edit(STATIC, absorption_driver_fraction=np.ones((3, 2))),
     "absorption_driver_fraction must have shape [material, band]"),
    (edit(STATIC, absorption_partition_valid=np.ones(3, np.uint8)),
     "selected absorbed spectra must share [element, band] shape and absorption_partition_valid must have "
     "[element] shape"),
    (edit(STATIC, formulation=np.ones(2, np.int64)), "formulation must be a contiguous one-dimensional uint8 array"),
    (edit(STATIC, formulation=np.ones(4, np.uint8)[::2]),
     "formulation must be a contiguous one-dimensional uint8 array"),
    (edit(STATIC, formulation=np.ones(3, np.uint8)), "formulation must be a contiguous one-dimensional uint8 array"),
    (edit(STATIC, temperature_sunlit=np.full(2, T25)), "element_temperature buffer length mismatch"),
    (edit(STATIC, jmax25=np.full(3, 100.0)), "jmax25 buffer length mismatch"),
    (edit(STATIC, pressure=0.0), "photosynthesis pressure must be finite and positive"),
    (edit(STATIC, oxygen=float("inf")), "photosynthesis oxygen must be finite and positive"),
    (edit(STATIC, vapor_pressure=-1.0), "photosynthesis vapor_pressure must be finite and positive"),
    (edit(STATIC, relative_humidity=1.01), "photosynthesis scalar input is outside its physical domain"),
    (edit(STATIC, absorbed_direct=-np.ones((3, 2))), "photosynthesis absorbed spectra cannot be negative"),
    (edit(STATIC, **dict(SELECTION, selected_absorbed_top=np.full((3, 2), 10.01, np.float32))),
     "photosynthesis selected absorption is outside total absorbed energy"),
    (edit(STATIC, **dict(SELECTION, absorption_partition_valid=np.full(3, 2, np.uint8))),
     "absorption_partition_valid must be boolean"),
    (edit(STATIC, absorption_driver_fraction=np.full((2, 2), 1.5)), "absorption_driver_fraction must be in [0, 1]"),
    (edit(STATIC, material_ids=np.array([0, 2, 0])), "photosynthesis element input is outside its domain"),
    (edit(STATIC, formulation=np.array([1, 2], np.uint8)), "photosynthesis formulation enum is outside its domain"),
    (edit(STATIC, quantum_yield=np.array([0.01, 1.5])), "photosynthesis material input is outside its domain"),
    (edit(STATIC, jmax25=np.array([110.0, 0.0])), "photosynthesis formulation capacity is inconsistent"),
    (edit(SCOPE_STATIC, jmax25=np.array([5.0])), "photosynthesis formulation capacity is inconsistent"),
    (edit(SCOPE_STATIC, max_iterations=101), "photosynthesis Scope input is outside its domain"),
    (edit(SCOPE_STATIC, ball_berry_intercept=np.zeros(1)), "photosynthesis Scope input is outside its domain"),
])
def test_malformed_static_photosynthesis_requests(scene, request_, message):
    with pytest.raises(ValueError) as info:
        cpu.execute_photosynthesis_process_static_cpu(scene, request_)
    assert str(info.value) == message


def test_static_photosynthesis_request_edges_that_pass(scene):
    passing = [
        edit(SCOPE_STATIC, max_iterations=100),
        edit(SCOPE_STATIC, material_active=np.zeros(1, np.uint8), jmax25=np.full(1, 5.0)),  # inactive: not checked
        edit(STATIC, material_active=np.array([1.0, 0.0])),  # cast to uint8
        edit(STATIC, material_ids=np.array([-1, 1, 0])),
        edit(STATIC, relative_humidity=0.0), edit(STATIC, relative_humidity=1.0),
        edit(STATIC, **dict(SELECTION, selected_absorbed_top=np.full((3, 2), SEL_TOL, np.float32))),
    ]
    for r in passing:
        assert len(cpu.execute_photosynthesis_process_static_cpu(scene, r)["payload"]) == 20
    with pytest.raises(KeyError):
        cpu.execute_photosynthesis_process_static_cpu(scene, edit(STATIC, quantum_yield=None))


PAR = par_request(np.full((2, 3), 1.0), wavelengths=(450.0, 550.0, 650.0), active=(1, 0))


@pytest.mark.parametrize("request_, message", [
    (edit(PAR, absorbed_top=np.ones(6)), "absorbed spectra must share shape [element, band]"),
    (edit(PAR, absorption_driver_fraction=np.ones((3, 3))), "absorption_driver_fraction must have shape [material, band]"),
    (edit(PAR, selected_absorbed_top=np.ones((2, 3))),
     "selected absorbed spectra must share [element, band] shape and absorption_partition_valid must have "
     "[element] shape"),
    (edit(PAR, wavelengths=np.ones(2)), "wavelengths buffer length mismatch"),
    (edit(PAR, sunlit_fraction=np.ones(3)), "sunlit_fraction buffer length mismatch"),
    (edit(PAR, absorbed_top=np.array([[1, 1, np.nan], [1, 1, 1]])), "absorbed_top contains a non-finite value"),
    (edit(PAR, absorbed_bottom=-np.ones((2, 3))), "absorbed PAR spectra cannot be negative"),
    (edit(PAR, selected_absorbed_top=np.full((2, 3), 2.0), selected_absorbed_bottom=np.zeros((2, 3)),
          selected_absorbed_direct=np.zeros((2, 3)), absorption_partition_valid=np.ones(2)),
     "selected absorbed PAR spectra are outside total absorbed energy"),
    (edit(PAR, absorption_driver_fraction=-np.ones((2, 3))), "absorption_driver_fraction must be in [0, 1]"),
    (edit(PAR, sunlit_fraction=np.array([0.5, 1.5])), "absorbed PAR element input is outside its domain"),
    (edit(PAR, material_ids=np.array([0, 2])), "absorbed PAR element input is outside its domain"),
    (edit(PAR, material_active=np.array([1, 3])), "absorbed PAR material activity must be boolean"),
])
def test_malformed_absorbed_par_requests(scene, request_, message):
    with pytest.raises(ValueError) as info:
        cpu.extract_absorbed_par_cpu(scene, request_)
    assert str(info.value) == message
