/*
 * Turns the Python dicts that describe Turbid domains into C++ structs and exposes them as a view
 * of plain pointers. parse_turbid_descriptions fills a local TurbidDescription in stages: key
 * check, mesh arrays, offset tables, components, overlaps, revisions, sampling and last the
 * candidate limit, so an exception at any stage discards the whole result. The arrays stay Python
 * objects held by the description, and view() reads their addresses, so the description has to
 * outlive the view and stay unchanged. parse_turbid_sampling reads the sampling dict on its own,
 * and find_resident_turbid_domain looks up a built domain by id.
 */
#include "core/binding/turbid_description.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/binding/array_readers.h"
#include "core/turbid/limits.h"

namespace vorn::binding {
namespace {

// The caller's array when it already has the type, layout and alignment, else a
// converted copy; a null handle when it does not convert or has another shape.
template <class T>
py::object rows_of_three(const py::handle& value) {
    // ensure clears the Python error and returns a null array when the conversion fails, so the
    // caller can raise a message that names the key. The null test must come before ndim. An array
    // of shape (0, 3) passes.
    auto array = CArray<T>::ensure(value);
    if (!array || array.ndim() != 2 || array.shape(1) != 3) return py::object();
    return std::move(array);
}

// An absent key leaves field a null handle, which data_of and rows_of later read as no table. Only
// the conversion and the single dimension are tested here.
void read_offsets_table(const py::dict& d, const char* key, const char* message, py::object& field) {
    if (!d.contains(key)) return;
    auto array = CArray<std::uint64_t>::ensure(d[key]);
    if (!array || array.ndim() != 1) throw py::value_error(message);
    field = std::move(array);
}

TurbidComponent read_component(const py::handle& item, std::size_t index) {
    // An item that is not a dict fails this cast instead of being converted. The position goes
    // into the name, so faults of the second item are reported against Turbid components[1].
    const DictFields d(py::reinterpret_borrow<py::object>(item).cast<py::dict>(),
                       "Turbid components[" + std::to_string(index) + "]");
    d.only({"instance_id", "model_id", "medium_id", "geometry_id", "object_to_world", "bounds_min", "bounds_max",
            "leaf_area_density", "leaf_length", "leaf_width", "sidedness", "leaf_angle_distribution",
            "closed_orientation", "property_ids"});
    TurbidComponent c;
    c.instance_id = read_stable_id(d, "instance_id");
    c.model_id = read_stable_id(d, "model_id");
    c.medium_id = read_stable_id(d, "medium_id");
    c.geometry_id = read_required<std::uint64_t>(d, "geometry_id");
    read_optional_numbers(d, "object_to_world", c.object_to_world);
    read_optional_numbers(d, "bounds_min", c.bounds_min);
    read_optional_numbers(d, "bounds_max", c.bounds_max);
    c.leaf_area_density = read_required<float>(d, "leaf_area_density");
    c.leaf_length = read_required<float>(d, "leaf_length");
    c.leaf_width = read_required<float>(d, "leaf_width");
    read_optional(d, "sidedness", c.sidedness);
    c.leaf_angle_distribution =
        static_cast<std::uint8_t>(parse_leaf_angle_distribution(read_required<std::string>(d, "leaf_angle_distribution")));
    read_optional(d, "closed_orientation", c.closed_orientation);
    if (d.has("property_ids")) {
        const auto ids = d.convert<py::sequence>(d.dict()["property_ids"], "property_ids");
        // The length is settled before the loop, which indexes exactly four entries. Without the
        // key the component keeps its default identifiers.
        if (ids.size() != 4) throw py::value_error("property_ids must contain four stable identifiers");
        for (std::size_t i = 0; i < 4; ++i) c.property_ids[i] = d.convert<std::uint64_t>(ids[i], "property_ids");
    }
    return c;
}

// T has to be the element type the array was read with, since the cast from void* is unchecked:
// float for vertices, uint32 for triangles, uint64 for the offset tables.
template <class T>
const T* data_of(const py::object& array) {
    return array ? static_cast<const T*>(py::reinterpret_borrow<py::array>(array).data()) : nullptr;
}

// Counts rows, not elements: an (8, 3) vertex array gives 8 although it holds 24 floats, and a
// one-dimensional table gives its length.
std::uint64_t rows_of(const py::object& array) {
    return array ? static_cast<std::uint64_t>(py::reinterpret_borrow<py::array>(array).shape(0)) : 0;
}

template <class T>
TurbidSpan<T> table_span(const py::object& array) {
    return {data_of<T>(array), rows_of(array)};
}

}  // namespace

TurbidDescription parse_turbid_descriptions(const py::dict& request, const std::string& quality,
                                            std::uint64_t seed, std::uint32_t sample_budget,
                                            std::uint64_t candidate_limit) {
    TurbidDescription desc;
    refuse_unknown_keys(request,
                        {"components", "vertices", "triangles", "component_vertex_offsets",
                         "component_triangle_offsets", "component_part_offsets", "part_vertex_offsets",
                         "part_triangle_offsets", "overlap_offsets", "overlap_medium_ids", "contract_revision",
                         "domain_key", "domain_revision", "geometry_revision", "transport_revision",
                         "property_revision", "illumination_revision", "microclimate_revision", "sampling_revision"},
                        "Turbid description");
    // All three are tested up front, so a request lacking any of them gets one message instead of
    // an error for the first that is read.
    for (const char* key : {"components", "vertices", "triangles"}) {
        if (!request.contains(key)) {
            throw py::value_error("Turbid sampling diagnostic requires components, vertices, and triangles");
        }
    }
    // When the caller's array already fits, this holds that same array and not a copy, so later
    // writes to it from Python are seen through the view.
    desc.vertices = rows_of_three<float>(request["vertices"]);
    if (!desc.vertices) throw py::value_error("vertices must have float32 shape [n, 3]");
    desc.triangles = rows_of_three<std::uint32_t>(request["triangles"]);
    if (!desc.triangles) throw py::value_error("triangles must have uint32 shape [n, 3]");
    read_offsets_table(request, "component_vertex_offsets",
                       "component_vertex_offsets must have uint64 shape [owners+1]", desc.component_vertex_offsets);
    read_offsets_table(request, "component_triangle_offsets",
                       "component_triangle_offsets must have uint64 shape [owners+1]",
                       desc.component_triangle_offsets);
    read_offsets_table(request, "component_part_offsets", "component_part_offsets must have uint64 shape [owners+1]",
                       desc.component_part_offsets);
    read_offsets_table(request, "part_vertex_offsets", "part_vertex_offsets must have uint64 shape [parts+1]",
                       desc.part_vertex_offsets);
    read_offsets_table(request, "part_triangle_offsets", "part_triangle_offsets must have uint64 shape [parts+1]",
                       desc.part_triangle_offsets);

    const DictFields fields(request, "Turbid description");
    const auto components = fields.get<py::sequence>("components");
    desc.components.reserve(components.size());
    // push_back adds the element only after read_component has returned, so size() is still the
    // index of the item being read: 0 for the first.
    for (const auto item : components) desc.components.push_back(read_component(item, desc.components.size()));

    if (request.contains("overlap_offsets")) {
        desc.overlap_offsets = read_required<std::vector<std::uint64_t>>(fields, "overlap_offsets");
    } else {
        // One zero more than there are components gives each an empty range: two components yield
        // [0, 0, 0], in which every start equals its end.
        desc.overlap_offsets.assign(desc.components.size() + 1, 0);
    }
    // Sequences, sets, generators and dict views convert; text and bytes do not.
    read_optional(fields, "overlap_medium_ids", desc.overlap_medium_ids);

    // A key left out keeps the member initialiser: 1 for the revisions, 0 for domain_key.
    // discrete_medium has no key at all and stays 0.
    read_optional(fields, "contract_revision", desc.contract_revision);
    read_optional(fields, "domain_key", desc.domain_key);
    read_optional(fields, "domain_revision", desc.domain_revision);
    read_optional(fields, "geometry_revision", desc.geometry_revision);
    read_optional(fields, "transport_revision", desc.transport_revision);
    read_optional(fields, "property_revision", desc.property_revision);
    read_optional(fields, "illumination_revision", desc.illumination_revision);
    read_optional(fields, "microclimate_revision", desc.microclimate_revision);
    read_optional(fields, "sampling_revision", desc.sampling_revision);

    desc.sampling.quality = static_cast<std::uint8_t>(parse_turbid_quality(quality));
    // Zero stands for the quality's default budget, looked up from the code stored on the previous
    // line, so the quality must be set first.
    desc.sampling.sample_budget =
        sample_budget != 0 ? sample_budget : turbid_quality_default_budget(desc.sampling.quality);
    desc.sampling.seed = seed;
    // These three are fixed here rather than read from the request; 4 x 8 gives 32 orientation
    // bins.
    desc.sampling.orientation_theta_bins = 4;
    desc.sampling.orientation_phi_bins = 8;
    desc.sampling.max_samples_per_leaf_cell = 64;

    // Last, so that every other fault of the request is reported first.
    if (candidate_limit > std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("Turbid candidate limit exceeds uint32 candidate indexing: candidate_limit " +
                                  std::to_string(candidate_limit) + " > " +
                                  std::to_string(std::numeric_limits<std::uint32_t>::max()));
    }
    desc.candidate_limit = static_cast<std::uint32_t>(candidate_limit);
    return desc;
}

// Copies the scalars and the sampling block but only points at the vectors and arrays. Growing or
// reassigning a vector, or replacing an array, leaves an earlier view with stale pointers, so take
// the view after the last change.
TurbidDomainView TurbidDescription::view() const {
    TurbidDomainView v;
    v.domain_key = domain_key;
    v.contract_revision = contract_revision;
    v.discrete_medium = discrete_medium;
    v.domain_revision = domain_revision;
    v.geometry_revision = geometry_revision;
    v.transport_revision = transport_revision;
    v.property_revision = property_revision;
    v.illumination_revision = illumination_revision;
    v.microclimate_revision = microclimate_revision;
    v.components = {components.data(), components.size()};
    v.overlap_offsets = {overlap_offsets.data(), overlap_offsets.size()};
    v.overlap_medium_ids = {overlap_medium_ids.data(), overlap_medium_ids.size()};
    v.sampling = sampling;
    v.sampling_revision = sampling_revision;
    v.vertices = data_of<float>(vertices);
    v.vertex_count = rows_of(vertices);
    v.triangles = data_of<std::uint32_t>(triangles);
    v.triangle_count = rows_of(triangles);
    v.component_vertex_offsets = table_span<std::uint64_t>(component_vertex_offsets);
    v.component_triangle_offsets = table_span<std::uint64_t>(component_triangle_offsets);
    v.component_part_offsets = table_span<std::uint64_t>(component_part_offsets);
    v.part_vertex_offsets = table_span<std::uint64_t>(part_vertex_offsets);
    v.part_triangle_offsets = table_span<std::uint64_t>(part_triangle_offsets);
    v.candidate_limit = candidate_limit;
    return v;
}

TurbidSampling parse_turbid_sampling(const py::dict& sampling) {
    const DictFields config(sampling, "Turbid sampling config");
    config.only({"quality", "sample_budget", "seed", "orientation_theta_bins", "orientation_phi_bins",
                 "max_samples_per_leaf_cell"});
    TurbidSampling s;
    s.quality = static_cast<std::uint8_t>(parse_turbid_quality(read_required<std::string>(config, "quality")));
    // Only cast errors are caught, so a missing sample_budget still surfaces as its KeyError. A
    // number that fits 32 bits converts here, whatever its size, and never gets this message.
    try {
        s.sample_budget = read_required<std::uint32_t>(config, "sample_budget");
    } catch (const py::cast_error& e) {
        // Past the 32-bit range: the refusal names the budget's own limit.
        throw py::cast_error(std::string(e.what()) + " and at most " + std::to_string(turbid::kTurbidMaxSampleBudget) +
                             " (TURBID_MAX_SAMPLE_BUDGET)");
    }
    // Done before validation, so the check sees the budget that will be used, not 0.
    if (s.sample_budget == 0) s.sample_budget = turbid_quality_default_budget(s.quality);
    s.seed = read_required<std::uint64_t>(config, "seed");
    s.orientation_theta_bins = read_required<std::uint32_t>(config, "orientation_theta_bins");
    s.orientation_phi_bins = read_required<std::uint32_t>(config, "orientation_phi_bins");
    s.max_samples_per_leaf_cell = read_required<std::uint32_t>(config, "max_samples_per_leaf_cell");
    validate_turbid_sampling(s);
    return s;
}

const TurbidDomain& find_resident_turbid_domain(const TurbidDomainRegistry& domains, std::uint64_t domain_id,
                                                const std::string& backend_suffix) {
    // Tested first so that a scene without domains gets a message naming the build call; with any
    // domain resident, the lookup below decides about an unknown id.
    if (domains.domain_index.empty())
        throw std::invalid_argument(
            "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed. "
            "No Turbid domain is resident on this scene: build one with _build_turbid_domains" +
            backend_suffix + " first.");
    return find_turbid_domain(domains, domain_id);
}

}  // namespace vorn::binding
