// One thread per resident sample writes the sample's row of the leaf
// transfer's arrays. Where each sample's active list starts comes from a
// per-owner base the host computes from the owner offsets (owners + 1
// values read back), so neither side builds anything per sample but the
// outputs themselves.
#include "backends/optix/kernels/resident_leaf_samples.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "backends/optix/kernels/sample_owner.h"
#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/launch.h"

namespace vorn::optix {
namespace {

[[noreturn]] void invalid_mapping() {
    throw std::invalid_argument("invalid resident OptiX Turbid radiation sample mapping");
}

struct UnpackResidentSamples {
    const TurbidLeafAreaSample* samples;
    const std::uint64_t* owner_offsets;
    const std::uint64_t* owner_bases;  // first expanded entry of each owner's samples
    const std::int32_t* owner_medium_ids;
    const std::int32_t* owner_instance_ids;
    const std::int32_t* owner_active_offsets;
    const std::int32_t* owner_active_medium_ids;
    const std::int32_t* owner_active_instance_ids;
    std::uint32_t owners;
    LeafSampleOutputs out;

    VORN_HD void operator()(std::size_t i) const {
        const std::uint32_t o = resident_sample_owner(owner_offsets, owners, i);
        const TurbidLeafAreaSample& s = samples[i];
        for (int k = 0; k < 3; ++k) {
            out.positions[3 * i + k] = s.position[k];
            out.normals[3 * i + k] = s.normal[k];
        }
        out.medium_ids[i] = owner_medium_ids[o];
        out.instance_ids[i] = owner_instance_ids[o];
        const std::int32_t first = owner_active_offsets[o];
        const std::uint64_t length = static_cast<std::uint64_t>(owner_active_offsets[o + 1] - first);
        const std::uint64_t start = owner_bases[o] + (i - owner_offsets[o]) * length;
        for (std::uint64_t k = 0; k < length; ++k) {
            out.active_medium_ids[start + k] = owner_active_medium_ids[first + static_cast<std::int64_t>(k)];
            out.active_instance_ids[start + k] = owner_active_instance_ids[first + static_cast<std::int64_t>(k)];
        }
        if (i == 0) out.active_offsets[0] = 0;
        out.active_offsets[i + 1] = static_cast<std::int32_t>(start + length);
    }
};

// Device arrays of one call, freed however it ends.
struct Temporaries {
    std::vector<void*> pointers;
    Temporaries() = default;
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;
    ~Temporaries() {
        for (auto it = pointers.rbegin(); it != pointers.rend(); ++it) (void)platform::cuda_free(*it);
    }
    template <class T>
    T* upload(const T* host, std::size_t count, const char* step) {
        void* p = nullptr;
        check_state_reduction_step(platform::cuda_malloc(&p, count * sizeof(T)), "cudaMalloc");
        pointers.push_back(p);
        check_state_reduction_step(
            platform::cuda_memcpy(p, host, count * sizeof(T), platform::CopyKind::host_to_device), step);
        return static_cast<T*>(p);
    }
};

}  // namespace

void check_resident_turbid_sample_mapping(const ResidentSampleMapping& m) {
    if (m.samples == nullptr || m.owner_offsets == nullptr || m.sample_count <= 0 || m.owner_count <= 0 ||
        m.owner_medium_ids == nullptr || m.owner_instance_ids == nullptr || m.owner_active_offsets == nullptr)
        invalid_mapping();
    if (m.owner_active_count < 0 || m.expanded_total < 0 ||
        (m.owner_active_count > 0 && (m.owner_active_medium_ids == nullptr || m.owner_active_instance_ids == nullptr)))
        invalid_mapping();
    if (m.owner_active_offsets[0] != 0) invalid_mapping();
    for (std::int32_t o = 0; o < m.owner_count; ++o) {
        if (m.owner_active_offsets[o + 1] < m.owner_active_offsets[o]) invalid_mapping();
    }
    if (m.owner_active_offsets[m.owner_count] != m.owner_active_count) invalid_mapping();
}

void unpack_resident_turbid_samples(const ResidentSampleMapping& m, const LeafSampleOutputs& out) {
    check_resident_turbid_sample_mapping(m);
    const auto owners = static_cast<std::size_t>(m.owner_count);
    const auto samples = static_cast<std::size_t>(m.sample_count);
    platform::check_launch_blocks(samples, 128, "unpack_resident_turbid_samples");

    // The resident offsets must cover exactly the samples, and the lists
    // expand to exactly the outputs' length: anything else would read or
    // write past the arrays.
    std::vector<std::uint64_t> offsets(owners + 1);
    check_state_reduction_step(platform::cuda_memcpy(offsets.data(), m.owner_offsets, offsets.size() * 8,
                                                     platform::CopyKind::device_to_host),
                               "radiation owner offset download");
    if (offsets[0] != 0 || offsets[owners] != samples) invalid_mapping();
    std::vector<std::uint64_t> bases(owners);
    std::uint64_t total = 0;
    for (std::size_t o = 0; o < owners; ++o) {
        if (offsets[o + 1] < offsets[o]) invalid_mapping();
        bases[o] = total;
        const auto length = static_cast<std::uint64_t>(m.owner_active_offsets[o + 1] - m.owner_active_offsets[o]);
        total += (offsets[o + 1] - offsets[o]) * length;  // both below 2^31
        if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) invalid_mapping();
    }
    if (total != static_cast<std::uint64_t>(m.expanded_total)) invalid_mapping();

    Temporaries t;
    UnpackResidentSamples k{};
    k.samples = m.samples;
    k.owner_offsets = m.owner_offsets;
    k.owner_medium_ids = t.upload(m.owner_medium_ids, owners, "radiation owner medium upload");
    k.owner_instance_ids = t.upload(m.owner_instance_ids, owners, "radiation owner instance upload");
    k.owner_active_offsets = t.upload(m.owner_active_offsets, owners + 1, "radiation owner active-offset upload");
    if (m.owner_active_count > 0) {
        const auto entries = static_cast<std::size_t>(m.owner_active_count);
        k.owner_active_medium_ids = t.upload(m.owner_active_medium_ids, entries, "radiation active medium upload");
        k.owner_active_instance_ids =
            t.upload(m.owner_active_instance_ids, entries, "radiation active instance upload");
    }
    k.owner_bases = t.upload(bases.data(), owners, "radiation owner base upload");
    k.owners = static_cast<std::uint32_t>(owners);
    k.out = out;
    platform::enqueue_1d(samples, 128, k);
    check_state_reduction_step(platform::cuda_get_last_error(), "radiation sample-unpack launch");
    check_state_reduction_step(platform::cuda_device_synchronize(), "radiation sample-unpack execution");
}

}  // namespace vorn::optix
