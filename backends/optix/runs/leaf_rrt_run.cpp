/*
 * Traces reverse rays for leaf samples on the GPU and leaves per-sample, per-band absorbed and
 * direct irradiance, plus a sunlit probability, in device buffers kept by the simulator. A run
 * goes in a fixed order: check the request, build the pipeline and its binding table, grow
 * buffers, fill samples and spectra, write the launch parameters, launch, synchronise, reduce the
 * ray sums and publish. Results are written into a spare output set that is swapped with the
 * published set at the end, so an exception on the way leaves the earlier results in place. The
 * host variant wraps the same run with a gate before it and downloads after it.
 */
#include "backends/optix/runs/leaf_rrt_run.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/kernels/leaf_rrt_sums.h"
#include "backends/optix/kernels/resident_leaf_samples.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/energy_balance_params.h"
#include "backends/optix/runs/device_reads.h"
#include "backends/optix/runs/element_run_support.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene_band_count.h"
#include "core/physics/sky.h"
#include "core/processes/field_program.h"
#include "core/transport/leaf_sample_ranges.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;

namespace {

// The device programs index the active arrays through the offsets and look
// media and instances up by these ids: each sample's range must lie inside
// the active arrays and the ranges must follow one another from 0; ids name
// a medium or instance of the scene, or -1 for none.
void check_sample_ids(const TurbidLeafRrtRequest& r, std::int64_t media, std::int64_t instances) {
    const transport::LeafSampleArrays& a = r.samples;
    const std::int32_t* offsets = a.active_offsets;
    // Null offsets mean that no sample has an active list. The range checks are then skipped, and
    // fill_leaf_rrt_samples uploads a table of zeros instead.
    if (offsets != nullptr) {
        if (r.n_active < 0) throw std::invalid_argument("n_active must not be negative");
        if (r.n_active > 0 && (a.active_medium_ids == nullptr || a.active_instance_ids == nullptr)) {
            throw std::invalid_argument("active_medium_ids and active_instance_ids are required for " +
                                        std::to_string(r.n_active) + " active entries");
        }
        // Sample s owns entries offsets[s] up to, but not including, offsets[s + 1]. Offsets 0, 2,
        // 2, 5 give sample 0 two entries, sample 1 none and sample 2 three.
        if (offsets[0] != 0) {
            throw std::invalid_argument("active_medium_offsets must start at 0, got " + std::to_string(offsets[0]));
        }
        // The loop runs to n_samples inclusive because the table has one closing entry more than
        // there are samples.
        for (std::int32_t s = 1; s <= r.n_samples; ++s) {
            if (offsets[s] < offsets[s - 1]) {
                throw std::invalid_argument("active_medium_offsets must not decrease, but entry " + std::to_string(s) +
                                            " is " + std::to_string(offsets[s]) + " after " +
                                            std::to_string(offsets[s - 1]));
            }
            // Stopping short of n_active is accepted, running past it is not. With n_active 0 this
            // and the two checks above force every offset to 0.
            if (offsets[s] > r.n_active) {
                throw std::invalid_argument("active_medium_offsets[" + std::to_string(s) + "] = " +
                                            std::to_string(offsets[s]) + " lies past the " +
                                            std::to_string(r.n_active) +
                                            " entries of active_medium_ids and active_instance_ids");
            }
        }
    }
    for (std::int32_t s = 0; s < r.n_samples; ++s) {
        const std::int32_t m = a.medium_ids[s];
        // With 3 media the ids -1, 0, 1 and 2 pass. With none, as a media-optional run may have,
        // -1 is the one id left.
        if (m < -1 || m >= media) {
            throw std::invalid_argument("medium_ids[" + std::to_string(s) + "] = " + std::to_string(m) +
                                        " names no optical turbid medium of the scene (" + std::to_string(media) +
                                        " media; -1 for none)");
        }
        // A null instance table stands for -1 everywhere, so there is nothing to check. The loop
        // must still go on to the medium ids of the later samples.
        if (a.instance_ids == nullptr) continue;
        const std::int32_t i = a.instance_ids[s];
        if (i < -1 || i >= instances) {
            throw std::invalid_argument("instance_ids[" + std::to_string(s) + "] = " + std::to_string(i) +
                                        " names no instance of the scene (" + std::to_string(instances) +
                                        " instances; -1 for none)");
        }
    }
}

// The resident path's owner tables, as check_sample_ids checks the host
// path's per-sample ones: the device copies these ids to every sample.
void check_owner_ids(const TurbidLeafRrtRequest& r, std::int64_t media, std::int64_t instances) {
    // Checks one id table and names the table and the first bad entry in the error. A table with
    // count 0 is not read at all, so its pointer may be null.
    const auto in_range = [](const std::int32_t* ids, std::int32_t count, std::int64_t limit, const char* name,
                             const char* what, const char* plural) {
        for (std::int32_t j = 0; j < count; ++j) {
            if (ids[j] >= -1 && ids[j] < limit) continue;
            throw std::invalid_argument(std::string(name) + "[" + std::to_string(j) + "] = " + std::to_string(ids[j]) +
                                        " names no " + what + " of the scene (" + std::to_string(limit) + " " +
                                        plural + "; -1 for none)");
        }
    };
    in_range(r.owner_medium_ids, r.owner_count, media, "owner_medium_ids", "optical turbid medium", "media");
    in_range(r.owner_instance_ids, r.owner_count, instances, "owner_instance_ids", "instance", "instances");
    // The active lists are checked per owner entry, before expansion. This costs
    // owner_active_count steps however many samples share an owner's list.
    in_range(r.owner_active_medium_ids, r.owner_active_count, media, "owner_active_medium_ids",
             "optical turbid medium", "media");
    in_range(r.owner_active_instance_ids, r.owner_active_count, instances, "owner_active_instance_ids", "instance",
             "instances");
}

// Gathers the resident fields into the one record that both the request check and the device
// unpack take, so the mapping that was checked is the mapping that gets unpacked.
optix::ResidentSampleMapping resident_mapping(const TurbidLeafRrtRequest& r) {
    optix::ResidentSampleMapping m;
    // The request carries device addresses as plain 64-bit integers. The casts only give them a
    // type, and host code must not dereference the result.
    m.samples = reinterpret_cast<const TurbidLeafAreaSample*>(static_cast<std::uintptr_t>(r.domain_samples));
    m.owner_offsets = reinterpret_cast<const std::uint64_t*>(static_cast<std::uintptr_t>(r.domain_owner_offsets));
    m.sample_count = r.n_samples;
    m.owner_count = r.owner_count;
    m.owner_medium_ids = r.owner_medium_ids;
    m.owner_instance_ids = r.owner_instance_ids;
    m.owner_active_offsets = r.owner_active_offsets;
    m.owner_active_medium_ids = r.owner_active_medium_ids;
    m.owner_active_instance_ids = r.owner_active_instance_ids;
    m.owner_active_count = r.owner_active_count;
    // The expanded total counts an owner's list once per sample of that owner. An owner with 3
    // samples and 2 media plus one with 4 samples and 1 medium give 3 x 2 + 4 x 1 = 10.
    m.expanded_total = r.n_active;
    return m;
}

// One buffer of a group: bytes per item and bytes beyond the items.
struct GroupMember {
    // Points at the simulator's own buffer object, so the move at the end of grow_group replaces
    // the buffer that later steps read.
    DeviceBuffer* buffer;
    std::size_t item_bytes;
    // Covers tables with a closing entry. Active offsets take 4 bytes per sample plus 4, so 100
    // samples need 404 bytes.
    std::size_t extra_bytes;
    const char* label;
};

// Grows a group of buffers that hold `capacity` items to `needed` items:
// every member is allocated anew aside, then all are swapped in and the
// capacity recorded. A group large enough is kept.
void grow_group(std::initializer_list<GroupMember> group, std::size_t& capacity, std::size_t needed) {
    bool missing = false;
    // A member can be empty even though the recorded capacity suffices, for instance before its
    // first allocation. A member that would need 0 bytes does not count as missing, so a group of
    // no items is not reallocated on each run.
    for (const GroupMember& m : group) missing = missing || (!*m.buffer && m.item_bytes * needed + m.extra_bytes > 0);
    if (capacity >= needed && !missing) return;
    std::vector<DeviceBuffer> fresh;
    fresh.reserve(group.size());
    // The old buffers are held until every new one exists. If an allocation throws, the group and
    // its capacity stay as they were, at the price of old and new memory being held together for a
    // moment. Old contents are not carried over, so callers must fill the buffers again.
    for (const GroupMember& m : group) fresh.push_back(DeviceBuffer::allocate(m.item_bytes * needed + m.extra_bytes, m.label));
    std::size_t j = 0;
    // Buffers are matched by position, which holds because both loops walk the same list in the
    // same order.
    for (const GroupMember& m : group) *m.buffer = std::move(fresh[j++]);
    // Records the exact size, which can be smaller than before. If capacity was 100, 40 items are
    // needed and a member is missing, all members are rebuilt for 40 and the capacity must drop to
    // 40.
    capacity = needed;
}

// The four band tables and the sunlit table have different lengths, so they are grown as two
// groups with their own capacities. 3 samples and 2 bands need 6 values per band table and 3
// sunlit values.
void grow_outputs(Simulator::LeafOutputs& o, std::size_t values, std::size_t samples) {
    grow_group({{&o.bands[0], 4, 0, "tvl top alloc"},
                {&o.bands[1], 4, 0, "tvl bot alloc"},
                {&o.bands[2], 4, 0, "tvl direct top alloc"},
                {&o.bands[3], 4, 0, "tvl direct bot alloc"}},
               o.values, values);
    grow_group({{&o.sunlit, 4, 0, "tvl sunlit probability alloc"}}, o.samples, samples);
}

// A zero-byte upload is skipped because both sides may then be absent: with no media, the optics
// tables have no host pointer and no device memory.
void upload(const DeviceBuffer& b, const void* host, std::size_t bytes, const char* label) {
    if (bytes > 0) platform::copy_host_to_device(b.get(), host, bytes, label);
}

// A per-instance upload of the thermal mode: released, then, when values are
// given and the scene has instances, allocated and filled (one label for both).
void instance_upload(DeviceBuffer& b, const float* values, std::int64_t instances, const char* label) {
    // Releasing first keeps a run that gives no values from picking up those of an earlier run.
    // The buffer is also sized anew each time, so it follows the scene's present instance count.
    b.release();
    if (values == nullptr || instances <= 0) return;
    const std::size_t bytes = static_cast<std::size_t>(instances) * sizeof(float);
    b = DeviceBuffer::upload(values, bytes, label, label);
}

}  // namespace

