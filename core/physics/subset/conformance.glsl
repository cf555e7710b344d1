// One table row of the conformance check that host, CUDA and Vulkan code
// evaluate the shared formulas alike: a PCG32 stream from a seed, the jump of
// three steps, the diffuse BSDFs, the tabulated sky (cell and value over
// a table whose entry (row, column) is 0.01 (32 row + column)), a camera ray
// with the cone receiver's weight and terrain ground point, and a ray's entry
// into and wrap across the periodic cell (with the far limit of its query
// and the same point inside the cell), the offset of a ray leaving a
// surface, the pixel's footprint on a plane
// through its ground point, the single-precision Planck
// radiance, the RPV and water surface models, and the samplers of the
// diffuse and water models. Records hold 32-bit scalars (and
// arrays of them) only, so that std430 and the C++ layout agree.
#ifndef VORN_SUBSET_CONFORMANCE_GLSL
#define VORN_SUBSET_CONFORMANCE_GLSL

struct ConformanceInput {
    uint32_t seed_lo;
    uint32_t seed_hi;
    uint32_t sequence_lo;
    uint32_t sequence_hi;
    float r;
    float rb;
    float t;
    float wo_z;
    float wi_z;
    uint32_t back_face;
    float dir_x;
    float dir_y;
    float dir_z;
    CameraModel camera;
    int32_t pixel_x;
    int32_t pixel_y;
    float jitter_x;
    float jitter_y;
    float sun[3];
    float cone_u[3];
    float ray_origin[3];
    float ray_direction[3];
    float cell_x;
    float cell_y;
    float top_z;
    float wavelength_nm;
    float kelvin;
    float rpv[4];    // rho0, k, theta, rho_c
    float water[6];  // albedo, index, upwind and crosswind variance, wind x and y
    float wo[3];
    float wi[3];
    float surface_u[3];
};

struct ConformanceOutput {
    uint32_t draws[4];
    float unit[4];
    uint32_t jump_lo;
    uint32_t jump_hi;
    float lambertian;
    float transmitter;
    int32_t sky_row;
    int32_t sky_column;
    int32_t sky_next_column;
    float sky_row_fraction;
    float sky_column_fraction;
    float sky_value;
    float camera_origin[3];
    float camera_direction[3];
    uint32_t camera_valid;
    float cone_weight;
    float cone_direction[3];
    float ground[2];
    uint32_t ground_found;
    float entry[3];
    float wrapped[3];
    float wrap_distance;
    uint32_t wrap_found;
    float planck;
    float rpv;
    float water;
    float water_pdf;
    float water_sample_pdf;
    float water_sample[3];
    float cosine_sample[3];
    float footprint[8];
    uint32_t footprint_valid;
    float offset[3];
    float cosine_sample_pdf;
    float transmitter_sample_pdf;
    float transmitter_sample[3];
    float query_far;
    float in_cell[3];
};

VORN_FN float conformance_sky_entry(int32_t row, int32_t column) { return float(row * 32 + column) * 0.01f; }

VORN_FN uint64_t conformance_u64(uint32_t lo, uint32_t hi) { return uint64_t(lo) | (uint64_t(hi) << 32u); }

VORN_FN Vec3 conformance_vec3(float v[3]) { return VORN_VEC3(v[0], v[1], v[2]); }

