// One leaf-area sample of the Turbid energy-balance stage in the common
// subset of C++ and GLSL: what its faces absorb of the traced longwave, a
// damped step of its sunlit and shaded leaf, the fluxes at the temperatures
// reached, and what its owner's leaves radiate. The host stage and the
// device stages run this text, over the leaf model of leaf_physiology.glsl
// (included first), so a sample takes the same steps everywhere.
#ifndef VORN_SUBSET_TURBID_ENERGY_BALANCE_SAMPLE_GLSL
#define VORN_SUBSET_TURBID_ENERGY_BALANCE_SAMPLE_GLSL

// 1 / pi as a float, and the default emissivity of leaves no owner sets.
VORN_CONST double kTurbidInvPi = double(0.31830987334251404);
VORN_CONST float kTurbidDefaultEmissivity = 0.98f;

// What a leaf at air temperature radiates per unit T^4 where no owner sets
// its instance: the default emissivity times sigma, 0.98 x 5.670374419e-8,
// by its words (no float holds it).
VORN_FN double turbid_default_exitance_coefficient() { return VORN_DOUBLE_WORDS(0x3e6dd56fu, 0xebf6049fu); }

// An owner's leaf as the energy balance reads it.
struct TurbidEnergyBalanceLeaf {
    float emissivity;
    float sidedness;
    float sensible_derivative;  // W m^-2 K^-1
    float latent_coefficient;   // W m^-2 Pa^-1
    float ground_heat;          // W m^-2
    float ground_heat_fraction;
};

// The request's air and Newton settings every leaf solve reads.
struct TurbidEnergyBalanceAir {
    float air_temperature;
    float vapor_pressure;
    int32_t newton_max_iterations;
    float newton_tolerance;
};

VORN_FN LeafEnergyBalanceInput turbid_leaf_energy_input(TurbidEnergyBalanceLeaf o, TurbidEnergyBalanceAir air,
                                                        float temperature, float shortwave, float longwave) {
    LeafEnergyBalanceInput b;
    b.temperature = temperature;
    b.absorbed_shortwave = shortwave;
    b.absorbed_longwave = longwave;
    b.air_temperature = air.air_temperature;
    b.vapor_pressure = air.vapor_pressure;
    b.emissivity = o.emissivity;
    b.sidedness = o.sidedness;
    b.sensible_derivative = o.sensible_derivative;
    b.latent_coefficient = o.latent_coefficient;
    b.ground_heat = o.ground_heat;
    b.max_iterations = air.newton_max_iterations;
    b.tolerance = air.newton_tolerance;
    b.ground_heat_fraction = o.ground_heat_fraction;
    return b;
}

// Kirchhoff: a face absorbs its irradiance times the emissivity, and the
// back face only as far as the leaf radiates from it.
VORN_FN float turbid_absorbed_longwave(TurbidEnergyBalanceLeaf o, float top, float bottom) {
    VORN_PRECISE const float absorbed = o.emissivity * (top + (o.sidedness - 1.0f) * bottom);
    return absorbed;
}

// Emitted longwave (eps s sigma T^4), sensible and latent heat of a leaf at
// `temperature` under `longwave`.
struct TurbidLeafTerms {
    float emitted;
    float sensible;
    float latent;
};
VORN_FN TurbidLeafTerms turbid_leaf_terms(TurbidEnergyBalanceLeaf o, TurbidEnergyBalanceAir air, float temperature,
                                          float longwave) {
    const LeafEnergyBalanceOutput balance = make_leaf_energy_balance_output(
        turbid_leaf_energy_input(o, air, temperature, 0.0f, longwave), temperature, false);
    TurbidLeafTerms t;
    t.emitted = balance.emitted_longwave;
    t.sensible = balance.sensible_heat;
    t.latent = balance.latent_heat;
    return t;
}

