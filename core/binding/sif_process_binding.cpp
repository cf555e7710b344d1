/*
 * Turns Python request dicts into checked request views, and finished results back into payload
 * dicts, for three SIF calculations. Each reader goes through the same stages: reject unknown
 * keys, convert the arrays, compare their shapes, derive the counts from those shapes, hold the
 * arrays beside the view and run the request's own validation. The order matters, since the shape
 * tests guard the extents read after them and the validation needs the filled view. The packagers
 * consume their result: its vectors go to NumPy, and the execution record is added last.
 */
#include "core/binding/sif_process_binding.h"

#include <pybind11/numpy.h>

#include <vector>

#include "core/binding/request_arrays.h"
#include "core/binding/results.h"

namespace vorn::binding {

namespace py = pybind11;

namespace {

using namespace request_arrays;

// Because it never returns, code after a failed test can rely on the tested condition, such as a
// rank of 2 before shape(1) is used.
[[noreturn]] void value_error(const char* message) { throw py::value_error(message); }

// Ranks are compared first, because b.shape(d) raises an index error once d reaches b's rank. The
// parameters are the untyped base class, so an int32 array can be compared with a float32 one.
bool same_shape(const py::array& a, const py::array& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.shape(d) != b.shape(d)) return false;
    }
    return true;
}

// The rank test keeps shape(d++) within range. For the shape {4, 3}, axis 0 must be 4 and axis 1
// must be 3; a (4, 3, 1) array already fails on rank.
bool has_shape(const py::array& a, std::initializer_list<py::ssize_t> shape) {
    if (a.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
    py::ssize_t d = 0;
    for (py::ssize_t extent : shape) {
        if (a.shape(d++) != extent) return false;
    }
    return true;
}

// A missing key yields an array with the given zero extents, so its size() is 0. The process
// reader relies on that size to tell whether the optional arrays were supplied.
template <class Array>
Array optional_array(const DictFields& d, const char* key, std::vector<py::ssize_t> empty_shape) {
    if (d.has(key)) return convert<Array>(d, key);
    return Array(std::move(empty_shape));
}

// The shapes are written as braced lists of signed extents, where an unsigned size would be a
// narrowing conversion; the cast makes it explicit.
py::ssize_t extent(std::size_t n) { return static_cast<py::ssize_t>(n); }

}  // namespace

