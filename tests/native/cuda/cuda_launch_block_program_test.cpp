// The launch parameters cross to a device program intact: a kernel reads
// every field of the scene block from the uploaded parameters and returns
// what it read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/driver_api.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/platform/optix_api.h"
#include "core/capabilities/scene/scene_launch_block.h"
#include "tests/native/cuda/emulated_modules.h"

namespace platform = vorn::optix::platform;
namespace scene = vorn::scene;

namespace {

// The kernel's single argument, passed by value. The order and size of the two pointers must match
// what the kernel declares, as the driver is only given the address of this struct.
struct EchoArgs {
    const scene::LaunchParams* params;
    scene::SceneLaunchBlock* echo;
};

// The driver's addresses are integers. The result is a device address to be handed to the kernel,
// not one to be read through on the host.
template <typename T>
T* device_pointer(platform::CuDevicePointer p) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(p));
}

// Every byte of the block distinct where a field stands, so a field read
// from the wrong place or not read at all shows.
scene::SceneLaunchBlock patterned_block() {
    // Content, tables and state are filled in separately and joined by the assembling function at
    // the end, so the tests carry a block laid out by that function and not by hand.
    scene::SceneContent content;
    content.materials.materials.resize(2);
    content.spectral_params.assign(3, 1.0f);
    content.sensor = scene::SensorBlock{};
    content.sensor.type = scene::kSensorPerspective;
    content.sensor.width = 640;
    content.sensor.height = 480;
    // The matrix runs from 0.25 to 4.0 in quarters, which floats hold exactly, so a shifted or
    // swapped element differs in its bytes.
    for (int i = 0; i < 16; ++i) content.sensor.camera_to_world[i] = 0.25f * static_cast<float>(i + 1);
    content.sensor.fov = 0.75f;
    content.sensor.ortho_width = 3.0f;
    content.sensor.ortho_height = 4.0f;
    content.sensor_tail = scene::SensorTail{};
    content.sensor_tail.projection_type = 1;
    content.num_bands = 7;
    content.sky.set_hw_sky(9, 0.0f, 0.6f, 0.8f);
    content.set_repetition(2, 5.0f, 6.0f);
    content.set_thermal_mode(true, {9000.0f});
    content.terrain_following = true;
    content.measurement_plane_height = 1.5f;

    scene::DeviceSceneTables tables;
    scene::DeviceStateFieldTables state_fields;
    scene::DevicePrimitiveState primitives;
    scene::DeviceObservationField observation;
    std::uint64_t next = 0x1111222233334444ull;
    // Each call adds one to every byte of the last value, so the first address is
    // 0x1212232334344545 and any two neighbours differ in all eight bytes. A read shifted by some
    // bytes or taken from the next field cannot pass as the right one.
    auto distinct = [&next] { return next += 0x0101010101010101ull; };
    for (std::uint64_t* a :
         {&tables.ias_handle, &tables.materials, &tables.spectral_params, &tables.property_fields,
          &tables.surface_closures, &tables.thermal_closures, &tables.texture_resources, &tables.texture_values,
          &tables.texture_wavelengths, &tables.texture_validity, &tables.emitter, &tables.thermal_wavelengths,
          &tables.optical_turbid_media, &tables.material_medium_map, &tables.mesh_material_ids,
          &tables.instance_mesh_ids, &tables.instance_transforms, &tables.mesh_triangle_counts,
          &tables.mesh_vertex_buffers, &tables.mesh_texcoord_buffers, &tables.mesh_index_buffers,
          &state_fields.resources, &state_fields.values, &primitives.primitive_temperatures,
          &primitives.instance_primitive_prefix, &primitives.primitive_emissivities, &primitives.primitive_fluorescence,
          &primitives.instance_fluorescence})
        *a = distinct();
    // The arrays continue with the same counter, so their entries do not repeat an address given
    // out above.
    for (auto& a : primitives.instance_turbid_thermal) a = distinct();
    for (auto& a : primitives.instance_fluorescence_sources) a = distinct();
    for (auto& a : observation.buffers) a = distinct();
    // The counts and sizes from here on take the numbers 11 to 31 once each, the six binding slots
    // being 16 to 21. A wrong number read back therefore names the field it came from. A new count
    // should take a number not yet used.
    tables.gpu_mesh_count = 11;
    tables.instance_count = 12;
    tables.max_triangles_per_mesh = 13;
    for (int axis = 0; axis < 3; ++axis) {
        tables.bounds_min[axis] = -0.5f * static_cast<float>(axis + 1);
        tables.bounds_max[axis] = 2.0f * static_cast<float>(axis + 1);
    }
    state_fields.resource_count = 14;
    state_fields.value_count = 15;
    for (int slot = 0; slot < 6; ++slot) state_fields.binding_slots[slot] = 16 + slot;
    primitives.n_primitives = 22;
    primitives.spatial_cell_stride = 23;
    primitives.orientation_theta_bins = 24;
    primitives.orientation_phi_bins = 25;
    primitives.fluorescence_band_count = 26;
    primitives.fluorescence_matrix_set = 27;
    primitives.face_resolved_fluorescence = true;
    content.sif_only_mode = true;
    observation.cell_count = 28;
    observation.owner_count = 29;
    observation.band_count = 30;
    observation.instance_map_length = 31;
    return scene::assemble_scene_launch_block(content, tables, state_fields, primitives, observation);
}

