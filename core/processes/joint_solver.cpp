/*
 * Finds element temperatures, energy fluxes and leaf physiology that agree with each other by
 * alternating two passes. publish() turns the current temperatures into longwave sources and
 * traces them back to absorbed longwave; solve() then balances both faces of the dynamic elements
 * against that fixed field. run_joint_iterations() drives the pair and decides convergence, while
 * the rows of the execution's result serve as both working state and output.
 * solve_joint_thermo_physiology() is the host entry: it seeds the rows, checks the Turbid states,
 * iterates, stamps the result and stages new Turbid states only after convergence. The remaining
 * functions build lookup tables from the request and the counterpart passes for a device.
 */
#include "core/processes/joint_solver.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/processes/joint_element.h"
#include "core/runtime/worker_pool.h"
#include "core/turbid/state_build.h"

namespace vorn {

void JointSolveBackend::check_interrupt() const { runtime::check_interrupt(); }

// Default for backends that leave the per-owner sum to the solver. It is reached only when
// reduces_domain_longwave() is true, so a backend that reports true has to override this as well.
std::vector<JointOwnerLongwave> JointSolveBackend::trace_domain_owner_longwave(const JointLongwaveTrace&,
                                                                               const std::vector<float>&) {
    throw std::logic_error("this module does not reduce a domain pass per owner");
}

namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// What one face of one element starts from.
struct JointFaceInputs {
    float temperature;
    float shortwave;
    float apar;
    // References into the solver's per-element rows, so solve_face() can store the new values
    // through a const JointFaceInputs.
    float& previous_an;
    float& previous_gs;
};

// Host implementation of the two passes. It keeps references to the backend, the request and the
// execution, so all three must outlive it, and it writes its output straight into
// execution.result.
class JointSolver final : public JointPasses {
public:
    JointSolver(JointSolveBackend& backend, const JointThermoPhysiologyRequest& request,
                JointThermoPhysiologyExecution& execution)
        : b_(backend), q_(request), x_(execution), r_(execution.result) {
        const std::size_t n = q_.size();
        // The temperature rows start at the request's initial values and are overwritten by
        // solve(), so the next publish() emits from the newest temperatures without a separate
        // copy.
        r_.sunlit_fraction = q_.sunlit_fraction;
        r_.temperature_sunlit = q_.initial_temperature_sunlit;
        r_.temperature_shaded = q_.initial_temperature_shaded;
        r_.temperature = q_.initial_temperature;
        r_.environment_fingerprint = q_.environment_fingerprint;
        r_.ground_heat = q_.ground_heat;
        // Sized and zeroed here because solve() skips elements that are not dynamic: their flux
        // and physiology rows keep these zeros, and later writes are by index without resizing.
        for (std::vector<float>* row :
             {&r_.an, &r_.gs, &r_.phi_f, &r_.an_sunlit, &r_.an_shaded, &r_.gs_sunlit, &r_.gs_shaded, &r_.phi_f_sunlit,
              &r_.phi_f_shaded, &r_.net_radiation_sunlit, &r_.net_radiation_shaded, &r_.sensible_heat_sunlit,
              &r_.sensible_heat_shaded, &r_.latent_heat_sunlit, &r_.latent_heat_shaded, &r_.absorbed_shortwave,
              &r_.absorbed_longwave, &r_.emitted_longwave, &r_.net_radiation, &r_.sensible_heat, &r_.latent_heat})
            row->assign(n, 0.0f);
        r_.formulation.assign(n, kJointNoFormulation);
        // An and gs of the preceding pass, per face. The first pass starts from zero.
        for (std::vector<float>* previous : {&previous_an_sunlit_, &previous_gs_sunlit_, &previous_an_shaded_,
                                             &previous_gs_shaded_})
            previous->assign(n, 0.0f);
    }

    // --- publish half --------------------------------------------------------------

