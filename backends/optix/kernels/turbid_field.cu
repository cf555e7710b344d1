// The device assembly and lookup of resident Turbid fields. The cell and
// bin arithmetic is the shared octree text (physics/subset/
// turbid_field_octree.glsl) and the per-sample values the host field build's
// (physics/turbid_field_values.h): a leaf bin sums the same samples in the
// same order as the host, so its means equal the host's; ancestors are
// rolled up from their children's means, equal within float rounding.
#include "backends/optix/kernels/turbid_field.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/platform/launch.h"
#include "core/physics/turbid_field_octree.h"
#include "core/physics/turbid_field_values.h"
#include "core/turbid/state.h"

#if VORN_CUDA_REAL && defined(__CUDACC__)
#include <thrust/execution_policy.h>
#include <thrust/sort.h>
#endif

namespace vorn::optix {
namespace {

constexpr unsigned kFieldBlock = 128;
constexpr std::uint32_t kBins = static_cast<std::uint32_t>(kTurbidFieldBinCount);
constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
constexpr std::uint32_t kWeightBlock = 31;
constexpr std::uint32_t kSunlitBlock0 = 1;
constexpr std::uint32_t kShadedBlock0 = 16;
constexpr std::uint32_t kTemperatureCode = static_cast<std::uint32_t>(TurbidStateField::temperature);
constexpr std::uint32_t kPhiFCode = static_cast<std::uint32_t>(TurbidStateField::phi_f);
// Parents of every level up to the deepest one a tree can hold: the rollup
// runs these levels from the deepest parent up, one launch each.
constexpr std::uint32_t kRollupLevels = physics::kTurbidFieldMaxDepth;

VORN_HD inline std::uint64_t cell_path(const DeviceTurbidFieldCell& c) {
    return static_cast<std::uint64_t>(c.path_low) | (static_cast<std::uint64_t>(c.path_high) << 32);
}

// The deepest cell of owner `owner` that holds p, scanning the owner's cells
// (the range its bounds record names, or every cell when the record names
// none) in index order; kNoCell when the owner has no cell.
VORN_HD inline std::uint32_t field_cell_of(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds& box,
                                           std::uint32_t cell_count, std::uint32_t owner, const float p[3]) {
    std::uint32_t first = 0, end = cell_count;
    if (box.end_cell > box.first_cell && box.first_cell >= 0.0f) {
        first = static_cast<std::uint32_t>(box.first_cell);
        end = static_cast<std::uint32_t>(box.end_cell);
        if (end > cell_count) end = cell_count;
    }
    const physics::Vec3 point{p[0], p[1], p[2]};
    const physics::Vec3 lo{box.min[0], box.min[1], box.min[2]}, hi{box.max[0], box.max[1], box.max[2]};
    std::uint32_t matched = kNoCell, depth = 0;
    for (std::uint32_t c = first; c < end; ++c) {
        const DeviceTurbidFieldCell& cell = cells[c];
        // A depth past the Morton code's bits cannot hold a point.
        if (cell.owner_index != owner || cell.depth > physics::kTurbidFieldMaxDepth) continue;
        const std::uint64_t path = cell_path(cell);
        const bool hit = matched == kNoCell
                             ? path == physics::turbid_field_morton_code(point, lo, hi, cell.depth)
                             : physics::turbid_field_cell_matches_deeper(path, cell.depth, depth, point, lo, hi);
        if (hit) {
            matched = c;
            depth = cell.depth;
        }
    }
    return matched;
}

// The first sorted position whose key is not below `key`.
VORN_HD inline std::uint32_t run_start(const std::uint32_t* keys, std::uint32_t n, std::uint32_t key) {
    std::uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Whether cell k is a child of cell c. Cells are stored depth first (a
// parent before its subtree, each subtree contiguous), so the children of c
// lie among the cells after it that are deeper than it: the roll-ups scan
// k = c + 1, ... while this holds (child_scan).
VORN_HD inline bool child_scan(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count, std::uint32_t c,
                               std::uint32_t k) {
    return k < cell_count && cells[k].depth > cells[c].depth;
}

struct field_keys {
    const TurbidLeafAreaSample* samples;
    const std::uint64_t* owner_offsets;
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBounds* bounds;
    std::uint32_t sample_count;
    std::uint32_t owner_count;
    std::uint32_t cell_count;
    std::uint32_t* keys;
    std::uint32_t* sample_indices;

    VORN_HD void operator()(std::size_t i) const {
        const std::uint64_t s = i;
        std::uint32_t o = 0;
        while (o + 1 < owner_count && !(owner_offsets[o + 1] > s)) ++o;
        const TurbidLeafAreaSample& sample = samples[i];
        const std::uint32_t cell = field_cell_of(cells, bounds[o], cell_count, o, sample.position);
        const std::int32_t bin = physics::turbid_orientation_bin(sample.normal[0], sample.normal[1], sample.normal[2]);
        // A sample without a cell or a normal joins no bin: its key sorts
        // past every bin.
        keys[i] = cell == kNoCell || bin < 0 ? kNoCell : cell * kBins + static_cast<std::uint32_t>(bin);
        sample_indices[i] = static_cast<std::uint32_t>(i);
    }
};
static_assert(sizeof(field_keys) == 64, "field_keys parameter block");

struct reduce_field_bins {
    const float* state_values;
    const std::uint32_t* keys;
    const std::uint32_t* sample_indices;
    std::uint32_t sample_count;
    std::uint32_t bin_count;
    std::uint32_t source_channel;
    std::uint32_t direct_channel;
    std::uint32_t diffuse_channel;
    DeviceTurbidFieldBin* bins;

    VORN_HD void operator()(std::size_t t) const {
        const std::size_t n = sample_count;
        const float* p = state_values;
        const float* w = state_values + kWeightBlock * n;
        double weight = 0.0, source = 0.0, direct = 0.0, diffuse = 0.0, square = 0.0;
        std::uint32_t count = 0;
        const std::uint32_t key = static_cast<std::uint32_t>(t);
        for (std::uint32_t k = run_start(keys, sample_count, key); k < sample_count && keys[k] == key; ++k) {
            const std::size_t i = sample_indices[k];
            const double wi = w[i], pi = p[i];
            weight += wi;
            source += wi * value(source_channel, i, pi);
            direct += wi * value(direct_channel, i, pi);
            diffuse += wi * value(diffuse_channel, i, pi);
            square += wi * physics::turbid_mixed_square(side(kSunlitBlock0, source_channel, i),
                                                        side(kShadedBlock0, source_channel, i), pi);
            ++count;
        }
        DeviceTurbidFieldBin b{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, count, 0u};
        if (weight > 0.0) {
            const double mean = source / weight, second = square / weight;
            b.weight = static_cast<float>(weight);
            b.source_mean = static_cast<float>(mean);
            b.direct_mean = static_cast<float>(direct / weight);
            b.diffuse_mean = static_cast<float>(diffuse / weight);
            b.source_second_moment = static_cast<float>(second);
            const double spread = second - mean * mean;
            b.source_variance = static_cast<float>(spread > 0.0 ? spread : 0.0);
        }
        bins[t] = b;
    }

private:
    VORN_HD double side(std::uint32_t block0, std::uint32_t code, std::size_t i) const {
        return state_values[(block0 + code) * static_cast<std::size_t>(sample_count) + i];
    }
    VORN_HD double value(std::uint32_t code, std::size_t i, double p) const {
        return physics::turbid_mixed_value(side(kSunlitBlock0, code, i), side(kShadedBlock0, code, i), p);
    }
};
static_assert(sizeof(reduce_field_bins) == 56, "reduce_field_bins parameter block");

struct rollup_field_bins {
    const DeviceTurbidFieldCell* cells;
    std::uint32_t cell_count;
    std::uint32_t level;
    DeviceTurbidFieldBin* bins;

    VORN_HD void operator()(std::size_t t) const {
        const std::uint32_t c = static_cast<std::uint32_t>(t / kBins), b = static_cast<std::uint32_t>(t % kBins);
        if (cells[c].depth != level) return;
        double weight = 0.0, source = 0.0, direct = 0.0, diffuse = 0.0, second = 0.0;
        std::uint32_t count = 0, children = 0;
        for (std::uint32_t k = c + 1; child_scan(cells, cell_count, c, k); ++k) {
            if (cells[k].parent_index != static_cast<std::int32_t>(c)) continue;
            const DeviceTurbidFieldBin& x = bins[static_cast<std::size_t>(k) * kBins + b];
            const double w = x.weight;
            weight += w;
            source += w * x.source_mean;
            direct += w * x.direct_mean;
            diffuse += w * x.diffuse_mean;
            second += w * x.source_second_moment;
            count += x.sample_count;
            ++children;
        }
        if (children == 0) return;  // a leaf keeps its own values
        DeviceTurbidFieldBin r{static_cast<float>(weight), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, count, 0u};
        if (weight > 0.0) {
            const double mean = source / weight, m2 = second / weight;
            r.source_mean = static_cast<float>(mean);
            r.direct_mean = static_cast<float>(direct / weight);
            r.diffuse_mean = static_cast<float>(diffuse / weight);
            r.source_second_moment = static_cast<float>(m2);
            const double spread = m2 - mean * mean;
            r.source_variance = static_cast<float>(spread > 0.0 ? spread : 0.0);
        }
        bins[t] = r;
    }
};
static_assert(sizeof(rollup_field_bins) == 24, "rollup_field_bins parameter block");

struct reduce_observation_spectra {
    const float* state_values;
    const float* direct_spectrum;
    const float* diffuse_spectrum;
    const std::uint32_t* keys;
    const std::uint32_t* sample_indices;
    const float* wavelengths;
    const float* emissivity;
    const float* forward;
    const float* backward;
    std::uint32_t sample_count;
    std::uint32_t bin_count;
    std::uint32_t emission_count;
    std::uint32_t excitation_count;
    std::uint32_t kind;
    float static_yield_override;
    float* front_source;
    float* back_source;

    VORN_HD void operator()(std::size_t t) const {
        const std::uint32_t bin = static_cast<std::uint32_t>(t / emission_count);
        const std::size_t e = t % emission_count;
        const std::size_t n = sample_count, K = excitation_count;
        const float* p = state_values;
        const float* w = state_values + kWeightBlock * n;
        double weight = 0.0, front = 0.0, back = 0.0;
        for (std::uint32_t k = run_start(keys, sample_count, bin); k < sample_count && keys[k] == bin; ++k) {
            const std::size_t i = sample_indices[k];
            const double wi = w[i], pi = p[i];
            weight += wi;
            if (kind == static_cast<std::uint32_t>(TurbidFieldSourceKind::thermal)) {
                const double f = physics::turbid_thermal_sample_emission(
                    wavelengths[e], state_values[(kSunlitBlock0 + kTemperatureCode) * n + i],
                    state_values[(kShadedBlock0 + kTemperatureCode) * n + i], pi, emissivity[e]);
                front += f * wi;
                back += f * wi;
            } else {
                double lit = static_yield_override, shade = static_yield_override;
                if (!(static_yield_override >= 0.0f)) {
                    lit = state_values[(kSunlitBlock0 + kPhiFCode) * n + i];
                    shade = state_values[(kShadedBlock0 + kPhiFCode) * n + i];
                }
                const std::size_t top = n * K + i * K, bottom = 2 * n * K + i * K;
                const physics::TurbidSifFaces faces = physics::turbid_sif_sample_emission(
                    direct_spectrum + top, direct_spectrum + bottom, diffuse_spectrum + top,
                    diffuse_spectrum + bottom, forward + e * K, backward + e * K, K, pi, lit, shade);
                front += faces.front * wi;
                back += faces.back * wi;
            }
        }
        front_source[t] = weight > 0.0 ? static_cast<float>(front / weight) : 0.0f;
        back_source[t] = weight > 0.0 ? static_cast<float>(back / weight) : 0.0f;
    }
};
static_assert(sizeof(reduce_observation_spectra) == 112, "reduce_observation_spectra parameter block");

struct rollup_observation_spectra {
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBin* bins;
    std::uint32_t cell_count;
    std::uint32_t level;
    std::uint32_t emission_count;
    float* front_source;
    float* back_source;

    VORN_HD void operator()(std::size_t t) const {
        const std::size_t slot = t / emission_count, e = t % emission_count;
        const std::uint32_t c = static_cast<std::uint32_t>(slot / kBins), b = static_cast<std::uint32_t>(slot % kBins);
        if (cells[c].depth != level) return;
        double weight = 0.0, front = 0.0, back = 0.0;
        std::uint32_t children = 0;
        for (std::uint32_t k = c + 1; child_scan(cells, cell_count, c, k); ++k) {
            if (cells[k].parent_index != static_cast<std::int32_t>(c)) continue;
            const std::size_t x = static_cast<std::size_t>(k) * kBins + b;
            const double w = bins[x].weight;
            weight += w;
            front += w * front_source[x * emission_count + e];
            back += w * back_source[x * emission_count + e];
            ++children;
        }
        if (children == 0) return;
        front_source[t] = weight > 0.0 ? static_cast<float>(front / weight) : 0.0f;
        back_source[t] = weight > 0.0 ? static_cast<float>(back / weight) : 0.0f;
    }
};
static_assert(sizeof(rollup_observation_spectra) == 48, "rollup_observation_spectra parameter block");

struct lookup_field {
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBounds* bounds;
    const DeviceTurbidFieldBin* bins;
    std::uint32_t owner_count;
    std::uint32_t cell_count;
    std::uint32_t owner_index;
    float position[3];
    float normal[3];
    std::uint32_t channel;
    DeviceLookup* result;

    VORN_HD void operator()(std::size_t) const {
        DeviceLookup r{0.0f, 0u, 0u, 0u};
        const std::int32_t bin = physics::turbid_orientation_bin(normal[0], normal[1], normal[2]);
        const std::uint32_t matched =
            owner_index < owner_count && bin >= 0
                ? field_cell_of(cells, bounds[owner_index], cell_count, owner_index, position)
                : kNoCell;
        // The walk to the root passes one cell per level; a longer one
        // follows a broken parent chain and answers nothing.
        std::uint32_t c = matched;
        for (std::uint32_t step = 0; c != kNoCell && step < physics::kTurbidFieldMaxChainCells; ++step) {
            const DeviceTurbidFieldBin& x = bins[static_cast<std::size_t>(c) * kBins + static_cast<std::uint32_t>(bin)];
            if (x.weight > 0.0f) {
                r.value = channel == 0 ? x.source_mean : channel == 1 ? x.direct_mean : x.diffuse_mean;
                r.matched_depth = cells[matched].depth;
                r.fallback_depth = cells[c].depth;
                r.populated = 1u;
                break;
            }
            const std::int32_t parent = cells[c].parent_index;
            c = parent >= 0 && static_cast<std::uint32_t>(parent) < cell_count ? static_cast<std::uint32_t>(parent)
                                                                               : kNoCell;
        }
        *result = r;
    }
};
static_assert(sizeof(lookup_field) == 72, "lookup_field parameter block");

// Scratch device arrays of one call, freed however it ends.
struct FieldScratch {
    std::vector<void*> pointers;
    FieldScratch() = default;
    FieldScratch(const FieldScratch&) = delete;
    FieldScratch& operator=(const FieldScratch&) = delete;
    ~FieldScratch() {
        for (auto it = pointers.rbegin(); it != pointers.rend(); ++it) (void)platform::cuda_free(*it);
    }
    template <class T>
    T* allocate(std::size_t count) {
        void* p = nullptr;
        check_field_step(platform::cuda_malloc(&p, std::max<std::size_t>(count, 1) * sizeof(T)), "scratch allocation");
        pointers.push_back(p);
        return static_cast<T*>(p);
    }
};

template <class Kernel>
void launch(std::size_t n, const Kernel& kernel, const char* step) {
    platform::enqueue_1d(n, kFieldBlock, kernel);
    check_field_step(platform::cuda_get_last_error(), step);
}

// Sorts the (key, sample index) pairs by key, keeping the sample order
// within a key (a radix sort is stable), so that each bin sums its samples
// in pool order as the host build does.
void sort_field_keys(std::uint32_t* keys, std::uint32_t* sample_indices, std::uint32_t n) {
    if (n == 0) return;
#if VORN_CUDA_REAL && defined(__CUDACC__)
    thrust::stable_sort_by_key(thrust::device, keys, keys + n, sample_indices);
#else
    // Emulated device memory is host memory.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(n);
    for (std::uint32_t i = 0; i < n; ++i) pairs[i] = {keys[i], sample_indices[i]};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::uint32_t i = 0; i < n; ++i) {
        keys[i] = pairs[i].first;
        sample_indices[i] = pairs[i].second;
    }
#endif
}

void upload(void* device, const void* host, std::size_t bytes, const char* step) {
    if (bytes == 0) return;
    check_field_step(platform::cuda_memcpy(device, host, bytes, platform::CopyKind::host_to_device), step);
}

// Refuses launches whose grids a device cannot take before any device work.
void check_grids(std::uint64_t bins, std::uint64_t samples) {
    platform::check_launch_blocks(samples, kFieldBlock, "field_keys");
    platform::check_launch_blocks(bins, kFieldBlock, "reduce_field_bins");
}

}  // namespace

// One key generation, one sort, the reduction and every roll-up level.
static void count_assembly(TurbidFieldDeviceCounts* counts) {
    if (counts == nullptr) return;
    counts->key_generation_count += 1;
    counts->sort_count += 1;
    counts->fill_invocation_count += 1 + kRollupLevels;
}

void check_field_step(platform::CudaStatus status, const char* step) {
    if (status == platform::kCudaSuccess) return;
    throw std::runtime_error(std::string("CUDA Turbid field: ") + step +
                             " failed: " + platform::cuda_error_string(status));
}

void assemble_turbid_field(const TurbidLeafAreaSample* samples, const float* state_values,
                           const std::uint64_t* owner_offsets, const DeviceTurbidFieldCell* cells,
                           const DeviceTurbidFieldBounds* bounds, DeviceTurbidFieldBin* bins,
                           std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
                           const TurbidFieldChannels& channels, TurbidFieldDeviceCounts* counts) {
    const std::uint64_t bin_count = std::uint64_t{cell_count} * kBins;
    check_grids(bin_count, sample_count);
    FieldScratch scratch;
    std::uint32_t* keys = scratch.allocate<std::uint32_t>(sample_count);
    std::uint32_t* indices = scratch.allocate<std::uint32_t>(sample_count);
    launch(sample_count,
           field_keys{samples, owner_offsets, cells, bounds, sample_count, owner_count, cell_count, keys, indices},
           "Morton/orientation key launch");
    sort_field_keys(keys, indices, sample_count);
    launch(bin_count,
           reduce_field_bins{state_values, keys, indices, sample_count, static_cast<std::uint32_t>(bin_count),
                             channels.source, channels.direct, channels.diffuse, bins},
           "field reduction launch");
    for (std::uint32_t level = kRollupLevels; level-- > 0;)
        launch(bin_count, rollup_field_bins{cells, cell_count, level, bins}, "field ancestor rollup launch");
    check_field_step(platform::cuda_device_synchronize(), "field assembly synchronization");
    count_assembly(counts);
}

void assemble_turbid_observation_spectra(const TurbidLeafAreaSample* samples, const float* state_values,
                                         const float* direct_spectrum, const float* diffuse_spectrum,
                                         std::uint32_t spectrum_bands, const std::uint64_t* owner_offsets,
                                         const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                                         const DeviceTurbidFieldBin* bins, float* front_source, float* back_source,
                                         std::uint32_t sample_count, std::uint32_t owner_count,
                                         std::uint32_t cell_count, const TurbidObservationSource& source,
                                         TurbidFieldDeviceCounts* counts) {
    const std::size_t E = source.wavelengths.size();
    if (source.kind == 0 || E == 0 || front_source == nullptr || back_source == nullptr)
        throw std::invalid_argument("invalid OptiX Turbid observation source");
    std::vector<float> emissivity(E, 0.0f);
    const std::size_t K = source.excitation_wavelengths.size();
    if (source.kind == static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal)) {
        if (source.emissivity.size() == 1)
            emissivity.assign(E, source.emissivity[0]);
        else if (source.emissivity.size() == E)
            emissivity = source.emissivity;
        else
            throw std::invalid_argument("invalid OptiX thermal emissivity");
    } else {
        if (direct_spectrum == nullptr || diffuse_spectrum == nullptr || K == 0 ||
            source.forward.size() != K * E || source.backward.size() != source.forward.size())
            throw std::invalid_argument("invalid OptiX SIF source matrices");
        // The kernel reads K bands per sample from each spectrum plane: a
        // spectrum of another band count would be read out of step (or
        // past its end).
        if (spectrum_bands != K)
            throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
    }
    const std::uint64_t bin_count = std::uint64_t{cell_count} * kBins;
    const std::uint64_t items = bin_count * E;
    check_grids(bin_count, sample_count);
    platform::check_launch_blocks(items, kFieldBlock, "reduce_observation_spectra");

