/*
 * Turns Python tokens, dicts and arrays into field builds, thermal and SIF sources and point
 * lookups, and packs the answers back into dicts. The three build shells share one path: check the
 * input, change a copy of the scene's field registry, pack the result from that copy, look for
 * Ctrl-C and an armed failure, then commit. An exception anywhere on that path skips the commit.
 * The dict a build returns is flat and holds the full field token, so it can be handed back as the
 * token of a later lookup. Lookups stage and commit nothing: they run the module's point function
 * once per row.
 */
#include "core/binding/turbid_field_binding.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/binding/results.h"
#include "core/binding/turbid_state_binding.h"
#include "core/turbid/field_build.h"
#include "core/turbid/field_source.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::binding {

namespace {

// The keys of a state token as they lie flat in a field token dict. package_turbid_field_result
// writes each of them and parse_turbid_field_token reads each back, so a key added here but not
// there would make a freshly returned token unreadable.
constexpr const char* kStateKeys[] = {
    "state_id",          "domain_id",          "stage",
    "workflow_revision", "domain_revision",    "geometry_revision",
    "transport_revision", "property_revision", "illumination_revision",
    "microclimate_revision", "sampling_revision", "state_revision",
    "scientific_fingerprint",
};

std::uint64_t read_u64(const DictFields& d, const char* key) { return d.get<std::uint64_t>(key); }

// A new one-dimensional array holding `values`.
template <class T>
py::array_t<T> to_array(std::vector<T> values) {
    // Read before the move: once the vector has been moved from, its size no longer tells the
    // length of the data.
    const auto n = static_cast<py::ssize_t>(values.size());
    return adopt_array(std::move(values), {n});
}

py::tuple triple(const float v[3]) { return py::make_tuple(v[0], v[1], v[2]); }

// A one-dimensional spectral argument as a vector, checked.
std::vector<float> spectral_argument(const CArray<float>& array, const std::string& name, bool unit_interval) {
    // A zero-dimensional array is refused too, so a single value has to come as an array of one
    // element.
    if (array.ndim() != 1 || array.size() == 0)
        throw py::value_error(name + " must be a non-empty one-dimensional array");
    // A copy, so the vector can later be moved into a source without tying it to the caller's
    // NumPy buffer.
    std::vector<float> values(array.data(), array.data() + array.size());
    check_spectral_array(values, name, unit_interval);
    return values;
}

// Re-reads the built field from the staged registry like a token lookup.
const TurbidField& resolve_staged(const TurbidFieldScene& scene, const TurbidFieldRegistry& staged,
                                  std::uint64_t field_id) {
    // Starts from the id because attaching a source raises the revision, which leaves the token
    // returned by the build out of date. The second lookup then checks the current token against
    // the domains and states. The reference belongs to `staged`, so callers read what they need
    // from it before they commit.
    const TurbidField& field = find_turbid_field_by_id(staged, field_id);
    return find_turbid_field(staged, field.token, scene.domains, scene.states);
}

// The field a source is attached to. A source raises the field's revision,
// so on a module that assembles on the device a field kept from an earlier
// build goes back to the device with it.
TurbidFieldToken build_source_field(const TurbidFieldScene& scene, TurbidFieldRegistry& staged,
                                    const TurbidStateToken& token, const TurbidFieldChannels& channels,
                                    std::uint64_t memory_budget) {
    const TurbidFieldToken built =
        build_turbid_field(staged, scene.domains, scene.states, token, channels, memory_budget, scene.device_topology);
    // Skipped when the scene has no device topology. It runs before the caller attaches the
    // source, which finds the field by the id returned here.
    if (scene.device_topology != nullptr)
        leave_turbid_field_topology_to_device(find_turbid_field_by_id(staged, built.field_id), scene.device_topology);
    return built;
}

}  // namespace

