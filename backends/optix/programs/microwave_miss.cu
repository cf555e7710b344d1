// The miss program of the microwave pipelines: a ray that meets nothing
// marks the pixel's hit record as a miss and leaves in it the background
// brightness temperature its miss record carries.
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_programs.h"

VORN_PROGRAM_MODULE(microwave_miss)

VORN_MISS(mw_radiance) {
    auto* record = vorn::optix::payload_pointer<vorn::optix::OpticalHitRecord>();
    vorn::optix::record_radiance_miss(record);
    record->reserved[0] = static_cast<const float*>(vorn::optix::device::sbt_data())[0];
}
