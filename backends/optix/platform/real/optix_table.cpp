// Real OptiX behind the seam: the driver's OptiX library is loaded at run
// time with dlopen (never linked), and its function table is queried for
// the ABI this module is written against.
#include <dlfcn.h>

#include "backends/optix/platform/optix_api.h"
#include "backends/optix/platform/real/optix_bridge.h"

namespace vorn::optix::platform {
namespace {

void* open_optix_library() {
    // The display driver installs it on the loader's search path.
    for (const char* name : {"libnvoptix.so.1", "libnvoptix.so"})
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
    return nullptr;
}

}  // namespace

OptixResult load_optix_function_table(int abi_version) {
    OptixFunctionTable& table = optix_api();
    table.get_error_name = nullptr;
    table.get_error_string = nullptr;
    static void* library = open_optix_library();  // kept for the life of the process
    if (library == nullptr) return kOptixErrorLibraryNotFound;
    auto query = reinterpret_cast<OptixTableQuery>(dlsym(library, "optixQueryFunctionTable"));
    if (query == nullptr) return kOptixErrorEntrySymbolNotFound;
    return query_optix_table(query, abi_version, &table);
}

}  // namespace vorn::optix::platform
