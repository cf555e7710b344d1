// The CUDA executors of the element-level plant processes: the leaf
// physiology solver (one call, or a workspace kept over the iterations of a
// closure), static photosynthesis and absorbed PAR. Each validates its
// request, makes every device array for the call only, runs its kernel on
// the default stream and waits for it; any failure frees what the call
// allocated and propagates.
#pragma once

#include <array>
#include <cstdint>

#include "backends/optix/processes/device_arrays.h"
#include "core/processes/field_program.h"
#include "core/processes/plant_requests.h"
#include "core/processes/plant_results.h"

namespace vorn {
class Simulator;
class SceneManager;
}  // namespace vorn

namespace vorn::optix {

// Device memory of the physiology solver for one element count: slot 0 the
// APAR [element, band], slots 1 to 27 one value per element (inputs 1-9 and
// 14-23, outputs 10-13 and 24-27), and the convergence flags. The first
// solve uploads the per-element constants (slots 2-9 and 16-23) and fixes
// the energy-balance mode; later solves upload only the APAR, temperature
// and absorbed shortwave and longwave, so an iterating caller pays for the
// changing arrays alone.
class PhysiologyWorkspace {
public:
    static constexpr int kSlots = 28;

    PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_count);
    PhysiologyWorkspace(const PhysiologyWorkspace&) = delete;
    PhysiologyWorkspace& operator=(const PhysiologyWorkspace&) = delete;

    std::uint64_t n_elements() const { return n_elements_; }
    std::uint64_t apar_count() const { return apar_count_; }
    bool initialised() const { return initialised_; }

private:
    friend PhysiologyResult& solve_physiology_workspace(PhysiologyWorkspace&, PhysiologyResult&,
                                                        const PhysiologyRequest&);
    std::uint64_t n_elements_;
    std::uint64_t apar_count_;
    DeviceBytes converged_;
    std::array<DeviceFloats, kSlots> slots_;
    bool initialised_ = false;
    bool energy_balance_mode_ = false;
};

// One solve on `workspace`: fills and returns `result` (vectors not
// downloaded stay empty). A failed solve leaves the workspace initialised
// as it was; the caller discards it.
PhysiologyResult& solve_physiology_workspace(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                             const PhysiologyRequest& request);

// One solve with a workspace of its own.
PhysiologyResult solve_physiology(const PhysiologyRequest& request);

// The scene is read only for the Field-program gate (mesh_field_program):
// absent without a scene or without the scene's compiler requirements, else
// the CPU gate's checks under the entry "turbid" when the scene holds an
// optical turbid medium and "mesh" otherwise.
PhotosynthesisProcessResult execute_photosynthesis_process_static(const scene::SceneContent* scene,
                                                                  const PhotosynthesisProcessRequest& request);
AbsorbedParResult extract_absorbed_par(const scene::SceneContent* scene, const AbsorbedParRequest& request);

// The identity the static photosynthesis and absorbed PAR artifact publishes.
const std::string& plant_process_source_identity();

// The module's executors: the physiology solver takes (simulator, request),
// static photosynthesis and absorbed PAR (simulator, scene or null, request);
// the simulator is not read.
PhysiologyResult run_physiology_solver_optix(Simulator& simulator, const PhysiologyRequest& request);
PhotosynthesisProcessResult run_photosynthesis_process_static_optix(Simulator& simulator, const SceneManager* scene,
                                                                    const PhotosynthesisProcessRequest& request);
AbsorbedParResult run_absorbed_par_extraction_optix(Simulator& simulator, const SceneManager* scene,
                                                    const AbsorbedParRequest& request);

}  // namespace vorn::optix
