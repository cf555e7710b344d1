/*
 * Evaluates tree trunks as dielectric cylinders: emission per cosine, backscatter per cosine, and
 * the double bounce between trunk and soil per set of directions. Each evaluator checks its inputs
 * first, computes the wood permittivity once, and then fills its rows independently of each other.
 * The two scattering evaluators take amplitudes from cylinder_scattering_amplitudes and divide
 * their squared magnitude by an area built from the trunk's radius and length. The soil checks and
 * permittivity selection are shared with the bare-soil models, and a result that is not finite is
 * thrown, not returned.
 */
#include "core/capabilities/microwave_trunk.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "core/capabilities/cylinder_scattering.h"
#include "core/capabilities/microwave_inputs.h"
#include "core/physics/fresnel.h"

namespace vorn {
namespace {

// The values [finite_from, finite_to) a call reads must be finite, its wood
// temperature a temperature (the vector named `name` in the message).
void check_trunk_parameters(const std::vector<float>& trunk, std::size_t finite_from, std::size_t finite_to,
                            const char* name) {
    if (trunk.size() < kTrunkParameterCount) {
        throw std::invalid_argument("trunk parameters must be a 1D array with 7 values");
    }
    // The range is half-open. Emission passes 2 to 4 and so needs only moisture and temperature,
    // while the scattering evaluators pass 0 to 7 and need the whole row.
    for (std::size_t i = finite_from; i < finite_to; ++i) {
        if (!std::isfinite(trunk[i])) throw std::invalid_argument("trunk parameters must be finite");
    }
    // `geometry` is false here, so the radius and length are left to the callers that use them,
    // which test them with their own message.
    check_microwave_trunk_row(trunk.data(), name, false);
}

}  // namespace

std::vector<float> evaluate_microwave_trunk(float frequency, const std::vector<float>& trunk,
                                            const std::vector<float>& cosines) {
    check_trunk_parameters(trunk, kTrunkMoisture, kTrunkKelvin + 1, "parameters");
    check_microwave_frequency(frequency);
    check_cosines(cosines);
    const float kelvin = trunk[kTrunkKelvin];
    const Permittivity eps = wood_permittivity(frequency, trunk[kTrunkMoisture], kelvin);
    std::vector<float> out(cosines.size() * 4);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const physics::MicrowaveRow row = physics::trunk_emission_row(eps, kelvin, cosines[i]);
        std::copy(row.v, row.v + 4, out.data() + 4 * i);
    }
    check_microwave_result(out);
    return out;
}

std::vector<float> evaluate_microwave_trunk_backscatter(float frequency, const std::vector<float>& trunk,
                                                        const std::vector<float>& cosines) {
    check_trunk_parameters(trunk, 0, kTrunkParameterCount, "parameters");
    check_microwave_frequency(frequency);
    check_cosines(cosines);
    if (!(trunk[kTrunkRadius] > 0.0f) || !(trunk[kTrunkLength] > 0.0f)) {
        throw std::invalid_argument("trunk radius and length must be positive");
    }
    const float* a = trunk.data() + kTrunkAxisX;
    // The squares are taken in double: components near 1e-30 would underflow to zero in float and
    // make a valid axis look like a zero one.
    const double norm = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
    if (!(norm > 0.0)) throw std::invalid_argument("trunk axis must not be zero");
    const double axis[3] = {a[0] / norm, a[1] / norm, a[2] / norm};
    // Across the axis, in the vertical plane through it (x for a vertical axis).
    double across[3] = {-axis[0] * axis[2], -axis[1] * axis[2], 1.0 - axis[2] * axis[2]};
    // `across` is the vertical with its part along the axis removed, and is not yet of unit
    // length. For the axis (0.6, 0, 0.8) it is (-0.48, 0, 0.36) with length 0.6, which the loop
    // divides out to give (-0.8, 0, 0.6).
    double length = std::sqrt(across[0] * across[0] + across[1] * across[1] + across[2] * across[2]);
    // For a vertical axis nothing is left of the vertical, and dividing by the length would give
    // 0/0. Any horizontal direction would be perpendicular to it; x is taken.
    if (length < 1e-9) {
        across[0] = 1.0;
        across[1] = 0.0;
        across[2] = 0.0;
        length = 1.0;
    }
    const Permittivity wood = wood_permittivity(frequency, trunk[kTrunkMoisture], trunk[kTrunkKelvin]);
    const float radius = trunk[kTrunkRadius], trunk_length = trunk[kTrunkLength];
    const DirectionAngles axis_angle = axis_angles(a);
    std::vector<float> out(cosines.size() * 4);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        // The sign is dropped, so c and -c give the same row.
        const double c = std::min(std::fabs(double(cosines[i])), 1.0);
        const double s = std::sqrt(std::max(0.0, 1.0 - c * c));
        // The incident direction down the axis' side, and back.
        float in[3], back[3];
        // Since `axis` and `across` / `length` are perpendicular unit vectors, `in` has unit
        // length too. For a vertical axis and c = 0.6, s is 0.8, `in` is (0.8, 0, -0.6) and `back`
        // is its reverse, which makes the geometry monostatic.
        for (int k = 0; k < 3; ++k) {
            in[k] = static_cast<float>(-c * axis[k] + s * across[k] / length);
            back[k] = -in[k];
        }
        const CoPolarAmplitudes f = cylinder_scattering_amplitudes(
            direction_angles(in), direction_angles(back), axis_angle, frequency, radius, trunk_length,
            std::complex<double>(wood.re, wood.im));
        // The side counts with the sine and the end disc with the cosine. A radius of 0.1 and a
        // length of 10 show 2 m2 at c = 0 and about 0.031 m2 at c = 1. The floor keeps a very thin
        // trunk seen end-on from dividing by almost nothing.
        const double shown = std::max(2.0 * radius * trunk_length * s + 3.14159265358979 * radius * radius * c, 1e-6);
        // std::norm is the squared magnitude, not the magnitude. Only HH and VV are written; HV
        // and VH keep the zeros the vector was created with.
        out[4 * i] = static_cast<float>(12.566370614359172 * std::norm(f.hh) / shown);
        out[4 * i + 3] = static_cast<float>(12.566370614359172 * std::norm(f.vv) / shown);
    }
    check_microwave_result(out);
    return out;
}

