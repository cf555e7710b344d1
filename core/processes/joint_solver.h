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

// What one pass of element solves found: the largest temperature change,
// energy residual and physiology change over the dynamic elements (a NaN
// wins), the stable id of the element behind each (0 where a module does
// not track it), and whether every face solve converged.
struct JointPassStatus {
    float max_temperature_change = 0.0f;
    bool all_converged = true;
    float max_energy_residual = 0.0f;
    float max_physiology_change = 0.0f;
    std::uint64_t temperature_change_id = 0, energy_residual_id = 0, physiology_change_id = 0;
};

// The two halves of a pass: publish the current temperatures as longwave
// sources and re-trace, then solve every dynamic element's faces against
// that longwave (`update`: a damped step; else an evaluation in place).
class JointPasses {
public:
    virtual ~JointPasses() = default;
    virtual void publish() = 0;
    virtual JointPassStatus solve(bool update) = 0;
};

// The passes of a module that keeps the elements on its device: the
// bookkeeping of every pass (a look for Ctrl-C before each step; re-traces,
// update passes and status read-backs counted in the execution) around the
// module's device steps.
class DeviceJointPasses : public JointPasses {
public:
    explicit DeviceJointPasses(JointThermoPhysiologyExecution& execution) : execution_(execution) {}
    void publish() final;
    JointPassStatus solve(bool update) final;

protected:
    // The current element state's longwave sources, written on the device.
    virtual void publish_sources() = 0;
    virtual void trace_primitive_pass() = 0;
    // False without a Turbid domain: no domain pass then.
    virtual bool has_domain_pass() const = 0;
    virtual void trace_domain_pass() = 0;
    // A step (`update`) or an evaluation of every element, and the pass's status read back.
    virtual JointPassStatus solve_elements(bool update) = 0;

private:
    JointThermoPhysiologyExecution& execution_;
};

// What a device solve does once its passes are done and its value rows are
// in `execution.result`: the identifier from `state_ids` (the module's
// counter), the head, and the thermal publication a commit installs, staged
// from the result (every pass loop ends with a publish at the final
// temperatures, so it is what the last pass traced).
void finish_device_joint_result(const JointThermoPhysiologyRequest& request, std::uint64_t primitives,
                                std::size_t instances, std::atomic<std::uint64_t>& state_ids,
                                JointThermoPhysiologyExecution& execution);

// The pass loop: update passes until the temperatures settle, then a
// confirmation pass at fixed temperatures that must find the energy and
// physiology residuals within their tolerances. Radiation is re-traced at
// most once per pass; after a failed confirmation the next pass reuses the
// confirmation's. Every path ends with a publish and a solve in place, so
// the last published sources are those of the final temperatures.
JointIterationRecord run_joint_iterations(const JointThermoPhysiologyRequest& request, JointPasses& passes);

// The per-medium leaf optics of the Turbid elements' media (`elements`, by
// index; M = `media`): reflectance and back reflectance 1 - e
// (`face_irradiance` false), or zero optics that make the samples' faces
// report their irradiance (true); `given` marks the media they set.
struct JointMediumOptics {
    std::vector<float> reflectance, back_reflectance, transmittance;
    std::vector<std::uint8_t> given;
};
JointMediumOptics joint_medium_optics(const JointThermoPhysiologyRequest& request, std::size_t media,
                                      const std::vector<std::size_t>& elements, bool face_irradiance);

// The indices of the request's Turbid elements, in order.
std::vector<std::size_t> joint_turbid_elements(const JointThermoPhysiologyRequest& request);

// The primitive pass's samples: each scene primitive's centroid along its
// geometric normal, in no medium.
TurbidLeafSampleTables joint_primitive_samples(const std::vector<scene::WorldPrimitive>& world);

// What a device solve starts from and keeps fixed for its passes:
// - the longwave sources of the request's initial state, as the host
//   stages them (primitives and instances no element names at the air
//   temperature with the uncovered emissivities);
// - which element publishes each primitive and instance (-1: none), the one
//   a host loop over the elements leaves (stage_joint_thermal_publication's
//   order: the later mesh element, then the first terrain element over its
//   primitives; the later Turbid element), so no two device threads write
//   one entry; refuses what that staging refuses;
// - each owner of `domain` seeing its samples in its element's transport
//   medium alone, when the element names one.
JointThermalPublication joint_initial_sources(const JointThermoPhysiologyRequest& request, std::uint64_t primitives,
                                              std::size_t instances);
struct JointSourceWriters {
    std::vector<std::int32_t> primitives, instances;
};
JointSourceWriters joint_source_writers(const JointThermoPhysiologyRequest& request, std::uint64_t primitives,
                                        std::size_t instances);
TurbidOwnerActiveMedia joint_owner_active_media(const JointThermoPhysiologyRequest& request, std::uint64_t domain_id,
                                                const TurbidDomain& domain);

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
