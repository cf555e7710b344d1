/*
 * Runs leaf physiology, photosynthesis and absorbed-PAR extraction as compute dispatches: each
 * request is validated, its arrays go into storage buffers, a shader runs over the elements and
 * the outputs are read back into a result. Physiology works in a PhysiologyWorkspace that can
 * serve many runs of one shape and uploads its constants once. Photosynthesis and absorbed PAR
 * share one shader and one dispatch function, which builds its buffers anew on each call; a null
 * photosynthesis request selects the PAR-only mode. The pipelines live in the scene's
 * process_pipelines, and both shaders take a stop word as one binding after their data.
 */
#include "backends/vulkan/processes/plant_processes.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/runtime/host_interpreter.h"
#include "core/processes/field_program.h"

namespace vorn::vulkan {

namespace {

// Bindings of physiology.spv.
enum PhysiologyBinding : std::uint32_t {
    // These numbers are also the indexes into the workspace's buffers_, which its constructor
    // binds in that order, so they change together with the shader.
    kApar = 0,
    kTemperature = 1,
    kCo2 = 2,  // through 9: the leaf constants, in request order
    kAn = 10,
    kGs = 11,
    kCi = 12,
    // Holds u32 flags, unlike the float outputs around it; download_flags turns them into bytes.
    kPhiF = 13,
    kConverged = 14,
    // This and the longwave binding are uploaded on every run, while the energy-balance constants
    // from 17 on are uploaded once.
    kAbsorbedShortwave = 15,
    kAbsorbedLongwave = 16,
    kAirTemperature = 17,  // through 24: the energy-balance constants
    kSolvedTemperature = 25,
    kNetRadiation = 26,
    kSensibleHeat = 27,
    kLatentHeat = 28,
};

// Copied to the shader as raw bytes, so the order of the members matters as much as their size.
struct PhysiologyPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    std::uint32_t dynamic_energy_balance;
    std::uint32_t solve_leaf_temperature;
};
// Six members of 4 bytes each. Swapping two of them would still pass this test.
static_assert(sizeof(PhysiologyPushConstants) == 24, "physiology.spv's 24-byte push record");

ExecutionRecord process_record(WorkflowIdentity workflow, const char* executor) {
    return ExecutionRecord(BackendIdentity::vulkan, workflow, executor, true);
}

// n counts floats, not bytes, and values must hold that many.
void upload_floats(Buffer& b, const float* values, std::uint64_t n) {
    b.upload(values, n * sizeof(float), 0);
}

void upload_zeros(Buffer& b, const std::vector<float>& zeros) { b.upload(zeros.data(), zeros.size() * sizeof(float), 0); }

// The shader keeps a flag in a 32-bit word; any nonzero word becomes 1, so the words 0, 1, 7 give
// the bytes 0, 1, 1.
std::vector<std::uint8_t> download_flags(const Buffer& b, std::uint64_t n) {
    const std::vector<std::uint32_t> words = read_words(b, n);
    std::vector<std::uint8_t> out(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = words[i] != 0 ? 1 : 0;
    return out;
}

// A request array's words; zeros when it is absent.
std::vector<std::uint32_t> words_of(const FloatRequestArray& a, std::uint64_t n) {
    // The array's size just tells whether it is present; n sets how many elements are read, so a
    // present array must hold n.
    return float_words(a.size != 0 ? a.data : nullptr, n);
}
std::vector<std::uint32_t> words_of(const ByteRequestArray& a, std::uint64_t n) {
    return byte_words(a.size != 0 ? a.data : nullptr, n);
}

// Bindings of photosynthesis_process.spv.
enum PhotosynthesisBinding : std::uint32_t {
    // These numbers index the table of words built in dispatch_photosynthesis_process, where each
    // binding's contents are set.
    kTop = 0,
    kBottom = 1,
    kDirect = 2,
    kWavelengths = 3,
    kSunlit = 4,
    kMaterialIds = 5,
    kMaterialActive = 6,
    kMaterialFluorescent = 7,
    kTemperatureSunlit = 8,
    // One value per material, as are bindings 6, 7 and 34; the shader reaches them through an
    // element's material id.
    kVcmax25 = 9,  // through 14: the material parameters, in request order
    kOutTemperature = 15,
    kOutAn = 16,
    kOutGs = 17,
    kOutPhiF = 18,
    kOutApar = 19,
    kOutActive = 20,
    kOutConverged = 21,
    kOutTemperatureSunlit = 22,
    kOutTemperatureShaded = 23,
    kOutSunlitFraction = 24,
    kOutAparSunlit = 25,
    kOutAparShaded = 26,
    kOutAnSunlit = 27,
    kOutAnShaded = 28,
    kTemperatureShaded = 29,
    // Holds materials * bands values: 3 materials and 10 bands take 30 words.
    kDriver = 30,
    kOutAparTotal = 31,
    kOutAparTotalSunlit = 32,
    kOutAparTotalShaded = 33,
    // One code per material goes in here; the next binding returns one code per element.
    kFormulation = 34,
    kOutFormulation = 35,
    // Top, bottom and direct, in the order of bindings 0 to 2.
    kSelectedTop = 36,  // through 38
    kPartitionValid = 39,
    // A count, not a binding of the table: the last one is 39. The pipeline is made with 41
    // bindings, the stop word at 40.
    kPhotosynthesisBindings = 40,  // the run's stop word after them
};

// Filled by position in dispatch_photosynthesis_process, so a member added or moved here needs the
// same change in both initialisers there.
struct PhotosynthesisPushConstants {
    std::uint32_t n_elements;
    std::uint32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
    // 1 when no photosynthesis request is given, else 0.
    std::uint32_t absorbed_par_only;
    float pressure;
    float oxygen;
    float vapor_pressure;
};
// Ten members of 4 bytes each.
static_assert(sizeof(PhotosynthesisPushConstants) == 40, "photosynthesis_process.spv's 40-byte push record");

// Named once because the pipeline and the field-program gate must speak of the same shader file.
const char* const kPhotosynthesisShader = "photosynthesis_process.spv";

FieldProgramSelection photosynthesis_gate(const VulkanSceneManager& scene) {
    return process_field_program(scene, kPhotosynthesisShader, false);
}

}  // namespace

// --- leaf physiology --------------------------------------------------------------------

const ComputePipelineBundle& physiology_pipeline(const VulkanSceneManager& scene) {
    // The bundle belongs to the scene, and a workspace keeps its address, so the scene's pipelines
    // must outlive each workspace made on them.
    ComputePipelineBundle& b = scene.process_pipelines().physiology;
    ensure_storage_pipeline(scene.context(), b, scene.shader_path("physiology.spv"),
                            PhysiologyWorkspace::kBindings + 1, sizeof(PhysiologyPushConstants), "physiology");
    return b;
}

// Context and pipeline are kept by address and must outlive the workspace. The two counts fix its
// shape: run_physiology_solver refuses a request of another size.
PhysiologyWorkspace::PhysiologyWorkspace(VulkanContext& context, const ComputePipelineBundle& pipeline,
                                         std::uint64_t element_count, std::uint64_t apar_count)
    : context_(&context), pipeline_(&pipeline), element_count_(element_count), apar_count_(apar_count),
      stop_(context) {
    // The one buffer with its own length; the loop below therefore starts at 1. Floats and u32
    // flags both take 4 bytes, so 1000 elements make each of the others 4000 bytes.
    buffers_[kApar] = make_process_buffer(context, apar_count * sizeof(float));
    for (std::uint32_t i = 1; i < kBindings; ++i) buffers_[i] = make_process_buffer(context, element_count * 4);
    descriptor_pool_ = make_storage_set(context.device, pipeline.set_layout, "physiology workspace", descriptor_set_);
    std::vector<const Buffer*> bound;
    for (const Buffer& b : buffers_) bound.push_back(&b);
    // The stop word comes last, which is why physiology_pipeline asks for kBindings + 1 bindings.
    bound.push_back(&stop_.buffer());
    write_storage_descriptors(context.device, descriptor_set_, bound);
}

// Destroying the pool frees the set as well. The body runs before the members are destroyed, so
// the set is gone before the buffers it names.
PhysiologyWorkspace::~PhysiologyWorkspace() {
    vkDestroyDescriptorPool(context_->device, descriptor_pool_, nullptr);
}

// May be called again on the same workspace. Absorbed PAR, temperature and the absorbed radiation
// are taken from each request, but the constants come from the first one: a changed co2 or vcmax25
// needs a new workspace.
PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& w, PhysiologyResult& result,
                                        const PhysiologyRequest& request) {
    validate_physiology_request(request);
    // Tested before the cast below, where -1 would become 2^64 - 1.
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    if (static_cast<std::uint64_t>(request.n_elements) != w.element_count_ ||
        physiology_apar_size(request) != w.apar_count_) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    const std::uint64_t n = w.element_count_;
    const bool energy = request.dynamic_energy_balance != 0;
    auto& buffer = w.buffers_;
    upload_floats(buffer[kApar], request.apar.data, w.apar_count_);
    upload_floats(buffer[kTemperature], request.temperature.data, n);
    // One vector of n zeros serves all the buffers cleared below.
    const std::vector<float> zeros(n, 0.0f);
    if (!w.inputs_uploaded_) {
        // The order is the binding order: co2 is k = 0 at binding 2, quantum_yield is k = 7 at
        // binding 9.
        const FloatRequestArray* constants[] = {&request.co2,    &request.relative_humidity,
                                                &request.vcmax25, &request.jmax25,
                                                &request.rd25,   &request.ball_berry_slope,
                                                &request.ball_berry_intercept, &request.quantum_yield};
        for (std::uint32_t k = 0; k < 8; ++k) upload_floats(buffer[kCo2 + k], constants[k]->data, n);
        const FloatRequestArray* environment[] = {&request.air_temperature, &request.vapor_pressure,
                                                  &request.pressure,        &request.wind,
                                                  &request.emissivity,      &request.sidedness,
                                                  &request.leaf_width,      &request.stomata_sides};
        // Bindings 17 to 24 in list order, so wind (k = 3) goes to 20. Without an energy balance
        // they get zeros, so that the shader finds defined contents there.
        for (std::uint32_t k = 0; k < 8; ++k) {
            if (energy)
                upload_floats(buffer[kAirTemperature + k], environment[k]->data, n);
            else
                upload_zeros(buffer[kAirTemperature + k], zeros);
        }
        w.energy_balance_mode_ = energy;
        // Set after the last constant is uploaded: if an upload throws, the next run uploads them
        // all again.
        w.inputs_uploaded_ = true;
    } else if (energy != w.energy_balance_mode_) {
        // The mode is fixed with the constants: a workspace begun without the energy balance holds
        // zeros for air temperature and the rest, and an energy run would compute with them.
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    if (energy) {
        upload_floats(buffer[kAbsorbedShortwave], request.absorbed_shortwave.data, n);
        upload_floats(buffer[kAbsorbedLongwave], request.absorbed_longwave.data, n);
    } else {
        upload_zeros(buffer[kAbsorbedShortwave], zeros);
        upload_zeros(buffer[kAbsorbedLongwave], zeros);
    }
    // A reused workspace still holds the last run's outputs, which would pass for new ones
    // wherever the shader writes nothing.
    for (std::uint32_t b : {kAn, kGs, kCi, kPhiF, kConverged, kSolvedTemperature, kNetRadiation, kSensibleHeat,
                            kLatentHeat}) {
        upload_zeros(buffer[b], zeros);  // 0.0f and the u32 0 share their bits
    }

    const PhysiologyPushConstants push{request.n_elements,
                                       request.n_bands,
                                       request.max_iterations,
                                       request.tolerance,
                                       energy ? 1u : 0u,
                                       request.iterate_temperature != 0 ? 1u : 0u};
    // One dispatch over n elements. The reads below need it to have finished when this returns.
    submit_process_dispatches(*w.context_, *w.pipeline_, w.descriptor_set_, sizeof push, {{&push, n}},
                              "physiology solver dispatch", &w.stop_);

    // The caller's result may come from an earlier run; resetting it leaves the fields not read
    // below at their defaults instead of stale.
    result = PhysiologyResult{};
    result.converged = download_flags(buffer[kConverged], n);
    // Depends on the energy balance alone, so the solved temperature comes back even when
    // fill_outputs is 0. The three heat terms need both.
    if (energy) result.temperature = read_floats(buffer[kSolvedTemperature], n);
    if (request.fill_outputs != 0) {
        result.an = read_floats(buffer[kAn], n);
        result.gs = read_floats(buffer[kGs], n);
        result.ci = read_floats(buffer[kCi], n);
        result.phi_f = read_floats(buffer[kPhiF], n);
        if (energy) {
            result.net_radiation = read_floats(buffer[kNetRadiation], n);
            result.sensible_heat = read_floats(buffer[kSensibleHeat], n);
            result.latent_heat = read_floats(buffer[kLatentHeat], n);
        }
    }
    result.execution = process_record(WorkflowIdentity::physiology_solver, "vulkan.slang.physiology_solver");
    return result;
}

// The one-shot form: its workspace lives for this call, so every constant is uploaded each time. A
// caller stepping through time with fixed constants saves that by keeping a workspace.
PhysiologyResult solve_physiology(const VulkanSceneManager& scene, const PhysiologyRequest& request) {
    validate_physiology_request(request);
    const ComputePipelineBundle& pipeline = physiology_pipeline(scene);
    const std::uint64_t apar_count = physiology_apar_size(request);
    // Checked here as well as in the solver, because the count sizes the workspace's buffers
    // before the solver runs.
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    PhysiologyWorkspace workspace(scene.context(), pipeline, static_cast<std::uint64_t>(request.n_elements),
                                  apar_count);
    PhysiologyResult result;
    run_physiology_solver(workspace, result, request);
    return result;
}

// --- static photosynthesis and absorbed PAR -------------------------------------------------

PhotosynthesisProcessResult& dispatch_photosynthesis_process(const VulkanSceneManager& scene,
                                                             PhotosynthesisProcessResult& result,
                                                             const AbsorbedParRequest& absorbed,
                                                             const PhotosynthesisProcessRequest* photosynthesis) {
    // With a null photosynthesis pointer the shader stops at absorbed PAR. The request is
    // validated before the pipeline is made, so a bad one does not cost a compile.
    validate_absorbed_par_request(absorbed);
    VulkanContext& ctx = scene.context();
    ComputePipelineBundle& pipeline = scene.process_pipelines().photosynthesis;
    ensure_storage_pipeline(ctx, pipeline, scene.shader_path(kPhotosynthesisShader), kPhotosynthesisBindings + 1,
                            sizeof(PhotosynthesisPushConstants), "photosynthesis process");
    // The counts are cast to unsigned and multiplied below, so they must be positive first.
    if (absorbed.n_elements <= 0) throw std::invalid_argument("absorbed PAR n_elements must be positive");
    if (absorbed.n_bands <= 0) throw std::invalid_argument("absorbed PAR n_bands must be positive");
    if (absorbed.n_materials <= 0) throw std::invalid_argument("absorbed PAR n_materials must be positive");
    const std::uint64_t spectrum = absorbed_par_spectrum_size(absorbed);
    const std::uint64_t n = static_cast<std::uint64_t>(absorbed.n_elements);
    const std::uint64_t bands = static_cast<std::uint64_t>(absorbed.n_bands);
    const std::uint64_t materials = static_cast<std::uint64_t>(absorbed.n_materials);
    const PhotosynthesisProcessRequest* p = photosynthesis;
    const AbsorbedSpectraInputs& s = absorbed.spectra;
    const bool selection = s.selection_in_use();

    // The inputs by binding (the P rows zeros without photosynthesis), the
    // outputs cleared: 0, and 255 for the element formulations.
    std::vector<std::vector<std::uint32_t>> words(kPhotosynthesisBindings);
    // A binding may hold hundreds of megabytes: look for Ctrl-C between them.
    const auto put = [&words](std::uint32_t b, std::vector<std::uint32_t> w) {
        runtime::check_interrupt();
        words[b] = std::move(w);
    };
    const FloatRequestArray none{};
    const ByteRequestArray no_bytes{};
    put(kTop, words_of(s.absorbed_top, spectrum));
    put(kBottom, words_of(s.absorbed_bottom, spectrum));
    put(kDirect, words_of(s.absorbed_direct, spectrum));
    put(kWavelengths, words_of(s.wavelengths, bands));
    put(kSunlit, words_of(s.sunlit_fraction, n));
    put(kMaterialIds, int_words(s.material_ids.data, n));
    put(kMaterialActive, words_of(s.material_active, materials));
    put(kMaterialFluorescent, words_of(p ? p->material_fluorescent : no_bytes, materials));
    put(kTemperatureSunlit, words_of(p ? p->element_temperature : none, n));
    put(kTemperatureShaded, words_of(p ? p->element_temperature_shaded : none, n));
    // Each pointer starts at the empty array, so without photosynthesis the loop below writes
    // zeros to bindings 9 to 14.
    const FloatRequestArray* params[6] = {&none, &none, &none, &none, &none, &none};
    if (p) {
        params[0] = &p->vcmax25, params[1] = &p->jmax25, params[2] = &p->rd25, params[3] = &p->ball_berry_slope;
        params[4] = &p->ball_berry_intercept, params[5] = &p->quantum_yield;
    }
    for (std::uint32_t k = 0; k < 6; ++k) put(kVcmax25 + k, words_of(*params[k], materials));
    put(kDriver, words_of(s.absorption_driver_fraction, materials * bands));
    put(kFormulation, words_of(p ? p->formulation : no_bytes, materials));
    // The selected spectra are uploaded when the selection is in use, and are zeros otherwise,
    // even if the request carries some.
    put(kSelectedTop, words_of(selection ? s.selected_absorbed_top : none, spectrum));
    put(kSelectedTop + 1, words_of(selection ? s.selected_absorbed_bottom : none, spectrum));
    put(kSelectedTop + 2, words_of(selection ? s.selected_absorbed_direct : none, spectrum));
    put(kPartitionValid, words_of(selection ? s.absorption_partition_valid : no_bytes, n));
    // Together with the formulation below these are 18 outputs; with the 22 inputs above they fill
    // all 40 bindings. A new binding must be added to one of the two groups.
    for (std::uint32_t b : {kOutTemperature, kOutAn, kOutGs, kOutPhiF, kOutApar, kOutActive, kOutConverged,
                            kOutTemperatureSunlit, kOutTemperatureShaded, kOutSunlitFraction, kOutAparSunlit,
                            kOutAparShaded, kOutAnSunlit, kOutAnShaded, kOutAparTotal, kOutAparTotalSunlit,
                            kOutAparTotalShaded}) {
        runtime::check_interrupt();
        words[b].assign(n, 0);
    }
    runtime::check_interrupt();
    // An element the shader leaves alone then reads as 255 and cannot be taken for one of
    // formulation 0.
    words[kOutFormulation].assign(n, 255);
    ProcessCall call(ctx, pipeline, words, "photosynthesis process", true);

    PhotosynthesisPushConstants push{};
    if (p) {
        push = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(bands), p->max_iterations, p->tolerance,
                p->co2, p->relative_humidity, 0u, p->pressure, p->oxygen, p->vapor_pressure};
    } else {
        // The PAR-only mode passes one iteration and neutral numbers for the environment; the 1u
        // in seventh place is absorbed_par_only.
        push = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(bands), 1, 1.0f, 1.0f, 0.0f, 1u, 1.0f,
                1.0f, 1.0f};
    }
    call.submit(sizeof push, {{&push, n}}, "photosynthesis process dispatch");

    result = PhotosynthesisProcessResult{};
    const auto read = [&](std::uint32_t b) { return read_floats(call.buffer(b), n); };
    result.temperature = read(kOutTemperature);
    result.an = read(kOutAn);
    result.gs = read(kOutGs);
    result.phi_f = read(kOutPhiF);
    result.apar = read(kOutApar);
    result.temperature_sunlit = read(kOutTemperatureSunlit);
    result.temperature_shaded = read(kOutTemperatureShaded);
    result.sunlit_fraction = read(kOutSunlitFraction);
    result.apar_sunlit = read(kOutAparSunlit);
    result.apar_shaded = read(kOutAparShaded);
    result.an_sunlit = read(kOutAnSunlit);
    result.an_shaded = read(kOutAnShaded);
    result.apar_total = read(kOutAparTotal);
    result.apar_total_sunlit = read(kOutAparTotalSunlit);
    result.apar_total_shaded = read(kOutAparTotalShaded);
    result.active_mask = download_flags(call.buffer(kOutActive), n);
    result.converged = download_flags(call.buffer(kOutConverged), n);
    const std::vector<std::uint32_t> codes = read_words(call.buffer(kOutFormulation), n);
    result.formulation.resize(n);
    // The code is the low byte of its word, so the initial 255 comes back unchanged.
    for (std::uint64_t i = 0; i < n; ++i) result.formulation[i] = static_cast<std::uint8_t>(codes[i] & 0xffu);
    // Stays 0 for every element when there is no photosynthesis request.
    result.environment_fingerprint.assign(n, 0);
    if (p) {
        // Needs formulation and active_mask, so it comes after both are read. Within one run these
        // two are all that differs between elements: the environment values are shared.
        for (std::uint64_t i = 0; i < n; ++i) {
            result.environment_fingerprint[i] = photosynthesis_environment_fingerprint(
                result.fingerprint_schema_version, p->co2, p->pressure, p->oxygen, p->vapor_pressure,
                p->relative_humidity, result.formulation[i], result.active_mask[i]);
        }
    }
    result.execution =
        process_record(WorkflowIdentity::photosynthesis_process_static, "vulkan.slang.photosynthesis_process_static");
    return result;
}

