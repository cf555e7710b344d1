/*
 * Runs leaf physiology, static photosynthesis and absorbed PAR as CUDA kernels over per-element
 * arrays. In each, request checks come before any device allocation, host arrays are then copied
 * to device buffers, a kernel fills device outputs, and those are downloaded into host result
 * vectors with an execution record. Physiology goes through a PhysiologyWorkspace whose first
 * solve loads the constants that later solves reuse, so element count, APAR size and
 * energy-balance mode must stay the same between its solves. The two spectral processes share
 * DeviceSpectra for their common inputs and work out a Field-program selection from the scene
 * first, which is written into the record only at the end.
 */
#include "backends/optix/processes/plant_processes.h"

#include <stdexcept>
#include <vector>

#include "backends/optix/backend_record.h"
#include "backends/optix/kernels/plant_process_kernels.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/sha256.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::optix {

namespace {

// Slots of the physiology workspace.
enum Slot : int {
    // The one slot sized by the APAR count instead of the element count, which is why the
    // workspace constructor allocates it apart from the rest.
    kApar = 0,
    kTemperature = 1,
    // Slots 3 to 9 have no names of their own. They are reached as kCo2 + k when uploading and by
    // plain number when the kernel arguments are filled, so both places must agree with this
    // numbering.
    kCo2 = 2,  // through 9: the capacity-model constants, in PhysiologyArrays order
    // Slots 10 to 13 are written by the kernel and read back only when the request asks for filled
    // outputs.
    kAn = 10,
    kGs = 11,
    kCi = 12,
    kPhiF = 13,
    kAbsorbedShortwave = 14,
    kAbsorbedLongwave = 15,
    // As with kCo2, slots 17 to 23 are reached by offset or plain number. Inserting a slot here
    // shifts both uses and also kSlots in the header.
    kAirTemperature = 16,  // through 23: the energy-balance constants
    // The solved temperature has a slot separate from kTemperature, so the kernel's input
    // temperature is not the buffer it is given for the answer.
    kSolvedTemperature = 24,
    kNetRadiation = 25,
    kSensibleHeat = 26,
    kLatentHeat = 27,
};

// The backend and the last flag are the same for the three processes; only the workflow and the
// executor name vary, and the gate, where there is one, is added to the record afterwards.
ExecutionRecord cuda_process_record(WorkflowIdentity workflow, const char* executor) {
    return ExecutionRecord(BackendIdentity::optix, workflow, executor, true);
}

// Without a scene there is nothing to check: the selection stays absent.
FieldProgramSelection plant_process_gate(const scene::SceneContent* scene) {
    if (scene == nullptr) return {};
    // Static photosynthesis and absorbed PAR are gated under one shared source identity, so
    // changing that identity affects the selection of both.
    return mesh_field_program(*scene, kOptixBackend.word, kOptixBackend.field_program_coverage_count,
                              plant_process_source_identity());
}

// Turns an array of size zero into a null pointer whatever its data pointer holds, which lets the
// uploads below treat a missing array as a request for zeros.
template <class T>
const T* given(const RequestArray<T>& a) {
    return a.size != 0 ? a.data : nullptr;
}

// The spectra, material and selection inputs of both spectral processes,
// uploaded for one call; the selection is zeros when the request has none.
struct DeviceSpectra {
    DeviceFloats top, bottom, direct, wavelengths, sunlit;
    // One material id per element, while active has one flag per material and driver one value per
    // material and band: 3 materials and 4 bands give a driver of 12 floats.
    DeviceArray<std::int32_t> ids;
    DeviceBytes active;
    DeviceFloats driver;
    DeviceFloats selected_top, selected_bottom, selected_direct;
    // One flag per element. In the request, the presence of this array also decides whether the
    // three selected spectra are read at all.
    DeviceBytes valid;

