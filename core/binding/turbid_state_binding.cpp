/*
 * Translates Turbid state tokens, per-sample values and reduction results between Python objects
 * and C++ structs, and builds the state calls on those translations. A build parses the arrays
 * against the domain's sample count, adds the state to a copy of the registry and commits that
 * copy last, so an earlier failure leaves the resident states as they were. The token dict it
 * returns is what callers hand back for validation or aggregation, where it is parsed again.
 * Aggregation leaves the numeric work to two callbacks and adds to the counters only at its end.
 */
#include "core/binding/turbid_state_binding.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/binding/array_readers.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::binding {

namespace {

std::uint64_t read_u64(const DictFields& d, const char* key) { return d.get<std::uint64_t>(key); }

// Python's str only (bytes would convert).
std::string read_str(const DictFields& d, const char* key) {
    const py::object value = d.required(key, "str");
    if (!PyUnicode_Check(value.ptr())) throw py::cast_error(d.cast_message(value, key, "str"));
    return value.cast<std::string>();
}

// The token's metadata is not read but is handed back in the results that
// carry the token, so a value of the wrong kind (a NaN for "native") would be
// published as given: each present one must be what the system wrote there.
void check_token_metadata(const DictFields& d) {
    // Absent keys are accepted, so a token holding only its ids and revisions still parses; only a
    // present value of the wrong type is refused.
    for (const char* key : {"backend", "workflow", "executor"}) {
        if (!d.has(key)) continue;
        const py::object value = d.dict()[key];
        if (!PyUnicode_Check(value.ptr())) throw py::cast_error(d.cast_message(value, key, "str"));
    }
    if (d.has("native")) {
        const py::object value = d.dict()["native"];
        // An exact bool is demanded: the integer 1 equals True in Python but is refused here.
        if (!PyBool_Check(value.ptr())) throw py::cast_error(d.cast_message(value, "native", "bool"));
    }
}

}  // namespace

// Reads the keys that turbid_stage_token_dict writes, so a key renamed in one must be renamed in
// the other. The order of the reads decides which error a caller sees first when several keys are
// bad, and validation runs last, on the complete token.
TurbidStateToken parse_turbid_state_token(const py::dict& token, const char* name) {
    const DictFields d(token, name);
    TurbidStateToken t;
    t.state_id = read_u64(d, "state_id");
    t.domain_id = read_u64(d, "domain_id");
    t.stage = parse_turbid_stage(read_str(d, "stage"));
    t.workflow_revision = read_u64(d, "workflow_revision");
    t.domain_revision = read_u64(d, "domain_revision");
    t.geometry_revision = read_u64(d, "geometry_revision");
    t.transport_revision = read_u64(d, "transport_revision");
    t.property_revision = read_u64(d, "property_revision");
    t.illumination_revision = read_u64(d, "illumination_revision");
    t.microclimate_revision = read_u64(d, "microclimate_revision");
    t.sampling_revision = read_u64(d, "sampling_revision");
    t.state_revision = read_u64(d, "state_revision");
    // The one optional key among the values stored in the token: without it the struct's default
    // stays. The value passes through Python's int conversion before it is narrowed to 64 bits.
    if (d.has("scientific_fingerprint"))
        t.scientific_fingerprint = d.convert<std::uint64_t>(py::int_(d.dict()["scientific_fingerprint"]),
                                                            "scientific_fingerprint");
    check_token_metadata(d);
    validate_turbid_state_token(t);
    return t;
}

// The inverse of parse_turbid_state_token. The stage goes out as its name and comes back through
// parse_turbid_stage, while the last four entries describe the producer and have no place in
// TurbidStateToken, so the caller must supply them.
py::dict turbid_stage_token_dict(const TurbidStateToken& t, const char* backend, const char* workflow,
                                 const char* executor) {
    py::dict d;
    d["state_id"] = py::int_(t.state_id);
    d["domain_id"] = py::int_(t.domain_id);
    d["stage"] = py::str(turbid_stage_name(t.stage));
    d["workflow_revision"] = py::int_(t.workflow_revision);
    d["domain_revision"] = py::int_(t.domain_revision);
    d["geometry_revision"] = py::int_(t.geometry_revision);
    d["transport_revision"] = py::int_(t.transport_revision);
    d["property_revision"] = py::int_(t.property_revision);
    d["illumination_revision"] = py::int_(t.illumination_revision);
    d["microclimate_revision"] = py::int_(t.microclimate_revision);
    d["sampling_revision"] = py::int_(t.sampling_revision);
    d["state_revision"] = py::int_(t.state_revision);
    d["scientific_fingerprint"] = py::int_(t.scientific_fingerprint);
    d["backend"] = py::str(backend);
    d["workflow"] = py::str(workflow);
    d["executor"] = py::str(executor);
    d["native"] = py::bool_(true);
    return d;
}

