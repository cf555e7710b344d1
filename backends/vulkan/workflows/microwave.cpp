#include "backends/vulkan/workflows/microwave.h"

#include <cmath>
#include <stdexcept>

#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/physics/microwave_surface.h"
#include "core/physics/ray_offset.h"
#include "core/physics/vec3.h"

namespace vorn::vulkan {

namespace {

using physics::Vec3;

constexpr float kMicrowaveRayTnear = 1e-4f;
constexpr float kMicrowaveRayTfar = 1e30f;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

bool holds(const std::vector<float>& table, std::int64_t values) {
    return static_cast<std::int64_t>(table.size()) == values;
}

void check_sizes(const MicrowaveRequest& r) {
    if (r.max_depth < 1 || r.response_table_size < 2 || r.soil_count < 0 || r.vegetation_count < 0 ||
        r.trunk_count < 0) {
        refuse("Vulkan microwave wavefront received invalid dimensions");
    }
    if (r.origins.size() % 4 != 0 || r.directions.size() != r.origins.size())
        refuse("Vulkan microwave origins and directions must have shape (N, 4)");
}

void check_tables(const MicrowaveRequest& r) {
    const std::int64_t s = r.soil_count, v = r.vegetation_count, t = r.trunk_count, n = r.response_table_size;
    if (!holds(r.passive_soil_table, 4 * s * n) || !holds(r.active_soil_table, 4 * s * n) ||
        !holds(r.smooth_soil_table, 2 * s * n)) {
        refuse("Vulkan microwave soil response tables have invalid sizes");
    }
    if (!holds(r.vegetation_parameters, 8 * v) || !holds(r.trunk_parameters, 8 * t) ||
        !holds(r.trunk_response_table, 4 * t * n) || !holds(r.trunk_dihedral_scattering, kTrunkDihedralValues * t) ||
        !holds(r.dihedral_ground_table, 2 * s * n) ||
        static_cast<std::int64_t>(r.lut_info.size()) != kMicrowaveLookupWords * (v + t)) {
        refuse("Vulkan microwave vegetation/trunk data has invalid sizes");
    }
}

// Every index the tables are read through must lie inside the table it
// indexes, checked before anything is traced.
void check_indices(const MicrowaveRequest& r, const std::vector<scene::WorldPrimitive>& primitives) {
    for (const scene::WorldPrimitive& p : primitives) {
        if (p.material_id < 0 || static_cast<std::size_t>(p.material_id) >= r.material_map.size())
            refuse("Vulkan microwave material map does not cover scene materials");
    }
    const std::int64_t media = std::int64_t{r.soil_count} + r.vegetation_count + r.trunk_count;
    for (const std::int32_t m : r.material_map) {
        if (m < -1 || m >= media)
            refuse("Vulkan microwave material map entries must be -1 or below soil_count + vegetation_count + "
                   "trunk_count");
    }
    const std::uint64_t sizes[3] = {r.mueller_lut.size(), r.cosine_cdf.size(), r.azimuth_cdf.size()};
    for (std::size_t k = 0; k + kMicrowaveLookupWords <= r.lut_info.size(); k += kMicrowaveLookupWords) {
        const std::uint32_t* w = &r.lut_info[k];
        for (int table = 0; table < 3; ++table) {
            const std::uint64_t offset = w[2 * table], count = w[2 * table + 1];
            if (offset + count > sizes[table])
                refuse("Vulkan microwave look-up entries lie outside the Mueller and CDF tables");
        }
        if (w[6] != 0 || w[7] != 0) refuse("Vulkan microwave look-up words 6 and 7 must be 0");
    }
}

// Value k of `columns` per entry of medium `medium` at |cosine| c: linear
// between the two entries of the R-entry cosine grid r / (R - 1) around it.
float response_at(const std::vector<float>& table, std::int32_t medium, std::int32_t entries, std::int32_t columns,
                  std::int32_t k, float c) {
    const float x = std::fmin(std::fmax(std::fabs(c), 0.0f), 1.0f) * static_cast<float>(entries - 1);
    const auto lo = std::min(static_cast<std::int32_t>(x), entries - 2);
    const float f = x - static_cast<float>(lo);
    const std::size_t row = (static_cast<std::size_t>(medium) * static_cast<std::size_t>(entries) +
                             static_cast<std::size_t>(lo)) * static_cast<std::size_t>(columns) +
                            static_cast<std::size_t>(k);
    const float a = table[row], b = table[row + static_cast<std::size_t>(columns)];
    return a + (b - a) * f;
}

struct RayState {
    Vec3 origin{};
    Vec3 direction{};
    float weight[2] = {1.0f, 1.0f};  // H, V
    bool alive = false;
};

}  // namespace

std::vector<float> run_microwave_wavefront(VulkanSceneManager& scene, const MicrowaveRequest& r) {
    if (!scene.is_built() || scene.top_level_structure() == VK_NULL_HANDLE)
        throw std::runtime_error("Vulkan: build the scene before microwave transport");
    check_sizes(r);
    const std::size_t n = r.origins.size() / 4;
    if (n == 0) return {};
    check_tables(r);
    check_indices(r, scene.build_world_primitive_table());

    const std::int32_t soils = r.soil_count, vegetation = r.vegetation_count, entries = r.response_table_size;
    std::vector<float> out(4 * n, 0.0f);
    std::vector<RayState> rays(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* o = &r.origins[4 * i];
        const float* d = &r.directions[4 * i];
        rays[i].origin = {o[0], o[1], o[2]};
        rays[i].direction = physics::unit_or_zero({d[0], d[1], d[2]});
        // A ray without a direction sees nothing and gives zeros.
        rays[i].alive = physics::length_squared(rays[i].direction) > 0.0f;
    }
    // The active response is that of the first surface; passive paths go on
    // by specular reflection for up to max_depth surfaces.
    const std::int32_t waves = r.active_mode ? 1 : r.max_depth;
    const DispatchLoop loop{WorkflowProgress{}};
    for (std::int32_t wave = 0; wave < waves; ++wave) {
        std::vector<std::size_t> index;
        std::vector<TraceRay> batch;
        for (std::size_t i = 0; i < n; ++i) {
            if (!rays[i].alive) continue;
            const Vec3 o = rays[i].origin, d = rays[i].direction;
            index.push_back(i);
            batch.push_back(TraceRay{{o.x, o.y, o.z}, kMicrowaveRayTnear, {d.x, d.y, d.z}, kMicrowaveRayTfar, 0xFFu});
        }
        if (batch.empty()) break;
        const std::vector<TraceHit> hits = scene.trace_closest(batch);
        loop.submitted();
        for (std::size_t j = 0; j < batch.size(); ++j) {
            RayState& ray = rays[index[j]];
            float* v = &out[4 * index[j]];
            const TraceHit& h = hits[j];
            ray.alive = false;
            if (!h.hit) {
                if (!r.active_mode) {
                    const float sky = physics::microwave_sky_brightness(
                        physics::kCosmicBackgroundKelvin, r.air_temperature, r.atmosphere_tau, ray.direction.z);
                    v[0] += ray.weight[0] * sky;
                    v[1] += ray.weight[1] * sky;
                }
                continue;
            }
            const Vec3 normal{h.shading_normal[0], h.shading_normal[1], h.shading_normal[2]};
            const Vec3 position{h.position[0], h.position[1], h.position[2]};
            const float c = physics::dot(ray.direction, normal);
            const std::int32_t medium = r.material_map[static_cast<std::size_t>(h.material_id)];
            const bool soil = medium >= 0 && medium < soils;
            const bool trunk = medium >= soils + vegetation;
            if (medium >= soils && !trunk) {
                // Vegetation volumes are not scattered: the ray goes on through the surface.
                ray.origin = physics::offset_ray_origin(position, c < 0.0f ? normal * -1.0f : normal, ray.direction);
                ray.alive = true;
                continue;
            }
            if (r.active_mode) {
                if (soil) {
                    for (int k = 0; k < 4; ++k) v[k] = response_at(r.active_soil_table, medium, entries, 4, k, c);
                }
                continue;
            }
            if (!soil && !trunk) {
                // A surface without a microwave medium emits as a black body at the air temperature.
                v[0] += ray.weight[0] * r.air_temperature;
                v[1] += ray.weight[1] * r.air_temperature;
                continue;
            }
            const std::vector<float>& table = soil ? r.passive_soil_table : r.trunk_response_table;
            const std::int32_t row = soil ? medium : medium - soils - vegetation;
            for (int k = 0; k < 2; ++k) {
                v[k] += ray.weight[k] * response_at(table, row, entries, 4, k, c);
                ray.weight[k] *= response_at(table, row, entries, 4, 2 + k, c);
            }
            const Vec3 facing = c < 0.0f ? normal : normal * -1.0f;
            ray.direction = physics::normalize(ray.direction - facing * (2.0f * physics::dot(ray.direction, facing)));
            ray.origin = physics::offset_ray_origin(position, facing, ray.direction);
            ray.alive = true;
        }
    }
    if (!r.active_mode) {
        // The path's remaining reflectivity: the share of what lies beyond its last surface.
        for (std::size_t i = 0; i < n; ++i) {
            out[4 * i + 2] = rays[i].weight[0];
            out[4 * i + 3] = rays[i].weight[1];
        }
    }
    return out;
}

}  // namespace vorn::vulkan
