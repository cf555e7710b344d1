// The homogeneous water-column LiDAR check as a device kernel loaded through
// the driver (entry homogeneousWaterLidar, one thread): the input block is
// the 108-byte parameter record, the output block the 48 bytes of the
// evaluation (core/transport/water_column_lidar.h, the CPU module's).
#include "backends/optix/programs/dialect.h"
#include "core/transport/water_column_lidar.h"

VORN_PROGRAM_MODULE(bathymetric_lidar)

VORN_KERNEL_2(homogeneousWaterLidar, const vorn::WaterLidarParameters*, input, vorn::WaterLidarOutput*, output) {
    if (VORN_GLOBAL_THREAD_X != 0) return;
    *output = vorn::transport::water_lidar_output(vorn::transport::evaluate_water_column_lidar(*input));
}
