/*
 * Turns a domain's state into a field record. The build first resolves state and domain and
 * returns the current token if nothing relevant changed. Otherwise it fills a local record with
 * owners, boxes and revision, and either leaves the cells to a device or plans one octree per
 * owner on the host. The boxes must be resolved before planning, because the split derives its
 * octants from them. The registry is changed at the end, once planning has succeeded.
 */
#include "core/turbid/field_build.h"

#include <array>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/physics/turbid_field_octree.h"
#include "core/physics/turbid_field_values.h"
#include "core/turbid/identifiers.h"
#include "core/runtime/host_interpreter.h"

namespace vorn {

namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// Dividing tests for overflow without causing it: in 8 bits, 16 times 16 fails because 255 / 16 is
// 15, which is below 16. A zero first factor skips the division.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, const char* name) {
    if (a != 0 && kAllOnes / a < b) throw std::overflow_error(std::string(name) + " byte overflow");
    return a * b;
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    if (kAllOnes - a < b) throw std::overflow_error("Turbid field resident byte overflow");
    return a + b;
}

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// The state's value of one channel for sample i: its sunlit and shaded sides
// mixed by the sunlit fraction p.
double mixed(const TurbidState& state, std::uint8_t field, std::size_t i, double p) {
    return physics::turbid_mixed_value(state.sunlit.fields[field][i], state.shaded.fields[field][i], p);
}

// Plans one field: the cells of every owner under the byte budget.
class TopologyPlan {
public:
    // Keeps references to the field, pool and state, so these must outlive the plan. Without host
    // values the cells are still laid out, but their bins are not filled.
    TopologyPlan(TurbidField& field, const TurbidDomain& domain, const TurbidState& state, bool host_values)
        : field_(field),
          pool_(domain.sample_pool),
          state_(state),
          host_values_(host_values),
          cap_(domain.descriptor.view().sampling.max_samples_per_leaf_cell),
          owners_(field.owners.size()) {}

    // Appends the cell of samples `s` and, while it holds more than the cap,
    // its children, depth first.
    void split(const std::vector<std::uint32_t>& s, std::uint64_t path, std::uint32_t depth, std::int32_t parent,
               std::uint32_t owner) {
        std::vector<TurbidFieldCell>& cells = field_.cells;
        // A pool of millions of samples makes hundreds of thousands of cells.
        runtime::check_interrupt();
        // Checked before the cell is appended, so the vector does not outgrow the budget. The
        // first cell of a single-owner field needs 1576 + 48 + 16 = 1640 bytes.
        if (field_.memory_budget < turbid_field_resident_bytes(cells.size() + 1, owners_))
            fail("Turbid field memory budget cannot hold the next cell");
        check_turbid_field_cell_index(cells.size());
        const std::size_t c = cells.size();
        cells.emplace_back();
        // This reference holds until the vector next grows. The recursion below appends cells, so
        // later writes go through the index c.
        TurbidFieldCell& cell = cells.back();
        // The path has three bits per level and is shifted so that the first octant lies in bits
        // 33 to 35 at every depth; the depth goes into the low bits. Octants 5 then 3 give path
        // 43, shifted by 30 and combined with depth 2. The depth also tells a first child with
        // path 0 (code 1) from the root (code 0).
        cell.morton_code = depth == 0 ? 0 : (path << (36 - 3 * depth)) | depth;
        cell.path = path;
        cell.parent_index = parent;
        cell.owner_index = owner;
        cell.depth = depth;
        cell.sample_count = static_cast<std::uint32_t>(s.size());
        cell.leaf = 1;
        if (host_values_) accumulate(c, s);
        if (s.size() <= cap_) return;
        // Samples at one position share a code at every depth and cannot be separated. With a cap
        // of 8, nine of them would recurse without end if this limit did not stop them.
        if (depth >= physics::kTurbidFieldMaxDepth) fail("Turbid field depth cannot satisfy its leaf sample cap");

        std::array<std::vector<std::uint32_t>, 8> children;
        const TurbidFieldOwnerBounds& box = field_.owner_bounds[owner];
        for (std::uint32_t i : s) {
            // The code is computed afresh from the owner's box at the child's depth; its low three
            // bits choose one of the eight children.
            const std::uint64_t code =
                physics::turbid_field_morton_code(pool_.samples[i].position, box.min, box.max, depth + 1);
            children[code & 7u].push_back(i);
        }
        // Empty octants get no cell. The budget is tested for all direct children together before
        // the first is added: one cell with three occupied octants needs room for four, 6368 bytes
        // with one owner. Each child tests again on entry, since the descendants of earlier
        // siblings also use up budget.
        std::uint64_t occupied = 0;
        for (const auto& list : children) occupied += list.empty() ? 0 : 1;
        if (field_.memory_budget < turbid_field_resident_bytes(cells.size() + occupied, owners_))
            fail("Turbid field memory budget cannot satisfy leaf sample cap");
        cells[c].leaf = 0;
        for (std::uint64_t d = 0; d < 8; ++d) {
            if (!children[d].empty())
                split(children[d], (path << 3) | d, depth + 1, static_cast<std::int32_t>(c), owner);
        }
    }

private:
    // Runs for inner cells as well as leaves, so each cell sums all samples beneath it. That is
    // what lets an empty leaf bin find a populated ancestor.
    void accumulate(std::size_t c, const std::vector<std::uint32_t>& s) {
        const TurbidFieldChannels& ch = field_.channels;
        for (std::uint32_t i : s) {
            const TurbidLeafAreaSample& sample = pool_.samples[i];
            TurbidFieldBin& bin = field_.cells[c].bins[static_cast<std::size_t>(turbid_orientation_bin(sample.normal))];
            const double w = sample.weight;
            const double p = state_.p_sun[i];
            const double sunlit = state_.sunlit.fields[ch.source][i];
            const double shaded = state_.shaded.fields[ch.source][i];
            bin.weight += w;
            bin.source_sum += w * mixed(state_, ch.source, i, p);
            bin.direct_sum += w * mixed(state_, ch.direct, i, p);
            bin.diffuse_sum += w * mixed(state_, ch.diffuse, i, p);
            // Takes both sides and p instead of the mixed value, because squaring a mix loses the
            // spread between the sides: 4 and 0 in equal parts have a mean square of 8, but their
            // mean squared is 4.
            bin.source_square_sum += w * physics::turbid_mixed_square(sunlit, shaded, p);
            bin.sample_count += 1;
        }
    }

