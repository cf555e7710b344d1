// One element of the joint thermo-physiology solve in the common subset of
// C++ and GLSL: the longwave sources it publishes before a re-trace, what it
// absorbs of the re-traced longwave, the solve of its sunlit and shaded face
// (a damped step, or an evaluation at fixed temperature), the residuals a
// pass folds, and the blended values it reports. The host solve and the
// device solves run this text over the leaf model of leaf_physiology.glsl
// (included first), so an element takes the same steps everywhere.
#ifndef VORN_SUBSET_JOINT_ELEMENT_GLSL
#define VORN_SUBSET_JOINT_ELEMENT_GLSL

// Newton settings of every face solve.
VORN_CONST int32_t kJointFaceIterations = 20;
VORN_CONST float kJointFaceTolerance = 0.01f;  // K
VORN_CONST float kJointInvPi = 0.31830987f;

// What a face solve reads of its element: the leaf or surface, and its
// photosynthesis model (read only when `farquhar`).
struct JointElementParameters {
    float emissivity;
    float sidedness;
    float sensible_derivative;     // W m^-2 K^-1
    float latent_coefficient;      // W m^-2 Pa^-1
    float ground_heat;             // W m^-2
    float ground_heat_fraction;
    float leaf_width;              // m
    float stomata_sides;
    float aerodynamic_resistance;  // s m^-1
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    VORN_UINT8 formulation;
    bool farquhar;
};

// The request's microclimate and step damping.
struct JointMicroclimate {
    float air_temperature;    // K
    float co2;                // umol mol^-1
    float relative_humidity;
    float vapor_pressure;     // Pa
    float pressure;           // Pa
    float oxygen;             // mmol mol^-1
    float wind_speed;         // m s^-1
    float damping;
};

// One face of an element after a solve.
struct JointFaceSolution {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float absorbed_shortwave;
    float emitted_longwave;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float temperature_change;
    float energy_residual;
    float physiology_change;
    bool converged;
};

VORN_FN JointFaceSolution joint_zero_face() {
    JointFaceSolution s;
    s.temperature = 0.0f;
    s.an = 0.0f;
    s.gs = 0.0f;
    s.phi_f = 0.0f;
    s.absorbed_shortwave = 0.0f;
    s.emitted_longwave = 0.0f;
    s.net_radiation = 0.0f;
    s.sensible_heat = 0.0f;
    s.latent_heat = 0.0f;
    s.temperature_change = 0.0f;
    s.energy_residual = 0.0f;
    s.physiology_change = 0.0f;
    s.converged = false;
    return s;
}

// The larger value, a NaN winning: a NaN must never pass a tolerance.
VORN_FN float joint_nan_max(float a, float b) { return VORN_ISNAN(a) || a > b ? a : b; }

// |a - b| relative to the larger magnitude (at least 1e-6).
VORN_FN float joint_relative_change(float a, float b) {
    float scale = 1e-6f;
    if (scale < VORN_FABS(a)) scale = VORN_FABS(a);
    if (scale < VORN_FABS(b)) scale = VORN_FABS(b);
    return VORN_FABS(a - b) / scale;
}

// --- sources -------------------------------------------------------------------------

// (1 - f) Tsh^4 + f Tsun^4 in double precision.
VORN_FN double joint_blend_fourth_power(float f, float t_sunlit, float t_shaded) {
    const double a = double(t_shaded);
    const double b = double(t_sunlit);
    const double fd = double(f);
    VORN_PRECISE const double blend = (double(1.0) - fd) * a * a * a * a + fd * b * b * b * b;
    return blend;
}

// The temperature a surface element radiates at: the fourth root of its
// faces' blended T^4.
VORN_FN float joint_effective_temperature(float f, float t_sunlit, float t_shaded) {
    return float(VORN_DFOURTH_ROOT(joint_blend_fourth_power(f, t_sunlit, t_shaded)));
}

// The leaf-collision radiance of a Turbid element's instance:
// ((1 - f) Tsh^4 + f Tsun^4) e sigma / pi.
VORN_FN float joint_instance_radiance(float f, float t_sunlit, float t_shaded, float emissivity) {
    const float blend = float(joint_blend_fourth_power(f, t_sunlit, t_shaded));
    VORN_PRECISE const float radiance = blend * (emissivity * kStefanBoltzmann) * kJointInvPi;
    return radiance;
}

// --- absorbed longwave ---------------------------------------------------------------