// Sample and band counts stay 0 here, and check_leaf_rrt_request refuses counts below 1, so a
// caller that forgets to set them gets an error instead of an empty launch.
TurbidLeafRrtRequest init_turbid_leaf_rrt_request() {
    TurbidLeafRrtRequest r;
    r.rays_per_sample = 64;
    r.max_depth = 8;
    r.sun_dir_z = 1.0f;
    return r;
}

void attach_resident_leaf_samples(std::uint64_t domain_samples, std::uint64_t domain_owner_offsets,
                                  std::int32_t sample_count, const TurbidOwnerActiveMedia& owners,
                                  TurbidLeafRrtRequest& r) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // The largest accepted count is 2147483647. The test comes before the first assignment, so a
    // refused call leaves the request unchanged, and the narrowing casts further down cannot lose
    // bits.
    if (owners.expanded_total > kMax || owners.owner_active_medium_ids.size() > kMax ||
        owners.owner_medium_ids.size() > kMax)
        throw std::overflow_error("OptiX radiation expanded active media exceeds device index");
    r.domain_samples = domain_samples;
    r.domain_owner_offsets = domain_owner_offsets;
    // These pointers borrow the vectors' storage. Resizing or reassigning a vector of owners
    // before the run ends would leave them dangling, just as destroying owners would.
    r.owner_medium_ids = owners.owner_medium_ids.data();
    r.owner_instance_ids = owners.owner_instance_ids.data();
    r.owner_active_offsets = owners.owner_active_offsets.data();
    r.owner_active_medium_ids = owners.owner_active_medium_ids.data();
    r.owner_active_instance_ids = owners.owner_active_instance_ids.data();
    r.owner_count = static_cast<std::int32_t>(owners.owner_medium_ids.size());
    r.owner_active_count = static_cast<std::int32_t>(owners.owner_active_medium_ids.size());
    // The sample count is taken as given. A value below 1 is refused later, when the run checks
    // its request.
    r.n_samples = sample_count;
    r.n_active = static_cast<std::int32_t>(owners.expanded_total);
}