    TurbidField& field_;
    const TurbidSamplePool& pool_;
    const TurbidState& state_;
    const bool host_values_;
    const std::uint64_t cap_;
    const std::uint64_t owners_;
};

}  // namespace

// The offsets count one more than the owners, so nine cells and one owner come to 14184 + 24 + 24
// + 16 = 14248 bytes.
std::uint64_t turbid_field_resident_bytes(std::uint64_t cells, std::uint64_t owners) {
    std::uint64_t x = checked_product(cells, 1576, "Turbid field cell");
    x = checked_sum(x, checked_product(owners, 24, "Turbid field owner"));
    x = checked_sum(x, checked_product(owners, 24, "Turbid field bounds"));
    return checked_sum(x, checked_product(checked_sum(owners, 1), 8, "Turbid field owner offsets"));
}

// The last index accepted is 16777215, which also fits the signed 32-bit parent index.
void check_turbid_field_cell_index(std::uint64_t index) {
    if (index >= kTurbidFieldMaxCells)
        fail("Turbid field cell index exceeds the 16777216 cells that device offsets address");
}

// Adds to the counts and maximum already in the record, so these must be zero on entry; a second
// run over the same field would count its fallbacks twice.
void summarise_turbid_field_leaves(TurbidField& field, const std::function<bool(std::size_t, int)>& populated,
                                   bool fallbacks) {
    const std::vector<TurbidFieldCell>& cells = field.cells;
    bool probed = false;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        runtime::check_interrupt_in_scan(c);
        const TurbidFieldCell& leaf = cells[c];
        if (leaf.leaf == 0) continue;
        if (leaf.sample_count > field.max_leaf_samples) field.max_leaf_samples = leaf.sample_count;
        // A root that is itself a leaf has no ancestor to fall back on.
        if (!fallbacks || leaf.parent_index < 0) continue;
        for (int b = 0; b < kTurbidFieldBinCount; ++b) {
            if (populated(c, b)) continue;
            // Climbs to the nearest populated ancestor, or stops at the root. If the root's bin is
            // empty too, the pair is not counted.
            std::size_t a = static_cast<std::size_t>(leaf.parent_index);
            while (!populated(a, b) && cells[a].parent_index >= 0) a = static_cast<std::size_t>(cells[a].parent_index);
            if (!populated(a, b)) continue;
            field.ancestor_fallback_count += 1;
            // Later pairs are counted but leave the probe alone, so it describes the first pair in
            // cell order, then bin order.
            if (probed) continue;
            probed = true;
            const TurbidFieldOwnerBounds& box = field.owner_bounds[leaf.owner_index];
            const physics::Vec3d centre = physics::turbid_field_cell_centre(leaf.path, leaf.depth, box.min, box.max);
            const physics::Vec3d direction = physics::turbid_orientation_bin_centre(b);
            const double p[3] = {centre.x, centre.y, centre.z}, n[3] = {direction.x, direction.y, direction.z};
            for (int k = 0; k < 3; ++k) {
                field.fallback_probe_position[k] = static_cast<float>(p[k]);
                field.fallback_probe_normal[k] = static_cast<float>(n[k]);
            }
        }
    }
}