    // All twelve arrays are allocated in the initialiser list before the first copy starts, so
    // running out of device memory shows up before time is spent on uploads. The uploads read raw
    // pointers and take their lengths from the sizes given here, so these sizes must match the
    // validated request.
    DeviceSpectra(const AbsorbedSpectraInputs& s, std::uint64_t spectrum, std::uint64_t n, std::uint64_t bands,
                  std::uint64_t materials)
        : top(spectrum, kProcessArrayLabels),
          bottom(spectrum, kProcessArrayLabels),
          direct(spectrum, kProcessArrayLabels),
          wavelengths(bands, kProcessArrayLabels),
          sunlit(n, kProcessArrayLabels),
          ids(n, kProcessArrayLabels),
          active(materials, kProcessArrayLabels),
          driver(materials * bands, kProcessArrayLabels),
          selected_top(spectrum, kProcessArrayLabels),
          selected_bottom(spectrum, kProcessArrayLabels),
          selected_direct(spectrum, kProcessArrayLabels),
          valid(n, kProcessArrayLabels) {
        // Each array may hold hundreds of megabytes: look for Ctrl-C between them
        // and between the pieces of each.
        using runtime::check_interrupt;
        top.upload_checked(s.absorbed_top.data);
        check_interrupt();
        bottom.upload_checked(s.absorbed_bottom.data);
        check_interrupt();
        direct.upload_checked(s.absorbed_direct.data);
        check_interrupt();
        // Arrays sized by bands or materials use the plain upload; those that grow with the
        // element count use the checked one.
        wavelengths.upload(s.wavelengths.data);
        sunlit.upload_checked(s.sunlit_fraction.data);
        check_interrupt();
        ids.upload_checked(s.material_ids.data);
        check_interrupt();
        active.upload(s.material_active.data);
        driver.upload(s.absorption_driver_fraction.data);
        check_interrupt();
        // The validity array stands for the whole selection. Without it the selected spectra are
        // sent as null even if the request filled them, so the kernel never sees selected values
        // that lack their flags.
        const bool present = s.absorption_partition_valid.size != 0;
        // With the validity array present, each selected spectrum may still be empty on its own;
        // given() then makes that one zeros and leaves the others as supplied.
        selected_top.upload_checked(present ? given(s.selected_absorbed_top) : nullptr);
        check_interrupt();
        selected_bottom.upload_checked(present ? given(s.selected_absorbed_bottom) : nullptr);
        check_interrupt();
        selected_direct.upload_checked(present ? given(s.selected_absorbed_direct) : nullptr);
        check_interrupt();
        valid.upload_checked(present ? s.absorption_partition_valid.data : nullptr);
    }
};

}  // namespace

const std::string& plant_process_source_identity() {
    // Computed on the first call and kept for the life of the process, so the returned reference
    // stays valid. The digest covers this label text and nothing else, so it changes only when the
    // text is edited.
    static const std::string identity =
        sha256_hex_of_string("vorn cuda plant process kernels: static photosynthesis and absorbed PAR v1");
    return identity;
}

// --- leaf physiology --------------------------------------------------------------------

PhysiologyWorkspace::PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_count)
    : n_elements_(n_elements), apar_count_(apar_count) {
    // The members start out empty and are assigned here, because the elements of slots_ need two
    // different sizes.
    converged_ = DeviceBytes(n_elements, kProcessArrayLabels);
    slots_[kApar] = DeviceFloats(apar_count, kProcessArrayLabels);
    // Starts at 1 since slot 0 was sized just above. Energy-balance slots are allocated even for a
    // request without energy balance, as the kernel arguments take a pointer from each of them.
    for (int s = 1; s < kSlots; ++s) slots_[s] = DeviceFloats(n_elements, kProcessArrayLabels);
}