std::vector<float> evaluate_microwave_trunk_ground(float frequency, const std::vector<float>& soil,
                                                   const std::vector<float>& trunk,
                                                   const std::vector<float>& to_trunk,
                                                   const std::vector<float>& to_ground,
                                                   const std::vector<float>& normals) {
    // The RMS height is in the list because the roughness loss below reads it; the emission
    // model's roughness entries are not used and not checked.
    check_soil_parameters(soil, {kSoilSand, kSoilClay, kSoilMoisture, kSoilSurfaceKelvin, kSoilModelSelector,
                                 kSoilRmsHeight},
                          "soil_parameters");
    check_trunk_parameters(trunk, 0, kTrunkParameterCount, "trunk_parameters");
    // The loop steps through all three arrays by 3 with one index, so their sizes must agree
    // before anything is read. Three empty arrays are valid and give an empty result.
    if (to_trunk.size() % 3 != 0 || to_ground.size() != to_trunk.size() || normals.size() != to_trunk.size()) {
        throw std::invalid_argument("direction and normal arrays must all have shape (N, 3)");
    }
    check_microwave_frequency(frequency);
    if (!(trunk[kTrunkRadius] > 0.0f) || !(trunk[kTrunkLength] > 0.0f)) {
        throw std::invalid_argument("trunk radius and length must be positive");
    }
    for (const std::vector<float>* a : {&to_trunk, &to_ground, &normals}) {
        for (const float v : *a) {
            if (!std::isfinite(v)) throw std::invalid_argument("direction and normal arrays must be finite");
        }
    }

    const float k0 = microwave_wavenumber(frequency);
    const float rms_height = soil[kSoilRmsHeight];
    const Permittivity soil_eps =
        select_soil_permittivity(frequency, soil.data(), SoilModelUse::kReflectivityOrHallikainen);
    const Permittivity wood = wood_permittivity(frequency, trunk[kTrunkMoisture], trunk[kTrunkKelvin]);
    const float radius = trunk[kTrunkRadius];
    const float length = trunk[kTrunkLength];
    const DirectionAngles axis = axis_angles(trunk.data() + kTrunkAxisX);

    const std::size_t n = to_trunk.size() / 3;
    std::vector<float> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* ki = to_trunk.data() + 3 * i;
        const float* ks = to_ground.data() + 3 * i;
        const float* ng = normals.data() + 3 * i;
        // The absolute value lets the normal point to either side of the ground, and the floor
        // keeps the cosine above zero at grazing directions. Nothing is normalised here, so the
        // dot product is a cosine only for unit directions and normals.
        const float cos_g = std::max(std::fabs(ks[0] * ng[0] + ks[1] * ng[1] + ks[2] * ng[2]), 0.001f);
        const float sin_g = std::sqrt(std::max(0.0f, 1.0f - cos_g * cos_g));
        const physics::FresnelPair gamma = physics::fresnel_reflectivity(cos_g, soil_eps.re, soil_eps.im);
        // Roughness weakens the coherent reflection. A height of 0 gives u = 1 and leaves the
        // smooth reflectivity whole; `coherent` = 1 gives u of about 0.37.
        const float coherent = 2.0f * k0 * rms_height * cos_g;
        const float u = std::exp(-(coherent * coherent));
        const CoPolarAmplitudes f =
            cylinder_scattering_amplitudes(direction_angles(ki), direction_angles(ks), axis, frequency, radius,
                                           length, std::complex<double>(wood.re, wood.im));
        // The end counts as 4 r^2 here, against pi r^2 in the backscatter evaluation. With radius
        // 0.1, length 10, cos_g 0.6 and sin_g 0.8 the area is 1.6 + 0.024 = 1.624 m2.
        const float d = std::max(2.0f * radius * length * sin_g + 4.0f * radius * radius * cos_g, 1e-6f);
        out[2 * i] = 25.132742f * u * gamma.h * static_cast<float>(std::norm(f.hh)) / d;
        out[2 * i + 1] = 25.132742f * u * gamma.v * static_cast<float>(std::norm(f.vv)) / d;
    }
    check_microwave_result(out);
    return out;
}

}  // namespace vorn