// Reverses package_turbid_field_result. Keys it does not ask for, such as "backend" or "workflow",
// are left alone, which lets a whole build result serve as the token.
TurbidFieldToken parse_turbid_field_token(const py::dict& token) {
    const DictFields d(token, "Turbid field token");
    TurbidFieldToken t;
    t.field_id = read_u64(d, "field_id");
    t.domain_id = read_u64(d, "domain_id");
    t.field_revision = read_u64(d, "field_revision");
    py::dict state;
    // Gathers the state's keys into a dict of their own so that the state token parser can read
    // them. "domain_id" is used twice, for the field and for its state. Comparing with a
    // std::string compares the text; two char pointers would compare addresses.
    for (const char* key : kStateKeys) state[key] = d.required(key, key == std::string("stage") ? "str" : "int >= 0");
    t.state_token = parse_turbid_state_token(state, "Turbid field token");
    return t;
}

TurbidFieldChannels parse_turbid_field_channels(const py::dict& d) {
    // Reports a missing channel as a ValueError that names the key, before any value is read or
    // converted.
    for (const char* key : {"source", "direct", "diffuse"}) {
        if (!d.contains(key)) throw py::value_error(std::string("Turbid field channels are missing ") + key);
    }
    const DictFields fields(d, "Turbid field channels");
    TurbidFieldChannels c;
    // Each channel takes any state field name the converter accepts, and nothing here stops two
    // channels from naming the same one; the thermal source itself uses temperature for all three.
    c.source = turbid_state_field_from_name(fields.get<std::string>("source"));
    c.direct = turbid_state_field_from_name(fields.get<std::string>("direct"));
    c.diffuse = turbid_state_field_from_name(fields.get<std::string>("diffuse"));
    return c;
}

// Writes the field's own ids and the state token side by side in one flat dict. Both have a domain
// id; the one written is the field's.
py::dict package_turbid_field_result(const TurbidFieldToken& token, const TurbidFieldTexts& texts,
                                     const char* executor) {
    const TurbidStateToken& s = token.state_token;
    py::dict d;
    d["field_id"] = py::int_(token.field_id);
    d["domain_id"] = py::int_(token.domain_id);
    d["field_revision"] = py::int_(token.field_revision);
    d["state_id"] = py::int_(s.state_id);
    d["stage"] = py::str(turbid_stage_name(s.stage));
    d["workflow_revision"] = py::int_(s.workflow_revision);
    d["domain_revision"] = py::int_(s.domain_revision);
    d["geometry_revision"] = py::int_(s.geometry_revision);
    d["transport_revision"] = py::int_(s.transport_revision);
    d["property_revision"] = py::int_(s.property_revision);
    d["illumination_revision"] = py::int_(s.illumination_revision);
    d["microclimate_revision"] = py::int_(s.microclimate_revision);
    d["sampling_revision"] = py::int_(s.sampling_revision);
    d["state_revision"] = py::int_(s.state_revision);
    d["scientific_fingerprint"] = py::int_(s.scientific_fingerprint);
    // Constants, not read from the field: 4 theta by 8 phi bins, 32 orientations in all.
    d["orientation_theta_bins"] = py::int_(4);
    d["orientation_phi_bins"] = py::int_(8);
    d["backend"] = py::str(texts.backend);
    // The value for a plain field build; the thermal and SIF shells overwrite it with their own
    // name after this returns.
    d["workflow"] = py::str("turbid_field_assembly");
    // The prefix must bring its own separator: "embree.cpp." and "turbid_field" give
    // "embree.cpp.turbid_field".
    d["executor"] = py::str(std::string(texts.executor_prefix) + executor);
    d["native"] = py::bool_(true);
    return d;
}

namespace {

// Shared by the residency and debug dicts so that their counter keys agree. The numbers come from
// the residency summary, so in the debug dict of one field they are not that field's own counts.
void put_counters(py::dict& d, const TurbidFieldCounters& c) {
    d["allocation_count"] = py::int_(c.allocation_count);
    d["upload_count"] = py::int_(c.upload_count);
    d["free_count"] = py::int_(c.free_count);
    d["generation_count"] = py::int_(c.generation_count);
    d["commit_count"] = py::int_(c.commit_count);
    d["device_assembly_count"] = py::int_(c.device_assembly_count);
    d["device_lookup_count"] = py::int_(c.device_lookup_count);
}

}  // namespace