// The element count n and the band count come from absorbed_top, and the other per-element arrays
// read before the view is built must agree with it. The material and selected band counts come
// from the lengths of their own arrays.
HeldRequest<SifProcessRequest> read_sif_process_request(const py::dict& request) {
    const DictFields d(request, "SIF process request");
    // Checked before anything is converted, so that a misspelt optional key raises an error
    // instead of passing as an absent one. A new key has to be added here as well as read below.
    d.only({"absorbed_top", "absorbed_bottom", "selected_absorbed_top", "selected_absorbed_bottom",
            "absorption_partition_valid", "material_ids", "material_phi_f", "selected_band_indices",
            "element_phi_f"});
    const FloatArray top = convert<FloatArray>(d, "absorbed_top");
    const FloatArray bottom = convert<FloatArray>(d, "absorbed_bottom");
    const FloatArray selected_top = optional_array<FloatArray>(d, "selected_absorbed_top", {0, 0});
    const FloatArray selected_bottom = optional_array<FloatArray>(d, "selected_absorbed_bottom", {0, 0});
    const ByteArray partition_valid = optional_array<ByteArray>(d, "absorption_partition_valid", {0});
    const Int32Array material_ids = convert<Int32Array>(d, "material_ids");
    const FloatArray material_phi_f = convert<FloatArray>(d, "material_phi_f");
    const Int32Array band_indices = convert<Int32Array>(d, "selected_band_indices");

    // The rank is tested before the shapes are compared, so shape(0) and shape(1) exist from here
    // on.
    if (top.ndim() != 2 || !same_shape(top, bottom)) {
        value_error("absorbed_top and absorbed_bottom must have matching shape [element, band]");
    }
    const py::ssize_t n = top.shape(0);
    if (!has_shape(material_ids, {n})) value_error("material_ids must have shape [element]");
    // Only the rank is fixed here; the two lengths are free and become n_materials and
    // n_selected_bands.
    if (material_phi_f.ndim() != 1 || band_indices.ndim() != 1) {
        value_error("material_phi_f and selected_band_indices must be rank one");
    }
    // One non-empty array is enough to ask for the selected absorption, and then all three are
    // required. With absorbed_top of shape (4, 3) and only selected_absorbed_top given, the bottom
    // array is still (0, 0) and the test below raises. Arrays passed explicitly with size 0 count
    // as absent.
    const bool selection = selected_top.size() != 0 || selected_bottom.size() != 0 || partition_valid.size() != 0;
    if (selection && (!same_shape(selected_top, top) || !same_shape(selected_bottom, top) ||
                      !has_shape(partition_valid, {n}))) {
        value_error("selected SIF absorption must match [element, band] and absorption_partition_valid must match "
                    "[element]");
    }

    // The view does not own its data: hold keeps each converted array in call.held, so the request
    // may be used only while call is alive. This is why both are returned together.
    HeldRequest<SifProcessRequest> call;
    SifProcessRequest& r = call.request;
    auto& held = call.held;
    r.n_elements = static_cast<std::int32_t>(n);
    r.n_bands = static_cast<std::int32_t>(top.shape(1));
    r.n_selected_bands = static_cast<std::int32_t>(band_indices.size());
    r.n_materials = static_cast<std::int32_t>(material_phi_f.size());
    r.absorbed_top = hold(held, top);
    r.absorbed_bottom = hold(held, bottom);
    // Without a selection the three fields keep the request's defaults instead of referring to the
    // zero-size placeholders.
    if (selection) {
        r.selected_absorbed_top = hold(held, selected_top);
        r.selected_absorbed_bottom = hold(held, selected_bottom);
        r.absorption_partition_valid = hold(held, partition_valid);
    }
    r.material_ids = hold(held, material_ids);
    r.material_phi_f = hold(held, material_phi_f);
    r.selected_band_indices = hold(held, band_indices);
    // None counts as absent here, whereas optional_array looks only at whether the key is present.
    // The has test must come first, because fetching a missing key from the dict would raise
    // KeyError.
    if (d.has("element_phi_f") && !py::object(d.dict()["element_phi_f"]).is_none()) {
        const FloatArray element_phi_f = convert<FloatArray>(d, "element_phi_f");
        if (element_phi_f.ndim() != 1) value_error("element_phi_f must have shape [element]");
        r.element_phi_f = hold(held, element_phi_f);
    }
    // Runs last because it looks at the whole view. Its std::invalid_argument reaches Python as a
    // ValueError, and the held arrays are released as call is unwound.
    validate_sif_process_request(r);
    return call;
}

