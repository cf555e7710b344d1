// One leaf of a Turbid static-physiology sample in the common subset of C++
// and GLSL, as the host stage and the device stages solve it (over the leaf
// model of leaf_physiology.glsl, included first): the owner's leaf
// parameters and environment, the side's absorbed PAR and leaf temperature.
#ifndef VORN_SUBSET_TURBID_PHYSIOLOGY_SAMPLE_GLSL
#define VORN_SUBSET_TURBID_PHYSIOLOGY_SAMPLE_GLSL

// An owner's leaf as the static-physiology stage reads it.
struct TurbidPhysiologyLeaf {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    bool fluorescent;
    VORN_UINT8 formulation;
};

// The owner's five environment values.
struct TurbidPhysiologyEnvironment {
    float co2;
    float relative_humidity;
    float pressure;
    float oxygen;
    float vapor_pressure;
};

// Without fluorescence the leaf's quantum yield is 0, so is its phi_f.
VORN_FN LeafPhysiologyInput turbid_leaf_physiology_input(TurbidPhysiologyLeaf o, TurbidPhysiologyEnvironment e,
                                                         float apar, float temperature, int32_t max_iterations,
                                                         float tolerance) {
    LeafPhysiologyInput leaf;
    leaf.apar = apar;
    leaf.temperature = temperature;
    leaf.co2 = e.co2;
    leaf.relative_humidity = e.relative_humidity;
    leaf.vcmax25 = o.vcmax25;
    leaf.jmax25 = o.jmax25;
    leaf.rd25 = o.rd25;
    leaf.ball_berry_slope = o.ball_berry_slope;
    leaf.ball_berry_intercept = o.ball_berry_intercept;
    leaf.quantum_yield = o.fluorescent ? o.quantum_yield : 0.0f;
    leaf.max_iterations = max_iterations;
    leaf.tolerance = tolerance;
    leaf.formulation = o.formulation;
    leaf.pressure = e.pressure;
    leaf.oxygen = e.oxygen;
    leaf.vapor_pressure = e.vapor_pressure;
    return leaf;
}

#endif