// Bytes of `read` that differ from `expected`, and those the program left at
// 0xFF; only the unnamed bytes (counted from the layout) may stay 0xFF.
void expect_every_named_field(const scene::SceneLaunchBlock& read, const scene::SceneLaunchBlock& expected) {
    const auto* got = reinterpret_cast<const std::uint8_t*>(&read);
    const auto* want = reinterpret_cast<const std::uint8_t*>(&expected);
    std::size_t differing = 0, untouched = 0;
    for (std::size_t i = 0; i < sizeof read; ++i) {
        // Equality is tested first, so a byte whose expected value happens to be 0xFF counts as
        // read and not as untouched.
        if (got[i] == want[i]) continue;
        // An untouched byte points to a field the program skipped, a differing one to a field read
        // from the wrong place. Keeping the counts apart tells which of the two happened.
        if (got[i] == 0xFF) ++untouched; else ++differing;
    }
    EXPECT_EQ(differing, 0u);
    // The sums are 103 bytes between fields and 44 in the sensor parts, 147 in all. The comparison
    // is exact: a skipped 4-byte count such as 11 would raise it to 151. Adding a field to the
    // block or closing a gap means changing these terms too.
    const std::size_t padding = 4 * 10 + 7 + 4 + 28 + 4 + 2 + 3 + 4 + 7 + 4;  // between fields
    const std::size_t sensor_zeros = 12 + 28 + 4;                              // sensor and tail
    EXPECT_EQ(untouched, padding + sensor_zeros);
}