// Three extents tie the arrays together: samples from positions, instances from grid_dims and
// bands from the first axis of source. Each is read only after the rank of its array has been
// tested.
HeldRequest<SifAssemblyRequest> read_sif_assembly_request(const py::dict& request) {
    const DictFields d(request, "SIF assembly request");
    d.only({"positions", "normals", "instance_ids", "grid_dims", "source", "direct_source", "bounds_min",
            "bounds_max", "cell_stride", "theta_bins", "phi_bins"});
    const FloatArray positions = convert<FloatArray>(d, "positions");
    const FloatArray normals = convert<FloatArray>(d, "normals");
    const Int32Array instance_ids = convert<Int32Array>(d, "instance_ids");
    const Int32Array grid_dims = convert<Int32Array>(d, "grid_dims");
    const FloatArray source = convert<FloatArray>(d, "source");
    const FloatArray direct_source = convert<FloatArray>(d, "direct_source");
    const FloatArray bounds_min = convert<FloatArray>(d, "bounds_min");
    const FloatArray bounds_max = convert<FloatArray>(d, "bounds_max");

    if (positions.ndim() != 2 || positions.shape(1) != 3 || !same_shape(positions, normals)) {
        value_error("positions and normals must have matching shape [sample, 3]");
    }
    const py::ssize_t samples = positions.shape(0);
    if (!has_shape(instance_ids, {samples})) value_error("instance_ids must have shape [sample]");
    if (grid_dims.ndim() != 2 || grid_dims.shape(1) != 3) value_error("grid_dims must have shape [instance, 3]");
    const py::ssize_t instances = grid_dims.shape(0);
    if (!has_shape(bounds_min, {instances, 3}) || !has_shape(bounds_max, {instances, 3})) {
        value_error("bounds arrays must have shape [instance, 3]");
    }
    // The sample is the second axis here, unlike in positions. With 500 samples and 8 bands the
    // shape must be (8, 500); a transposed (500, 8) array fails because its shape(1) is 8.
    if (source.ndim() != 2 || !same_shape(source, direct_source) || source.shape(1) != samples) {
        value_error("source arrays must have matching shape [band, sample]");
    }

    HeldRequest<SifAssemblyRequest> call;
    SifAssemblyRequest& r = call.request;
    auto& held = call.held;
    r.n_instances = static_cast<std::int32_t>(instances);
    r.n_samples = static_cast<std::int32_t>(samples);
    r.n_bands = static_cast<std::int32_t>(source.shape(0));
    // These scalars are read after the array tests, so a wrongly shaped array is reported before a
    // missing bin count.
    r.cell_stride = d.get<std::int32_t>("cell_stride");
    r.theta_bins = d.get<std::int32_t>("theta_bins");
    r.phi_bins = d.get<std::int32_t>("phi_bins");
    r.positions = hold(held, positions);
    r.normals = hold(held, normals);
    r.instance_ids = hold(held, instance_ids);
    r.grid_dims = hold(held, grid_dims);
    // Band-major means that all samples of one band lie together: with 500 samples, sample 3 of
    // band 2 is at 2 * 500 + 3 = 1003.
    r.source_band_major = hold(held, source);
    r.direct_source_band_major = hold(held, direct_source);
    r.bounds_min = hold(held, bounds_min);
    r.bounds_max = hold(held, bounds_max);
    validate_sif_assembly_request(r);
    return call;
}

// The excitation axis links the absorbed arrays to the matrices. For example, apar_top of shape
// (n, 40) with forward_matrices of shape (2, 60, 40) gives 2 materials, 60 emission bands and 40
// excitation bands.
HeldRequest<MeshSifRequest> read_mesh_sif_request(const py::dict& request) {
    const DictFields d(request, "mesh SIF request");
    d.only({"material_slots", "phi_f", "apar_top", "apar_bottom", "forward_matrices", "backward_matrices"});
    const Int32Array slots = convert<Int32Array>(d, "material_slots");
    const FloatArray phi_f = convert<FloatArray>(d, "phi_f");
    const FloatArray apar_top = convert<FloatArray>(d, "apar_top");
    const FloatArray apar_bottom = convert<FloatArray>(d, "apar_bottom");
    const FloatArray forward = convert<FloatArray>(d, "forward_matrices");
    const FloatArray backward = convert<FloatArray>(d, "backward_matrices");

    if (slots.ndim() != 1 || !same_shape(slots, phi_f)) {
        value_error("material_slots and phi_f must have matching shape [element]");
    }
    const py::ssize_t n = slots.shape(0);
    if (apar_top.ndim() != 2 || apar_top.shape(0) != n || !same_shape(apar_top, apar_bottom)) {
        value_error("APAR arrays must have matching shape [element, excitation]");
    }
    // The last matrix axis must equal the second axis of apar_top; the material and emission
    // extents are free and set their counts below.
    if (forward.ndim() != 3 || !same_shape(forward, backward) || forward.shape(2) != apar_top.shape(1)) {
        value_error("EEM arrays must have matching shape [material, emission, excitation]");
    }

    HeldRequest<MeshSifRequest> call;
    MeshSifRequest& r = call.request;
    auto& held = call.held;
    r.n_elements = static_cast<std::int32_t>(n);
    r.n_materials = static_cast<std::int32_t>(forward.shape(0));
    r.n_excitation_bands = static_cast<std::int32_t>(apar_top.shape(1));
    r.n_emission_bands = static_cast<std::int32_t>(forward.shape(1));
    r.material_slots = hold(held, slots);
    r.phi_f = hold(held, phi_f);
    r.apar_top = hold(held, apar_top);
    r.apar_bottom = hold(held, apar_bottom);
    r.forward_matrices = hold(held, forward);
    r.backward_matrices = hold(held, backward);
    validate_mesh_sif_request(r);
    return call;
}

