/*
 * Brings up a CUDA device and its stream, loads the OptiX function table and creates the device
 * context, then answers queries about memory and the disk cache. The order is fixed: the stream
 * and the context belong to the device selected first, and calls through the OptiX table need it
 * loaded. Construction failures up to the context throw, while cache setup failures are only
 * logged. Teardown runs through one release routine, shared by the destructor and the
 * constructor's error path.
 */
#include "backends/optix/device/optix_context.h"

#include <iostream>
#include <stdexcept>
#include <vector>

namespace vorn {

namespace platform = optix::platform;

namespace optix {

// Returns string literals, so the caller never frees the result; codes without a case of their own
// get the default text.
const char* optix_init_advice(platform::OptixResult code) {
    switch (code) {
        case platform::kOptixErrorLibraryNotFound:
            return "OPTIX_ERROR_LIBRARY_NOT_FOUND \u2014 nvoptix.dll not found. Reinstall the NVIDIA display driver "
                   "(not just CUDA).";
        case platform::kOptixErrorEntrySymbolNotFound:
            return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \u2014 driver is too old for the OptiX SDK this build was "
                   "compiled against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
        case platform::kOptixErrorUnsupportedAbiVersion:
            return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \u2014 driver does not support the OptiX 9.1 ABI. Update to the "
                   "latest NVIDIA driver (R580+).";
        case platform::kOptixErrorFunctionTableSizeMismatch:
            return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \u2014 driver/SDK ABI mismatch. Update to the latest NVIDIA "
                   "driver (R580+).";
        case platform::kOptixErrorNotCompatible:
            return "OPTIX_ERROR_NOT_COMPATIBLE \u2014 driver does not support OptiX. Install/update the NVIDIA display "
                   "driver.";
        case platform::kOptixErrorCudaNotInitialized:
            return "OPTIX_ERROR_CUDA_NOT_INITIALIZED \u2014 CUDA context not ready.";
        default: return "(unrecognized OptiX init error code)";
    }
}

// The constructor asks for levels up to 3, so warnings reach this function too and are dropped
// here.
void optix_log_callback(unsigned int level, const char* tag, const char* message, void*) {
    // May run on the library's own threads: no state, one stream write.
    if (level == 1 || level == 2) std::cerr << "[OptiX][" << tag << "] " << message << std::endl;
}

}  // namespace optix

namespace {

// Joins the symbolic name and the readable text of a result, for the context and cache messages.
std::string name_and_text(platform::OptixResult r) {
    return platform::optix_error_name(r) + " \u2014 " + platform::optix_error_string(r);
}

}  // namespace

OptiXContext::OptiXContext(std::int32_t device_id, const std::string& cache_location) : device_ordinal_(device_id) {
    // A nonzero status is a failure. Nothing has been acquired yet, so throwing here needs no
    // cleanup.
    if (platform::CudaStatus s = platform::cuda_set_device(device_id))
        throw std::runtime_error(std::string("Failed to set CUDA device: ") + platform::cuda_error_string(s));

    // The status is not examined: a failed query leaves the fields empty.
    platform::DeviceProperties properties;
    (void)platform::cuda_get_device_properties(&properties, device_id);
    device_name_ = properties.name;
    total_global_memory_ = properties.total_global_memory;
    compute_major_ = properties.compute_major;
    compute_minor_ = properties.compute_minor;

    // This failure lies outside the try block because there is no other resource to give back.
    if (platform::cuda_stream_create(&stream_) != platform::kCudaSuccess) {
        stream_ = nullptr;
        throw std::runtime_error("Failed to create CUDA stream");
    }
    // The destructor does not run for an object whose constructor throws, so the stream has to be
    // released by hand before the error goes on.
    try {
        if (platform::OptixResult r = platform::load_optix_function_table(platform::kOptixAbiVersion))
            throw std::runtime_error("Failed to initialize OptiX (code " + std::to_string(r) +
                                     "): " + optix::optix_init_advice(r));

        platform::OptixDeviceContextOptions options;
        options.log_callback = optix::optix_log_callback;
        options.log_callback_data = nullptr;
        options.log_callback_level = 3;
        options.validation_mode = 0;
        platform::OptixDeviceContext created = nullptr;
        // The null first argument selects the current CUDA context, that of the device set above.
        if (platform::OptixResult r = platform::optix_api().device_context_create(nullptr, &options, &created))
            throw std::runtime_error("Failed to create OptiX device context: " + name_and_text(r));
        // Stored only after success, so after a failed creation the release sees null and makes no
        // call through the OptiX table, which may not have loaded.
        device_context_ = created;
    } catch (...) {
        release();
        throw;
    }

    // The disk cache is a convenience: a location it cannot use is reported
    // and the context works without it.
    if (!cache_location.empty()) {
        platform::OptixResult r =
            platform::optix_api().device_context_set_cache_location(device_context_, cache_location.c_str());
        // Enabling is tried only once the location was accepted; r thus holds the first failure of
        // the two steps for the message below.
        if (r == platform::kOptixSuccess) r = platform::optix_api().device_context_set_cache_enabled(device_context_, 1);
        if (r != platform::kOptixSuccess)
            std::cerr << "[OptiX][CACHE] Unable to enable the VORN cache at '" << cache_location
                      << "': " << name_and_text(r) << std::endl;
    }
}

OptiXContext::~OptiXContext() { release(); }

// Destroys the context before the stream and nulls both handles, so a repeated call does nothing.
// Statuses are discarded because neither a destructor nor the error path can report them.
void OptiXContext::release() noexcept {
    if (device_context_ != nullptr) (void)platform::optix_api().device_context_destroy(device_context_);
    device_context_ = nullptr;
    if (stream_ != nullptr) (void)platform::cuda_stream_destroy(stream_);
    stream_ = nullptr;
}

std::int64_t OptiXContext::free_vram_mb() const {
    // A failed query reports 0 MiB free rather than a stale or invented value.
    std::size_t free_bytes = 0, total_bytes = 0;
    if (platform::cuda_mem_get_info(&free_bytes, &total_bytes) != platform::kCudaSuccess) return 0;
    // Bytes to whole MiB, rounded down: 1,610,612,736 bytes give 1536.
    return static_cast<std::int64_t>(free_bytes >> 20);
}

// Asks OptiX on each call instead of remembering how construction went, so a cache that could not
// be set up is reported as OptiX holds it.
bool OptiXContext::cache_enabled() const {
    int enabled = 0;
    if (platform::OptixResult r = platform::optix_api().device_context_get_cache_enabled(device_context_, &enabled))
        throw std::runtime_error("Failed to query OptiX cache state: " + platform::optix_error_name(r));
    return enabled != 0;
}

std::string OptiXContext::cache_location() const {
    std::vector<char> buffer(4096, '\0');
    if (platform::OptixResult r =
            platform::optix_api().device_context_get_cache_location(device_context_, buffer.data(), buffer.size()))
        throw std::runtime_error("Failed to query OptiX cache location: " + platform::optix_error_name(r));
    // Forces a terminator into the last byte, so building the string cannot read past the buffer.
    buffer.back() = '\0';
    return std::string(buffer.data());
}

// Gives the low and then the high water mark of the cache in bytes; these are limits, not the
// space in use.
std::pair<std::uint64_t, std::uint64_t> OptiXContext::cache_database_sizes() const {
    std::size_t low = 0, high = 0;
    if (platform::OptixResult r =
            platform::optix_api().device_context_get_cache_database_sizes(device_context_, &low, &high))
        throw std::runtime_error("Failed to query OptiX cache size limits: " + platform::optix_error_name(r));
    return {low, high};
}

}  // namespace vorn