namespace {

// What a leaf run is sized by, once its request has been checked.
struct LeafRunCounts {
    // Media and instances stay signed because they are compared with ids that may be -1. The sizes
    // below are size_t, so products such as samples x bands are not formed in 32 bits.
    std::int64_t media = 0, instances = 0;
    std::size_t samples = 0, bands = 0, active = 0;
    bool resident = false;
};

// Every refusal of the request against the scene, before any device work.
LeafRunCounts check_leaf_rrt_request(SceneManager& scene, const TurbidLeafRrtRequest& r, bool media_optional) {
    // The scene's own state is tested first, since the later checks read its content and instance
    // count.
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    transport::check_leaf_rrt_rays(r.rays_per_sample, "run_turbid_leaf_rrt: ");
    // These counts are later cast to unsigned launch dimensions and to size_t buffer sizes, where
    // a negative value would turn into a huge one.
    if (r.n_samples < 1 || r.n_bands < 1 || r.rays_per_sample < 1 || r.max_depth < 1) {
        throw std::runtime_error("run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive");
    }
    const transport::LeafSampleArrays& samples = r.samples;
    // The domain address alone selects the path. When it is set, the host sample tables and
    // samples_device are left out of the run.
    const bool resident = r.domain_samples != 0;
    if (resident ? (r.domain_owner_offsets == 0 || r.owner_medium_ids == nullptr || r.owner_instance_ids == nullptr ||
                    r.owner_active_offsets == nullptr || r.owner_count <= 0)
                 : (samples.positions == nullptr || samples.normals == nullptr || samples.medium_ids == nullptr)) {
        throw std::runtime_error("run_turbid_leaf_rrt: positions, normals, and medium_ids are required");
    }
    const scene::SceneContent& content = scene.content();
    const std::int64_t media = static_cast<std::int64_t>(content.media.media.size());
    // A media-optional run goes on with a media count of 0. The optics tables are then not
    // required, and their uploads shrink to nothing.
    if (media == 0 && !media_optional)
        throw std::runtime_error("run_turbid_leaf_rrt: scene has no optical turbid media");
    const std::int64_t instances = scene.num_instances();
    if (resident) {
        // Resident samples were checked when their domain was built; the
        // owner tables come from the caller.
        optix::check_resident_turbid_sample_mapping(resident_mapping(r));
        check_owner_ids(r, media, instances);
    } else {
        check_sample_ids(r, media, instances);
        transport::check_leaf_sample_geometry(samples, r.n_samples, "");
        // The launch indexes the device tables by n_samples, so a shorter copy would be read past
        // its end. Active entries are refused because LeafSampleDeviceTables has no buffers for
        // them. The host tables have passed the checks above by this point, though the run does
        // not upload them.
        if (r.samples_device != nullptr && (r.samples_device->n_samples != r.n_samples || r.n_active != 0))
            throw std::invalid_argument("run_turbid_leaf_rrt: device sample tables must match the samples, without active lists");
    }
    check_scene_band_count("run_turbid_leaf_rrt: n_bands", r.n_bands, scene_band_limit(content));
    // The band count is widened to 64 bits before the multiplication, so a large count cannot wrap
    // round to a matching size. At 16 x 32 values per band, 3 bands need 1536.
    if (r.sky_directional_table != nullptr &&
        r.sky_directional_table_count != std::int64_t{r.n_bands} * physics::kSkyTableValuesPerBand) {
        throw std::runtime_error("run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values");
    }
    if (media > 0 &&
        (r.medium_reflectance == nullptr || r.medium_back_reflectance == nullptr || r.medium_transmittance == nullptr)) {
        throw std::runtime_error(
            "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");
    }
    optix::check_spectral_reads(content);

    LeafRunCounts c;
    c.media = media;
    c.instances = instances;
    c.samples = static_cast<std::size_t>(r.n_samples);
    c.bands = static_cast<std::size_t>(r.n_bands);
    // Without active offsets the sign of n_active is not checked, and a negative value cast
    // straight to size_t would ask for an enormous buffer.
    c.active = static_cast<std::size_t>(std::max(r.n_active, 0));
    c.resident = resident;
    return c;
}

// Grows the simulator's tables and the spare outputs to the run's sizes.
void grow_leaf_rrt_buffers(Simulator& simulator, const TurbidLeafRrtRequest& r, const LeafRunCounts& c) {
    const std::size_t S = c.samples, B = c.bands, A = c.active, M = static_cast<std::size_t>(c.media);
    Simulator::LeafRrtBuffers& k = simulator.leaf_rrt_buffers();
    // Positions and normals take 12 bytes per sample, three 4-byte floats. The five tables share
    // one capacity, so they are replaced together.
    grow_group({{&k.positions, 12, 0, "tvl positions alloc"},
                {&k.normals, 12, 0, "tvl normals alloc"},
                {&k.medium_ids, 4, 0, "tvl medium ids alloc"},
                {&k.instance_ids, 4, 0, "tvl instance ids alloc"},
                {&k.active_offsets, 4, 4, "tvl active offsets alloc"}},
               k.samples, S);
    // The active lists have a capacity of their own because their length is independent of the
    // sample count and may be 0.
    grow_group({{&k.active_medium_ids, 4, 0, "tvl active medium ids alloc"},
                {&k.active_instance_ids, 4, 0, "tvl active instance ids alloc"}},
               k.active, A);
    grow_group({{&k.sun, 4, 0, "tvl sun alloc"}, {&k.sky, 4, 0, "tvl sky alloc"}}, k.bands, B);
    // Growing touches the spare set alone. The published set, whose addresses a caller may still
    // hold, keeps its memory.
    Simulator::LeafOutputs& work = k.spare;
    grow_outputs(work, S * B, S);
    grow_group({{&k.ray_sums, optix::kLeafRaySumBytes, 0, "tvl ray sums alloc"}}, k.ray_sum_values, S * B);
    grow_group({{&k.medium_optics[0], 4, 0, "tvl medium reflectance alloc"},
                {&k.medium_optics[1], 4, 0, "tvl medium back reflectance alloc"},
                {&k.medium_optics[2], 4, 0, "tvl medium transmittance alloc"}},
               k.medium_values, M * B);
    // The flags are optional, so their buffer is grown only for a request that gives them.
    // Otherwise leaf_run_fields passes address 0.
    if (r.medium_optics_given != nullptr) {
        grow_group({{&k.medium_optics_given, 1, 0, "tvl medium optics flags alloc"}}, k.medium_flags, M);
    }
}

// The run's samples: unpacked on the device from a resident domain, or
// uploaded from the host tables.
void fill_leaf_rrt_samples(Simulator::LeafRrtBuffers& k, const TurbidLeafRrtRequest& r, const LeafRunCounts& c) {
    // Exactly one of three sources is used. The buffers must have been grown for this run
    // beforehand, because the copies here do not check sizes.
    const transport::LeafSampleArrays& samples = r.samples;
    const std::size_t S = c.samples, A = c.active;
    if (c.resident) {
        // These are device pointers into the simulator's tables, handed over for the device to
        // write. The tables then have the layout of a host upload, so leaf_run_fields treats both
        // alike.
        optix::LeafSampleOutputs o;
        o.positions = static_cast<float*>(k.positions.get());
        o.normals = static_cast<float*>(k.normals.get());
        o.medium_ids = static_cast<std::int32_t*>(k.medium_ids.get());
        o.instance_ids = static_cast<std::int32_t*>(k.instance_ids.get());
        o.active_offsets = static_cast<std::int32_t*>(k.active_offsets.get());
        o.active_medium_ids = static_cast<std::int32_t*>(k.active_medium_ids.get());
        o.active_instance_ids = static_cast<std::int32_t*>(k.active_instance_ids.get());
        optix::unpack_resident_turbid_samples(resident_mapping(r), o);
    } else if (r.samples_device != nullptr) {
        // The caller's device copies stand in for the tables (no active lists).
    } else {
        upload(k.positions, samples.positions, 12 * S, "tvl positions upload");
        upload(k.normals, samples.normals, 12 * S, "tvl normals upload");
        upload(k.medium_ids, samples.medium_ids, 4 * S, "tvl medium ids upload");
        std::vector<std::int32_t> no_ranges;
        const std::int32_t* offsets = samples.active_offsets;
        // S + 1 zeros give every sample the empty range from 0 to 0. The upload cannot be left
        // out, because the reused buffer may hold the offsets of an earlier run.
        if (offsets == nullptr) {
            no_ranges.assign(S + 1, 0);
            offsets = no_ranges.data();
        }
        upload(k.active_offsets, offsets, 4 * (S + 1), "tvl active offsets upload");
        if (r.n_active > 0) {
            upload(k.active_medium_ids, samples.active_medium_ids, 4 * A, "tvl active medium ids upload");
            upload(k.active_instance_ids, samples.active_instance_ids, 4 * A, "tvl active instance ids upload");
        }
        if (samples.instance_ids != nullptr) {
            upload(k.instance_ids, samples.instance_ids, 4 * S, "tvl instance ids upload");
        } else {
            // Setting all four bytes of a 32-bit integer to 0xFF gives -1, the id for no instance.
            // This matches what a null table meant in check_sample_ids and clears ids left by an
            // earlier run.
            platform::device_memset(k.instance_ids.get(), 0xFF, 4 * S, "tvl instance ids reset");
        }
    }
}

// Spectra, leaf optics and the thermal mode's instance tables; the spare
// outputs cleared.
void upload_leaf_rrt_spectra(Simulator& simulator, const TurbidLeafRrtRequest& r, const LeafRunCounts& c) {
    Simulator::LeafRrtBuffers& k = simulator.leaf_rrt_buffers();
    Simulator::LeafOutputs& work = k.spare;
    const std::int64_t bands = r.n_bands, instances = c.instances;
    const std::size_t S = c.samples, B = c.bands, M = static_cast<std::size_t>(c.media);
    optix::upload_or_zero(k.sun, r.sun_irradiance, bands, "tvl sun upload", "tvl sun zero");
    optix::upload_or_zero(k.sky, r.sky_diffuse_radiance, bands, "tvl sky upload", "tvl sky zero");
    Simulator::EnergyBalanceBuffers& shared = simulator.energy_balance_buffers();
    // The sky table lives in the buffers shared with the energy balance runs. When none is given
    // it is left untouched, and leaf_run_fields passes address 0 so that an older table is not
    // used.
    if (r.sky_directional_table != nullptr) {
        optix::upload_values(shared.sky_table, shared.sky_table_count, r.sky_directional_table,
                             r.sky_directional_table_count, "tvl directional sky alloc", "tvl directional sky upload");
    }
    upload(k.medium_optics[0], r.medium_reflectance, 4 * M * B, "tvl medium reflectance upload");
    upload(k.medium_optics[1], r.medium_back_reflectance, 4 * M * B, "tvl medium back reflectance upload");
    upload(k.medium_optics[2], r.medium_transmittance, 4 * M * B, "tvl medium transmittance upload");
    if (r.medium_optics_given != nullptr) {
        upload(k.medium_optics_given, r.medium_optics_given, M, "tvl medium optics flags upload");
    }
    static const char* const kZero[4] = {"tvl top zero", "tvl bot zero", "tvl direct top zero", "tvl direct bot zero"};
    // After a swap the spare set holds the results of an older run, and newly grown memory has
    // undefined contents, so the whole samples x bands extent is cleared before the launch.
    for (int j = 0; j < 4; ++j) {
        platform::device_memset(work.bands[static_cast<std::size_t>(j)].get(), 0, 4 * S * B, kZero[j]);
    }
    platform::device_memset(work.sunlit.get(), 0, 4 * S, "tvl sunlit probability zero");
    platform::device_memset(k.ray_sums.get(), 0, optix::kLeafRaySumBytes * S * B, "tvl ray sums zero");
    // A device address given by the caller takes precedence. The host pointer is then ignored and
    // the simulator's own buffer is neither released nor filled.
    if (r.instance_lw_radiance_device == 0) {
        instance_upload(k.instance_lw_radiance, r.instance_lw_radiance, instances,
                        "tvl instance longwave radiance upload");
    }
    if (r.instance_emissivity_device == 0) {
        instance_upload(k.instance_emissivity, r.instance_emissivity, instances, "tvl instance emissivity upload");
    }
}

// The run's record of device addresses and counts.
optix::LeafRunFields leaf_run_fields(Simulator& simulator, const TurbidLeafRrtRequest& r) {
    // Must run after the buffers are grown and the instance tables uploaded, since both can
    // replace a buffer and so change its address.
    Simulator::LeafRrtBuffers& k = simulator.leaf_rrt_buffers();
    const Simulator::LeafOutputs& work = k.spare;
    const Simulator::EnergyBalanceBuffers& shared = simulator.energy_balance_buffers();
    optix::LeafRunFields f;
    // Clears the padding bytes as well as the fields, so the record that is copied into the launch
    // parameters holds no stray stack bytes.
    std::memset(&f, 0, sizeof f);
    // A resident run takes the unpacked tables even if samples_device is also set, because the
    // request check compares samples_device with the request on the host path alone.
    const LeafSampleDeviceTables* d = r.domain_samples == 0 ? r.samples_device : nullptr;
    f.positions = d != nullptr ? d->positions.address() : k.positions.address();
    f.normals = d != nullptr ? d->normals.address() : k.normals.address();
    f.medium_ids = d != nullptr ? d->medium_ids.address() : k.medium_ids.address();
    f.instance_ids = d != nullptr ? d->instance_ids.address() : k.instance_ids.address();
    f.active_offsets = d != nullptr ? d->active_offsets.address() : k.active_offsets.address();
    // Address 0 stands for no active entries. The buffers may still hold lists from an earlier
    // run, so their addresses are withheld.
    f.active_medium_ids = r.n_active > 0 ? k.active_medium_ids.address() : 0;
    f.active_instance_ids = r.n_active > 0 ? k.active_instance_ids.address() : 0;
    f.n_samples = r.n_samples;
    f.n_bands = r.n_bands;
    f.rays_per_sample = r.rays_per_sample;
    f.max_depth = r.max_depth;
    f.sun = k.sun.address();
    f.sky = k.sky.address();
    f.sky_table = r.sky_directional_table != nullptr ? shared.sky_table.address() : 0;
    f.medium_reflectance = k.medium_optics[0].address();
    f.medium_back_reflectance = k.medium_optics[1].address();
    f.medium_transmittance = k.medium_optics[2].address();
    // The outputs point into the spare set. Passing the published set here would overwrite results
    // that callers may still be reading.
    f.top = work.bands[0].address();
    f.bottom = work.bands[1].address();
    f.direct_top = work.bands[2].address();
    f.direct_bottom = work.bands[3].address();
    f.sunlit = work.sunlit.address();
    f.thermal_mode = r.thermal_mode ? 1 : 0;
    f.instance_lw_radiance = r.instance_lw_radiance_device != 0 ? r.instance_lw_radiance_device
                                                                : k.instance_lw_radiance.address();
    f.instance_emissivity = r.instance_emissivity_device != 0 ? r.instance_emissivity_device
                                                              : k.instance_emissivity.address();
    f.medium_optics_given = r.medium_optics_given != nullptr ? k.medium_optics_given.address() : 0;
    f.ray_sums = k.ray_sums.address();
    return f;
}

// The completed run's outputs become the ones callers read.
TurbidLeafRrtDeviceOutputs publish_leaf_rrt_outputs(Simulator::LeafRrtBuffers& k, const TurbidLeafRrtRequest& r) {
    // The swap exchanges buffer ownership and copies no device data. The two sets take turns: a
    // first run fills one, the second fills the other, and the third writes over the first run's
    // results. The addresses below must be read after the swap.
    std::swap(k.published, k.spare);
    TurbidLeafRrtDeviceOutputs out;
    out.top = k.published.bands[0].address();
    out.bottom = k.published.bands[1].address();
    out.direct_top = k.published.bands[2].address();
    out.direct_bottom = k.published.bands[3].address();
    out.sunlit_probability = k.published.sunlit.address();
    out.n_samples = r.n_samples;
    out.n_bands = r.n_bands;
    return out;
}

}  // namespace