// The request supplies the two-dimensional shape, so it must be the one the run was given. With 4
// elements and 3 selected bands, each of the three band arrays has 12 values shaped (4, 3).
py::dict package_sif_process_result(SifProcessResult&& result, const SifProcessRequest& request) {
    const py::ssize_t n = request.n_elements, selected = request.n_selected_bands;
    py::dict payload;
    payload["phi_f"] = adopt_array(std::move(result.phi_f), {n});
    // The columns are the selected bands, not all the bands of the request's array of the same
    // name.
    payload["absorbed_top"] = adopt_array(std::move(result.absorbed_top), {n, selected});
    payload["absorbed_bottom"] = adopt_array(std::move(result.absorbed_bottom), {n, selected});
    payload["absorption_partition"] = adopt_array(std::move(result.absorption_partition), {n, selected});
    // Only the vectors have been moved from, so the execution record is still intact here.
    return make_payload_result(payload, result.execution);
}

// The arrays stay flat, which is why no request is needed; the caller reshapes them with the
// extents it passed in.
py::dict package_sif_assembly_result(SifAssemblyResult&& result) {
    py::dict payload;
    // The pairs hold pointers, so listing the vectors copies none of them, and each can still be
    // moved from inside the loop.
    for (auto [key, values] : {std::pair{"spatial_field", &result.spatial_field},
                               std::pair{"orientation_field", &result.orientation_field},
                               std::pair{"joint_field", &result.joint_field},
                               std::pair{"direct_joint_field", &result.direct_joint_field}}) {
        payload[key] = adopt_array(std::move(*values), {extent(values->size())});
    }
    // A separate loop, because a braced list needs one element type and the counts are uint32
    // while the fields are float32.
    for (auto [key, values] : {std::pair{"spatial_counts", &result.spatial_counts},
                               std::pair{"orientation_counts", &result.orientation_counts},
                               std::pair{"joint_counts", &result.joint_counts}}) {
        payload[key] = adopt_array(std::move(*values), {extent(values->size())});
    }
    return make_payload_result(payload, result.execution);
}

py::dict package_mesh_sif_result(MeshSifResult&& result) {
    py::dict payload;
    payload["normal_source"] = adopt_array(std::move(result.normal_source), {extent(result.normal_source.size())});
    payload["reverse_source"] = adopt_array(std::move(result.reverse_source), {extent(result.reverse_source.size())});
    return make_payload_result(payload, result.execution);
}

const char* const kFinalizeSifDoc = R"doc(Fluorescence yield of every element from its absorbed spectra.

Parameters
----------
scene : scene manager of this module
    The scene the elements belong to.
request : dict
    "absorbed_top", "absorbed_bottom" : float32 (n, bands), absorbed
    irradiance per band, W m-2; optional "selected_absorbed_top",
    "selected_absorbed_bottom" (float32 (n, bands)) and
    "absorption_partition_valid" (uint8); "material_ids" : int32 (n,);
    "material_phi_f" : float32 (L,), fluorescence yield per material;
    "selected_band_indices" : int32, the excitation bands; optional
    "element_phi_f" : float32 (n,), per-element yields.

