// Radiation absorbed by leaves inside turbid vegetation media, by reverse
// ray tracing: from each leaf sample, cosine-distributed rays into both
// hemispheres of the leaf, each followed backwards as an analog random walk
// through leaf collisions, mesh surfaces, medium boundaries and periodic
// walls, gathering the sun at every scattering event and the sky on escape
// (or, in thermal mode, the emission of leaves and surfaces). Written once
// for host and device code, as steps over a media tracer (see media_path.h);
// failures come back as bits of the transport error word.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/leaf_collision_optics.h"
#include "core/physics/turbid_event.h"
#include "core/transport/leaf_sample_arrays.h"
#include "core/transport/radiation_field.h"

namespace vorn::transport {

// The walk is one text with the Vulkan shader (subset/leaf_scatter.glsl,
// subset/leaf_sun_beam.glsl, subset/leaf_walk.glsl); here in a namespace that
// sees the physics subset.
namespace leaf_rrt_steps {
using namespace ::vorn::physics;
#include "core/transport/subset/leaf_scatter.glsl"
}  // namespace leaf_rrt_steps

using leaf_rrt_steps::kLeafRrtEmissivity;
using leaf_rrt_steps::kLeafRrtStep;
using leaf_rrt_steps::kLeafRrtSunFloor;
using leaf_rrt_steps::kLeafRrtSunSteps;
using leaf_rrt_steps::LeafRrtBand;
using leaf_rrt_steps::LeafSunBeam;

// What one leaf-transfer run reads besides the scene's path and media views.
// Band arrays hold one value per band; instance arrays one per instance.
struct LeafRrtScene {
    int32_t bands = 0;
    int32_t rays = 0;       // per hemisphere, band and sample
    int32_t max_depth = 0;  // events per walk
    physics::Vec3 sun{0.0f, 0.0f, 1.0f};  // unit, towards the sun
    TableView<float> sun_irradiance;      // empty when none
    TableView<float> sky_diffuse;         // empty when none
    TableView<float> sky_table;           // 512 per band, empty when none
    bool thermal = false;
    TableView<float> instance_lw_radiance;  // thermal mode, empty when none
    TableView<float> instance_emissivity;
    int32_t instances = 0;
    // Leaf optics of media 0 .. media - 1 per band (media x bands,
    // medium-major) in place of their materials; a medium whose entry in
    // medium_optics_given is 0 (when that table is given) keeps its material.
    TableView<float> medium_reflectance;
    TableView<float> medium_back_reflectance;
    TableView<float> medium_transmittance;
    TableView<uint8_t> medium_optics_given;
    int32_t media = 0;
    uint64_t seed = 0;  // of the rays' streams; 0 gives the unseeded ones
};

// One leaf sample: where it is, its unit normal and the media it is in.
struct LeafSample {
    physics::Vec3 position;
    physics::Vec3 normal;
    int32_t medium = -1;
    int32_t key = -1;  // instance of the medium's region
    physics::ActiveMediumList active;
};

// Sample s: its normal made unit, and the media it is in: its range of the
// active arrays when it has a non-empty one (at most the list's capacity),
// else its own medium. The caller has checked that the ranges lie inside
// the active arrays and run forwards.
VORN_HD inline LeafSample leaf_sample_at(const LeafSampleArrays& a, int64_t s) {
    LeafSample out;
    const float* p = a.positions + 3 * s;
    const float* n = a.normals + 3 * s;
    out.position = {p[0], p[1], p[2]};
    const float inv = 1.0f / sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    out.normal = {n[0] * inv, n[1] * inv, n[2] * inv};
    out.medium = a.medium_ids[s];
    out.key = a.instance_ids != nullptr ? a.instance_ids[s] : -1;
    const bool ranges = a.active_offsets != nullptr && a.active_medium_ids != nullptr && a.active_instance_ids != nullptr;
    if (ranges && a.active_offsets[s] < a.active_offsets[s + 1]) {
        for (int32_t i = a.active_offsets[s];
             i < a.active_offsets[s + 1] && out.active.count < physics::kMaxOverlappingMedia; ++i) {
            physics::append_active_medium(out.active, a.active_medium_ids[i], a.active_instance_ids[i]);
        }
    } else if (out.medium >= 0) {
        physics::append_active_medium(out.active, out.medium, out.key);
    }
    return out;
}

// Optics of a leaf of medium `medium` at p, its `flipped` side facing the light.
VORN_HD inline physics::LeafCollisionOptics medium_leaf_optics(const BackwardPathScene& k, const MediaPathScene& m,
                                                               int32_t medium, physics::Vec3 p, int32_t band,
                                                               bool flipped, int32_t key) {
    const physics::OpticalTurbidMedium* rec = medium_record(m, medium);
    const scene::SceneMaterial* material = rec != nullptr ? k.shading.materials.at(rec->material_id) : nullptr;
    if (material == nullptr) return physics::leaf_collision_optics(false, 0.0f, 0.0f);
    ShadingQuery q;
    q.position[0] = p.x, q.position[1] = p.y, q.position[2] = p.z;
    q.material = rec->material_id;
    q.instance = key;
    q.back_face = flipped;
    set_query_band(k, q, band);
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(k.shading, *material, q);
    return physics::leaf_collision_optics(c.valid != 0, c.side_reflectance, c.transmittance);
}

// Optics of a leaf of medium `medium`: from the run's tables when they give
// that medium's, else from the medium's material.
VORN_HD inline physics::LeafCollisionOptics leaf_optics_of(const BackwardPathScene& k, const MediaPathScene& m,
                                                           const LeafRrtScene& f, int32_t medium, physics::Vec3 p,
                                                           int32_t band, bool flipped, int32_t key) {
    const uint8_t* given = f.medium_optics_given.at(medium);
    if (medium >= 0 && medium < f.media && (f.medium_optics_given.size() == 0 || (given != nullptr && *given != 0))) {
        const int64_t i = static_cast<int64_t>(medium) * f.bands + band;
        const float* r = (flipped ? f.medium_back_reflectance : f.medium_reflectance).at(i);
        const float* t = f.medium_transmittance.at(i);
        if (r == nullptr || t == nullptr) return physics::leaf_collision_optics(false, 0.0f, 0.0f);
        return physics::leaf_collision_optics(true, *r, *t);
    }
    return medium_leaf_optics(k, m, medium, p, band, flipped, key);
}

// Optics of the opaque mesh surface of `hit`, on its `back` side; for an RPV
// or water surface also its face in the frame about the facing normal nf
// (face.model kModelNone for any other surface).
VORN_HD inline physics::LeafCollisionOptics mesh_surface_optics(const BackwardPathScene& k, const SurfaceHit& hit,
                                                                int32_t band, bool back, physics::Vec3 nf,
                                                                physics::DirectionalFace& face) {
    face = physics::DirectionalFace{};
    const scene::SceneMaterial* material = k.shading.materials.at(hit.material);
    if (material == nullptr) return physics::leaf_collision_optics(false, 0.0f, 0.0f);
    ShadingQuery q = detail::hit_query(hit, physics::SurfaceFootprint{});
    q.back_face = back;
    set_query_band(k, q, band);
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(k.shading, *material, q);
    const uint32_t surface = scene::material_surface_id(*material);
    if (physics::directional_surface(surface)) {
        face = directional_face_about(surface, c, nf, back);
    }
    return physics::leaf_collision_optics(c.valid != 0, c.side_reflectance, c.transmittance);
}

// Emissivity of instance i in thermal mode: the given one, else the default.
VORN_HD inline float instance_emissivity_of(const LeafRrtScene& f, int32_t i) {
    const float* e = i >= 0 && i < f.instances ? f.instance_emissivity.at(i) : nullptr;
    return fminf(fmaxf(e != nullptr ? *e : kLeafRrtEmissivity, 0.0f), 1.0f);
}

VORN_HD inline const float* instance_emission_of(const LeafRrtScene& f, int32_t i) {
    return i >= 0 && i < f.instances ? f.instance_lw_radiance.at(i) : nullptr;
}

// The hooks of the walk's texts: the run's scene views and the media tracer.
namespace leaf_rrt_steps {
template <class Tracer>
struct LeafRrtSteps {
    using Hit = SurfaceHit;

