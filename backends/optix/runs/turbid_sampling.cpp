/*
 * Draws Turbid candidates on the GPU: a kernel from a PTX file fills device rows that are copied
 * back and unpacked for the shared sampler. sample_turbid_candidates_optix loads the program once
 * and hands check_turbid_candidates a callback, so the batches of a call share one kernel and the
 * context's stream. Each batch stages its own buffers, queues upload, launch and downloads on that
 * stream, and waits once before the host rows are read.
 */
#include "backends/optix/runs/turbid_sampling.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "backends/optix/device/optix_context.h"

namespace vorn::optix {

namespace {

constexpr const char* kKernel = "turbidSamplingCandidates";
constexpr const char* kFeature = "Backend 'optix' private feature '_turbid_sampling_debug'";

// Binary mode keeps the bytes as they are on disk. Only a file that cannot be opened is refused
// here; an empty one comes back as an empty string and goes on to the driver.
std::string read_sampling_program(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("OptiX Turbid sampling PTX is missing: " + path + ". No fallback was performed.");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The device buffers of one batch, freed in reverse order of allocation
// however the batch ends; free results are ignored.
struct BatchBuffers {
    // 0 stands for not allocated: if the normals allocation throws, indices and status are still 0
    // and the destructor skips them.
    platform::CuDevicePointer triangles = 0, positions = 0, normals = 0, indices = 0, status = 0;
    ~BatchBuffers() {
        for (platform::CuDevicePointer p : {status, indices, normals, positions, triangles})
            if (p != 0) (void)platform::cu_mem_free(p);
    }
};

}  // namespace

void check_turbid_sampling_step(platform::CuResult result, const char* label) {
    if (result == platform::kCuSuccess) return;
    const char* name = nullptr;
    const char* text = nullptr;
    (void)platform::cu_get_error_name(result, &name);
    (void)platform::cu_get_error_string(result, &text);
    throw std::runtime_error(std::string("OptiX CUDA Turbid sampling: ") + label + " failed (" +
                             (name != nullptr ? name : "unknown") + ": " + (text != nullptr ? text : "unknown") + ")");
}

// Loads in two guarded steps so that the text tells a program the driver rejects from one that
// lacks the kernel. Each catch wraps the driver's message, with the artifact's path, in a new
// exception.
TurbidSamplingModule::TurbidSamplingModule(platform::CudaStream stream, const std::string& ptx_path)
    : stream_(stream) {
    // Read outside the try blocks, so the text for a missing file reaches the caller without a
    // second wrapping.
    const std::string program = read_sampling_program(ptx_path);
    try {
        check_turbid_sampling_step(platform::cu_module_load_data(&module_, program.data(), program.size()),
                                   "cuModuleLoadDataEx(turbid_sampling.ptx)");
    } catch (const std::runtime_error& e) {
        module_ = nullptr;
        throw std::runtime_error(std::string(kFeature) + " could not load artifact '" + ptx_path + "': " + e.what() +
                                 ". No fallback was performed.");
    }
    try {
        check_turbid_sampling_step(platform::cu_module_get_function(&kernel_, module_, kKernel),
                                   "cuModuleGetFunction(turbidSamplingCandidates)");
    } catch (const std::runtime_error& e) {
        // The destructor does not run for a constructor that throws.
        (void)platform::cu_module_unload(module_);
        module_ = nullptr;
        throw std::runtime_error(std::string(kFeature) + " artifact '" + ptx_path +
                                 "' is missing symbol 'turbidSamplingCandidates': " + e.what() +
                                 ". No fallback was performed.");
    }
}

TurbidSamplingModule::~TurbidSamplingModule() {
    if (module_ != nullptr) (void)platform::cu_module_unload(module_);
}

void launch_turbid_sampling(const TurbidSamplingModule& module, const TurbidOwnerPlan& owner,
                            std::uint32_t first_index, TurbidCandidate* batch, std::size_t count) {
    // The shared sampler caps a batch far below 2^32 candidates.
    if (count == 0 || count > kTurbidMaxCandidateBatch)
        throw std::logic_error("Turbid sampling batch size outside the generator's range");
    const TurbidGeneratorOwner g = owner.generator_owner();
    // A vertex takes four floats, 16 bytes, and the division drops an incomplete last one: 24
    // floats are 96 bytes, 6 vertices and a triangle_count of 2, while 26 floats still upload 96
    // bytes.
    const std::size_t vertex_bytes = owner.world_triangles.size() * sizeof(float) / 16 * 16;
    const platform::CudaStream stream = module.stream();

    BatchBuffers b;
    check_turbid_sampling_step(platform::cu_mem_alloc(&b.triangles, vertex_bytes), "cuMemAlloc");
    // Positions and normals take four floats per candidate, ids and status one 32-bit word: 1000
    // candidates need 16000 + 16000 + 4000 + 4000 bytes.
    check_turbid_sampling_step(platform::cu_mem_alloc(&b.positions, count * 16), "cuMemAlloc");
    check_turbid_sampling_step(platform::cu_mem_alloc(&b.normals, count * 16), "cuMemAlloc");
    check_turbid_sampling_step(platform::cu_mem_alloc(&b.indices, count * 4), "cuMemAlloc");
    check_turbid_sampling_step(platform::cu_mem_alloc(&b.status, count * 4), "cuMemAlloc");
    check_turbid_sampling_step(
        platform::cu_memcpy_htod_async(b.triangles, owner.world_triangles.data(), vertex_bytes, stream),
        "upload closed triangles");

    // One pointer per kernel parameter, in the kernel's order.
    std::uint32_t triangle_count = static_cast<std::uint32_t>(vertex_bytes / 16 / 3);
    float bounds[6] = {g.bounds_min[0], g.bounds_min[1], g.bounds_min[2],
                       g.bounds_max[0], g.bounds_max[1], g.bounds_max[2]};
    std::uint32_t stream_key = g.stream_key;
    std::uint32_t leaf_angles = g.leaf_angle_distribution;
    std::int32_t orientation = g.closed_orientation;
    std::uint32_t first = first_index;
    std::uint32_t n = static_cast<std::uint32_t>(count);
    // cuLaunchKernel reads each value through its address and takes the sizes from the kernel
    // itself, so the compiler does not catch an entry of the wrong width or in the wrong place.
    void* arguments[17] = {&b.triangles, &triangle_count, &bounds[0], &bounds[1], &bounds[2],
                           &bounds[3],   &bounds[4],      &bounds[5], &stream_key, &leaf_angles,
                           &orientation, &first,          &n,         &b.positions, &b.normals,
                           &b.indices,   &b.status};
    // Rounds up to whole blocks of 128 threads: 128 candidates give 255 / 128 = 1 block, 129 give
    // 256 / 128 = 2. The last block can have more threads than candidates remain, and n passes the
    // true count.
    const unsigned grid[3] = {(n + 127u) / 128u, 1, 1};
    const unsigned block[3] = {128, 1, 1};
    check_turbid_sampling_step(platform::cu_launch_kernel(module.kernel(), grid, block, 0, stream, arguments),
                               "cuLaunchKernel(turbidSamplingCandidates)");

    std::vector<float> positions(count * 4, 0.0f), normals(count * 4, 0.0f);
    std::vector<std::uint32_t> indices(count, 0), status(count, 0);
    // The downloads queue behind the launch; the vectors count as filled only after the
    // synchronisation below.
    check_turbid_sampling_step(platform::cu_memcpy_dtoh_async(positions.data(), b.positions, count * 16, stream),
                               "download Turbid candidate positions");
    check_turbid_sampling_step(platform::cu_memcpy_dtoh_async(normals.data(), b.normals, count * 16, stream),
                               "download Turbid candidate normals");
    check_turbid_sampling_step(platform::cu_memcpy_dtoh_async(indices.data(), b.indices, count * 4, stream),
                               "download Turbid candidate ids");
    check_turbid_sampling_step(platform::cu_memcpy_dtoh_async(status.data(), b.status, count * 4, stream),
                               "download Turbid candidate status");
    check_turbid_sampling_step(platform::cu_stream_synchronize(stream), "synchronize Turbid sampling");

    // First write to batch: if a step above throws, the caller's candidates are as they were.
    unpack_turbid_candidates(positions.data(), normals.data(), indices.data(), status.data(), batch, count);
}

// The program is loaded before the view is passed on, so an unusable file is reported ahead of
// anything check_turbid_candidates refuses. The callback holds the module by reference, and the
// local keeps it loaded until the sampler returns.
TurbidSamplePool sample_turbid_candidates_optix(const OptiXContext& context, const std::string& ptx_path,
                                                const TurbidDomainView& view) {
    const TurbidSamplingModule module(context.stream(), ptx_path);
    NativeExecutionIdentity identity;
    identity.backend = 0;
    identity.executor = "optix.cuda.turbid_sampling";
    identity.native = true;
    return check_turbid_candidates(
        view, identity, [&module](const TurbidOwnerPlan& owner, std::uint32_t first, TurbidCandidate* batch,
                                  std::size_t count) { launch_turbid_sampling(module, owner, first, batch, count); });
}

}  // namespace vorn::optix