Returns
-------
dict
    "payload" : dict with "phi_f" float32 (n,), and "absorbed_top",
    "absorbed_bottom", "absorption_partition" float32 (n, selected bands).
    "_execution" : dict, how the run was executed.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc";

// Worked indices for the layouts below: with phi_bins 12, zenith bin 2 and azimuth bin 5 give bin
// 5 + 12 * 2 = 29; with nx 4 and ny 3, cell (1, 2, 1) is 1 + 4 * (2 + 3 * 1) = 21.
const char* const kAssembleSifSourceDoc = R"doc(Assemble turbid-medium SIF source fields from leaf samples.

The sources of the samples of each instance are averaged over a grid of
cells laid over the instance's bounds and over leaf-normal orientation bins
(theta_bins zenith x phi_bins azimuth; bin = azimuth + phi_bins x zenith):
a cell or bin without samples takes the instance's mean.

Parameters
----------
scene : scene manager of this module
    The scene the samples belong to.
request : dict
    "positions", "normals" : float32 (S, 3), m and any non-zero length;
    "instance_ids" : int32 (S,), the instance (of I) each sample is in;
    "source", "direct_source" : float32 (B, S), band-major, the SIF each
    sample emits (W m-2 sr-1 per band) and its part due to the direct sun;
    "bounds_min", "bounds_max" : float32 (I, 3), m, and "grid_dims" : int32
    (I, 3), each instance's grid box and its cells nx, ny, nz (cell
    ix + nx (iy + ny iz)); "cell_stride" : int, cells reserved per instance
    (at least nx ny nz); "theta_bins", "phi_bins" : int.

Returns
-------
dict
    "payload" : dict of flat arrays, row-major with the band fastest:
    "spatial_field" float32 [I, cell_stride, B], "orientation_field"
    float32 [I, bins, B], "joint_field" and "direct_joint_field" float32
    [I, cell_stride, bins, B], and the sample counts "spatial_counts"
    uint32 [I, cell_stride], "orientation_counts" [I, bins],
    "joint_counts" [I, cell_stride, bins].
    "_execution" : dict, how the run was executed.

    set_instance_sif_source_fields takes the fields band-major, [B, I, ...]:
    move the band axis first, for instance
    ``spatial_field.reshape(I, cell_stride, B).transpose(2, 0, 1).ravel()``
    (and ``joint_field.reshape(I, cell_stride, bins, B).transpose(3, 0, 1,
    2).ravel()``), with this request's bounds, grid_dims and counts, when
    the request covers every instance of the scene. The scene reads the
    fields only where set_instance_sif_spectra has given the instance a
    spectrum too.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc";

const char* const kAssembleMeshSifSourceDoc = R"doc(Face-resolved SIF sources of the mesh primitives.

Parameters
----------
scene : scene manager of this module
    The scene the primitives belong to.
request : dict
    "material_slots" : int32 (n,), each primitive's excitation-emission
    matrix slot, -1 for none; "phi_f" : float32 (n,), fluorescence yield in
    [0, 1]; "apar_top", "apar_bottom" : float32 (n, X), what the normal
    (top) and reverse (bottom) face absorbed per excitation band;
    "forward_matrices", "backward_matrices" : float32 (materials, E, X),
    the excitation-emission matrices (forward: emitted on the other face).

Returns
-------
dict
    "payload" : dict with "normal_source" and "reverse_source", float32
    (n * E,), element-major (the n rows of E emission bands, the band
    fastest): the SIF leaving each face, W m-2 sr-1 per band.
    "_execution" : dict, how the run was executed.

    set_primitive_sif_spectra_sided takes the faces band-major (all
    primitives of band 0 first), for the scene's n primitives in global
    order: pass ``normal_source.reshape(n, E).T.ravel()`` and the same of
    reverse_source, with n_sif_bands E.

Raises
------
KeyError, ValueError
    For a missing key, a key the request does not take (the message
    names the nearest accepted key) or an array of the wrong shape or value.)doc";

}  // namespace vorn::binding