LeafSampleDeviceTables upload_leaf_sample_tables(const TurbidLeafSampleTables& tables) {
    // The offsets need one entry more than there are samples, so 10 medium ids require 11 offsets.
    // Both conditions are tested before the first upload.
    if (!tables.active_medium_ids.empty() || tables.active_offsets.size() != tables.medium_ids.size() + 1)
        throw std::invalid_argument("run_turbid_leaf_rrt: device sample tables take no active lists");
    LeafSampleDeviceTables d;
    d.positions = DeviceBuffer::upload(tables.positions, "tvl positions alloc", "tvl positions upload");
    d.normals = DeviceBuffer::upload(tables.normals, "tvl normals alloc", "tvl normals upload");
    d.medium_ids = DeviceBuffer::upload(tables.medium_ids, "tvl medium ids alloc", "tvl medium ids upload");
    d.instance_ids = DeviceBuffer::upload(tables.instance_ids, "tvl instance ids alloc", "tvl instance ids upload");
    d.active_offsets =
        DeviceBuffer::upload(tables.active_offsets, "tvl active offsets alloc", "tvl active offsets upload");
    // Taken from the medium ids, which hold one value per sample. The request check later compares
    // this count with n_samples.
    d.n_samples = static_cast<std::int32_t>(tables.medium_ids.size());
    return d;
}