    const BackwardPathScene& k;
    const MediaPathScene& m;
    const LeafRrtScene& f;
    const Tracer& tracer;

    VORN_HD Vec3 leaf_sun() const { return f.sun; }
    VORN_HD float leaf_sun_irradiance(int32_t band) const {
        const float* E = f.sun_irradiance.at(band);
        return E != nullptr ? *E : 0.0f;
    }
    VORN_HD Hit closest(Vec3 o, Vec3 d, float t_near, bool& found) const {
        const SurfaceHit hit = surface_on_boundary(m, tracer, tracer.closest_hit(o, d, t_near, kElementRayTfar), d);
        found = hit.hit != 0;
        return hit;
    }
    VORN_HD int32_t medium_of_material(int32_t material) const { return transport::medium_of_material(m, material); }
    VORN_HD PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings) const {
        return transport::wall_ahead(k, o, d, crossings);
    }
    VORN_HD float media_cell_x() const { return k.cell_x; }
    VORN_HD float media_cell_y() const { return k.cell_y; }
    VORN_HD Vec3 point_in_tile(Vec3 p) const { return transport::point_in_tile(k, p); }
    VORN_HD float region_extinction(int32_t medium, Vec3 d) const { return transport::region_extinction(m, medium, d); }
    VORN_HD uint32_t containing_media(Vec3 p, Vec3 d, float t_near, ActiveMediumList& list) const {
        return tracer.containing_media(p, d, t_near, list);
    }
    VORN_HD bool cross_medium_boundaries(ActiveMediumList& active, const Hit& hit, int32_t boundary, Vec3 d) const {
        return transport::cross_medium_boundaries(m, tracer, active, hit, boundary, d, kLeafRrtStep);
    }
    VORN_HD bool pass_boundaries_on_surface(ActiveMediumList& active, const Hit& hit, Vec3 in, Vec3 out) const {
        return transport::pass_boundaries_on_surface(m, tracer, active, hit, in, out);
    }
    VORN_HD LeafCollisionOptics leaf_event_optics(bool leaf, int32_t medium, Vec3 at, const Hit& hit, bool back,
                                                  int32_t band, int32_t key, Vec3 nf, DirectionalFace& face) const {
        face = DirectionalFace{};
        return leaf ? leaf_optics_of(medium, at, band, back, key)
                    : transport::mesh_surface_optics(k, hit, band, back, nf, face);
    }
    VORN_HD int32_t leaf_max_depth() const { return f.max_depth; }
    VORN_HD bool leaf_thermal() const { return f.thermal; }
    VORN_HD float leaf_sky(Vec3 d, int32_t band) const {
        return sky_radiance_of(k, f.sky_table, f.sky_diffuse, d, band);
    }
    VORN_HD int32_t leaf_angle_type(int32_t medium) const {
        const OpticalTurbidMedium* rec = medium_record(m, medium);
        return rec != nullptr ? rec->leaf_angle_type : 0;
    }
    VORN_HD LeafCollisionOptics leaf_optics_of(int32_t medium, Vec3 p, int32_t band, bool flipped,
                                               int32_t key) const {
        return transport::leaf_optics_of(k, m, f, medium, p, band, flipped, key);
    }
    VORN_HD float instance_emissivity_of(int32_t i) const { return transport::instance_emissivity_of(f, i); }
    VORN_HD bool instance_emission_of(int32_t i, float& radiance) const {
        const float* e = transport::instance_emission_of(f, i);
        radiance = e != nullptr ? *e : 0.0f;
        return e != nullptr;
    }
    VORN_HD bool primitive_temperature_of(int32_t g, float& kelvin) const {
        const float* t = k.primitive_temperatures.at(g);
        kelvin = t != nullptr ? *t : 0.0f;
        return t != nullptr;
    }
    VORN_HD bool primitive_emissivity_of(int32_t g, float& e) const {
        const float* v = k.primitive_emissivities.at(g);
        if (v != nullptr) e = *v;
        return v != nullptr;
    }

#include "core/transport/subset/leaf_sun_beam.glsl"
#include "core/transport/subset/leaf_walk.glsl"
};

// The tracer of steps that trace no ray (a sample's own optics).
struct TracesNothing {};
}  // namespace leaf_rrt_steps