// The kernel path: the host writes the parameters to one device buffer, the kernel copies the
// scene block field by field into another, and the host compares that copy with what it wrote.
TEST(LaunchBlockProgram, AKernelReadsEveryFieldTheHostWrote) {
    platform::reset_emulated_platform();
    // Opened as binary so that the module image reaches the loader byte for byte on every
    // platform.
    std::ifstream in(std::string(VORN_TEST_PROGRAM_DIR) + "vorn_test_launch_block.ptx", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::CuModule module = nullptr;
    ASSERT_EQ(platform::cu_module_load_data(&module, image.data(), image.size()), platform::kCuSuccess);
    platform::CuFunction echo = nullptr;
    ASSERT_EQ(platform::cu_module_get_function(&echo, module, "echoSceneBlock"), platform::kCuSuccess);

    scene::LaunchParams params;
    // Zeroed first, so the bytes outside the scene block are defined when the whole structure is
    // uploaded.
    std::memset(&params, 0, sizeof params);
    params.scene = patterned_block();
    std::int32_t shape[2] = {640, 480};  // a run's launch width and height
    std::memcpy(params.run_header + 64, shape, sizeof shape);

    platform::CuDevicePointer params_buffer = 0, echo_buffer = 0;
    ASSERT_EQ(platform::cu_mem_alloc(&params_buffer, sizeof(scene::LaunchParams)), platform::kCuSuccess);
    ASSERT_EQ(platform::cu_mem_alloc(&echo_buffer, sizeof(scene::SceneLaunchBlock)), platform::kCuSuccess);
    ASSERT_EQ(platform::cu_memcpy_htod(params_buffer, &params, sizeof params), platform::kCuSuccess);
    // The device block starts all 0xFF: a field the kernel does not read stays visible.
    std::string filler(sizeof(scene::SceneLaunchBlock), '\xFF');
    ASSERT_EQ(platform::cu_memcpy_htod(echo_buffer, filler.data(), filler.size()), platform::kCuSuccess);

    EchoArgs args{device_pointer<const scene::LaunchParams>(params_buffer),
                  device_pointer<scene::SceneLaunchBlock>(echo_buffer)};
    // The driver takes an array with one pointer per kernel argument, so this is the address of
    // the struct and not of the pointers within it.
    void* arguments[] = {&args};
    // One block of 32 threads, each running the kernel on the same two addresses.
    const unsigned grid[3] = {1, 1, 1}, block[3] = {32, 1, 1};
    ASSERT_EQ(platform::cu_launch_kernel(echo, grid, block, 0, nullptr, arguments), platform::kCuSuccess);
    // A kernel launch returns before the kernel has finished, so the wait is needed before the
    // echo is read back.
    ASSERT_EQ(platform::cu_stream_synchronize(nullptr), platform::kCuSuccess);

    scene::SceneLaunchBlock read;
    ASSERT_EQ(platform::cu_memcpy_dtoh(&read, echo_buffer, sizeof read), platform::kCuSuccess);
    // Compare only the named fields: the kernel leaves padding as it found it.
    expect_every_named_field(read, params.scene);

    EXPECT_EQ(platform::cu_mem_free(params_buffer), platform::kCuSuccess);
    EXPECT_EQ(platform::cu_mem_free(echo_buffer), platform::kCuSuccess);
    EXPECT_EQ(platform::cu_module_unload(module), platform::kCuSuccess);
}

// The same echo through the ray-tracing pipeline. Here the program takes its input from the launch
// parameters instead of a kernel argument, so this also covers how the pipeline binds them.
TEST(LaunchBlockProgram, ARayGenerationProgramReadsEveryFieldOfTheLaunchParameters) {
    platform::reset_emulated_platform();
    // The function table has to be filled before any call goes through optix_api().
    ASSERT_EQ(platform::load_optix_function_table(platform::kOptixAbiVersion), platform::kOptixSuccess);
    const auto& api = platform::optix_api();
    platform::OptixDeviceContextOptions options;
    platform::OptixDeviceContext context = nullptr;
    ASSERT_EQ(api.device_context_create(nullptr, &options, &context), platform::kOptixSuccess);
    std::ifstream in(std::string(VORN_TEST_PROGRAM_DIR) + "vorn_test_launch_block.ptx", std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::OptixPipelineCompileOptions compile_options;
    // This must be the name of the parameter variable in the device program, since OptiX binds the
    // launch parameters by it.
    compile_options.launch_params_variable_name = "params";
    platform::OptixModule module = nullptr;
    ASSERT_EQ(vorn::test::compile_module_serially(context, input, compile_options, &module), platform::kOptixSuccess);
    platform::OptixProgramGroupDesc desc;
    desc.kind = platform::OptixProgramGroupKind::raygen;
    desc.module = module;
    // OptiX recognises the kind of a program by its prefix, so the entry must begin with
    // __raygen__.
    desc.entry = "__raygen__echo_scene_block";
    platform::OptixProgramGroup raygen = nullptr;
    ASSERT_EQ(api.program_group_create(context, &desc, 1, nullptr, nullptr, &raygen), platform::kOptixSuccess);
    platform::OptixPipelineLinkOptions link;
    link.max_trace_depth = 1;
    platform::OptixPipeline pipeline = nullptr;
    ASSERT_EQ(api.pipeline_create(context, &compile_options, &link, &raygen, 1, nullptr, nullptr, &pipeline),
              platform::kOptixSuccess);

    // An OptiX record begins with a 32-byte header, which leaves 16 zero bytes here for data that
    // the program does not get from this test.
    unsigned char record[48] = {};
    // The header ties the record to its program and is written on the host, so it must be packed
    // before the record is copied to the device.
    ASSERT_EQ(api.sbt_record_pack_header(raygen, record), platform::kOptixSuccess);
    void* record_buffer = platform::device_alloc(sizeof record, "test");
    platform::copy_host_to_device(record_buffer, record, sizeof record, "test");
    void* echo_buffer = platform::device_alloc(sizeof(scene::SceneLaunchBlock), "test");
    const std::string filler(sizeof(scene::SceneLaunchBlock), '\xFF');
    platform::copy_host_to_device(echo_buffer, filler.data(), filler.size(), "test");
    scene::LaunchParams params;
    std::memset(&params, 0, sizeof params);
    params.scene = patterned_block();
    // The address of the echo buffer itself goes into the first bytes of the run fields: a ray
    // generation program has no argument list, so this is how it learns where to write.
    std::memcpy(params.run_fields, &echo_buffer, sizeof echo_buffer);
    void* params_buffer = platform::device_alloc(sizeof params, "test");
    platform::copy_host_to_device(params_buffer, &params, sizeof params, "test");

    platform::OptixShaderBindingTable sbt;
    sbt.raygen_record = reinterpret_cast<std::uintptr_t>(record_buffer);
    // A launch of 4 by 2 by 1 runs the program eight times on the same parameters. The size passed
    // covers the whole structure, as the run fields are needed as well as the scene.
    ASSERT_EQ(api.launch(pipeline, nullptr, reinterpret_cast<std::uintptr_t>(params_buffer), sizeof params, &sbt, 4, 2,
                         1),
              platform::kOptixSuccess)
        << platform::emulated_last_launch_failure();
    scene::SceneLaunchBlock read;
    platform::copy_device_to_host(&read, echo_buffer, sizeof read, "test");
    expect_every_named_field(read, params.scene);

    for (void* p : {record_buffer, echo_buffer, params_buffer}) platform::device_free(p);
    // Taken down in the reverse order of creation: the pipeline uses the program group, the group
    // uses the module, and all of them belong to the context.
    EXPECT_EQ(api.pipeline_destroy(pipeline), platform::kOptixSuccess);
    EXPECT_EQ(api.program_group_destroy(raygen), platform::kOptixSuccess);
    EXPECT_EQ(api.module_destroy(module), platform::kOptixSuccess);
    EXPECT_EQ(api.device_context_destroy(context), platform::kOptixSuccess);
}

}  // namespace