PhotosynthesisProcessResult execute_photosynthesis_process_static(const VulkanSceneManager& scene,
                                                                  const PhotosynthesisProcessRequest& request) {
    // The gate is taken before the dispatch and settled after it, because the pipeline whose
    // identity it needs is sure to exist once the dispatch has ensured it.
    FieldProgramSelection gate = photosynthesis_gate(scene);
    validate_photosynthesis_request(request);
    // Filled by position. The spectra are the request's own, so the dispatch validates them again
    // as an absorbed-PAR request.
    const AbsorbedParRequest absorbed{request.n_elements, request.n_bands, request.n_materials, request.spectra};
    PhotosynthesisProcessResult result;
    dispatch_photosynthesis_process(scene, result, absorbed, &request);
    settle_pipeline_identity(gate, scene.context().device, scene.process_pipelines().photosynthesis.pipeline);
    // Must follow the dispatch, which assigns result.execution and would overwrite the selection.
    apply_field_program_selection(result.execution, gate);
    return result;
}

AbsorbedParResult extract_absorbed_par(const VulkanSceneManager& scene, const AbsorbedParRequest& request) {
    FieldProgramSelection gate = photosynthesis_gate(scene);
    // Takes the whole process result, of which the six PAR arrays are moved out below and the rest
    // is dropped with it.
    PhotosynthesisProcessResult full;
    dispatch_photosynthesis_process(scene, full, request, nullptr);
    settle_pipeline_identity(gate, scene.context().device, scene.process_pipelines().photosynthesis.pipeline);
    AbsorbedParResult result;
    result.apar = std::move(full.apar);
    result.apar_total = std::move(full.apar_total);
    result.apar_sunlit = std::move(full.apar_sunlit);
    result.apar_shaded = std::move(full.apar_shaded);
    result.apar_total_sunlit = std::move(full.apar_total_sunlit);
    result.apar_total_shaded = std::move(full.apar_total_shaded);
    // A record of its own: the one made in the dispatch names the photosynthesis workflow. The
    // gate's selection is applied to this new record.
    result.execution =
        process_record(WorkflowIdentity::absorbed_par_extraction, "vulkan.slang.absorbed_par_extraction");
    apply_field_program_selection(result.execution, gate);
    return result;
}

}  // namespace vorn::vulkan
