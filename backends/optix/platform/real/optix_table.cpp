// Real OptiX behind the seam: the driver's OptiX library is loaded at run
// time with dlopen (never linked), and its function table is queried for
// the ABI this module is written against.
#include <dlfcn.h>

#include <cstring>

#include "backends/optix/platform/optix_api.h"

namespace vorn::optix::platform {
namespace {

// The library's table entry point: (ABI version, option count, option keys,
// option values, table, table size in bytes) -> result code.
using QueryFunctionTable = OptixResult (*)(int, unsigned int, void*, const void**, void*, std::size_t);

// The driver's table as it fills it; the first two entries are the error
// name and error text of a result code.
struct DriverTable {
    void* entries[kOptixFunctionTableEntries];
};
static_assert(sizeof(DriverTable) == kOptixFunctionTableBytes, "the driver's table is 60 pointers");

DriverTable& driver_table() {
    static DriverTable table;
    return table;
}

void* open_optix_library() {
    // The display driver installs it on the loader's search path.
    for (const char* name : {"libnvoptix.so.1", "libnvoptix.so"})
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
    return nullptr;
}

// Fills the module's own entries from the driver's table; false when the
// entries cannot be bridged in this build.
bool bridge_entries(const DriverTable& driver, OptixFunctionTable* table);

}  // namespace

OptixResult load_optix_function_table(int abi_version) {
    OptixFunctionTable& table = optix_api();
    table.get_error_name = nullptr;
    table.get_error_string = nullptr;
    static void* library = open_optix_library();  // kept for the life of the process
    if (library == nullptr) return kOptixErrorLibraryNotFound;
    auto query = reinterpret_cast<QueryFunctionTable>(dlsym(library, "optixQueryFunctionTable"));
    if (query == nullptr) return kOptixErrorEntrySymbolNotFound;
    DriverTable& driver = driver_table();
    std::memset(&driver, 0, sizeof driver);
    const OptixResult r = query(abi_version, 0, nullptr, nullptr, &driver, sizeof driver);
    if (r != kOptixSuccess) return r;
    if (!bridge_entries(driver, &table)) return kOptixErrorEntrySymbolNotFound;
    return kOptixSuccess;
}

namespace {

bool bridge_entries(const DriverTable& driver, OptixFunctionTable* table) {
    table->get_error_name = reinterpret_cast<const char* (*)(OptixResult)>(driver.entries[0]);
    table->get_error_string = reinterpret_cast<const char* (*)(OptixResult)>(driver.entries[1]);
    // The remaining entries take the SDK's option records; they are bridged
    // by the SDK-specific translation unit of a build that has the SDK.
    return false;
}

}  // namespace
}  // namespace vorn::optix::platform