py::dict turbid_field_residency_dict(const TurbidFieldResidencySummary& summary) {
    py::list fields;
    for (const TurbidFieldResidencyEntry& e : summary.fields) {
        py::dict item;
        item["field_id"] = py::int_(e.field_id);
        item["domain_id"] = py::int_(e.domain_id);
        item["field_revision"] = py::int_(e.field_revision);
        item["buffer_generation_id"] = py::int_(e.buffer_generation_id);
        fields.append(item);
    }
    py::dict d;
    d["fields"] = fields;
    put_counters(d, summary.counters);
    return d;
}

// Lays the cells out as parallel arrays: entry c of the Morton code, parent, depth and sample
// count arrays describes cell c, and a parent index points into the same order.
py::dict turbid_field_debug_dict(const TurbidField& field, const TurbidFieldResidencySummary& summary) {
    const std::size_t n = field.cells.size();
    std::vector<std::uint64_t> morton(n);
    std::vector<std::uint32_t> parent(n), depth(n), samples(n);
    for (std::size_t c = 0; c < n; ++c) {
        const TurbidFieldCell& cell = field.cells[c];
        morton[c] = cell.morton_code;
        parent[c] = static_cast<std::uint32_t>(cell.parent_index);  // a root's -1 reads as 4294967295
        depth[c] = cell.depth;
        samples[c] = cell.sample_count;
    }
    // Stays 0 when the summary has no entry for this field.
    std::uint64_t generation = 0;
    for (const TurbidFieldResidencyEntry& e : summary.fields) {
        if (e.field_id == field.token.field_id) generation = e.buffer_generation_id;
    }
    const TurbidFieldDeviceCounts& dc = field.device_counts;
    py::dict d;
    d["cell_count"] = py::int_(n);
    d["morton_code"] = to_array(std::move(morton));
    d["parent_index"] = to_array(std::move(parent));
    d["depth"] = to_array(std::move(depth));
    d["sample_count"] = to_array(std::move(samples));
    // The field is const and to_array takes its vector by value, so Python gets a copy and cannot
    // write into the registry.
    d["owner_cell_offsets"] = to_array(field.owner_cell_offsets);
    d["max_leaf_samples"] = py::int_(field.max_leaf_samples);
    d["ancestor_fallback_count"] = py::int_(field.ancestor_fallback_count);
    d["integrated_source"] = py::float_(field.integrated_source);
    d["resident_bytes"] = py::int_(field.resident_bytes);
    d["minimum_resident_bytes"] = py::int_(field.minimum_resident_bytes);
    d["fallback_probe_position"] = triple(field.fallback_probe_position);
    d["fallback_probe_normal"] = triple(field.fallback_probe_normal);
    put_counters(d, summary.counters);
    d["topology_source"] = py::str(field.topology_source);
    d["host_plan_cell_count"] = py::int_(dc.host_plan_cell_count);
    d["device_key_generation_count"] = py::int_(dc.key_generation_count);
    d["device_sort_count"] = py::int_(dc.sort_count);
    d["device_split_count"] = py::int_(dc.split_count);
    d["device_classify_invocation_count"] = py::int_(dc.classify_invocation_count);
    d["device_scan_invocation_count"] = py::int_(dc.scan_invocation_count);
    d["device_fill_invocation_count"] = py::int_(dc.fill_invocation_count);
    // A source_kind of 0 counts as no source: the band count is then 0 and both spectral arrays
    // are empty, whatever the field's vectors hold.
    const bool resident = field.source_kind != 0;
    d["spectral_band_count"] = py::int_(resident ? field.wavelengths.size() : 0);
    d["spectral_source_front"] = to_array(resident ? field.spectral_source_front : std::vector<float>{});
    d["spectral_source_back"] = to_array(resident ? field.spectral_source_back : std::vector<float>{});
    d["spectral_source_resident"] = py::bool_(resident);
    d["device_spectral_source_required"] = py::bool_(field.device_spectral_source_required);
    d["buffer_generation_id"] = py::int_(generation);
    return d;
}

