// One thread per joint element over the shared element text, so each
// element's values are the host solve's; the status words fold the pass's
// residuals with atomic maxima on their bit patterns.
#include "backends/optix/kernels/joint_thermo_physiology.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/launch.h"

namespace vorn::optix {
namespace {

VORN_HD std::uint32_t float_word(float v) {
    std::uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

VORN_HD void fold_max(std::uint32_t* word, float value) {
    const std::uint32_t bits = float_word(value);
#if defined(__CUDA_ARCH__)
    atomicMax(word, bits);
#elif defined(__CUDACC__)
    if (*word < bits) *word = bits;  // the host pass of a device build: never launched
#else
    std::uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (seen < bits && !__atomic_compare_exchange_n(word, &seen, bits, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
#endif
}

VORN_HD void clear_word(std::uint32_t* word) {
#if defined(__CUDA_ARCH__)
    atomicAnd(word, 0u);
#elif defined(__CUDACC__)
    *word = 0;
#else
    __atomic_store_n(word, 0u, __ATOMIC_RELAXED);
#endif
}

VORN_HD bool is_representation(const JointElement& e, JointRepresentation kind) {
    return e.representation_code == static_cast<std::uint8_t>(kind);
}

struct PublishSources {
    JointDeviceView v;
    JointStagedThermal out;
    VORN_HD void operator()(std::size_t i) const {
        const std::size_t n = v.n_elements;
        const float p = v.values[kJointRowSunlitFraction * n + i];
        const float ts = v.values[kJointRowTemperatureSunlit * n + i];
        const float th = v.values[kJointRowTemperatureShaded * n + i];
        const JointElement e = v.elements[i];
        const auto self = static_cast<std::int32_t>(i);
        if (is_representation(e, JointRepresentation::mesh)) {
            const std::uint32_t k = e.local_index;
            if (k < v.n_primitives && v.primitive_writers[k] == self)
                out.primitive_temperature[k] = physics::joint_effective_temperature(p, ts, th);
        } else if (is_representation(e, JointRepresentation::terrain)) {
            const float t = physics::joint_effective_temperature(p, ts, th);
            for (std::uint32_t j = 0; j < v.terrain_count; ++j) {
                const std::uint32_t k = v.terrain_primitive_indices[j];
                if (k < v.n_primitives && v.primitive_writers[k] == self) out.primitive_temperature[k] = t;
            }
        } else if (is_representation(e, JointRepresentation::turbid)) {
            const std::int32_t k = v.transport_instance_ids[i];
            if (k < 0 || static_cast<std::uint32_t>(k) >= v.n_instances || v.instance_writers[k] != self) return;
            const float emissivity = v.parameters[i].emissivity;
            out.instance_sunlit_temperature[k] = ts;
            out.instance_shaded_temperature[k] = th;
            out.instance_sunlit_fraction[k] = p;
            out.instance_emissivity[k] = emissivity;
            v.instance_radiance[k] = physics::joint_instance_radiance(p, ts, th, emissivity);
        }
    }
};

struct SolveElements {
    JointDeviceView v;
    JointTracedLongwave traced;
    JointStatusDevice* status;
    bool advance;

    // What the element absorbs of the re-traced longwave: Kirchhoff on its
    // primitive's faces, the area-weighted mean over the terrain's
    // primitives, or the leaf-area weighted mean over its owner's samples.
    VORN_HD float absorbed_longwave(const JointElement& e, const JointElementParameters& par) const {
        if (is_representation(e, JointRepresentation::mesh)) {
            const std::uint32_t k = e.local_index;
            if (k >= v.n_primitives) return 0.0f;
            return physics::joint_surface_absorbed_longwave(par.emissivity, par.sidedness, traced.primitive_top[k],
                                                            traced.primitive_bottom[k]);
        }
        if (is_representation(e, JointRepresentation::terrain)) {
            double sum = 0.0, area = 0.0;
            for (std::uint32_t j = 0; j < v.terrain_count; ++j) {
                const std::uint32_t k = v.terrain_primitive_indices[j];
                if (k >= v.n_primitives) continue;
                physics::add_joint_terrain_longwave(sum, area, v.primitive_areas[k], par.emissivity, par.sidedness,
                                                    traced.primitive_top[k], traced.primitive_bottom[k]);
            }
            return physics::joint_terrain_absorbed_longwave(sum, area);
        }
        if (is_representation(e, JointRepresentation::turbid)) {
            const std::uint32_t o = e.local_index;
            if (traced.samples == nullptr || o >= v.owner_count) return 0.0f;
            physics::JointOwnerLongwave sum;
            const float back = par.sidedness - 1.0f;
            for (std::uint64_t s = traced.owner_offsets[o]; s < traced.owner_offsets[o + 1]; ++s)
                physics::add_joint_owner_longwave(sum, traced.samples[s].weight, traced.turbid_top[s],
                                                  traced.turbid_bottom[s], back);
            return physics::joint_owner_absorbed_longwave(sum, par.emissivity);
        }
        return 0.0f;
    }

    VORN_HD void operator()(std::size_t i) const {
        const std::size_t n = v.n_elements;
        float* rows = v.values;
        const JointElement e = v.elements[i];
        const JointElementParameters par = v.parameters[i];
        rows[kJointRowFormulation * n + i] =
            par.farquhar ? static_cast<float>(par.formulation) : static_cast<float>(kJointNoFormulation);
        const float lw = absorbed_longwave(e, par);
        rows[kJointRowAbsorbedLongwave * n + i] = lw;
        if (e.dynamic == 0) return;
        const JointFaceInputsDevice f = v.faces[i];
        // A face's last photosynthesis is its row: 0 until a Farquhar face solves.
        const JointFaceSolution sunlit = physics::joint_solve_face(
            par, v.air, rows[kJointRowTemperatureSunlit * n + i], f.shortwave_sunlit, f.apar_sunlit, lw,
            rows[kJointRowAnSunlit * n + i], rows[kJointRowGsSunlit * n + i], advance);
        const JointFaceSolution shaded = physics::joint_solve_face(
            par, v.air, rows[kJointRowTemperatureShaded * n + i], f.shortwave_shaded, f.apar_shaded, lw,
            rows[kJointRowAnShaded * n + i], rows[kJointRowGsShaded * n + i], advance);
        store(i, sunlit, shaded);
        const JointElementResiduals r = physics::joint_element_residuals(sunlit, shaded);
        fold_max(&status->max_temperature_change, r.temperature_change);
        fold_max(&status->max_energy_residual, r.energy_residual);
        fold_max(&status->max_physiology_change, r.physiology_change);
        if (!r.converged) clear_word(&status->all_converged);
    }

    VORN_HD void store(std::size_t i, const JointFaceSolution& sunlit, const JointFaceSolution& shaded) const {
        const std::size_t n = v.n_elements;
        float* rows = v.values;
        const JointElementValues b =
            physics::joint_element_values(rows[kJointRowSunlitFraction * n + i], sunlit, shaded);
        rows[kJointRowTemperatureSunlit * n + i] = sunlit.temperature;
        rows[kJointRowAnSunlit * n + i] = sunlit.an;
        rows[kJointRowGsSunlit * n + i] = sunlit.gs;
        rows[kJointRowPhiFSunlit * n + i] = sunlit.phi_f;
        rows[kJointRowNetRadiationSunlit * n + i] = sunlit.net_radiation;
        rows[kJointRowSensibleHeatSunlit * n + i] = sunlit.sensible_heat;
        rows[kJointRowLatentHeatSunlit * n + i] = sunlit.latent_heat;
        rows[kJointRowTemperatureShaded * n + i] = shaded.temperature;
        rows[kJointRowAnShaded * n + i] = shaded.an;
        rows[kJointRowGsShaded * n + i] = shaded.gs;
        rows[kJointRowPhiFShaded * n + i] = shaded.phi_f;
        rows[kJointRowNetRadiationShaded * n + i] = shaded.net_radiation;
        rows[kJointRowSensibleHeatShaded * n + i] = shaded.sensible_heat;
        rows[kJointRowLatentHeatShaded * n + i] = shaded.latent_heat;
        rows[kJointRowTemperature * n + i] = b.temperature;
        rows[kJointRowAn * n + i] = b.an;
        rows[kJointRowGs * n + i] = b.gs;
        rows[kJointRowPhiF * n + i] = b.phi_f;
        rows[kJointRowAbsorbedShortwave * n + i] = b.absorbed_shortwave;
        rows[kJointRowEmittedLongwave * n + i] = b.emitted_longwave;
        rows[kJointRowNetRadiation * n + i] = b.net_radiation;
        rows[kJointRowSensibleHeat * n + i] = b.sensible_heat;
        rows[kJointRowLatentHeat * n + i] = b.latent_heat;
    }
};

void require_view(const JointDeviceView& v) {
    if (v.elements == nullptr || v.parameters == nullptr || v.faces == nullptr || v.transport_instance_ids == nullptr ||
        v.values == nullptr || v.instance_radiance == nullptr || v.n_elements == 0 ||
        (v.n_primitives > 0 && (v.primitive_areas == nullptr || v.primitive_writers == nullptr)) ||
        (v.n_instances > 0 && v.instance_writers == nullptr) ||
        (v.terrain_count > 0 && v.terrain_primitive_indices == nullptr))
        throw std::invalid_argument("invalid OptiX joint element view");
}

}  // namespace

void launch_joint_publish_sources(const JointDeviceView& view, const JointStagedThermal& staged) {
    require_view(view);
    if ((view.n_primitives > 0 && staged.primitive_temperature == nullptr) ||
        (view.n_instances > 0 &&
         (staged.instance_sunlit_temperature == nullptr || staged.instance_shaded_temperature == nullptr ||
          staged.instance_sunlit_fraction == nullptr || staged.instance_emissivity == nullptr)))
        throw std::invalid_argument("invalid OptiX joint staged thermal arrays");
    platform::launch_1d(view.n_elements, PublishSources{view, staged}, "joint source publish");
}

void launch_joint_solve_elements(const JointDeviceView& view, const JointTracedLongwave& traced,
                                 JointStatusDevice* status, bool advance) {
    require_view(view);
    if (status == nullptr || (view.n_primitives > 0 && (traced.primitive_top == nullptr || traced.primitive_bottom == nullptr)) ||
        (view.owner_count > 0 && (traced.samples == nullptr || traced.owner_offsets == nullptr ||
                                  traced.turbid_top == nullptr || traced.turbid_bottom == nullptr)))
        throw std::invalid_argument("invalid OptiX joint traced longwave");
    const JointStatusDevice seed;
    platform::copy_host_to_device(status, &seed, sizeof seed, "joint status clear");
    platform::launch_1d(view.n_elements, SolveElements{view, traced, status, advance}, "joint solve");
}

}  // namespace vorn::optix