    void publish() override {
        // Gives the caller a chance to stop before each round of tracing, the only such point in
        // this class.
        b_.check_interrupt();
        ++x_.transport_traces;
        // Staging comes first: the traces below receive pointers to x_.sources and x_.publication,
        // and instance_longwave_radiance() takes its instance count and emissivities from them.
        // Tracing earlier would use the temperatures of the previous pass.
        stage_joint_thermal_publication(q_, r_, b_.primitive_count(), b_.instance_count(), x_.sources,
                                        x_.publication);
        // The two retraces fill different entries of absorbed_longwave, first mesh and terrain
        // elements, then Turbid elements. Neither changes a temperature, so both see the same
        // sources.
        const JointLongwaveIrradiance mesh = retrace_mesh_longwave();
        absorb_mesh_longwave(mesh);
        retrace_turbid_longwave();
    }

    // --- solve half ----------------------------------------------------------------

    JointPassStatus solve(bool update) override {
        // Both kinds of solve count as a download, but only updating ones count as an iteration. A
        // confirmation with update false therefore raises the first counter alone.
        ++x_.scalar_downloads;
        if (update) ++x_.iteration_dispatches;
        JointPassStatus status;
        // Absorbed longwave stays fixed during this loop, so no element sees another's new
        // temperature until the next publish(), and the result does not depend on element order.
        for (std::size_t i = 0; i < q_.size(); ++i) {
            const JointElement& e = q_.elements[i];
            // Written before the skip below, so elements that are not dynamic also report their
            // formulation.
            r_.formulation[i] = e.farquhar() ? q_.formulation[i] : kJointNoFormulation;
            // These elements keep their initial temperature and take no part in the maxima or in
            // all_converged. They still emit, and still receive absorbed longwave in publish().
            if (e.dynamic == 0) continue;
            const JointFaceSolution sunlit = solve_face(
                i, {r_.temperature_sunlit[i], q_.absorbed_shortwave_sunlit[i], q_.apar_sunlit[i],
                    previous_an_sunlit_[i], previous_gs_sunlit_[i]},
                update);
            const JointFaceSolution shaded = solve_face(
                i, {r_.temperature_shaded[i], q_.absorbed_shortwave_shaded[i], q_.apar_shaded[i],
                    previous_an_shaded_[i], previous_gs_shaded_[i]},
                update);
            // Replaces the face temperatures used above and refreshes the blended rows.
            store_faces(i, sunlit, shaded);
            const JointElementResiduals element = joint_element_residuals(sunlit, shaded);
            const std::uint64_t id = e.stable_id;
            track(status.max_temperature_change, status.temperature_change_id, element.temperature_change, id);
            track(status.max_energy_residual, status.energy_residual_id, element.energy_residual, id);
            track(status.max_physiology_change, status.physiology_change_id, element.physiology_change, id);
            // One unconverged dynamic element is enough to clear the flag for the whole pass.
            status.all_converged = status.all_converged && element.converged;
        }
        return status;
    }

    // --- set-up checks ---------------------------------------------------------------

    // Every referenced domain's current state, when it has one, must be a
    // radiation-stage state: known now, and not worth a whole solve first.
    void require_radiation_states() const {
        // The returned state is dropped here; stage_turbid_states() looks it up again once the
        // solve has converged.
        for (std::uint64_t domain_id : joint_turbid_domains(q_))
            joint_radiation_state(b_.turbid_states(), b_.turbid_domains(), domain_id);
    }

private:
    // Keeps a running maximum and the element behind it. On a tie the later element takes the id:
    // values 2, 5, 5 from ids 10, 11, 12 leave maximum 5 with id 12.
    static void track(float& maximum, std::uint64_t& id, float value, std::uint64_t stable_id) {
        maximum = joint_nan_max(value, maximum);
        if (value == maximum) id = stable_id;
    }

    // Leaf-collision emission of every instance holding a Turbid element:
    // ((1 - f) Tsh^4 + f Tsun^4) e sigma / pi; mesh surfaces emit through the
    // primitive tables.
    std::vector<float> instance_longwave_radiance() const {
        const std::size_t instances = x_.sources.instance_emissivity.size();
        // Instances without a Turbid element stay at zero and add no emission through this table.
        std::vector<float> radiance(instances, 0.0f);
        for (std::size_t i = 0; i < q_.size(); ++i) {
            if (!joint_element_is(q_.elements[i], JointRepresentation::turbid)) continue;
            const std::size_t k = joint_transport_instance(q_, i, instances);
            radiance[k] = joint_instance_radiance(r_.sunlit_fraction[i], r_.temperature_sunlit[i],
                                                  r_.temperature_shaded[i], x_.sources.instance_emissivity[k]);
        }
        return radiance;
    }

