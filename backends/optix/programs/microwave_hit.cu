// The hit programs of the microwave pipelines: a ray completes its hit into
// the pixel's hit record, whose address its payload words carry; a ray
// whose record asks for it looks past the faces of vegetation hulls, or
// counts them.
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_programs.h"
#include "backends/optix/programs/microwave_params.h"

VORN_PROGRAM_MODULE(microwave_hit)

VORN_CLOSESTHIT(mw_radiance) { vorn::optix::record_radiance_hit(vorn::optix::payload_pointer<vorn::optix::OpticalHitRecord>()); }

VORN_ANYHIT(mw_radiance) {
    using namespace vorn::optix;
    auto* record = payload_pointer<OpticalHitRecord>();
    if (record->mode != kMicrowavePastVegetation && record->mode != kMicrowaveCountFaces) return;
    std::uint64_t block = 0;
    memcpy(&block, &record->reserved[1], sizeof block);
    const auto& p = *reinterpret_cast<const MicrowaveLaunchParams*>(static_cast<std::uintptr_t>(block));
    const auto& mesh = *static_cast<const HitGroupData*>(device::sbt_data());
    const MicrowaveMaterialRecord* m = microwave_material_of(p, mesh.material);
    const bool vegetation = m != nullptr && microwave_record_kind(*m) == kMicrowaveVegetation;
    if (record->mode == kMicrowaveCountFaces) {
        // instance_id: a wrapped copy reports its original's; instance_index: its own.
        if (vegetation) {
            vorn::transport::microwave_faces_add(reinterpret_cast<MicrowaveFaceQuery*>(record)->faces,
                                                 static_cast<std::int32_t>(device::instance_id()),
                                                 static_cast<std::int32_t>(device::primitive_index()),
                                                 static_cast<std::int32_t>(device::instance_index()), mesh.material,
                                                 device::ray_tmax());
        }
        device::ignore_intersection();
        return;
    }
    if (vegetation) device::ignore_intersection();
}
