// Turbid leaf candidates as a device kernel loaded through the driver (entry
// turbidSamplingCandidates, one thread per candidate of a batch). Each thread
// runs the host generator's candidate arithmetic (core/turbid/candidate.h,
// the shared candidate text), so candidate first + i is the host's candidate
// of that index, bit for bit, whatever the batch split.
#include "backends/optix/programs/dialect.h"
#include "core/turbid/candidate.h"

VORN_PROGRAM_MODULE(turbid_sampling)

// The parameters in launch order. Vertices, positions and normals are four
// floats each (the fourth is padding); the outputs hold `count` entries.
#define TURBID_SAMPLING_PARAMETERS(FIRST, NEXT)                                                          \
    FIRST(const float*, triangles) NEXT(unsigned, triangle_count) NEXT(float, min_x) NEXT(float, min_y) \
    NEXT(float, min_z) NEXT(float, max_x) NEXT(float, max_y) NEXT(float, max_z) NEXT(unsigned, stream_key) \
    NEXT(unsigned, leaf_angle_distribution) NEXT(int, closed_orientation) NEXT(unsigned, first)          \
    NEXT(unsigned, count) NEXT(float*, positions) NEXT(float*, normals) NEXT(unsigned*, indices)          \
    NEXT(unsigned*, status)

VORN_KERNEL_PARAMETERS(turbidSamplingCandidates, TurbidSamplingArgs, args, TURBID_SAMPLING_PARAMETERS) {
    const unsigned i = VORN_GLOBAL_THREAD_X;
    if (i >= args.count) return;
    vorn::TurbidGeneratorOwner owner;
    owner.triangles = args.triangles;
    owner.triangle_count = args.triangle_count;
    owner.bounds_min[0] = args.min_x;
    owner.bounds_min[1] = args.min_y;
    owner.bounds_min[2] = args.min_z;
    owner.bounds_max[0] = args.max_x;
    owner.bounds_max[1] = args.max_y;
    owner.bounds_max[2] = args.max_z;
    owner.stream_key = args.stream_key;
    owner.leaf_angle_distribution = static_cast<unsigned char>(args.leaf_angle_distribution);
    owner.closed_orientation = static_cast<signed char>(args.closed_orientation);
    const vorn::TurbidCandidate c = vorn::turbid_sampling::make_candidate(owner, args.first + i);
    float* p = args.positions + 4 * static_cast<unsigned long long>(i);
    float* n = args.normals + 4 * static_cast<unsigned long long>(i);
    p[0] = c.x;
    p[1] = c.y;
    p[2] = c.z;
    p[3] = 0.0f;
    n[0] = c.nx;
    n[1] = c.ny;
    n[2] = c.nz;
    n[3] = 0.0f;
    args.indices[i] = c.index;
    args.status[i] = c.status;
}
