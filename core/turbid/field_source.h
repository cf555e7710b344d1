// Spectral sources of a Turbid field: per cell, orientation bin and band,
// the leaf-area weighted mean spectrum that the leaves of that bin emit from
// their front and back faces. The thermal source is Planck emission at the
// state's sunlit and shaded leaf temperatures times an emissivity; the
// fluorescence (SIF) source is the state's absorbed excitation fluxes times
// the fluorescence yield through two excitation-to-emission matrices.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/turbid/field.h"

namespace vorn {

// A spectral axis or factor: non-empty, every value finite and above 0
// (and at most 1 for a unit interval), a wavelength axis strictly
// increasing. Throws std::invalid_argument naming the array.
void check_spectral_array(const std::vector<float>& values, const std::string& name, bool unit_interval);

// Sets the field's thermal inputs, raises its revision and assembles the
// source from the state's host values (or marks it for a device assembly).
void attach_turbid_thermal_source(TurbidFieldRegistry& fields, std::uint64_t field_id,
                                  const TurbidDomainRegistry& domains, const TurbidStateRegistry& states,
                                  std::vector<float> wavelengths, std::vector<float> emissivity);

// The fluorescence counterpart; matrices are [emission][excitation].
struct TurbidSifInputs {
    std::vector<float> emission_wavelengths;
    std::vector<float> excitation_wavelengths;
    std::vector<float> first_matrix;
    std::vector<float> second_matrix;
    float static_yield_override = -1;  // -1: the state's phi_f
};
void attach_turbid_sif_source(TurbidFieldRegistry& fields, std::uint64_t field_id, const TurbidDomainRegistry& domains,
                              const TurbidStateRegistry& states, TurbidSifInputs inputs);

// The assembly over a field whose inputs are set.
void assemble_turbid_thermal_source(TurbidField& field, const TurbidDomain& domain, const TurbidState& state);
void assemble_turbid_sif_source(TurbidField& field, const TurbidDomain& domain, const TurbidState& state);

// The front and back fluorescence of pool sample i in emission band l.
std::pair<double, double> turbid_sif_sample_emission(const TurbidState& state, const TurbidField& field,
                                                     std::size_t excitation_count, std::size_t sample,
                                                     std::size_t emission_band);

}  // namespace vorn
