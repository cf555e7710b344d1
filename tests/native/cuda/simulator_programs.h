// A program directory for the Simulator tests: the shared optical programs
// and, under every module name the Simulator loads, a stand-in with that
// module's entry points.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "backends/optix/programs/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene/launch_block.h"

namespace vorn::test {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Stand-in (built manifest) installed under each module name.
struct StandIn {
    const char* module;
    const char* built;
};
inline constexpr StandIn kWorkflowStandIns[] = {
    {"forward_optical", "vorn_test_optical_raygens"},
    {"forward_optical_constant", "vorn_test_optical_raygens"},
    {"forward_flux", "vorn_test_optical_raygens"},
    {"forward_flux_constant", "vorn_test_optical_raygens"},
    {"four_component", "vorn_test_optical_raygens"},
    {"time_resolved_active", "vorn_test_optical_raygens"},
    {"time_resolved_active_constant", "vorn_test_optical_raygens"},
    {"energy_balance_radiation", "vorn_test_energy_balance"},
    {"energy_balance_radiation_mesh", "vorn_test_energy_balance"},
    {"energy_balance_radiation_mesh_constant", "vorn_test_energy_balance"},
    {"passive_microwave", "vorn_test_microwave_raygen"},
    {"active_microwave", "vorn_test_microwave_raygen"},
    {"microwave_hit", "vorn_test_microwave_hit"},
    {"microwave_miss", "vorn_test_microwave_miss"},
};

struct ProgramDirectory {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorn_simulator_test_" + std::to_string(::getpid()));
    explicit ProgramDirectory(bool with_miss = true) {
        namespace fs = std::filesystem;
        fs::remove_all(dir);
        fs::create_directories(dir);
        install("optical_hit", "optical_hit");
        if (with_miss) install("optical_miss", "optical_miss");
        for (int v = 0; v < kBackwardVariantCount; ++v)
            install(backward_variant_names(static_cast<BackwardVariant>(v)).module, "vorn_test_backward");
        for (const StandIn& s : kWorkflowStandIns) install(s.module, s.built);
    }
    ~ProgramDirectory() { std::filesystem::remove_all(dir); }
    ProgramDirectory(const ProgramDirectory&) = delete;
    ProgramDirectory& operator=(const ProgramDirectory&) = delete;

    // Installs the built program `built` as module `module`.
    void install(const std::string& module, const std::string& built) const {
        write_file(dir / (module + ".ptx"), read_file(std::filesystem::path(VORN_TEST_PROGRAM_DIR) / (built + ".ptx")));
    }
    // Installs `module` again from its stand-in.
    void restore(const std::string& module) const {
        for (const StandIn& s : kWorkflowStandIns)
            if (module == s.module) install(s.module, s.built);
    }
    void remove(const std::string& module) const { std::filesystem::remove(dir / (module + ".ptx")); }
    std::string path() const { return dir.string() + "/"; }
};

// Two quads of [-1, 1]^2 in the plane z = 0 over two plain materials of one
// band: mesh m carries materials[m] and is instanced once, moved by
// offsets[m]. Not built.
inline void add_quad_pair(SceneManager& scene, const std::int32_t (&materials)[2], const float (&offsets)[2][3]) {
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.5f, 0.5f});
    scene.add_material(0, 0, 0, 0xFFFFFFFFu, {});
    scene.add_material(0, 0, 0, 0xFFFFFFFFu, {});
    scene::SceneMesh quad;
    quad.vertices = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    quad.triangles = {{0, 1, 2}, {0, 2, 3}};
    for (int m = 0; m < 2; ++m) {
        quad.material = materials[m];
        const std::int32_t mesh = scene.add_mesh(quad);
        const float* o = offsets[m];
        const float xform[12] = {1, 0, 0, o[0], 0, 1, 0, o[1], 0, 0, 1, o[2]};
        scene.add_instance_xform(mesh, xform);
    }
}

// Launches `pipeline` with `table` over one index per origin (3 floats each)
// with the launch parameters the stand-in programs read: the scene's block
// and the addresses of the origins and of `out`, which receives one Out per
// index; a failed launch leaves `out` as given and returns the result.
template <class Out>
optix::platform::OptixResult launch_stand_in(OptiXContext& context, Simulator& simulator, const SceneManager& scene,
                                             optix::platform::OptixPipeline pipeline,
                                             const optix::platform::OptixShaderBindingTable& table,
                                             const std::vector<float>& origins, std::vector<Out>& out) {
    namespace platform = optix::platform;
    const auto n = static_cast<unsigned>(origins.size() / 3);
    out.resize(n);
    optix::DeviceBuffer out_buffer = optix::DeviceBuffer::upload(out, "test", "test");
    optix::DeviceBuffer origin_buffer = optix::DeviceBuffer::upload(origins, "test", "test");
    simulator.ensure_path_buffers(static_cast<std::int32_t>(n), 1);
    scene::LaunchParams params{};
    params.scene = scene.build_scene_launch_block();
    void* out_address = out_buffer.get();
    void* origin_address = origin_buffer.get();
    std::memcpy(params.run_fields, &out_address, 8);
    std::memcpy(params.run_fields + 8, &origin_address, 8);
    platform::copy_host_to_device(simulator.params().get(), &params, sizeof params, "params");
    const platform::OptixResult r = platform::optix_api().launch(pipeline, context.stream(), simulator.params().address(),
                                                                 sizeof params, &table, n, 1, 1);
    if (r == platform::kOptixSuccess) platform::copy_device_to_host(out.data(), out_buffer.get(), sizeof(Out) * n, "read");
    return r;
}

}  // namespace vorn::test
