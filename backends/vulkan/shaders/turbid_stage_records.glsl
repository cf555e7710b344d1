// Records that the host and the Turbid stage shaders share, written once in
// the common subset of C++ and GLSL (scalar members only, so that std430 and
// the C++ layout agree). backends/vulkan/turbid_stage_records.h includes the
// same text as C++ and pins sizes and offsets.
#ifndef VORN_TURBID_STAGE_RECORDS_GLSL
#define VORN_TURBID_STAGE_RECORDS_GLSL

// Push constants of turbid_radiation_assemble: samples, owners, bands and
// the pass (0 unpack, 1 assemble the samples, 2 reduce per owner and band).
struct TurbidRadiationPushConstants {
    VORN_U32 n;
    VORN_U32 m;
    VORN_U32 bands;
    VORN_U32 mode;
};

// One owner's leaf-area weighted means of one band (record owner x bands +
// band), in double as the host groups hold them.
struct TurbidRadiationAggregate {
    double leaf_area;
    double p_sun;
    double absorbed_sw_direct;
    double absorbed_sw_diffuse;
    double absorbed_sw_expected;
    VORN_U32 support;
    VORN_U32 reserved;
};

// Push constants of turbid_physiology_assemble.
struct TurbidPhysiologyPushConstants {
    VORN_U32 n;
    VORN_U32 m;
    VORN_I32 max_iterations;
    float tolerance;
};

// One owner of a static-physiology request, in request order.
struct TurbidPhysiologyOwnerRecord {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    VORN_U32 is_active;
    VORN_U32 is_fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
    VORN_U32 formulation;
};

// Push constants of turbid_energy_balance_assemble; `mode` selects the pass.
struct TurbidEnergyBalancePushConstants {
    VORN_U32 n;
    VORN_U32 m;
    VORN_U32 mode;
    float air_temperature;
    float vapor_pressure;
    VORN_I32 newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
};

// One owner of an energy-balance request, in request order.
struct TurbidEnergyBalanceOwnerRecord {
    VORN_I32 transport_medium_id;
    VORN_I32 transport_instance_id;
    VORN_U32 is_active;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
    float ground_heat_fraction;
};

#endif
