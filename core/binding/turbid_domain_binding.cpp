/*
 * Turns Python dicts into Turbid domain descriptions and scene relation tables, runs domain builds
 * and sample extensions on them, and packs the outcome into dicts for Python. The build and
 * extension shells share one discipline: copy the scene's registry, change only that staged copy,
 * pack the result, check for an interrupt, then commit as the last fallible step. An exception at
 * any earlier point therefore leaves the scene's own registry as it was. Relation tables are
 * validated while parsed, before they reach the staged registry, and a batch checks them again
 * against its final set of domains.
 */
#include "core/binding/turbid_domain_binding.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "core/binding/array_readers.h"
#include "core/turbid/relation_coverage.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::binding {

namespace {

// All 64 bits set, 18446744073709551615, marks a part without an alias medium. Only the dict
// returned to Python translates it, to None; the parser stores whatever integer it reads.
constexpr std::uint64_t kNoAlias = ~std::uint64_t{0};

// Widening to double is exact, so Python sees the stored float and not the decimal first typed:
// 0.1f comes back as 0.10000000149011612.
py::tuple three_floats(const float (&v)[3]) { return py::make_tuple(double{v[0]}, double{v[1]}, double{v[2]}); }

void read_optional_three(const DictFields& d, const char* key, float (&field)[3]) {
    // Seeded with the field's present contents, so an absent key leaves the struct's default in
    // place.
    std::array<float, 3> values{field[0], field[1], field[2]};
    read_optional_numbers(d, key, values);
    // Copied back only after the read has returned; a throw above leaves the field untouched.
    for (int k = 0; k < 3; ++k) field[k] = values[k];
}

// Parses and installs a relations object into the staged registry.
void install_relations(TurbidDomainRegistry& staged, const py::handle& relations) {
    // Parsing ends with validation, so a malformed table throws here before the staged registry is
    // changed.
    TurbidSceneRelations table = parse_turbid_scene_relations(as_dict(relations));
    install_turbid_scene_relations(staged, table);
}

// A part names the scene instance of its hull; one past the scene's
// instances would leave a committed table that every stage refuses.
void check_relation_instances(const TurbidSceneRelations& table, std::size_t instances) {
    // A count of 0 turns the check off; it does not refuse every part.
    if (instances == 0) return;
    for (std::size_t k = 0; k < table.parts.size(); ++k) {
        const std::int32_t instance = table.parts[k].backend_instance_id;
        // The cast makes one comparison cover both ends: a negative id becomes a huge unsigned
        // value. With 4 instances, 3 passes while 4 and -1 are refused.
        if (static_cast<std::size_t>(instance) < instances) continue;
        throw std::invalid_argument("invalid Turbid scene part ownership or identity: parts[" + std::to_string(k) +
                                    "].backend_instance_id = " + std::to_string(instance) +
                                    " names no instance of the scene (" + std::to_string(instances) +
                                    " instances)");
    }
}

}  // namespace

// Shared by the single and batch builds. The sampling config is parsed first because its seed and
// budget are inputs to the description parser.
TurbidDescription parse_turbid_domain_request(const py::dict& request, const py::dict& config) {
    const TurbidSampling sampling = parse_turbid_sampling(config);
    const std::string quality = read_required<std::string>(DictFields(config, "Turbid sampling config"), "quality");
    // The budget is widened to 64 bits before the multiplication: 4194304 * 1024 is 4294967296,
    // which no longer fits in 32 bits.
    TurbidDescription description = parse_turbid_descriptions(request, quality, sampling.seed, sampling.sample_budget,
                                                               std::uint64_t{sampling.sample_budget} * 1024u);
    description.sampling = sampling;
    // Key 0 means that no key was given, so an explicit 0 is treated the same way. The replacement
    // is derived from the components, which must already be parsed.
    if (description.domain_key == 0)
        description.domain_key =
            turbid_private_domain_key(description.components.data(), description.components.size());
    return description;
}

