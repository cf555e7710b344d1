// One thread per resident sample. The static-physiology solve runs the
// leaf model of the host stage (physics/subset/leaf_physiology.glsl through
// processes/turbid_physiology_sample.h) on the same inputs, so a sample's
// values are the host's; the value check raises the host build's refusals.
#include "backends/optix/kernels/turbid_stage_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "backends/optix/kernels/device_scratch.h"
#include "backends/optix/kernels/sample_owner.h"
#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/platform/launch.h"
#include "core/processes/turbid_energy_balance_sample.h"
#include "core/processes/turbid_physiology_sample.h"
#include "core/turbid/state_token.h"

namespace vorn::optix {
namespace {

VORN_HD void or_bits(std::uint32_t* word, std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
    atomicOr(word, bits);
#elif defined(__CUDACC__)
    *word |= bits;  // the host pass of a device build: never launched
#else
#pragma omp atomic
    *word |= bits;
#endif
}

VORN_HD bool finite(float v) { return v - v == 0.0f; }

struct CheckStateValues {
    const float* values;
    const float* direct;
    const float* diffuse;
    std::uint32_t samples, bands;
    std::uint32_t* faults;  // blocks, spectrum

    VORN_HD void operator()(std::size_t k) const {
        const std::size_t n = samples;
        std::uint32_t bits = 0;
        const float p = values[k];
        if (!(p >= 0.0f && p <= 1.0f)) bits |= 1u;
        for (std::uint32_t b = 1; b < kTurbidWeightBlock; ++b) {
            if (!finite(values[b * n + k])) bits |= 1u << b;
        }
        if (bits != 0) or_bits(faults, bits);
        const std::size_t plane = n * bands;
        for (std::size_t q = 0; q < 3 * std::size_t{bands}; ++q) {
            const std::size_t e = (q / bands) * plane + k * bands + q % bands;
            const float a = direct[e], d = diffuse[e];
            if (!finite(a) || a < 0.0f || !finite(d) || d < 0.0f) {
                or_bits(faults + 1, 1u);
                break;
            }
        }
    }
};

void check_physiology_step(platform::CudaStatus status, const char* step) {
    if (status == platform::kCudaSuccess) return;
    throw std::runtime_error(std::string("CUDA Turbid static physiology: ") + step +
                             " failed: " + platform::cuda_error_string(status));
}

struct AssembleStaticPhysiology {
    const float* radiation;
    const std::uint64_t* offsets;
    const StaticPhysiologyOwner* owners;
    const TurbidPhysiologyEnvironment* environment;
    std::uint32_t samples, owner_count;
    std::int32_t max_iterations;
    float tolerance;
    float* state;
    std::uint32_t* convergence;
    std::uint8_t* formulations;
    std::size_t first;  // of this piece of the launch

