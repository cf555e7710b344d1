/*
 * Refuses malformed SIF requests and works out the array and memory sizes that go with them, for
 * three kinds of request: finalisation of absorbed spectra, source assembly from leaf samples, and
 * mesh sources. Each validator works in the same order: counts, then sizes derived from them, then
 * array lengths, then finiteness, then value ranges, so no element is read before its array's
 * length is known. The size functions share their count and overflow checks with the validators.
 * The byte counts assume a request that has already passed validation. Nothing here keeps state or
 * changes a request.
 */
#include "core/processes/sif_requests.h"

#include <algorithm>
#include <initializer_list>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/memory_limit.h"
#include "core/processes/request_checks.h"
#include "core/runtime/host_interpreter.h"

namespace vorn {

namespace {

using namespace request_checks;

// A negative count would wrap to a huge value, -1 becoming 2^64 - 1, so the validators test the
// sign of a count before converting it.
std::uint64_t u64(std::int32_t v) { return static_cast<std::uint64_t>(v); }

// A product of counts with its overflow and device-index checks.
std::uint64_t indexed_product(std::initializer_list<std::uint64_t> extents, const char* name) {
    // The overflow check has to come first: a product that wrapped round could look small enough
    // to pass the device-index check.
    const std::uint64_t size = checked_extent_product(extents, name);
    check_device_index(size, name);
    return size;
}

// Value counts of one spectrum over all bands and of one over the selected bands. With 10
// elements, 5 bands and 2 selected bands they are 50 and 20.
struct SifProcessSizes {
    std::uint64_t spectrum;
    std::uint64_t selected;
};

// The count checks and both spectrum sizes.
SifProcessSizes sif_process_sizes(const SifProcessRequest& r) {
    if (r.n_elements <= 0) fail("SIF n_elements must be positive");
    if (r.n_bands <= 0) fail("SIF n_bands must be positive");
    if (r.n_selected_bands < 1 || r.n_selected_bands > r.n_bands) {
        fail("SIF selected-band count must be in [1, n_bands]");
    }
    if (r.n_materials <= 0) fail("SIF n_materials must be positive");
    const std::uint64_t spectrum = indexed_product({u64(r.n_elements), u64(r.n_bands)}, "SIF process spectrum");
    const std::uint64_t selected =
        indexed_product({u64(r.n_elements), u64(r.n_selected_bands)}, "SIF selected spectrum");
    return {spectrum, selected};
}

// The caller's partition may exceed the total by float rounding only.
constexpr float kSelectionTolerance = 2e-5f;

// Needs array lengths and finiteness checked beforehand: it indexes without bounds tests, and a
// NaN total would slip past the negative test because comparisons with NaN are false.
void check_sif_spectra_values(const SifProcessRequest& r, std::uint64_t spectrum) {
    const bool selection = r.selection_in_use();
    for (std::uint64_t i = 0; i < spectrum; ++i) {
        const float top = r.absorbed_top[i];
        const float bottom = r.absorbed_bottom[i];
        runtime::check_interrupt_in_scan(i);
        if (top < 0.0f || bottom < 0.0f) fail("SIF absorbed spectra cannot be negative");
        if (!selection) continue;
        // The slack grows with the energy absorbed on both sides together but never drops below
        // the constant itself. With top 30 and bottom 20 it is 50 * 2e-5 = 0.001, so a selected
        // top of up to 30.001 passes; with a sum of 0.5 it stays at 2e-5.
        const float t = kSelectionTolerance * std::max(1.0f, top + bottom);
        const float stop = r.selected_absorbed_top[i];
        const float sbottom = r.selected_absorbed_bottom[i];
        // Each side is compared with its own total, so a surplus on top cannot be offset by the
        // bottom. The negative bound has no slack: a selected value below zero is refused however
        // small it is.
        if (!(stop >= 0.0f && sbottom >= 0.0f && stop <= top + t && sbottom <= bottom + t)) {
            fail("SIF selected absorption is outside total absorbed energy");
        }
    }
}

// Orientation bins per instance, and the value count of the field that is resolved by instance,
// cell, bin and band at once.
struct AssemblySizes {
    std::uint64_t bins;
    std::uint64_t joint;
};

// Checks for overflow only; the validator applies the device-index limit to the joint size itself,
// along with its other fields.
AssemblySizes assembly_bins_and_joint(const SifAssemblyRequest& r) {
    if (r.theta_bins <= 0 || r.phi_bins <= 0) fail("SIF orientation dimensions must be positive");
    const std::uint64_t bins = checked_extent_product({u64(r.theta_bins), u64(r.phi_bins)}, "SIF orientation");
    const std::uint64_t joint =
        checked_extent_product({u64(r.n_instances), u64(r.cell_stride), bins, u64(r.n_bands)}, "SIF joint field");
    return {bins, joint};
}

// Runs last in the assembly validation, because it reads three grid dimensions and three values of
// each bound per instance and relies on those lengths having been checked.
void check_instance_grids(const SifAssemblyRequest& r) {
    for (std::int32_t u = 0; u < r.n_instances; ++u) {
        const std::int32_t* g = r.grid_dims.data + 3 * static_cast<std::int64_t>(u);
        if (g[0] <= 0 || g[1] <= 0 || g[2] <= 0) fail("SIF grid_dims must be positive");
        const std::uint64_t cells = indexed_product({u64(g[0]), u64(g[1]), u64(g[2])}, "SIF instance cell");
        // The result fields give every instance cell_stride cells, so a larger grid would run into
        // the next instance's share. With a stride of 40, a 4 x 4 x 2 grid (32 cells) fits and a 4
        // x 4 x 4 grid (64 cells) is refused.
        if (cells > u64(r.cell_stride)) fail("SIF grid_dims must be positive and fit cell_stride");
        const float* lo = r.bounds_min.data + 3 * static_cast<std::int64_t>(u);
        const float* hi = r.bounds_max.data + 3 * static_cast<std::int64_t>(u);
        for (int a = 0; a < 3; ++a) {
            // Equal bounds are refused too, so a flat box with no thickness along one axis does
            // not pass.
            if (!(hi[a] > lo[a])) fail("SIF instance bounds must have positive extent");
        }
    }
}

}  // namespace

// --- finalisation ----------------------------------------------------------------------

std::uint64_t sif_process_spectrum_size(const SifProcessRequest& r) { return sif_process_sizes(r).spectrum; }

// Runs the full set of count checks, so it also refuses a request whose all-band spectrum is too
// large, even when the selected part would fit.
std::uint64_t sif_selected_spectrum_size(const SifProcessRequest& r) { return sif_process_sizes(r).selected; }

void validate_sif_process_request(const SifProcessRequest& r) {
    const SifProcessSizes sizes = sif_process_sizes(r);
    const std::uint64_t n = u64(r.n_elements);
    require_length(r.absorbed_top, sizes.spectrum, "absorbed_top");
    require_length(r.absorbed_bottom, sizes.spectrum, "absorbed_bottom");
    // Without a selection its three arrays are neither checked here nor read by the later value
    // checks.
    const bool selection = r.selection_in_use();
    if (selection) {
        // The selection is given over every band, like the totals.
        require_length(r.selected_absorbed_top, sizes.spectrum, "selected_absorbed_top");
        require_length(r.selected_absorbed_bottom, sizes.spectrum, "selected_absorbed_bottom");
        require_length(r.absorption_partition_valid, n, "absorption_partition_valid");
        require_finite(r.selected_absorbed_top, "selected_absorbed_top");
        require_finite(r.selected_absorbed_bottom, "selected_absorbed_bottom");
    }
    require_length(r.material_ids, n, "material_ids");
    require_length(r.material_phi_f, u64(r.n_materials), "material_phi_f");
    require_length(r.selected_band_indices, u64(r.n_selected_bands), "selected_band_indices");
    require_finite(r.absorbed_top, "absorbed_top");
    require_finite(r.absorbed_bottom, "absorbed_bottom");
    require_finite(r.material_phi_f, "material_phi_f");
    // The per-element yield counts as absent only when the pointer is null and the size is zero.
    // If just one of the two is set, the array is treated as given and must pass the length check.
    const bool element_yield = r.element_phi_f.data != nullptr || r.element_phi_f.size != 0;
    if (element_yield) require_length_and_finite(r.element_phi_f, n, "element_phi_f");

    check_sif_spectra_values(r, sizes.spectrum);
    for (std::uint64_t m = 0; m < r.material_phi_f.size; ++m) {
        if (!in_unit_interval(r.material_phi_f[m])) fail("material_phi_f must be in [0, 1]");
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        runtime::check_interrupt_in_scan(k);
        // -1 is accepted although it indexes no material, so code that uses an id must test for it
        // before looking up a yield.
        if (r.material_ids[k] < -1 || r.material_ids[k] >= r.n_materials) fail("material_ids is out of range");
        if (element_yield && !in_unit_interval(r.element_phi_f[k])) fail("element_phi_f must be in [0, 1]");
        if (selection && r.absorption_partition_valid[k] > 1) fail("absorption_partition_valid must be boolean");
    }
    for (std::int32_t j = 0; j < r.n_selected_bands; ++j) {
        const std::int32_t b = r.selected_band_indices[j];
        // Strict order also rules out duplicates: with 5 bands, 0, 2, 4 passes while 0, 2, 2 fails
        // at the third entry. The j > 0 test keeps the first entry from reading in front of the
        // array.
        if (b < 0 || b >= r.n_bands || (j > 0 && b <= r.selected_band_indices[j - 1])) {
            fail("selected_band_indices must be strictly increasing and in range");
        }
    }
}

// --- source assembly from leaf samples --------------------------------------------------

std::uint64_t sif_orientation_bin_count(const SifAssemblyRequest& r) { return assembly_bins_and_joint(r).bins; }

std::uint64_t sif_joint_field_size(const SifAssemblyRequest& r) { return assembly_bins_and_joint(r).joint; }

// All counts are known to be positive before the first product is formed, which the unsigned
// conversion depends on.
void validate_sif_assembly_request(const SifAssemblyRequest& r) {
    if (r.n_instances <= 0) fail("n_instances must be positive");
    if (r.n_samples <= 0) fail("n_samples must be positive");
    if (r.n_bands <= 0) fail("n_bands must be positive");
    if (r.cell_stride <= 0) fail("SIF cell_stride must be positive");
    const AssemblySizes sizes = assembly_bins_and_joint(r);
    const std::uint64_t samples = u64(r.n_samples), instances = u64(r.n_instances), bands = u64(r.n_bands);
    const std::uint64_t sample_xyz = checked_extent_product({samples, 3}, "sample xyz");
    const std::uint64_t bounds_xyz = checked_extent_product({instances, 3}, "bounds xyz");
    const std::uint64_t source = checked_extent_product({bands, samples}, "SIF source");
    const std::uint64_t spatial =
        checked_extent_product({instances, u64(r.cell_stride), bands}, "SIF spatial field");
    // The spatial field has no orientation bins and this one has no cells; the joint field keeps
    // both. For 2 instances, stride 10, 6 bins and 4 bands the sizes are 80, 48 and 480.
    const std::uint64_t orientation = checked_extent_product({instances, sizes.bins, bands}, "SIF orientation field");
    check_device_index(sample_xyz, "sample xyz");
    check_device_index(bounds_xyz, "bounds xyz");
    check_device_index(source, "SIF source");
    check_device_index(spatial, "SIF spatial field");
    check_device_index(orientation, "SIF orientation field");
    check_device_index(sizes.joint, "SIF joint field");

    require_length(r.positions, sample_xyz, "positions");
    require_length(r.normals, sample_xyz, "normals");
    require_length(r.instance_ids, samples, "instance_ids");
    // Three grid dimensions per instance give the same length as one xyz bound, so the bounds size
    // is reused.
    require_length(r.grid_dims, bounds_xyz, "grid_dims");
    require_length(r.source_band_major, source, "source_band_major");
    require_length(r.direct_source_band_major, source, "direct_source_band_major");
    require_length(r.bounds_min, bounds_xyz, "bounds_min");
    require_length(r.bounds_max, bounds_xyz, "bounds_max");

    require_finite(r.positions, "positions");
    require_finite(r.normals, "normals");
    require_finite(r.source_band_major, "source_band_major");
    require_finite(r.direct_source_band_major, "direct_source_band_major");
    require_finite(r.bounds_min, "bounds_min");
    require_finite(r.bounds_max, "bounds_max");

    for (std::uint64_t s = 0; s < samples; ++s) {
        runtime::check_interrupt_in_scan(s);
        if (r.instance_ids[s] < 0 || r.instance_ids[s] >= r.n_instances) fail("instance_ids is out of range");
    }
    for (std::uint64_t j = 0; j < source; ++j) {
        runtime::check_interrupt_in_scan(j);
        if (r.source_band_major[j] < 0.0f || r.direct_source_band_major[j] < 0.0f) {
            fail("SIF source cannot be negative");
        }
    }
    check_instance_grids(r);
}

// Every term of the byte counts below is bounded by the validation (each
// array below 2^31 values), so none of the sums can overflow.
std::uint64_t sif_assembly_input_bytes(const SifAssemblyRequest& r) {
    const std::uint64_t samples = u64(r.n_samples), instances = u64(r.n_instances), bands = u64(r.n_bands);
    // positions, normals and instance ids; the two band-major sources; grid
    // dims and the two bounds.
    return sizeof(float) * (7 * samples + 2 * bands * samples + 9 * instances);
}

// Four float fields (spatial, orientation and two of joint size) and three count fields that have
// no band axis. For 2 instances, 10 cells, 6 bins and 4 bands that is 1088 floats and 152 counts,
// 4960 bytes with 4-byte values.
std::uint64_t sif_assembly_result_bytes(const SifAssemblyRequest& r) {
    const AssemblySizes sizes = assembly_bins_and_joint(r);
    const std::uint64_t instances = u64(r.n_instances), cells = u64(r.cell_stride), bands = u64(r.n_bands);
    const std::uint64_t bins = sizes.bins;
    const std::uint64_t fields = instances * cells * bands + instances * bins * bands + 2 * sizes.joint;
    const std::uint64_t counts = instances * cells + instances * bins + instances * cells * bins;
    return sizeof(float) * fields + sizeof(std::uint32_t) * counts;
}

// Two 32-bit values per band plus one more, for each instance: 2 instances and 4 bands give 4 * 2
// * 9 = 72 bytes.
std::uint64_t sif_assembly_device_work_bytes(const SifAssemblyRequest& r) {
    return sizeof(std::uint32_t) * u64(r.n_instances) * (2 * u64(r.n_bands) + 1);
}

// Each device copy is charged with inputs, results and work space, and one further set of results
// is added on top. If these take 6072, 4960 and 72 bytes, two copies need 2 * 11104 + 4960 = 27168
// bytes.
void check_sif_assembly_device_memory(const SifAssemblyRequest& r, std::uint64_t device_copies,
                                      std::uint64_t available_bytes) {
    const std::uint64_t results = sif_assembly_result_bytes(r);
    const std::uint64_t arrays = sif_assembly_input_bytes(r) + results + sif_assembly_device_work_bytes(r);
    check_memory_limit(device_copies * arrays + results, available_bytes, "SIF source assembly");
}

std::uint64_t sif_assembly_memory_bytes(const SifAssemblyRequest& r, std::uint64_t concurrent_instances) {
    const std::uint64_t instances = u64(r.n_instances), cells = u64(r.cell_stride), bands = u64(r.n_bands);
    const std::uint64_t bins = assembly_bins_and_joint(r).bins;
    const std::uint64_t result = sif_assembly_result_bytes(r);
    // Sample indices grouped by instance, with their offsets and fill cursors.
    const std::uint64_t sample_lists =
        sizeof(std::int32_t) * u64(r.n_samples) + 2 * sizeof(std::uint64_t) * (instances + 1);
    // Double-precision working space for one instance, sized by the full cell stride and not by
    // the instance's own grid. With 10 cells, 6 bins and 4 bands it is 552 doubles, or 4416 bytes.
    const std::uint64_t accumulators =
        sizeof(double) * (cells * bands + bins * bands + 2 * cells * bins * bands + 2 * bands);
    // No more instances can be in progress than the request holds, so a limit of 8 with 2
    // instances charges two sets of accumulators.
    return result + sample_lists + std::min(concurrent_instances, instances) * accumulators;
}

void check_sif_assembly_memory(const SifAssemblyRequest& r, std::uint64_t concurrent_instances,
                               std::uint64_t available_bytes) {
    check_memory_limit(sif_assembly_memory_bytes(r, concurrent_instances), available_bytes, "SIF source assembly");
}

// --- mesh sources ---------------------------------------------------------------------

std::uint64_t mesh_sif_apar_size(const MeshSifRequest& r) {
    if (r.n_elements < 1) fail("n_elements must be positive");
    if (r.n_excitation_bands < 1) fail("n_excitation_bands must be positive");
    return checked_extent_product({u64(r.n_elements), u64(r.n_excitation_bands)}, "mesh SIF APAR");
}

// Tests just the three counts it multiplies, so it can be called before the rest of the request
// has been validated.
std::uint64_t mesh_sif_eem_size(const MeshSifRequest& r) {
    if (r.n_materials < 1) fail("n_materials must be positive");
    if (r.n_emission_bands < 1) fail("n_emission_bands must be positive");
    if (r.n_excitation_bands < 1) fail("n_excitation_bands must be positive");
    return checked_extent_product({u64(r.n_materials), u64(r.n_emission_bands), u64(r.n_excitation_bands)},
                                  "mesh SIF EEM");
}

std::uint64_t mesh_sif_source_size(const MeshSifRequest& r) {
    if (r.n_elements < 1) fail("n_elements must be positive");
    if (r.n_emission_bands < 1) fail("n_emission_bands must be positive");
    return checked_extent_product({u64(r.n_elements), u64(r.n_emission_bands)}, "mesh SIF source");
}

void validate_mesh_sif_request(const MeshSifRequest& r) {
    if (r.n_elements < 1) fail("n_elements must be positive");
    // The size helpers repeat these count tests. Having this one here means a bad material count
    // is reported ahead of a bad excitation-band count, which the APAR helper would otherwise find
    // first.
    if (r.n_materials < 1) fail("n_materials must be positive");
    if (r.n_excitation_bands < 1) fail("n_excitation_bands must be positive");
    const std::uint64_t apar = mesh_sif_apar_size(r);
    if (r.n_emission_bands < 1) fail("n_emission_bands must be positive");
    const std::uint64_t eem = mesh_sif_eem_size(r);
    const std::uint64_t source = mesh_sif_source_size(r);
    // The size helpers guard against overflow alone, so the device-index limit is applied here,
    // before any array is looked at.
    check_device_index(apar, "mesh SIF APAR");
    check_device_index(eem, "mesh SIF EEM");
    check_device_index(source, "mesh SIF source");

    const std::uint64_t n = u64(r.n_elements);
    require_length(r.material_slots, n, "material_slots");
    require_length(r.phi_f, n, "phi_f");
    require_length(r.apar_top, apar, "apar_top");
    require_length(r.apar_bottom, apar, "apar_bottom");
    require_length(r.forward_matrices, eem, "forward_matrices");
    require_length(r.backward_matrices, eem, "backward_matrices");
    require_finite(r.phi_f, "phi_f");
    require_finite(r.apar_top, "apar_top");
    require_finite(r.apar_bottom, "apar_bottom");
    require_finite(r.forward_matrices, "forward_matrices");
    require_finite(r.backward_matrices, "backward_matrices");

    for (std::uint64_t i = 0; i < n; ++i) {
        runtime::check_interrupt_in_scan(i);
        // As with the material ids of finalisation, -1 passes and names no matrix; any other value
        // must be a valid material index.
        if (r.material_slots[i] < -1 || r.material_slots[i] >= r.n_materials) fail("material_slots is out of range");
        if (!in_unit_interval(r.phi_f[i])) fail("phi_f must be in [0, 1]");
    }
    for (std::uint64_t k = 0; k < apar; ++k) {
        runtime::check_interrupt_in_scan(k);
        if (r.apar_top[k] < 0.0f) fail("apar_top cannot be negative");
        if (r.apar_bottom[k] < 0.0f) fail("apar_bottom cannot be negative");
    }
    // Both matrix sets share one length, materials * emission bands * excitation bands, so a
    // single scan covers them. Zero entries are allowed.
    for (std::uint64_t k = 0; k < eem; ++k) {
        runtime::check_interrupt_in_scan(k);
        if (r.forward_matrices[k] < 0.0f) fail("forward_matrices cannot be negative");
        if (r.backward_matrices[k] < 0.0f) fail("backward_matrices cannot be negative");
    }
}

}  // namespace vorn