// Fixes the workflow to the residency one; a caller that reports another workflow must overwrite
// that entry, as the validation shell does.
py::dict build_turbid_state_token(const TurbidStateToken& t, const char* backend, const char* executor) {
    return turbid_stage_token_dict(t, backend, "turbid_state_residency", executor);
}

// Copies the samples into a vector, so the result does not depend on the Python array's lifetime.
// The name serves only the error message, for example "sunlit." followed by the field name.
std::vector<float> read_sample_array(const py::handle& value, std::uint64_t n, const std::string& name) {
    const auto array = CArray<float>::ensure(value);
    // The order of the tests matters: a failed conversion leaves nothing to ask for dimensions,
    // and shape(0) is valid only once there is a dimension. With n = 4, shapes (3,) and (4, 1) are
    // both refused.
    if (!array || array.ndim() != 1 || static_cast<std::uint64_t>(array.shape(0)) != n)
        throw py::value_error(name + " must be a one-dimensional sample array");
    return std::vector<float>(array.data(), array.data() + n);
}

// Reads one side, sunlit or shaded. Each array is stored at the index of its field code, whatever
// the order of the dict, and keys that are not state fields are ignored.
TurbidStateBlock parse_turbid_state_block(const py::dict& side, std::uint64_t n, const std::string& side_name) {
    TurbidStateBlock block;
    // Going by code rather than by the dict's keys makes each field of the catalog mandatory; when
    // several are missing, the one with the lowest code is reported.
    for (int code = 0; code < kTurbidStateFieldCount; ++code) {
        const char* field = turbid_state_field_name(static_cast<std::uint8_t>(code));
        if (!side.contains(field)) throw py::value_error(side_name + " Turbid state is missing " + field);
        block.fields[static_cast<std::size_t>(code)] = read_sample_array(side[field], n, side_name + "." + field);
    }
    if (!side.contains("converged")) throw py::value_error(side_name + " Turbid state is missing converged");
    // Flags are bytes, not floats, so they can't go through read_sample_array; the same shape rule
    // is repeated here.
    const auto flags = CArray<std::uint8_t>::ensure(side["converged"]);
    if (!flags || flags.ndim() != 1 || static_cast<std::uint64_t>(flags.shape(0)) != n)
        throw py::value_error(side_name + ".converged must be a sample array");
    block.converged.assign(flags.data(), flags.data() + n);
    return block;
}

// The p_sun array is shared by the two sides, so it sits beside them rather than in a block. All
// arrays must have length n, which keeps index i on the same sample throughout.
TurbidStateValues parse_turbid_state_values(const py::dict& values, std::uint64_t n) {
    if (!values.contains("p_sun") || !values.contains("sunlit") || !values.contains("shaded"))
        throw py::value_error("Turbid state requires p_sun, sunlit, and shaded SoA values");
    TurbidStateValues parsed;
    parsed.p_sun = read_sample_array(values["p_sun"], n, "p_sun");
    parsed.sunlit = parse_turbid_state_block(as_dict(values["sunlit"]), n, "sunlit");
    parsed.shaded = parse_turbid_state_block(as_dict(values["shaded"]), n, "shaded");
    return parsed;
}

// Keeps the caller's order, so position f in the returned codes stands for the f-th requested
// name. An empty sequence gives an empty list.
std::vector<std::uint8_t> parse_turbid_aggregation_fields(const py::sequence& names) {
    const std::size_t count = py::len(names);
    std::vector<std::uint8_t> codes;
    codes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t code = turbid_state_field_from_name(py::object(names[i]).cast<std::string>());
        // Results are keyed by field name in a dict, so a repeated field would overwrite its own
        // entry; it is refused instead. The linear search is cheap because accepted codes are
        // distinct and the catalog is small.
        if (std::find(codes.begin(), codes.end(), code) != codes.end())
            throw py::value_error("duplicate Turbid aggregation field");
        codes.push_back(code);
    }
    return codes;
}

// Flattens the counters and the catalog values into the top level beside the list of states, which
// keeps the order of the summary.
py::dict turbid_state_residency_dict(const TurbidStateResidencySummary& summary) {
    py::list states;
    for (const TurbidStateResidencyEntry& e : summary.states) {
        py::dict item;
        item["state_id"] = py::int_(e.state_id);
        item["domain_id"] = py::int_(e.domain_id);
        item["state_revision"] = py::int_(e.state_revision);
        item["buffer_generation_id"] = py::int_(e.buffer_generation_id);
        states.append(item);
    }
    const TurbidStateCounters& c = summary.counters;
    py::dict d;
    d["states"] = states;
    d["allocation_count"] = py::int_(c.allocation_count);
    d["upload_count"] = py::int_(c.upload_count);
    d["free_count"] = py::int_(c.free_count);
    d["generation_count"] = py::int_(c.generation_count);
    d["commit_count"] = py::int_(c.commit_count);
    d["aggregate_download_count"] = py::int_(c.aggregate_download_count);
    d["sample_download_count"] = py::int_(c.sample_download_count);
    d["device_reduction_count"] = py::int_(c.device_reduction_count);
    d["state_field_catalog_snapshot_hash"] = py::int_(summary.catalog_hash);
    d["state_field_catalog_resource_count"] = py::int_(summary.catalog_entry_count);
    return d;
}

