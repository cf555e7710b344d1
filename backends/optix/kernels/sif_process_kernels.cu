// Device side of the CUDA fluorescence process: every sample and element
// runs the cell, orientation, band-absorption and face-source texts the CPU
// executors run. The accumulation adds into shared sums with atomic
// additions, in no fixed order.
#include "backends/optix/kernels/sif_process_kernels.h"

#include "backends/optix/platform/launch.h"
#include "core/physics/sif_assembly.h"

namespace vorn::optix::kernels {
namespace {

constexpr unsigned kSifBlockThreads = 128;

template <class T>
VORN_HD void add_atomically(T* sum, T value) {
#if defined(__CUDA_ARCH__)
    atomicAdd(sum, value);
#elif defined(__CUDACC__)
    *sum += value;  // the host pass of a device build: never launched
#else
    // The emulated device runs the samples on host threads.
#pragma omp atomic
    *sum += value;
#endif
}

VORN_HD physics::Vec3 xyz(const float* a, int64_t row) { return {a[3 * row], a[3 * row + 1], a[3 * row + 2]}; }

struct AccumulateSifSource {
    DeviceSifAssemblyRequest r;
    SifAssemblySums s;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t sample = static_cast<int64_t>(u);
        const int64_t i = r.instance_ids[sample];
        const int32_t* grid = r.grid_dims + 3 * i;
        const int32_t cell = physics::sif_sample_cell(xyz(r.positions, sample), xyz(r.bounds_min, i),
                                                      xyz(r.bounds_max, i), grid[0], grid[1], grid[2]);
        const int32_t bin = physics::sif_sample_orientation_bin(xyz(r.normals, sample), r.theta_bins, r.phi_bins);
        const int64_t grid_cells = static_cast<int64_t>(grid[0]) * grid[1] * grid[2];
        if (cell < 0 || cell >= grid_cells || bin < 0) return;
        const int64_t C = r.cell_stride, O = r.orientation_bins, B = r.n_bands, S = r.n_samples;
        const int64_t c = i * C + cell, o = i * O + bin, j = (i * C + cell) * O + bin;
        add_atomically(s.spatial_counts + c, 1u);
        add_atomically(s.orientation_counts + o, 1u);
        add_atomically(s.joint_counts + j, 1u);
        add_atomically(s.instance_counts + i, 1u);
        for (int64_t b = 0; b < B; ++b) {
            const float v = r.source[b * S + sample];
            const float d = r.direct_source[b * S + sample];
            add_atomically(s.spatial + c * B + b, v);
            add_atomically(s.orientation + o * B + b, v);
            add_atomically(s.joint + j * B + b, v);
            add_atomically(s.instance_source + i * B + b, v);
            add_atomically(s.direct_joint + j * B + b, d);
            add_atomically(s.instance_direct + i * B + b, d);
        }
    }
};

// The mean of an instance's accepted samples in one band; 0 without any.
VORN_HD float instance_mean(const float* sums, const uint32_t* counts, int64_t i, int64_t B, int64_t b) {
    return counts[i] != 0 ? sums[i * B + b] / static_cast<float>(counts[i]) : 0.0f;
}

// Spatial or orientation field: a bin's mean, or the instance mean when empty.
struct FinalizeBinned {
    float* field;  // [instance, bin, band], sums in, field out
    const float* instance_source;
    const uint32_t* counts;  // [instance, bin]
    const uint32_t* instance_counts;
    int64_t bins, B;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t t = static_cast<int64_t>(u);
        const int64_t b = t % B, row = t / B, i = row / bins;
        const uint32_t n = counts[row];
        field[t] = n != 0 ? field[t] / static_cast<float>(n) : instance_mean(instance_source, instance_counts, i, B, b);
    }
};

struct FinalizeJoint {
    DeviceSifAssemblyRequest r;
    SifAssemblySums s;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t t = static_cast<int64_t>(u);
        const int64_t C = r.cell_stride, O = r.orientation_bins, B = r.n_bands;
        const int64_t b = t % B, row = t / B, bin = row % O, cell = (row / O) % C, i = row / (O * C);
        const uint32_t n = s.joint_counts[row];
        if (n != 0) {
            s.joint[t] = s.joint[t] / static_cast<float>(n);
            s.direct_joint[t] = s.direct_joint[t] / static_cast<float>(n);
            return;
        }
        const float mean = instance_mean(s.instance_source, s.instance_counts, i, B, b);
        const float spatial = s.spatial[(i * C + cell) * B + b];
        const float orientation = s.orientation[(i * O + bin) * B + b];
        s.joint[t] = VORN_FMAX(0.0f, orientation + spatial - mean);
        s.direct_joint[t] = instance_mean(s.instance_direct, s.instance_counts, i, B, b);
    }
};

