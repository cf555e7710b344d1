// The joint thermo-physiology solve, shared by every module: leaf and
// surface temperatures, energy balance and Farquhar photosynthesis of mesh
// primitives, terrain and Turbid owners, solved together with the longwave
// they exchange through the scene. Each pass publishes the current
// temperatures as longwave sources (per-primitive and per-instance tables),
// re-traces the longwave field with the module's leaf transfer (from every
// scene primitive, and per Turbid domain from its leaf-area samples), then
// re-solves every dynamic element's sunlit and shaded face. The solve reads
// the scene through JointSolveBackend and never changes it; the publication
// is the module's.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/capabilities/scene/world_primitives.h"
#include "core/processes/joint_owner_longwave.h"
#include "core/processes/joint_publication.h"
#include "core/processes/joint_request.h"
#include "core/processes/joint_result.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/turbid/registry.h"
#include "core/turbid/state.h"

namespace vorn {

struct JointThermoPhysiologyExecution {
    JointThermoPhysiologyResult result;
    // The longwave sources of the last publish half.
    JointLongwaveSources sources;
    // The thermal state a publication installs.
    JointThermalPublication publication;
    // A copy of the scene's states with the new static-physiology states of
    // a converged solve; `first_token` is zero when none was staged.
    TurbidStateRegistry staged_states;
    TurbidStateToken first_token;
    // What the solve did: longwave re-traces (one per publish half), update
    // passes, and passes of either kind (each reads one pass status).
    std::uint64_t transport_traces = 0, iteration_dispatches = 0, scalar_downloads = 0;

    bool has_turbid_states() const { return first_token.state_id != 0; }
};

// One longwave re-trace of a pass: one band in thermal mode, the request's
// rays per element, depth and sky longwave radiance, from `samples` (the
// scene primitives' centroids along their normals, or a domain's leaf-area
// samples, empty for a module that traces them where they reside). Media
// whose `medium_optics_given` byte is 1 take the given leaf optics (M
// entries each, M the scene's media; all empty when it has none);
// instances emit `instance_radiance`, primitives emit at the sources'
// temperatures and emissivities.
struct JointLongwaveTrace {
    const JointThermoPhysiologyRequest* request = nullptr;
    const TurbidLeafSampleTables* samples = nullptr;
    const std::vector<float>* medium_reflectance = nullptr;
    const std::vector<float>* medium_back_reflectance = nullptr;
    const std::vector<float>* medium_transmittance = nullptr;
    const std::vector<std::uint8_t>* medium_optics_given = nullptr;
    const std::vector<float>* instance_radiance = nullptr;
    const JointLongwaveSources* sources = nullptr;
    // The whole thermal state these sources come from.
    const JointThermalPublication* publication = nullptr;
    // The domain whose samples these are; 0 for the primitive pass.
    std::uint64_t domain_id = 0;
};

// Absorbed longwave irradiance of the upper and lower face per sample.
struct JointLongwaveIrradiance {
    std::vector<float> top, bottom;
};

// What a module lends the solve: its scene's counts and tables, its Turbid
// registries, its leaf transfer and its interrupt check.
class JointSolveBackend {
public:
    virtual ~JointSolveBackend() = default;
    virtual std::uint64_t primitive_count() const = 0;
    virtual std::size_t instance_count() const = 0;
    virtual std::size_t medium_count() const = 0;
    virtual std::vector<scene::WorldPrimitive> world_primitives() const = 0;
    virtual const TurbidDomainRegistry& turbid_domains() const = 0;
    virtual const TurbidStateRegistry& turbid_states() const = 0;
    // The primitive pass (one sample per scene primitive, in primitive
    // order) and the pass of one domain's samples (in pool order).
    virtual JointLongwaveIrradiance trace_primitive_longwave(const JointLongwaveTrace& trace) = 0;
    virtual JointLongwaveIrradiance trace_domain_longwave(const JointLongwaveTrace& trace) = 0;
    // True when the module traces a domain's samples where they reside (its
    // device): the domain pass then hands it empty sample tables.
    virtual bool traces_resident_domain_samples() const { return false; }
    // True when the module also reduces a domain pass per owner where it
    // traced it: the solve then asks trace_domain_owner_longwave, with each
    // owner's back-face factor (sidedness - 1), for one sum per owner in
    // owner order, and reads no sample back.
    virtual bool reduces_domain_longwave() const { return false; }
    virtual std::vector<JointOwnerLongwave> trace_domain_owner_longwave(const JointLongwaveTrace& trace,
                                                                        const std::vector<float>& back);
    // False when the module assembles a converged solve's Turbid states
    // itself (on its device, from the radiation state there).
    virtual bool stages_turbid_states() const { return true; }
    // Throws when the user asked to stop; called before every half.
    virtual void check_interrupt() const;
};

// The caller has validated the request and checked its scene. Resolves
// every index before the first pass (a referenced Turbid domain whose current
// state is not a radiation-stage state is refused there too), runs the
// passes, takes the result's identifier from `state_ids` (the module's
// counter) and, when converged, stages the domains' static-physiology
// states. Throws before anything of the scene changes.
JointThermoPhysiologyExecution solve_joint_thermo_physiology(JointSolveBackend& backend,
                                                             const JointThermoPhysiologyRequest& request,
                                                             std::atomic<std::uint64_t>& state_ids);

}  // namespace vorn