// Checks the request against the workspace, uploads what has changed, launches the kernel and
// downloads only the outputs that apply. The reference returned is the caller's own result object,
// so it lives as long as that object does.
PhysiologyResult& solve_physiology_workspace(PhysiologyWorkspace& w, PhysiologyResult& result,
                                             const PhysiologyRequest& request) {
    validate_physiology_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    // The uploads copy as many values as the slots hold, so a request of another shape would be
    // read past its end or only in part. The sign check above has to come first because of the
    // cast to unsigned.
    if (static_cast<std::uint64_t>(request.n_elements) != w.n_elements_ ||
        physiology_apar_size(request) != w.apar_count_) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    const bool energy = request.dynamic_energy_balance != 0;
    // The environment slots are filled only in the first solve, and with zeros when energy balance
    // is off. Switching it on later would run the kernel on those zeros instead of the request's
    // air temperature, wind and the rest.
    if (w.initialised_ && energy != w.energy_balance_mode_) {
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    // Stands before the first upload, so a launch refused here leaves the workspace's device
    // values as they were.
    kernels::check_process_launch(w.n_elements_, "solve_physiology_kernel");
    auto& slot = w.slots_;
    // APAR and temperature go up on every solve, the first included.
    slot[kApar].upload(request.apar.data);
    slot[kTemperature].upload(request.temperature.data);
    if (!w.initialised_) {
        // The order here must follow slots 2 to 9 as they are read below: k = 3 is jmax25, lands
        // in slot 5 and is read back as slot[5]. Swapping two entries would exchange two
        // parameters without an error.
        const FloatRequestArray* constants[] = {&request.co2,    &request.relative_humidity,
                                                &request.vcmax25, &request.jmax25,
                                                &request.rd25,   &request.ball_berry_slope,
                                                &request.ball_berry_intercept, &request.quantum_yield};
        for (int k = 0; k < 8; ++k) slot[kCo2 + k].upload(constants[k]->data);
        // Same rule for slots 16 to 23: k = 4 is emissivity, goes to slot 20 and is read as
        // slot[20].
        const FloatRequestArray* environment[] = {&request.air_temperature, &request.vapor_pressure,
                                                  &request.pressure,        &request.wind,
                                                  &request.emissivity,      &request.sidedness,
                                                  &request.leaf_width,      &request.stomata_sides};
        for (int k = 0; k < 8; ++k) slot[kAirTemperature + k].upload_or_zeros(energy ? environment[k]->data : nullptr);
        w.energy_balance_mode_ = energy;
        // Set only after both loops have finished. If one of these uploads throws, the flag stays
        // false and another solve would send all the constants again.
        w.initialised_ = true;
    }
    // Absorbed radiation is sent on each solve, outside the block above, since it can differ from
    // one iteration to the next. Without energy balance both slots are zeroed, so the kernel is
    // not handed uninitialised memory.
    slot[kAbsorbedShortwave].upload_or_zeros(energy ? request.absorbed_shortwave.data : nullptr);
    slot[kAbsorbedLongwave].upload_or_zeros(energy ? request.absorbed_longwave.data : nullptr);

    // Gathers the device pointers and the per-call scalars. Constants left out of a later
    // request's upload still reach the kernel, because the pointers lead to what the first solve
    // stored.
    PhysiologyArrays d{};
    d.n_elements = request.n_elements;
    d.n_bands = request.n_bands;
    d.apar = slot[kApar].get();
    d.temperature = slot[kTemperature].get();
    d.co2 = slot[2].get();
    d.relative_humidity = slot[3].get();
    d.vcmax25 = slot[4].get();
    d.jmax25 = slot[5].get();
    d.rd25 = slot[6].get();
    d.ball_berry_slope = slot[7].get();
    d.ball_berry_intercept = slot[8].get();
    d.quantum_yield = slot[9].get();
    // The two switches are separate: this one is fixed for the life of the workspace, while the
    // next comes from iterate_temperature and may change from solve to solve.
    d.dynamic_energy_balance = energy ? 1 : 0;
    d.solve_energy_balance = request.iterate_temperature != 0 ? 1 : 0;
    d.absorbed_shortwave = slot[kAbsorbedShortwave].get();
    d.absorbed_longwave = slot[kAbsorbedLongwave].get();
    d.air_temperature = slot[16].get();
    d.vapor_pressure = slot[17].get();
    d.pressure = slot[18].get();
    d.wind = slot[19].get();
    d.emissivity = slot[20].get();
    d.sidedness = slot[21].get();
    d.leaf_width = slot[22].get();
    d.stomata_sides = slot[23].get();
    d.max_iterations = request.max_iterations;
    d.tolerance = request.tolerance;
    // Filled by position, so the order must match the members of PhysiologyKernelOutputs; most
    // entries are the same pointer type and a swap would still compile.
    const kernels::PhysiologyKernelOutputs outputs{slot[kAn].get(),           slot[kGs].get(),
                                                   slot[kCi].get(),           slot[kPhiF].get(),
                                                   w.converged_.get(),        slot[kSolvedTemperature].get(),
                                                   slot[kNetRadiation].get(), slot[kSensibleHeat].get(),
                                                   slot[kLatentHeat].get()};
    kernels::solve_physiology(d, outputs);

    // Clears what an earlier solve left in a reused result, so a skipped download cannot leave old
    // values behind. It happens after the kernel, so a solve that throws before this point keeps
    // the caller's previous result.
    result = PhysiologyResult{};
    result.converged = w.converged_.download();
    // Downloaded even without fill_outputs, so an iterating caller can get the new temperature and
    // the convergence flags without paying for the other outputs.
    if (energy) result.temperature = slot[kSolvedTemperature].download();
    if (request.fill_outputs != 0) {
        result.an = slot[kAn].download();
        result.gs = slot[kGs].download();
        result.ci = slot[kCi].download();
        result.phi_f = slot[kPhiF].download();
        if (energy) {
            result.net_radiation = slot[kNetRadiation].download();
            result.sensible_heat = slot[kSensibleHeat].download();
            result.latent_heat = slot[kLatentHeat].download();
        }
    }
    result.execution = cuda_process_record(WorkflowIdentity::physiology_solver, "optix.cuda.physiology_solver");
    return result;
}

PhysiologyResult solve_physiology(const PhysiologyRequest& request) {
    // These checks are repeated in solve_physiology_workspace but are needed here too: the
    // workspace is allocated from n_elements, and -1 cast to 64 unsigned bits would ask for
    // 18446744073709551615 elements.
    validate_physiology_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    kernels::check_process_launch(static_cast<std::uint64_t>(request.n_elements), "solve_physiology_kernel");
    PhysiologyWorkspace workspace(static_cast<std::uint64_t>(request.n_elements), physiology_apar_size(request));
    PhysiologyResult result;
    solve_physiology_workspace(workspace, result, request);
    return result;
}

// --- static photosynthesis ----------------------------------------------------------------

PhotosynthesisProcessResult execute_photosynthesis_process_static(const scene::SceneContent* scene,
                                                                  const PhotosynthesisProcessRequest& request) {
    // Worked out before the request is validated, so an error raised by the gate is reported ahead
    // of one about the request.
    const FieldProgramSelection gate = plant_process_gate(scene);
    validate_photosynthesis_request(request);
    const PhotosynthesisProcessRequest& r = request;
    if (r.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    const std::uint64_t spectrum = photosynthesis_spectrum_size(r);
    if (r.n_bands < 1) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (r.n_materials < 1) throw std::invalid_argument("photosynthesis n_materials must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    const std::uint64_t materials = static_cast<std::uint64_t>(r.n_materials);
    const std::uint64_t bands = static_cast<std::uint64_t>(r.n_bands);
    kernels::check_process_launch(n, "execute_photosynthesis_process_static");

    // Owns the shared inputs until the function returns; d below holds bare pointers into it, so
    // it must outlive the kernel call.
    const DeviceSpectra d_s(r.spectra, spectrum, n, bands, materials);
    DeviceBytes fluorescent(materials, kProcessArrayLabels), formulation(materials, kProcessArrayLabels);
    DeviceFloats t_sun(n, kProcessArrayLabels), t_shade(n, kProcessArrayLabels);
    DeviceFloats params[6];
    for (DeviceFloats& p : params) p = DeviceFloats(materials, kProcessArrayLabels);
    DeviceArray<physiology::PhotosynthesisElementOutputs> out(n, kProcessArrayLabels);
    fluorescent.upload(r.material_fluorescent.data);
    formulation.upload(r.formulation.data);
    t_sun.upload(r.element_temperature.data);
    t_shade.upload(r.element_temperature_shaded.data);
    // The position in this list is the index into params, and the kernel request takes params[0]
    // to params[5] in the same order: vcmax25, jmax25, rd25, slope, intercept, quantum yield.
    const FloatRequestArray* material_params[6] = {&r.vcmax25, &r.jmax25, &r.rd25, &r.ball_berry_slope,
                                                   &r.ball_berry_intercept, &r.quantum_yield};
    for (int k = 0; k < 6; ++k) params[k].upload(material_params[k]->data);

    // Another positional initialiser in which many neighbours are float pointers, so a new field
    // must go in at the same place as in the struct. The environment values are plain scalars
    // shared by all elements.
    const kernels::DevicePhotosynthesisProcessRequest d{
        r.n_elements,        r.n_bands,           d_s.top.get(),          d_s.bottom.get(),
        d_s.direct.get(),    d_s.wavelengths.get(), d_s.sunlit.get(),     d_s.ids.get(),
        d_s.active.get(),    fluorescent.get(),   formulation.get(),      d_s.driver.get(),
        d_s.selected_top.get(), d_s.selected_bottom.get(), d_s.selected_direct.get(), d_s.valid.get(),
        t_sun.get(),         t_shade.get(),       params[0].get(),        params[1].get(),
        params[2].get(),     params[3].get(),     params[4].get(),        params[5].get(),
        r.co2,               r.relative_humidity, r.pressure,             r.oxygen,
        r.vapor_pressure,    r.max_iterations,    r.tolerance};
    kernels::execute_photosynthesis_process_static(d, out.get());
    // The kernel writes one struct per element. The loop further down splits them into one vector
    // per quantity, which is the layout of the result.
    const std::vector<physiology::PhotosynthesisElementOutputs> e = out.download();

    PhotosynthesisProcessResult result;
    const std::uint32_t schema = result.fingerprint_schema_version;
    // The copy loop assigns by index, so every vector must have n entries before it starts; a
    // float output added to the loop belongs in this list as well.
    for (auto* v : {&result.temperature, &result.an, &result.gs, &result.phi_f, &result.apar, &result.apar_total,
                    &result.temperature_sunlit, &result.temperature_shaded, &result.sunlit_fraction,
                    &result.apar_sunlit, &result.apar_shaded, &result.apar_total_sunlit, &result.apar_total_shaded,
                    &result.an_sunlit, &result.an_shaded}) {
        v->resize(n);
    }
    result.active_mask.resize(n);
    result.converged.resize(n);
    result.formulation.resize(n);
    result.environment_fingerprint.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const physiology::PhotosynthesisElementOutputs& o = e[i];
        result.temperature[i] = o.temperature;
        result.an[i] = o.an;
        result.gs[i] = o.gs;
        result.phi_f[i] = o.phi_f;
        result.apar[i] = o.apar;
        result.apar_total[i] = o.apar_total;
        result.temperature_sunlit[i] = o.temperature_sunlit;
        result.temperature_shaded[i] = o.temperature_shaded;
        result.sunlit_fraction[i] = o.sunlit_fraction;
        result.apar_sunlit[i] = o.apar_sunlit;
        result.apar_shaded[i] = o.apar_shaded;
        result.apar_total_sunlit[i] = o.apar_total_sunlit;
        result.apar_total_shaded[i] = o.apar_total_shaded;
        result.an_sunlit[i] = o.an_sunlit;
        result.an_shaded[i] = o.an_shaded;
        result.active_mask[i] = o.active;
        result.converged[i] = o.converged;
        result.formulation[i] = o.formulation;
        // Built on the host from the request-wide environment and the element's own formulation
        // and active flag as the kernel returned them. Two elements that agree in both get their
        // fingerprint from identical inputs.
        result.environment_fingerprint[i] = photosynthesis_environment_fingerprint(
            schema, r.co2, r.pressure, r.oxygen, r.vapor_pressure, r.relative_humidity, o.formulation, o.active);
    }
    result.execution = cuda_process_record(WorkflowIdentity::photosynthesis_process_static,
                                           "optix.cuda.photosynthesis_process_static");
    // Must follow the assignment of the record, which would otherwise overwrite the selection.
    apply_field_program_selection(result.execution, gate);
    return result;
}

// --- absorbed PAR -------------------------------------------------------------------------

AbsorbedParResult extract_absorbed_par(const scene::SceneContent* scene, const AbsorbedParRequest& request) {
    const FieldProgramSelection gate = plant_process_gate(scene);
    validate_absorbed_par_request(request);
    const AbsorbedParRequest& r = request;
    // The counts are tested before they are cast to unsigned, where a negative count would turn
    // into a huge size.
    if (r.n_elements < 1) throw std::invalid_argument("absorbed PAR n_elements must be positive");
    const std::uint64_t spectrum = absorbed_par_spectrum_size(r);
    if (r.n_bands < 1) throw std::invalid_argument("absorbed PAR n_bands must be positive");
    if (r.n_materials < 1) throw std::invalid_argument("absorbed PAR n_materials must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    const std::uint64_t materials = static_cast<std::uint64_t>(r.n_materials);
    const std::uint64_t bands = static_cast<std::uint64_t>(r.n_bands);
    kernels::check_process_launch(n, "extract_absorbed_par");

    // Every step below moves arrays of n elements: look for Ctrl-C between them.
    runtime::check_interrupt();
    const DeviceSpectra d_s(r.spectra, spectrum, n, bands, materials);
    runtime::check_interrupt();
    DeviceArray<physiology::AbsorbedParElementOutputs> out(n, kProcessArrayLabels);
    runtime::check_interrupt();
    // Takes the same shared arrays as static photosynthesis but no temperatures, material
    // parameters or environment; the order is again that of the struct's members.
    const kernels::DeviceAbsorbedParRequest d{r.n_elements,           r.n_bands,           d_s.top.get(),
                                              d_s.bottom.get(),       d_s.direct.get(),    d_s.wavelengths.get(),
                                              d_s.sunlit.get(),       d_s.ids.get(),       d_s.active.get(),
                                              d_s.driver.get(),       d_s.selected_top.get(), d_s.selected_bottom.get(),
                                              d_s.selected_direct.get(), d_s.valid.get()};
    kernels::extract_absorbed_par(d, out.get());
    runtime::check_interrupt();
    const std::vector<physiology::AbsorbedParElementOutputs> e = out.download_checked();

    AbsorbedParResult result;
    for (auto* v : {&result.apar, &result.apar_total, &result.apar_sunlit, &result.apar_shaded,
                    &result.apar_total_sunlit, &result.apar_total_shaded}) {
        // Sizes each vector to n so that the loop below can assign by index.
        runtime::assign_zeros_checked(*v, n);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        // Called for each element with its index, so a long copy can still be interrupted; what
        // has been gathered so far is dropped with the local result.
        runtime::check_interrupt_in_scan(i);
        result.apar[i] = e[i].apar;
        result.apar_total[i] = e[i].apar_total;
        result.apar_sunlit[i] = e[i].apar_sunlit;
        result.apar_shaded[i] = e[i].apar_shaded;
        result.apar_total_sunlit[i] = e[i].apar_total_sunlit;
        result.apar_total_shaded[i] = e[i].apar_total_shaded;
    }
    result.execution =
        cuda_process_record(WorkflowIdentity::absorbed_par_extraction, "optix.cuda.absorbed_par_extraction");
    apply_field_program_selection(result.execution, gate);
    return result;
}

// --- module executors ---------------------------------------------------------------------

PhysiologyResult run_physiology_solver_optix(Simulator&, const PhysiologyRequest& request) {
    // Each call builds and frees a workspace of its own, so nothing uploaded here is reused by the
    // next call.
    return solve_physiology(request);
}

PhotosynthesisProcessResult run_photosynthesis_process_static_optix(Simulator&, const SceneManager* scene,
                                                                    const PhotosynthesisProcessRequest& request) {
    // A null scene is passed on as null content, which leaves the gate selection absent while the
    // process itself still runs.
    return execute_photosynthesis_process_static(scene ? &scene->content() : nullptr, request);
}

AbsorbedParResult run_absorbed_par_extraction_optix(Simulator&, const SceneManager* scene,
                                                    const AbsorbedParRequest& request) {
    return extract_absorbed_par(scene ? &scene->content() : nullptr, request);
}

}  // namespace vorn::optix