struct AssembleMeshSifSource {
    DeviceMeshSifAssemblyRequest r;
    float* normal;
    float* reverse;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t t = static_cast<int64_t>(u);
        const int64_t E = r.n_emission_bands, X = r.n_excitation_bands;
        const int64_t e = t / E, j = t % E;
        const int32_t m = r.material_slots[e];
        if (m < 0) return;  // does not fluoresce: both stay 0
        const int64_t row = (static_cast<int64_t>(m) * E + j) * X;
        const physics::MeshSifFaceSources f =
            physics::mesh_sif_face_sources(r.forward_matrices + row, r.backward_matrices + row, r.apar_top + e * X,
                                           r.apar_bottom + e * X, static_cast<int32_t>(X), r.phi_f[e]);
        normal[t] = f.normal;
        reverse[t] = f.reverse;
    }
};

struct FinalizeSifProcess {
    DeviceSifProcessRequest r;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t e = static_cast<int64_t>(u);
        float phi = 0.0f;
        if (r.element_phi_f_present != 0) {
            phi = r.element_phi_f[e];
        } else if (r.material_ids[e] >= 0) {
            phi = r.material_phi_f[r.material_ids[e]];
        }
        r.phi_f_out[e] = phi;
        const bool valid = r.partitions_present != 0 && r.partition_flags[e] != 0;
        for (int64_t j = 0; j < r.n_selected_bands; ++j) {
            const int64_t x = e * r.n_bands + r.selected_band_indices[j];
            const int64_t y = e * r.n_selected_bands + j;
            const physics::SifBandAbsorption a = physics::sif_band_absorption(
                r.absorbed_top[x], r.absorbed_bottom[x], valid ? r.selected_top[x] : 0.0f,
                valid ? r.selected_bottom[x] : 0.0f, valid);
            r.absorbed_top_out[y] = a.top;
            r.absorbed_bottom_out[y] = a.bottom;
            r.absorption_partition_out[y] = a.share;
        }
    }
};

}  // namespace

void check_sif_launch(std::uint64_t threads, const char* kernel) {
    platform::check_launch_blocks(threads, kSifBlockThreads, kernel);
}

void check_sif_assembly_launches(const SifAssemblyLaunches& l) {
    check_sif_launch(l.samples, "accumulate_sif_source");
    check_sif_launch(l.spatial, "finalize_sif_spatial");
    check_sif_launch(l.orientation, "finalize_sif_orientation");
    check_sif_launch(l.joint, "finalize_sif_joint");
}

void assemble_sif_source(const DeviceSifAssemblyRequest& r, const SifAssemblySums& s, const SifAssemblyLaunches& l) {
    const int64_t B = r.n_bands;
    platform::enqueue_1d(l.samples, kSifBlockThreads, AccumulateSifSource{r, s});
    platform::enqueue_1d(l.spatial, kSifBlockThreads,
                         FinalizeBinned{s.spatial, s.instance_source, s.spatial_counts, s.instance_counts,
                                        r.cell_stride, B});
    platform::enqueue_1d(l.orientation, kSifBlockThreads,
                         FinalizeBinned{s.orientation, s.instance_source, s.orientation_counts, s.instance_counts,
                                        r.orientation_bins, B});
    platform::enqueue_1d(l.joint, kSifBlockThreads, FinalizeJoint{r, s});
    platform::finish_launches("SIF assembly kernel launch", "SIF assembly kernel execution");
}

void assemble_mesh_sif_source(const DeviceMeshSifAssemblyRequest& r, std::uint64_t threads, float* normal_source,
                              float* reverse_source) {
    platform::enqueue_1d(threads, kSifBlockThreads, AssembleMeshSifSource{r, normal_source, reverse_source});
    platform::finish_launches("mesh SIF assembly kernel launch", "mesh SIF assembly kernel execution");
}

void finalize_sif_process(const DeviceSifProcessRequest& r) {
    platform::enqueue_1d(static_cast<std::uint64_t>(r.n_elements), kSifBlockThreads, FinalizeSifProcess{r});
    platform::finish_launches("finalize_sif_process_kernel launch", "finalize_sif_process_kernel execution");
}

}  // namespace vorn::optix::kernels