// Reads scalars, owners, parts and then the three arrays into a local table that is returned only
// once it validates as a whole. A caller never receives a partly filled table.
TurbidSceneRelations parse_turbid_scene_relations(const py::dict& relations) {
    const DictFields d(relations, "Turbid scene relations");
    d.only({"contract_revision", "relation_revision", "owners", "parts", "overlaps", "vertices", "triangles"});
    TurbidSceneRelations table;
    table.contract_revision = read_required<std::uint32_t>(d, "contract_revision");
    table.relation_revision = read_required<std::uint64_t>(d, "relation_revision");
    for (const py::handle item : d.get<py::sequence>("owners")) {
        // The owner is appended at the end of the loop body, so the current size is the index of
        // the item being read and error labels point at the right entry.
        const DictFields o(py::reinterpret_borrow<py::object>(item).cast<py::dict>(),
                           "Turbid scene relations owners[" + std::to_string(table.owners.size()) + "]");
        o.only({"owner_id", "instance_id", "model_id", "medium_id", "domain_key"});
        TurbidSceneOwner owner;
        owner.owner_id = read_required<std::uint64_t>(o, "owner_id");
        owner.instance_id = read_required<std::uint64_t>(o, "instance_id");
        owner.model_id = read_required<std::uint64_t>(o, "model_id");
        owner.medium_id = read_required<std::uint64_t>(o, "medium_id");
        owner.domain_key = read_required<std::uint64_t>(o, "domain_key");
        table.owners.push_back(owner);
    }
    for (const py::handle item : d.get<py::sequence>("parts")) {
        const DictFields p(py::reinterpret_borrow<py::object>(item).cast<py::dict>(),
                           "Turbid scene relations parts[" + std::to_string(table.parts.size()) + "]");
        // Shift and bounds are optional below, so without this key check a misspelt one would
        // silently fall back to its default.
        p.only({"part_id", "owner_id", "medium_id", "alias_medium_id", "domain_key", "backend_instance_id", "shift",
                "bounds_min", "bounds_max", "volume", "vertex_offset", "vertex_count", "triangle_offset",
                "triangle_count"});
        TurbidScenePart part;
        part.part_id = read_required<std::uint64_t>(p, "part_id");
        part.owner_id = read_required<std::uint64_t>(p, "owner_id");
        part.medium_id = read_required<std::uint64_t>(p, "medium_id");
        // Required even for a part without an alias, which must carry the all-ones value.
        part.alias_medium_id = read_required<std::uint64_t>(p, "alias_medium_id");
        part.domain_key = read_required<std::uint64_t>(p, "domain_key");
        // Signed, so a negative id can be read here; the batch build compares it with the scene's
        // instance count later.
        part.backend_instance_id = read_required<std::int32_t>(p, "backend_instance_id");
        read_optional_three(p, "shift", part.shift);
        read_optional_three(p, "bounds_min", part.bounds_min);
        read_optional_three(p, "bounds_max", part.bounds_max);
        part.volume = read_required<double>(p, "volume");
        part.vertex_offset = read_required<std::uint64_t>(p, "vertex_offset");
        part.vertex_count = read_required<std::uint64_t>(p, "vertex_count");
        part.triangle_offset = read_required<std::uint64_t>(p, "triangle_offset");
        part.triangle_count = read_required<std::uint64_t>(p, "triangle_count");
        table.parts.push_back(part);
    }
    // ensure() returns an empty handle instead of throwing when conversion fails, so each array is
    // tested for that before its dimensions are read.
    const auto overlaps = CArray<std::uint64_t>::ensure(d.required("overlaps", "array of uint64 [n, 2]"));
    const auto vertices = CArray<float>::ensure(d.required("vertices", "array of float32 [n, 3]"));
    const auto triangles = CArray<std::uint32_t>::ensure(d.required("triangles", "array of uint32 [n, 3]"));
    // Having no overlaps still takes an array of shape [0, 2]; a plain empty list converts to one
    // dimension and is refused.
    if (!overlaps || overlaps.ndim() != 2 || overlaps.shape(1) != 2)
        throw py::value_error("Turbid global overlaps must have [n,2] shape");
    if (!vertices || vertices.ndim() != 2 || vertices.shape(1) != 3 || !triangles || triangles.ndim() != 2 ||
        triangles.shape(1) != 3)
        throw py::value_error("Turbid scene relation geometry must have [n,3] shapes");
    for (py::ssize_t r = 0; r < overlaps.shape(0); ++r) table.overlaps.emplace_back(overlaps.at(r, 0), overlaps.at(r, 1));
    // size() counts elements, not rows: 4 vertices give 12 floats, stored flat row by row. The
    // copy frees the table from the lifetime of the Python arrays.
    table.vertices.assign(vertices.data(), vertices.data() + vertices.size());
    table.triangles.assign(triangles.data(), triangles.data() + triangles.size());
    // Runs last because it needs owners, parts, overlaps and geometry together.
    validate_turbid_scene_relations(table);
    return table;
}