// Kirchhoff on a mesh or terrain face pair: each face absorbs e of its
// irradiance, the back face only when the element radiates from both.
VORN_FN float joint_surface_faces(float sidedness, float top, float bottom) {
    VORN_PRECISE const float faces = top + (sidedness > 1.0f ? bottom : 0.0f);
    return faces;
}
VORN_FN float joint_surface_absorbed_longwave(float emissivity, float sidedness, float top, float bottom) {
    VORN_PRECISE const float absorbed = joint_surface_faces(sidedness, top, bottom) * emissivity;
    return absorbed;
}

// The terrain element absorbs the area-weighted mean over its primitives.
VORN_FN void add_joint_terrain_longwave(VORN_INOUT(double) sum, VORN_INOUT(double) area, float primitive_area,
                                        float emissivity, float sidedness, float top, float bottom) {
    const double a = double(primitive_area);
    VORN_PRECISE const double next = sum + a * double(emissivity) * double(joint_surface_faces(sidedness, top, bottom));
    sum = next;
    area = area + a;
}
VORN_FN float joint_terrain_absorbed_longwave(double sum, double area) {
    return area > double(0.0) ? float(sum / area) : 0.0f;
}

// --- face solve ----------------------------------------------------------------------

VORN_FN LeafPhysiologyInput joint_leaf_input(JointElementParameters e, JointMicroclimate air, float temperature,
                                             float apar) {
    LeafPhysiologyInput leaf;
    leaf.apar = apar;
    leaf.temperature = temperature;
    leaf.co2 = air.co2;
    leaf.relative_humidity = air.relative_humidity;
    leaf.vcmax25 = e.vcmax25;
    leaf.jmax25 = e.jmax25;
    leaf.rd25 = e.rd25;
    leaf.ball_berry_slope = e.ball_berry_slope;
    leaf.ball_berry_intercept = e.ball_berry_intercept;
    leaf.quantum_yield = e.quantum_yield;
    leaf.max_iterations = kJointFaceIterations;
    leaf.tolerance = kJointFaceTolerance;
    leaf.formulation = e.formulation;
    leaf.pressure = air.pressure;
    leaf.oxygen = air.oxygen;
    leaf.vapor_pressure = air.vapor_pressure;
    return leaf;
}

// The element's ground heat enters the balance the Newton solve zeroes, the
// balance the residual measures.
VORN_FN LeafEnergyEnvironment joint_leaf_environment(JointElementParameters e, JointMicroclimate air,
                                                     float shortwave, float longwave) {
    LeafEnergyEnvironment env;
    env.absorbed_shortwave = shortwave;
    env.absorbed_longwave = longwave;
    env.air_temperature = air.air_temperature;
    env.vapor_pressure = air.vapor_pressure;
    env.pressure = air.pressure;
    env.wind = air.wind_speed;
    env.emissivity = e.emissivity;
    env.sidedness = e.sidedness;
    env.leaf_width = e.leaf_width;
    env.stomata_sides = e.stomata_sides;
    env.aerodynamic_resistance = e.aerodynamic_resistance;
    env.ground_heat = e.ground_heat;
    env.ground_heat_fraction = e.ground_heat_fraction;
    return env;
}

VORN_FN LeafEnergyBalanceInput joint_balance_input(JointElementParameters e, JointMicroclimate air, float temperature,
                                                   float shortwave, float longwave) {
    LeafEnergyBalanceInput b;
    b.temperature = temperature;
    b.absorbed_shortwave = shortwave;
    b.absorbed_longwave = longwave;
    b.air_temperature = air.air_temperature;
    b.vapor_pressure = air.vapor_pressure;
    b.emissivity = e.emissivity;
    b.sidedness = e.sidedness;
    b.sensible_derivative = e.sensible_derivative;
    b.latent_coefficient = e.latent_coefficient;
    b.ground_heat = e.ground_heat;
    b.max_iterations = kJointFaceIterations;
    b.tolerance = kJointFaceTolerance;
    b.ground_heat_fraction = e.ground_heat_fraction;
    return b;
}

