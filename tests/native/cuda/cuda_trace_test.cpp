// The emulated acceleration structures, launch and trace: hits through
// instances (rotated, scaled, mirrored), updates that re-read transforms,
// any-hit programs as filters, and the failures a launch reports for a
// record index outside the binding table or a freed or stale traversable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/platform/optix_api.h"
#include "tests/native/cuda/emulated_modules.h"
#include "tests/support/trace_test_records.h"

namespace platform = vorn::optix::platform;
using vorn::test::TraceTestHit;
using vorn::test::TraceTestHitData;
using vorn::test::TraceTestParams;

namespace {

// The API passes device memory around as 64-bit integers, so pointers are converted here. A null
// pointer gives 0, which is also the base address a Table reports for a record kind it has no
// records of.
std::uint64_t addr(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// A device buffer freed with the fixture unless released earlier.
struct DeviceBuffer {
    void* p = nullptr;
    std::size_t bytes = 0;
    DeviceBuffer() = default;
    // The uploading constructor delegates to this one, so the object already counts as constructed
    // when its copy starts. If that copy throws, the destructor still runs and frees the
    // allocation.
    explicit DeviceBuffer(std::size_t n) : p(platform::device_alloc(n, "test alloc")), bytes(n) {}
    DeviceBuffer(const void* host, std::size_t n) : DeviceBuffer(n) {
        platform::copy_host_to_device(p, host, n, "test upload");
    }
    // A moved-from buffer holds null, so one owner frees each allocation. Declaring the moves
    // removes copying, and a vector of buffers can grow without changing any device address taken
    // earlier. The source keeps its old byte count, so read bytes only from the current owner.
    DeviceBuffer(DeviceBuffer&& o) noexcept : p(std::exchange(o.p, nullptr)), bytes(o.bytes) {}
    DeviceBuffer& operator=(DeviceBuffer&& o) noexcept {
        release();
        p = std::exchange(o.p, nullptr);
        bytes = o.bytes;
        return *this;
    }
    ~DeviceBuffer() { release(); }
    // The pointer is cleared as it is handed over, so an early release followed by the destructor
    // frees the memory once. Default, moved-from and released buffers all reach device_free with
    // null.
    void release() { platform::device_free(std::exchange(p, nullptr)); }
    std::uint64_t address() const { return addr(p); }
};

// Unit square in the z = 0 plane, two triangles wound counter-clockwise seen from +z.
const std::vector<float> kSquare = {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0.5f, 0.5f, 0, -0.5f, 0.5f, 0};
// The triangles share the diagonal from vertex 0 to vertex 2, the line y = x. Triangle 0 lies
// below it and triangle 1 above. Rays at (0, 0) or (0.1, 0.1) strike the shared edge, so tests
// using them should not depend on which primitive is reported.
const std::vector<unsigned> kSquareIndices = {0, 1, 2, 0, 2, 3};

// The handle refers to what was built in the output buffer and is usable only while that buffer
// lives. Releasing the buffer does not reset the handle, which is how the tests come to trace
// through a freed structure.
struct Structure {
    DeviceBuffer output;
    platform::OptixTraversableHandle handle = 0;
};

// SetUp builds one pipeline from the test module. A test then builds a geometry structure with
// square, an instance structure over it with build, a binding table with table, and launches
// through trace. Device buffers belong in the test body: its locals are freed before TearDown
// resets the platform, while a buffer held as a fixture member would be freed after that reset.
struct EmulatedTrace : ::testing::Test {
    platform::OptixDeviceContext context = nullptr;
    platform::OptixModule module = nullptr;
    platform::OptixProgramGroup raygen = nullptr, miss = nullptr, hit_filtered = nullptr, hit_plain = nullptr;
    platform::OptixPipeline pipeline = nullptr;
    // The reference is bound when the fixture is constructed, before SetUp loads the function
    // table. Since it is not a copy, it need not be taken again after loading.
    const platform::OptixFunctionTable& api = platform::optix_api();

    void SetUp() override {
        // The emulated platform is global state, so it is reset here as well as in TearDown.
        // Otherwise an injected failure or a failure message from an earlier test could leak into
        // this one.
        platform::reset_emulated_platform();
        ASSERT_EQ(platform::load_optix_function_table(platform::kOptixAbiVersion), platform::kOptixSuccess);
        platform::OptixDeviceContextOptions options;
        ASSERT_EQ(api.device_context_create(nullptr, &options, &context), platform::kOptixSuccess);
        // The directory macro has to end in a separator because the file name is appended
        // directly. A file that cannot be opened raises no error here; it just yields an empty
        // module text for the compile step below.
        std::ifstream file(std::string(VORN_TEST_PROGRAM_DIR) + "vorn_test_trace.ptx", std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The same options object is used to compile the module and to create the pipeline, since
        // OptiX requires the two to agree.
        platform::OptixPipelineCompileOptions pipeline_options;
        pipeline_options.launch_params_variable_name = "params";
        pipeline_options.num_payload_values = 2;
        ASSERT_EQ(vorn::test::compile_module_serially(context, input, pipeline_options, &module), platform::kOptixSuccess);
        // The order of these four descriptions is the order in which the created groups are
        // unpacked below. The two hit groups share a closest-hit program, and only the first has
        // an any-hit program, so records of hit_plain accept every candidate without running a
        // filter.
        platform::OptixProgramGroupDesc d[4];
        d[0].kind = platform::OptixProgramGroupKind::raygen;
        d[0].module = module;
        d[0].entry = "__raygen__trace";
        d[1].kind = platform::OptixProgramGroupKind::miss;
        d[1].module = module;
        d[1].entry = "__miss__record";
        d[2].kind = platform::OptixProgramGroupKind::hitgroup;
        d[2].closest_hit_module = module;
        d[2].closest_hit_entry = "__closesthit__record";
        d[2].any_hit_module = module;
        d[2].any_hit_entry = "__anyhit__filter";
        d[3].kind = platform::OptixProgramGroupKind::hitgroup;
        d[3].closest_hit_module = module;
        d[3].closest_hit_entry = "__closesthit__record";
        platform::OptixProgramGroup groups[4];
        ASSERT_EQ(api.program_group_create(context, d, 4, nullptr, nullptr, groups), platform::kOptixSuccess);
        raygen = groups[0];
        miss = groups[1];
        hit_filtered = groups[2];
        hit_plain = groups[3];
        platform::OptixPipelineLinkOptions link;
        // Depth 1 covers rays traced from the ray generation program. A hit or miss program that
        // traced further rays would need a larger value.
        link.max_trace_depth = 1;
        ASSERT_EQ(api.pipeline_create(context, &pipeline_options, &link, groups, 4, nullptr, nullptr, &pipeline),
                  platform::kOptixSuccess);
    }

    // GoogleTest calls this even when an assertion in SetUp failed, so some handles may still be
    // null. Objects are destroyed in the reverse order of their dependence: pipeline, groups,
    // module, then context.
    void TearDown() override {
        api.pipeline_destroy(pipeline);
        for (auto g : {raygen, miss, hit_filtered, hit_plain}) api.program_group_destroy(g);
        api.module_destroy(module);
        api.device_context_destroy(context);
        platform::reset_emulated_platform();
    }

    // A build gives the structure a new output buffer, while an update works in place on the
    // existing one and so needs a structure that was built before. The scratch buffer is freed on
    // return, so the work must be complete by the time accel_build comes back.
    platform::OptixResult build(const platform::OptixBuildInput& input, unsigned flags, platform::OptixBuildOperation op,
                                Structure& s) {
        platform::OptixAccelBuildOptions options;
        options.build_flags = flags;
        options.operation = op;
        platform::OptixAccelBufferSizes sizes;
        // Success is zero, so any other result leaves early with the structure untouched. Callers
        // cannot tell whether an error came from this size query or from the build itself.
        if (auto r = api.accel_compute_memory_usage(context, &options, &input, 1, &sizes)) return r;
        const std::size_t temp_bytes =
            op == platform::OptixBuildOperation::update ? sizes.temp_update_size_in_bytes : sizes.temp_size_in_bytes;
        DeviceBuffer temp(temp_bytes);
        // The new buffer is allocated before the assignment frees the old one. Even if accel_build
        // then refuses the input, the previous output is already gone; an update keeps it.
        if (op == platform::OptixBuildOperation::build) s.output = DeviceBuffer(sizes.output_size_in_bytes);
        return api.accel_build(context, nullptr, &options, &input, 1, temp.address(), temp_bytes, s.output.address(),
                               s.output.bytes, &s.handle, nullptr, 0);
    }

    // The square's vertices and `indices` uploaded into `keep`, as a build input
    // of `triangles` triangles; `vertices` receives the vertex address.
    static platform::OptixBuildInput square_input(std::vector<DeviceBuffer>& keep, const std::vector<unsigned>& indices,
                                                  unsigned triangles, std::uint64_t& vertices) {
        keep.emplace_back(kSquare.data(), kSquare.size() * sizeof(float));
        vertices = keep.back().address();
        // The whole index list is uploaded whatever the triangle count says, so a test can claim
        // more triangles than the buffer holds. The vertex address was taken before this call
        // because back() now refers to the index buffer.
        keep.emplace_back(indices.data(), indices.size() * sizeof(unsigned));
        // The build input stores only a pointer to the flags, so they are static to outlive this
        // function.
        static const unsigned flags[1] = {0};
        platform::OptixBuildInput input;
        input.type = platform::OptixBuildInputType::triangles;
        // This is the address of the caller's variable, not of the device buffer. That variable
        // has to stay alive until the last build that uses the input.
        input.triangle_array.vertex_buffers = &vertices;
        input.triangle_array.num_vertices = 4;
        input.triangle_array.index_buffer = keep.back().address();
        input.triangle_array.num_index_triplets = triangles;
        input.triangle_array.flags = flags;
        // With a single record per geometry, the hit record index here is the ray's offset plus
        // the instance's offset.
        input.triangle_array.num_sbt_records = 1;
        return input;
    }

    // A geometry structure over the uploaded square; keeps its buffers in `keep`.
    Structure square(std::vector<DeviceBuffer>& keep) {
        std::uint64_t vertices = 0;
        const platform::OptixBuildInput input = square_input(keep, kSquareIndices, 2, vertices);
        Structure s;
        // ASSERT macros need a function returning void, so a failure is only recorded here and the
        // caller carries on with whatever build left in the structure.
        EXPECT_EQ(build(input, platform::kOptixBuildFlagPreferFastTrace, platform::OptixBuildOperation::build, s),
                  platform::kOptixSuccess);
        return s;
    }

    // The matrix is three rows of four, with the translation in elements 3, 7 and 11. Setting
    // element 11 to 2 therefore lifts the instance by 2 along z.
    static platform::OptixInstance instance(const float (&m)[12], unsigned id, unsigned sbt_offset,
                                            platform::OptixTraversableHandle child) {
        platform::OptixInstance r{};
        std::memcpy(r.transform, m, sizeof r.transform);
        r.instance_id = id;
        r.sbt_offset = sbt_offset;
        // Traversal skips an instance whose mask shares no bit with the ray's mask. With all eight
        // bits set, no ray with a nonzero mask is filtered out this way.
        r.visibility_mask = 255;
        r.traversable_handle = child;
        return r;
    }

    // The input carries the address of the device records, so changing a host OptixInstance has no
    // effect until it is uploaded again. The count is passed separately, which lets a test ask for
    // zero instances over a filled buffer.
    platform::OptixBuildInput instance_input(const DeviceBuffer& records, unsigned n) {
        platform::OptixBuildInput input;
        input.type = platform::OptixBuildInputType::instances;
        input.instance_array.instances = records.address();
        input.instance_array.num_instances = n;
        return input;
    }

    // Binding table: one raygen record, `misses` miss records (tags 100 + i),
    // hit records from `hits` (group and data each).
    struct Table {
        // The binding table below holds plain addresses into these buffers, so the Table must
        // outlive every launch that uses it. Returning it by value is fine because moving a buffer
        // keeps its device address.
        DeviceBuffer raygen, misses, hits;
        platform::OptixShaderBindingTable sbt;
    };
    // Each record is the 32-byte OptiX header followed by 16 bytes for the program's data, and 48
    // keeps the required 16-byte alignment. Record 1 thus starts at byte 48 and its data at byte
    // 80.
    static constexpr unsigned kStride = 48;
    Table table(unsigned misses, const std::vector<std::pair<platform::OptixProgramGroup, TraceTestHitData>>& hits) {
        Table t;
        unsigned char header[kStride] = {};
        EXPECT_EQ(api.sbt_record_pack_header(raygen, header), platform::kOptixSuccess);
        t.raygen = DeviceBuffer(header, kStride);
        std::vector<unsigned char> bytes(kStride * misses);
        for (unsigned i = 0; i < misses; ++i) {
            api.sbt_record_pack_header(miss, &bytes[kStride * i]);
            TraceTestHitData data{static_cast<std::int32_t>(100 + i), 0, 0, 0};
            std::memcpy(&bytes[kStride * i + 32], &data, sizeof data);
        }
        if (misses) t.misses = DeviceBuffer(bytes.data(), bytes.size());
        bytes.assign(kStride * hits.size(), 0);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            api.sbt_record_pack_header(hits[i].first, &bytes[kStride * i]);
            std::memcpy(&bytes[kStride * i + 32], &hits[i].second, sizeof(TraceTestHitData));
        }
        if (!hits.empty()) t.hits = DeviceBuffer(bytes.data(), bytes.size());
        t.sbt.raygen_record = t.raygen.address();
        t.sbt.miss_record_base = t.misses.address();
        t.sbt.miss_record_stride_in_bytes = kStride;
        t.sbt.miss_record_count = misses;
        t.sbt.hitgroup_record_base = t.hits.address();
        t.sbt.hitgroup_record_stride_in_bytes = kStride;
        t.sbt.hitgroup_record_count = static_cast<unsigned>(hits.size());
        return t;
    }

    // Reads a record's data back from device memory, because what the programs write during a
    // launch, such as any_hit_calls, never reaches the host values the table was made from.
    TraceTestHitData hit_data(const Table& t, unsigned i) {
        TraceTestHitData d;
        platform::copy_device_to_host(&d, static_cast<const char*>(t.hits.p) + kStride * i + 32, sizeof d, "test read");
        return d;
    }

    // Traces `rays` (origin, direction) through `handle`; the launch result and the hits.
    platform::OptixResult trace(platform::OptixTraversableHandle handle, const Table& t,
                                const std::vector<float>& rays, std::vector<TraceTestHit>& hits,
                                unsigned sbt_offset = 0, unsigned miss_index = 0, unsigned ray_flags = 0) {
        // Six floats make one ray, so 12 floats launch two rays, and a trailing incomplete ray is
        // dropped by the division.
        const unsigned n = static_cast<unsigned>(rays.size() / 6);
        DeviceBuffer ray_buffer(rays.data(), rays.size() * sizeof(float));
        hits.assign(n, TraceTestHit{});
        // The marker -1 differs from both results the tests expect, 1 for a hit and 0 for a miss,
        // so a ray whose result was never written cannot pass for either.
        for (auto& h : hits) h.hit = -1;
        DeviceBuffer hit_buffer(hits.data(), hits.size() * sizeof(TraceTestHit));
        TraceTestParams p{handle, static_cast<const float*>(ray_buffer.p), static_cast<TraceTestHit*>(hit_buffer.p),
                          n, ray_flags, sbt_offset, miss_index};
        DeviceBuffer params(&p, sizeof p);
        const platform::OptixResult r = api.launch(pipeline, nullptr, params.address(), sizeof p, &t.sbt, n, 1, 1);
        // The results are copied back even when the launch failed, so after an error the entries
        // may still carry the marker.
        platform::copy_device_to_host(hits.data(), hit_buffer.p, hits.size() * sizeof(TraceTestHit), "test read");
        return r;
    }
};

constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Each ray is aimed at one instance, so distance, id, facing and tag show which transform and
// which hit record were used. The ids 10 to 12 differ from the indices 0 to 2, so a mix-up between
// the two would show.
TEST_F(EmulatedTrace, InstancesPlaceTheirGeometryAndNameTheirRecords) {
    std::vector<DeviceBuffer> keep;
    Structure gas = square(keep);
    // Instance 0: lifted to z = 1. Instance 1: rotated 90 degrees about x
    // (the square stands in the y = 0 plane), scaled by 2 and moved to x = 5.
    // Instance 2: mirrored in z and moved to x = -5, z = 2.
    const float lifted[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1};
    // A point (x, y, z) of the square goes to (2x + 5, -2z, 2y). The ray at x = 5.3, z = 0.5
    // therefore meets the square's own point (0.15, 0.25), and from y = -4 it reaches the plane y
    // = 0 at t = 4. The scale must not alter t, which is measured along the world ray.
    const float standing[12] = {2, 0, 0, 5, 0, 0, -2, 0, 0, 2, 0, 0};
    // The plane moves to z = -0 + 2 = 2, so a ray starting at z = 5 hits at t = 3. In the square's
    // own space that ray starts at z = -3 and travels upwards, so it meets the back of the
    // triangles.
    const float mirrored[12] = {1, 0, 0, -5, 0, 1, 0, 0, 0, 0, -1, 2};
    const platform::OptixInstance records[3] = {instance(lifted, 10, 0, gas.handle),
                                                instance(standing, 11, 1, gas.handle),
                                                instance(mirrored, 12, 0, gas.handle)};
    DeviceBuffer record_buffer(records, sizeof records);
    Structure ias;
    ASSERT_EQ(build(instance_input(record_buffer, 3), platform::kOptixBuildFlagAllowUpdate, platform::OptixBuildOperation::build, ias),
              platform::kOptixSuccess);
    Table t = table(1, {{hit_plain, {1, 0, 0, 0}}, {hit_plain, {2, 0, 0, 0}}});
    const std::vector<float> rays = {
        0.1f, 0.2f, 5, 0, 0, -1,    // down onto instance 0: t = 4, front face
        5.3f, -4, 0.5f, 0, 1, 0,   // along +y onto instance 1: t = 4
        -5.1f, 0.1f, 5, 0, 0, -1,  // down onto the mirrored instance 2: t = 3, its winding turned over
        20, 20, 5, 0, 0, -1,       // misses everything
    };
    std::vector<TraceTestHit> hits;
    ASSERT_EQ(trace(ias.handle, t, rays, hits), platform::kOptixSuccess) << platform::emulated_last_launch_failure();
    EXPECT_EQ(hits[0].hit, 1);
    EXPECT_FLOAT_EQ(hits[0].t, 4.0f);
    EXPECT_EQ(hits[0].instance_index, 0u);
    EXPECT_EQ(hits[0].instance_id, 10u);
    EXPECT_EQ(hits[0].tag, 1);
    EXPECT_EQ(hits[0].back_face, 0);
    EXPECT_EQ(0, std::memcmp(hits[0].transform, lifted, sizeof lifted));
    EXPECT_EQ(hits[1].hit, 1);
    EXPECT_FLOAT_EQ(hits[1].t, 4.0f);
    EXPECT_EQ(hits[1].instance_id, 11u);
    EXPECT_EQ(hits[1].tag, 2);  // record at the instance's SBT offset 1
    EXPECT_EQ(hits[2].hit, 1);
    EXPECT_FLOAT_EQ(hits[2].t, 3.0f);
    EXPECT_EQ(hits[2].instance_id, 12u);
    EXPECT_EQ(hits[2].back_face, 1);  // seen from +z the mirrored square winds clockwise
    EXPECT_EQ(hits[3].hit, 0);
    EXPECT_EQ(hits[3].tag, 100);
    // Barycentrics locate the point on its triangle: (0.1, 0.2) lies in triangle 1 (0, 2, 3).
    EXPECT_EQ(hits[0].primitive, 1u);
    // u weighs the triangle's second vertex and v its third. For vertices 0, 2 and 3, x = -0.5 + u
    // and y = -0.5 + u + v, so the point (0.1, 0.2) corresponds to u = 0.6 and v = 0.1.
    const float u = hits[0].u, v = hits[0].v;
    const float x = (1 - u - v) * -0.5f + u * 0.5f + v * -0.5f, y = (1 - u - v) * -0.5f + u * 0.5f + v * 0.5f;
    EXPECT_NEAR(x, 0.1f, 1e-6f);
    EXPECT_NEAR(y, 0.2f, 1e-6f);
}

// The ray starts at z = 5, so t is 5 minus the instance's height and tells which transform the
// structure currently holds.
TEST_F(EmulatedTrace, UpdateReReadsTheTransformsAndRefusesAnotherStructure) {
    std::vector<DeviceBuffer> keep;
    Structure gas = square(keep);
    platform::OptixInstance record = instance(kIdentity, 0, 0, gas.handle);
    DeviceBuffer record_buffer(&record, sizeof record);
    Structure ias;
    ASSERT_EQ(build(instance_input(record_buffer, 1), platform::kOptixBuildFlagAllowUpdate, platform::OptixBuildOperation::build, ias),
              platform::kOptixSuccess);
    Table t = table(1, {{hit_plain, {1, 0, 0, 0}}});
    const std::vector<float> down = {0, 0, 5, 0, 0, -1};
    std::vector<TraceTestHit> hits;
    ASSERT_EQ(trace(ias.handle, t, down, hits), platform::kOptixSuccess);
    EXPECT_FLOAT_EQ(hits[0].t, 5.0f);

    // Only the device copy of the record changes; the update reads it.
    record.transform[11] = 2.0f;
    platform::copy_host_to_device(record_buffer.p, &record, sizeof record, "test upload");
    ASSERT_EQ(trace(ias.handle, t, down, hits), platform::kOptixSuccess);
    EXPECT_FLOAT_EQ(hits[0].t, 5.0f) << "the structure must not see the record before the update";
    const platform::OptixTraversableHandle before = ias.handle;
    ASSERT_EQ(build(instance_input(record_buffer, 1), platform::kOptixBuildFlagAllowUpdate, platform::OptixBuildOperation::update, ias),
              platform::kOptixSuccess);
    // The update happens in the same output buffer, so holders of the handle need no new one.
    EXPECT_EQ(ias.handle, before);
    ASSERT_EQ(trace(ias.handle, t, down, hits), platform::kOptixSuccess);
    EXPECT_FLOAT_EQ(hits[0].t, 3.0f);

    // An update may move instances, not change what they instance or how many there are.
    Structure other = square(keep);
    record.traversable_handle = other.handle;
    platform::copy_host_to_device(record_buffer.p, &record, sizeof record, "test upload");
    // The device record now names another geometry, although it has the same shape. The refusal
    // must come from comparing the handle, not the geometry.
    EXPECT_EQ(build(instance_input(record_buffer, 1), platform::kOptixBuildFlagAllowUpdate, platform::OptixBuildOperation::update, ias),
              platform::kOptixErrorInvalidValue);
    EXPECT_EQ(build(instance_input(record_buffer, 0), platform::kOptixBuildFlagAllowUpdate, platform::OptixBuildOperation::update, ias),
              platform::kOptixErrorInvalidValue);
    // The device record still names the other geometry here, so this also shows that a launch uses
    // what the last successful update stored.
    ASSERT_EQ(trace(ias.handle, t, down, hits), platform::kOptixSuccess);
    EXPECT_FLOAT_EQ(hits[0].t, 3.0f) << "a refused update leaves the structure as it was";
}

// Two copies of the square lie one behind the other, at z = 2 and z = 1, so from z = 5 they are
// hit at t = 3 and t = 4. SBT offsets 0 and 1 give each layer its own record, letting the filter
// treat them differently.
TEST_F(EmulatedTrace, AnyHitProgramsFilterEachCandidate) {
    std::vector<DeviceBuffer> keep;
    Structure gas = square(keep);
    const float near[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2};
    const float far[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1};
    const platform::OptixInstance records[2] = {instance(near, 0, 0, gas.handle), instance(far, 1, 1, gas.handle)};
    DeviceBuffer record_buffer(records, sizeof records);
    Structure ias;
    ASSERT_EQ(build(instance_input(record_buffer, 2), 0, platform::OptixBuildOperation::build, ias), platform::kOptixSuccess);
    const std::vector<float> down = {0.1f, 0.1f, 5, 0, 0, -1};
    std::vector<TraceTestHit> hits;
    // In the hit data, the first value is the tag, a nonzero second value makes the filter ignore
    // the candidate, and a nonzero third value makes it terminate the ray.
    struct Case {
        const char* name;
        TraceTestHitData near_data, far_data;
        unsigned ray_flags;
        std::int32_t expected_tag;  // 0: none
        float expected_t;
    };
    const Case cases[] = {
        {"accept both: the nearer wins", {1, 0, 0, 0}, {2, 0, 0, 0}, 0, 1, 3.0f},
        {"ignore the near layer", {1, 1, 0, 0}, {2, 0, 0, 0}, 0, 2, 4.0f},
        {"ignore both: a miss", {1, 1, 0, 0}, {2, 1, 0, 0}, 0, 0, 1e30f},
        {"any-hit disabled by the ray", {1, 1, 0, 0}, {2, 1, 0, 0}, 1u << 0, 1, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each case also starts each with fresh record data on the device, so
        // nothing the programs wrote in one case carries over to the next.
        Table t = table(1, {{hit_filtered, c.near_data}, {hit_filtered, c.far_data}});
        ASSERT_EQ(trace(ias.handle, t, down, hits, 0, 0, c.ray_flags), platform::kOptixSuccess);
        EXPECT_EQ(hits[0].hit, c.expected_tag != 0 ? 1 : 0);
        // An expected tag of 0 only stands for no hit. The tag actually reported by a miss comes
        // from the miss record, 100 here, so it is not compared.
        if (c.expected_tag != 0) {
            EXPECT_EQ(hits[0].tag, c.expected_tag);
        }
        EXPECT_FLOAT_EQ(hits[0].t, c.expected_t);
    }
    // Terminating ends the traversal at the first candidate offered: one
    // any-hit call in all, whichever layer came first.
    Table t = table(1, {{hit_filtered, {1, 0, 1, 0}}, {hit_filtered, {2, 0, 1, 0}}});
    ASSERT_EQ(trace(ias.handle, t, down, hits), platform::kOptixSuccess);
    EXPECT_EQ(hits[0].hit, 1);
    // The order in which candidates are offered is not fixed, so the calls are summed over both
    // records, and the expected distance below follows from whichever tag was reported.
    EXPECT_EQ(hit_data(t, 0).any_hit_calls + hit_data(t, 1).any_hit_calls, 1u);
    EXPECT_FLOAT_EQ(hits[0].t, hits[0].tag == 1 ? 3.0f : 4.0f);
}

TEST_F(EmulatedTrace, LaunchReportsRecordIndicesOutsideTheTable) {
    std::vector<DeviceBuffer> keep;
    Structure gas = square(keep);
    const platform::OptixInstance record = instance(kIdentity, 0, 1, gas.handle);  // needs hit record 1
    DeviceBuffer record_buffer(&record, sizeof record);
    Structure ias;
    ASSERT_EQ(build(instance_input(record_buffer, 1), 0, platform::OptixBuildOperation::build, ias), platform::kOptixSuccess);
    // The first ray hits the square and the second passes it at (9, 9), so one launch exercises
    // both the hit record and the miss record lookup.
    const std::vector<float> rays = {0, 0, 5, 0, 0, -1, 9, 9, 5, 0, 0, -1};
    std::vector<TraceTestHit> hits;
    Table one_hit = table(1, {{hit_plain, {1, 0, 0, 0}}});
    EXPECT_EQ(trace(ias.handle, one_hit, rays, hits), platform::kOptixErrorLaunchFailure);
    EXPECT_EQ(platform::emulated_last_launch_failure(),
              "optixTrace: hit record 1 outside the binding table's 1 hit records");
    Table two_hits = table(1, {{hit_plain, {1, 0, 0, 0}}, {hit_filtered, {2, 0, 0, 0}}});
    // The index is 1 from the ray plus 1 from the instance, which is 2, while the table has only
    // records 0 and 1.
    EXPECT_EQ(trace(ias.handle, two_hits, rays, hits, 1), platform::kOptixErrorLaunchFailure)
        << "the ray's own SBT offset adds to the instance's";
    // Hit record 1 is valid in this table, so only the second ray, which asks for miss record 1 of
    // a single one, can cause the failure.
    EXPECT_EQ(trace(ias.handle, two_hits, rays, hits, 0, 1), platform::kOptixErrorLaunchFailure);
    EXPECT_EQ(platform::emulated_last_launch_failure(),
              "optixTrace: miss record 1 outside the binding table's 1 miss records");
    EXPECT_EQ(trace(ias.handle, two_hits, rays, hits), platform::kOptixSuccess);
    // A successful launch clears the message of the failed one before it.
    EXPECT_EQ(platform::emulated_last_launch_failure(), "");
    EXPECT_EQ(hits[0].tag, 2);
    EXPECT_EQ(hits[1].tag, 100);

    // A record whose header names no group of the pipeline is refused before anything runs.
    Table foreign = table(1, {{hit_plain, {1, 0, 0, 0}}});
    const unsigned char junk[32] = {1, 2, 3};
    // Only the 32 header bytes of the hit record are overwritten. The instance also asks for
    // record 1, which this one-record table lacks, so running any ray would give a launch failure;
    // the different error below shows that the headers are checked first.
    platform::copy_host_to_device(foreign.hits.p, junk, sizeof junk, "test upload");
    EXPECT_EQ(trace(ias.handle, foreign, rays, hits), platform::kOptixErrorInvalidValue);
}

// A handle alone does not show whether its structure is still valid. The geometry is first rebuilt
// in place, then freed, and finally the instance structure itself is freed, with a launch after
// each step.
TEST_F(EmulatedTrace, FreedOrStaleTraversablesAreRefused) {
    std::vector<DeviceBuffer> keep;
    Structure gas = square(keep);
    const platform::OptixInstance record = instance(kIdentity, 0, 0, gas.handle);
    DeviceBuffer record_buffer(&record, sizeof record);
    Structure ias;
    ASSERT_EQ(build(instance_input(record_buffer, 1), 0, platform::OptixBuildOperation::build, ias), platform::kOptixSuccess);
    Table t = table(1, {{hit_plain, {1, 0, 0, 0}}});
    const std::vector<float> down = {0, 0, 5, 0, 0, -1};
    std::vector<TraceTestHit> hits;
    ASSERT_EQ(trace(gas.handle, t, down, hits), platform::kOptixSuccess) << "a geometry structure is traceable alone";
    EXPECT_FLOAT_EQ(hits[0].t, 5.0f);

    // Building the geometry again into its buffer leaves the instance structure stale.
    const platform::OptixTraversableHandle old_gas = gas.handle;
    std::uint64_t vertices = 0;
    // The API is called directly from here on because the fixture's build would allocate a new
    // output buffer and free the old one. The rebuild has to land in the same buffer.
    const platform::OptixBuildInput input = square_input(keep, kSquareIndices, 2, vertices);
    platform::OptixAccelBuildOptions options;
    platform::OptixAccelBufferSizes sizes;
    ASSERT_EQ(api.accel_compute_memory_usage(context, &options, &input, 1, &sizes), platform::kOptixSuccess);
    DeviceBuffer temp(sizes.temp_size_in_bytes);
    platform::OptixTraversableHandle rebuilt = 0;
    ASSERT_EQ(api.accel_build(context, nullptr, &options, &input, 1, temp.address(), temp.bytes, gas.output.address(),
                              gas.output.bytes, &rebuilt, nullptr, 0),
              platform::kOptixSuccess);
    // The handle is unchanged although the structure is new, so the instance structure's staleness
    // must be detected by something other than comparing handles.
    EXPECT_EQ(rebuilt, old_gas);
    EXPECT_EQ(trace(ias.handle, t, down, hits), platform::kOptixErrorLaunchFailure);
    EXPECT_NE(platform::emulated_last_launch_failure().find("is stale"), std::string::npos)
        << platform::emulated_last_launch_failure();

    // A freed geometry structure: the instance structure stays stale, and no
    // new instance structure may name it.
    gas.output.release();
    EXPECT_EQ(trace(ias.handle, t, down, hits), platform::kOptixErrorLaunchFailure);
    Structure refused;
    // The device record still contains the old geometry handle, so a fresh build over it meets a
    // child that no longer exists.
    EXPECT_EQ(build(instance_input(record_buffer, 1), 0, platform::OptixBuildOperation::build, refused),
              platform::kOptixErrorInvalidValue);

    // A freed instance structure is no structure at all.
    const platform::OptixTraversableHandle freed = ias.handle;
    ias.output.release();
    EXPECT_EQ(trace(freed, t, down, hits), platform::kOptixErrorLaunchFailure);
    EXPECT_NE(platform::emulated_last_launch_failure().find("is no acceleration structure"), std::string::npos);
}

TEST_F(EmulatedTrace, BuildsCheckTheirInputsAndBuffers) {
    std::vector<DeviceBuffer> keep;
    std::uint64_t vertices = 0;
    // The list has three indices, 12 bytes, and only vertices 0 to 3 exist. Asking for two
    // triangles afterwards would need 24 bytes of indices.
    platform::OptixBuildInput input = square_input(keep, {0, 1, 4}, 1, vertices);  // vertex 4 does not exist
    Structure s;
    EXPECT_EQ(build(input, 0, platform::OptixBuildOperation::build, s), platform::kOptixErrorInvalidValue);
    input.triangle_array.num_index_triplets = 2;  // past the end of the index buffer
    EXPECT_EQ(build(input, 0, platform::OptixBuildOperation::build, s), platform::kOptixErrorInvalidValue);

    // An output buffer shorter than the size asked for.
    input.triangle_array.num_index_triplets = 1;
    // The last buffer in keep is the index buffer. It is replaced by the valid triangle 0, 1, 2,
    // and because that is a new allocation the input's address has to be set again.
    keep.back() = DeviceBuffer(kSquareIndices.data(), 3 * sizeof(unsigned));
    input.triangle_array.index_buffer = keep.back().address();
    platform::OptixAccelBuildOptions options;
    platform::OptixAccelBufferSizes sizes;
    ASSERT_EQ(api.accel_compute_memory_usage(context, &options, &input, 1, &sizes), platform::kOptixSuccess);
    DeviceBuffer temp(sizes.temp_size_in_bytes), out(sizes.output_size_in_bytes - 1);
    platform::OptixTraversableHandle h = 0;
    // The call states the full size although the buffer is one byte shorter, so the check must
    // look at the actual allocation and not at the number passed in.
    EXPECT_EQ(api.accel_build(context, nullptr, &options, &input, 1, temp.address(), temp.bytes, out.address(),
                              sizes.output_size_in_bytes, &h, nullptr, 0),
              platform::kOptixErrorInvalidValue);
    // Injected failures come back as the call's result.
    platform::inject_failure("optixAccelBuild");
    // The injected failure is used up by one call, so the same build succeeds right after. That
    // success also shows the input was valid, leaving the short output buffer as the reason for
    // the refusal above.
    EXPECT_EQ(build(input, 0, platform::OptixBuildOperation::build, s), platform::kOptixErrorUnknown);
    EXPECT_EQ(build(input, 0, platform::OptixBuildOperation::build, s), platform::kOptixSuccess);
}

}  // namespace
