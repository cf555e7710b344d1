// The joint thermo-physiology request: the elements (mesh primitives, Turbid
// owners, terrain) whose temperatures and leaf physiology are solved together
// with the longwave radiation they exchange, their per-element inputs, the
// controls and the microclimate; its checks, and the environment fingerprint
// that ties a request (and a state it produces) to the host's view of the
// environment. Shared by the three modules; nothing here depends on a backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

enum class JointRepresentation : std::uint8_t { mesh = 0, turbid = 1, terrain = 2 };
inline constexpr std::uint8_t kJointModePrescribed = 0;
inline constexpr std::uint8_t kJointModeFarquhar = 3;
inline constexpr std::uint32_t kJointNoModelRow = 0xffffffffu;
// Formulation byte of an element without photosynthesis model.
inline constexpr std::uint8_t kJointNoFormulation = 255;
inline constexpr std::uint32_t kJointFingerprintSchema = 2;

// One entry of the element table; device programs read the table as it is.
struct JointElement {
    std::uint64_t stable_id = 0;           // non-zero, unique within the request
    std::uint8_t representation_code = 0;  // JointRepresentation
    std::uint8_t mode_code = 0;            // 0 prescribed, 3 Farquhar, others energy balance only
    std::uint8_t padding0[2] = {0, 0};
    std::uint32_t local_index = 0;         // mesh: scene primitive; Turbid: owner in its domain
    std::uint32_t farquhar_index = kJointNoModelRow;
    float area = 0.0f;                     // m^2
    std::uint8_t dynamic = 0;              // 1: temperature solved, 0: held
    std::uint8_t padding1[7] = {0, 0, 0, 0, 0, 0, 0};

    bool farquhar() const { return mode_code == kJointModeFarquhar; }
    // The model row as a signed index, -1 for none.
    std::int32_t model_row() const { return static_cast<std::int32_t>(farquhar_index); }
};
static_assert(sizeof(JointElement) == 32, "JointElement is a 32-byte record");
static_assert(offsetof(JointElement, representation_code) == 8 && offsetof(JointElement, local_index) == 12 &&
                  offsetof(JointElement, farquhar_index) == 16 && offsetof(JointElement, area) == 20 &&
                  offsetof(JointElement, dynamic) == 24,
              "JointElement field offsets");

struct JointThermoPhysiologyRequest {
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;  // K
    float energy_tolerance = 0.0f;       // W m^-2
    float physiology_tolerance = 0.0f;   // relative
    float damping = 0.0f;                // (0, 1]

    std::vector<JointElement> elements;
    std::vector<std::uint64_t> domain_ids, owner_ids;
    std::vector<std::int32_t> transport_medium_ids, transport_instance_ids;
    std::vector<std::uint32_t> terrain_primitive_indices;  // any length

    // Per element (K, fractions, W m^-2, umol m^-2 s^-1, m, s m^-1).
    std::vector<float> initial_temperature, initial_temperature_sunlit, initial_temperature_shaded;
    std::vector<float> sunlit_fraction, emissivity, sidedness;
    std::vector<float> sensible_derivative, latent_coefficient, ground_heat, ground_heat_fraction;
    std::vector<float> absorbed_shortwave, absorbed_shortwave_sunlit, absorbed_shortwave_shaded;
    std::vector<float> apar, apar_sunlit, apar_shaded;
    std::vector<float> leaf_width, stomata_sides, aerodynamic_resistance;
    std::vector<float> vcmax25, jmax25, rd25;
    std::vector<std::uint8_t> formulation;  // 0 Scope, 1 capacity
    std::vector<float> ball_berry_slope, ball_berry_intercept, quantum_yield;

    float air_temperature = 298.15f;  // K
    float co2 = 400.0f;               // umol mol^-1
    float relative_humidity = 0.5f;
    float vapor_pressure = 1500.0f;   // Pa
    float pressure = 101325.0f;       // Pa
    float oxygen = 209.0f;            // mmol mol^-1
    float wind_speed = 1.0f;          // m s^-1
    float sky_lw_radiance = 350.0f;   // W m^-2 sr^-1
    std::int32_t rays_per_element = 1;
    std::int32_t max_depth = 1;
    std::uint64_t environment_fingerprint = 0;

    std::size_t size() const { return elements.size(); }
};

// The 25 per-element float arrays of a request in the order its dict is read
// (and its lengths and values are checked), with their keys.
// (A member-pointer alias: nvcc's front end reads the plain declaration as
// parenthesised and warns.)
using JointFloatRow = std::vector<float> JointThermoPhysiologyRequest::*;
struct JointFloatArray {
    JointFloatRow values;
    const char* key;
};
extern const JointFloatArray kJointFloatArrays[25];

// The element-table and control checks; std::invalid_argument at the first failure.
void validate_joint_elements(const JointThermoPhysiologyRequest& request);
// validate_joint_elements, then lengths, transport controls, microclimate,
// fingerprint and every element's physics; std::invalid_argument.
void validate_joint_inputs(const JointThermoPhysiologyRequest& request);

// FNV-1a-64 (published basis and prime) of schema 2, the seven microclimate
// scalars' float32 bits, the element count and, per element, its formulation
// (255 unless Farquhar) and whether it is Farquhar; never 0 or all ones.
std::uint64_t joint_environment_fingerprint(const JointThermoPhysiologyRequest& request);

// The formulation identity of a request: per element, its formulation code
// when it is a Farquhar element, else 255.
std::vector<std::uint8_t> joint_formulation_identity(const JointThermoPhysiologyRequest& request);

}  // namespace vorn