// A damped step of both leaves of a sample from their current temperatures.
struct TurbidEnergyBalanceSampleStep {
    float sunlit;
    float shaded;
    float change;  // the larger of the two moves
    bool solved;   // both Newton solves converged
};
VORN_FN TurbidEnergyBalanceSampleStep turbid_energy_balance_step(TurbidEnergyBalanceLeaf o,
                                                                 TurbidEnergyBalanceAir air, float damping,
                                                                 float sunlit, float shaded, float sunlit_shortwave,
                                                                 float shaded_shortwave, float longwave) {
    const LeafEnergyBalanceOutput a =
        solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, sunlit, sunlit_shortwave, longwave));
    const LeafEnergyBalanceOutput b =
        solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, shaded, shaded_shortwave, longwave));
    TurbidEnergyBalanceSampleStep s;
    VORN_PRECISE const float next_sunlit = (1.0f - damping) * sunlit + damping * a.temperature;
    VORN_PRECISE const float next_shaded = (1.0f - damping) * shaded + damping * b.temperature;
    s.sunlit = next_sunlit;
    s.shaded = next_shaded;
    const float moved_shaded = VORN_FABS(s.shaded - shaded);
    const float moved_sunlit = VORN_FABS(s.sunlit - sunlit);
    s.change = moved_shaded < moved_sunlit ? moved_sunlit : moved_shaded;
    s.solved = a.converged != VORN_UINT8(0) && b.converged != VORN_UINT8(0);
    return s;
}

// Whether both leaves' solves converge at the temperatures reached (the
// final pass re-solves them without moving them).
VORN_FN bool turbid_energy_balance_settled(TurbidEnergyBalanceLeaf o, TurbidEnergyBalanceAir air, float sunlit,
                                           float shaded, float sunlit_shortwave, float shaded_shortwave,
                                           float longwave) {
    const LeafEnergyBalanceOutput a =
        solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, sunlit, sunlit_shortwave, longwave));
    const LeafEnergyBalanceOutput b =
        solve_leaf_energy_balance(turbid_leaf_energy_input(o, air, shaded, shaded_shortwave, longwave));
    return a.converged != VORN_UINT8(0) && b.converged != VORN_UINT8(0);
}

// What one sample of leaf area w and sunlit fraction p adds to its owner's
// emission (eps sigma T^4 of each side, weighted by its chance; es is eps
// sigma); the owner's instance radiates emitted / area / pi.
VORN_FN void add_turbid_leaf_emission(VORN_INOUT(double) emitted, VORN_INOUT(double) area, double es, float w,
                                      float p, float ts, float td) {
    const double wd = double(w);
    const double pd = double(p);
    const double tsd = double(ts);
    const double tdd = double(td);
    VORN_PRECISE const double sum =
        emitted + wd * es * ((double(1.0) - pd) * tdd * tdd * tdd * tdd + pd * tsd * tsd * tsd * tsd);
    emitted = sum;
    area = area + wd;
}
VORN_FN float turbid_instance_radiance(double emitted, double area) {
    VORN_PRECISE const double radiance = emitted / area * kTurbidInvPi;
    return area > double(0.0) ? float(radiance) : 0.0f;
}

// The longwave radiance of leaves at air temperature `ta` with the default
// emissivity: what instances no owner sets radiate.
VORN_FN float turbid_background_radiance(float ta) {
    const double t = double(ta);
    VORN_PRECISE const double radiance = t * t * t * t * turbid_default_exitance_coefficient() * kTurbidInvPi;
    return float(radiance);
}

// The coldest leaf a run starts from, folded on a device by an atomic
// minimum on one word: a temperature's key orders as the float does
// (negative below positive), and turbid_key_temperature gives the float
// back. A sample's key is that of its colder leaf; a NaN leaf counts for
// nothing, and a sample of two NaN leaves keys +infinity, where the fold
// starts (turbid_coldest_key_start).
VORN_FN uint32_t turbid_temperature_key(float t) {
    const uint32_t bits = uint32_t(VORN_FLOAT_BITS(t));
    return (bits & 0x80000000u) != 0u ? ~bits : (bits | 0x80000000u);
}
VORN_FN float turbid_key_temperature(uint32_t key) {
    const uint32_t bits = (key & 0x80000000u) != 0u ? (key & 0x7fffffffu) : ~key;
    return VORN_BITS_FLOAT(int32_t(bits));
}
VORN_FN uint32_t turbid_coldest_key_start() { return turbid_temperature_key(VORN_BITS_FLOAT(0x7f800000)); }
VORN_FN uint32_t turbid_colder_key(uint32_t key, float t) {
    if (VORN_ISNAN(t)) return key;
    const uint32_t own = turbid_temperature_key(t);
    return own < key ? own : key;
}
VORN_FN uint32_t turbid_coldest_sample_key(float sunlit, float shaded) {
    return turbid_colder_key(turbid_colder_key(turbid_coldest_key_start(), sunlit), shaded);
}

#endif
