// Cold compile time of every compute pipeline of _engine_vk, one at a time,
// on the first Vulkan device (lavapipe here).
//
// Each SPIR-V module of the module's shader directory is compiled once per
// entry point (and, for a module with a specialisation constant, once per
// value the engine gives it: 0 and 1), each on a fresh device whose driver
// shader cache is a new empty directory (MESA_SHADER_CACHE_DIR) and without a
// VkPipelineCache, so nothing is reused from earlier runs or earlier rows.
// The pipeline layout is read from the module itself (its descriptor bindings;
// push constants of the device's largest size), so the compile is the one a run
// makes. Lavapipe makes a compute pipeline's machine code when it first runs,
// so each row times vkCreateComputePipelines ("create") and that with an empty
// dispatch of the pipeline after it ("cold compile", what a first run waits
// for); "warm" is the same on a new device over the cache the cold compile
// filled (what a later process pays). Rows are printed as a Markdown table
// with the SPIR-V size; the machine's load average is printed before and
// after.
//
// Usage: vulkan_pipeline_compile_bench [--shader-dir DIR] [name filter ...]
// A row is compiled when its name contains any of the filters (all without
// filters). Run it under `nice` with LP_NUM_THREADS=2 on a shared machine.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/vk_result.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// What a pipeline layout needs of a module: its descriptor bindings (set ->
// binding -> type, count), its entry points and whether it has specialisation
// constant 0.
struct ModuleInterface {
    std::map<std::uint32_t, std::map<std::uint32_t, std::pair<VkDescriptorType, std::uint32_t>>> sets;
    std::vector<std::string> entry_points;
    bool has_spec_constant_0 = false;
};

std::string literal_string(const std::vector<std::uint32_t>& w, std::size_t at, std::size_t end) {
    std::string s;
    for (std::size_t i = at; i < end; ++i) {
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>((w[i] >> (8 * b)) & 0xffu);
            if (c == '\0') return s;
            s += c;
        }
    }
    return s;
}

ModuleInterface read_interface(const std::vector<std::uint32_t>& w) {
    // SPIR-V opcodes, decorations and storage classes used below.
    enum : std::uint32_t {
        OpEntryPoint = 15, OpTypeArray = 28, OpTypeRuntimeArray = 29, OpTypeStruct = 30, OpTypePointer = 32,
        OpConstant = 43, OpVariable = 59, OpDecorate = 71, OpTypeAccelerationStructureKHR = 5341,
        DecSpecId = 1, DecBlock = 2, DecBufferBlock = 3, DecBinding = 33, DecDescriptorSet = 34,
        ScUniformConstant = 0, ScUniform = 2, ScStorageBuffer = 12,
    };
    ModuleInterface m;
    std::map<std::uint32_t, std::uint32_t> set_of, binding_of, constant_value;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> pointer;  // id -> (storage class, pointee)
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> array;    // id -> (element, length id or 0)
    std::map<std::uint32_t, bool> buffer_block;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> variables;  // (pointer type, id)
    std::uint32_t acceleration_structure = 0;
    for (std::size_t i = 5; i < w.size();) {
        const std::uint32_t op = w[i] & 0xffffu, count = w[i] >> 16;
        if (count == 0 || i + count > w.size()) throw std::runtime_error("malformed SPIR-V");
        const std::uint32_t* a = &w[i + 1];
        switch (op) {
            case OpEntryPoint: m.entry_points.push_back(literal_string(w, i + 3, i + count)); break;
            case OpDecorate:
                if (a[1] == DecDescriptorSet) set_of[a[0]] = a[2];
                if (a[1] == DecBinding) binding_of[a[0]] = a[2];
                if (a[1] == DecSpecId && a[2] == 0) m.has_spec_constant_0 = true;
                if (a[1] == DecBufferBlock) buffer_block[a[0]] = true;
                if (a[1] == DecBlock) buffer_block.emplace(a[0], false);
                break;
            case OpTypePointer: pointer[a[0]] = {a[1], a[2]}; break;
            case OpTypeArray: array[a[0]] = {a[1], a[2]}; break;
            case OpTypeRuntimeArray: array[a[0]] = {a[1], 0}; break;
            case OpConstant: constant_value[a[1]] = a[2]; break;
            case OpTypeAccelerationStructureKHR: acceleration_structure = a[0]; break;
            case OpVariable: variables.emplace_back(a[0], a[1]); break;
            default: break;
        }
        i += count;
    }
    for (const auto& [type, id] : variables) {
        if (!set_of.count(id) || !binding_of.count(id)) continue;
        const auto [storage, pointee] = pointer.at(type);
        std::uint32_t element = pointee, n = 1;
        if (const auto it = array.find(element); it != array.end()) {
            n = it->second.second != 0 ? constant_value.at(it->second.second) : 1;
            element = it->second.first;
        }
        VkDescriptorType t;
        if (element == acceleration_structure && storage == ScUniformConstant)
            t = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        else if (storage == ScStorageBuffer || (storage == ScUniform && buffer_block[element]))
            t = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        else if (storage == ScUniform)
            t = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        else
            throw std::runtime_error("unsupported descriptor kind in the module");
        m.sets[set_of[id]][binding_of[id]] = {t, n};
    }
    return m;
}