void resolve_turbid_field_owner_bounds(TurbidField& field, const TurbidDomain& domain,
                                       const TurbidSceneRelations& relations) {
    const std::uint64_t key = domain.descriptor.view().domain_key;
    field.owner_bounds.assign(field.owners.size(), TurbidFieldOwnerBounds{});
    for (std::size_t k = 0; k < field.owners.size(); ++k) {
        const TurbidFieldOwner& o = field.owners[k];
        // The pool's owner carries no scene owner id, so it is matched by instance, model, medium
        // and domain key; the id found then selects the parts.
        const TurbidSceneOwner* scene_owner = nullptr;
        for (const TurbidSceneOwner& s : relations.owners) {
            if (s.instance_id == o.instance_id && s.model_id == o.model_id && s.medium_id == o.medium_id &&
                s.domain_key == key) {
                scene_owner = &s;
                break;
            }
        }
        if (scene_owner == nullptr) fail("Turbid field owner has no authoritative scene relation");
        TurbidFieldOwnerBounds box;
        // Starting from an inverted infinite box lets the first part set every bound. An owner
        // without parts would keep that box, hence the error below.
        const float inf = std::numeric_limits<float>::infinity();
        for (int a = 0; a < 3; ++a) {
            box.min[a] = inf;
            box.max[a] = -inf;
        }
        bool any = false;
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id != scene_owner->owner_id) continue;
            any = true;
            for (int a = 0; a < 3; ++a) {
                if (part.bounds_min[a] < box.min[a]) box.min[a] = part.bounds_min[a];
                if (part.bounds_max[a] > box.max[a]) box.max[a] = part.bounds_max[a];
            }
        }
        if (!any) fail("Turbid field owner has no authoritative geometry part");
        field.owner_bounds[k] = box;
    }
}

namespace {

// The cells have a fixed 32 bins, 4 by 8, so a domain sampled with another layout cannot be stored
// in them.
void check_orientation_layout(const TurbidDomain& domain) {
    const TurbidSampling& sampling = domain.descriptor.view().sampling;
    if (sampling.orientation_theta_bins != physics::kTurbidOrientationThetaBins ||
        sampling.orientation_phi_bins != physics::kTurbidOrientationPhiBins) {
        fail("TurbidField requires the default 4 x 8 orientation layout: the domain was sampled with "
             "orientation_theta_bins " + std::to_string(sampling.orientation_theta_bins) +
             " and orientation_phi_bins " + std::to_string(sampling.orientation_phi_bins) +
             "; build it with 4 and 8 in its config");
    }
}

}  // namespace

// Clears what a host plan or earlier commit left behind. The token, channels, budget, owners and
// their boxes stay as they are.
void leave_turbid_field_topology_to_device(TurbidField& field, const char* source) {
    field.owner_cell_offsets.clear();
    field.cells.clear();
    field.integrated_source = 0;
    field.resident_bytes = field.minimum_resident_bytes = 0;
    field.max_leaf_samples = field.ancestor_fallback_count = 0;
    for (int k = 0; k < 3; ++k) {
        field.fallback_probe_position[k] = 0.0f;
        field.fallback_probe_normal[k] = k == 2 ? 1.0f : 0.0f;
    }
    field.device_counts = TurbidFieldDeviceCounts{};
    field.device_topology_pending = 1;
    field.topology_source = source;
}