namespace {

// Builds one dict per owner group, with the moments nested under each field's name. Without
// with_p_sun the key is left out altogether rather than set to zero, so a reader can tell "not
// reported" from a value.
py::list owner_groups(const std::vector<TurbidOwnerGroup>& groups, bool with_p_sun) {
    py::list list;
    for (const TurbidOwnerGroup& g : groups) {
        py::dict fields;
        for (const TurbidFieldMoments& m : g.fields) {
            py::dict moments;
            moments["mean"] = py::float_(m.mean);
            moments["sunlit_mean"] = py::float_(m.sunlit_mean);
            moments["shaded_mean"] = py::float_(m.shaded_mean);
            moments["second_moment"] = py::float_(m.second_moment);
            moments["variance"] = py::float_(m.variance);
            fields[py::str(turbid_state_field_name(m.field))] = moments;
        }
        py::dict item;
        item["instance_id"] = py::int_(g.instance_id);
        item["model_id"] = py::int_(g.model_id);
        item["leaf_area"] = py::float_(g.leaf_area);
        item["support"] = py::int_(g.support);
        item["converged"] = py::int_(g.converged);
        if (with_p_sun) item["p_sun"] = py::float_(g.p_sun);
        item["fields"] = fields;
        list.append(item);
    }
    return list;
}

}  // namespace

py::list turbid_owner_groups_list(const std::vector<TurbidOwnerGroup>& groups) { return owner_groups(groups, true); }
// Despite its name this returns a list as well; it differs from the function above only in leaving
// out p_sun.
py::list turbid_owner_groups_dict(const std::vector<TurbidOwnerGroup>& groups) { return owner_groups(groups, false); }

// Ties the two arguments together both ways, by None and not by emptiness: "samples" with an empty
// list passes, while "components" with an empty list is refused.
void check_turbid_diagnostics(const std::string& diagnostics, const py::object& requested_sample_ids) {
    if (diagnostics != "components" && diagnostics != "samples")
        throw py::value_error("Turbid diagnostics must be 'components' or 'samples'");
    if (diagnostics == "samples" && requested_sample_ids.is_none())
        throw py::value_error("sample diagnostics require explicit requested sample IDs");
    if (diagnostics == "components" && !requested_sample_ids.is_none())
        throw py::value_error("requested sample IDs require diagnostics='samples'");
}

py::dict build_turbid_state_shell(const TurbidStateScene& scene, const TurbidStateTexts& texts,
                                  std::uint64_t domain_id, const py::dict& values) {
    // The domain is looked up before the values are read because its sample pool sets the length
    // the arrays must have. A backend text of "embree" gives the suffix "_embree".
    const TurbidDomain& domain =
        find_resident_turbid_domain(scene.domains, domain_id, "_" + std::string(texts.backend));
    TurbidStateValues parsed = parse_turbid_state_values(values, domain.sample_pool.samples.size());
    // The build works on this copy, so a throw at any point before the commit discards only local
    // data.
    TurbidStateRegistry staged = copy_turbid_state_registry(scene.states);
    const TurbidStateToken token = build_turbid_state(staged, domain, std::move(parsed));
    // The dict is made before the commit: if creating a Python object failed afterwards, the
    // caller would get an error for a state that had already become resident.
    py::dict result = build_turbid_state_token(token, texts.backend, texts.build_executor);
    // Also when the current state was reused: the commit then changes no
    // state but still counts.
    // Ctrl-C during the build is raised here, before anything is committed.
    runtime::check_interrupt();
    scene.check_injected_failure("state_packaging");
    scene.commit(staged);
    return result;
}

py::dict validate_turbid_state_token_shell(const TurbidStateScene& scene, const TurbidStateTexts& texts,
                                           const py::dict& token) {
    // The caller's token only selects the state. The reply is built from the resident state's own
    // token, so metadata in the caller's dict is not echoed.
    const TurbidState& state = find_turbid_state(scene.states, parse_turbid_state_token(token), scene.domains);
    py::dict result = build_turbid_state_token(state.token, texts.backend, texts.validation_executor);
    result["workflow"] = py::str("turbid_state_validation");
    return result;
}