// A summary for inspection, not an inverse of the parser: the contract revision, the offsets and
// the vertex and triangle data are left out, so the result cannot be fed back as relations.
py::dict turbid_scene_relations_dict(const TurbidSceneRelations& table) {
    py::dict d;
    d["relation_revision"] = py::int_(table.relation_revision);
    py::list owners, parts, overlaps;
    for (const TurbidSceneOwner& o : table.owners) {
        py::dict item;
        item["owner_id"] = py::int_(o.owner_id);
        item["instance_id"] = py::int_(o.instance_id);
        item["model_id"] = py::int_(o.model_id);
        item["medium_id"] = py::int_(o.medium_id);
        item["domain_key"] = py::int_(o.domain_key);
        owners.append(item);
    }
    for (const TurbidScenePart& p : table.parts) {
        py::dict item;
        item["part_id"] = py::int_(p.part_id);
        item["owner_id"] = py::int_(p.owner_id);
        item["medium_id"] = py::int_(p.medium_id);
        // Both branches need a common type, hence the explicit py::object around None.
        item["alias_medium_id"] = p.alias_medium_id == kNoAlias ? py::object(py::none()) : py::int_(p.alias_medium_id);
        item["domain_key"] = py::int_(p.domain_key);
        item["backend_instance_id"] = py::int_(p.backend_instance_id);
        item["shift"] = three_floats(p.shift);
        item["bounds_min"] = three_floats(p.bounds_min);
        item["bounds_max"] = three_floats(p.bounds_max);
        item["volume"] = py::float_(p.volume);
        item["vertex_count"] = py::int_(p.vertex_count);
        item["triangle_count"] = py::int_(p.triangle_count);
        parts.append(item);
    }
    for (const auto& pair : table.overlaps) overlaps.append(py::make_tuple(py::int_(pair.first), py::int_(pair.second)));
    d["owners"] = owners;
    d["parts"] = parts;
    d["overlaps"] = overlaps;
    return d;
}

// The common return format of every build and extension. Numbers come from the revision snapshot,
// while backend, executor and residency are texts supplied by the calling module.
py::dict turbid_domain_lifecycle_dict(const TurbidDomainRevisions& r, const TurbidDomainTexts& texts) {
    py::dict d;
    d["domain_key"] = py::int_(r.domain_key);
    d["domain_id"] = py::int_(r.domain_id);
    d["domain_revision"] = py::int_(r.domain_revision);
    d["geometry_revision"] = py::int_(r.geometry_revision);
    d["transport_revision"] = py::int_(r.transport_revision);
    d["property_revision"] = py::int_(r.property_revision);
    d["illumination_revision"] = py::int_(r.illumination_revision);
    d["microclimate_revision"] = py::int_(r.microclimate_revision);
    d["sampling_revision"] = py::int_(r.sampling_revision);
    d["requested_sample_budget"] = py::int_(r.requested_sample_budget);
    d["resident_sample_budget"] = py::int_(r.resident_sample_budget);
    d["owner_count"] = py::int_(r.owner_count);
    d["sample_count"] = py::int_(r.sample_count);
    d["build_count"] = py::int_(r.build_count);
    d["extension_count"] = py::int_(r.extension_count);
    d["resident_revision"] = py::int_(r.resident_revision);
    d["backend"] = texts.backend;
    // The same for a build and an extension, so it cannot tell the two apart.
    d["workflow"] = "_turbid_domain_lifecycle";
    d["executor"] = texts.executor;
    d["native"] = py::bool_(r.native);
    d["residency"] = texts.residency;
    return d;
}

// Builds one domain beside those already resident: unlike the batch build it prunes nothing and
// takes no scene relations.
py::dict build_turbid_domain_shell(const TurbidDomainScene& scene, const TurbidDomainTexts& texts,
                                   const TurbidDomainSampler& sampler, const py::dict& request,
                                   const py::dict& config) {
    TurbidDomainRegistry staged = scene.registry;
    const TurbidDescription description = parse_turbid_domain_request(request, config);
    const TurbidDomainRevisions snapshot = build_turbid_domain(staged, description.view(), sampler);
    // Packed before the commit, so a failure while creating Python objects cannot follow a change
    // to the scene.
    py::dict result = turbid_domain_lifecycle_dict(snapshot, texts);
    // Ctrl-C during the build is raised here, before anything is committed.
    runtime::check_interrupt();
    scene.check_injected_failure("packaging");
    // Passes the ids of the whole staged registry, so domains outside this request stay in the
    // committed set.
    scene.commit(staged, turbid_domain_ids(staged));
    return result;
}

// Needs only a sampling config, since the domain is already resident; no request is parsed.
py::dict extend_turbid_samples_shell(const TurbidDomainScene& scene, const TurbidDomainTexts& texts,
                                     const TurbidDomainSampler& sampler, std::uint64_t domain_id,
                                     const py::dict& config) {
    // The returned value is dropped: the lookup serves as a check on the live registry, made
    // before the copy and the config parsing.
    find_resident_turbid_domain(scene.registry, domain_id, "_" + std::string(texts.backend));
    TurbidDomainRegistry staged = scene.registry;
    const TurbidSampling sampling = parse_turbid_sampling(config);
    const TurbidDomainRevisions snapshot = extend_turbid_samples(staged, domain_id, sampling, sampler);
    py::dict result = turbid_domain_lifecycle_dict(snapshot, texts);
    // Ctrl-C during the build is raised here, before anything is committed.
    runtime::check_interrupt();
    scene.check_injected_failure("packaging");
    scene.commit(staged, turbid_domain_ids(staged));
    return result;
}

