/*
 * Gates element programs and manages device buffers that outlive a call. Callers keep an item
 * count beside each buffer; matching counts reuse the allocation, while contents are written anew
 * on each upload.
 */
#include "backends/optix/runs/element_run_support.h"

#include <string>
#include <utility>

#include "backends/optix/platform/device_runtime.h"
#include "core/capabilities/sha256.h"

namespace vorn::optix {

void element_program_gate(const Simulator& simulator, const FieldProgramRequirements& compiler, const char* module,
                          const char* entry, std::uint8_t profile, ExecutionRecord& record) {
    // The programs are built for any band count of a launch.
    constexpr std::int32_t kProgramBands = 128;
    const std::string identity = sha256_hex_of_string(simulator.load_program_source(module));
    FieldProgramSelection selection;
    selection.present = true;
    selection.requirements = compiler;
    selection.coverage =
        make_native_program_coverage("optix", entry, compiler.workflow, profile, kProgramBands, identity);
    // Checked before the record is touched, so a throw here leaves its texts as they were.
    check_selected_artifact_coverage(compiler, selection.coverage);
    apply_field_program_selection(record, selection);
}

void sized_buffer(DeviceBuffer& buffer, std::int64_t& recorded, std::int64_t bytes, std::int64_t count,
                  const char* alloc_label) {
    // Only the count is compared, so the bytes per item must stay fixed for a given buffer: 10
    // items recorded at 40 bytes would be kept even if 80 were asked for.
    if (recorded == count && (buffer || bytes == 0)) return;
    // Old and new allocations coexist until the move, so resizing needs device memory for both.
    DeviceBuffer fresh = DeviceBuffer::allocate(static_cast<std::size_t>(bytes), alloc_label);
    buffer = std::move(fresh);
    recorded = count;
}

void upload_values(DeviceBuffer& buffer, std::int64_t& recorded, const float* values, std::int64_t count,
                   const char* alloc_label, const char* upload_label) {
    const auto bytes = static_cast<std::int64_t>(sizeof(float)) * count;
    sized_buffer(buffer, recorded, bytes, count, alloc_label);
    // The count is already recorded here; if the copy throws, the next call reuses the buffer and
    // uploads again.
    if (bytes > 0) platform::copy_host_to_device(buffer.get(), values, static_cast<std::size_t>(bytes), upload_label);
}

void upload_or_zero(const DeviceBuffer& buffer, const float* values, std::int64_t count, const char* upload_label,
                    const char* zero_label) {
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(count);
    if (bytes == 0) return;
    if (values != nullptr) {
        platform::copy_host_to_device(buffer.get(), values, bytes, upload_label);
    } else {
        platform::device_memset(buffer.get(), 0, bytes, zero_label);
    }
}

void zero_buffer(const DeviceBuffer& buffer, const char* label) {
    // Clears the whole allocation, not a caller's count; an empty buffer is skipped.
    if (buffer) platform::device_memset(buffer.get(), 0, buffer.bytes(), label);
}

}  // namespace vorn::optix