py::dict build_turbid_field_shell(const TurbidFieldScene& scene, const TurbidFieldTexts& texts,
                                  const py::dict& state_token, const py::dict& channels, std::uint64_t memory_budget) {
    const TurbidStateToken token = parse_turbid_state_token(state_token);
    // The build changes this copy; the scene's own registry is replaced only through commit.
    TurbidFieldRegistry staged = scene.fields;
    const TurbidFieldChannels parsed = parse_turbid_field_channels(channels);
    const TurbidFieldToken built =
        build_turbid_field(staged, scene.domains, scene.states, token, parsed, memory_budget, scene.device_topology);
    // Packed before the commit, so a failure while making Python objects cannot leave a committed
    // field whose token the caller never received.
    py::dict result = package_turbid_field_result(built, texts, "turbid_field");
    // Ctrl-C during the build is raised here, before anything is committed.
    runtime::check_interrupt();
    // The last step that can stop the build before the commit. The stage name is what an armed
    // test failure is matched against, and it differs in each of the three build shells.
    scene.check_injected_failure("field_packaging");
    scene.commit(staged);
    return result;
}

py::dict build_turbid_thermal_source_shell(const TurbidFieldScene& scene, const TurbidFieldTexts& texts,
                                           const py::dict& state_token, const CArray<float>& wavelengths,
                                           const CArray<float>& emissivity, std::uint64_t memory_budget) {
    const TurbidStateToken token = parse_turbid_state_token(state_token);
    // Tested before the arrays are read and the registry is copied, so a token of the wrong stage
    // costs no build.
    if (token.stage != static_cast<std::uint8_t>(TurbidStage::static_physiology) &&
        token.stage != static_cast<std::uint8_t>(TurbidStage::energy_balance)) {
        throw py::value_error(
            "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token");
    }
    std::vector<float> wl = spectral_argument(wavelengths, "thermal wavelengths", false);
    std::vector<float> e = spectral_argument(emissivity, "thermal emissivity", true);
    // With 5 wavelengths, 1 or 5 emissivities pass and 2 are refused. The single value must still
    // be a one-element array, as spectral_argument accepts no other form.
    if (e.size() != 1 && e.size() != wl.size())
        throw py::value_error("thermal emissivity must be scalar or match wavelength count");

    TurbidFieldRegistry staged = scene.fields;
    const std::uint8_t temperature = static_cast<std::uint8_t>(TurbidStateField::temperature);
    // Temperature fills all three channels, so a lookup on this field reads temperature whichever
    // kind it asks for.
    const TurbidFieldToken built = build_source_field(scene, staged, token, {temperature, temperature, temperature},
                                                      memory_budget);
    attach_turbid_thermal_source(staged, built.field_id, scene.domains, scene.states, std::move(wl), std::move(e));
    // From here on the shell uses field.token, not `built`, whose revision predates the source.
    // The spectra are also read from the field, since `wl` and `e` have been moved away.
    const TurbidField& field = resolve_staged(scene, staged, built.field_id);
    py::dict result = package_turbid_field_result(field.token, texts, "turbid_thermal_source");
    result["workflow"] = py::str("turbid_thermal_source");
    result["state_token"] = state_token;
    result["wavelengths"] = to_array(field.wavelengths);
    result["emissivity"] = to_array(field.emissivity);
    // Ctrl-C during the build is raised here, before anything is committed.
    runtime::check_interrupt();
    scene.check_injected_failure("thermal_source_packaging");
    scene.commit(staged);
    return result;
}

