// Plain records of a Turbid canopy description: sampling settings, placed
// components and their named codes. Identical in the three modules; later
// stages copy components whole and hash their bytes, so the layouts are fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vorn {

inline constexpr std::uint64_t kTurbidNoId = std::numeric_limits<std::uint64_t>::max();

enum class TurbidQuality : std::uint8_t { preview = 0, standard = 1, high = 2 };

// de Wit leaf-angle distributions.
enum class LeafAngleDistribution : std::uint8_t {
    spherical = 0,
    planophile = 1,
    erectophile = 2,
    plagiophile = 3,
    extremophile = 4,
    uniform = 5,
};

struct TurbidSampling {
    std::uint8_t quality = static_cast<std::uint8_t>(TurbidQuality::standard);
    std::uint32_t sample_budget = 4096;  // accepted samples per component
    std::uint64_t seed = 0;
    std::uint32_t orientation_theta_bins = 4;
    std::uint32_t orientation_phi_bins = 8;
    std::uint32_t max_samples_per_leaf_cell = 64;
};
static_assert(sizeof(TurbidSampling) == 32, "TurbidSampling layout");
static_assert(offsetof(TurbidSampling, sample_budget) == 4 && offsetof(TurbidSampling, seed) == 8 &&
                  offsetof(TurbidSampling, orientation_theta_bins) == 16 &&
                  offsetof(TurbidSampling, orientation_phi_bins) == 20 &&
                  offsetof(TurbidSampling, max_samples_per_leaf_cell) == 24,
              "TurbidSampling layout");

// One placed component: a statistical leaf medium inside a closed boundary.
struct TurbidComponent {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    std::uint64_t medium_id = 0;
    // Row-major 3 x 4, translation in the fourth column.
    std::array<float, 12> object_to_world{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::array<float, 3> bounds_min{0, 0, 0};
    std::array<float, 3> bounds_max{0, 0, 0};
    float leaf_area_density = 0;
    float leaf_length = 0;
    float leaf_width = 0;
    std::uint8_t sidedness = 2;
    std::uint8_t leaf_angle_distribution = 0;  // LeafAngleDistribution
    std::uint8_t boundary_geometry_kind = 0;   // 0: closed triangle boundary, the only kind
    std::uint64_t geometry_id = 0;
    std::int8_t closed_orientation = 1;
    std::uint64_t parent_medium_id = kTurbidNoId;
    std::uint64_t alias_medium_id = kTurbidNoId;
    std::array<std::uint64_t, 4> property_ids{0, 0, 0, 0};
};
static_assert(sizeof(TurbidComponent) == 176, "TurbidComponent layout");
static_assert(offsetof(TurbidComponent, object_to_world) == 24 && offsetof(TurbidComponent, bounds_min) == 72 &&
                  offsetof(TurbidComponent, bounds_max) == 84 && offsetof(TurbidComponent, leaf_area_density) == 96 &&
                  offsetof(TurbidComponent, sidedness) == 108 &&
                  offsetof(TurbidComponent, boundary_geometry_kind) == 110 &&
                  offsetof(TurbidComponent, geometry_id) == 112 &&
                  offsetof(TurbidComponent, closed_orientation) == 120 &&
                  offsetof(TurbidComponent, parent_medium_id) == 128 &&
                  offsetof(TurbidComponent, alias_medium_id) == 136 && offsetof(TurbidComponent, property_ids) == 144,
              "TurbidComponent layout");

// Names are exact and case-sensitive. Unknown names throw std::invalid_argument
// ("unknown Turbid sampling quality: " / "unknown de Wit leaf-angle
// distribution: " followed by the name).
TurbidQuality parse_turbid_quality(std::string_view name);
LeafAngleDistribution parse_leaf_angle_distribution(std::string_view name);

// 512, 4096 or 16384; any other code throws std::invalid_argument.
std::uint32_t turbid_quality_default_budget(std::uint8_t quality);

}  // namespace vorn
