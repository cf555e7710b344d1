// Turbid canopy descriptions and sampling settings read from Python dicts,
// and the key readers that every Turbid dict parse shares. Every failure is
// raised before anything is kept; the description owns references to the
// converted arrays its view points into.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/binding/dict_fields.h"
#include "core/turbid/domain.h"
#include "core/turbid/registry.h"

namespace vorn::binding {

namespace py = pybind11;

// --- key readers ------------------------------------------------------------------
// A required key is read by item lookup (a missing key is a KeyError that
// names it); an optional key is tested for membership and otherwise leaves
// the field as it is. Conversions are pybind11's: integers refuse floats and
// out-of-range values with its cast error, completed with the key and dict.

template <class T>
T read_required(const DictFields& d, const char* key) {
    return d.get<T>(key);
}

// A stable identifier: 0 and 2**64 - 1 are reserved, so a missing or
// mistyped one is asked for as a positive int.
inline std::uint64_t read_stable_id(const DictFields& d, const char* key) {
    static const std::string expected = "int > 0";
    const py::object value = d.required(key, expected);
    try {
        return py::cast<std::uint64_t>(value);
    } catch (const py::cast_error&) {
        throw py::cast_error(d.cast_message(value, key, expected));
    }
}

template <class T>
void read_optional(const DictFields& d, const char* key, T& field) {
    d.get_optional(key, field);
}

// A sequence of exactly N numbers; a wrong length is ValueError
// "<key> must contain <N> values".
template <std::size_t N>
void read_optional_numbers(const DictFields& d, const char* key, std::array<float, N>& field) {
    if (!d.has(key)) return;
    const auto values = d.convert<py::sequence>(d.dict()[key], key);
    if (values.size() != N) {
        throw py::value_error(std::string(key) + " must contain " + std::to_string(N) + " values");
    }
    for (std::size_t i = 0; i < N; ++i) field[i] = d.convert<float>(values[i], key);
}

// --- descriptions -----------------------------------------------------------------

// Hidden like the pybind11 types it holds.
#if defined(__GNUC__)
#define VORN_TURBID_DESCRIPTION_VISIBILITY __attribute__((visibility("hidden")))
#else
#define VORN_TURBID_DESCRIPTION_VISIBILITY
#endif
struct VORN_TURBID_DESCRIPTION_VISIBILITY TurbidDescription {
    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    py::object vertices;   // C-contiguous float32 [n, 3]
    py::object triangles;  // C-contiguous uint32 [m, 3]
    // C-contiguous 1-D uint64 arrays, or null handles when absent.
    py::object component_vertex_offsets;
    py::object component_triangle_offsets;
    py::object component_part_offsets;
    py::object part_vertex_offsets;
    py::object part_triangle_offsets;
    std::uint64_t domain_key = 0;  // 0: the domain build derives a private key
    std::uint32_t contract_revision = 1;
    std::uint8_t discrete_medium = 0;
    std::uint64_t domain_revision = 1;
    std::uint64_t geometry_revision = 1;
    std::uint64_t transport_revision = 1;
    std::uint64_t property_revision = 1;
    std::uint64_t illumination_revision = 1;
    std::uint64_t microclimate_revision = 1;
    TurbidSampling sampling;
    std::uint64_t sampling_revision = 1;
    std::uint32_t candidate_limit = 0;

    // Valid while this description lives and is not changed.
    TurbidDomainView view() const;
};

// The request dict of a domain build or of the sampling diagnostic. The
// sampling block is filled from the arguments: the quality by name, the
// budget (0: the quality's default), the seed, 4 x 8 orientation bins and 64
// samples per leaf cell. Nothing is validated beyond shapes and conversions.
TurbidDescription parse_turbid_descriptions(const py::dict& request, const std::string& quality,
                                            std::uint64_t seed, std::uint32_t sample_budget,
                                            std::uint64_t candidate_limit);

// The sampling dict ("config"): all six keys required, then validated.
TurbidSampling parse_turbid_sampling(const py::dict& config);

// The resident domain `domain_id`, or the stale-handle refusal; when no
// domain is resident on the scene at all the handle cannot belong to another
// one, so the refusal goes on to name the call that builds one
// ("_build_turbid_domains" + `backend_suffix`, e.g. "_embree").
const TurbidDomain& find_resident_turbid_domain(const TurbidDomainRegistry& domains, std::uint64_t domain_id,
                                                const std::string& backend_suffix);

}  // namespace vorn::binding
