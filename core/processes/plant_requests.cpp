/*
 * Checks the requests of the leaf physiology solver, static photosynthesis and absorbed PAR
 * extraction, and gives the length of their element-by-band arrays. A validator goes from counts
 * to extents, then array lengths, then finiteness, then ranges; the order matters, because the
 * range scans index by the checked lengths and several of their comparisons let a NaN through. The
 * two spectral validators share the helpers for absorbed spectra, and physical limits are written
 * as tables of array, name and bound that one routine walks. The first violation ends the
 * validation through `fail`, so the order of checks also decides which message a caller sees.
 * Requests are taken by const reference and never altered.
 */
#include "core/processes/plant_requests.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/physical_bounds.h"
#include "core/processes/request_checks.h"
#include "core/runtime/host_interpreter.h"

namespace vorn {

namespace {

using namespace request_checks;

// The selected absorption may exceed the total only by float rounding of
// the caller's partition.
constexpr float kSelectionTolerance = 2e-5f;

// True when a selected value is negative or exceeds its total by more than rounding. It looks at
// every [element, band] entry, whatever `absorption_partition_valid` says of the element. A NaN
// compares false and would slip through, so the finiteness checks of both the totals and the
// selection must have run before.
bool selection_outside_total(const AbsorbedSpectraInputs& s, std::uint64_t count) {
    for (std::uint64_t j = 0; j < count; ++j) {
        runtime::check_interrupt_in_scan(j);
        // The slack grows with the energy absorbed on both faces but never falls below the plain
        // tolerance. With 300 on top and 200 on the bottom it is 2e-5 * 500 = 0.01, so a selected
        // top of 300.005 passes; with totals of 0.1 it stays 2e-5.
        const float t = kSelectionTolerance * std::max(1.0f, s.absorbed_top[j] + s.absorbed_bottom[j]);
        const float top = s.selected_absorbed_top[j];
        const float bottom = s.selected_absorbed_bottom[j];
        const float direct = s.selected_absorbed_direct[j];
        // Rounding excuses only an excess over the total: a selected value below zero is refused
        // with no slack. The direct part uses the same slack as the faces, though it is compared
        // with its own total.
        if (top < 0.0f || bottom < 0.0f || direct < 0.0f || top > s.absorbed_top[j] + t ||
            bottom > s.absorbed_bottom[j] + t || direct > s.absorbed_direct[j] + t) {
            return true;
        }
    }
    return false;
}

// A NaN is not counted as negative, so callers run `require_finite` first. An empty array gives
// false.
bool any_negative(const FloatRequestArray& a) {
    for (std::uint64_t i = 0; i < a.size; ++i) {
        if (a[i] < 0.0f) return true;
        runtime::check_interrupt_in_scan(i);
    }
    return false;
}

// Tells whether a byte array holds something other than a 0 or 1 flag; the bytes are unsigned, so
// one comparison covers both ends.
bool any_above_one(const ByteRequestArray& a) {
    for (std::uint64_t i = 0; i < a.size; ++i) {
        if (a[i] > 1) return true;
        runtime::check_interrupt_in_scan(i);
    }
    return false;
}

// Presence and lengths of the shared spectra and material inputs, and of
// the selection when it is in use (with the finiteness of its spectra).
void check_spectra_lengths(const AbsorbedSpectraInputs& s, std::uint64_t n, std::uint64_t b, std::uint64_t m,
                           std::uint64_t spectrum, std::uint64_t driver, bool photosynthesis,
                           const ByteRequestArray* fluorescent, const ByteRequestArray* formulation) {
    // `spectrum` is elements times bands and `driver` is materials times bands. These lengths have
    // to hold before any later scan, since the scans index several arrays with one counter.
    require_length(s.absorbed_top, spectrum, "absorbed_top");
    require_length(s.absorbed_bottom, spectrum, "absorbed_bottom");
    require_length(s.absorbed_direct, spectrum, "absorbed_direct");
    require_length(s.wavelengths, b, "wavelengths");
    require_length(s.sunlit_fraction, n, "sunlit_fraction");
    require_length(s.material_ids, n, "material_ids");
    require_length(s.material_active, m, "material_active");
    // The two pointers are dereferenced only under this flag, which lets the absorbed PAR
    // validator pass false with two null pointers.
    if (photosynthesis) {
        require_length(*fluorescent, m, "material_fluorescent");
        require_length(*formulation, m, "formulation");
    }
    require_length(s.absorption_driver_fraction, driver, "absorption_driver_fraction");
    // With no selection in use its arrays are not looked at, whatever their lengths. When it is in
    // use, its finiteness is settled here because `check_spectra_finite` covers only the shared
    // inputs, and `selection_outside_total` depends on both.
    if (s.selection_in_use()) {
        require_length(s.selected_absorbed_top, spectrum, "selected_absorbed_top");
        require_length(s.selected_absorbed_bottom, spectrum, "selected_absorbed_bottom");
        require_length(s.selected_absorbed_direct, spectrum, "selected_absorbed_direct");
        require_length(s.absorption_partition_valid, n, "absorption_partition_valid");
        require_finite(s.selected_absorbed_top, "selected_absorbed_top");
        require_finite(s.selected_absorbed_bottom, "selected_absorbed_bottom");
        require_finite(s.selected_absorbed_direct, "selected_absorbed_direct");
    }
}

// The inputs both spectral requests always carry; to be called after the length checks and before
// any sign or range scan.
void check_spectra_finite(const AbsorbedSpectraInputs& s) {
    require_finite(s.absorbed_top, "absorbed_top");
    require_finite(s.absorbed_bottom, "absorbed_bottom");
    require_finite(s.absorbed_direct, "absorbed_direct");
    require_finite(s.wavelengths, "wavelengths");
    require_finite(s.sunlit_fraction, "sunlit_fraction");
    require_finite(s.absorption_driver_fraction, "absorption_driver_fraction");
}

bool spectra_negative(const AbsorbedSpectraInputs& s) {
    return any_negative(s.absorbed_top) || any_negative(s.absorbed_bottom) || any_negative(s.absorbed_direct);
}

// Scans the whole [material, band] table, including the rows of inactive materials.
bool driver_outside_unit(const AbsorbedSpectraInputs& s) {
    for (std::uint64_t i = 0; i < s.absorption_driver_fraction.size; ++i) {
        if (!in_unit_interval(s.absorption_driver_fraction[i])) return true;
    }
    return false;
}

// An id of -1 means no material and is accepted: with m = 3 the valid ids are -1, 0, 1 and 2.
// Passing this test is what makes a non-negative id usable as an index into the material arrays.
bool element_outside(const AbsorbedSpectraInputs& s, std::uint64_t i, std::int32_t m) {
    const std::int32_t id = s.material_ids[i];
    return id < -1 || id >= m || !in_unit_interval(s.sunlit_fraction[i]);
}

// Element count times band count, with the checks of a spectrum request.
struct SpectrumExtents {
    std::uint64_t spectrum;
    std::uint64_t driver;
};

// Callers must have refused counts below 1 already, since the casts would turn -1 into 2^64 - 1.
// For 1000 elements, 200 bands and 5 materials the extents are 200000 and 1000.
SpectrumExtents spectrum_extents(std::int32_t n, std::int32_t b, std::int32_t m, const char* spectrum_name) {
    const std::uint64_t spectrum =
        checked_extent_product({static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(b)}, spectrum_name);
    const std::uint64_t driver = checked_extent_product(
        {static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(b)}, "absorption_driver_fraction");
    check_device_index(spectrum, spectrum_name);
    check_device_index(driver, "absorption_driver_fraction");
    return {spectrum, driver};
}

// The range an element input must lie in, and how a message states it.
enum PhysicalBound {
    Positive,
    NonNegative,
    UnitInterval,
    OpenUnitInterval,
    OneToTwo,
    OpenToTwo,
    SurfaceTemperature,  // K, of air, leaf or soil
    Light,               // absorbed energy or photons
    Capacity,            // Vcmax25, Jmax25, Rd25
    BallBerrySlope,
    BallBerryIntercept,
};

// The comparisons written out here are false for a NaN, which therefore counts as outside. A new
// bound needs a case both here and in `bound_text`.
bool within(PhysicalBound bound, float v) {
    using namespace physical_bounds;
    switch (bound) {
        case Positive: return v > 0.0f;
        case NonNegative: return v >= 0.0f;
        case UnitInterval: return in_unit_interval(v);
        case OpenUnitInterval: return v > 0.0f && v <= 1.0f;
        case OneToTwo: return v >= 1.0f && v <= 2.0f;
        case OpenToTwo: return v > 0.0f && v <= 2.0f;
        case SurfaceTemperature: return is_surface_temperature(v);
        case Light: return v >= 0.0f && v <= kBrightestLight;
        case Capacity: return v >= 0.0f && v <= kLargestCapacity;
        case BallBerrySlope: return v >= 0.0f && v <= kSteepestBallBerrySlope;
        case BallBerryIntercept: return v >= 0.0f && v <= kLargestBallBerryIntercept;
    }
    // Reached only by a bound without a case above: it then refuses every value instead of letting
    // it pass unchecked.
    return false;
}

// The limits are spelled out as text, while `within` takes several of them from `physical_bounds`.
// Change the two together, or a message will state a range other than the one tested.
const char* bound_text(PhysicalBound bound) {
    switch (bound) {
        case Positive: return "must be > 0";
        case NonNegative: return "must be >= 0";
        case UnitInterval: return "must be in [0, 1]";
        case OpenUnitInterval: return "must be in (0, 1]";
        case OneToTwo: return "must be in [1, 2]";
        case OpenToTwo: return "must be in (0, 2]";
        case SurfaceTemperature: return "must be in [150, 400] K: temperatures are in K, not degrees Celsius";
        case Light: return "must be in [0, 1e+06], far beyond any sun";
        case Capacity: return "must be in [0, 10000] umol m-2 s-1";
        case BallBerrySlope: return "must be in [0, 1000]";
        case BallBerryIntercept: return "must be in [0, 100] mol m-2 s-1";
    }
    return "";
}

using physical_bounds::float_text;

// Holds pointers into the request and copies nothing, so a table must not outlive the request it
// was built from. The name is what the message prints and need not be the field's own name.
struct PhysicalRange {
    const FloatRequestArray* array;
    const char* name;
    PhysicalBound bound;
};

// Fails with `message`, then the first input of element i outside its range,
// its value and the range, e.g. ": relative_humidity[3] = 1.5 (must be in [0, 1])".
template <std::size_t N>
void check_physical_ranges(const PhysicalRange (&ranges)[N], std::uint64_t i, const char* message) {
    // Table order decides which input is named when an element has several out of range, because
    // the first one ends the scan.
    for (const PhysicalRange& range : ranges) {
        const float v = (*range.array)[i];
        if (within(range.bound, v)) continue;
        const std::string text = std::string(message) + ": " + range.name + "[" + std::to_string(i) +
                                 "] = " + float_text(v) + " (" + bound_text(range.bound) + ")";
        fail(text.c_str());
    }
}

// Fails with `message`, then the first value of the [element, band] array
// above the brightest light, e.g. ": apar[0, 2] = 1.84467e+19 (must be in ...)".
void check_light_bound(const FloatRequestArray& a, std::uint64_t bands, const char* name, const char* message) {
    for (std::uint64_t i = 0; i < a.size; ++i) {
        runtime::check_interrupt_in_scan(i);
        if (within(Light, a[i])) continue;
        // Turns the flat index back into element and band: with 4 bands, i = 6 is reported as [1,
        // 2]. `bands` must not be zero, which the callers' check of `n_bands` ensures.
        const std::string text = std::string(message) + ": " + name + "[" + std::to_string(i / bands) + ", " +
                                 std::to_string(i % bands) + "] = " + float_text(a[i]) + " (" + bound_text(Light) +
                                 ")";
        fail(text.c_str());
    }
}

// Callers refuse negative spectra beforehand with a message of their own, so what this adds is the
// upper limit and the position of the offending value.
void check_spectra_light(const AbsorbedSpectraInputs& s, std::uint64_t bands, const char* message) {
    check_light_bound(s.absorbed_top, bands, "absorbed_top", message);
    check_light_bound(s.absorbed_bottom, bands, "absorbed_bottom", message);
    check_light_bound(s.absorbed_direct, bands, "absorbed_direct", message);
}

}  // namespace

// --- leaf physiology solver ------------------------------------------------------

std::uint64_t physiology_apar_size(const PhysiologyRequest& r) {
    // Usable on a request that was not validated, hence its own count checks: a negative count
    // must not reach the unsigned casts below.
    if (r.n_bands < 1) fail("n_bands must be positive");
    if (r.n_elements < 1) fail("n_elements must be positive");
    return checked_extent_product({static_cast<std::uint64_t>(r.n_elements), static_cast<std::uint64_t>(r.n_bands)},
                                  "APAR");
}

// The energy-balance arrays are examined only when `dynamic_energy_balance` is set and may
// otherwise hold anything. The other element arrays are required in both modes, `vpd` and
// `pressure` included.
void validate_physiology_request(const PhysiologyRequest& r) {
    if (r.n_elements < 1) fail("n_elements must be positive");
    if (r.n_bands < 1) fail("n_bands must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    const std::uint64_t apar_size = checked_extent_product({n, static_cast<std::uint64_t>(r.n_bands)}, "APAR");
    if (r.max_iterations < 1) fail("max_iterations must be positive");
    // The finiteness test is needed beside the sign test: a NaN is not <= 0, and infinity is
    // positive, so both would pass the second half alone.
    if (!std::isfinite(r.tolerance) || r.tolerance <= 0.0f) fail("tolerance must be finite and positive");

    struct Named {
        const FloatRequestArray* array;
        const char* name;
    };
    const Named element_arrays[] = {
        {&r.temperature, "temperature"},     {&r.co2, "co2"},
        {&r.relative_humidity, "relative_humidity"}, {&r.vpd, "vpd"},
        {&r.pressure, "pressure"},           {&r.wind, "wind"},
        {&r.vcmax25, "vcmax25"},             {&r.jmax25, "jmax25"},
        {&r.rd25, "rd25"},                   {&r.ball_berry_slope, "ball_berry_slope"},
        {&r.ball_berry_intercept, "ball_berry_intercept"}, {&r.quantum_yield, "quantum_yield"},
    };
    require_length(r.apar, apar_size, "apar");
    // The length of every array in the table is settled before any content is read, so a wrong
    // length is reported ahead of a non-finite value in another array.
    for (const Named& a : element_arrays) require_length(*a.array, n, a.name);
    require_finite(r.apar, "apar");
    for (const Named& a : element_arrays) require_finite(*a.array, a.name);

    if (r.dynamic_energy_balance) {
        const Named energy_arrays[] = {
            {&r.absorbed_shortwave, "absorbed_shortwave"}, {&r.absorbed_longwave, "absorbed_longwave"},
            {&r.air_temperature, "air_temperature"},       {&r.vapor_pressure, "vapor_pressure"},
            {&r.emissivity, "emissivity"},                 {&r.sidedness, "sidedness"},
            {&r.leaf_width, "leaf_width"},                 {&r.stomata_sides, "stomata_sides"},
        };
        // `pressure` and `wind` are not in this table because the element table above already
        // covers them in both modes.
        for (const Named& a : energy_arrays) require_length(*a.array, n, a.name);
        for (const Named& a : energy_arrays) require_finite(*a.array, a.name);
    }

    // Runs before the light bound so that a negative value gets this plain message: -1 ends here,
    // while 2e6 goes on to the next check, which names its element, band and range.
    if (any_negative(r.apar)) fail("apar cannot be negative");
    check_light_bound(r.apar, static_cast<std::uint64_t>(r.n_bands), "apar",
                      "physiology input is outside its physical domain");

    // Signs and unit intervals come first, tighter limits in a second table, and some inputs stand
    // in both. A temperature of -5 is reported as "must be > 0", while 25 passes here and then
    // fails the surface range, whose text points out that temperatures are in K.
    const PhysicalRange leaf_ranges[] = {
        {&r.temperature, "temperature", Positive},     {&r.co2, "co2", Positive},
        {&r.pressure, "pressure", Positive},           {&r.vpd, "vpd", NonNegative},
        {&r.wind, "wind", NonNegative},                {&r.vcmax25, "vcmax25", NonNegative},
        {&r.jmax25, "jmax25", NonNegative},            {&r.rd25, "rd25", NonNegative},
        {&r.ball_berry_slope, "ball_berry_slope", NonNegative},
        {&r.ball_berry_intercept, "ball_berry_intercept", NonNegative},
        {&r.relative_humidity, "relative_humidity", UnitInterval},
        {&r.quantum_yield, "quantum_yield", UnitInterval},
    };
    // Sidedness counts the radiating and convecting faces, one or two, as in
    // every other request that carries it.
    const PhysicalRange energy_ranges[] = {
        {&r.absorbed_shortwave, "absorbed_shortwave", NonNegative},
        {&r.absorbed_longwave, "absorbed_longwave", NonNegative},
        {&r.air_temperature, "air_temperature", Positive},
        {&r.vapor_pressure, "vapor_pressure", NonNegative},
        {&r.emissivity, "emissivity", OpenUnitInterval},
        {&r.sidedness, "sidedness", OneToTwo},
        {&r.leaf_width, "leaf_width", Positive},
        {&r.stomata_sides, "stomata_sides", Positive},
    };
    // Then what no leaf has: a temperature in degrees Celsius, values whose
    // results overflow, and more stomatal faces than a leaf's two.
    const PhysicalRange leaf_bounds[] = {
        {&r.temperature, "temperature", SurfaceTemperature},
        {&r.vcmax25, "vcmax25", Capacity},
        {&r.jmax25, "jmax25", Capacity},
        {&r.rd25, "rd25", Capacity},
        {&r.ball_berry_slope, "ball_berry_slope", BallBerrySlope},
        {&r.ball_berry_intercept, "ball_berry_intercept", BallBerryIntercept},
    };
    // These limits follow the ones in `energy_ranges`: a `stomata_sides` of 3 is positive and
    // passes there, then fails here because it is above 2.
    const PhysicalRange energy_bounds[] = {
        {&r.absorbed_shortwave, "absorbed_shortwave", Light},
        {&r.absorbed_longwave, "absorbed_longwave", Light},
        {&r.air_temperature, "air_temperature", SurfaceTemperature},
        {&r.stomata_sides, "stomata_sides", OpenToTwo},
    };
    // All tables are applied to one element before the next, so the lowest failing element is
    // reported: a Celsius temperature in element 0 comes before a negative `co2` in element 1.
    for (std::uint64_t i = 0; i < n; ++i) {
        check_physical_ranges(leaf_ranges, i, "physiology input is outside its physical domain");
        check_physical_ranges(leaf_bounds, i, "physiology input is outside its physical domain");
        // Without the energy balance the energy arrays had no length check and may be empty, so
        // they must not be indexed.
        if (!r.dynamic_energy_balance) continue;
        check_physical_ranges(energy_ranges, i, "dynamic physiology input is outside its physical domain");
        check_physical_ranges(energy_bounds, i, "dynamic physiology input is outside its physical domain");
        runtime::check_interrupt_in_scan(i);
    }
}

// Stricter than `validate_physiology_request`, which accepts a `jmax25` of 0. A null `active`
// means every element counts; otherwise elements with a 0 flag are skipped and may have any value.
// The mask must have at least as many entries as `jmax25`, which is not checked here.
void require_physiology_capacity(const FloatRequestArray& jmax25, const ByteRequestArray* active) {
    for (std::uint64_t i = 0; i < jmax25.size; ++i) {
        if (active != nullptr && !(*active)[i]) continue;
        // Written as a negated comparison so that a NaN is refused as well.
        if (!(jmax25[i] > 0.0f)) {
            fail("physiology jmax25 must be positive: the physiology solver uses the capacity formulation for "
                 "every element");
        }
    }
}

// A physiology request carries no activity mask, so every one of its elements needs a positive
// value.
void require_physiology_capacity(const PhysiologyRequest& r) { require_physiology_capacity(r.jmax25, nullptr); }

// --- static photosynthesis ---------------------------------------------------------

std::uint64_t photosynthesis_spectrum_size(const PhotosynthesisProcessRequest& r) {
    // Gives only the product; the validator gets the same extent through `spectrum_extents`, which
    // also applies the device index check.
    if (r.n_elements < 1) fail("photosynthesis n_elements must be positive");
    if (r.n_bands < 1) fail("photosynthesis n_bands must be positive");
    return checked_extent_product({static_cast<std::uint64_t>(r.n_elements), static_cast<std::uint64_t>(r.n_bands)},
                                  "photosynthesis spectrum");
}

// Photosynthesis parameters are given per material, temperatures per element for the sunlit and
// shaded face, and the air's state as scalars for the whole request. The element loop settles the
// material ids, and the material loop then ties each parameter set to its formulation.
void validate_photosynthesis_request(const PhotosynthesisProcessRequest& r) {
    if (r.n_elements < 1) fail("photosynthesis n_elements must be positive");
    if (r.n_bands < 1) fail("photosynthesis n_bands must be positive");
    if (r.n_materials < 1) fail("photosynthesis n_materials must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    const std::uint64_t m = static_cast<std::uint64_t>(r.n_materials);
    const SpectrumExtents extents = spectrum_extents(r.n_elements, r.n_bands, r.n_materials, "photosynthesis spectrum");
    const AbsorbedSpectraInputs& s = r.spectra;

    check_spectra_lengths(s, n, static_cast<std::uint64_t>(r.n_bands), m, extents.spectrum, extents.driver, true,
                          &r.material_fluorescent, &r.formulation);
    require_length(r.element_temperature, n, "element_temperature");
    require_length(r.element_temperature_shaded, n, "element_temperature_shaded");
    // Finiteness is checked along with length here because the material loop tests for values
    // below zero, and a NaN would pass those comparisons.
    require_length_and_finite(r.vcmax25, m, "vcmax25");
    require_length_and_finite(r.jmax25, m, "jmax25");
    require_length_and_finite(r.rd25, m, "rd25");
    require_length_and_finite(r.ball_berry_slope, m, "ball_berry_slope");
    require_length_and_finite(r.ball_berry_intercept, m, "ball_berry_intercept");
    require_length_and_finite(r.quantum_yield, m, "quantum_yield");
    check_spectra_finite(s);
    require_finite(r.element_temperature, "element_temperature");
    require_finite(r.element_temperature_shaded, "element_temperature_shaded");

    // Infinity is greater than zero, so the sign test alone would accept it.
    auto finite_positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!finite_positive(r.pressure)) fail("photosynthesis pressure must be finite and positive");
    if (!finite_positive(r.oxygen)) fail("photosynthesis oxygen must be finite and positive");
    if (!finite_positive(r.vapor_pressure)) fail("photosynthesis vapor_pressure must be finite and positive");
    if (!finite_positive(r.co2) || !std::isfinite(r.relative_humidity) || !in_unit_interval(r.relative_humidity) ||
        r.max_iterations < 1 || !finite_positive(r.tolerance)) {
        fail("photosynthesis scalar input is outside its physical domain");
    }

    if (spectra_negative(s)) fail("photosynthesis absorbed spectra cannot be negative");
    check_spectra_light(s, static_cast<std::uint64_t>(r.n_bands),
                        "photosynthesis absorbed spectra are outside their physical domain");
    // Placed after the totals are known to be finite and non-negative, since the slack of the
    // comparison is computed from them.
    if (s.selection_in_use()) {
        if (selection_outside_total(s, extents.spectrum)) {
            fail("photosynthesis selected absorption is outside total absorbed energy");
        }
        if (any_above_one(s.absorption_partition_valid)) fail("absorption_partition_valid must be boolean");
    }
    if (driver_outside_unit(s)) fail("absorption_driver_fraction must be in [0, 1]");

    for (std::uint64_t i = 0; i < n; ++i) {
        // Both temperatures must be positive even for an element without a material.
        // `element_outside` comes first, so the id is known to be within range when it is used as
        // an index below.
        if (element_outside(s, i, r.n_materials) || !(r.element_temperature[i] > 0.0f) ||
            !(r.element_temperature_shaded[i] > 0.0f)) {
            fail("photosynthesis element input is outside its domain");
        }
        // The leaf model reads the temperatures of an active material's elements only.
        const std::int32_t id = s.material_ids[i];
        // The test for id >= 0 guards the index, as -1 is valid here. A temperature of 25
        // therefore passes on an element with no material or an inactive one, and is refused on an
        // active one.
        if (id >= 0 && s.material_active[static_cast<std::uint64_t>(id)] != 0) {
            // The names printed differ from the request's fields: `temperature_sunlit` stands for
            // `element_temperature`, and `temperature_shaded` for `element_temperature_shaded`.
            const PhysicalRange temperatures[] = {
                {&r.element_temperature, "temperature_sunlit", SurfaceTemperature},
                {&r.element_temperature_shaded, "temperature_shaded", SurfaceTemperature},
            };
            check_physical_ranges(temperatures, i, "photosynthesis element input is outside its domain");
        }
        runtime::check_interrupt_in_scan(i);
    }

    // Negative values are already refused in the loop with a general message, so this table in
    // effect reports the upper limits. The index in its message is the material's, not an
    // element's.
    const PhysicalRange material_ranges[] = {
        {&r.vcmax25, "vcmax25", Capacity},
        {&r.jmax25, "jmax25", Capacity},
        {&r.rd25, "rd25", Capacity},
        {&r.ball_berry_slope, "ball_berry_slope", BallBerrySlope},
        {&r.ball_berry_intercept, "ball_berry_intercept", BallBerryIntercept},
    };
    for (std::uint64_t k = 0; k < m; ++k) {
        const std::uint8_t code = r.formulation[k];
        // `capacity` is taken as the highest valid code. A formulation numbered above it would be
        // refused here until this test is changed.
        if (code > static_cast<std::uint8_t>(PhotosynthesisFormulation::capacity)) {
            fail("photosynthesis formulation enum is outside its domain");
        }
        // Applies to inactive materials too: their parameters must still be non-negative and their
        // flags 0 or 1.
        if (s.material_active[k] > 1 || r.material_fluorescent[k] > 1 || r.vcmax25[k] < 0.0f || r.jmax25[k] < 0.0f ||
            r.rd25[k] < 0.0f || r.ball_berry_slope[k] < 0.0f || r.ball_berry_intercept[k] < 0.0f ||
            !in_unit_interval(r.quantum_yield[k])) {
            fail("photosynthesis material input is outside its domain");
        }
        // Then values whose results would overflow.
        check_physical_ranges(material_ranges, k, "photosynthesis material input is outside its domain");
        // An inactive material is excused only from the rules that tie its parameters to its
        // formulation.
        if (s.material_active[k] == 0) continue;
        const bool scope = code == static_cast<std::uint8_t>(PhotosynthesisFormulation::scope);
        // `jmax25` has to agree with the formulation: exactly 0 for Scope, positive for anything
        // else. A Scope material with 120 is refused, and so is a capacity material with 0.
        if ((scope && r.jmax25[k] != 0.0f) || (!scope && r.jmax25[k] <= 0.0f)) {
            fail("photosynthesis formulation capacity is inconsistent");
        }
        // The iteration limit belongs to the whole request, so a single active Scope material caps
        // it for all of them. Scope also needs strictly positive `vcmax25`, slope and intercept,
        // where the capacity formulation may have zeros.
        if (scope && (r.max_iterations > kScopeMaxIterations || r.vcmax25[k] <= 0.0f ||
                      r.ball_berry_slope[k] <= 0.0f || r.ball_berry_intercept[k] <= 0.0f)) {
            fail("photosynthesis Scope input is outside its domain");
        }
    }
}

// --- absorbed PAR extraction ---------------------------------------------------------

std::uint64_t absorbed_par_spectrum_size(const AbsorbedParRequest& r) {
    // Repeats the count checks so that it can be called before validation.
    if (r.n_elements < 1) fail("absorbed PAR n_elements must be positive");
    if (r.n_bands < 1) fail("absorbed PAR n_bands must be positive");
    return checked_extent_product({static_cast<std::uint64_t>(r.n_elements), static_cast<std::uint64_t>(r.n_bands)},
                                  "absorbed PAR spectrum");
}

// Follows the spectral checks of the photosynthesis request, but has no temperatures, air state or
// photosynthesis parameters to look at.
void validate_absorbed_par_request(const AbsorbedParRequest& r) {
    if (r.n_elements < 1) fail("absorbed PAR n_elements must be positive");
    if (r.n_bands < 1) fail("absorbed PAR n_bands must be positive");
    if (r.n_materials < 1) fail("absorbed PAR n_materials must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    const SpectrumExtents extents = spectrum_extents(r.n_elements, r.n_bands, r.n_materials, "absorbed PAR spectrum");
    const AbsorbedSpectraInputs& s = r.spectra;

    check_spectra_lengths(s, n, static_cast<std::uint64_t>(r.n_bands), static_cast<std::uint64_t>(r.n_materials),
                          extents.spectrum, extents.driver, false, nullptr, nullptr);
    check_spectra_finite(s);
    if (spectra_negative(s)) fail("absorbed PAR spectra cannot be negative");
    check_spectra_light(s, static_cast<std::uint64_t>(r.n_bands),
                        "absorbed PAR spectra are outside their physical domain");
    // As for photosynthesis, the selection is compared only once the totals have passed their own
    // checks.
    if (s.selection_in_use()) {
        if (selection_outside_total(s, extents.spectrum)) {
            fail("selected absorbed PAR spectra are outside total absorbed energy");
        }
        if (any_above_one(s.absorption_partition_valid)) fail("absorption_partition_valid must be boolean");
    }
    if (driver_outside_unit(s)) fail("absorption_driver_fraction must be in [0, 1]");
    for (std::uint64_t i = 0; i < n; ++i) {
        // Covers the material id and the sunlit fraction; an element with id -1 is accepted.
        if (element_outside(s, i, r.n_materials)) fail("absorbed PAR element input is outside its domain");
        runtime::check_interrupt_in_scan(i);
    }
    // Can come last because no check above reads the activity flags; only their length was needed
    // so far.
    if (any_above_one(s.material_active)) fail("absorbed PAR material activity must be boolean");
}

}  // namespace vorn