    using MediumOptics = JointMediumOptics;
    // With face_irradiance false the media reflect 1 - e; with true they carry zero reflectance
    // and the caller applies the emissivity to the traced irradiance itself.
    MediumOptics medium_optics(const std::vector<std::size_t>& elements, bool face_irradiance) const {
        return joint_medium_optics(q_, b_.medium_count(), elements, face_irradiance);
    }

    // Bundles pointers, not copies. The samples, optics and radiance must stay alive until the
    // backend call returns, which is why the callers hold them in named locals.
    JointLongwaveTrace longwave_trace(const TurbidLeafSampleTables& samples, const MediumOptics& optics,
                                      const std::vector<float>& radiance, std::uint64_t domain_id) const {
        JointLongwaveTrace t;
        t.request = &q_;
        t.samples = &samples;
        t.medium_reflectance = &optics.reflectance;
        t.medium_back_reflectance = &optics.back_reflectance;
        t.medium_transmittance = &optics.transmittance;
        t.medium_optics_given = &optics.given;
        t.instance_radiance = &radiance;
        t.sources = &x_.sources;
        t.publication = &x_.publication;
        t.domain_id = domain_id;
        return t;
    }

    std::vector<std::size_t> turbid_elements() const { return joint_turbid_elements(q_); }

    // Longwave irradiance on both faces of every scene primitive, from its
    // centroid along its geometric normal.
    JointLongwaveIrradiance retrace_mesh_longwave() const {
        // Centroids and normals are rebuilt on each call, one sample per primitive in world order,
        // so traced.top[k] and traced.bottom[k] belong to primitive k.
        const TurbidLeafSampleTables samples = joint_primitive_samples(b_.world_primitives());
        const MediumOptics optics = medium_optics(turbid_elements(), false);
        const std::vector<float> radiance = instance_longwave_radiance();
        // This pass belongs to no single Turbid domain and passes 0 as the domain id.
        return b_.trace_primitive_longwave(longwave_trace(samples, optics, radiance, 0));
    }

    // Kirchhoff on mesh and terrain elements: each face absorbs e of its
    // irradiance, the back face only when the element radiates from both.
    void absorb_mesh_longwave(const JointLongwaveIrradiance& traced) {
        // Filled once, when the first terrain element is met, so a request without terrain never
        // walks the world primitives for their areas.
        std::vector<float> areas;
        for (std::size_t i = 0; i < q_.size(); ++i) {
            const JointElement& e = q_.elements[i];
            const float eps = q_.emissivity[i], sides = q_.sidedness[i];
            if (joint_element_is(e, JointRepresentation::mesh)) {
                // For a mesh element local_index is the primitive index, so one element reads
                // exactly one pair of face irradiances.
                const std::size_t k = e.local_index;
                r_.absorbed_longwave[i] = joint_surface_absorbed_longwave(eps, sides, traced.top[k], traced.bottom[k]);
            } else if (joint_element_is(e, JointRepresentation::terrain)) {
                if (areas.empty()) {
                    for (const scene::WorldPrimitive& w : b_.world_primitives()) areas.push_back(w.area);
                }
                // A terrain element covers all of terrain_primitive_indices, so its value is
                // accumulated over them with their areas as weights. The sums are double so that
                // small primitives are not lost against a large running total.
                double sum = 0.0, area = 0.0;
                for (std::uint32_t k : q_.terrain_primitive_indices)
                    add_joint_terrain_longwave(sum, area, areas[k], eps, sides, traced.top[k], traced.bottom[k]);
                r_.absorbed_longwave[i] = joint_terrain_absorbed_longwave(sum, area);
            }
        }
    }

