/*
 * Checks one radiation request against its domain's descriptor and throws at the first rule it
 * breaks; neither argument is changed. Buffer lengths and the owner count are settled first,
 * because the loops over bands and owners index the request's vectors and the descriptor's
 * components without bounds checks. The band loop then tests the spectra, and the owner loop the
 * identities and leaf optics. The radiation stage runs this before it builds its tables and again
 * before it assembles a state.
 */
#include "core/processes/turbid_radiation_request.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/physical_bounds.h"
#include "core/processes/request_checks.h"

namespace vorn {

namespace {

using request_checks::fail;
using request_checks::finite_non_negative;

void require_size(const std::vector<float>& values, std::uint64_t n, const char* name) {
    if (values.size() != n) throw std::invalid_argument(std::string(name) + " buffer length mismatch");
}

}  // namespace

void validate_turbid_radiation_request(const TurbidRadiationRequest& r, const TurbidDomainView& descriptor) {
    if (r.contract_revision != kTurbidStageContractRevision) fail("unsupported Turbid radiation contract revision");
    check_non_zero(r.workflow_revision, "workflow revision");
    validate_turbid_domain_descriptor(descriptor);

    // The wavelengths set the band count, so every other per-band buffer is measured against them.
    const std::uint64_t n = r.band_count();
    if (n == 0) fail("Turbid radiation bands cannot be empty");
    check_device_index(n, "Turbid radiation band");
    require_size(r.band_widths, n, "band_widths");
    require_size(r.direct_irradiance, n, "direct_irradiance");
    require_size(r.sky_radiance, n, "sky_radiance");

    // One owner per component lets the owner loop below pair owners[j] with components.data[j] by
    // position alone.
    const std::uint64_t m = r.owners.size();
    if (m != descriptor.components.count) fail("Turbid radiation owners must match domain components");
    // The m x n table length is formed by the checked product before any table is compared with
    // it: 3 owners and 4 bands need 12 values in each.
    const std::uint64_t optics = checked_extent_product({m, n}, "Turbid radiation optics");
    check_device_index(optics, "Turbid radiation optics");
    require_size(r.reflectance, optics, "reflectance");
    require_size(r.back_reflectance, optics, "back_reflectance");
    require_size(r.transmittance, optics, "transmittance");
    require_size(r.absorption_driver_fraction, optics, "absorption_driver_fraction");

    if (r.rays_per_sample == 0 || r.max_depth == 0) fail("Turbid radiation ray and depth budgets must be positive");

    check_finite_buffer(r.sun_direction, 3, "sun direction");
    // The squared length is tested, so the 1e-4 tolerance allows a length error of about 5e-5: (0,
    // 0, 1.00004) passes, (0, 0, 1.0001) does not. Components so large that the square overflows
    // to infinity are refused too.
    const float s = r.sun_direction[0] * r.sun_direction[0] + r.sun_direction[1] * r.sun_direction[1] +
                    r.sun_direction[2] * r.sun_direction[2];
    if (!(s > 0.0f) || std::fabs(s - 1.0f) > 1e-4f) fail("Turbid radiation sun direction must be normalized");

    // Minus infinity lets the first band pass the ascending test at any finite wavelength; its
    // sign has a test of its own below.
    float previous = -std::numeric_limits<float>::infinity();
    for (std::uint64_t b = 0; b < n; ++b) {
        const float w = r.wavelengths[b];
        // The first key at fault, its index and value, and what it must be.
        const auto refuse = [b](const char* key, float value, const char* must) {
            std::ostringstream message;
            message << "invalid Turbid radiation spectral input: " << key << "[" << b << "] = " << value << " " << must;
            throw std::invalid_argument(message.str());
        };
        if (!std::isfinite(w)) refuse("wavelengths", w, "must be finite (nm)");
        // Strictly ascending: 500, 500 is refused at index 1, as is any step down.
        if (!(w > previous)) refuse("wavelengths", w, "must be above the previous band's (ascending, nm)");
        if (!std::isfinite(r.band_widths[b]) || !(r.band_widths[b] > 0.0f))
            refuse("band_widths", r.band_widths[b], "must be finite and > 0 (nm)");
        if (!finite_non_negative(r.direct_irradiance[b]))
            refuse("direct_irradiance", r.direct_irradiance[b], "must be finite and >= 0");
        if (!finite_non_negative(r.sky_radiance[b]))
            refuse("sky_radiance", r.sky_radiance[b], "must be finite and >= 0");
        // Far beyond any sun: squares of the absorbed light stay finite in float32.
        if (r.direct_irradiance[b] > physical_bounds::kBrightestLight)
            refuse("direct_irradiance", r.direct_irradiance[b], "must be at most 1e+06 W m-2, far beyond any sun");
        if (r.sky_radiance[b] > physical_bounds::kBrightestLight)
            refuse("sky_radiance", r.sky_radiance[b], "must be at most 1e+06 W m-2 sr-1, far beyond any sky");
        // Wavelengths are in nanometres: only a positive one names light.
        if (!(w > 0.0f)) {
            // Only band 0 can get here, since later bands lie above a first band that has already
            // passed as positive.
            std::ostringstream message;
            message << "invalid Turbid radiation spectral input: wavelengths[" << b << "] = " << w
                    << " nm must be above 0 nm";
            throw std::invalid_argument(message.str());
        }
        previous = w;
    }

    for (std::uint64_t j = 0; j < m; ++j) {
        const TurbidRadiationOwner& o = r.owners[j];
        const TurbidComponent& c = descriptor.components.data[j];
        // The three ids must equal the component's at the same position, so owners listed in
        // another order are refused. The transport ids are only required to be non-negative here;
        // the medium is compared with the scene's count when the stage expands its tables.
        if (o.instance_id != c.instance_id || o.model_id != c.model_id || o.medium_id != c.medium_id ||
            o.transport_medium_id < 0 || o.transport_instance_id < 0)
            fail("Turbid radiation owner identity mismatch");
        for (std::uint64_t b = 0; b < n; ++b) {
            // Owner-major index: with n = 4 bands, owner 2 at band 1 reads entry 9 of each table.
            const std::uint64_t i = j * n + b;
            // Each face is summed with the transmittance on its own: R = 0.45 with T = 0.55
            // passes, R = 0.6 with T = 0.5 is refused whatever B is.
            const float R = r.reflectance[i], B = r.back_reflectance[i], T = r.transmittance[i];
            // The sums in single precision, with a small allowance for rounding.
            if (!finite_non_negative(R) || !finite_non_negative(B) || !finite_non_negative(T) || T + R > 1.000001f ||
                T + B > 1.000001f) {
                // The message repeats the tests in the order of the condition above, so it reports
                // the first one that failed; a change to one has to be made in both.
                std::ostringstream message;
                message << "invalid Turbid radiation owner optics: owners[" << j << "] band " << b << ": ";
                if (!finite_non_negative(R) || !finite_non_negative(B) || !finite_non_negative(T))
                    message << "reflectance " << R << ", back_reflectance " << B << ", transmittance " << T
                            << " must each be finite and >= 0";
                else if (T + R > 1.000001f)
                    message << "reflectance + transmittance = " << R << " + " << T << " = " << R + T
                            << " > 1 (a leaf cannot return more than it receives)";
                else
                    message << "back_reflectance + transmittance = " << B << " + " << T << " = " << B + T
                            << " > 1 (a leaf cannot return more than it receives)";
                throw std::invalid_argument(message.str());
            }
            const float f = r.absorption_driver_fraction[i];
            if (!std::isfinite(f) || f < 0.0f || f > 1.0f)
                fail("absorption_driver_fraction must be finite and in [0, 1]");
        }
    }
}

}  // namespace vorn