TurbidLeafRrtDeviceOutputs run_turbid_leaf_rrt_impl(Simulator& simulator, SceneManager& scene,
                                                    const TurbidLeafRrtRequest& r,
                                                    const std::optional<scene::SceneLaunchBlock>& block,
                                                    bool media_optional) {
    // Comes before the simulator is initialised, so a request refused here has not changed a
    // buffer.
    const LeafRunCounts counts = check_leaf_rrt_request(scene, r, media_optional);
    simulator.init();
    simulator.ensure_turbid_leaf_rrt_pipeline();
    simulator.build_turbid_leaf_rrt_sbt(scene);
    grow_leaf_rrt_buffers(simulator, r, counts);
    Simulator::LeafRrtBuffers& k = simulator.leaf_rrt_buffers();
    fill_leaf_rrt_samples(k, r, counts);
    upload_leaf_rrt_spectra(simulator, r, counts);
    // The parameter buffer is made only if the simulator has none yet; an existing one is reused.
    if (!simulator.params()) simulator.ensure_path_buffers(1, std::max(1, scene.num_bands()));

    scene::LaunchParams params;
    // The parameter block is copied to the device as raw bytes, so whatever the stores below do
    // not set must be zero and not indeterminate.
    std::memset(&params, 0, sizeof params);
    // A caller may pass a scene block of its own. Without one it is built from the scene as it
    // stands now.
    params.scene = block ? *block : scene.build_scene_launch_block();
    optix::store_param(params, optix::kLeafBandsOffset, r.n_bands);
    optix::store_param(params, optix::kLeafSeedOffset, optix::fold_leaf_seed(r.seed));
    const float sun[3] = {r.sun_dir_x, r.sun_dir_y, r.sun_dir_z};
    optix::store_param(params, optix::kLeafSunOffset, sun);
    // Stored last because it captures buffer addresses, which are settled once the grow and upload
    // steps above have run.
    optix::store_param(params, optix::kLeafFieldsOffset, leaf_run_fields(simulator, r));
    platform::copy_host_to_device(simulator.params().get(), &params, sizeof params, "params tvl");

    // The launch has one index per sample, band and ray: 100 samples, 5 bands and 64 rays make
    // 32000. The depth limit is not a dimension and travels in the run record.
    platform::check_optix(platform::optix_api().launch(simulator.turbid_leaf_rrt_pipeline(), scene.context().stream(),
                                                       simulator.params().address(), sizeof params,
                                                       &simulator.turbid_leaf_rrt_sbt(),
                                                       static_cast<unsigned>(r.n_samples),
                                                       static_cast<unsigned>(r.n_bands),
                                                       static_cast<unsigned>(r.rays_per_sample)),
                          "launch tvl");
    // An OptiX launch returns before the device has finished. Waiting here makes the ray sums
    // complete before they are reduced and lets device errors surface before anything is
    // published.
    platform::check_cuda(platform::cuda_device_synchronize(), "sync tvl");
    // Works on one entry per sample and band, with the ray count passed along. Only top and bottom
    // are handed over, so the direct and sunlit tables stay as the launch left them.
    optix::kernels::finish_leaf_rrt_sums(static_cast<float*>(k.spare.bands[0].get()),
                                         static_cast<float*>(k.spare.bands[1].get()), k.ray_sums.address(),
                                         counts.samples * counts.bands, r.rays_per_sample);
    // Publishing is the last step, so an exception thrown earlier leaves the published set of the
    // previous run in place.
    return publish_leaf_rrt_outputs(k, r);
}

