// Vocabulary of the Field-program contract: Property quantity codes, the
// program profiles and the requirement record that the host compiler hands to
// a scene. Plain records only; parsing, derivation and comparison live with
// the Field-program code.
#pragma once

#include <cstdint>
#include <string>

#include "core/capabilities/identities.h"

namespace vorn {

// Property quantity codes: one material property each. The same codes appear
// in Property fields, texture bindings, closure slots and StateFields.
enum PropertyQuantity : std::int32_t {
    kQuantityReflectance = 1,           // front face
    kQuantityBackReflectance = 2,
    kQuantityTransmittance = 3,
    kQuantityEmissivity = 4,            // spectrum
    kQuantityTemperature = 5,           // scalar
    kQuantityAbsorptionPartition = 6,
    kQuantityFluorescenceYield = 7,     // process StateFields only
    kQuantitySifSource = 8,             // process StateFields only
    kQuantityApar = 9,                  // process StateFields only
    kQuantityRpvRho0 = 10,
    kQuantityRpvK = 11,
    kQuantityRpvTheta = 12,
    kQuantityRpvRhoC = 13,
    kQuantityWater0 = 14,               // 14..18: the five water-surface parameters
    kQuantityWater1 = 15,
    kQuantityWater2 = 16,
    kQuantityWater3 = 17,
    kQuantityWater4 = 18,
    kQuantityTurbidStateField = 19,     // a field of a resident Turbid state
};

// Quantities a texture may be bound to: 1-6 and 10-13.
constexpr bool is_texture_bindable_quantity(std::int32_t q) {
    return (q >= kQuantityReflectance && q <= kQuantityAbsorptionPartition) ||
           (q >= kQuantityRpvRho0 && q <= kQuantityRpvRhoC);
}

// Minimum device-program profile; a higher profile covers a lower one.
enum class FieldProgramProfile : std::uint8_t { constant = 0, sampled = 1, reconstructed = 2, state = 3 };

// The requirements of a scene's Field program (workflow codes: FieldProgramWorkflow).
struct FieldProgramRequirements {
    std::uint8_t workflow = 0;
    std::uint8_t profile = 0;
    std::uint64_t value_types = 0;
    std::uint64_t representations = 0;
    std::uint64_t mappings = 0;
    std::uint64_t filters = 0;
    std::uint64_t wraps = 0;
    std::uint64_t quantities = 0;
    std::uint64_t models = 0;
    std::uint64_t domains = 0;
    bool requires_footprint = false;
    std::uint32_t semantic_version = 1;
    std::string identity_sha256;
};

}  // namespace vorn