    // Absorbed longwave of the Turbid elements, traced from their domains'
    // leaf-area samples. A leaf of emissivity e and sidedness s absorbs
    // e (E_top + (s - 1) E_bottom) of its face irradiances: the emissivity
    // once, and the back face as far as the leaf radiates from it.
    void retrace_turbid_longwave() {
        for (std::uint64_t domain_id : joint_turbid_domains(q_)) {
            const TurbidDomain& domain = find_turbid_domain(b_.turbid_domains(), domain_id);
            const TurbidSamplePool& pool = domain.sample_pool;
            // Element index for each component of the domain, in component order. Position o here
            // matches owner_offsets[o] in the sample pool, and all the per-owner arrays below rely
            // on that.
            const std::vector<std::size_t> owners =
                joint_turbid_owner_elements(q_, domain_id, domain.descriptor.components.size());
            // A module that traces the samples where they reside needs no host copy.
            TurbidLeafSampleTables samples;
            // When the backend traces resident samples the tables stay empty, but are still passed
            // along in the trace.
            if (!b_.traces_resident_domain_samples()) {
                std::vector<std::int32_t> owner_media, owner_instances;
                for (std::size_t j : owners) {
                    owner_media.push_back(q_.transport_medium_ids[j]);
                    owner_instances.push_back(q_.transport_instance_ids[j]);
                }
                samples = turbid_leaf_sample_tables(pool, owner_media, owner_instances);
                // Builds the list of active media per sample as offsets into a flat array. Sample
                // media 2, -1, 5 give active media 2, 5 and offsets 0, 1, 1, 2: the sample without
                // a medium gets an empty range but still needs its offset.
                samples.active_offsets.assign(1, 0);
                for (std::size_t s = 0; s < samples.medium_ids.size(); ++s) {
                    if (samples.medium_ids[s] >= 0) {
                        samples.active_medium_ids.push_back(samples.medium_ids[s]);
                        samples.active_instance_ids.push_back(samples.instance_ids[s]);
                    }
                    samples.active_offsets.push_back(static_cast<std::int32_t>(samples.active_medium_ids.size()));
                }
            }
            // Zero reflectance for the owners' media, because the trace must return plain face
            // irradiance. The emissivity enters later in joint_owner_absorbed_longwave();
            // reflecting here too would count it twice.
            const MediumOptics optics = medium_optics(owners, true);
            // Covers the Turbid instances of all domains, not just this one, so leaves also
            // receive the emission of neighbouring domains.
            const std::vector<float> radiance = instance_longwave_radiance();
            const JointLongwaveTrace trace = longwave_trace(samples, optics, radiance, domain_id);
            std::vector<float> back;
            // Weight of the back face: sidedness 1 gives 0 and ignores E_bottom, sidedness 2 gives
            // 1 and counts it in full.
            for (std::size_t j : owners) back.push_back(q_.sidedness[j] - 1.0f);
            std::vector<JointOwnerLongwave> sums;
            // Either the backend sums its samples per owner, or it returns irradiance per sample
            // and the sum is made here with the same back weights.
            if (b_.reduces_domain_longwave()) {
                sums = b_.trace_domain_owner_longwave(trace, back);
                // The sums are matched to owners by position alone, so another length would assign
                // longwave to the wrong elements or read past the end.
                if (sums.size() != owners.size()) refuse("joint domain pass returned another owner count");
            } else {
                const JointLongwaveIrradiance traced = b_.trace_domain_longwave(trace);
                sums.resize(owners.size());
                for (std::size_t o = 0; o < owners.size(); ++o) {
                    // Samples of owner o occupy the half-open range from owner_offsets[o] to
                    // owner_offsets[o + 1]; the traced arrays use the same pool-wide index s. An
                    // owner with an empty range keeps its initial sum.
                    for (std::uint64_t s = pool.owner_offsets[o]; s < pool.owner_offsets[o + 1]; ++s)
                        add_joint_owner_longwave(sums[o], pool.samples[s].weight, traced.top[s], traced.bottom[s],
                                                 back[o]);
                }
            }
            for (std::size_t o = 0; o < owners.size(); ++o)
                r_.absorbed_longwave[owners[o]] = joint_owner_absorbed_longwave(sums[o], q_.emissivity[owners[o]]);
        }
    }