// The sun beam from `origin`, starting in the media `active` (LeafSunBeam).
template <class Tracer>
VORN_HD LeafSunBeam leaf_sun_beam(const BackwardPathScene& k, const MediaPathScene& m, const LeafRrtScene& f,
                                  const Tracer& tracer, physics::Vec3 origin, physics::ActiveMediumList active,
                                  uint32_t& failure) {
    leaf_rrt_steps::LeafRrtSteps<Tracer> steps{k, m, f, tracer};
    return steps.leaf_sun_beam(origin, active, failure);
}

// Cosine-weighted direction about unit n: azimuth drawn first, then radius.
VORN_HD inline physics::Vec3 cosine_direction_about(physics::Vec3 n, physics::Pcg32& rng) {
    return leaf_rrt_steps::cosine_direction_about(n, rng.state, rng.increment);
}

// Single-scattered sun at an event whose facing normal is nf, with
// reflectance R and transmittance T: k / pi E |c| tau.
template <class Tracer>
VORN_HD float leaf_event_sun(const BackwardPathScene& k, const MediaPathScene& m, const LeafRrtScene& f,
                             const Tracer& tracer, physics::Vec3 at, physics::Vec3 nf,
                             const physics::ActiveMediumList& active, float R, float T, int32_t band,
                             uint32_t& failure) {
    leaf_rrt_steps::LeafRrtSteps<Tracer> steps{k, m, f, tracer};
    return steps.leaf_event_sun(at, nf, active, R, T, band, failure);
}

