/*
 * Solves leaf physiology, absorbed PAR and static photosynthesis for one element at a time on the
 * worker pool. Each executor validates its request, sizes its output arrays to the element count,
 * and lets item i write only index i, so the workers need no locking. The two spectral executors
 * first take a field-program selection, turn each element's material id into an active material or
 * -1, and pass pointers to its spectral rows to the physics routines. The execution record is
 * filled after the loop, and the selection, where there is one, is applied to that record last.
 */
#include "backends/cpu/processes/plant_processes.h"

#include <stdexcept>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/physics/absorbed_par.h"
#include "core/physics/leaf_physiology.h"
#include "core/physics/static_photosynthesis.h"
#include "core/processes/physiology_elements.h"
#include "core/runtime/worker_pool.h"

namespace vorn::embree {

namespace {

// Absorbed PAR and static photosynthesis both pass this word to the field-program gate, whatever
// kind of scene they are given.
constexpr const char* kMeshEntry = "mesh";

// Returns the start of one element's band row in an array stored element after element: with 4
// bands, element 3 starts at index 12. An empty array gives null for every element, so an omitted
// spectrum reaches the physics code as a null pointer and not as an offset from nothing. The
// product is taken in 64 bits because elements times bands can exceed the 32-bit range.
template <class T>
const T* row(const RequestArray<T>& a, std::int64_t element, std::int32_t n_bands) {
    return a.size == 0 ? nullptr : a.data + element * static_cast<std::int64_t>(n_bands);
}

// The initialiser is positional: top, bottom and direct of the full absorption, then the same
// three of the selected part. Keep this order in step with the fields of ElementSpectra, since a
// swapped pair could still compile.
physics::ElementSpectra element_rows(const AbsorbedSpectraInputs& s, std::int64_t i, std::int32_t n_bands) {
    return {row(s.absorbed_top, i, n_bands),          row(s.absorbed_bottom, i, n_bands),
            row(s.absorbed_direct, i, n_bands),       row(s.selected_absorbed_top, i, n_bands),
            row(s.selected_absorbed_bottom, i, n_bands), row(s.selected_absorbed_direct, i, n_bands)};
}

// The element's material when it is active, else -1.
std::int32_t active_material(const AbsorbedSpectraInputs& s, std::int64_t i) {
    const std::int32_t m = s.material_ids[i];
    // The sign test has to come first, because a negative id would index in front of the material
    // table. An id of 2 with material_active[2] equal to 0 gives -1, the same as an element with
    // no material.
    return m >= 0 && s.material_active[m] != 0 ? m : -1;
}

// An empty partition array means that no element uses the selected spectra. The size test also
// guards the index after it.
bool uses_selection(const AbsorbedSpectraInputs& s, std::int64_t i) {
    return s.absorption_partition_valid.size != 0 && s.absorption_partition_valid[i] != 0;
}

}  // namespace

ExecutionRecord cpu_process_record(WorkflowIdentity workflow, const char* executor) {
    return ExecutionRecord(BackendIdentity::embree, workflow, executor, true);
}

FieldProgramSelection check_cpu_process_field_program(const scene::SceneContent& scene, const char* entry_word) {
    return select_field_program(scene, kEmbreeBackend.word, entry_word,
                                kEmbreeBackend.field_program_coverage_count, cpu_transport_source_identity());
}

PhysiologyResult solve_physiology_elements_cpu(const PhysiologyRequest& request) {
    validate_physiology_request(request);
    const std::int64_t n = request.n_elements;
    // Zero and negative counts stop here, before the count is converted to a vector size, where a
    // negative value would become a huge one.
    if (n <= 0) throw std::invalid_argument("n_elements must be positive");
    const bool energy = request.dynamic_energy_balance != 0;

    PhysiologyResult result;
    result.an.assign(n, 0.0f);
    result.gs.assign(n, 0.0f);
    result.ci.assign(n, 0.0f);
    result.phi_f.assign(n, 0.0f);
    result.converged.assign(n, 0);
    // Without the dynamic energy balance these four arrays stay empty. The same flag guards their
    // writes in the loop, so the two tests must stay in step.
    if (energy) {
        result.temperature.assign(n, 0.0f);
        result.net_radiation.assign(n, 0.0f);
        result.sensible_heat.assign(n, 0.0f);
        result.latent_heat.assign(n, 0.0f);
    }

    const PhysiologyArrays arrays = request_physiology_arrays(request);
    // Each element writes only its own outputs; a stopped run's solves end
    // early (leaf_solve_stopped) and are discarded.
    runtime::run_items(n, [&](std::int64_t i, const auto& stop) {
        // The element solver takes no stop argument, so the scope makes the run's stop request
        // available to it. It is opened inside the item, on the thread that does the solve, and
        // ends with that item.
        const physics::HostStopScope asks(stop);
        const PhysiologyElementOutputs o = solve_physiology_element(arrays, i);
        result.an[i] = o.an;
        result.gs[i] = o.gs;
        result.ci[i] = o.ci;
        result.phi_f[i] = o.phi_f;
        result.converged[i] = o.converged;
        if (energy) {
            result.temperature[i] = o.temperature;
            result.net_radiation[i] = o.net_radiation;
            result.sensible_heat[i] = o.sensible_heat;
            result.latent_heat[i] = o.latent_heat;
        }
    });
    result.execution = cpu_process_record(WorkflowIdentity::physiology_solver, "embree.cpu.physiology_solver");
    return result;
}

PhysiologyResult run_physiology_solver_cpu(const EmbreeSceneManager&, const PhysiologyRequest& request) {
    return solve_physiology_elements_cpu(request);
}

AbsorbedParResult run_absorbed_par_extraction_cpu(const scene::SceneContent& scene, const AbsorbedParRequest& request) {
    // The gate runs before validation and before any allocation, so a field-program mismatch is
    // reported ahead of a bad request. Its selection is held until there is an execution record to
    // apply it to.
    const FieldProgramSelection gate = check_cpu_process_field_program(scene, kMeshEntry);
    validate_absorbed_par_request(request);
    const std::int64_t n = request.n_elements;
    if (n <= 0) throw std::invalid_argument("absorbed PAR n_elements must be positive");

    AbsorbedParResult result;
    for (auto* v : {&result.apar, &result.apar_total, &result.apar_sunlit, &result.apar_shaded,
                    &result.apar_total_sunlit, &result.apar_total_shaded}) {
        // Every output needs its full length before the loop starts, as the workers index into the
        // vectors and never grow them.
        runtime::assign_zeros_checked(*v, static_cast<std::size_t>(n));
    }
    const AbsorbedSpectraInputs& s = request.spectra;
    const std::int32_t bands = request.n_bands;
    // The stop argument is left unnamed because the extraction of a single element does not ask
    // for it.
    runtime::run_items(n, [&](std::int64_t i, const auto&) {
        const std::int32_t m = active_material(s, i);
        // An element without an active material is not skipped: it is passed on with m = -1 and a
        // false validity flag, and its outputs are whatever the routine returns for that case.
        const physics::ElementApar e =
            physics::extract_element_apar(bands, m, element_rows(s, i, bands), s.wavelengths.data,
                                          s.absorption_driver_fraction.data, uses_selection(s, i),
                                          s.sunlit_fraction[i], m >= 0);
        result.apar[i] = e.apar;
        result.apar_total[i] = e.apar_total;
        result.apar_sunlit[i] = e.apar_sunlit;
        result.apar_shaded[i] = e.apar_shaded;
        result.apar_total_sunlit[i] = e.apar_total_sunlit;
        result.apar_total_shaded[i] = e.apar_total_shaded;
    });
    result.execution =
        cpu_process_record(WorkflowIdentity::absorbed_par_extraction, "embree.cpu.absorbed_par_extraction");
    // This must follow the assignment above, which replaces the whole record and would wipe out a
    // selection applied earlier.
    apply_field_program_selection(result.execution, gate);
    return result;
}

AbsorbedParResult run_absorbed_par_extraction_cpu(const EmbreeSceneManager& scene, const AbsorbedParRequest& request) {
    return run_absorbed_par_extraction_cpu(scene.content(), request);
}

PhotosynthesisProcessResult run_photosynthesis_process_static_cpu(const scene::SceneContent& scene,
                                                                  const PhotosynthesisProcessRequest& request) {
    const FieldProgramSelection gate = check_cpu_process_field_program(scene, kMeshEntry);
    validate_photosynthesis_request(request);
    const std::int64_t n = request.n_elements;
    if (n <= 0) throw std::invalid_argument("photosynthesis n_elements must be positive");

    PhotosynthesisProcessResult result;
    for (auto* v : {&result.temperature, &result.an, &result.gs, &result.phi_f, &result.apar, &result.apar_total,
                    &result.temperature_sunlit, &result.temperature_shaded, &result.sunlit_fraction,
                    &result.apar_sunlit, &result.apar_shaded, &result.apar_total_sunlit, &result.apar_total_shaded,
                    &result.an_sunlit, &result.an_shaded}) {
        v->assign(n, 0.0f);
    }
    result.active_mask.assign(n, 0);
    result.converged.assign(n, 0);
    result.formulation.assign(n, 0);
    result.environment_fingerprint.assign(n, 0);

    const PhotosynthesisProcessRequest& r = request;
    const AbsorbedSpectraInputs& s = r.spectra;
    const std::int32_t bands = r.n_bands;
    // The fingerprints are computed with the schema version that the result itself carries, so the
    // two cannot disagree.
    const std::uint32_t schema = result.fingerprint_schema_version;
    // These pointers borrow from the request and are indexed by material, not by element. The
    // bundle is built once and shared read-only by all items.
    const PhotosynthesisMaterialArrays materials{r.formulation.data,      r.vcmax25.data,          r.jmax25.data,
                                                 r.rd25.data,             r.ball_berry_slope.data, r.ball_berry_intercept.data,
                                                 r.quantum_yield.data};
    const PhotosynthesisEnvironment environment{r.co2,    r.relative_humidity, r.pressure,
                                                r.oxygen, r.vapor_pressure,    r.max_iterations,
                                                r.tolerance};
    runtime::run_items(n, [&](std::int64_t i, const auto& stop) {
        const physics::HostStopScope asks(stop);
        const std::int32_t m = active_material(s, i);
        const bool valid = m >= 0;
        // The validity test short-circuits, so the material table is not read with index -1.
        const bool fluorescent = valid && r.material_fluorescent[m] != 0;
        // This is also called for elements without an active material, so the helper has to accept
        // m = -1.
        const physics::StaticPhotosynthesisLeaf leaf = static_photosynthesis_leaf(materials, m, environment);
        const physics::StaticPhotosynthesisElement e = physics::solve_static_photosynthesis_element(
            bands, m, element_rows(s, i, bands), s.wavelengths.data, s.absorption_driver_fraction.data,
            uses_selection(s, i), s.sunlit_fraction[i], r.element_temperature[i], r.element_temperature_shaded[i],
            valid, fluorescent, leaf);
        result.temperature[i] = e.temperature;
        result.an[i] = e.an;
        result.gs[i] = e.gs;
        result.phi_f[i] = e.phi_f;
        result.apar[i] = e.apar;
        result.apar_total[i] = e.apar_total;
        result.temperature_sunlit[i] = e.temperature_sunlit;
        result.temperature_shaded[i] = e.temperature_shaded;
        result.sunlit_fraction[i] = e.sunlit_fraction;
        result.apar_sunlit[i] = e.apar_sunlit;
        result.apar_shaded[i] = e.apar_shaded;
        result.apar_total_sunlit[i] = e.apar_total_sunlit;
        result.apar_total_shaded[i] = e.apar_total_shaded;
        result.an_sunlit[i] = e.an_sunlit;
        result.an_shaded[i] = e.an_shaded;
        // The mask holds the solver's own solved flag and not `valid`. The same flag goes into the
        // fingerprint below, which keeps the two consistent.
        result.active_mask[i] = e.solved;
        result.converged[i] = e.converged;
        result.formulation[i] = e.formulation;
        // Only the formulation and the solved flag vary between elements here; the other inputs
        // are shared by the whole run.
        result.environment_fingerprint[i] = photosynthesis_environment_fingerprint(
            schema, r.co2, r.pressure, r.oxygen, r.vapor_pressure, r.relative_humidity, e.formulation, e.solved);
    });
    result.execution =
        cpu_process_record(WorkflowIdentity::photosynthesis_process_static, "embree.cpu.photosynthesis_process_static");
    apply_field_program_selection(result.execution, gate);
    return result;
}

PhotosynthesisProcessResult run_photosynthesis_process_static_cpu(const EmbreeSceneManager& scene,
                                                                  const PhotosynthesisProcessRequest& request) {
    return run_photosynthesis_process_static_cpu(scene.content(), request);
}

}  // namespace vorn::embree