VORN_FN ConformanceOutput evaluate_conformance_row(ConformanceInput row) {
    ConformanceOutput result;
    uint64_t state = 0ul;
    uint64_t increment = 1ul;
    pcg32_seed(state, increment, conformance_u64(row.seed_lo, row.seed_hi),
               conformance_u64(row.sequence_lo, row.sequence_hi));
    for (int k = 0; k < 4; ++k) {
        const uint32_t v = pcg32_output(state);
        state = pcg32_step(state, increment);
        result.draws[k] = v;
        result.unit[k] = pcg32_unit_float(v);
    }
    const uint64_t jumped = pcg32_jump3(state, increment);
    result.jump_lo = uint32_t(jumped);
    result.jump_hi = uint32_t(jumped >> 32u);
    result.lambertian = lambertian_bsdf(row.r, row.wo_z, row.wi_z);
    result.transmitter = diffuse_transmitter_bsdf(row.r, row.rb, row.t, row.back_face != 0u, row.wo_z, row.wi_z);
    const SkyTableCell cell = sky_table_cell(row.dir_x, row.dir_y, row.dir_z);
    result.sky_row = cell.row;
    result.sky_column = cell.column;
    result.sky_next_column = cell.next_column;
    result.sky_row_fraction = cell.row_fraction;
    result.sky_column_fraction = cell.column_fraction;
    result.sky_value = sky_table_blend(
        conformance_sky_entry(cell.row, cell.column), conformance_sky_entry(cell.row, cell.next_column),
        conformance_sky_entry(cell.row + 1, cell.column), conformance_sky_entry(cell.row + 1, cell.next_column), cell);

    const CameraRay ray = generate_camera_ray(row.camera, row.pixel_x, row.pixel_y, row.jitter_x, row.jitter_y);
    Vec3 cone = ray.direction;
    result.cone_weight = cone_receiver_weight(row.camera, conformance_vec3(row.sun), row.cone_u[0], row.cone_u[1],
                                              row.cone_u[2], cone);
    float gx = 0.0f;
    float gy = 0.0f;
    result.ground_found = terrain_ground_point(ray.origin, ray.direction, gx, gy) ? 1u : 0u;
    result.ground[0] = gx;
    result.ground[1] = gy;
    const Vec3 o = conformance_vec3(row.ray_origin);
    const Vec3 d = conformance_vec3(row.ray_direction);
    const Vec3 entry = periodic_entry(o, d, row.top_z, row.cell_x, row.cell_y);
    Vec3 wrapped = o;
    float travelled = 0.0f;
    result.wrap_found = periodic_wrap(o, d, row.cell_x, row.cell_y, row.top_z, wrapped, travelled) ? 1u : 0u;
    if (result.wrap_found == 0u) {
        wrapped = o;
        travelled = 0.0f;
    }
    result.query_far = periodic_query_far(o, d, row.cell_x, row.cell_y, row.top_z, 1e30f);
    const Vec3 in_cell = periodic_point_in_cell(o, row.cell_x, row.cell_y);
    // The footprint of the pixel on a tilted plane through its ground point.
    const RayDifferentials rd =
        camera_ray_differentials(row.camera, row.pixel_x, row.pixel_y, row.jitter_x, row.jitter_y, ray.origin,
                                 ray.direction);
    const SurfaceFootprint fp = surface_footprint(rd, VORN_VEC3(gx, gy, 0.0f), normalize3(VORN_VEC3(0.2f, -0.1f, 1.0f)),
                                                  VORN_VEC3(0.25f, 0.0f, 0.0f), VORN_VEC3(0.0f, 0.25f, 0.0f));
    result.footprint_valid = fp.valid ? 1u : 0u;
    result.footprint[0] = fp.du_dx;
    result.footprint[1] = fp.dv_dx;
    result.footprint[2] = fp.du_dy;
    result.footprint[3] = fp.dv_dy;
    result.footprint[4] = fp.dpdx_x;
    result.footprint[5] = fp.dpdx_y;
    result.footprint[6] = fp.dpdy_x;
    result.footprint[7] = fp.dpdy_y;
    result.planck = planck_radiance_nm_float(row.wavelength_nm, row.kelvin);
    const Vec3 wo = conformance_vec3(row.wo);
    const Vec3 wi = conformance_vec3(row.wi);
    const bool back = row.back_face != 0u;
    result.rpv = rpv_bsdf(row.rpv[0], row.rpv[1], row.rpv[2], row.rpv[3], wo, wi);
    result.water = water_bsdf(row.water[0], row.water[1], row.water[2], row.water[3], row.water[4], row.water[5],
                              back, wo, wi);
    result.water_pdf =
        water_pdf(row.water[0], row.water[1], row.water[2], row.water[3], row.water[4], row.water[5], wo, wi);
    Vec3 drawn = wo;
    result.water_sample_pdf = water_sample(row.water[0], row.water[1], row.water[2], row.water[3], row.water[4],
                                           row.water[5], back, wo, row.surface_u[0], row.surface_u[1],
                                           row.surface_u[2], drawn);
    Vec3 lobe;
    result.cosine_sample_pdf = cosine_lobe_sample(row.surface_u[1], row.surface_u[2], lobe);
    Vec3 through;
    result.transmitter_sample_pdf = diffuse_transmitter_sample(back ? row.rb : row.r, row.t, row.surface_u[0],
                                                               row.surface_u[1], row.surface_u[2], through);
    // A ray leaving the cell's entry point towards wi, off a surface whose
    // normal is the ray's direction.
    const Vec3 off = offset_ray_origin(entry, d, wi);
    result.camera_valid = ray.valid ? 1u : 0u;
    result.wrap_distance = travelled;
    for (int k = 0; k < 3; ++k) {
        // One component at a time: the C++ vector has no index operator.
        result.camera_origin[k] = k == 0 ? ray.origin.x : (k == 1 ? ray.origin.y : ray.origin.z);
        result.camera_direction[k] = k == 0 ? ray.direction.x : (k == 1 ? ray.direction.y : ray.direction.z);
        result.cone_direction[k] = k == 0 ? cone.x : (k == 1 ? cone.y : cone.z);
        result.entry[k] = k == 0 ? entry.x : (k == 1 ? entry.y : entry.z);
        result.wrapped[k] = k == 0 ? wrapped.x : (k == 1 ? wrapped.y : wrapped.z);
        result.water_sample[k] = k == 0 ? drawn.x : (k == 1 ? drawn.y : drawn.z);
        result.cosine_sample[k] = k == 0 ? lobe.x : (k == 1 ? lobe.y : lobe.z);
        result.offset[k] = k == 0 ? off.x : (k == 1 ? off.y : off.z);
        result.transmitter_sample[k] = k == 0 ? through.x : (k == 1 ? through.y : through.z);
        result.in_cell[k] = k == 0 ? in_cell.x : (k == 1 ? in_cell.y : in_cell.z);
    }
    return result;
}

#endif