py::dict build_turbid_sif_source_shell(const TurbidFieldScene& scene, const TurbidFieldTexts& texts,
                                       const py::dict& state_token, const CArray<float>& emission_wavelengths,
                                       const CArray<float>& excitation_wavelengths, const CArray<float>& first_matrix,
                                       const CArray<float>& second_matrix, float static_yield_override,
                                       std::uint64_t memory_budget) {
    const TurbidStateToken token = parse_turbid_state_token(state_token);
    if (token.stage != static_cast<std::uint8_t>(TurbidStage::static_physiology))
        throw py::value_error("Turbid SIF source requires a static physiology state token");
    TurbidSifInputs inputs;
    inputs.emission_wavelengths = spectral_argument(emission_wavelengths, "SIF emission wavelengths", false);
    inputs.excitation_wavelengths = spectral_argument(excitation_wavelengths, "SIF excitation wavelengths", false);
    // Rows follow emission and columns follow excitation: 3 emission and 5 excitation wavelengths
    // need two matrices of shape (3, 5), 15 values each.
    const py::ssize_t rows = static_cast<py::ssize_t>(inputs.emission_wavelengths.size());
    const py::ssize_t columns = static_cast<py::ssize_t>(inputs.excitation_wavelengths.size());
    for (const CArray<float>* m : {&first_matrix, &second_matrix}) {
        // The dimension count is tested first because asking a one-dimensional array for shape(1)
        // throws an error of its own.
        if (m->ndim() != 2 || m->shape(0) != rows || m->shape(1) != columns)
            throw py::value_error("SIF matrices must have shape [emission, excitation]");
    }
    for (const CArray<float>* m : {&first_matrix, &second_matrix}) {
        for (py::ssize_t i = 0; i < m->size(); ++i) {
            const float x = m->data()[i];
            // The finite test is needed beside the sign test: NaN < 0 is false, so NaN would
            // otherwise pass.
            if (!std::isfinite(x) || x < 0) throw py::value_error("SIF matrices must be finite and non-negative");
        }
    }
    if (!std::isfinite(static_yield_override) ||
        !(static_yield_override == -1.0f || (static_yield_override >= 0.0f && static_yield_override <= 1.0f))) {
        throw py::value_error("static SIF yield override must be -1 or in [0, 1]");
    }
    // Stored flat, with the shape kept only by the two wavelength counts: with 5 excitation
    // wavelengths, row 2, column 1 is element 2 * 5 + 1 = 11.
    inputs.first_matrix.assign(first_matrix.data(), first_matrix.data() + first_matrix.size());
    inputs.second_matrix.assign(second_matrix.data(), second_matrix.data() + second_matrix.size());
    inputs.static_yield_override = static_yield_override;

    TurbidFieldRegistry staged = scene.fields;
    // phi_f goes in the first channel and apar in the other two, so the state must be able to
    // supply both fields.
    const TurbidFieldChannels channels{static_cast<std::uint8_t>(TurbidStateField::phi_f),
                                       static_cast<std::uint8_t>(TurbidStateField::apar),
                                       static_cast<std::uint8_t>(TurbidStateField::apar)};
    const TurbidFieldToken built = build_source_field(scene, staged, token, channels, memory_budget);
    attach_turbid_sif_source(staged, built.field_id, scene.domains, scene.states, std::move(inputs));
    const TurbidField& field = resolve_staged(scene, staged, built.field_id);
    py::dict result = package_turbid_field_result(field.token, texts, "turbid_sif_source");
    result["workflow"] = py::str("turbid_sif_source");
    result["state_token"] = state_token;
    // A field has one `wavelengths` vector for either kind of source; for SIF it holds the
    // emission wavelengths, and the excitation ones have their own.
    result["emission_wavelengths"] = to_array(field.wavelengths);
    result["excitation_wavelengths"] = to_array(field.excitation_wavelengths);
    result["static_yield_override"] = py::float_(static_cast<double>(field.static_yield_override));
    // Ctrl-C during the build is raised here, before anything is committed.
    runtime::check_interrupt();
    scene.check_injected_failure("sif_source_packaging");
    scene.commit(staged);
    return result;
}

namespace {

// ensure gives a null array when the conversion fails, instead of throwing, so that case joins the
// wrong shapes under one ValueError. With no queries, n is 0 and an empty array is accepted.
CArray<std::uint64_t> selector_array(const py::object& value, py::ssize_t n) {
    CArray<std::uint64_t> array = CArray<std::uint64_t>::ensure(value);
    if (!array || array.ndim() != 1 || array.shape(0) != n)
        throw py::value_error("Turbid field lookup selector arrays must match query count");
    return array;
}

}  // namespace

