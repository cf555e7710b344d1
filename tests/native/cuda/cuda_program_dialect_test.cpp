// Programs written in the device-program dialect: the build's manifest names
// what the program file registers, the emulated driver loads it by path and
// launches its kernel by name, and the emulated OptiX compiles it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/native/cuda/emulated_modules.h"
#include "backends/optix/platform/driver_api.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/platform/program_registry.h"

namespace platform = vorn::optix::platform;

namespace {

// A file that cannot be opened yields an empty string and no error here, so a missing program
// shows up only in the caller's own assertions. Name is appended straight to
// VORN_TEST_PROGRAM_DIR, so the macro has to end with a path separator. Binary mode keeps the byte
// count equal to the file's size.
std::string read_program(const std::string& name) {
    std::ifstream in(std::string(VORN_TEST_PROGRAM_DIR) + name + ".ptx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The argument record of the test module's scaleValues kernel.
struct ScaleArgs {
    // Holds a device address, not a host one: the launch below fills it from cu_mem_alloc's
    // result.
    float* values;
    unsigned count;
    float factor;
};

// Parses the program text and compares it with what the registry knows in this process, so an
// entry present on one side alone fails the test.
TEST(ProgramDialect, TheManifestListsWhatTheProgramRegisters) {
    const std::string text = read_program("vorn_test_kernels");
    platform::ProgramManifest manifest;
    std::string error;
    ASSERT_TRUE(platform::parse_program_manifest(text.data(), text.size(), &manifest, &error)) << error;
    EXPECT_EQ(manifest.module, "vorn_test_kernels");
    // Both lists are sorted because their order carries no meaning; comparing whole vectors still
    // catches a missing, extra or duplicated name.
    std::vector<std::string> registered = platform::program_entries("vorn_test_kernels");
    std::sort(registered.begin(), registered.end());
    std::sort(manifest.entries.begin(), manifest.entries.end());
    EXPECT_EQ(manifest.entries, registered);
    EXPECT_NE(platform::find_program("vorn_test_kernels", "__anyhit__medium_boundary"), nullptr);
    const platform::LaunchParamsSlot params = platform::find_launch_params("vorn_test_kernels", "params");
    EXPECT_NE(params.address, nullptr);
    EXPECT_EQ(params.bytes, sizeof(unsigned));
}

// Follows one module through its life: load, name lookup, launch, copy back and unload, with the
// platform's module count going from 0 to 1 and back to 0.
TEST(ProgramDialect, DriverLoadsTheModuleAndLaunchesItsKernelByName) {
    platform::reset_emulated_platform();
    const std::string image = read_program("vorn_test_kernels");
    platform::CuModule module = nullptr;
    ASSERT_EQ(platform::cu_module_load_data(&module, image.data(), image.size()), platform::kCuSuccess);
    EXPECT_EQ(platform::emulated_platform_state().loaded_driver_modules, 1u);

    platform::CuFunction missing = nullptr;
    EXPECT_EQ(platform::cu_module_get_function(&missing, module, "turbidSamplingCandidates"), platform::kCuErrorNotFound);
    const char* name = nullptr;
    ASSERT_EQ(platform::cu_get_error_name(platform::kCuErrorNotFound, &name), platform::kCuSuccess);
    EXPECT_STREQ(name, "CUDA_ERROR_NOT_FOUND");
    // An unknown code must also overwrite the output: name still points at the previous text, so
    // the null check below proves that the call cleared it.
    EXPECT_EQ(platform::cu_get_error_name(123456, &name), platform::kCuErrorInvalidValue);
    EXPECT_EQ(name, nullptr);

    platform::CuFunction scale = nullptr;
    ASSERT_EQ(platform::cu_module_get_function(&scale, module, "scaleValues"), platform::kCuSuccess);
    const unsigned n = 300;
    platform::CuDevicePointer values = 0;
    ASSERT_EQ(platform::cu_mem_alloc(&values, n * sizeof(float)), platform::kCuSuccess);
    std::vector<float> host(n);
    for (unsigned i = 0; i < n; ++i) host[i] = static_cast<float>(i);
    ASSERT_EQ(platform::cu_memcpy_htod(values, host.data(), n * sizeof(float)), platform::kCuSuccess);
    ScaleArgs args{reinterpret_cast<float*>(static_cast<std::uintptr_t>(values)), n, 2.0f};
    // One pointer per kernel parameter. The kernel takes the whole ScaleArgs record as a single
    // parameter, hence a single element.
    void* arguments[] = {&args};
    // One block of 256 would leave the last 44 values unscaled; the second covers indices 256 to
    // 511, of which 256 to 299 have a value.
    const unsigned grid[3] = {2, 1, 1}, block[3] = {256, 1, 1};  // 512 threads for 300 values
    ASSERT_EQ(platform::cu_launch_kernel(scale, grid, block, 0, nullptr, arguments), platform::kCuSuccess);
    // The launch may return before the kernel has finished, so the wait has to come before the
    // copy back.
    ASSERT_EQ(platform::cu_stream_synchronize(nullptr), platform::kCuSuccess);
    std::vector<float> out(n);
    ASSERT_EQ(platform::cu_memcpy_dtoh(out.data(), values, n * sizeof(float)), platform::kCuSuccess);
    // Exact comparison is right here: the results are whole numbers up to 598, which a float holds
    // without rounding.
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(out[i], 2.0f * static_cast<float>(i)) << i;
    // The copy range is checked through the driver too.
    EXPECT_EQ(platform::cu_memcpy_dtoh(out.data(), values, (n + 1) * sizeof(float)), platform::kCuErrorInvalidValue);

    EXPECT_EQ(platform::cu_mem_free(values), platform::kCuSuccess);
    EXPECT_EQ(platform::cu_module_unload(module), platform::kCuSuccess);
    // The handle is dead after the first unload, and the refused second unload must not lower the
    // module count again.
    EXPECT_EQ(platform::cu_module_unload(module), platform::kCuErrorInvalidHandle);
    EXPECT_EQ(platform::emulated_platform_state().loaded_driver_modules, 0u);
}

TEST(ProgramDialect, DriverRefusesImagesThatAreNotModulesOfThisBuild) {
    platform::reset_emulated_platform();
    const std::string header = platform::kProgramManifestHeader;
    // The first image lacks the manifest header; the second has it but names a module that this
    // build does not register.
    for (const std::string& image : {std::string(".version 8.0\n.target sm_80\n"), header + "\nmodule elsewhere\n"}) {
        platform::CuModule module = nullptr;
        EXPECT_EQ(platform::cu_module_load_data(&module, image.data(), image.size()), platform::kCuErrorInvalidImage);
    }
    // The image loaded next is the one the previous test loads successfully, so the error code can
    // come only from the injected failure.
    platform::inject_failure("cuModuleLoadDataEx", platform::kCuErrorInvalidPtx);
    const std::string image = read_program("vorn_test_kernels");
    platform::CuModule module = nullptr;
    EXPECT_EQ(platform::cu_module_load_data(&module, image.data(), image.size()), platform::kCuErrorInvalidPtx);
    EXPECT_EQ(platform::emulated_platform_state().loaded_driver_modules, 0u);
}

// Takes the same program text through OptiX: the module is compiled first, then a hit group looks
// up its two entry names in it.
TEST(ProgramDialect, OptixCompilesTheManifestAndChecksEntriesAgainstIt) {
    platform::reset_emulated_platform();
    // The function table has to be loaded before a call goes through optix_api().
    ASSERT_EQ(platform::load_optix_function_table(platform::kOptixAbiVersion), platform::kOptixSuccess);
    const auto& api = platform::optix_api();
    platform::OptixDeviceContextOptions options;
    platform::OptixDeviceContext context = nullptr;
    ASSERT_EQ(api.device_context_create(nullptr, &options, &context), platform::kOptixSuccess);
    const std::string input = read_program("vorn_test_kernels");
    platform::OptixPipelineCompileOptions pipeline_options;
    platform::OptixModule module = nullptr;
    ASSERT_EQ(vorn::test::compile_module_serially(context, input, pipeline_options, &module), platform::kOptixSuccess);
    platform::OptixProgramGroupDesc hit;
    hit.kind = platform::OptixProgramGroupKind::hitgroup;
    hit.closest_hit_module = module;
    hit.closest_hit_entry = "__closesthit__radiance";
    hit.any_hit_module = module;
    hit.any_hit_entry = "__anyhit__medium_boundary";
    platform::OptixProgramGroup group = nullptr;
    EXPECT_EQ(api.program_group_create(context, &hit, 1, nullptr, nullptr, &group), platform::kOptixSuccess);
    // Released in reverse order of creation, since the group refers to the module and the module
    // belongs to the context.
    EXPECT_EQ(api.program_group_destroy(group), platform::kOptixSuccess);
    EXPECT_EQ(api.module_destroy(module), platform::kOptixSuccess);
    EXPECT_EQ(api.device_context_destroy(context), platform::kOptixSuccess);
}

}  // namespace
