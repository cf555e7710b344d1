/*
 * Makes small device buffers for launches, a ray generation record and a zeroed status word, and
 * reads that word back to the host.
 */
#include "backends/optix/runs/launch_support.h"

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix {

namespace {
constexpr std::size_t kRaygenRecordBytes = 48;
}  // namespace

// Bytes after the packed header stay zero. A failure to pack is reported under alloc_label as
// well.
DeviceBuffer raygen_record(platform::OptixProgramGroup group, const char* alloc_label, const char* upload_label) {
    unsigned char record[kRaygenRecordBytes] = {};
    platform::check_optix(platform::optix_api().sbt_record_pack_header(group, record), alloc_label);
    return DeviceBuffer::upload(record, sizeof record, alloc_label, upload_label);
}

// Fresh device memory has undefined contents, so the word is cleared before flags are read.
DeviceBuffer transport_status_word() {
    DeviceBuffer b = DeviceBuffer::allocate(sizeof(std::uint32_t), "transport status alloc");
    platform::device_memset(b.get(), 0, sizeof(std::uint32_t), "transport status reset");
    return b;
}

std::uint32_t transport_status(const DeviceBuffer& word) {
    std::uint32_t flags = 0;
    platform::copy_device_to_host(&flags, word.get(), sizeof flags, "transport status download");
    return flags;
}

}  // namespace vorn::optix
