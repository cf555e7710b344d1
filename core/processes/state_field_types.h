// StateField records that device programs index and that Property fields of
// source "StateField" point at. Plain records only; descriptors, validation
// and the registry live with the StateField code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

enum StateFieldValueType : std::int32_t { kStateFieldScalar = 0, kStateFieldPerBand = 1 };
enum StateFieldDomain : std::int32_t { kStateFieldScenePrimitives = 0, kStateFieldTurbidSamples = 1 };

// Where a StateField's values are, 28 bytes, uploaded unchanged.
struct StateFieldResource {
    std::int32_t value_type;    // StateFieldValueType
    std::int32_t quantity;      // Property quantity code
    std::int32_t domain;        // StateFieldDomain
    std::int32_t layout_code;
    std::int32_t value_offset;  // first value in the host value table; -1 for native residency
    std::int32_t count;         // elements
    std::int32_t bands;         // bands per element
};
static_assert(sizeof(StateFieldResource) == 28, "StateField resource is 7 words");
static_assert(offsetof(StateFieldResource, value_offset) == 16 && offsetof(StateFieldResource, bands) == 24);

}  // namespace vorn
