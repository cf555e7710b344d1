// Static photosynthesis of one surface element in the common subset of C++
// and GLSL: from its absorbed PAR (subset/absorbed_par.glsl), the leaf model
// (subset/leaf_physiology.glsl) for a sunlit and a shaded part, each at its
// own temperature, mixed by the sunlit fraction.
#ifndef VORN_SUBSET_STATIC_PHOTOSYNTHESIS_GLSL
#define VORN_SUBSET_STATIC_PHOTOSYNTHESIS_GLSL

// Formulation reported for an element that is not solved.
VORN_CONST VORN_UINT8 kUnsolvedFormulation = VORN_UINT8(255);

struct StaticPhotosynthesisElement {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float apar;
    float apar_total;
    float temperature_sunlit;
    float temperature_shaded;
    float sunlit_fraction;
    float apar_sunlit;
    float apar_shaded;
    float apar_total_sunlit;
    float apar_total_shaded;
    float an_sunlit;
    float an_shaded;
    VORN_UINT8 solved;  // the element was valid and solved
    VORN_UINT8 converged;
    VORN_UINT8 formulation;
};

// The material's photosynthesis parameters and the request's environment.
struct StaticPhotosynthesisLeaf {
    VORN_UINT8 formulation;
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    float co2;
    float relative_humidity;
    float pressure;
    float oxygen;
    float vapor_pressure;
    int32_t max_iterations;
    float tolerance;
};

// `par` is the element's absorbed PAR at `sunlit_fraction` (a zero record for
// an element that is not valid, which is reported unsolved).
VORN_FN StaticPhotosynthesisElement solve_static_photosynthesis(ElementApar par, float sunlit_fraction,
                                                                float temperature_sunlit, float temperature_shaded,
                                                                bool valid, bool fluorescent,
                                                                StaticPhotosynthesisLeaf leaf) {
    const float s = sunlit_fraction;
    StaticPhotosynthesisElement e;
    e.temperature = (1.0f - s) * temperature_shaded + s * temperature_sunlit;
    e.an = 0.0f;
    e.gs = 0.0f;
    e.phi_f = 0.0f;
    e.apar = 0.0f;
    e.apar_total = 0.0f;
    e.temperature_sunlit = temperature_sunlit;
    e.temperature_shaded = temperature_shaded;
    e.sunlit_fraction = s;
    e.apar_sunlit = 0.0f;
    e.apar_shaded = 0.0f;
    e.apar_total_sunlit = 0.0f;
    e.apar_total_shaded = 0.0f;
    e.an_sunlit = 0.0f;
    e.an_shaded = 0.0f;
    e.solved = valid ? VORN_UINT8(1) : VORN_UINT8(0);
    e.converged = VORN_UINT8(0);
    e.formulation = kUnsolvedFormulation;
    if (!valid) return e;
    e.formulation = leaf.formulation;
    e.apar = par.apar;
    e.apar_total = par.apar_total;
    e.apar_sunlit = par.apar_sunlit;
    e.apar_shaded = par.apar_shaded;
    e.apar_total_sunlit = par.apar_total_sunlit;
    e.apar_total_shaded = par.apar_total_shaded;

    LeafPhysiologyInput in_leaf;
    in_leaf.apar = par.apar_sunlit;
    in_leaf.temperature = temperature_sunlit;
    in_leaf.co2 = leaf.co2;
    in_leaf.relative_humidity = leaf.relative_humidity;
    in_leaf.vcmax25 = leaf.vcmax25;
    in_leaf.jmax25 = leaf.jmax25;
    in_leaf.rd25 = leaf.rd25;
    in_leaf.ball_berry_slope = leaf.ball_berry_slope;
    in_leaf.ball_berry_intercept = leaf.ball_berry_intercept;
    in_leaf.quantum_yield = fluorescent ? leaf.quantum_yield : 0.0f;
    in_leaf.max_iterations = leaf.max_iterations;
    in_leaf.tolerance = leaf.tolerance;
    in_leaf.formulation = leaf.formulation;
    in_leaf.pressure = leaf.pressure;
    in_leaf.oxygen = leaf.oxygen;
    in_leaf.vapor_pressure = leaf.vapor_pressure;
    const LeafPhysiologyOutput sunlit = solve_leaf_physiology(in_leaf);
    in_leaf.apar = par.apar_shaded;
    in_leaf.temperature = temperature_shaded;
    const LeafPhysiologyOutput shaded = solve_leaf_physiology(in_leaf);

    e.an_sunlit = sunlit.an;
    e.an_shaded = shaded.an;
    e.an = shaded.an * (1.0f - s) + sunlit.an * s;
    e.gs = shaded.gs * (1.0f - s) + sunlit.gs * s;
    e.phi_f = fluorescent ? shaded.phi_f * (1.0f - s) + sunlit.phi_f * s : 0.0f;
    e.converged =
        (sunlit.converged != VORN_UINT8(0) && shaded.converged != VORN_UINT8(0)) ? VORN_UINT8(1) : VORN_UINT8(0);
    return e;
}

#endif
