// Emulated build: the device programs and kernels compiled into the module,
// registered by name at static initialisation through the program dialect
// (programs/dialect.h). Emulated module loads look their entries up here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vorn::optix::platform {

// An OptiX program (raygen, miss, closest-hit, any-hit) of the emulation.
using HostProgram = void (*)();

// Launch dimensions handed to a kernel trampoline.
struct KernelGrid {
    unsigned grid[3];
    unsigned block[3];
};
// Runs a driver-loaded kernel over `grid` with the launch's argument array.
using KernelTrampoline = void (*)(const KernelGrid& grid, void** arguments);

// The coordinates of the emulated kernel thread running on this host thread.
struct KernelThread {
    unsigned global[3] = {0, 0, 0};
};
const KernelThread& kernel_thread();
// Runs `body` once per thread of the grid, block by block, with
// kernel_thread() giving each thread's coordinates.
void run_kernel_grid(const KernelGrid& grid, const std::function<void()>& body);

struct ProgramRegistration {
    ProgramRegistration(const char* module, const char* entry, HostProgram program);
};
struct KernelRegistration {
    KernelRegistration(const char* module, const char* name, KernelTrampoline trampoline);
};
struct LaunchParamsRegistration {
    LaunchParamsRegistration(const char* module, const char* name, void* address, std::size_t bytes);
};

bool program_module_registered(const std::string& module);
HostProgram find_program(const std::string& module, const std::string& entry);
KernelTrampoline find_kernel(const std::string& module, const std::string& name);
std::vector<std::string> program_entries(const std::string& module);

struct LaunchParamsSlot {
    void* address = nullptr;
    std::size_t bytes = 0;
};
LaunchParamsSlot find_launch_params(const std::string& module, const std::string& name);

// Emulated launches read the program group back from an SBT record header.
struct OptixProgramGroupObject;
OptixProgramGroupObject* program_group_of_sbt_header(const void* header);

// The text a build writes for each program module into the program
// directory, in place of the compiled program: a header line, the module
// name and one line per entry.
inline constexpr const char* kProgramManifestHeader = "VORN emulated program module";

struct ProgramManifest {
    std::string module;
    std::vector<std::string> entries;
};
// Parses a manifest; false (and `error` set) when the text is not one.
bool parse_program_manifest(const char* text, std::size_t size, ProgramManifest* out, std::string* error);

}  // namespace vorn::optix::platform
