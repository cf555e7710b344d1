// Device side of the CUDA plant processes: every element runs the leaf,
// absorbed-PAR and static-photosynthesis texts the CPU executors run.
#include "backends/optix/kernels/plant_process_kernels.h"

#include "backends/optix/platform/launch.h"
#include "core/physics/absorbed_par.h"
#include "core/physics/static_photosynthesis.h"

namespace vorn::optix::kernels {
namespace {

static_assert(sizeof(PhysiologyArrays) == 184, "the kernel's 184-byte request record");

struct SolvePhysiologyKernel {
    PhysiologyArrays r;
    PhysiologyKernelOutputs o;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t i = static_cast<int64_t>(u);
        const PhysiologyElementOutputs e = solve_physiology_element(r, i);
        o.an[i] = e.an;
        o.gs[i] = e.gs;
        o.ci[i] = e.ci;
        o.phi_f[i] = e.phi_f;
        o.converged[i] = e.converged;
        if (r.dynamic_energy_balance != 0) {
            o.temperature[i] = e.temperature;
            o.net_radiation[i] = e.net_radiation;
            o.sensible_heat[i] = e.sensible_heat;
            o.latent_heat[i] = e.latent_heat;
        }
    }
};

struct SolveFixedEnergyKernel {
    FixedEnergyArrays r;
    FixedEnergyKernelOutputs o;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t i = static_cast<int64_t>(u);
        const physics::LeafEnergyBalanceOutput e = solve_fixed_energy_element(r, i);
        o.temperature[i] = e.temperature;
        o.net_radiation[i] = e.net_radiation;
        o.sensible_heat[i] = e.sensible_heat;
        o.latent_heat[i] = e.latent_heat;
        o.emitted_longwave[i] = e.emitted_longwave;
        o.converged[i] = e.converged;
    }
};

// The element's row of each spectrum; the selected rows are read only when
// the element's partition flag is set.
template <class Request>
VORN_HD physics::ElementSpectra element_rows(const Request& r, int64_t i) {
    const int64_t x = i * r.n_bands;
    return {r.absorbed_top + x,          r.absorbed_bottom + x,          r.absorbed_direct + x,
            r.selected_absorbed_top + x, r.selected_absorbed_bottom + x, r.selected_absorbed_direct + x};
}

// The element's material when it is active, else -1.
template <class Request>
VORN_HD int32_t active_material(const Request& r, int64_t i) {
    const int32_t m = r.material_ids[i];
    return m >= 0 && r.material_active[m] != 0 ? m : -1;
}

struct StaticPhotosynthesisKernel {
    DevicePhotosynthesisProcessRequest r;
    physiology::PhotosynthesisElementOutputs* out;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t i = static_cast<int64_t>(u);
        const int32_t m = active_material(r, i);
        const bool valid = m >= 0;
        const PhotosynthesisMaterialArrays materials{r.formulation, r.vcmax25,          r.jmax25,
                                                     r.rd25,        r.ball_berry_slope, r.ball_berry_intercept,
                                                     r.quantum_yield};
        const PhotosynthesisEnvironment environment{r.co2,    r.relative_humidity, r.pressure,  r.oxygen,
                                                    r.vapor_pressure, r.max_iterations, r.tolerance};
        const physics::StaticPhotosynthesisLeaf leaf = static_photosynthesis_leaf(materials, m, environment);
        const physics::StaticPhotosynthesisElement e = physics::solve_static_photosynthesis_element(
            r.n_bands, m, element_rows(r, i), r.wavelengths, r.absorption_driver_fraction,
            r.absorption_partition_valid[i] != 0, r.sunlit_fraction[i], r.element_temperature[i],
            r.element_temperature_shaded[i], valid, valid && r.material_fluorescent[m] != 0, leaf);
        physiology::PhotosynthesisElementOutputs o{};
        o.temperature = e.temperature;
        o.an = e.an;
        o.gs = e.gs;
        o.phi_f = e.phi_f;
        o.apar = e.apar;
        o.apar_total = e.apar_total;
        o.temperature_sunlit = e.temperature_sunlit;
        o.temperature_shaded = e.temperature_shaded;
        o.sunlit_fraction = e.sunlit_fraction;
        o.apar_sunlit = e.apar_sunlit;
        o.apar_shaded = e.apar_shaded;
        o.apar_total_sunlit = e.apar_total_sunlit;
        o.apar_total_shaded = e.apar_total_shaded;
        o.an_sunlit = e.an_sunlit;
        o.an_shaded = e.an_shaded;
        o.active = e.solved;
        o.converged = e.converged;
        o.formulation = e.formulation;
        out[i] = o;
    }
};

struct AbsorbedParKernel {
    DeviceAbsorbedParRequest r;
    physiology::AbsorbedParElementOutputs* out;
    VORN_HD void operator()(std::size_t u) const {
        const int64_t i = static_cast<int64_t>(u);
        const int32_t m = active_material(r, i);
        const physics::ElementApar e = physics::extract_element_apar(
            r.n_bands, m, element_rows(r, i), r.wavelengths, r.absorption_driver_fraction,
            r.absorption_partition_valid[i] != 0, r.sunlit_fraction[i], m >= 0);
        out[i] = {e.apar, e.apar_total, e.apar_sunlit, e.apar_shaded, e.apar_total_sunlit, e.apar_total_shaded};
    }
};

template <class Kernel>
void run_process_kernel(std::int32_t n, const Kernel& kernel, const char* launch_label, const char* execution_label) {
    platform::enqueue_1d(static_cast<std::size_t>(n), kProcessBlockThreads, kernel);
    platform::finish_launches(launch_label, execution_label);
}

}  // namespace

void check_process_launch(std::uint64_t n_elements, const char* kernel) {
    platform::check_launch_blocks(n_elements, kProcessBlockThreads, kernel);
}

void solve_physiology(const PhysiologyArrays& request, const PhysiologyKernelOutputs& outputs) {
    run_process_kernel(request.n_elements, SolvePhysiologyKernel{request, outputs}, "solve_physiology_kernel launch",
                       "solve_physiology_kernel execution");
}

void solve_fixed_energy(const FixedEnergyArrays& request, const FixedEnergyKernelOutputs& outputs) {
    run_process_kernel(request.n_elements, SolveFixedEnergyKernel{request, outputs}, "fixed energy kernel launch",
                       "fixed energy kernel execution");
}

void execute_photosynthesis_process_static(const DevicePhotosynthesisProcessRequest& request,
                                           physiology::PhotosynthesisElementOutputs* outputs) {
    run_process_kernel(request.n_elements, StaticPhotosynthesisKernel{request, outputs},
                       "execute_photosynthesis_process_static kernel launch",
                       "execute_photosynthesis_process_static kernel execution");
}

void extract_absorbed_par(const DeviceAbsorbedParRequest& request, physiology::AbsorbedParElementOutputs* outputs) {
    run_process_kernel(request.n_elements, AbsorbedParKernel{request, outputs}, "extract_absorbed_par kernel launch",
                       "extract_absorbed_par kernel execution");
}

}  // namespace vorn::optix::kernels