// The next direction after an event: absorbed (false) when u < A,
// transmitted about -nf when u >= R + A (or the optics are NaN), else
// reflected about nf.
VORN_HD inline bool leaf_scatter(physics::Vec3 nf, float R, float A, physics::Pcg32& rng, physics::Vec3& d) {
    return leaf_rrt_steps::leaf_scatter(nf, R, A, rng.state, rng.increment, d);
}

// Radiance arriving at p against direction d in one band (the walk of
// subset/leaf_walk.glsl).
template <class Tracer>
VORN_HD float leaf_rrt_radiance(const BackwardPathScene& k, const MediaPathScene& m, const LeafRrtScene& f,
                                const Tracer& tracer, physics::Vec3 p, physics::Vec3 d,
                                physics::ActiveMediumList active, int32_t band, physics::Pcg32& rng,
                                uint32_t& failure) {
    leaf_rrt_steps::LeafRrtSteps<Tracer> steps{k, m, f, tracer};
    return steps.leaf_rrt_radiance(p, d, active, band, rng.state, rng.increment, failure);
}

// The generator of ray j of sample s in band b (hashed, see element_sample_rng);
// a non-zero seed moves every ray to a sequence of its own.
VORN_HD inline physics::Pcg32 leaf_ray_rng(int64_t s, int32_t band, int32_t bands, int32_t j, uint64_t seed = 0) {
    physics::Pcg32 rng = element_sample_rng(s * static_cast<int64_t>(bands) + band, j);
    if (seed != 0) rng.seed(rng.state, seed + 1);  // sequence 1 is the unseeded one
    return rng;
}