    FieldScratch scratch;
    std::uint32_t* keys = scratch.allocate<std::uint32_t>(sample_count);
    std::uint32_t* indices = scratch.allocate<std::uint32_t>(sample_count);
    float* wavelengths = scratch.allocate<float>(E);
    float* emissivities = scratch.allocate<float>(E);
    float* forward = scratch.allocate<float>(source.forward.size());
    float* backward = scratch.allocate<float>(source.backward.size());
    upload(wavelengths, source.wavelengths.data(), E * sizeof(float), "observation wavelength upload");
    upload(emissivities, emissivity.data(), E * sizeof(float), "observation emissivity upload");
    if (!source.forward.empty()) {
        upload(forward, source.forward.data(), source.forward.size() * sizeof(float), "SIF forward matrix upload");
        upload(backward, source.backward.data(), source.backward.size() * sizeof(float), "SIF backward matrix upload");
    }
    launch(sample_count,
           field_keys{samples, owner_offsets, cells, bounds, sample_count, owner_count, cell_count, keys, indices},
           "observation field key launch");
    sort_field_keys(keys, indices, sample_count);
    const auto e32 = static_cast<std::uint32_t>(E);
    launch(items,
           reduce_observation_spectra{state_values, direct_spectrum, diffuse_spectrum, keys, indices, wavelengths,
                                      emissivities, forward, backward, sample_count,
                                      static_cast<std::uint32_t>(bin_count), e32, static_cast<std::uint32_t>(K),
                                      source.kind, source.static_yield_override, front_source, back_source},
           "observation spectral reduction launch");
    for (std::uint32_t level = kRollupLevels; level-- > 0;)
        launch(items, rollup_observation_spectra{cells, bins, cell_count, level, e32, front_source, back_source},
               "observation spectral rollup launch");
    check_field_step(platform::cuda_device_synchronize(), "observation source synchronization");
    count_assembly(counts);
}

TurbidFieldLookup lookup_turbid_field_device(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                                             const DeviceTurbidFieldBin* bins, std::uint32_t owner_count,
                                             std::uint32_t cell_count, std::uint32_t owner_index,
                                             const float position[3], const float normal[3],
                                             TurbidFieldChannel channel) {
    FieldScratch scratch;
    DeviceLookup* result = scratch.allocate<DeviceLookup>(1);
    lookup_field k{cells, bounds, bins, owner_count, cell_count, owner_index,
                   {position[0], position[1], position[2]}, {normal[0], normal[1], normal[2]},
                   static_cast<std::uint32_t>(channel), result};
    launch(1, k, "field lookup launch");
    DeviceLookup r{};
    check_field_step(platform::cuda_memcpy(&r, result, sizeof r, platform::CopyKind::device_to_host),
                     "field lookup download");
    if (r.populated == 0)
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    return {r.value, r.matched_depth, r.fallback_depth};
}

}  // namespace vorn::optix
