// The per-owner reduction of a resident Turbid state: one thread per (owner,
// field) pair sums the owner's samples in order with the host aggregation's
// arithmetic (physics/subset/turbid_reduction.glsl), so the moments equal the
// host's for the same values.
#include "backends/optix/kernels/turbid_state.h"

#include <stdexcept>
#include <string>

#include "backends/optix/kernels/device_scratch.h"
#include "backends/optix/platform/launch.h"
#include "core/physics/turbid_reduction.h"
#include "core/turbid/aggregation.h"

namespace vorn::optix {
namespace {

struct ReduceTurbidState {
    const float* state;
    const std::uint32_t* convergence;
    const std::uint64_t* offsets;
    const std::uint32_t* codes;
    std::uint32_t samples;
    std::uint32_t fields;
    DeviceMoments* out;

    VORN_HD void operator()(std::size_t t) const {
        const std::size_t o = t / fields;
        const std::uint32_t code = codes[t % fields];
        const std::uint64_t begin = offsets[o], end = offsets[o + 1];
        const std::size_t n = samples;
        const float* p = state + kTurbidSunlitFractionBlock * n;
        const float* lit = state + (kTurbidSunlitBlock0 + code) * n;
        const float* shade = state + (kTurbidShadedBlock0 + code) * n;
        const float* w = state + kTurbidWeightBlock * n;
        DeviceMoments m{0, 0, 0, 0, 0, 0, 0, 0};
        if (begin < end) {
            double area = 0.0;
            std::uint64_t converged = 0;
            for (std::uint64_t k = begin; k < end; ++k) {
                area += static_cast<double>(w[k]);
                if (convergence[k] == kTurbidBothSidesConverged) ++converged;
            }
            double p_sun = 0.0;
            for (std::uint64_t k = begin; k < end; ++k)
                p_sun += physics::turbid_leaf_area_share(w[k], area) * static_cast<double>(p[k]);
            physics::TurbidMomentSums sums = physics::zero_turbid_moment_sums();
            for (std::uint64_t k = begin; k < end; ++k)
                physics::add_turbid_moment_sample(sums, physics::turbid_leaf_area_share(w[k], area), p[k], lit[k],
                                                  shade[k]);
            const physics::TurbidMoments r = physics::finish_turbid_moments(sums, p_sun);
            m.leaf_area = area;
            m.mean = r.mean;
            m.sunlit_mean = r.sunlit_mean;
            m.shaded_mean = r.shaded_mean;
            m.second_moment = r.second_moment;
            m.p_sun = p_sun;
            m.support = end - begin;
            m.converged = converged;
        }
        out[t] = m;
    }
};

}  // namespace

void check_state_reduction_step(platform::CudaStatus status, const char* step) {
    if (status == platform::kCudaSuccess) return;
    throw std::runtime_error(std::string("CUDA Turbid state reduction: ") + step +
                             " failed: " + platform::cuda_error_string(status));
}

std::vector<TurbidOwnerGroup> reduce_turbid_state_device(const float* state, const std::uint32_t* convergence,
                                                         const std::uint64_t* owner_offsets, std::uint32_t samples,
                                                         std::uint32_t owners, const std::vector<std::uint8_t>& fields) {
    if (samples == 0 || owners == 0 || fields.empty())
        throw std::logic_error("Turbid state reduction needs samples, owners and fields");
    const std::uint32_t field_count = static_cast<std::uint32_t>(fields.size());
    const std::size_t pairs = std::size_t{owners} * field_count;
    const std::vector<std::uint32_t> codes(fields.begin(), fields.end());

    DeviceScratch arrays(check_state_reduction_step);
    std::uint32_t* device_codes = arrays.allocate<std::uint32_t>(codes.size());
    DeviceMoments* moments = arrays.allocate<DeviceMoments>(pairs);
    check_state_reduction_step(platform::cuda_memcpy(device_codes, codes.data(), codes.size() * sizeof(std::uint32_t),
                                                     platform::CopyKind::host_to_device),
                               "field upload");
    platform::launch_1d(pairs, ReduceTurbidState{state, convergence, owner_offsets, device_codes, samples, field_count,
                                                 moments},
                        "reduce_turbid_state");
    std::vector<DeviceMoments> host(pairs);
    check_state_reduction_step(platform::cuda_memcpy(host.data(), moments, pairs * sizeof(DeviceMoments),
                                                     platform::CopyKind::device_to_host),
                               "aggregate download");

    std::vector<TurbidOwnerGroup> groups(owners);
    for (std::uint32_t o = 0; o < owners; ++o) {
        const DeviceMoments& first = host[std::size_t{o} * field_count];
        TurbidOwnerGroup& g = groups[o];
        g.leaf_area = first.leaf_area;
        g.support = first.support;
        g.converged = first.converged;
        g.p_sun = first.p_sun;
        for (std::uint32_t j = 0; j < field_count; ++j) {
            const DeviceMoments& d = host[std::size_t{o} * field_count + j];
            TurbidFieldMoments f;
            f.field = fields[j];
            f.mean = d.mean;
            f.sunlit_mean = d.sunlit_mean;
            f.shaded_mean = d.shaded_mean;
            f.second_moment = d.second_moment;
            const double spread = d.second_moment - d.mean * d.mean;
            f.variance = spread > 0.0 ? spread : 0.0;  // also 0 for NaN
            g.fields.push_back(f);
        }
    }
    return groups;
}

std::array<double, 5> reduce_weighted_turbid_state_device(const std::vector<float>& values,
                                                          const std::vector<float>& weights) {
    const std::vector<float> image = prepare_weighted_turbid_reduction(values, weights);
    const std::size_t n = values.size();
    if (n > 0xFFFFFFFFu) throw std::length_error("weighted Turbid reduction holds at most 2^32 - 1 values");
    DeviceScratch arrays(check_state_reduction_step);
    const float* state = arrays.upload(image, "weighted values upload");
    const std::uint32_t* flags =
        arrays.upload(std::vector<std::uint32_t>(n, kTurbidBothSidesConverged), "weighted convergence upload");
    const std::uint64_t* offsets = arrays.upload(std::vector<std::uint64_t>{0, n}, "weighted offsets upload");
    const std::vector<TurbidOwnerGroup> groups = reduce_turbid_state_device(
        state, flags, offsets, static_cast<std::uint32_t>(n), 1,
        {static_cast<std::uint8_t>(TurbidStateField::temperature)});
    const TurbidFieldMoments& f = groups[0].fields[0];
    return {f.mean, f.sunlit_mean, f.shaded_mean, f.second_moment, f.variance};
}

}  // namespace vorn::optix
