/*
 * Turns names of sampling qualities and leaf-angle distributions into codes, and a quality code
 * into its default budget. An entry's position in its table is its code, so the tables must keep
 * the order of the enums.
 */
#include "core/turbid/description.h"

#include <stdexcept>
#include <string>

#include "core/capabilities/identities.h"

namespace vorn {
namespace {

constexpr const char* kQualityNames[] = {"preview", "standard", "high"};
constexpr std::uint32_t kQualityBudgets[] = {512, 4096, 16384};
constexpr const char* kLeafAngleNames[] = {"spherical", "planophile", "erectophile",
                                          "plagiophile", "extremophile", "uniform"};

}  // namespace

TurbidQuality parse_turbid_quality(std::string_view name) {
    // The bound is the table's length written out; a name added to the table is not found until it
    // grows too.
    for (std::uint8_t code = 0; code < 3; ++code) {
        if (name == kQualityNames[code]) return static_cast<TurbidQuality>(code);
    }
    throw std::invalid_argument("unknown Turbid sampling quality: " + std::string(name) + " (accepted: " +
                                quoted_names(kQualityNames) + ")");
}

LeafAngleDistribution parse_leaf_angle_distribution(std::string_view name) {
    for (std::uint8_t code = 0; code < 6; ++code) {
        if (name == kLeafAngleNames[code]) return static_cast<LeafAngleDistribution>(code);
    }
    throw std::invalid_argument("unknown de Wit leaf-angle distribution: " + std::string(name) + " (accepted: " +
                                quoted_names(kLeafAngleNames) + ")");
}

std::uint32_t turbid_quality_default_budget(std::uint8_t quality) {
    // The code arrives as a plain byte, so it is checked before it indexes the three entries.
    if (quality > 2) throw std::invalid_argument("unknown Turbid quality");
    return kQualityBudgets[quality];
}

}  // namespace vorn