// The absorptance of the sample's leaf in band b on its upper (front) and
// lower (back) face; 1 outside a medium.
VORN_HD inline void leaf_sample_absorptance(const BackwardPathScene& k, const MediaPathScene& m,
                                            const LeafRrtScene& f, const LeafSample& sample, int32_t band,
                                            float& front, float& back) {
    const leaf_rrt_steps::TracesNothing none{};
    leaf_rrt_steps::LeafRrtSteps<leaf_rrt_steps::TracesNothing> steps{k, m, f, none};
    steps.leaf_sample_absorptance(sample.medium, sample.key, sample.position, band, front, back);
}

// Ray j of sample s in band b: the radiance its walk into the upper
// hemisphere brings back (top) and that of its walk into the lower one
// (bottom). The generator is seeded from the sample, band and ray alone (and
// the run's seed), so the values do not depend on which thread, or which
// launch index, runs it.
template <class Tracer>
VORN_HD void leaf_rrt_ray(const BackwardPathScene& k, const MediaPathScene& m, const LeafRrtScene& f,
                          const Tracer& tracer, const LeafSample& sample, int64_t s, int32_t band, int32_t j,
                          float& top, float& bottom, uint32_t& failure) {
    physics::Pcg32 rng = leaf_ray_rng(s, band, f.bands, j, f.seed);
    leaf_rrt_steps::LeafRrtSteps<Tracer> steps{k, m, f, tracer};
    steps.leaf_rrt_ray_pair(sample.position, sample.normal, sample.active, band, rng.state, rng.increment, top, bottom,
                            failure);
}

// The direct sun on the sample in band b, added into out (the face it
// falls on; the unshadowed part when no surface lies in the beam) with the
// sunlit probability. Af and Ab: leaf_sample_absorptance.
template <class Tracer>
VORN_HD void leaf_rrt_direct(const BackwardPathScene& k, const MediaPathScene& m, const LeafRrtScene& f,
                             const Tracer& tracer, const LeafSample& sample, int32_t band, float Af, float Ab,
                             LeafRrtBand& out, uint32_t& failure) {
    leaf_rrt_steps::LeafRrtSteps<Tracer> steps{k, m, f, tracer};
    steps.leaf_rrt_direct(sample.position, sample.normal, sample.active, band, Af, Ab, out, failure);
}

// What a face of a sample takes in from its hemisphere in one band: the
// float64 sum of its rays' radiance, in ray order, weighted by pi / rays and
// the face's absorptance. Every module that splits the rays of a sample over
// threads adds them into a float64 sum and finishes with this, so its
// irradiance is this module's to the bit wherever the sums are.
VORN_HD inline float leaf_rrt_hemisphere_share(double sum, int32_t rays, float absorptance) {
    const float w = 3.1415927f / static_cast<float>(rays);
    return static_cast<float>(sum * w * absorptance);
}

// Sample s in band b: the two hemispheres and, once, the direct sun. A stop
// leaves the band unfinished.
template <class Tracer, class Stop = NeverStop>
VORN_HD LeafRrtBand leaf_rrt_sample_band(const BackwardPathScene& k, const MediaPathScene& m, const LeafRrtScene& f,
                                         const Tracer& tracer, const LeafSample& sample, int64_t s, int32_t band,
                                         uint32_t& failure, const Stop& stop = Stop{}) {
    LeafRrtBand out;
    float Af = 1.0f, Ab = 1.0f;
    leaf_sample_absorptance(k, m, f, sample, band, Af, Ab);
    if (f.rays > 0) {
        double top = 0.0, bottom = 0.0;
        for (int32_t j = 0; j < f.rays; ++j) {
            if (stop()) return out;
            float t = 0.0f, b = 0.0f;
            leaf_rrt_ray(k, m, f, tracer, sample, s, band, j, t, b, failure);
            top += t;
            bottom += b;
            if (failure != 0) return out;
        }
        out.top = leaf_rrt_hemisphere_share(top, f.rays, Af);
        out.bottom = leaf_rrt_hemisphere_share(bottom, f.rays, Ab);
    }
    leaf_rrt_direct(k, m, f, tracer, sample, band, Af, Ab, out, failure);
    return out;
}

}  // namespace vorn::transport