py::dict lookup_turbid_field_shell(const TurbidFieldTexts& texts, const TurbidFieldPointLookup& lookup,
                                   const py::dict& token, const CArray<float>& positions, const CArray<float>& normals,
                                   const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
                                   const py::object& resolved_alias_medium_ids) {
    // The dimension tests come first so that shape(1) is never asked of a one-dimensional array. N
    // may be 0, which yields empty result arrays.
    if (positions.ndim() != 2 || normals.ndim() != 2 || positions.shape(1) != 3 || normals.shape(1) != 3 ||
        positions.shape(0) != normals.shape(0)) {
        throw py::value_error("Turbid field lookup positions/normals must be matching [N,3] arrays");
    }
    const py::ssize_t n = positions.shape(0);
    const float* p = positions.data();
    const float* q = normals.data();
    // Every row is checked before the first lookup, so a bad last row is reported without paying
    // for the rows ahead of it.
    for (py::ssize_t i = 0; i < n; ++i) {
        runtime::check_interrupt_in_scan(static_cast<std::uint64_t>(i));
        double length_squared = 0;
        for (int a = 0; a < 3; ++a) {
            const float x = p[3 * i + a], y = q[3 * i + a];
            if (!std::isfinite(x) || !std::isfinite(y))
                throw py::value_error("Turbid field lookup position/normal must be finite");
            // Summed in double: a component of 1e-30 squares to 1e-60, which a float would round
            // to zero and so reject a valid short normal. The normal is not scaled here; the
            // lookup receives it as given.
            length_squared += static_cast<double>(y) * y;
        }
        if (!(length_squared > 0)) throw py::value_error("Turbid field lookup normal must be non-zero");
    }
    const TurbidFieldToken parsed = parse_turbid_field_token(token);
    TurbidFieldChannel channel;
    if (kind == "source") {
        channel = TurbidFieldChannel::source;
    } else if (kind == "direct") {
        channel = TurbidFieldChannel::direct;
    } else if (kind == "diffuse") {
        channel = TurbidFieldChannel::diffuse;
    } else {
        // pybind11 turns std::invalid_argument into a ValueError, so callers see the same
        // exception type as for the other bad arguments. The match is exact, including case.
        throw std::invalid_argument("unknown Turbid field source kind: " + kind +
                                    " (accepted: 'source', 'direct', 'diffuse')");
    }
    // The selector is all or nothing: giving one of the three arrays makes the other two required,
    // and giving none passes a null selector to each lookup.
    const bool selected = !owner_ids.is_none() || !medium_ids.is_none() || !resolved_alias_medium_ids.is_none();
    CArray<std::uint64_t> owners, media, aliases;
    if (selected) {
        if (owner_ids.is_none() || medium_ids.is_none() || resolved_alias_medium_ids.is_none())
            throw py::value_error("Turbid field lookup selector requires owner, medium, and resolved alias arrays");
        owners = selector_array(owner_ids, n);
        media = selector_array(medium_ids, n);
        aliases = selector_array(resolved_alias_medium_ids, n);
    }
    // These arrays start uninitialised; the loop fills each element, and an interrupt or a failed
    // lookup discards them with the exception.
    py::array_t<float> values(n);
    py::array_t<std::uint32_t> matched(n), fallback(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        // A point costs a device submission on some modules: look for Ctrl-C at each.
        runtime::check_interrupt();
        TurbidFieldSelector selector;
        if (selected) selector = {owners.data()[i], media.data()[i], aliases.data()[i]};
        // Rows are three floats apart, so point 2 starts at float 6 in both arrays. The selector
        // lives only for this iteration, so the lookup must not keep its address.
        const TurbidFieldLookup r = lookup(parsed, p + 3 * i, q + 3 * i, channel, selected ? &selector : nullptr);
        values.mutable_data()[i] = r.value;
        matched.mutable_data()[i] = r.matched_depth;
        fallback.mutable_data()[i] = r.fallback_depth;
    }
    py::dict d;
    // The caller's own dict, not one rebuilt from the parsed token.
    d["field_token"] = token;
    d["values"] = values;
    d["matched_depth"] = matched;
    d["fallback_depth"] = fallback;
    d["backend"] = py::str(texts.backend);
    d["workflow"] = py::str("turbid_field_lookup");
    d["executor"] = py::str(std::string(texts.executor_prefix) + "turbid_field_lookup");
    d["native"] = py::bool_(true);
    return d;
}

}  // namespace vorn::binding
