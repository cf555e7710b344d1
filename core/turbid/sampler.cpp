/*
 * Draws a fixed number of leaf-area samples per owner from inside closed triangle boundaries and
 * rejects the whole request at the first inconsistency. plan_turbid_sampling comes first: it
 * validates the domain, derives an owner tag and a stream key from the ids, builds world triangles
 * and volume, and turns leaf area into a weight per sample. check_turbid_candidates then hands
 * each owner's plan to the generator batch by batch and tests what comes back before copying it
 * into the pool. Nothing is drawn until each owner has passed planning.
 */
#include "core/turbid/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "core/capabilities/input_checks.h"
#include "core/runtime/host_interpreter.h"
#include "core/runtime/piece_sizer.h"
#include "core/turbid/closed_boundary.h"
#include "core/turbid/world_space.h"

namespace vorn {

namespace {

// Candidates a boundary check goes through between two looks for Ctrl-C
// (a mesh boundary of many triangles makes each check long).
constexpr std::uint64_t kCandidatesPerCheck = 4096;

using turbid_sampling::hash32;

std::uint32_t lo32(std::uint64_t x) { return static_cast<std::uint32_t>(x); }
std::uint32_t hi32(std::uint64_t x) { return static_cast<std::uint32_t>(x >> 32); }

// Determinant of the linear part of a row-major 3x4 matrix. Entries 3, 7 and 11 are skipped
// because translation does not change a volume.
double det3(const float m[12]) {
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

[[noreturn]] void leaf_area_failure() {
    throw std::overflow_error("Turbid target leaf area and sample weight must be finite, positive, and float-representable");
}

// Accepts a value only if it survives the cast to float as a positive finite number. Writing the
// test as !(value > 0.0) also catches NaN, and the second test catches values that round to zero,
// such as 1e-50.
void check_float_representable(double value) {
    constexpr double kFloatMax = 3.4028234663852886e38;
    if (!(value > 0.0) || !std::isfinite(value) || value > kFloatMax) leaf_area_failure();
    const float rounded = static_cast<float>(value);
    if (!(rounded > 0.0f) || !std::isfinite(rounded)) leaf_area_failure();
}

// World triangles, bounds and volume of owner i over its triangle range.
void plan_owner_geometry(const TurbidDomainView& view, std::uint64_t first_triangle, std::uint64_t triangle_end,
                         TurbidOwnerPlan& owner) {
    const TurbidComponent& c = owner.component;
    const float* M = c.object_to_world.data();
    const std::uint64_t n = triangle_end - first_triangle;
    owner.world_triangles.reserve(12 * n);
    float world_min[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::infinity()};
    float world_max[3] = {-world_min[0], -world_min[1], -world_min[2]};
    double local_min[3] = {INFINITY, INFINITY, INFINITY};
    double local_max[3] = {-INFINITY, -INFINITY, -INFINITY};
    double sum = 0, compensation = 0;
    const float* r = nullptr;
    for (std::uint64_t t = first_triangle; t < triangle_end; ++t) {
        const float* P[3];
        for (int k = 0; k < 3; ++k) {
            P[k] = view.vertices + 3 * std::uint64_t{view.triangles[3 * t + k]};
            float w[3];
            turbid_world_point(c.object_to_world, P[k], w);
            owner.world_triangles.insert(owner.world_triangles.end(), {w[0], w[1], w[2], 0.0f});
            for (int a = 0; a < 3; ++a) {
                world_min[a] = std::min(world_min[a], w[a]);
                world_max[a] = std::max(world_max[a], w[a]);
                local_min[a] = std::min(local_min[a], double{P[k][a]});
                local_max[a] = std::max(local_max[a], double{P[k][a]});
            }
        }
        // The owner's first vertex serves as the origin for its triple products. For a closed
        // surface the total does not depend on the origin, and one on the surface keeps the terms
        // small when the mesh lies far from the local zero point.
        if (r == nullptr) r = P[0];
        double d[3][3];
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) d[k][a] = double{P[k][a]} - double{r[a]};
        const double triple = d[0][0] * (d[1][1] * d[2][2] - d[1][2] * d[2][1]) -
                              d[0][1] * (d[1][0] * d[2][2] - d[1][2] * d[2][0]) +
                              d[0][2] * (d[1][0] * d[2][1] - d[1][1] * d[2][0]);
        // Kahan-compensated sum.
        const double y = triple - compensation;
        const double next = sum + y;
        compensation = (next - sum) - y;
        sum = next;
    }

    const float declared[6] = {c.bounds_min[0], c.bounds_min[1], c.bounds_min[2],
                               c.bounds_max[0], c.bounds_max[1], c.bounds_max[2]};
    const float computed[6] = {world_min[0], world_min[1], world_min[2], world_max[0], world_max[1], world_max[2]};
    for (int k = 0; k < 6; ++k) {
        // Relative tolerance with a floor: a declared bound of 200 may differ by about 0.002, one
        // of 0.1 by 0.00001. The negated comparison makes NaN fail, and an empty triangle range
        // fails too, since its computed box is still infinite.
        const float tolerance = std::max(std::fabs(declared[k]), 1.0f) * 1e-5f;
        if (!(std::fabs(computed[k] - declared[k]) <= tolerance))
            throw std::invalid_argument("Turbid component bounds do not match closed triangle boundary");
    }

    const double det = det3(M);
    // The triple products add up to six times the signed local volume, and the determinant carries
    // that into world space. A cube with a sum of 6 has volume 1 under the identity with
    // orientation +1; a mirroring transform has a negative determinant, so the same mesh then
    // needs orientation -1.
    const double volume = det * sum * static_cast<double>(c.closed_orientation) / 6.0;
    double h = 0;
    for (int a = 0; a < 3; ++a) h = std::max(h, local_max[a] - local_min[a]);
    double tolerance = 0;
    if (n > 0 && std::isfinite(h) && h > 0) {
        // Bound on the accumulated rounding error, growing with the triangle count and the cube of
        // the largest extent. For the 12 triangles of a unit cube, u is 400 * 2^-52, about
        // 8.9e-14, which gives a tolerance near 1.5e-14 when the determinant is 1.
        const double u = (32.0 * static_cast<double>(n) + 16.0) * std::ldexp(1.0, -52);
        const double g = u >= 1.0 ? INFINITY : u / (1.0 - u);
        tolerance = std::fabs(det) * g * h * h * h / 6.0;
    }
    // The volume has to exceed its own rounding error, so a flat mesh, whose sum is only noise,
    // and a wrongly oriented one, whose volume is negative, are both refused.
    if (!std::isfinite(volume) || !std::isfinite(tolerance) || !(volume > tolerance))
        throw std::invalid_argument("Turbid closed triangle boundary is degenerate or has wrong orientation");
    owner.volume = volume;
}

}  // namespace

TurbidGeneratorOwner TurbidOwnerPlan::generator_owner() const {
    TurbidGeneratorOwner g;
    g.triangles = world_triangles.data();
    g.triangle_count = static_cast<std::uint32_t>(world_triangles.size() / 12);
    for (int a = 0; a < 3; ++a) {
        g.bounds_min[a] = component.bounds_min[a];
        g.bounds_max[a] = component.bounds_max[a];
    }
    g.stream_key = stream_key;
    g.leaf_angle_distribution = component.leaf_angle_distribution;
    g.closed_orientation = component.closed_orientation;
    return g;
}

// Folds both 64-bit ids into 32 bits. The upper halves are offset by different constants before
// hashing; with equal ones, swapping the ids would give the same tag and equal ids would cancel to
// zero. The seed takes no part, so changing it leaves the tag as it is.
std::uint32_t turbid_stable_owner_tag(std::uint64_t instance_id, std::uint64_t model_id) {
    return hash32(hash32((hi32(instance_id) + 0x632BE59Bu) ^ lo32(instance_id)) ^
                  hash32((hi32(model_id) - 0x7AEA850Bu) ^ lo32(model_id)));
}

std::uint32_t turbid_owner_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t model_id) {
    // The first six 32-bit words of the fraction of pi.
    const std::uint32_t constants[6] = {0x243F6A88u, 0x85A308D3u, 0x13198A2Eu, 0x03707344u, 0xA4093822u, 0x299F31D0u};
    const std::uint32_t words[6] = {lo32(seed), hi32(seed), lo32(instance_id), hi32(instance_id), lo32(model_id),
                                    hi32(model_id)};
    std::uint32_t a = 0;
    for (int k = 0; k < 6; ++k) a = hash32(a ^ words[k] ^ constants[k]);
    return a;
}