TurbidLeafRrtResult run_turbid_leaf_rrt_to_host(Simulator& simulator, SceneManager& scene,
                                                const TurbidLeafRrtRequest& request) {
    // The Field-program requirements are derived from the scene and gated before the run starts. A
    // refusal here means that nothing has been traced.
    const FieldProgramRequirements compiler = require_compiler_field_requirements(scene.content());
    native_field_requirement(compiler, field_program_scene_facts(scene.content()));
    TurbidLeafRrtResult result;
    result.execution = ExecutionRecord(BackendIdentity::optix, WorkflowIdentity::radiation_field_process,
                                       "optix.cuda.turbid_leaf_rrt", true);
    optix::element_program_gate(simulator, compiler, "energy_balance_radiation", "turbid", 2, result.execution);
    // The defaults apply: the scene block is built from the scene, and a scene without turbid
    // media is refused.
    const TurbidLeafRrtDeviceOutputs out = run_turbid_leaf_rrt_impl(simulator, scene, request);
    const Simulator::LeafOutputs& o = simulator.leaf_rrt_buffers().published;
    // Widened before multiplying: 100 million samples in 30 bands make 3 billion values, more than
    // a 32-bit integer holds.
    const std::int64_t values = static_cast<std::int64_t>(out.n_samples) * out.n_bands;
    optix::download(result.top, o.bands[0], values, "download tvl top");
    optix::download(result.bottom, o.bands[1], values, "download tvl bot");
    optix::download(result.direct_top, o.bands[2], values, "download tvl direct top");
    optix::download(result.direct_bottom, o.bands[3], values, "download tvl direct bot");
    // The sunlit probability has no band dimension, so its length is the sample count and not the
    // product used above.
    optix::download(result.sunlit_probability, o.sunlit, out.n_samples, "download tvl sunlit probability");
    return result;
}

}  // namespace vorn
