/*
 * Maps workflow and Surface names to numeric identities by exact comparison with two fixed lists,
 * and checks the form of SHA-256 texts. An unknown workflow throws with the accepted names listed,
 * whereas an unknown Surface returns a sentinel and leaves the decision to the caller.
 */
#include "core/capabilities/identities.h"

#include <iterator>
#include <string>

#include "core/capabilities/field_program_mismatch.h"

namespace vorn {

namespace {

// The order must follow FieldProgramWorkflow, since the code is the position plus one: "sif" at
// index 5 becomes 6, and 0 stays free for unknown.
constexpr std::string_view kWorkflows[] = {"optical_surface", "optical_flux", "lidar",
                                           "thermal_surface", "energy_balance", "sif"};
constexpr std::string_view kSurfaces[] = {"surface.diffuse_transmitter", "surface.lambertian", "surface.rpv",
                                          "surface.water"};

}  // namespace

std::uint8_t parse_workflow_name(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kWorkflows); ++i) {
        if (text == kWorkflows[i]) return static_cast<std::uint8_t>(i + 1);
    }
    raise_field_program_mismatch("compiler supplied an unknown workflow '" + std::string(text) + "'",
                                 "workflow: accepted are " + quoted_names(kWorkflows));
}

std::string builtin_surface_names() { return quoted_names(kSurfaces); }

bool check_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::uint32_t builtin_surface_id(std::string_view text) {
    for (std::string_view name : kSurfaces) {
        if (text == name) return fnv1a_32(name);
    }
    return kNoBuiltinSurface;
}

}  // namespace vorn
