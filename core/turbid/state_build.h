// Building a Turbid state of one domain from per-sample values into a staged
// registry (reusing the current state when nothing changed), and the flat
// host table that device commits upload.
#pragma once

#include <cstdint>
#include <vector>

#include "core/turbid/state.h"

namespace vorn {

// What a build offers for a new state. Python values fill p_sun and the two
// blocks; stage executors fill the rest themselves.
struct TurbidStateValues {
    std::vector<float> p_sun;
    TurbidStateBlock sunlit;
    TurbidStateBlock shaded;
    TurbidRadiationSpectrum spectrum;
    std::uint8_t stage = 0;  // TurbidStage
    std::uint64_t workflow_revision = 1;
    std::vector<std::uint8_t> owner_formulations;
    std::uint64_t scientific_fingerprint = 0;
};

// Whether a build whose values repeat the domain's current state returns that
// state's token (the CPU module's rule) or still makes the next revision (the
// GPU modules' stages, which raise it with every committed stage).
enum class TurbidStateReuse : std::uint8_t { equal_values, never };

// Validates the values against the domain's pool, then returns the token of
// the domain's current state when the values repeat it (and `reuse` allows
// it), else places a new state (or the next revision under the same id) into
// `staged`. Consumes the values. On any failure `staged` is unchanged.
TurbidStateToken build_turbid_state(TurbidStateRegistry& staged, const TurbidDomain& domain,
                                    TurbidStateValues&& values,
                                    TurbidStateReuse reuse = TurbidStateReuse::equal_values);

// The identity of a new state whose values a device stage keeps on its
// device (the state is marked device-authoritative and holds no host values):
// a radiation state's bands, a static-physiology state's owner formulations.
struct TurbidDeviceStateIdentity {
    std::uint8_t stage = 0;  // TurbidStage
    std::uint64_t workflow_revision = 1;
    std::vector<float> wavelengths;
    std::vector<float> band_widths;
    std::vector<std::uint8_t> owner_formulations;
    std::uint64_t scientific_fingerprint = 0;
};

// Places the new state as build_turbid_state does, as the domain's next
// revision whatever its values: a device stage raises the revision with
// every committed stage. On any failure `staged` is unchanged.
TurbidStateToken build_device_turbid_state(TurbidStateRegistry& staged, const TurbidDomain& domain,
                                           TurbidDeviceStateIdentity&& identity);

// Exact, element by element (a NaN never equals); sample ids, weights and the
// domain revisions are not compared.
bool turbid_state_values_equal(const TurbidState& state, const TurbidStateValues& values);
bool float_arrays_differ(const std::vector<float>& a, const std::vector<float>& b);

// 32 rows of n floats: p_sun, the sunlit fields (row 1 + code), the shaded
// fields (row 16 + code) and the leaf-area weights. Device-authoritative
// states have no host values: std::logic_error.
inline constexpr int kTurbidHostPackedRows = 32;
std::vector<float> pack_turbid_state_host(const TurbidState& state);

}  // namespace vorn
