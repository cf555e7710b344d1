// Registry of the programs and kernels compiled into the emulated module, and
// the manifest files that stand for them in a program directory.
#include "backends/optix/platform/program_registry.h"

#include <map>
#include <mutex>
#include <sstream>

namespace vorn::optix::platform {
namespace {

// Programs, kernels and launch parameters have separate maps, so the same name may appear once in
// each without a clash.
struct ModuleEntries {
    std::map<std::string, HostProgram> programs;
    std::map<std::string, KernelTrampoline> kernels;
    std::map<std::string, LaunchParamsSlot> params;
};

// The mutex guards the whole map. The functions below copy their results out under the lock
// instead of returning references into it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, ModuleEntries> modules;
};

// Function-local, so registrations from any translation unit's static
// initialisers find it constructed.
Registry& registry() {
    static Registry r;
    return r;
}

// Each host thread has its own position, so grids can run on several threads without overwriting
// each other's indices.
thread_local KernelThread current_thread;

}  // namespace

const KernelThread& kernel_thread() { return current_thread; }

// Calls the body once per thread of the grid, with x changing fastest. The indices are global:
// grid {2,1,1} with block {4,1,1} gives 8 calls, x from 0 to 7. A zero in any dimension gives no
// calls. The body takes no arguments and finds its position through kernel_thread().
void run_kernel_grid(const KernelGrid& grid, const std::function<void()>& body) {
    // Threads run one after another: kernels loaded by name are written
    // without shared memory or barriers, so any order is a valid schedule.
    for (unsigned z = 0; z < grid.grid[2] * grid.block[2]; ++z)
        for (unsigned y = 0; y < grid.grid[1] * grid.block[1]; ++y)
            for (unsigned x = 0; x < grid.grid[0] * grid.block[0]; ++x) {
                current_thread.global[0] = x;
                current_thread.global[1] = y;
                current_thread.global[2] = z;
                body();
            }
    // Clears the position, so code that runs on this thread afterwards does not see the last index
    // of the grid.
    current_thread = KernelThread{};
}

// The first registration under a module name creates the module. Registering the same entry again
// replaces the earlier program.
ProgramRegistration::ProgramRegistration(const char* module, const char* entry, HostProgram program) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().modules[module].programs[entry] = program;
}

KernelRegistration::KernelRegistration(const char* module, const char* name, KernelTrampoline trampoline) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().modules[module].kernels[name] = trampoline;
}

LaunchParamsRegistration::LaunchParamsRegistration(const char* module, const char* name, void* address,
                                                   std::size_t bytes) {
    // The slot keeps the variable's address and size, not its contents, so the variable must live
    // as long as the slot may be looked up.
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().modules[module].params[name] = LaunchParamsSlot{address, bytes};
}

// Any one registration makes a module known, even if it is just a launch parameter variable.
bool program_module_registered(const std::string& module) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return registry().modules.count(module) != 0;
}

HostProgram find_program(const std::string& module, const std::string& entry) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Uses find instead of operator[], which would add an empty module and make
    // program_module_registered true for a name nobody registered.
    auto m = registry().modules.find(module);
    if (m == registry().modules.end()) return nullptr;
    auto p = m->second.programs.find(entry);
    return p == m->second.programs.end() ? nullptr : p->second;
}

KernelTrampoline find_kernel(const std::string& module, const std::string& name) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto m = registry().modules.find(module);
    if (m == registry().modules.end()) return nullptr;
    auto k = m->second.kernels.find(name);
    return k == m->second.kernels.end() ? nullptr : k->second;
}

// Lists programs first and then kernels, each group sorted by name as the maps keep them. Launch
// parameters are left out, and an unknown module gives an empty list.
std::vector<std::string> program_entries(const std::string& module) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    std::vector<std::string> out;
    auto m = registry().modules.find(module);
    if (m == registry().modules.end()) return out;
    for (const auto& [name, program] : m->second.programs) out.push_back(name);
    for (const auto& [name, kernel] : m->second.kernels) out.push_back(name);
    return out;
}

LaunchParamsSlot find_launch_params(const std::string& module, const std::string& name) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto m = registry().modules.find(module);
    if (m == registry().modules.end()) return {};
    auto p = m->second.params.find(name);
    return p == m->second.params.end() ? LaunchParamsSlot{} : p->second;
}

// Parses into a local manifest and hands it over at the end, so *out is unchanged on failure. The
// first line must equal the header exactly.
bool parse_program_manifest(const char* text, std::size_t size, ProgramManifest* out, std::string* error) {
    std::istringstream in(std::string(text, size));
    std::string line;
    if (!std::getline(in, line) || line != kProgramManifestHeader) {
        *error = "input is not a program module of this build";
        return false;
    }
    ProgramManifest manifest;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Splits at the first space: `entry __raygen__main` gives the key `entry` and the value
        // `__raygen__main`. Without a space, the whole line is the key and the value is empty.
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        // The empty() test admits one module line; a second falls through to the malformed case.
        // Lines with the key `params` are accepted and skipped.
        if (key == "module" && manifest.module.empty() && !value.empty()) {
            manifest.module = value;
        } else if ((key == "entry" || key == "kernel") && !value.empty()) {
            manifest.entries.push_back(value);
        } else if (key != "params") {
            *error = "malformed manifest line '" + line + "'";
            return false;
        }
    }
    if (manifest.module.empty()) {
        *error = "manifest names no module";
        return false;
    }
    *out = std::move(manifest);
    return true;
}

}  // namespace vorn::optix::platform
