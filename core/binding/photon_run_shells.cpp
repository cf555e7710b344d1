/*
 * Runs the photon simulations for Python: arguments are packed into a request, the request is
 * checked, the backend's callable is run on it, and the result becomes a dict of NumPy arrays. The
 * dict builders compare the size of the result vectors with the expected dimensions before
 * copying, because the copy itself relies on the shape it is given. Optional outputs that a run
 * left empty are omitted from the dict. The forward and flux builders need the same request that
 * was run, while the four-component builder takes its dimensions from the result.
 */
#include "core/binding/photon_run_shells.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/binding/progress.h"
#include "core/binding/results.h"

namespace py = pybind11;

namespace vorn::binding {

namespace {

// Allocates an array of `shape` and copies all of `values` into it, so the dict does not depend on
// the result's lifetime. The shape must hold exactly values.size() elements: the copy is bounded
// by the vector alone, and a longer one would write past the array. Callers establish this with
// require() first.
template <typename T>
py::array_t<T> copy_array(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> array(shape);
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// A negative extent counts as zero instead of wrapping to a huge unsigned number, so {4, -1, 3}
// gives 0.
std::size_t product(std::initializer_list<std::int64_t> extents) {
    std::size_t n = 1;
    for (std::int64_t e : extents) n *= static_cast<std::size_t>(e > 0 ? e : 0);
    return n;
}

// Throws logic_error because a mismatch comes from the run's output, not from the caller's
// arguments; the module's exception translation turns it into a RuntimeError.
void require(bool consistent, const char* what) {
    if (!consistent) throw std::logic_error(std::string(what) + " result sizes are inconsistent");
}

// An optional vector is either absent (empty) or exactly `size` values.
bool empty_or(const std::vector<float>& v, std::size_t size) { return v.empty() || v.size() == size; }

// Leaf rows: bands values per triangle and per medium.
bool leaf_rows(const std::vector<float>& v, std::int64_t bands) {
    // The number of rows is not known in advance, so only divisibility can be tested: with 4
    // bands, 12 values make 3 rows and 10 are refused. Testing bands first avoids a modulo by
    // zero.
    return bands > 0 && v.size() % static_cast<std::size_t>(bands) == 0;
}

// Python sees a missing key, not an empty array, for an output that was not produced.
void put_if_filled(py::dict& d, const char* key, const std::vector<float>& v, std::vector<py::ssize_t> shape) {
    if (!v.empty()) d[key] = copy_array(v, std::move(shape));
}

}  // namespace

// Needs exactly one dimension; a scalar or two-dimensional array throws std::domain_error, which
// the module's translation reports as ValueError. An empty array gives an empty vector.
std::vector<float> one_dimensional_copy(const CArray<float>& array) {
    const auto view = array.unchecked<1>();  // "array has incorrect number of dimensions: ..."
    std::vector<float> values(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) values[static_cast<std::size_t>(i)] = view(i);
    return values;
}

// Checks all sizes before building anything, so an inconsistent result yields an exception and no
// partial dict. A Python dict keeps insertion order, which makes the order of the statements below
// visible to callers; `order` only moves the two grid parts.
py::dict forward_result_dict(const OpticalForwardRequest& q, const OpticalForwardResult& r, ForwardDictOrder order) {
    const std::int64_t L = q.layers(), ny = q.ny, nx = q.nx, B = q.num_bands, D = q.num_brf_dirs;
    const std::size_t grid = product({L, ny, nx, B});
    // The grid is mandatory, the rest may be empty. For 2 layers, ny = 3, nx = 4 and 5 bands it
    // must hold 120 values.
    require(r.grid.size() == grid && empty_or(r.grid_direct, grid) && empty_or(r.grid_diffuse, grid) &&
                (r.leaf.empty() || leaf_rows(r.leaf, B)) && empty_or(r.brf, product({D, B})) &&
                empty_or(r.albedo, product({B})) && empty_or(r.terrain, product({B})) &&
                empty_or(r.escaped, product({B})) && empty_or(r.incident, product({B})),
            "forward");
    py::dict d;
    d["grid"] = copy_array(r.grid, {L, ny, nx, B});
    // Held in a lambda so that the same two entries can be inserted at either of two places,
    // before the leaf rows or after the band totals.
    const auto grid_parts = [&] {
        put_if_filled(d, "grid_direct", r.grid_direct, {L, ny, nx, B});
        put_if_filled(d, "grid_diffuse", r.grid_diffuse, {L, ny, nx, B});
    };
    if (order == ForwardDictOrder::grid_parts_first) grid_parts();
    // Leaf values are returned only when the request asked for them, even if the run filled them.
    // The row count comes from the length: 12 values in 4 bands give shape (3, 4).
    if (q.per_leaf) put_if_filled(d, "leaf", r.leaf, {static_cast<py::ssize_t>(r.leaf.size()) / B, B});
    put_if_filled(d, "brf", r.brf, {D, B});
    put_if_filled(d, "albedo", r.albedo, {B});
    put_if_filled(d, "terrain", r.terrain, {B});
    put_if_filled(d, "escaped", r.escaped, {B});
    put_if_filled(d, "incident", r.incident, {B});
    if (order == ForwardDictOrder::grid_parts_last) grid_parts();
    d["_execution"] = make_execution_metadata(r.execution);
    return d;
}

// Works like forward_result_dict, but its maps have no layer axis and its grid is optional. Here
// too, all sizes are checked before the first copy.
py::dict flux_result_dict(const OpticalFluxRequest& q, const OpticalFluxResult& r, FluxDictOrder order) {
    const std::int64_t ny = q.ny, nx = q.nx, B = q.num_bands;
    const std::size_t map = product({ny, nx, B});
    // Stricter than empty_or: with decompose both parts must be complete, and without it both must
    // be empty. The unconditional copies under q.decompose depend on this.
    const bool parts = q.decompose ? r.downwelling_direct.size() == map && r.downwelling_diffuse.size() == map
                                   : r.downwelling_direct.empty() && r.downwelling_diffuse.empty();
    require(r.downwelling.size() == map && r.upwelling.size() == map && parts && empty_or(r.grid, map) &&
                empty_or(r.grid_direct, map) && empty_or(r.grid_diffuse, map) &&
                (r.leaf.empty() || leaf_rows(r.leaf, B)) && empty_or(r.terrain, product({B})) &&
                empty_or(r.escaped, product({B})) && empty_or(r.incident, product({B})),
            "flux");
    py::dict d;
    d["downwelling"] = copy_array(r.downwelling, {ny, nx, B});
    d["upwelling"] = copy_array(r.upwelling, {ny, nx, B});
    if (q.decompose) {
        d["downwelling_direct"] = copy_array(r.downwelling_direct, {ny, nx, B});
        d["downwelling_diffuse"] = copy_array(r.downwelling_diffuse, {ny, nx, B});
    }
    put_if_filled(d, "grid", r.grid, {ny, nx, B});
    const auto grid_parts = [&] {
        put_if_filled(d, "grid_direct", r.grid_direct, {ny, nx, B});
        put_if_filled(d, "grid_diffuse", r.grid_diffuse, {ny, nx, B});
    };
    if (order == FluxDictOrder::grid_parts_first) grid_parts();
    // Unlike in the forward dict, no request flag is consulted here; leaf rows appear whenever the
    // run filled them.
    put_if_filled(d, "leaf", r.leaf, {static_cast<py::ssize_t>(r.leaf.size()) / B, B});
    put_if_filled(d, "terrain", r.terrain, {B});
    put_if_filled(d, "escaped", r.escaped, {B});
    put_if_filled(d, "incident", r.incident, {B});
    // In this order the grid parts follow the terrain, escaped and incident entries.
    if (order == FluxDictOrder::budgets_first) grid_parts();
    d["_execution"] = make_execution_metadata(r.execution);
    return d;
}

py::dict four_component_result_dict(const FourComponentResult& r) {
    const std::int64_t h = r.height, w = r.width;
    // Negative sizes need their own test, since product() treats them as zero and empty vectors
    // would then match. A 2 by 3 image needs 6 labels and 24 fractions; a zero-sized image passes
    // with empty arrays.
    require(h >= 0 && w >= 0 && r.labels.size() == product({h, w}) && r.fractions.size() == product({h, w, 4}),
            "four-component");
    py::dict d;
    d["labels"] = copy_array(r.labels, {h, w});
    d["fractions"] = copy_array(r.fractions, {h, w, 4});
    d["_execution"] = make_execution_metadata(r.execution);
    return d;
}

// The arrays are copied into the request, so the run works on its own data and not on the caller's
// NumPy buffers.
py::dict run_simulate_forward(const ForwardRun& run, std::int32_t nx, std::int32_t ny,
                              const CArray<float>& layer_heights, std::int64_t num_photons, std::int32_t num_bands,
                              bool per_leaf, const CArray<float>& brf_directions, std::int32_t num_brf_dirs,
                              float prob_sun, std::int32_t max_depth, std::int32_t terrain_instance_id,
                              const py::object& progress, ProgressRun progress_run) {
    OpticalForwardRequest q;
    q.nx = nx;
    q.ny = ny;
    q.layer_heights = one_dimensional_copy(layer_heights);
    q.num_photons = num_photons;
    q.num_bands = num_bands;
    q.per_leaf = per_leaf;
    q.num_brf_dirs = num_brf_dirs;
    // With no BRF directions requested the array is not read at all, so its contents do not
    // matter.
    if (num_brf_dirs > 0) q.brf_directions = values_of(brf_directions);
    q.prob_sun = prob_sun;
    q.max_depth = max_depth;
    q.terrain_instance_id = terrain_instance_id;
    // The check returns nothing that is used here, so a refusal has to come as an exception. It
    // must precede the callback and the run, so that a refused request starts neither.
    check_forward_request(q);
    q.progress = make_progress_callback(progress, std::move(progress_run));
    // The same request drives the run and the size checks on its result. The temporary result
    // lives until the dict is finished, and the dict holds copies.
    return forward_result_dict(q, run(q));
}

// Follows the same sequence as run_simulate_forward: fill, check, attach progress, run, convert.
// The backend traits are used only by the request check.
py::dict run_simulate_flux(const BackendTraits& backend, const FluxRun& run, std::int32_t nx, std::int32_t ny,
                           std::int64_t num_photons, std::int32_t num_bands, float prob_sun, std::int32_t max_bounces,
                           std::int32_t max_depth, std::int32_t rr_depth, bool decompose,
                           std::int32_t terrain_instance_id, const py::object& progress, ProgressRun progress_run) {
    OpticalFluxRequest q;
    q.nx = nx;
    q.ny = ny;
    q.num_photons = num_photons;
    q.num_bands = num_bands;
    q.prob_sun = prob_sun;
    q.max_bounces = max_bounces;
    q.max_depth = max_depth;
    q.rr_depth = rr_depth;
    q.decompose = decompose;
    q.terrain_instance_id = terrain_instance_id;
    check_flux_request(q, backend);
    q.progress = make_progress_callback(progress, std::move(progress_run));
    return flux_result_dict(q, run(q));
}

// Has no progress callback, and the request is not needed after the run because the result carries
// its own height and width.
py::dict run_simulate_four_component(const FourComponentRun& run, std::int32_t num_samples,
                                     std::int32_t terrain_instance_id, std::int32_t num_threads) {
    FourComponentRequest q;
    q.num_samples = num_samples;
    q.terrain_instance_id = terrain_instance_id;
    q.num_threads = num_threads;
    check_four_component_request(q);
    return four_component_result_dict(run(q));
}

// Builds the docstring for the module's backend. OptiX returns early with a longer text that names
// the classes; the others share one sentence with the backend's name inserted.
std::string four_component_docstring(const BackendTraits& backend) {
    if (backend.identity == BackendIdentity::optix) {
        return "Run FourComponentImager sunlit/shaded leaf/soil classification (Orthographic sensor only).\n\n"
               "Returns a dict with 'labels' uint8[height, width] (0-4; 1=sunlit soil, 2=sunlit leaf, 3=shaded soil, "
               "4=shaded leaf) and 'fractions' float32[height, width, 4] per-class sample fractions in that same class "
               "order.";
    }
    // The general wording applies to any identity without a phrase of its own; Embree and Vulkan
    // replace it below, giving for example "on the Embree CPU backend".
    std::string where = std::string("the ") + backend.message_word;
    if (backend.identity == BackendIdentity::embree) where = "the Embree CPU";
    if (backend.identity == BackendIdentity::vulkan) where = "the Vulkan Ray Query";
    return "Run FourComponentImager sunlit/shaded leaf/soil classification on " + where +
           " backend (Orthographic sensor only). Returns a dict with 'labels' uint8[height, width] (0-4) and "
           "'fractions' float32[height, width, 4].";
}

}  // namespace vorn::binding
