// Python names of backend-specific functions: "_embree" hooks and "_cpu"
// processes in _engine_cpu become "_optix" or "_vulkan" in the GPU modules.
#pragma once

#include <string>

#include "core/binding/module.h"

namespace vorn::binding {

inline std::string backend_name(const char* base) { return std::string(base) + module_backend().backend_suffix; }
inline std::string process_name(const char* base) { return std::string(base) + module_backend().process_suffix; }

}  // namespace vorn::binding
