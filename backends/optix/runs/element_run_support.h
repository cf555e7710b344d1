// What the energy-balance and leaf radiative-transfer runs share: the
// Field-program gate of their program modules and the device buffers they
// keep between calls, each replaced only once its replacement exists, so a
// failed step leaves every buffer and its recorded count consistent.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/optix/programs/simulator.h"
#include "backends/optix/scene/device_buffer.h"
#include "core/capabilities/execution_record.h"
#include "core/processes/field_program.h"

namespace vorn::optix {

// The gate of a run whose programs live in `module` alone: its source is the
// identity, 128 the count; fills the record's four Field-program strings.
void element_program_gate(const Simulator& simulator, const FieldProgramRequirements& compiler, const char* module,
                          const char* entry, std::uint8_t profile, ExecutionRecord& record);

// `buffer` holding `count` items of `bytes` in all, reallocated when the
// recorded count differs (or no buffer exists); the count is recorded once
// the new buffer exists.
void sized_buffer(DeviceBuffer& buffer, std::int64_t& recorded, std::int64_t bytes, std::int64_t count,
                  const char* alloc_label);

// sized_buffer for `count` float32 values, then the values uploaded.
void upload_values(DeviceBuffer& buffer, std::int64_t& recorded, const float* values, std::int64_t count,
                   const char* alloc_label, const char* upload_label);

// `count` float32 values uploaded into `buffer` (already that large), or,
// without values, the buffer zeroed.
void upload_or_zero(const DeviceBuffer& buffer, const float* values, std::int64_t count, const char* upload_label,
                    const char* zero_label);

void zero_buffer(const DeviceBuffer& buffer, const char* label);

// `count` values of the buffer into `host` (resized).
template <class T>
void download(std::vector<T>& host, const DeviceBuffer& buffer, std::int64_t count, const char* label) {
    host.resize(static_cast<std::size_t>(count));
    if (count > 0) platform::copy_device_to_host(host.data(), buffer.get(), host.size() * sizeof(T), label);
}

}  // namespace vorn::optix
