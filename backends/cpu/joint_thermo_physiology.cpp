/*
 * Adapts the Embree scene to the interface the shared joint solve works through. The entry point
 * validates the request and the scene, then gives the solve a backend that answers its queries
 * from the scene and turns its longwave passes into single-band thermal runs of the leaf transfer.
 * The scene is held by const reference, and the state identifier counter is shared by all solves
 * in the process, hence atomic.
 */
#include "backends/cpu/joint_thermo_physiology.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "backends/cpu/leaf_rrt_run.h"
#include "backends/cpu/scene/scene_manager.h"

namespace vorn::embree {

namespace {

// The CPU module's joint state identifiers: 1, 2, ...
std::atomic<std::uint64_t> g_next_state_id{1};

// The scene as the shared solve reads it; both longwave passes are the
// Embree leaf transfer.
class CpuJointBackend final : public JointSolveBackend {
public:
    explicit CpuJointBackend(const EmbreeSceneManager& scene) : scene_(scene) {}

    std::uint64_t primitive_count() const override { return scene_.n_primitives(); }
    std::size_t instance_count() const override { return scene_.num_instances(); }
    std::size_t medium_count() const override { return scene_.media().media.size(); }
    std::vector<scene::WorldPrimitive> world_primitives() const override {
        return scene_.committed_world_primitive_table();
    }
    const TurbidDomainRegistry& turbid_domains() const override { return scene_.turbid_residency().registry; }
    const TurbidStateRegistry& turbid_states() const override { return scene_.turbid_residency().states; }
    JointLongwaveIrradiance trace_primitive_longwave(const JointLongwaveTrace& trace) override {
        return this->trace(trace);
    }
    JointLongwaveIrradiance trace_domain_longwave(const JointLongwaveTrace& trace) override {
        return this->trace(trace);
    }

private:
    // Builds a leaf transfer request that borrows the solve's arrays; they must stay alive and
    // unchanged until the run returns. No sun irradiance is set, so the pass carries sky and
    // thermal radiation.
    JointLongwaveIrradiance trace(const JointLongwaveTrace& j) const {
        const JointThermoPhysiologyRequest& q = *j.request;
        TurbidLeafRrtRequest t;
        // The caller of the solve holds the change lock for the whole call, so the run must not
        // take a read lock of its own.
        t.scene_guarded = true;
        t.n_bands = 1;
        t.rays_per_sample = q.rays_per_element;
        t.max_depth = q.max_depth;
        // With one band, the address of a single float serves as the whole sky array.
        t.sky_diffuse_radiance = &q.sky_lw_radiance;
        t.thermal_mode = true;
        t.instance_lw_radiance = j.instance_radiance->data();
        t.instance_emissivity = j.sources->instance_emissivity.data();
        t.primitive_temperatures = j.sources->primitive_temperature.data();
        t.primitive_emissivities = j.sources->primitive_emissivity.data();
        // The leaf run refuses a count that differs from the scene's primitive count.
        t.n_primitives = static_cast<std::int64_t>(j.sources->primitive_temperature.size());
        // Without override tables n_media stays 0 and the media keep their materials' optics.
        if (!j.medium_reflectance->empty()) {
            t.medium_reflectance = j.medium_reflectance->data();
            t.medium_back_reflectance = j.medium_back_reflectance->data();
            t.medium_transmittance = j.medium_transmittance->data();
            t.medium_optics_given = j.medium_optics_given->data();
            // One band means one entry per medium, so the table's length is the medium count.
            t.n_media = static_cast<std::int32_t>(j.medium_reflectance->size());
        }
        attach_leaf_samples(*j.samples, t);
        TurbidLeafRrtResult traced = turbid_leaf_rrt_cpu(scene_, t);
        // The solve takes the absorbed irradiance of both faces; the direct parts and sunlit
        // values are dropped.
        return {std::move(traced.top), std::move(traced.bottom)};
    }

    const EmbreeSceneManager& scene_;
};

}  // namespace

JointThermoPhysiologyExecution solve_joint_thermo_physiology(const EmbreeSceneManager& scene,
                                                             const JointThermoPhysiologyRequest& request) {
    validate_joint_inputs(request);
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error(kJointUnbuiltMessage);
    CpuJointBackend backend(scene);
    // The qualifier selects the shared solve in the outer namespace, not this function of the same
    // name.
    return vorn::solve_joint_thermo_physiology(backend, request, g_next_state_id);
}

}  // namespace vorn::embree