    // Solves one face against the absorbed longwave of the last publish(), which both faces of an
    // element share. The method is const yet updates the previous An and gs, through the
    // references in face.
    JointFaceSolution solve_face(std::size_t i, const JointFaceInputs& face, bool update) const {
        const JointFaceSolution s =
            joint_solve_face(joint_element_parameters(q_, i), microclimate_, face.temperature, face.shortwave, face.apar,
                             r_.absorbed_longwave[i], face.previous_an, face.previous_gs, update);
        // Other elements keep zero as their previous values. Confirmations store here too, so the
        // pass after a failed confirmation starts from the confirmation's An and gs.
        if (q_.elements[i].farquhar()) {
            face.previous_an = s.an;
            face.previous_gs = s.gs;
        }
        return s;
    }

    void store_faces(std::size_t i, const JointFaceSolution& sunlit, const JointFaceSolution& shaded) {
        r_.temperature_sunlit[i] = sunlit.temperature;
        r_.an_sunlit[i] = sunlit.an;
        r_.gs_sunlit[i] = sunlit.gs;
        r_.phi_f_sunlit[i] = sunlit.phi_f;
        r_.net_radiation_sunlit[i] = sunlit.net_radiation;
        r_.sensible_heat_sunlit[i] = sunlit.sensible_heat;
        r_.latent_heat_sunlit[i] = sunlit.latent_heat;
        r_.temperature_shaded[i] = shaded.temperature;
        r_.an_shaded[i] = shaded.an;
        r_.gs_shaded[i] = shaded.gs;
        r_.phi_f_shaded[i] = shaded.phi_f;
        r_.net_radiation_shaded[i] = shaded.net_radiation;
        r_.sensible_heat_shaded[i] = shaded.sensible_heat;
        r_.latent_heat_shaded[i] = shaded.latent_heat;
        // Blends the faces by sunlit fraction. Absorbed shortwave and emitted longwave are kept
        // only in this blended form; the result has no rows for them by face.
        const JointElementValues v = joint_element_values(r_.sunlit_fraction[i], sunlit, shaded);
        r_.temperature[i] = v.temperature;
        r_.an[i] = v.an;
        r_.gs[i] = v.gs;
        r_.phi_f[i] = v.phi_f;
        r_.absorbed_shortwave[i] = v.absorbed_shortwave;
        r_.emitted_longwave[i] = v.emitted_longwave;
        r_.net_radiation[i] = v.net_radiation;
        r_.sensible_heat[i] = v.sensible_heat;
        r_.latent_heat[i] = v.latent_heat;
    }

    JointSolveBackend& b_;
    const JointThermoPhysiologyRequest& q_;
    JointThermoPhysiologyExecution& x_;
    JointThermoPhysiologyResult& r_;
    // Members are initialised in declaration order, so this must stay below q_, which its
    // initialiser reads.
    const JointMicroclimate microclimate_ = joint_microclimate(q_);
    std::vector<float> previous_an_sunlit_, previous_gs_sunlit_, previous_an_shaded_, previous_gs_shaded_;
};

}  // namespace

// Builds per-medium tables of size media from the listed elements. Transmittance is zero in both
// modes; face_irradiance decides whether the emissivity shows up as reflectance.
JointMediumOptics joint_medium_optics(const JointThermoPhysiologyRequest& q, std::size_t media,
                                      const std::vector<std::size_t>& elements, bool face_irradiance) {
    JointMediumOptics o;
    o.reflectance.assign(media, 0.0f);
    o.back_reflectance.assign(media, 0.0f);
    o.transmittance.assign(media, 0.0f);
    // For face irradiance only the media of the listed elements are marked as given. Otherwise all
    // are marked, and media without an element count as given with zero reflectance.
    o.given.assign(media, face_irradiance ? 0 : 1);
    for (std::size_t i : elements) {
        const std::int32_t m = q.transport_medium_ids[i];
        // The sign is tested before the cast, since a negative id would turn into a huge unsigned
        // index. Elements without a medium must not be in the list.
        if (m < 0 || static_cast<std::size_t>(m) >= media) refuse("joint Turbid medium is outside the optical table");
        const auto k = static_cast<std::size_t>(m);
        o.given[k] = 1;
        // An emissivity of 0.75 gives 0.25 on both sides. When several elements share a medium,
        // the last one listed sets its value.
        if (!face_irradiance) o.reflectance[k] = o.back_reflectance[k] = 1.0f - q.emissivity[i];
    }
    return o;
}

