/*
 * Turns a sample pool into Python dicts of NumPy arrays and runs the sampling diagnostic that
 * returns them. A request dict is parsed into a description, the sampler makes a pool from its
 * view, and the pool is copied into a payload beside an execution record. The arrays are newly
 * allocated and filled by copying, so the result does not depend on the pool, which is a local of
 * the diagnostic call.
 */
#include "core/binding/turbid_sampling_payload.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace vorn::binding {

namespace {

// With columns 0 the array is flat, otherwise it has one row per sample. `get` writes one row
// through the pointer it is given and must write exactly that many values: with 3 columns, sample
// 2 starts at element 6.
template <class T, class Get>
py::array_t<T> per_sample(const std::vector<TurbidLeafAreaSample>& samples, py::ssize_t columns, Get get) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(samples.size())};
    if (columns > 0) shape.push_back(columns);
    py::array_t<T> out(shape);
    T* data = out.mutable_data();
    // A flat array still advances by one element per sample; a width of 0 would send each sample
    // to element 0.
    const py::ssize_t width = columns > 0 ? columns : 1;
    for (std::size_t i = 0; i < samples.size(); ++i) get(samples[i], data + i * width);
    return out;
}

template <class T>
py::array_t<T> copy_of(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

const char* backend_word(std::uint8_t backend) {
    switch (backend) {
        case 0: return "optix";
        case 1: return "vulkan";
        case 2: return "embree";
        default: throw std::runtime_error("unknown native backend identity");
    }
}

}  // namespace

py::dict make_turbid_sampling_debug_payload(const TurbidSamplePool& pool) {
    using S = TurbidLeafAreaSample;
    // Row i of each per-sample array below describes the same pool.samples[i]. The owner offsets
    // and candidate counts keep the lengths of their own vectors.
    const auto& s = pool.samples;
    py::dict d;
    d["semantics"] = "scientific_leaf_area_integration_point";
    d["domain_revision"] = py::int_(pool.domain_revision);
    d["geometry_revision"] = py::int_(pool.geometry_revision);
    d["sampling_revision"] = py::int_(pool.sampling_revision);
    d["sample_id"] = per_sample<std::uint64_t>(s, 0, [](const S& x, std::uint64_t* o) { *o = x.sample_id; });
    d["position"] = per_sample<float>(s, 3, [](const S& x, float* o) {
        for (int k = 0; k < 3; ++k) o[k] = x.position[k];
    });
    d["normal"] = per_sample<float>(s, 3, [](const S& x, float* o) {
        for (int k = 0; k < 3; ++k) o[k] = x.normal[k];
    });
    d["weight"] = per_sample<float>(s, 0, [](const S& x, float* o) { *o = x.weight; });
    d["instance_id"] = per_sample<std::uint64_t>(s, 0, [](const S& x, std::uint64_t* o) { *o = x.instance_id; });
    d["model_id"] = per_sample<std::uint64_t>(s, 0, [](const S& x, std::uint64_t* o) { *o = x.model_id; });
    d["medium_id"] = per_sample<std::uint64_t>(s, 0, [](const S& x, std::uint64_t* o) { *o = x.medium_id; });
    d["property_ids"] = per_sample<std::uint64_t>(s, 4, [](const S& x, std::uint64_t* o) {
        for (int k = 0; k < 4; ++k) o[k] = x.property_ids[k];
    });
    d["owner_offsets"] = copy_of(pool.owner_offsets);
    d["candidates_tested"] = copy_of(pool.candidates_tested);
    return d;
}

py::dict make_turbid_sampling_debug_result(const TurbidSamplePool& pool) {
    const char* word = backend_word(pool.execution.backend);
    py::dict result;
    result["payload"] = make_turbid_sampling_debug_payload(pool);
    py::dict execution;
    execution["backend"] = word;
    execution["workflow"] = "_turbid_sampling_debug";
    execution["executor"] = pool.execution.executor;
    execution["native"] = py::bool_(pool.execution.native);
    result["_execution"] = execution;
    return result;
}

py::dict debug_turbid_samples(const py::dict& request, const std::string& quality, std::uint64_t seed,
                              std::uint32_t sample_budget, std::uint64_t max_candidates,
                              const TurbidSamplerEntry& sampler) {
    // Parsing comes first, so a request that it refuses never reaches the sampler.
    const TurbidDescription description =
        parse_turbid_descriptions(request, quality, seed, sample_budget, max_candidates);
    const TurbidSamplePool pool = sampler(description.view());
    return make_turbid_sampling_debug_result(pool);
}

}  // namespace vorn::binding