// Expects a record without cells and with zero summary values: the offsets are restarted here, but
// cells are appended and sums added to what is there.
void plan_turbid_field_topology(TurbidField& field, const TurbidDomain& domain, const TurbidState& state,
                                bool host_values) {
    check_orientation_layout(domain);
    const std::uint64_t owners = field.owners.size();
    field.owner_cell_offsets.assign(1, 0);
    // Every owner gets a root, even one without samples, so the smallest field has as many cells
    // as owners.
    if (field.memory_budget < turbid_field_resident_bytes(owners, owners))
        fail("Turbid field memory budget cannot hold mandatory roots");
    const TurbidSamplePool& pool = domain.sample_pool;
    TopologyPlan plan(field, domain, state, host_values);
    for (std::uint64_t k = 0; k < owners; ++k) {
        std::vector<std::uint32_t> samples;
        for (std::uint64_t i = pool.owner_offsets[k]; i < pool.owner_offsets[k + 1]; ++i)
            samples.push_back(static_cast<std::uint32_t>(i));
        plan.split(samples, 0, 0, -1, static_cast<std::uint32_t>(k));
        // Closes owner k's range and opens the next. Owners with 9 and 1 cells give offsets 0, 9,
        // 10.
        field.owner_cell_offsets.push_back(field.cells.size());
    }
    field.resident_bytes = field.minimum_resident_bytes = turbid_field_resident_bytes(field.cells.size(), owners);
    // The split has already tested the budget before each append, so getting here means the byte
    // accounting disagrees with itself; hence a logic error and not an argument error.
    if (field.memory_budget < field.resident_bytes)
        throw std::logic_error("Turbid field final resident bytes exceed its hard budget");
    // Fallbacks are searched only with host values, because otherwise the bins are unfilled and
    // say nothing about which are populated.
    summarise_turbid_field_leaves(
        field, [&field](std::size_t c, int b) { return field.cells[c].bins[static_cast<std::size_t>(b)].weight > 0; },
        host_values);
    if (host_values) {
        // Each root already sums all its owner's samples. Adding deeper cells would count a sample
        // once per level.
        for (std::uint64_t k = 0; k < owners; ++k) {
            for (const TurbidFieldBin& bin : field.cells[field.owner_cell_offsets[k]].bins)
                field.integrated_source += bin.source_sum;
        }
    } else {
        field.topology_source = "native.host-topology.device-values";
    }
}

TurbidFieldToken build_turbid_field(TurbidFieldRegistry& fields, const TurbidDomainRegistry& domains,
                                    const TurbidStateRegistry& states, const TurbidStateToken& state_token,
                                    const TurbidFieldChannels& channels, std::uint64_t memory_budget,
                                    const char* device_topology) {
    if (memory_budget == 0) fail("Turbid field memory budget must be positive");
    const TurbidState& state = find_turbid_state(states, state_token, domains);
    const TurbidDomain& domain = find_turbid_domain(domains, state.domain_id);

    const auto current = fields.domain_index.find(state.domain_id);
    const TurbidField* old = current == fields.domain_index.end() ? nullptr : &fields.fields.at(current->second);
    // Stage, workflow revision and fingerprint are not compared, so the token returned may differ
    // from the one passed in on those. A change of device topology alone does not cause a rebuild
    // either.
    if (old != nullptr && same_turbid_state_revision(old->token.state_token, state_token) &&
        old->channels == channels && old->memory_budget == memory_budget) {
        return old->token;
    }

    // Built outside the registry, so an exception while resolving or planning leaves the old field
    // in place.
    TurbidField field;
    field.token.domain_id = state.domain_id;
    field.token.state_token = state_token;
    field.channels = channels;
    field.memory_budget = memory_budget;
    field.owners = domain.sample_pool.owners;
    resolve_turbid_field_owner_bounds(field, domain, domains.relations);
    if (old == nullptr) {
        field.token.field_id = next_turbid_field_id();
        field.token.field_revision = 1;
    } else {
        field.token.field_id = old->token.field_id;
        // Keeping the id while raising the revision makes tokens of the replaced field stale.
        field.token.field_revision = next_turbid_field_revision(old->token.field_revision);
    }
    if (device_topology != nullptr) {
        check_orientation_layout(domain);
        leave_turbid_field_topology_to_device(field, device_topology);
    } else {
        // If the state's values are on a device, the host still plans the cells but leaves their
        // bins unfilled.
        plan_turbid_field_topology(field, domain, state, state.device_authoritative == 0);
    }

    const TurbidFieldToken token = field.token;
    // The old record must go first, since emplace does not replace an existing key. From here
    // `old` dangles, and the token was copied because the field is moved from below.
    if (old != nullptr) fields.fields.erase(token.field_id);
    fields.domain_index[state.domain_id] = token.field_id;
    fields.fields.emplace(token.field_id, std::move(field));
    return token;
}

}  // namespace vorn