std::vector<std::size_t> joint_turbid_elements(const JointThermoPhysiologyRequest& q) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (joint_element_is(q.elements[i], JointRepresentation::turbid)) out.push_back(i);
    }
    return out;
}

// One sample per primitive, placed at the mean of its three corners and facing along its normal,
// stored as flat xyz triples.
TurbidLeafSampleTables joint_primitive_samples(const std::vector<scene::WorldPrimitive>& world) {
    const std::size_t p = world.size();
    TurbidLeafSampleTables samples;
    samples.positions.resize(3 * p);
    samples.normals.resize(3 * p);
    for (std::size_t k = 0; k < p; ++k) {
        const scene::WorldPrimitive& w = world[k];
        samples.positions[3 * k + 0] = (w.a.x + w.b.x + w.c.x) * 0.33333334f;
        samples.positions[3 * k + 1] = (w.a.y + w.b.y + w.c.y) * 0.33333334f;
        samples.positions[3 * k + 2] = (w.a.z + w.b.z + w.c.z) * 0.33333334f;
        samples.normals[3 * k + 0] = w.normal.x;
        samples.normals[3 * k + 1] = w.normal.y;
        samples.normals[3 * k + 2] = w.normal.z;
    }
    // Surface samples lie in no medium: the ids are -1, and the p + 1 zero offsets give each
    // sample an empty active range.
    samples.medium_ids.assign(p, -1);
    samples.instance_ids.assign(p, -1);
    samples.active_offsets.assign(p + 1, 0);
    return samples;
}

// Stages the publication for the state before the first pass, from the same four rows that the
// JointSolver constructor seeds. The longwave sources produced along the way are discarded.
JointThermalPublication joint_initial_sources(const JointThermoPhysiologyRequest& q, std::uint64_t primitives,
                                              std::size_t instances) {
    JointThermoPhysiologyResult seed;
    seed.sunlit_fraction = q.sunlit_fraction;
    seed.temperature_sunlit = q.initial_temperature_sunlit;
    seed.temperature_shaded = q.initial_temperature_shaded;
    seed.temperature = q.initial_temperature;
    JointLongwaveSources sources;
    JointThermalPublication p;
    stage_joint_thermal_publication(q, seed, primitives, instances, sources, p);
    return p;
}

// Inverse lookup from a scene primitive or instance to the index of the element that sets its
// thermal state, with -1 where no element does.
JointSourceWriters joint_source_writers(const JointThermoPhysiologyRequest& q, std::uint64_t primitives,
                                        std::size_t instances) {
    JointSourceWriters w;
    w.primitives.assign(primitives, -1);
    w.instances.assign(instances, -1);
    std::int32_t terrain = -1;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const JointElement& e = q.elements[i];
        const auto self = static_cast<std::int32_t>(i);
        // The at() calls throw std::out_of_range for an index beyond the scene instead of writing
        // outside the table.
        if (joint_element_is(e, JointRepresentation::mesh)) w.primitives.at(e.local_index) = self;
        if (joint_element_is(e, JointRepresentation::turbid)) w.instances.at(joint_transport_instance(q, i, instances)) = self;
        // Only the first terrain element is remembered, and it stands for all terrain primitives.
        if (joint_element_is(e, JointRepresentation::terrain) && terrain < 0) terrain = self;
    }
    // Runs after the loop, so a primitive named both by a mesh element and in the terrain list
    // ends up with the terrain element.
    if (terrain >= 0) {
        for (std::uint32_t k : q.terrain_primitive_indices) w.primitives.at(k) = terrain;
    }
    return w;
}