TurbidSamplingPlan plan_turbid_sampling(const TurbidDomainView& view) {
    validate_turbid_domain_descriptor(view);
    validate_turbid_sampling(view.sampling);
    check_non_zero(view.sampling_revision, "sampling revision");
    const bool per_owner = validate_owner_geometry_offsets(view);

    TurbidSamplingPlan plan;
    plan.sampling = view.sampling;
    plan.domain_revision = view.domain_revision;
    plan.geometry_revision = view.geometry_revision;
    plan.sampling_revision = view.sampling_revision;
    // Default limit of 1024 candidates per wanted sample, computed in 64 bits and capped at the
    // 32-bit maximum: a budget of 1000 gives 1024000, while 4194304 would give 2^32 and is cut to
    // 4294967295.
    const std::uint64_t derived = std::min<std::uint64_t>(std::uint64_t{view.sampling.sample_budget} * 1024u,
                                                          0xFFFFFFFFull);
    plan.candidate_limit = view.candidate_limit != 0 ? view.candidate_limit : static_cast<std::uint32_t>(derived);
    if (plan.candidate_limit == 0) throw std::invalid_argument("Turbid candidate limit must be positive");

    std::unordered_set<std::uint32_t> tags, keys;
    plan.owners.reserve(view.components.count);
    for (std::uint64_t i = 0; i < view.components.count; ++i) {
        validate_owner_boundary(view, i, per_owner);
        TurbidOwnerPlan owner;
        owner.component = view.components.data[i];
        const std::uint64_t first_triangle = per_owner ? view.component_triangle_offsets.data[i] : 0;
        const std::uint64_t triangle_end =
            per_owner ? view.component_triangle_offsets.data[i + 1] : view.triangle_count;

        owner.owner_tag = turbid_stable_owner_tag(owner.component.instance_id, owner.component.model_id);
        owner.stream_key =
            turbid_owner_stream_key(view.sampling.seed, owner.component.instance_id, owner.component.model_id);
        // The tag becomes the upper half of each sample id, so two owners sharing one could
        // produce equal ids. Hashing 128 bits down to 32 cannot rule that out, hence the check.
        if (!tags.insert(owner.owner_tag).second)
            throw std::invalid_argument("Turbid stable owner tag collision; no ambiguous sample IDs were generated");
        if (!keys.insert(owner.stream_key).second)
            throw std::invalid_argument(
                "Turbid owner stream key collision; no correlated native sampling streams were launched");

        plan_owner_geometry(view, first_triangle, triangle_end, owner);
        // Leaf area is density times volume, shared equally among the samples: density 2, volume 3
        // and a budget of 1000 give an area of 6 and a weight of 0.006. Both are checked, since an
        // area that fits may still yield a weight that rounds to zero.
        const double area = static_cast<double>(owner.component.leaf_area_density) * owner.volume;
        check_float_representable(area);
        const double weight = area / static_cast<double>(view.sampling.sample_budget);
        check_float_representable(weight);
        owner.sample_weight = static_cast<float>(weight);
        plan.owners.push_back(std::move(owner));
    }
    return plan;
}

