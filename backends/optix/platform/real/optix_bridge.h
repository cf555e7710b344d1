// The bridge between the driver's OptiX function table and the module's own
// (optix_api.h). Real build only.
#pragma once

#include <cstddef>

#include "backends/optix/platform/optix_api.h"

namespace vorn::optix::platform {

// The library's table entry point: (ABI version, option count, option keys,
// option values, table, table size in bytes) -> result code.
using OptixTableQuery = OptixResult (*)(int, unsigned int, void*, const void**, void*, std::size_t);

// Queries the driver's table for `abi_version` and fills `table` with entries
// that translate the module's records into the SDK's; the query's result, or
// 7805 when this build has no SDK to translate with.
OptixResult query_optix_table(OptixTableQuery query, int abi_version, OptixFunctionTable* table);

}  // namespace vorn::optix::platform