// Lists the active medium of each owner once rather than per sample, and counts how many entries a
// per-sample list would need. Owner media 4, -1, 6 with sample offsets 0, 3, 5, 9 give active
// media 4, 6, active offsets 0, 1, 1, 2 and expanded_total 3 + 4 = 7.
TurbidOwnerActiveMedia joint_owner_active_media(const JointThermoPhysiologyRequest& q, std::uint64_t domain_id,
                                                const TurbidDomain& domain) {
    const std::vector<std::uint64_t>& offsets = domain.sample_pool.owner_offsets;
    const std::vector<std::size_t> elements =
        joint_turbid_owner_elements(q, domain_id, domain.descriptor.components.size());
    TurbidOwnerActiveMedia owners;
    owners.owner_active_offsets.push_back(0);
    for (std::size_t o = 0; o < elements.size(); ++o) {
        const std::int32_t medium = q.transport_medium_ids[elements[o]];
        const std::int32_t instance = q.transport_instance_ids[elements[o]];
        owners.owner_medium_ids.push_back(medium);
        owners.owner_instance_ids.push_back(instance);
        if (medium >= 0) {
            owners.owner_active_medium_ids.push_back(medium);
            owners.owner_active_instance_ids.push_back(instance);
            owners.expanded_total += offsets[o + 1] - offsets[o];
        }
        // Pushed for owners without a medium as well, so the offsets always have one entry more
        // than there are owners.
        owners.owner_active_offsets.push_back(static_cast<std::int32_t>(owners.owner_active_medium_ids.size()));
    }
    return owners;
}

// Fixed order of the device's publish half: the sources must be written before either trace reads
// them. The second interrupt check lets a caller stop between the two traces, and the domain trace
// is skipped when there is none.
void DeviceJointPasses::publish() {
    runtime::check_interrupt();
    ++execution_.transport_traces;
    publish_sources();
    trace_primitive_pass();
    if (!has_domain_pass()) return;
    runtime::check_interrupt();
    trace_domain_pass();
}

// Keeps the same counters as JointSolver::solve(), so host and device runs report comparable
// numbers.
JointPassStatus DeviceJointPasses::solve(bool update) {
    runtime::check_interrupt();
    ++execution_.scalar_downloads;
    if (update) ++execution_.iteration_dispatches;
    return solve_elements(update);
}

void finish_device_joint_result(const JointThermoPhysiologyRequest& q, std::uint64_t primitives,
                                std::size_t instances, std::atomic<std::uint64_t>& state_ids,
                                JointThermoPhysiologyExecution& x) {
    JointThermoPhysiologyResult& r = x.result;
    r.state_id = next_joint_state_id(state_ids);
    r.head_fingerprint = q.environment_fingerprint;
    r.head_schema = kJointHeadSchema;
    stage_joint_thermal_publication(q, r, primitives, instances, x.sources, x.publication);
}

