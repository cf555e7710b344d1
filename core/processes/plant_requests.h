// Requests of the element-level plant processes (leaf physiology solver,
// static photosynthesis, absorbed PAR extraction) and their checks. A request
// is a non-owning view: each array is a pointer and an element count, owned
// by the caller for as long as the request is used; an array is present when
// its pointer is non-null. Multi-dimensional arrays are flat and C-ordered
// ([element, band] with the band fastest). Every executor validates the
// request again before it uses it.
#pragma once

#include <cstdint>

namespace vorn {

template <class T>
struct RequestArray {
    const T* data = nullptr;
    std::uint64_t size = 0;

    const T& operator[](std::uint64_t i) const { return data[i]; }
};

using FloatRequestArray = RequestArray<float>;
using ByteRequestArray = RequestArray<std::uint8_t>;
using IntRequestArray = RequestArray<std::int32_t>;

struct PhysiologyRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    FloatRequestArray apar;  // [element, band]
    FloatRequestArray temperature;
    FloatRequestArray co2;
    FloatRequestArray relative_humidity;
    FloatRequestArray vpd;
    FloatRequestArray pressure;
    FloatRequestArray wind;
    FloatRequestArray vcmax25;
    FloatRequestArray jmax25;
    FloatRequestArray rd25;
    FloatRequestArray ball_berry_slope;
    FloatRequestArray ball_berry_intercept;
    FloatRequestArray quantum_yield;
    std::uint8_t dynamic_energy_balance = 0;  // the eight arrays below are required
    std::uint8_t iterate_temperature = 1;     // energy-balance mode: solve T, else evaluate at T
    std::uint8_t fill_outputs = 1;            // 0: a backend may return only temperature and converged
    FloatRequestArray absorbed_shortwave;
    FloatRequestArray absorbed_longwave;
    FloatRequestArray air_temperature;
    FloatRequestArray vapor_pressure;
    FloatRequestArray emissivity;
    FloatRequestArray sidedness;
    FloatRequestArray leaf_width;
    FloatRequestArray stomata_sides;
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

// Formulation codes of the photosynthesis materials.
enum class PhotosynthesisFormulation : std::uint8_t { scope = 0, capacity = 1 };
inline constexpr std::int32_t kScopeMaxIterations = 100;

// The spectra, material and selection inputs that static photosynthesis and
// absorbed PAR extraction share.
struct AbsorbedSpectraInputs {
    FloatRequestArray absorbed_top;     // [element, band]
    FloatRequestArray absorbed_bottom;  // [element, band]
    FloatRequestArray absorbed_direct;  // [element, band]
    FloatRequestArray wavelengths;      // [band], nm
    FloatRequestArray sunlit_fraction;  // [element]
    IntRequestArray material_ids;       // [element], -1 none
    ByteRequestArray material_active;   // [material]
    FloatRequestArray absorption_driver_fraction;  // [material, band]
    // The selection: in use when any of the four has a non-zero length.
    FloatRequestArray selected_absorbed_top;
    FloatRequestArray selected_absorbed_bottom;
    FloatRequestArray selected_absorbed_direct;
    ByteRequestArray absorption_partition_valid;  // [element]

    bool selection_in_use() const {
        return selected_absorbed_top.size != 0 || selected_absorbed_bottom.size != 0 ||
               selected_absorbed_direct.size != 0 || absorption_partition_valid.size != 0;
    }
};

// Static photosynthesis: the shared spectra plus per-material photosynthesis
// parameters, element temperatures and the environment.
struct PhotosynthesisProcessRequest {
    std::int32_t n_elements = 0;   // first extent of the spectra
    std::int32_t n_bands = 0;      // second extent of the spectra
    std::int32_t n_materials = 0;  // entries of material_active
    AbsorbedSpectraInputs spectra;
    ByteRequestArray material_fluorescent;         // [material]
    ByteRequestArray formulation;                  // [material], PhotosynthesisFormulation codes
    FloatRequestArray element_temperature;         // [element], sunlit part
    FloatRequestArray element_temperature_shaded;  // [element], shaded part
    FloatRequestArray vcmax25;                     // [material] from here on
    FloatRequestArray jmax25;
    FloatRequestArray rd25;
    FloatRequestArray ball_berry_slope;
    FloatRequestArray ball_berry_intercept;
    FloatRequestArray quantum_yield;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float pressure = 0.0f;
    float oxygen = 0.0f;
    float vapor_pressure = 0.0f;
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

struct AbsorbedParRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_materials = 0;
    AbsorbedSpectraInputs spectra;
};

// Each throws std::invalid_argument with a fixed message on the first failed
// check and changes nothing.
void validate_physiology_request(const PhysiologyRequest& request);
std::uint64_t physiology_apar_size(const PhysiologyRequest& request);
void validate_photosynthesis_request(const PhotosynthesisProcessRequest& request);
std::uint64_t photosynthesis_spectrum_size(const PhotosynthesisProcessRequest& request);
void validate_absorbed_par_request(const AbsorbedParRequest& request);
std::uint64_t absorbed_par_spectrum_size(const AbsorbedParRequest& request);

// The physiology solver runs the capacity formulation for every element, which
// needs a positive jmax25: with 0 the light-limited rate vanishes and the leaf
// would silently report An = -Rd. Refused with std::invalid_argument.
void require_physiology_capacity(const PhysiologyRequest& request);
// The same for the elements whose `active` flag is set (all when null); the
// active mask, when given, has as many entries as jmax25.
void require_physiology_capacity(const FloatRequestArray& jmax25, const ByteRequestArray* active);

}  // namespace vorn
