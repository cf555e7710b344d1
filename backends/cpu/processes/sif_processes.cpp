/*
 * Turns absorbed spectra and leaf samples into fluorescence inputs along three separate paths.
 * Finalisation picks a yield per element and copies the selected bands of its absorption into
 * compact arrays. Source assembly groups leaf samples by instance, sums them in double precision
 * into cell, orientation and joint bins, then divides by the counts and fills the empty bins. The
 * mesh path applies per-material excitation-to-emission matrices to the absorbed light of both
 * faces. In each path the request is validated before its arrays are indexed, and the parallel
 * loops write only to the slice of their own element or instance.
 */
#include "backends/cpu/processes/sif_processes.h"

#include <algorithm>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/processes/plant_processes.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/capabilities/memory_limit.h"
#include "core/processes/field_program.h"
#include "core/physics/sif_assembly.h"
#include "core/runtime/worker_pool.h"

namespace vorn::embree {

namespace {

// Reads a row of packed float triples, so row 2 takes floats 6, 7 and 8. There is no bounds check
// here; the row must lie within the array.
physics::Vec3 xyz(const FloatRequestArray& a, std::int64_t row) {
    const float* p = a.data + 3 * row;
    return {p[0], p[1], p[2]};
}

// Sample indices grouped by instance, each group in increasing sample order.
struct InstanceSamples {
    // Group u occupies samples[offsets[u]] up to, but not including, samples[offsets[u + 1]]. An
    // instance without samples has two equal offsets.
    std::vector<std::uint64_t> offsets;  // n_instances + 1
    std::vector<std::int32_t> samples;
};

// A stable counting sort in two passes over the samples. With instance_ids {1, 0, 1} and two
// instances, the counts {0, 1, 2} become offsets {0, 1, 3}, and samples becomes {1, 0, 2}. The ids
// index the offsets directly, so they must already lie in 0 to n_instances - 1.
InstanceSamples group_by_instance(const SifAssemblyRequest& r) {
    InstanceSamples g;
    g.offsets.assign(static_cast<std::size_t>(r.n_instances) + 1, 0);
    for (std::int32_t s = 0; s < r.n_samples; ++s) {
        // Counting one slot to the right leaves offsets[0] at zero, so the running sum below
        // yields start positions without a further shift.
        ++g.offsets[static_cast<std::size_t>(r.instance_ids[s]) + 1];
        runtime::check_interrupt_in_scan(static_cast<std::uint64_t>(s));
    }
    for (std::size_t u = 1; u < g.offsets.size(); ++u) g.offsets[u] += g.offsets[u - 1];
    g.samples.resize(static_cast<std::size_t>(r.n_samples));
    // Write cursors, one per instance, starting at the group starts. They are a copy because the
    // second pass advances them while offsets has to keep the group limits for the caller.
    std::vector<std::uint64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    for (std::int32_t s = 0; s < r.n_samples; ++s) {
        g.samples[next[static_cast<std::size_t>(r.instance_ids[s])]++] = s;
        runtime::check_interrupt_in_scan(static_cast<std::uint64_t>(s));
    }
    return g;
}

// Double-precision sums of one instance; one set per thread, cleared for
// every instance it takes.
struct InstanceSums {
    std::vector<double> spatial;       // [cell, band]
    std::vector<double> orientation;   // [orientation bin, band]
    std::vector<double> joint;         // [cell, orientation bin, band]
    // Uses the same bins and counts as joint, but sums the direct source.
    std::vector<double> direct_joint;  // [cell, orientation bin, band]
    std::vector<double> total;         // [band]
    std::vector<double> direct_total;  // [band]
    // Samples that fell in both a valid cell and a valid orientation bin. It is the divisor for
    // total and direct_total, so rejected samples do not dilute the instance mean.
    std::uint64_t accepted = 0;

    InstanceSums(std::size_t cells, std::size_t bins, std::size_t bands)
        : spatial(cells * bands),
          orientation(bins * bands),
          joint(cells * bins * bands),
          direct_joint(cells * bins * bands),
          total(bands),
          direct_total(bands) {}

