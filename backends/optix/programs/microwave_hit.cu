// The hit programs of the microwave pipelines: a ray completes its hit into
// the pixel's hit record, whose address its payload words carry; a ray
// whose record asks for it looks past the faces of vegetation hulls.
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_programs.h"
#include "backends/optix/programs/microwave_params.h"

VORN_PROGRAM_MODULE(microwave_hit)

VORN_CLOSESTHIT(mw_radiance) { vorn::optix::record_radiance_hit(vorn::optix::payload_pointer<vorn::optix::OpticalHitRecord>()); }

VORN_ANYHIT(mw_radiance) {
    const auto* record = vorn::optix::payload_pointer<vorn::optix::OpticalHitRecord>();
    if (record->mode != vorn::optix::kMicrowavePastVegetation) return;
    std::uint64_t block = 0;
    memcpy(&block, &record->reserved[1], sizeof block);
    const auto& p = *reinterpret_cast<const vorn::optix::MicrowaveLaunchParams*>(static_cast<std::uintptr_t>(block));
    const auto& mesh = *static_cast<const vorn::optix::HitGroupData*>(vorn::optix::device::sbt_data());
    const vorn::optix::MicrowaveMaterialRecord* m = vorn::optix::microwave_material_of(p, mesh.material);
    if (m != nullptr && vorn::optix::microwave_record_kind(*m) == vorn::optix::kMicrowaveVegetation)
        vorn::optix::device::ignore_intersection();
}
