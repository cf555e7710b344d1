// The microwave wavefront of VulkanSceneManager.run_microwave_wavefront over
// the bench canopy (see backward_canopy.h), its tile repeated (every ray goes
// on through the tile's walls) and alone: a grid of rays from above at 40
// degrees off nadir, passive with up to 4 surfaces per path (ground soil,
// leaves wood, so paths bounce between them) and active (ground soil, leaves
// without a medium); rays per second next to the device's bare ray-query
// rate (bench/shaders/ray_query_rate.comp on the scene's own structure), in
// one run.
//
// Usage: vulkan_microwave_bench [leaves] [rays]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/vulkan/workflows/microwave.h"
#include "bench/backward_canopy.h"
#include "bench/vulkan_ray_query_rate.h"
#include "core/physics/microwave_surface.h"

using namespace vorn;
using vorn::bench::seconds_since;

namespace {

constexpr float kFrequency = 1.4e9f;
constexpr std::int32_t kEntries = 33;

// The tables of one soil and one wood medium on the cosine grid r / (R - 1).
void fill_tables(vulkan::MicrowaveRequest& r) {
    const float soil[12] = {0.3f, 0.2f, 0.25f, 0.3f, 1.0f, 1.0f, 0.1f, 295.0f, 290.0f, 0.0f, 0.02f, 0.0f};
    const float trunk[8] = {0.2f, 8.0f, 0.5f, 290.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    const physics::Permittivity passive =
        physics::select_soil_permittivity(kFrequency, soil, physics::SoilModelUse::kPassive);
    const physics::Permittivity active =
        physics::select_soil_permittivity(kFrequency, soil, physics::SoilModelUse::kActive);
    const physics::Permittivity wood = physics::wood_permittivity(kFrequency, trunk[2], trunk[3]);
    for (std::int32_t e = 0; e < kEntries; ++e) {
        const float c = static_cast<float>(e) / static_cast<float>(kEntries - 1);
        const physics::MicrowaveRow p = physics::soil_emission_row(soil, passive, c);
        const physics::MicrowaveRow a = physics::soil_backscatter_row(kFrequency, soil, active, c);
        const physics::MicrowaveRow t = physics::trunk_emission_row(wood, trunk[3], c);
        r.passive_soil_table.insert(r.passive_soil_table.end(), p.v, p.v + 4);
        r.active_soil_table.insert(r.active_soil_table.end(), a.v, a.v + 4);
        r.trunk_response_table.insert(r.trunk_response_table.end(), t.v, t.v + 4);
        r.smooth_soil_table.insert(r.smooth_soil_table.end(), {p.v[2], p.v[3]});
    }
    r.dihedral_ground_table.assign(2 * kEntries, 0.0f);
    r.trunk_parameters.assign(trunk, trunk + 8);
    r.trunk_dihedral_scattering.assign(static_cast<std::size_t>(vulkan::kTrunkDihedralValues), 0.0f);
    r.lut_info.assign(8, 0u);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned leaves = argc > 1 ? unsigned(std::atol(argv[1])) : 20000u;
    const std::int64_t rays = argc > 2 ? std::atoll(argv[2]) : 1000000;

    vulkan::VulkanContext ctx(0, "/tmp");
    vulkan::VulkanSceneManager vk(ctx, std::string(VORN_SHADER_DIR) + "/trace_closest.spv");
    bench::build_backward_canopy(vk, leaves, 8);
    std::printf("canopy: %d triangles (%u leaves); %lld rays; device %s\n", vk.n_primitives(), leaves,
                static_cast<long long>(rays), ctx.selected_device.name.c_str());

    vulkan::MicrowaveRequest r;
    r.max_depth = 4;
    r.air_temperature = 293.0f;
    r.atmosphere_tau = 0.01f;
    r.soil_count = 1;
    r.trunk_count = 1;
    r.response_table_size = kEntries;
    fill_tables(r);
    // A square grid over the cell, each ray aimed 40 degrees off nadir.
    const auto side = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(rays))));
    const float s = std::sin(0.6981317f), c = std::cos(0.6981317f);
    for (std::int64_t i = 0; i < rays; ++i) {
        const float x = bench::kCell * (static_cast<float>(i % side) + 0.5f) / static_cast<float>(side);
        const float y = bench::kCell * (static_cast<float>(i / side) + 0.5f) / static_cast<float>(side);
        r.origins.insert(r.origins.end(), {x - 6.0f * s / c, y, 6.0f, 1.0f});
        r.directions.insert(r.directions.end(), {s, 0.0f, -c, 0.0f});
    }

    std::uint32_t hits = 0;
    const double bare = bench::bare_ray_query_rate(ctx, vk, VORN_BENCH_SHADER, 1u << 14, 64, hits);
    double rates[2][2] = {};  // [tile repeated, alone][passive, active]
    for (const bool repeated : {true, false}) {
        if (!repeated) {
            vk.set_repetitive(0, bench::kCell, bench::kCell);
            vk.build();
        }
        for (const bool active : {false, true}) {
            r.active_mode = active;
            r.material_map = {0, active ? -1 : 1};  // ground soil; leaves wood (passive) or without a medium
            vulkan::MicrowaveRequest warm = r;  // the pipeline and the buffers
            warm.origins.resize(4 * 64);
            warm.directions.resize(4 * 64);
            vk.run_microwave_wavefront(warm);
            const auto start = std::chrono::steady_clock::now();
            const std::vector<float> v = vk.run_microwave_wavefront(r);
            const double seconds = seconds_since(start);
            double mean = 0.0;
            for (std::int64_t i = 0; i < rays; ++i) mean += v[static_cast<std::size_t>(4 * i)];
            mean /= static_cast<double>(rays);
            const double rate = static_cast<double>(rays) / seconds;
            rates[repeated ? 0 : 1][active ? 1 : 0] = rate;
            std::printf("%s, %s: %.3f s, %.3f M rays/s (mean %s %.4g); bare ray queries %.3f Mrays/s (rays / bare "
                        "%.3f)\n",
                        repeated ? "tile repeated" : "tile alone", active ? "active" : "passive, 4 surfaces", seconds,
                        rate / 1e6, active ? "sigma_HH" : "T_H", mean, bare / 1e6, rate / bare);
        }
    }
    std::printf("rays/s, repeated / alone: passive %.3f, active %.3f\n", rates[0][0] / rates[1][0],
                rates[0][1] / rates[1][1]);
    return 0;
}