// The array is read by position, so its order is part of the contract: mean, sunlit mean, shaded
// mean, second moment, variance. A reordering would compile and mislabel the values.
py::dict turbid_weighted_reduction_dict(const TurbidWeightedMoments& m, const TurbidStateTexts& texts) {
    py::dict d;
    d["mean"] = py::float_(m[0]);
    d["sunlit_mean"] = py::float_(m[1]);
    d["shaded_mean"] = py::float_(m[2]);
    d["second_moment"] = py::float_(m[3]);
    d["variance"] = py::float_(m[4]);
    d["backend"] = py::str(texts.backend);
    d["workflow"] = py::str("turbid_state_weighted_reduction_test");
    d["executor"] = py::str(texts.weighted_executor);
    d["native"] = py::bool_(true);
    return d;
}

namespace {

// Allocates a NumPy array of the matching element type and copies into it, so the array stays
// valid after the vector is gone.
template <class T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace

// Returns positions in the state's arrays and fills ids in parallel, both in request order. With
// resident ids 10, 20, 30, a request for [30, 10] gives ids {30, 10} and positions {2, 0}. An id
// requested twice appears twice.
std::vector<std::size_t> requested_turbid_sample_positions(const TurbidState& state, const py::object& requested_ids,
                                                           std::vector<std::uint64_t>& ids) {
    std::unordered_map<std::uint64_t, std::size_t> positions_by_id;
    positions_by_id.reserve(state.sample_ids.size());
    // The map replaces a scan of the resident samples for each requested id. Should an id occur
    // twice in the state, emplace keeps its first position.
    for (std::size_t i = 0; i < state.sample_ids.size(); ++i) positions_by_id.emplace(state.sample_ids[i], i);
    const py::sequence requested(requested_ids);
    const std::size_t n = py::len(requested);
    std::vector<std::size_t> positions;
    ids.clear();
    ids.reserve(n);
    positions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t id = py::object(requested[i]).cast<std::uint64_t>();
        const auto found = positions_by_id.find(id);
        // One unknown id fails the whole request. By then ids may hold the entries found so far,
        // so a caller must not use it after a throw.
        if (found == positions_by_id.end()) throw py::value_error("requested Turbid diagnostic sample ID is not resident");
        ids.push_back(id);
        positions.push_back(found->second);
    }
    return positions;
}

// The outer vectors of sunlit and shaded run parallel to fields and need an entry for each one;
// the inner vectors, like p_sun, are expected in the order of ids.
py::dict turbid_state_samples_dict(const std::vector<std::uint64_t>& ids, const std::vector<std::uint8_t>& fields,
                                   const std::vector<float>& p_sun, const std::vector<std::vector<float>>& sunlit,
                                   const std::vector<std::vector<float>>& shaded) {
    py::dict samples;
    samples["sample_id"] = to_array(ids);
    samples["p_sun"] = to_array(p_sun);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        py::dict sides;
        sides["sunlit"] = to_array(sunlit[f]);
        sides["shaded"] = to_array(shaded[f]);
        samples[py::str(turbid_state_field_name(fields[f]))] = sides;
    }
    return samples;
}

py::dict aggregate_turbid_state_shell(const py::dict& token_dict, const py::sequence& field_names,
                                      const std::string& diagnostics, const py::object& requested_sample_ids,
                                      const TurbidStateTexts& texts, TurbidStateCounters& counters,
                                      const TurbidGroupReduction& reduce, const TurbidSampleDiagnostics& samples) {
    // Runs first, so a bad combination of arguments is refused before the token is parsed or any
    // reduction starts.
    check_turbid_diagnostics(diagnostics, requested_sample_ids);
    const TurbidStateToken token = parse_turbid_state_token(token_dict);
    const std::vector<std::uint8_t> fields = parse_turbid_aggregation_fields(field_names);
    py::dict result;
    // Hands back the caller's own dict rather than a rebuilt one, which is why the parser also
    // checks metadata it does not store.
    result["state_token"] = token_dict;
    result["groups"] = turbid_owner_groups_list(reduce(token, fields));
    result["diagnostics"] = py::str(diagnostics);
    result["backend"] = py::str(texts.backend);
    result["workflow"] = py::str("turbid_state_aggregation");
    result["executor"] = py::str(texts.aggregation_executor);
    result["native"] = py::bool_(true);
    const bool with_samples = diagnostics == "samples";
    if (with_samples) result["samples"] = samples(token, fields, requested_sample_ids);
    // Counted only once everything has succeeded.
    if (with_samples) {
        // A call with samples counts here alone, although its groups were reduced too; the two
        // counters therefore add up to the number of successful calls made through this shell.
        counters.sample_download_count += 1;
    } else {
        counters.aggregate_download_count += 1;
    }
    return result;
}

}  // namespace vorn::binding
