/*
 * Checks the requests of the two scene-coupled closures before any solving starts. Each validator
 * goes from cheap and general to specific: element count, array presence, length and finiteness,
 * then scalars, then a loop over the elements. The order matters, because the loops index the
 * arrays directly and rely on the lengths verified before. Sign and range rules come first and the
 * tighter physical bounds after them, so the bounds see values already known to be finite and of
 * the right sign.
 */
#include "core/processes/scene_process_requests.h"

#include <cmath>
#include <initializer_list>
#include <iterator>
#include <string>

#include "core/capabilities/physical_bounds.h"
#include "core/processes/request_checks.h"

namespace vorn {

using namespace request_checks;
using namespace physical_bounds;

namespace {

// Pairs an array with the name used in its error message. It points into the caller's request and
// copies nothing.
struct Named {
    const FloatRequestArray* array;
    const char* name;
};

// The length test precedes the finiteness scan for each array, so a null or short buffer is
// refused before its values are read.
void require_arrays(const Named* arrays, std::size_t count, std::uint64_t n) {
    for (std::size_t k = 0; k < count; ++k) require_length_and_finite(*arrays[k].array, n, arrays[k].name);
}

// Needed beside the range checks because those let infinity through: a wind of +inf satisfies wind
// >= 0. NaN would fail the comparisons, but here it gets the clearer message.
bool all_finite(std::initializer_list<float> values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Faces that radiate and convect: one or two.
bool valid_sidedness(float v) { return v >= 1.0f && v <= 2.0f; }
// Zero is excluded because the closure measures its next update as damping times the temperature
// difference: with 0 every update would be 0 and the iteration would look converged at once. With
// 0.5, a leaf at 300 K whose solve gives 310 K has an update of 5 K; with 1 it takes the full 10
// K.
bool valid_damping(float v) { return v > 0.0f && v <= 1.0f; }

// Below this squared length a sun direction counts as zero.
constexpr float kMinSunDirectionSquared = 1e-12f;

// The values the leaf model and energy balance of an active element read,
// beyond the signs the domain check asks: a temperature in K and light,
// capacities and closure parameters no leaf exceeds.
void check_active_leaf_bounds(const DynamicPhotosynthesisRequest& r, std::uint64_t i) {
    const char* message = "dynamic photosynthesis element is outside its domain";
    refuse_fault(surface_temperature_fault(r.initial_temperature[i]), message, indexed("initial_temperature", i));
    refuse_fault(light_fault(r.apar[i], "umol m-2 s-1"), message, indexed("apar", i));
    refuse_fault(light_fault(r.absorbed_shortwave[i], "W m-2"), message, indexed("absorbed_shortwave", i));
    // The five leaf parameters are judged in one call, so only the index suffix, such as "[3]", is
    // passed here and no parameter name.
    refuse_named_fault(leaf_parameter_fault(r.vcmax25[i], r.jmax25[i], r.rd25[i], r.ball_berry_slope[i],
                                            r.ball_berry_intercept[i], "[" + std::to_string(i) + "]"),
                       message);
}

}  // namespace

// Inactive elements must also have complete, finite arrays and pass the sign and range checks;
// just the physical bounds are limited to active ones.
void validate_dynamic_photosynthesis_request(const DynamicPhotosynthesisRequest& r) {
    if (r.n_elements < 1) fail("dynamic photosynthesis n_elements must be positive");
    // The cast is valid because the count is known to be at least 1; a negative count would turn
    // into a huge unsigned length.
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    // The flag arrays are checked apart from the table below, which holds float arrays.
    require_length(r.active, n, "active");
    require_length(r.fluorescent, n, "fluorescent");
    const Named element[] = {
        {&r.apar, "apar"},
        {&r.absorbed_shortwave, "absorbed_shortwave"},
        {&r.initial_temperature, "initial_temperature"},
        {&r.emissivity, "emissivity"},
        {&r.sidedness, "sidedness"},
        {&r.leaf_width, "leaf_width"},
        {&r.stomata_sides, "stomata_sides"},
        {&r.vcmax25, "vcmax25"},
        {&r.jmax25, "jmax25"},
        {&r.rd25, "rd25"},
        {&r.ball_berry_slope, "ball_berry_slope"},
        {&r.ball_berry_intercept, "ball_berry_intercept"},
        {&r.quantum_yield, "quantum_yield"},
    };
    require_arrays(element, std::size(element), n);
    // The sunlit and shaded arrays are required in conditional mode alone; otherwise they may be
    // absent, and nothing below reads them.
    if (r.conditional) {
        const Named split[] = {
            {&r.sunlit_fraction, "sunlit_fraction"},   {&r.apar_sunlit, "apar_sunlit"},
            {&r.apar_shaded, "apar_shaded"},           {&r.shortwave_sunlit, "shortwave_sunlit"},
            {&r.shortwave_shaded, "shortwave_shaded"},
        };
        require_arrays(split, std::size(split), n);
    }
    if (!all_finite({r.co2, r.relative_humidity, r.air_temperature, r.vapor_pressure, r.pressure, r.wind,
                     r.sky_lw_radiance, r.convergence_tolerance, r.damping, r.physiology_tolerance})) {
        fail("dynamic photosynthesis scalar must be finite");
    }
    // Vapor pressure, wind and sky radiance may be exactly 0, while CO2, pressure and the
    // tolerances must be above it.
    const bool scalars_ok = r.co2 > 0.0f && in_unit_interval(r.relative_humidity) && r.air_temperature > 0.0f &&
                            r.vapor_pressure >= 0.0f && r.pressure > 0.0f && r.wind >= 0.0f &&
                            r.sky_lw_radiance >= 0.0f && r.n_samples > 0 && r.max_iterations > 0 &&
                            r.convergence_tolerance > 0.0f && valid_damping(r.damping) &&
                            r.physiology_max_iterations > 0 && r.physiology_tolerance > 0.0f;
    if (!scalars_ok) fail("dynamic photosynthesis scalar is outside its domain");
    refuse_fault(surface_temperature_fault(r.air_temperature), "dynamic photosynthesis scalar is outside its domain",
                 "air_temperature");
    refuse_fault(light_fault(r.sky_lw_radiance, "W m-2 sr-1"), "dynamic photosynthesis scalar is outside its domain",
                 "sky_lw_radiance");
    for (std::uint64_t i = 0; i < n; ++i) {
        // Flags must be 0 or 1. Sidedness may be fractional, so 1.5 passes, whereas stomata_sides
        // just has to be positive.
        const bool ok = r.active[i] <= 1 && r.fluorescent[i] <= 1 && r.apar[i] >= 0.0f &&
                        r.absorbed_shortwave[i] >= 0.0f && r.initial_temperature[i] > 0.0f &&
                        in_unit_interval(r.emissivity[i]) && valid_sidedness(r.sidedness[i]) &&
                        r.leaf_width[i] > 0.0f && r.stomata_sides[i] > 0.0f && r.vcmax25[i] >= 0.0f &&
                        r.jmax25[i] >= 0.0f && r.rd25[i] >= 0.0f && r.ball_berry_slope[i] >= 0.0f &&
                        r.ball_berry_intercept[i] >= 0.0f && in_unit_interval(r.quantum_yield[i]);
        if (!ok) fail("dynamic photosynthesis element is outside its domain");
        if (r.active[i] != 0) check_active_leaf_bounds(r, i);
        // The mode flag is tested first so that absent split arrays are not indexed.
        if (r.conditional && !(in_unit_interval(r.sunlit_fraction[i]) && r.apar_sunlit[i] >= 0.0f &&
                               r.apar_shaded[i] >= 0.0f && r.shortwave_sunlit[i] >= 0.0f &&
                               r.shortwave_shaded[i] >= 0.0f)) {
            fail("conditional photosynthesis input is outside its domain");
        }
    }
}

// Passes the active flags along with jmax25 to the shared physiology check. It does not validate
// the request itself, so array lengths are not verified here.
void require_dynamic_photosynthesis_capacity(const DynamicPhotosynthesisRequest& r) {
    require_physiology_capacity(r.jmax25, &r.active);
}

// Covers the scalars as well as the elements, despite its name.
void validate_energy_balance_elements(const EnergyBalanceProcessRequest& r) {
    if (r.n_elements <= 0) fail("energy balance n_elements must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    require_length(r.active, n, "active");
    // Ground heat is checked for finiteness but has no sign rule in the loop below, so it may be
    // negative.
    const Named element[] = {
        {&r.initial_temperature, "initial_temperature"}, {&r.emissivity, "emissivity"},
        {&r.sidedness, "sidedness"},                     {&r.sensible_derivative, "sensible_derivative"},
        {&r.latent_coefficient, "latent_coefficient"},   {&r.ground_heat, "ground_heat"},
        {&r.sw_albedo, "sw_albedo"},
    };
    require_arrays(element, std::size(element), n);
    // With precomputed shortwave the two face arrays replace the shortwave trace and become
    // mandatory; without it they may be absent.
    if (r.precomputed_shortwave) {
        require_length(r.absorbed_shortwave_top, n, "absorbed_shortwave_top");
        require_length(r.absorbed_shortwave_bottom, n, "absorbed_shortwave_bottom");
        require_finite(r.absorbed_shortwave_top, "absorbed_shortwave_top");
        require_finite(r.absorbed_shortwave_bottom, "absorbed_shortwave_bottom");
    }
    if (!all_finite({r.air_temperature, r.vapor_pressure, r.sky_lw_radiance, r.sw_direct, r.sw_diffuse_radiance,
                     r.sun_dir_x, r.sun_dir_y, r.sun_dir_z, r.convergence_tolerance, r.damping,
                     r.newton_tolerance})) {
        fail("energy balance scalar must be finite");
    }
    // The sun direction need not be a unit vector, but must not be practically zero: (0, 0, 0.001)
    // gives 1e-6 and passes, (0, 0, 1e-7) gives 1e-14 and is refused. This holds with precomputed
    // shortwave too.
    const float sun2 = r.sun_dir_x * r.sun_dir_x + r.sun_dir_y * r.sun_dir_y + r.sun_dir_z * r.sun_dir_z;
    const bool scalars_ok = r.air_temperature > 0.0f && r.vapor_pressure >= 0.0f && r.sky_lw_radiance >= 0.0f &&
                            r.sw_direct >= 0.0f && r.sw_diffuse_radiance >= 0.0f && r.n_samples > 0 &&
                            sun2 > kMinSunDirectionSquared && r.max_iterations > 0 &&
                            r.convergence_tolerance > 0.0f && valid_damping(r.damping) &&
                            r.newton_max_iterations > 0 && r.newton_tolerance > 0.0f;
    if (!scalars_ok) fail("energy balance scalar is outside its domain");
    {
        const char* message = "energy balance scalar is outside its domain";
        refuse_fault(surface_temperature_fault(r.air_temperature), message, "air_temperature");
        refuse_fault(light_fault(r.sky_lw_radiance, "W m-2 sr-1"), message, "sky_lw_radiance");
        refuse_fault(light_fault(r.sw_direct, "W m-2"), message, "sw_direct");
        refuse_fault(light_fault(r.sw_diffuse_radiance, "W m-2 sr-1"), message, "sw_diffuse_radiance");
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        bool ok = r.active[i] <= 1 && r.initial_temperature[i] > 0.0f && in_unit_interval(r.emissivity[i]) &&
                  valid_sidedness(r.sidedness[i]) && r.sensible_derivative[i] >= 0.0f &&
                  r.latent_coefficient[i] >= 0.0f && in_unit_interval(r.sw_albedo[i]);
        if (r.precomputed_shortwave) {
            // Starting from the earlier result keeps a previous failure; the face arrays are read
            // in this branch alone because they may be null otherwise.
            ok = ok && r.absorbed_shortwave_top[i] >= 0.0f && r.absorbed_shortwave_bottom[i] >= 0.0f;
        }
        if (!ok) fail("energy balance element is outside its domain");
        const char* message = "energy balance element is outside its domain";
        // An idle element keeps the temperature it is given (0 K included).
        if (r.active[i] != 0)
            refuse_fault(surface_temperature_fault(r.initial_temperature[i]), message,
                         indexed("initial_temperature", i));
        // Unlike the photosynthesis check, these light bounds apply to inactive elements too.
        if (r.precomputed_shortwave) {
            refuse_fault(light_fault(r.absorbed_shortwave_top[i], "W m-2"), message,
                         indexed("absorbed_shortwave_top", i));
            refuse_fault(light_fault(r.absorbed_shortwave_bottom[i], "W m-2"), message,
                         indexed("absorbed_shortwave_bottom", i));
        }
    }
}

}  // namespace vorn