// One face from temperature `t0` under its absorbed shortwave, APAR and the
// element's absorbed longwave. `update`: a damped step towards the balanced
// temperature; else an evaluation at t0 (photosynthesising faces still
// re-solve their physiology there). `previous_an`/`previous_gs` are the
// face's last photosynthesis, which the physiology change compares against.
VORN_FN JointFaceSolution joint_solve_face(JointElementParameters e, JointMicroclimate air, float t0, float shortwave,
                                           float apar, float longwave, float previous_an, float previous_gs,
                                           bool update) {
    JointFaceSolution s = joint_zero_face();
    s.absorbed_shortwave = shortwave;
    const float g = e.ground_heat_fraction;
    const float h = e.ground_heat;
    float t_star = t0;
    if (e.farquhar) {
        LeafPhysiologyInput leaf = joint_leaf_input(e, air, t0, apar);
        const LeafEnergyEnvironment env = joint_leaf_environment(e, air, shortwave, longwave);
        CoupledLeafSolution c;
        if (update) {
            c = solve_coupled_leaf(leaf, env);
        } else {
            c = evaluate_leaf_at_temperature(leaf, env);
        }
        s.an = c.physiology.an;
        s.gs = c.physiology.gs;
        s.phi_f = c.physiology.phi_f;
        s.converged = c.physiology.converged != VORN_UINT8(0);
        t_star = c.temperature;
        s.net_radiation = c.net_radiation;
        s.sensible_heat = c.sensible_heat;
        s.latent_heat = c.latent_heat;
        VORN_PRECISE const float emitted = shortwave + longwave - c.net_radiation;
        s.emitted_longwave = emitted;
        const float gs_change = joint_relative_change(s.gs, previous_gs);
        const float an_change = joint_relative_change(s.an, previous_an);
        s.physiology_change = gs_change < an_change ? an_change : gs_change;
    } else if (update) {
        const LeafEnergyBalanceOutput o = solve_leaf_energy_balance(joint_balance_input(e, air, t0, shortwave, longwave));
        t_star = o.temperature;
        s.net_radiation = o.net_radiation;
        s.sensible_heat = o.sensible_heat;
        s.latent_heat = o.latent_heat;
        s.emitted_longwave = o.emitted_longwave;
        s.converged = o.converged != VORN_UINT8(0);
    } else {
        VORN_PRECISE const float emitted = e.emissivity * e.sidedness * kStefanBoltzmann * t0 * t0 * t0 * t0;
        VORN_PRECISE const float net = shortwave + longwave - emitted;
        VORN_PRECISE const float sensible = (t0 - air.air_temperature) * e.sensible_derivative;
        VORN_PRECISE const float latent = (saturation_vapor_pressure(t0) - air.vapor_pressure) * e.latent_coefficient;
        s.emitted_longwave = emitted;
        s.net_radiation = net;
        s.sensible_heat = sensible;
        s.latent_heat = latent;
        s.converged = true;
    }
    VORN_PRECISE const float stepped = t0 + air.damping * (t_star - t0);
    s.temperature = update ? stepped : t0;
    s.temperature_change = VORN_FABS(s.temperature - t0);
    VORN_PRECISE const float residual =
        s.net_radiation - s.sensible_heat - s.latent_heat - (s.net_radiation * g + h);
    s.energy_residual = VORN_FABS(residual);
    return s;
}

// --- what an element reports -----------------------------------------------------------

// The element's values: each face's, and their blend by the sunlit fraction.
struct JointElementValues {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float absorbed_shortwave;
    float emitted_longwave;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
};

VORN_FN float joint_blend(float f, float a, float b) {
    VORN_PRECISE const float blend = f * a + (1.0f - f) * b;
    return blend;
}

VORN_FN JointElementValues joint_element_values(float f, JointFaceSolution sunlit, JointFaceSolution shaded) {
    JointElementValues v;
    v.temperature = joint_blend(f, sunlit.temperature, shaded.temperature);
    v.an = joint_blend(f, sunlit.an, shaded.an);
    v.gs = joint_blend(f, sunlit.gs, shaded.gs);
    v.phi_f = joint_blend(f, sunlit.phi_f, shaded.phi_f);
    v.absorbed_shortwave = joint_blend(f, sunlit.absorbed_shortwave, shaded.absorbed_shortwave);
    v.emitted_longwave = joint_blend(f, sunlit.emitted_longwave, shaded.emitted_longwave);
    v.net_radiation = joint_blend(f, sunlit.net_radiation, shaded.net_radiation);
    v.sensible_heat = joint_blend(f, sunlit.sensible_heat, shaded.sensible_heat);
    v.latent_heat = joint_blend(f, sunlit.latent_heat, shaded.latent_heat);
    return v;
}

// What a pass folds of one element: the larger of its faces' temperature
// changes, energy residuals and physiology changes, and whether both
// faces' solves converged.
struct JointElementResiduals {
    float temperature_change;
    float energy_residual;
    float physiology_change;
    bool converged;
};

VORN_FN JointElementResiduals joint_element_residuals(JointFaceSolution sunlit, JointFaceSolution shaded) {
    JointElementResiduals r;
    r.temperature_change = joint_nan_max(sunlit.temperature_change, shaded.temperature_change);
    r.energy_residual = joint_nan_max(sunlit.energy_residual, shaded.energy_residual);
    r.physiology_change = joint_nan_max(sunlit.physiology_change, shaded.physiology_change);
    r.converged = sunlit.converged && shaded.converged;
    return r;
}

#endif
