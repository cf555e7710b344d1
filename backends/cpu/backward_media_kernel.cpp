/*
 * Traces backward samples in scenes with optical media. The mesh view, the medium tables and the
 * per-instance sources are gathered once per run into one kernel scene, which the workers then
 * read as const for every pixel. Most of its members are views into tables the scene manager owns,
 * so the scene must outlive the run; the turbid sources are backed by a store inside the kernel
 * scene itself.
 */
#include "backends/cpu/backward_media_kernel.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/transport_failure.h"
#include "core/physics/homogeneous_medium.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::embree {

void check_media_run(const EmbreeSceneManager& scene) { transport::check_homogeneous_media_blocks(scene.content()); }

// The mesh part must arrive complete, because its radiance mode decides below which turbid sources
// are prepared.
MediaKernelScene make_media_kernel_scene(const EmbreeSceneManager& scene, MeshKernelScene mesh) {
    MediaKernelScene k;
    k.mesh = std::move(mesh);
    const scene::OpticalTurbidMediaTable& table = scene.media();
    k.media.media = transport::view_of(table.media);
    k.media.material_medium = transport::view_of(table.material_medium_ids);
    k.media.boundary_instances = medium_boundary_instances(scene);
    k.media.instance_temperature_sunlit = transport::view_of(scene.instance_temperature_sunlit());
    k.media.instance_temperature_shaded = transport::view_of(scene.instance_temperature_shaded());
    k.media.instance_sunlit_fraction = transport::view_of(scene.instance_sunlit_fraction());
    k.media.instance_emissivity = transport::view_of(scene.instance_emissivity());
    k.media.instance_sif = transport::view_of(scene.instance_sif_spectra());
    k.media.instances = static_cast<std::int32_t>(scene.num_instances());
    const InstanceSifSourceFields& sif = scene.instance_sif_source_fields();
    // An empty table is passed on as a null pointer with size 0, since data() of an empty vector
    // need not be null.
    const auto table_of = [](const std::vector<float>& v) {
        return physics::SifTable{v.empty() ? nullptr : v.data(), static_cast<std::int64_t>(v.size())};
    };
    k.media.sif_tables = {table_of(sif.spatial_spectra), table_of(sif.orientation_spectra),
                          table_of(sif.joint_spectra),   table_of(sif.direct_joint_spectra),
                          sif.spatial_cell_stride,       sif.orientation_theta_bins,
                          sif.orientation_phi_bins};
    k.media.sif_bounds_min = transport::view_of(sif.bounds_min);
    k.media.sif_bounds_max = transport::view_of(sif.bounds_max);
    k.media.sif_grid = transport::view_of(sif.grid_dims);
    for (const physics::OpticalTurbidMedium& m : table.media) {
        k.media.any_homogeneous = k.media.any_homogeneous || m.medium_kind == physics::kMediumHomogeneous;
    }
    const std::uint8_t mode = k.mesh.path.radiance_mode;
    // One source kind is prepared per run: thermal or fluorescence-only mode selects its own, and
    // every other mode gets none.
    const TurbidFieldSourceKind kind = mode == scene::kRadianceThermal            ? TurbidFieldSourceKind::thermal
                                       : mode == scene::kRadianceFluorescenceOnly ? TurbidFieldSourceKind::sif
                                                                                  : TurbidFieldSourceKind::none;
    // The store is moved into k before its view is taken, so the view refers to the store that
    // lives on with the kernel scene. It also needs the instance count set above.
    k.turbid = TurbidCollisionStore(scene.turbid_residency(), k.media.instances, static_cast<std::uint8_t>(kind));
    k.media.turbid_sources = k.turbid.view();
    return k;
}

bool trace_backward_pixel_media(const MediaKernelScene& k, int x, int y, int pass, backend::PathSample& sample) {
    // The scratch keeps its capacity between pixels, so a worker allocates only when the band
    // count grows. At least one element is kept so that data() points at real storage even with
    // zero bands.
    thread_local std::vector<float> per_band;
    per_band.resize(static_cast<std::size_t>(sample.bands > 0 ? sample.bands : 1));
    const EmbreeMediaTracer tracer{{k.mesh.scene}};
    const transport::MediaPathOutcome out =
        transport::trace_backward_media_path(k.mesh.path, k.media, tracer, x, y, pass, sample, per_band.data());
    // Both error checks come before the counters, so a failed path adds to neither. The frame
    // catches TransportFailure and turns it into an error bit; a source error is a different
    // exception, passes that handler and ends the run.
    if (out.failure != 0) throw backend::TransportFailure{static_cast<std::int32_t>(out.failure)};
    if (out.source_error != transport::kTurbidSourceOk) raise_turbid_collision_source_error(out.source_error);
    // Relaxed order is enough because the counters only total events and no other data is
    // published through them.
    if (k.mesh.segment_counter != nullptr) k.mesh.segment_counter->fetch_add(out.queries, std::memory_order_relaxed);
    if (k.collision_counter != nullptr) k.collision_counter->fetch_add(out.collisions, std::memory_order_relaxed);
    return out.made;
}

}  // namespace vorn::embree