bool inside_closed_boundary(const TurbidOwnerPlan& owner, const float point[3]) {
    return turbid_sampling::inside_closed_boundary(owner.world_triangles.data(),
                                                   static_cast<std::uint32_t>(owner.world_triangles.size() / 12),
                                                   owner.component.closed_orientation, point);
}

TurbidSamplePool check_turbid_candidates(const TurbidDomainView& view, const NativeExecutionIdentity& identity,
                                         const TurbidCandidateGenerator& generator) {
    const TurbidSamplingPlan plan = plan_turbid_sampling(view);
    const std::uint64_t budget = plan.sampling.sample_budget;
    const std::uint64_t owner_count = plan.owners.size();

    // Everything the pool and the candidate buffer need is allocated before
    // the first candidate is drawn: a request too large for memory fails
    // with MemoryError at once, not after (or during) a long sampling run.
    TurbidSamplePool pool;
    pool.domain_revision = plan.domain_revision;
    pool.geometry_revision = plan.geometry_revision;
    pool.sampling_revision = plan.sampling_revision;
    pool.sampling = plan.sampling;
    if (owner_count != 0 && budget > pool.samples.max_size() / owner_count) throw std::bad_alloc();
    pool.samples.reserve(owner_count * budget);
    pool.owners.reserve(owner_count);
    pool.owner_offsets.reserve(owner_count + 1);
    pool.candidates_tested.reserve(owner_count);
    pool.owner_offsets.push_back(0);
    // Room for four candidates per wanted sample, within the limit and the fixed maximum: a budget
    // of 100 gives 400, a budget of 1000000 gives 1048576 if the limit allows.
    const std::uint64_t batch_capacity =
        std::min({4 * budget, std::uint64_t{plan.candidate_limit}, kTurbidMaxCandidateBatch});
    std::vector<TurbidCandidate> batch;
    batch.reserve(batch_capacity);

    const std::uint64_t limit = plan.candidate_limit;
    // A batch is drawn in pieces sized by time, so that a device generator
    // returns about every twentieth of a second; Ctrl-C is looked for
    // between them and every few thousand candidates of a batch's checks.
    // Every candidate is drawn from its own index, so the cut changes none.
    runtime::PieceSizer pieces = runtime::knob_piece_sizer(std::min<std::uint64_t>(batch_capacity, 1u << 14), 256,
                                                           batch_capacity, "VORN_TURBID_SAMPLING_PIECE");
    for (const TurbidOwnerPlan& owner : plan.owners) {
        const TurbidComponent& c = owner.component;
        pool.owners.push_back({c.instance_id, c.model_id, c.medium_id});
        std::uint64_t tested = 0, accepted = 0;
        while (accepted < budget && tested < limit) {
            // The last batch shrinks to what the limit leaves: with a limit of 1000 and batches of
            // 400 the sizes are 400, 400 and 200. This also keeps each index passed to the
            // generator within 32 bits.
            const std::uint64_t size = std::min(batch_capacity, limit - tested);
            if (size == 0) break;
            batch.assign(size, TurbidCandidate{});
            for (std::uint64_t drawn = 0; drawn < size;) {
                runtime::check_interrupt();
                const std::uint64_t piece = std::min(pieces.size(), size - drawn);
                generator(owner, static_cast<std::uint32_t>(tested + drawn), batch.data() + drawn, piece);
                drawn += piece;
                pieces.done(piece);
            }
            // Stops at the budget and leaves the rest of the batch unexamined, so the kept samples
            // are the accepted candidates with the lowest indices.
            for (std::uint64_t j = 0; j < size && accepted < budget; ++j) {
                if ((j + 1) % kCandidatesPerCheck == 0) runtime::check_interrupt();
                const TurbidCandidate& k = batch[j];
                if (k.index != tested + j)
                    throw std::runtime_error(
                        "Turbid downloaded candidate index is not sequential/in range. No fallback was performed.");
                if (k.status > 2)
                    throw std::runtime_error(
                        "Turbid downloaded candidate status is outside the native ABI. No fallback was performed.");
                // Applies to rejected candidates too: a record with status 0 has to hold finite
                // numbers before it may be skipped.
                if (!std::isfinite(k.x) || !std::isfinite(k.y) || !std::isfinite(k.z) || !std::isfinite(k.nx) ||
                    !std::isfinite(k.ny) || !std::isfinite(k.nz))
                    throw std::runtime_error(
                        "Turbid downloaded candidate contains non-finite data. No fallback was performed.");
                if (k.status == 2)
                    throw std::runtime_error(
                        "Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed.");
                if (k.status == 0) continue;
                const double nx = k.nx, ny = k.ny, nz = k.nz;
                if (std::fabs(nx * nx + ny * ny + nz * nz - 1.0) > 1e-4)
                    throw std::runtime_error(
                        "Turbid downloaded accepted candidate normal is not unit length. No fallback was performed.");
                const float p[3] = {k.x, k.y, k.z};
                if (!inside_closed_boundary(owner, p))
                    throw std::runtime_error(
                        "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was "
                        "performed.");
                TurbidLeafAreaSample s;
                // Owner tag in the upper 32 bits, candidate index in the lower: tag 10 with index
                // 5 gives 0x0000000A00000005. The index check above keeps ids distinct within an
                // owner, and the plan's tag check keeps them distinct between owners.
                s.sample_id = (std::uint64_t{owner.owner_tag} << 32) | k.index;
                s.position[0] = k.x;
                s.position[1] = k.y;
                s.position[2] = k.z;
                s.normal[0] = k.nx;
                s.normal[1] = k.ny;
                s.normal[2] = k.nz;
                s.weight = owner.sample_weight;
                s.instance_id = c.instance_id;
                s.model_id = c.model_id;
                s.medium_id = c.medium_id;
                for (int q = 0; q < 4; ++q) s.property_ids[q] = c.property_ids[q];
                pool.samples.push_back(s);
                ++accepted;
            }
            // Counts the whole batch, even if the budget was met partway: 100 samples found by
            // candidate 250 of a 400-candidate batch still record 400.
            tested += size;
        }
        if (accepted != budget)
            throw std::runtime_error(
                "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.");
        pool.candidates_tested.push_back(static_cast<std::uint32_t>(tested));
        // Owner i covers the samples from owner_offsets[i] up to, but not including,
        // owner_offsets[i + 1]. Two owners with a budget of 100 give 0, 100, 200.
        pool.owner_offsets.push_back(pool.samples.size());
    }

    if (!identity.native || identity.executor.empty())
        throw std::runtime_error("Turbid native sampling execution identity is invalid");
    TurbidSamplePoolView pool_view = make_sample_pool_view(pool);
    pool_view.contract_revision = 1;
    pool_view.non_integration_points = 0;
    // Checks the finished pool against the domain it was drawn from; the execution identity is
    // attached only after this passes.
    validate_sample_pool_owners(pool_view, view);
    pool.execution = identity;
    return pool;
}

}  // namespace vorn