double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// Seconds of vkCreateComputePipelines and of it and the first (empty)
// dispatch, on a new device whose driver cache is `dir`.
std::pair<double, double> compile_once(const std::string& path, const std::vector<std::uint32_t>& words,
                                       const ModuleInterface& m, const std::string& entry,
                                       const std::uint32_t* spec_value, const char* dir) {
    setenv("MESA_SHADER_CACHE_DIR", dir, 1);
    double create_seconds = -1.0, total_seconds = -1.0;
    {
        vulkan::VulkanContext ctx(0, "");
        VkDevice device = ctx.device;
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
        std::vector<VkDescriptorSetLayout> set_layouts;
        const std::uint32_t n_sets = m.sets.empty() ? 0 : m.sets.rbegin()->first + 1;
        for (std::uint32_t s = 0; s < n_sets; ++s) {
            std::vector<VkDescriptorSetLayoutBinding> bindings;
            if (const auto it = m.sets.find(s); it != m.sets.end())
                for (const auto& [b, tc] : it->second)
                    bindings.push_back({b, tc.first, tc.second, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
            VkDescriptorSetLayoutCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
            info.bindingCount = static_cast<std::uint32_t>(bindings.size());
            info.pBindings = bindings.data();
            VkDescriptorSetLayout layout = VK_NULL_HANDLE;
            vulkan::check_vk_result(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout),
                                    "vkCreateDescriptorSetLayout");
            set_layouts.push_back(layout);
        }
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, props.limits.maxPushConstantsSize};
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = n_sets;
        layout_info.pSetLayouts = set_layouts.data();
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        vulkan::check_vk_result(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout),
                                "vkCreatePipelineLayout");
        VkShaderModuleCreateInfo module_info{};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        module_info.codeSize = words.size() * 4;
        module_info.pCode = words.data();
        VkShaderModule module = VK_NULL_HANDLE;
        vulkan::check_vk_result(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
        const VkSpecializationMapEntry map_entry{0, 0, sizeof(std::uint32_t)};
        VkSpecializationInfo spec{1, &map_entry, sizeof(std::uint32_t), spec_value};
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = entry.c_str();
        info.stage.pSpecializationInfo = spec_value != nullptr ? &spec : nullptr;
        info.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        const auto start = std::chrono::steady_clock::now();
        const VkResult result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
        create_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result == VK_SUCCESS) {
            // Lavapipe makes the machine code of a compute pipeline when it
            // first runs: an empty dispatch makes it.
            ctx.submit_immediate([&](VkCommandBuffer cmd) {
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                vkCmdDispatch(cmd, 0, 0, 0);
            });
        }
        total_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        vkDestroyShaderModule(device, module, nullptr);
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        for (VkDescriptorSetLayout l : set_layouts) vkDestroyDescriptorSetLayout(device, l, nullptr);
        vulkan::check_vk_result(result, "vkCreateComputePipelines(" + path + ")");
    }
    return {create_seconds, total_seconds};
}

}  // namespace

int main(int argc, char** argv) {
    std::string shader_dir = VORN_VK_SHADER_DIR;
    std::vector<std::string> filters;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--shader-dir" && i + 1 < argc)
            shader_dir = argv[++i];
        else
            filters.push_back(a);
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(shader_dir))
        if (e.path().extension() == ".spv") files.push_back(e.path());
    std::sort(files.begin(), files.end());

    const char* threads = std::getenv("LP_NUM_THREADS");
    std::printf("shader directory %s; LP_NUM_THREADS %s; load average before %.2f\n\n", shader_dir.c_str(),
                threads != nullptr ? threads : "(unset)", load_average());
    std::printf("| pipeline | SPIR-V bytes | create s | cold compile s | warm s |\n|---|---|---|---|---|\n");
    std::fflush(stdout);
    double total = 0.0, slowest = 0.0;
    std::string slowest_name;
    int rows = 0;
    for (const fs::path& file : files) {
        const std::vector<std::uint32_t> words = vulkan::load_spirv_file(file.string());
        const ModuleInterface m = read_interface(words);
        std::vector<std::uint32_t> spec_values;
        if (m.has_spec_constant_0) spec_values = {0u, 1u};
        for (const std::string& entry : m.entry_points) {
            const std::size_t n_variants = spec_values.empty() ? 1 : spec_values.size();
            for (std::size_t v = 0; v < n_variants; ++v) {
                std::string name = file.filename().string();
                if (m.entry_points.size() > 1 || entry != "main") name += ":" + entry;
                if (!spec_values.empty()) name += "[spec 0 = " + std::to_string(spec_values[v]) + "]";
                if (!filters.empty() &&
                    std::none_of(filters.begin(), filters.end(),
                                 [&](const std::string& f) { return name.find(f) != std::string::npos; }))
                    continue;
                // A new, empty driver cache for this pipeline alone, read when
                // the device is made; then the same compile on another device
                // with the cache it left (what a later process pays).
                char dir_template[] = "/tmp/vorn-cold-cache-XXXXXX";
                const char* dir = mkdtemp(dir_template);
                if (dir == nullptr) throw std::runtime_error("cannot make a temporary cache directory");
                const std::uint32_t* spec = spec_values.empty() ? nullptr : &spec_values[v];
                const auto [create, s] = compile_once(file.string(), words, m, entry, spec, dir);
                const double warm = compile_once(file.string(), words, m, entry, spec, dir).second;
                fs::remove_all(dir);
                std::printf("| %s | %zu | %.1f | %.1f | %.2f |\n", name.c_str(), words.size() * 4, create, s, warm);
                std::fflush(stdout);
                total += s;
                ++rows;
                if (s > slowest) slowest = s, slowest_name = name;
            }
        }
    }
    std::printf("\n%d pipelines, %.1f s in all, slowest %s %.1f s; load average after %.2f\n", rows, total,
                slowest_name.c_str(), slowest, load_average());
    return 0;
}