    VORN_HD void operator()(std::size_t i) const {
        const std::size_t k = first + i, n = samples;
        const std::uint32_t o = resident_sample_owner(offsets, owner_count, k);
        const StaticPhysiologyOwner& owner = owners[o];
        if (k == offsets[o]) formulations[o] = owner.formulation;
        constexpr std::uint32_t kCopied[] = {0, 1, 2, 3, 4, 15, 16, 17, 18, 19, 30, 31};
        for (std::uint32_t b : kCopied) state[b * n + k] = radiation[b * n + k];
        const auto lit = [&](TurbidStateField f) -> float& {
            return state[(kTurbidSunlitBlock0 + static_cast<std::uint32_t>(f)) * n + k];
        };
        const auto shade = [&](TurbidStateField f) -> float& {
            return state[(kTurbidShadedBlock0 + static_cast<std::uint32_t>(f)) * n + k];
        };
        lit(TurbidStateField::temperature) = owner.temperature_sunlit;
        shade(TurbidStateField::temperature) = owner.temperature_shaded;
        convergence[k] = kTurbidBothSidesConverged;
        if (!owner.active) return;
        const TurbidPhysiologyEnvironment& e = environment[o];
        const physics::LeafPhysiologyOutput a = physics::solve_leaf_physiology(turbid_leaf_physiology_input(
            owner, e, lit(TurbidStateField::apar), owner.temperature_sunlit, max_iterations, tolerance));
        const physics::LeafPhysiologyOutput b = physics::solve_leaf_physiology(turbid_leaf_physiology_input(
            owner, e, shade(TurbidStateField::apar), owner.temperature_shaded, max_iterations, tolerance));
        lit(TurbidStateField::an) = a.an;
        lit(TurbidStateField::gs) = a.gs;
        lit(TurbidStateField::ci) = a.ci;
        lit(TurbidStateField::phi_f) = a.phi_f;
        shade(TurbidStateField::an) = b.an;
        shade(TurbidStateField::gs) = b.gs;
        shade(TurbidStateField::ci) = b.ci;
        shade(TurbidStateField::phi_f) = b.phi_f;
        convergence[k] = (a.converged ? 1u : 0u) | (b.converged ? 2u : 0u);
    }
};


void check_energy_balance_step(platform::CudaStatus status, const char* step) {
    if (status == platform::kCudaSuccess) return;
    throw std::runtime_error(std::string("CUDA Turbid energy balance: ") + step +
                             " failed: " + platform::cuda_error_string(status));
}

VORN_HD void max_bits(std::uint32_t* word, std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
    atomicMax(word, bits);
#elif defined(__CUDACC__)
    if (*word < bits) *word = bits;  // the host pass of a device build: never launched
#else
    // Non-negative floats order as their bit patterns.
    std::uint32_t seen;
#pragma omp atomic read
    seen = *word;
    while (seen < bits) {
        if (__atomic_compare_exchange_n(word, &seen, bits, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) break;
    }
#endif
}

VORN_HD void min_bits(std::uint32_t* word, std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
    atomicMin(word, bits);
#elif defined(__CUDACC__)
    if (*word > bits) *word = bits;  // the host pass of a device build: never launched
#else
    std::uint32_t seen;
#pragma omp atomic read
    seen = *word;
    while (seen > bits) {
        if (__atomic_compare_exchange_n(word, &seen, bits, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) break;
    }
#endif
}

VORN_HD void and_bits(std::uint32_t* word, std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
    atomicAnd(word, bits);
#elif defined(__CUDACC__)
    *word &= bits;  // the host pass of a device build: never launched
#else
#pragma omp atomic
    *word &= bits;
#endif
}

VORN_HD std::uint32_t float_bits(float v) {
    std::uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

struct SeedEnergyBalance {
    const float* source;
    float* state;
    std::uint32_t* convergence;
    std::uint32_t samples;
    VORN_HD void operator()(std::size_t k) const {
        const std::size_t n = samples;
        // Shortwave, PAR and the sunlit fraction stay; the leaves start at
        // the source's temperatures.
        constexpr std::uint32_t kKept[] = {0, 1, 2, 3, 4, 7, 15, 16, 17, 18, 19, 22, 30, 31};
        for (std::uint32_t b : kKept) state[b * n + k] = source[b * n + k];
        convergence[k] = kTurbidBothSidesConverged;
    }
};

struct FoldColdestStart {
    const float* source;
    const std::uint64_t* offsets;
    const TurbidEnergyBalanceOwnerParameters* owners;
    std::uint32_t samples, owner_count;
    std::uint32_t* coldest;  // a temperature key
    VORN_HD void operator()(std::size_t k) const {
        if (!owners[resident_sample_owner(offsets, owner_count, k)].active) return;
        const std::size_t n = samples;
        constexpr std::size_t kTemperature = static_cast<std::size_t>(TurbidStateField::temperature);
        const std::uint32_t key = turbid_coldest_sample_key(source[(kTurbidSunlitBlock0 + kTemperature) * n + k],
                                                            source[(kTurbidShadedBlock0 + kTemperature) * n + k]);
        if (key != turbid_coldest_key_start()) min_bits(coldest, key);
    }
};

struct EmitOwnerLongwave {
    const float* source;
    const float* state;
    const std::uint64_t* offsets;
    const TurbidEnergyBalanceOwnerParameters* owners;
    const std::uint8_t* writes;
    std::uint32_t samples;
    float* radiance;
    VORN_HD void operator()(std::size_t o) const {
        if (!writes[o]) return;
        const std::size_t n = samples;
        const TurbidEnergyBalanceOwnerParameters& owner = owners[o];
        const double es = static_cast<double>(owner.emissivity) * physics::kStefanBoltzmann;
        double emitted = 0.0, area = 0.0;
        for (std::uint64_t k = offsets[o]; k < offsets[o + 1]; ++k)
            add_turbid_leaf_emission(emitted, area, es, source[kTurbidWeightBlock * n + k], source[k],
                                     state[7 * n + k], state[22 * n + k]);
        radiance[owner.transport_instance_id] = turbid_instance_radiance(emitted, area);
    }
};

struct AbsorbLongwave {
    const float* top;
    const float* bottom;
    const std::uint64_t* offsets;
    const TurbidEnergyBalanceOwnerParameters* owners;
    std::uint32_t samples, owner_count;
    float* state;
    VORN_HD void operator()(std::size_t k) const {
        const std::size_t n = samples;
        const float lw = turbid_absorbed_longwave(owners[resident_sample_owner(offsets, owner_count, k)], top[k], bottom[k]);
        state[5 * n + k] = lw;
        state[20 * n + k] = lw;
    }
};

VORN_HD void store_leaf_terms(float* state, std::size_t n, std::size_t k, const TurbidEnergyBalanceOwnerParameters& o,
                              const TurbidEnergyBalanceAir& air) {
    const float lw = state[5 * n + k];
    const TurbidLeafTerms lit = turbid_leaf_terms(o, air, state[7 * n + k], lw);
    const TurbidLeafTerms shade = turbid_leaf_terms(o, air, state[22 * n + k], lw);
    state[12 * n + k] = lit.sensible;
    state[13 * n + k] = lit.latent;
    state[14 * n + k] = lit.emitted;
    state[27 * n + k] = shade.sensible;
    state[28 * n + k] = shade.latent;
    state[29 * n + k] = shade.emitted;
}

struct StepEnergyBalance {
    const std::uint64_t* offsets;
    const TurbidEnergyBalanceOwnerParameters* owners;
    TurbidEnergyBalanceAir air;
    float damping, tolerance;
    std::uint32_t samples, owner_count;
    float* state;
    std::uint32_t* convergence;
    std::uint8_t* step_met;
    std::uint32_t* status;
    VORN_HD void operator()(std::size_t k) const {
        const std::size_t n = samples;
        const TurbidEnergyBalanceOwnerParameters& o = owners[resident_sample_owner(offsets, owner_count, k)];
        if (!o.active) {
            step_met[k] = 1;
            return;
        }
        const TurbidEnergyBalanceSampleStep next = turbid_energy_balance_step(
            o, air, damping, state[7 * n + k], state[22 * n + k], state[3 * n + k], state[18 * n + k],
            state[5 * n + k]);
        state[7 * n + k] = next.sunlit;
        state[22 * n + k] = next.shaded;
        store_leaf_terms(state, n, k, o, air);
        const bool met = next.solved && next.change < tolerance;
        convergence[k] = met ? kTurbidBothSidesConverged : 0u;
        step_met[k] = met ? 1 : 0;
        // A NaN move never raises the largest one.
        if (next.change == next.change) max_bits(status, float_bits(next.change));
        if (!next.solved) and_bits(status + 1, 0u);
    }
};

struct FinishEnergyBalance {
    const std::uint64_t* offsets;
    const TurbidEnergyBalanceOwnerParameters* owners;
    TurbidEnergyBalanceAir air;
    std::uint32_t samples, owner_count;
    bool loop_converged;
    const std::uint8_t* step_met;
    float* state;
    std::uint32_t* convergence;
    VORN_HD void operator()(std::size_t k) const {
        const std::size_t n = samples;
        const TurbidEnergyBalanceOwnerParameters& o = owners[resident_sample_owner(offsets, owner_count, k)];
        if (!o.active) return;
        const bool settled = turbid_energy_balance_settled(o, air, state[7 * n + k], state[22 * n + k],
                                                           state[3 * n + k], state[18 * n + k], state[5 * n + k]);
        store_leaf_terms(state, n, k, o, air);
        convergence[k] = settled && (loop_converged || step_met[k]) ? kTurbidBothSidesConverged : 0u;
    }
};

void check_joint_step(platform::CudaStatus status, const char* step) {
    if (status == platform::kCudaSuccess) return;
    throw std::runtime_error(std::string(step) + ": " + platform::cuda_error_string(status));
}

struct AssembleJointTurbidState {
    const float* radiation;
    const float* rows;
    std::uint32_t elements;
    const std::uint64_t* offsets;
    const std::uint32_t* owner_rows;
    std::uint32_t samples, owner_count;
    float* state;
    std::uint32_t* convergence;
    VORN_HD void operator()(std::size_t k) const {
        const std::size_t n = samples, m = elements;
        for (std::uint32_t b = 0; b < kTurbidDeviceStateBlocks; ++b) state[b * n + k] = radiation[b * n + k];
        const std::size_t e = owner_rows[resident_sample_owner(offsets, owner_count, k)];
        const auto row = [&](std::size_t r) { return rows[r * m + e]; };
        const auto lit = [&](TurbidStateField f) -> float& {
            return state[(kTurbidSunlitBlock0 + static_cast<std::uint32_t>(f)) * n + k];
        };
        const auto shade = [&](TurbidStateField f) -> float& {
            return state[(kTurbidShadedBlock0 + static_cast<std::uint32_t>(f)) * n + k];
        };
        // Value rows: 7 sunlit fraction, 8/9 temperatures, 10/11 an, 12/13
        // gs, 21/22 phi_f of the sunlit and the shaded part.
        state[kTurbidSunlitFractionBlock * n + k] = row(7);
        lit(TurbidStateField::temperature) = row(8);
        shade(TurbidStateField::temperature) = row(9);
        lit(TurbidStateField::an) = row(10);
        shade(TurbidStateField::an) = row(11);
        lit(TurbidStateField::gs) = row(12);
        shade(TurbidStateField::gs) = row(13);
        lit(TurbidStateField::phi_f) = row(21);
        shade(TurbidStateField::phi_f) = row(22);
        convergence[k] = kTurbidBothSidesConverged;
    }
};

// Samples per piece of the solve's launch: on the emulated device's host
// threads a piece takes well under a second, so Ctrl-C is heard between them.
constexpr std::size_t kPhysiologyPiece = 16384;

}  // namespace

DeviceStateValueFaults check_turbid_state_values_device(const float* values, std::uint32_t samples,
                                                        const float* direct_spectrum, const float* diffuse_spectrum,
                                                        std::uint32_t bands) {
    if (direct_spectrum == nullptr || diffuse_spectrum == nullptr) bands = 0;
    DeviceScratch scratch(check_state_reduction_step);
    std::uint32_t* faults = scratch.upload(std::vector<std::uint32_t>{0, 0}, "value check clear");
    platform::launch_1d(samples, CheckStateValues{values, direct_spectrum, diffuse_spectrum, samples, bands, faults},
                        "state value check");
    std::vector<std::uint32_t> host;
    scratch.download(host, faults, 2, "value check download");
    return {host[0], host[1]};
}

void raise_turbid_state_value_fault(const DeviceStateValueFaults& faults, bool spectrum_first) {
    const auto spectrum = [&] {
        if (faults.spectrum != 0) throw std::invalid_argument("Turbid radiation branch flux must be finite and non-negative");
    };
    if (spectrum_first) spectrum();
    for (std::uint32_t b = 1; b < kTurbidWeightBlock; ++b) {
        if ((faults.blocks >> b & 1u) == 0) continue;
        const std::uint32_t code = b < kTurbidShadedBlock0 ? b - kTurbidSunlitBlock0 : b - kTurbidShadedBlock0;
        throw std::invalid_argument(std::string("non-finite Turbid state field: ") +
                                    turbid_state_field_name(static_cast<std::uint8_t>(code)));
    }
    spectrum();
    if ((faults.blocks & 1u) != 0) throw std::invalid_argument("p_sun must be within [0, 1]");
}

void assemble_turbid_static_physiology_device(const DeviceStaticPhysiologyInputs& in,
                                              const StaticPhysiologyRequest& r,
                                              std::vector<std::uint8_t>& formulations, void (*interrupt)()) {
    const std::size_t owners = r.owners.size();
    if (in.radiation == nullptr || in.owner_offsets == nullptr || in.state == nullptr || in.convergence == nullptr ||
        in.samples == 0 || in.owners == 0 || owners != in.owners || r.co2.size() < owners ||
        r.relative_humidity.size() < owners || r.pressure.size() < owners || r.oxygen.size() < owners ||
        r.vapor_pressure.size() < owners)
        throw std::invalid_argument("invalid OptiX resident Turbid static physiology inputs");
    std::vector<TurbidPhysiologyEnvironment> environment(owners);
    for (std::size_t o = 0; o < owners; ++o)
        environment[o] = {r.co2[o], r.relative_humidity[o], r.pressure[o], r.oxygen[o], r.vapor_pressure[o]};

    DeviceScratch scratch(check_physiology_step);
    const StaticPhysiologyOwner* device_owners = scratch.upload(r.owners, "owner parameters upload");
    const TurbidPhysiologyEnvironment* device_environment = scratch.upload(environment, "environment upload");
    std::uint8_t* device_formulations = scratch.allocate<std::uint8_t>(owners);
    scratch.check(platform::cuda_memset(device_formulations, 0xFF, owners), "formulation clear");
    AssembleStaticPhysiology kernel{in.radiation,
                                    in.owner_offsets,
                                    device_owners,
                                    device_environment,
                                    in.samples,
                                    in.owners,
                                    turbid_physiology_iterations(r.max_iterations),
                                    r.tolerance,
                                    in.state,
                                    in.convergence,
                                    device_formulations,
                                    0};
    for (std::size_t first = 0; first < in.samples; first += kPhysiologyPiece) {
        if (interrupt != nullptr) interrupt();
        kernel.first = first;
        platform::launch_1d(std::min<std::size_t>(kPhysiologyPiece, in.samples - first), kernel, "static physiology kernel");
    }
    scratch.download(formulations, device_formulations, owners, "formulation download");
}

void assemble_joint_turbid_state_device(const float* radiation, const float* value_rows, std::uint32_t elements,
                                        const std::uint64_t* owner_offsets,
                                        const std::vector<std::uint32_t>& owner_rows, std::uint32_t samples,
                                        float* state, std::uint32_t* convergence) {
    if (radiation == nullptr || value_rows == nullptr || owner_offsets == nullptr || state == nullptr ||
        convergence == nullptr || samples == 0 || owner_rows.empty() || elements == 0 || owner_rows.size() > 0xFFFFFFFFu)
        throw std::invalid_argument("invalid OptiX joint resident physiology state inputs");
    for (std::uint32_t e : owner_rows) {
        if (e >= elements) throw std::invalid_argument("OptiX joint request does not cover every resident Turbid owner");
    }
    DeviceScratch scratch(check_joint_step);
    const std::uint32_t* rows = scratch.upload(owner_rows, "joint owner rows");
    platform::launch_1d(samples,
                        AssembleJointTurbidState{radiation, value_rows, elements, owner_offsets, rows, samples,
                                                 static_cast<std::uint32_t>(owner_rows.size()), state, convergence},
                        "joint Turbid state assembly");
}

float coldest_active_temperature_device(const float* source, const std::uint64_t* owner_offsets,
                                        std::uint32_t samples, std::uint32_t owners,
                                        const TurbidEnergyBalanceRequest& request) {
    if (samples == 0 || owners == 0) return turbid_key_temperature(turbid_coldest_key_start());
    if (source == nullptr || owner_offsets == nullptr || request.owners.size() != owners)
        throw std::invalid_argument("invalid OptiX resident Turbid energy-balance warm-up inputs");
    DeviceScratch scratch(check_energy_balance_step);
    const TurbidEnergyBalanceOwnerParameters* parameters =
        scratch.upload(request.owners, "energy-balance warm-up owner upload");
    std::uint32_t* coldest =
        scratch.upload(std::vector<std::uint32_t>{turbid_coldest_key_start()}, "energy-balance warm-up init");
    platform::launch_1d(samples,
                        FoldColdestStart{source, owner_offsets, parameters, samples, owners, coldest},
                        "energy-balance warm-up fold");
    std::vector<std::uint32_t> key;
    scratch.download(key, coldest, 1, "energy-balance warm-up download");
    return turbid_key_temperature(key[0]);
}

DeviceEnergyBalance::DeviceEnergyBalance(const DeviceEnergyBalanceInputs& in, const TurbidEnergyBalanceRequest& request,
                                         const std::vector<float>& instance_radiance)
    : in_(in), request_(request), scratch_(check_energy_balance_step) {
    const std::size_t owners = request.owners.size();
    if (in.source == nullptr || in.owner_offsets == nullptr || in.state == nullptr || in.convergence == nullptr ||
        in.samples == 0 || in.owners == 0 || owners != in.owners || instance_radiance.size() > 0xFFFFFFFFu)
        throw std::invalid_argument("invalid OptiX resident Turbid energy-balance solve inputs");
    instances_ = static_cast<std::uint32_t>(instance_radiance.size());
    // The last owner naming an instance sets its radiance, as a host loop
    // over the owners in order would leave it.
    std::vector<std::uint8_t> writes(owners, 0);
    std::vector<std::uint8_t> claimed(instances_, 0);
    for (std::size_t o = owners; o-- > 0;) {
        const std::int32_t i = request.owners[o].transport_instance_id;
        if (i < 0 || static_cast<std::uint32_t>(i) >= instances_ || claimed[static_cast<std::size_t>(i)]) continue;
        claimed[static_cast<std::size_t>(i)] = 1;
        writes[o] = 1;
    }
    owners_ = scratch_.upload(request.owners, "energy-balance owner upload");
    writes_ = scratch_.upload(writes, "energy-source owner upload");
    instance_radiance_ = scratch_.upload(instance_radiance, "energy-source instance upload");
    step_met_ = scratch_.allocate<std::uint8_t>(in.samples);
    status_ = scratch_.allocate<std::uint32_t>(2);
    platform::launch_1d(in.samples, SeedEnergyBalance{in.source, in.state, in.convergence, in.samples},
                        "energy-balance seed");
}

void DeviceEnergyBalance::emit() {
    platform::launch_1d(in_.owners,
                        EmitOwnerLongwave{in_.source, in_.state, in_.owner_offsets, owners_, writes_, in_.samples,
                                          instance_radiance_},
                        "energy-source reduce");
}

void DeviceEnergyBalance::absorb(const float* top, const float* bottom) {
    if (top == nullptr || bottom == nullptr)
        throw std::invalid_argument("invalid OptiX resident Turbid longwave combine inputs");
    platform::launch_1d(in_.samples,
                        AbsorbLongwave{top, bottom, in_.owner_offsets, owners_, in_.samples, in_.owners, in_.state},
                        "longwave combine");
}

DeviceEnergyBalance::Status DeviceEnergyBalance::step() {
    const std::vector<std::uint32_t> seed{0, 1};
    scratch_.check(platform::cuda_memcpy(status_, seed.data(), sizeof(std::uint32_t) * 2,
                                         platform::CopyKind::host_to_device),
                   "energy-status init");
    const TurbidEnergyBalanceAir air{request_.air_temperature, request_.vapor_pressure,
                                     request_.newton_max_iterations, request_.newton_tolerance};
    platform::launch_1d(in_.samples,
                        StepEnergyBalance{in_.owner_offsets, owners_, air, request_.damping,
                                          request_.convergence_tolerance, in_.samples, in_.owners, in_.state,
                                          in_.convergence, step_met_, status_},
                        "energy-balance solve");
    std::vector<std::uint32_t> status;
    scratch_.download(status, status_, 2, "energy-status download");
    float max_change;
    memcpy(&max_change, &status[0], sizeof max_change);
    return {max_change, status[1] != 0};
}

void DeviceEnergyBalance::finish(bool loop_converged) {
    const TurbidEnergyBalanceAir air{request_.air_temperature, request_.vapor_pressure,
                                     request_.newton_max_iterations, request_.newton_tolerance};
    platform::launch_1d(in_.samples,
                        FinishEnergyBalance{in_.owner_offsets, owners_, air, in_.samples, in_.owners, loop_converged,
                                            step_met_, in_.state, in_.convergence},
                        "energy-balance finish");
}

}  // namespace vorn::optix