    // Refills the vectors in place, which keeps their storage for the next instance on this
    // thread. A sum added to the struct must also join this list, or it would carry over from one
    // instance to the next.
    void clear() {
        for (auto* v : {&spatial, &orientation, &joint, &direct_joint, &total, &direct_total}) {
            std::fill(v->begin(), v->end(), 0.0);
        }
        accepted = 0;
    }
};

// Samples of an instance summed between two looks at whether the run was stopped.
constexpr std::uint64_t kSamplesPerLook = std::uint64_t{1} << 16;

// A sum over `count` samples as their mean, rounded once to single precision.
float mean_of(double sum, std::uint64_t count) { return static_cast<float>(sum / static_cast<double>(count)); }

}  // namespace

// --- finalisation ----------------------------------------------------------------------

SifProcessResult run_sif_process_finalization_cpu(const scene::SceneContent& scene, const SifProcessRequest& request) {
    // The gate runs ahead of request validation, so a scene that fails it is refused before the
    // request is examined. The selection is kept to be entered in the execution record at the end.
    const FieldProgramSelection gate = required_mesh_field_program(
        scene, kEmbreeBackend.word, kEmbreeBackend.field_program_coverage_count, cpu_transport_source_identity());
    validate_sif_process_request(request);
    const SifProcessRequest& r = request;
    const std::int64_t n = r.n_elements;
    const std::int32_t bands = r.n_bands;
    const std::int32_t selected = r.n_selected_bands;
    const std::uint64_t selected_size = sif_selected_spectrum_size(r);

    SifProcessResult result;
    result.phi_f.assign(static_cast<std::size_t>(n), 0.0f);
    result.absorbed_top.assign(selected_size, 0.0f);
    result.absorbed_bottom.assign(selected_size, 0.0f);
    result.absorption_partition.assign(selected_size, 0.0f);
    // Either a pointer or a size marks per-element yields as given, and they then replace the
    // material yields entirely rather than element by element.
    const bool element_yield = r.element_phi_f.data != nullptr || r.element_phi_f.size != 0;
    const bool partition_given = r.absorption_partition_valid.size != 0;
    runtime::run_items(n, [&](std::int64_t i, const auto&) {
        // Stays zero when there is no per-element yield and the material id is negative, since
        // such an id cannot index the material table.
        float phi = 0.0f;
        if (element_yield) {
            phi = r.element_phi_f[i];
        } else if (r.material_ids[i] >= 0) {
            phi = r.material_phi_f[r.material_ids[i]];
        }
        result.phi_f[i] = phi;
        // The partition is used element by element. Where it is absent or flagged invalid, the
        // selected absorption arrays are not read and zeros are passed along with a false flag.
        const bool use_selection = partition_given && r.absorption_partition_valid[i] != 0;
        for (std::int32_t j = 0; j < selected; ++j) {
            // x addresses the full spectrum and y the compact one. With 5 bands, selected bands
            // {1, 4} and element 2, x is 11 then 14, while y is 4 then 5.
            const std::int64_t x = i * bands + r.selected_band_indices[j];
            const std::int64_t y = i * selected + j;
            const physics::SifBandAbsorption a = physics::sif_band_absorption(
                r.absorbed_top[x], r.absorbed_bottom[x], use_selection ? r.selected_absorbed_top[x] : 0.0f,
                use_selection ? r.selected_absorbed_bottom[x] : 0.0f, use_selection);
            result.absorbed_top[y] = a.top;
            result.absorbed_bottom[y] = a.bottom;
            result.absorption_partition[y] = a.share;
        }
    });
    result.execution =
        cpu_process_record(WorkflowIdentity::sif_process_finalization, "embree.cpu.sif_process_finalization");
    apply_field_program_selection(result.execution, gate);
    return result;
}

SifProcessResult run_sif_process_finalization_cpu(const EmbreeSceneManager& scene, const SifProcessRequest& request) {
    return run_sif_process_finalization_cpu(scene.content(), request);
}

// --- source assembly from leaf samples --------------------------------------------------

SifAssemblyResult assemble_sif_source_fields_cpu(const SifAssemblyRequest& request) {
    // Must come first: the grouping and the binning below index by the request's ids and sizes
    // without checks of their own.
    validate_sif_assembly_request(request);
    const SifAssemblyRequest& r = request;
    const std::int32_t n_instances = r.n_instances;
    // One set of sums per thread, never more than there are instances.
    const int threads = std::max(1, std::min(runtime::resolve_thread_count(0), n_instances));
    // The thread count enters the estimate because each thread owns a full set of double-precision
    // sums. The check has to stay ahead of the allocations below.
    check_sif_assembly_memory(r, static_cast<std::uint64_t>(threads), physical_memory_bytes());

    const std::size_t cells = static_cast<std::size_t>(r.cell_stride);
    const std::size_t bins = static_cast<std::size_t>(sif_orientation_bin_count(r));
    const std::size_t bands = static_cast<std::size_t>(r.n_bands);
    const std::size_t instances = static_cast<std::size_t>(n_instances);
    const std::size_t samples = static_cast<std::size_t>(r.n_samples);

    SifAssemblyResult result;
    result.spatial_field.assign(instances * cells * bands, 0.0f);
    result.orientation_field.assign(instances * bins * bands, 0.0f);
    result.joint_field.assign(sif_joint_field_size(r), 0.0f);
    result.direct_joint_field.assign(result.joint_field.size(), 0.0f);
    result.spatial_counts.assign(instances * cells, 0);
    result.orientation_counts.assign(instances * bins, 0);
    result.joint_counts.assign(instances * cells * bins, 0);

    const InstanceSamples groups = group_by_instance(r);
    std::vector<InstanceSums> sums;
    sums.reserve(static_cast<std::size_t>(threads));
    // The sets are built before the loop starts, so workers only pick theirs by thread number and
    // need no lock.
    for (int t = 0; t < threads; ++t) sums.emplace_back(cells, bins, bands);

    // Instances go to whichever thread is free; an instance's samples are
    // summed in order on one thread, so the sums do not depend on the
    // threads. A stopped run leaves its instance at the next look.
    runtime::RunState state;
    runtime::run_counted_items(threads, n_instances, state, [&](int thread, std::int64_t instance) {
        const auto u = static_cast<std::int32_t>(instance);
        InstanceSums& acc = sums[static_cast<std::size_t>(thread)];
        std::vector<float> mean(bands), direct_mean(bands);
        {
            // The set still holds the sums of the previous instance this thread took.
            acc.clear();
            const std::int32_t* grid = r.grid_dims.data + 3 * static_cast<std::int64_t>(u);
            const physics::Vec3 lo = xyz(r.bounds_min, u), hi = xyz(r.bounds_max, u);
            // Widened before multiplying so that the product of three 32-bit dimensions is formed
            // in 64 bits. Cells from this count up to the common stride receive no samples and so
            // end up with the instance mean.
            const std::int64_t grid_cells = static_cast<std::int64_t>(grid[0]) * grid[1] * grid[2];
            // These point straight into the result. Instance u owns its own run of entries, so
            // threads working on different instances do not touch the same counts.
            std::uint32_t* spatial_counts = result.spatial_counts.data() + u * cells;
            std::uint32_t* orientation_counts = result.orientation_counts.data() + u * bins;
            std::uint32_t* joint_counts = result.joint_counts.data() + u * cells * bins;
            for (std::uint64_t k = groups.offsets[u]; k < groups.offsets[u + 1]; ++k) {
                // The look happens at sample 0 of the group and every 65536 samples after it: a
                // group of 70000 is looked at twice. Leaving here skips the averaging below, so
                // the instance's fields keep their initial zeros.
                if ((k - groups.offsets[u]) % kSamplesPerLook == 0 && state.stopped()) return;
                const std::int32_t s = groups.samples[k];
                const std::int32_t cell = physics::sif_sample_cell(xyz(r.positions, s), lo, hi, grid[0], grid[1],
                                                                   grid[2]);
                const std::int32_t o =
                    physics::sif_sample_orientation_bin(xyz(r.normals, s), r.theta_bins, r.phi_bins);
                // A sample must have both a cell and an orientation bin to count at all. Dropping
                // it from all three counts together keeps their totals equal to accepted.
                if (cell < 0 || cell >= grid_cells || o < 0) continue;
                const std::size_t c = static_cast<std::size_t>(cell), ob = static_cast<std::size_t>(o);
                ++spatial_counts[c];
                ++orientation_counts[ob];
                ++joint_counts[c * bins + ob];
                ++acc.accepted;
                for (std::size_t b = 0; b < bands; ++b) {
                    // The sources are stored band by band with samples innermost, whereas the sums
                    // and output fields keep the band innermost.
                    const double S = r.source_band_major[b * samples + static_cast<std::size_t>(s)];
                    const double D = r.direct_source_band_major[b * samples + static_cast<std::size_t>(s)];
                    acc.spatial[c * bands + b] += S;
                    acc.orientation[ob * bands + b] += S;
                    acc.joint[(c * bins + ob) * bands + b] += S;
                    acc.direct_joint[(c * bins + ob) * bands + b] += D;
                    acc.total[b] += S;
                    acc.direct_total[b] += D;
                }
            }

            for (std::size_t b = 0; b < bands; ++b) {
                // With no accepted samples the mean is set to zero instead of dividing by zero,
                // and the fallbacks below then make the instance's fields zero too.
                mean[b] = acc.accepted != 0 ? mean_of(acc.total[b], acc.accepted) : 0.0f;
                direct_mean[b] = acc.accepted != 0 ? mean_of(acc.direct_total[b], acc.accepted) : 0.0f;
            }
            // Empty bins carry the instance mean; an empty joint bin combines
            // its cell and orientation around the mean, never below zero.
            float* spatial = result.spatial_field.data() + u * cells * bands;
            // The cell and orientation fields have to be complete before the joint loop, which
            // reads them, fallbacks included, to fill its empty bins.
            for (std::size_t c = 0; c < cells; ++c) {
                for (std::size_t b = 0; b < bands; ++b) {
                    const std::uint32_t count = spatial_counts[c];
                    spatial[c * bands + b] = count != 0 ? mean_of(acc.spatial[c * bands + b], count) : mean[b];
                }
            }
            float* orientation = result.orientation_field.data() + u * bins * bands;
            for (std::size_t ob = 0; ob < bins; ++ob) {
                for (std::size_t b = 0; b < bands; ++b) {
                    const std::uint32_t count = orientation_counts[ob];
                    orientation[ob * bands + b] =
                        count != 0 ? mean_of(acc.orientation[ob * bands + b], count) : mean[b];
                }
            }
            float* joint = result.joint_field.data() + u * cells * bins * bands;
            float* direct_joint = result.direct_joint_field.data() + u * cells * bins * bands;
            for (std::size_t c = 0; c < cells; ++c) {
                for (std::size_t ob = 0; ob < bins; ++ob) {
                    const std::uint32_t count = joint_counts[c * bins + ob];
                    for (std::size_t b = 0; b < bands; ++b) {
                        const std::size_t x = (c * bins + ob) * bands + b;
                        if (count != 0) {
                            joint[x] = mean_of(acc.joint[x], count);
                            direct_joint[x] = mean_of(acc.direct_joint[x], count);
                        } else {
                            // With orientation 1.2, cell 1.0 and mean 0.8 the estimate is 1.4;
                            // with 0.5, 0.2 and 0.8 it would be -0.1 and becomes 0. If the cell
                            // and the orientation are both empty, it reduces to the instance mean.
                            joint[x] = std::max(0.0f, orientation[ob * bands + b] + spatial[c * bands + b] - mean[b]);
                            // No separate cell or orientation sums are kept for the direct source,
                            // so its empty bins take the plain direct mean.
                            direct_joint[x] = direct_mean[b];
                        }
                    }
                }
            }
        }
    });
    result.execution = cpu_process_record(WorkflowIdentity::sif_source_assembly, "embree.cpu.sif_source_assembly");
    return result;
}

SifAssemblyResult run_sif_source_assembly_cpu(const EmbreeSceneManager&, const SifAssemblyRequest& request) {
    return assemble_sif_source_fields_cpu(request);
}

// --- mesh sources ---------------------------------------------------------------------

MeshSifResult assemble_mesh_sif_sources_cpu(const MeshSifRequest& request) {
    validate_mesh_sif_request(request);
    const MeshSifRequest& r = request;
    const std::int64_t n = r.n_elements;
    const std::int32_t E = r.n_emission_bands, X = r.n_excitation_bands;
    const std::uint64_t size = mesh_sif_source_size(r);

    MeshSifResult result;
    runtime::assign_zeros_checked(result.normal_source, size);
    runtime::assign_zeros_checked(result.reverse_source, size);
    runtime::run_items(n, [&](std::int64_t i, const auto&) {
        const std::int32_t m = r.material_slots[i];
        // Returning early writes nothing, so the element relies on the zero fill made before the
        // loop.
        if (m < 0) return;  // does not fluoresce
        const float* top = r.apar_top.data + i * X;
        const float* bottom = r.apar_bottom.data + i * X;
        for (std::int32_t j = 0; j < E; ++j) {
            // The matrices are laid out by material, emission band, then excitation band. With E =
            // 3 and X = 4, material 2 and emission band 1 start at (2 * 3 + 1) * 4 = 28. The
            // widening keeps the product in 64 bits.
            const std::int64_t row = (static_cast<std::int64_t>(m) * E + j) * X;
            const physics::MeshSifFaceSources f = physics::mesh_sif_face_sources(
                r.forward_matrices.data + row, r.backward_matrices.data + row, top, bottom, X, r.phi_f[i]);
            result.normal_source[i * E + j] = f.normal;
            result.reverse_source[i * E + j] = f.reverse;
        }
    });
    result.execution =
        cpu_process_record(WorkflowIdentity::sif_source_assembly, "embree.cpu.mesh_sif_source_assembly");
    return result;
}

MeshSifResult run_mesh_sif_source_assembly_cpu(const EmbreeSceneManager&, const MeshSifRequest& request) {
    return assemble_mesh_sif_sources_cpu(request);
}

}  // namespace vorn::embree