// Alternates publish and updating solve until the temperature change is within tolerance, then
// confirms with a fresh longwave field and no update. Only a passed confirmation sets converged;
// running out of passes returns the record with it false.
JointIterationRecord run_joint_iterations(const JointThermoPhysiologyRequest& q, JointPasses& solver) {
    JointIterationRecord record;
    // Replaces the energy and physiology figures of the latest pass with those measured against
    // the fresh field. The temperature change stays that of the updating pass, and no history
    // entry is added. The histories are empty only when max_iterations is below 1.
    const auto overwrite_confirmation = [&record](const JointPassStatus& c) {
        if (!record.energy_residual_history.empty()) {
            record.energy_residual_history.back() = c.max_energy_residual;
            record.physiology_change_history.back() = c.max_physiology_change;
        }
        record.max_energy_residual = c.max_energy_residual;
        record.max_physiology_change = c.max_physiology_change;
        record.energy_residual_id = c.energy_residual_id;
        record.physiology_change_id = c.physiology_change_id;
    };
    bool confirmed = false;  // the last pass ran a confirmation, which published
    for (std::int32_t pass = 1; pass <= q.max_iterations; ++pass) {
        // A failed confirmation has already published the current state, so tracing again would
        // repeat the same work.
        if (!confirmed) solver.publish();
        const JointPassStatus status = solver.solve(true);
        record.iterations = pass;
        record.temperature_change_history.push_back(status.max_temperature_change);
        record.energy_residual_history.push_back(status.max_energy_residual);
        record.physiology_change_history.push_back(status.max_physiology_change);
        record.max_temperature_change = status.max_temperature_change;
        record.max_energy_residual = status.max_energy_residual;
        record.max_physiology_change = status.max_physiology_change;
        record.temperature_change_id = status.temperature_change_id;
        record.energy_residual_id = status.energy_residual_id;
        record.physiology_change_id = status.physiology_change_id;
        confirmed = false;
        // Written as tolerance >= value so that a NaN makes the test false and cannot pass as
        // converged; the checks after the confirmation follow the same pattern.
        if (status.all_converged && q.convergence_tolerance >= status.max_temperature_change) {
            // The pass above was solved against longwave from the temperatures before its update.
            // Publishing again tests whether the balance still holds with the emission of the new
            // ones.
            solver.publish();
            const JointPassStatus check = solver.solve(false);
            overwrite_confirmation(check);
            if (check.all_converged && q.energy_tolerance >= check.max_energy_residual &&
                q.physiology_tolerance >= check.max_physiology_change) {
                record.converged = true;
                return record;
            }
            confirmed = true;
        }
    }
    // After the last allowed pass the residuals must describe the final state. A failed
    // confirmation has just measured them; otherwise one more runs here. Five passes that never
    // meet the temperature tolerance make six publishes and six solves, the last without update.
    if (confirmed) return record;
    solver.publish();
    overwrite_confirmation(solver.solve(false));
    return record;
}

namespace {

// The new static-physiology state of every referenced domain that holds a
// radiation state, in a copy of the scene's states. The copy is kept only
// when it received a state: a solve without Turbid states stages nothing,
// whatever states the scene holds.
void stage_turbid_states(const JointSolveBackend& backend, const JointThermoPhysiologyRequest& q,
                         JointThermoPhysiologyExecution& x) {
    // New states go into this copy, so the scene's own registry stays unchanged until someone
    // commits the staged one.
    TurbidStateRegistry staged = copy_turbid_state_registry(backend.turbid_states());
    for (std::uint64_t domain_id : joint_turbid_domains(q)) {
        const TurbidState* radiation =
            joint_radiation_state(backend.turbid_states(), backend.turbid_domains(), domain_id);
        // A domain without a state yet is no error: it gets no new state and no token.
        if (radiation == nullptr) continue;
        const TurbidDomain& domain = find_turbid_domain(backend.turbid_domains(), domain_id);
        const TurbidStateToken token =
            build_turbid_state(staged, domain, joint_static_physiology_values(q, x.result, domain, *radiation));
        // A state_id of 0 marks the token as unset, so this keeps the token of the first domain
        // staged.
        if (x.first_token.state_id == 0) x.first_token = token;
        x.result.turbid_tokens.push_back({domain_id, token});
    }
    if (x.has_turbid_states()) x.staged_states = std::move(staged);
}

}  // namespace

// Runs the whole host solve and returns an execution that is not yet committed. An unconverged
// solve still returns normally with its rows and record, so the caller has to look at
// iteration.converged.
JointThermoPhysiologyExecution solve_joint_thermo_physiology(JointSolveBackend& backend,
                                                             const JointThermoPhysiologyRequest& request,
                                                             std::atomic<std::uint64_t>& state_ids) {
    JointThermoPhysiologyExecution execution;
    JointSolver solver(backend, request, execution);
    solver.require_radiation_states();
    execution.result.iteration = run_joint_iterations(request, solver);
    // Drawn after the iterations, so a solve that throws or is interrupted uses up no id, while an
    // unconverged one does.
    execution.result.state_id = next_joint_state_id(state_ids);
    execution.result.head_fingerprint = request.environment_fingerprint;
    execution.result.head_schema = kJointHeadSchema;
    // Without convergence the execution carries no staged states and no Turbid tokens.
    if (execution.result.iteration.converged && backend.stages_turbid_states())
        stage_turbid_states(backend, request, execution);
    return execution;
}

}  // namespace vorn