// All or nothing: every item is built into one staged registry and a single commit publishes them,
// so a failure in the last item also discards the earlier ones. Results follow the order of the
// descriptions.
py::list build_turbid_domains_shell(const TurbidDomainScene& scene, const TurbidDomainTexts& texts,
                                    const TurbidDomainSampler& sampler, const py::sequence& descriptions,
                                    const py::object& scene_relations) {
    TurbidDomainRegistry staged = scene.registry;
    std::vector<TurbidDomainRevisions> snapshots;
    std::vector<std::uint64_t> ids;
    snapshots.reserve(descriptions.size());
    ids.reserve(descriptions.size());
    // Set by the argument or by an item, whichever supplies relations first. A later item that has
    // the key is refused, even if its value is None.
    bool relations_supplied = false;
    if (!scene_relations.is_none()) {
        install_relations(staged, scene_relations);
        relations_supplied = true;
    }
    for (const py::handle entry : descriptions) {
        // reinterpret_borrow below does no type check of its own.
        if (!py::isinstance<py::dict>(entry))
            throw py::type_error("Turbid batch item must be a dict, not " +
                                 std::string(py::str(py::type::handle_of(entry).attr("__name__"))));
        const auto item = py::reinterpret_borrow<py::dict>(entry);
        // ids grows once per finished item, so its size is the index of the current one.
        refuse_unknown_keys(item, {"request", "config", "scene_relations"},
                            "Turbid batch item " + std::to_string(ids.size()));
        if (item.contains("scene_relations")) {
            if (relations_supplied) throw py::value_error("Turbid scene relations must be supplied once per batch");
            // May run after earlier items were built, so checks that relate the table to the
            // domains wait until the loop is over.
            install_relations(staged, item["scene_relations"]);
            relations_supplied = true;
        }
        const py::dict config = as_dict(item["config"]);
        const py::dict request = as_dict(item["request"]);
        const TurbidDescription description = parse_turbid_domain_request(request, config);
        // Each build sees the domains staged by the items before it.
        snapshots.push_back(build_turbid_domain(staged, description.view(), sampler));
        ids.push_back(snapshots.back().domain_id);
    }
    // Refused here, before the backend's commit or any of its stages runs.
    check_distinct_turbid_domain_ids(ids);
    // The batch defines the complete set of domains: with 1, 2 and 3 resident, a batch yielding 2
    // and 4 leaves 2 and 4. This precedes the relation steps so that they see only the final set.
    prune_turbid_domains(staged, ids);
    // Relations carried over from the live registry are kept; synthesis happens only when there
    // are no owners at all. Either way the table must then pass the coverage check.
    if (!relations_supplied && staged.relations.owners.empty()) synthesize_turbid_relations(staged);
    check_domain_relation_coverage(staged);
    // Applies to relations given in this call; carried-over or synthesized ones skip it.
    if (relations_supplied) check_relation_instances(staged.relations, scene.instance_count);
    py::list result;
    for (const TurbidDomainRevisions& s : snapshots) result.append(turbid_domain_lifecycle_dict(s, texts));
    // Ctrl-C during the build is raised here, before anything is committed.
    runtime::check_interrupt();
    scene.check_injected_failure("packaging");
    scene.commit(staged, ids);
    return result;
}

// Lists the resident domains individually, while the counters are totals for the whole summary and
// cannot be split by domain.
py::dict turbid_domain_residency_dict(const TurbidDomainResidencySummary& summary) {
    py::list domains;
    for (const ResidentDomainEntry& e : summary.domains) {
        py::dict item;
        item["domain_id"] = py::int_(e.domain_id);
        item["resident_revision"] = py::int_(e.resident_revision);
        item["buffer_generation_id"] = py::int_(e.buffer_generation_id);
        domains.append(item);
    }
    py::dict counters;
    counters["allocation_count"] = py::int_(summary.counters.allocation_count);
    counters["upload_count"] = py::int_(summary.counters.upload_count);
    counters["free_count"] = py::int_(summary.counters.free_count);
    counters["generation_count"] = py::int_(summary.counters.generation_count);
    counters["commit_count"] = py::int_(summary.counters.commit_count);
    py::dict result;
    result["domains"] = domains;
    result["counters"] = counters;
    return result;
}

}  // namespace vorn::binding
