// The participating-media methods of every scene class: the optical turbid
// and homogeneous media setters, their readers, and the two host-side medium
// queries (combined free path, conditional hotspot transmittance). Host
// tables only; the scene class offers media() and set_optical_turbid_media
// of the five copied arrays (validated against its material count).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "core/binding/scene_args.h"
#include "core/binding/scene_change.h"
#include "core/binding/scene_docs.h"
#include "core/capabilities/scene/optical_turbid_media.h"
#include "core/physics/turbid_medium.h"

namespace vorn::binding {

namespace detail {

// The sign is tested before the cast, because -1 turned into an unsigned number would be huge and
// the message would then rest on wraparound alone. With 3 media, ids 0 to 2 pass and 3 throws. The
// returned reference points into the table, so it must not be kept across a change to the media.
inline const scene::OpticalTurbidMedium& medium_at(const scene::OpticalTurbidMediaTable& media, std::int64_t id) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= media.media.size()) throw std::out_of_range("invalid vector subscript");
    return media.media[static_cast<std::size_t>(id)];
}

}  // namespace detail

// Adds the media methods to an already declared scene class. The two setters take a mutable Scene
// and are wrapped in changing(), while the readers and queries take a const Scene and are
// registered directly; a new method that alters the media belongs with the first group.
template <class Scene, class... Options>
void def_media_methods(pybind11::class_<Scene, Options...>& cls) {
    namespace py = pybind11;
    // The unary plus turns the captureless lambda into a plain function pointer, which gives
    // changing() a concrete signature to work from. The parameter order must match the py::arg
    // names below, since pybind11 pairs them by position.
    cls.def("set_optical_turbid_media",
            changing(+[](Scene& s, const CArray<float>& lad, const CArray<std::int32_t>& types,
                         const CArray<std::int32_t>& orientations, const CArray<float>& lengths,
                         const CArray<std::int32_t>& map) {
                s.set_optical_turbid_media(values_of(lad), values_of(types), values_of(orientations),
                                           values_of(lengths), values_of(map));
            }),
            scene_doc("set_optical_turbid_media"), py::arg("leaf_area_density"), py::arg("leaf_angle_types"), py::arg("orientations"),
            py::arg("leaf_characteristic_lengths"), py::arg("material_medium_ids"));
    // Because of pos_only the names below appear in the signature, but Python cannot pass these
    // arguments by keyword.
    cls.def("set_homogeneous_medium",
            changing(+[](Scene& s, std::int64_t id, std::int32_t offset, float temperature, float majorant,
                         float scattering) {
                s.media().set_homogeneous_medium(id, offset, temperature, majorant, scattering);
            }),
            scene_doc("set_homogeneous_medium"), py::arg("medium_id"), py::arg("homogeneous_spectral_offset"),
            py::arg("homogeneous_temperature"), py::arg("extinction_majorant"), py::arg("maximum_scattering"),
            py::pos_only());
    cls.def("num_optical_turbid_media", [](const Scene& s) { return s.media().media.size(); }, scene_doc("num_optical_turbid_media"));
    // Builds a new list on every call, so editing it in Python leaves the scene's own table as it
    // was.
    cls.def("material_medium_ids", [](const Scene& s) {
        py::list out;
        for (std::int32_t id : s.media().material_medium_ids) out.append(id);
        return out;
    }, scene_doc("material_medium_ids"));
    cls.def("optical_turbid_medium", [](const Scene& s, std::int64_t medium_id) {
        return optical_turbid_medium_dict(s.media(), medium_id);
    }, scene_doc("optical_turbid_medium"), py::arg("medium_id"));
    cls.def("sample_combined_free_path",
            [](const Scene& s, const CArray<std::int32_t>& ids, const CArray<float>& direction, float distance_sample,
               float selection_sample) {
                // Tested apart from the size, because a scalar array also has size 1 and a 2 by 2
                // array has size 4, and both would get past the limit below.
                if (ids.ndim() != 1) throw std::invalid_argument("active medium ids must be one-dimensional");
                // Eight ids are accepted and nine refused. An empty array passes too and reaches
                // the sampler with a count of 0.
                if (ids.size() > 8) {
                    throw std::invalid_argument("At most 8 overlapping active turbid media are supported.");
                }
                // Only the total count matters, so shapes (3,) and (1, 3) are both accepted. The
                // values are passed on as given, without being normalised here.
                if (direction.size() != 3) throw std::invalid_argument("direction must contain three values");
                const auto& records = s.media().media;
                // The sampler receives bare pointers and no record count, so each id has to be
                // checked against the table first. Repeated ids are not refused. A bad id is an
                // invalid_argument here, whereas medium_at reports one as out_of_range, so Python
                // sees different exception types.
                for (py::ssize_t k = 0; k < ids.size(); ++k) {
                    const std::int32_t id = ids.data()[k];
                    if (id < 0 || static_cast<std::size_t>(id) >= records.size()) {
                        throw std::invalid_argument("active medium ids contains an invalid id");
                    }
                }
                // The narrowing to int cannot lose anything, as the count is at most 8 by now.
                const physics::CombinedFreePath r = physics::sample_combined_free_path(
                    records.data(), ids.data(), static_cast<int>(ids.size()), direction.data(), distance_sample,
                    selection_sample);
                py::dict d;
                d["distance"] = r.distance;
                d["sigma_total"] = r.sigma_total;
                d["selected_slot"] = r.selected_slot;
                d["medium_id"] = r.medium_id;
                return d;
            },
            scene_doc("sample_combined_free_path"), py::arg("active_medium_ids"), py::arg("direction"), py::arg("distance_sample"),
            py::arg("selection_sample"));
    cls.def("conditional_hotspot_transmittance",
            [](const Scene& s, std::int64_t medium_id, float optical_depth, float initial_medium_distance,
               float observation_distance, const CArray<float>& source_direction,
               const CArray<float>& observation_direction) {
                // Both directions are checked before the medium id is looked up, so a call with
                // both mistakes reports the directions.
                if (source_direction.ndim() == 0 || observation_direction.ndim() == 0 ||
                    source_direction.size() != 3 || observation_direction.size() != 3) {
                    throw std::invalid_argument("source and observation directions need 3 values");
                }
                // Refers to the record inside the scene's table without copying it; it is used
                // only for the duration of this call.
                const scene::OpticalTurbidMedium& r = detail::medium_at(s.media(), medium_id);
                return static_cast<double>(physics::conditional_hotspot_transmittance(
                    r, optical_depth, initial_medium_distance, observation_distance, source_direction.data(),
                    observation_direction.data()));
            },
            scene_doc("conditional_hotspot_transmittance"), py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
            py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));
}

}  // namespace vorn::binding
