#include "core/capabilities/identities.h"

#include <string>

#include "core/capabilities/field_program_mismatch.h"

namespace vorn {

std::uint8_t parse_workflow_name(std::string_view text) {
    static constexpr std::string_view kNames[] = {"optical_surface", "optical_flux", "lidar",
                                                  "thermal_surface", "energy_balance", "sif"};
    for (std::size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        if (text == kNames[i]) return static_cast<std::uint8_t>(i + 1);
    }
    raise_field_program_mismatch("compiler supplied an unknown workflow '" + std::string(text) + "'");
}

bool check_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::uint32_t builtin_surface_id(std::string_view text) {
    static constexpr std::string_view kSurfaces[] = {"surface.diffuse_transmitter", "surface.lambertian",
                                                     "surface.rpv", "surface.water"};
    for (std::string_view name : kSurfaces) {
        if (text == name) return fnv1a_32(name);
    }
    return kNoBuiltinSurface;
}

}  // namespace vorn
