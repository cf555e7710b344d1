// One table row of the conformance check that host, CUDA and Vulkan code
// evaluate the shared formulas alike: a PCG32 stream from a seed, the jump of
// three steps, the diffuse BSDFs, the tabulated sky (cell and value over
// a table whose entry (row, column) is 0.01 (32 row + column)), a camera ray
// with the cone receiver's weight and terrain ground point, and a ray's entry
// into and wrap across the periodic cell (with the far limit of its query
// and the same point inside the cell), the offset of a ray leaving a
// surface, the pixel's footprint on a plane
// through its ground point, the single-precision Planck
// radiance, the RPV and water surface models with their directional-
// hemispherical reflectances for wo, and the samplers of the diffuse and
// water models. A second table (ProcessConformanceInput) holds
// the Turbid and plant-process formulas: a leaf candidate, the leaf
// physiology and energy balance, absorbed PAR and static photosynthesis,
// the fluorescence source steps, the field octree and the weighted
// reduction. Records hold 32-bit scalars (and arrays of them) only, so that
// std430 and the C++ layout agree; doubles travel as their bit patterns.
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
    float rpv_reflectance;
    float water_reflectance;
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
    result.rpv_reflectance = rpv_directional_reflectance(row.rpv[0], row.rpv[1], row.rpv[2], row.rpv[3], wo);
    result.water_reflectance = water_directional_reflectance(row.water[0], row.water[1], row.water[2], row.water[3],
                                                             row.water[4], row.water[5], back, wo);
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

struct ProcessConformanceInput {
    // Candidate k of an owner with the box [box_lo, box_hi], a stream key and
    // a leaf-angle code; one triangle (q0, q1, q2) of its boundary seen from
    // `point`, of the boundary's orientation.
    uint32_t candidate_index;
    uint32_t stream_key;
    uint32_t leaf_angle_code;
    int32_t orientation;
    float box_lo[3];
    float box_hi[3];
    float triangle[9];
    float point[3];
    // The leaf: formulation, then apar, temperature (the sunlit face's),
    // co2, relative humidity, vcmax25, jmax25, rd25, Ball-Berry slope and
    // intercept, quantum yield, tolerance, pressure, oxygen, vapour pressure.
    uint32_t formulation;
    int32_t max_iterations;
    float leaf[14];
    // Its environment: absorbed shortwave and longwave, air temperature,
    // vapour pressure, pressure, wind, emissivity, sidedness, leaf width,
    // stomata sides, aerodynamic resistance, ground heat and its fraction,
    // sensible derivative, latent coefficient.
    float environment[15];
    // Three bands of an element: wavelength, top, bottom, direct, selected
    // top, bottom and direct, driver share.
    float bands[24];
    uint32_t use_selected;
    float sunlit_fraction;
    float temperature_shaded;
    // Fluorescence: total top and bottom, selected top and bottom of one
    // band; a sample at `point` in a grid over the box with a leaf normal;
    // three excitation bands of a mesh leaf (forward, backward, top and
    // bottom absorption) and its yield.
    float sif_absorbed[4];
    uint32_t use_selection;
    int32_t grid[3];
    float normal[3];
    int32_t theta_bins;
    int32_t phi_bins;
    float mesh[12];
    float phi_f;
    // The octree: levels of `point`'s code in the box, a cell (path, depth)
    // against a match of `matched_depth`, a bin of sum and weight, a cell's
    // corners relative to a point.
    uint32_t levels;
    uint32_t path_lo;
    uint32_t path_hi;
    uint32_t depth;
    uint32_t matched_depth;
    int32_t bin;
    float bin_sum;
    float bin_weight;
    float corners[9];
    // Four samples of one owner: weight, sunlit probability, sunlit and
    // shaded value.
    float samples[16];
};

struct ProcessConformanceOutput {
    uint32_t sobol[5];      // dimensions 0, 1, 2, 3, 5
    uint32_t scrambled[5];
    float unit[5];
    uint32_t hash;
    uint32_t lad_cdf;
    uint32_t cordic;
    float coordinate[3];
    float candidate_normal[3];
    float solid_angle;
    uint32_t on_surface;
    uint32_t encloses;
    float capacity[4];      // an, gs, ci, phi_f
    uint32_t capacity_converged;
    float scope[7];         // an, gs, ci, phi_f, npq, fluorescence flux, residual
    uint32_t scope_converged;
    uint32_t scope_iterations;
    float coupled[6];       // temperature, net radiation, sensible, latent, an, gs
    uint32_t coupled_converged;
    float balance[6];       // temperature, net radiation, sensible, latent, emitted, ground heat
    uint32_t balance_converged;
    float par[6];           // apar, total, sunlit, shaded, total sunlit, total shaded
    float photosynthesis[6];  // temperature, an, gs, phi_f, an sunlit, an shaded
    uint32_t photosynthesis_flags[3];  // solved, converged, formulation
    float sif_band[3];      // top, bottom, share
    int32_t sif_cell;
    int32_t sif_bin;
    float mesh_sources[2];  // normal, reverse
    uint32_t morton[2];     // low and high word
    int32_t orientation_bin;
    uint32_t bin_centre[6];   // three doubles, low word first
    uint32_t cell_centre[6];
    uint32_t cell_matches;
    float bin_mean;
    uint32_t part_solid_angle[2];
    uint32_t on_vertex;
    uint32_t part_encloses;
    uint32_t moments[12];   // mean, sunlit mean, shaded mean, second moment, variance, p_sun
    uint32_t weighted[4];   // mean, second moment
};

VORN_FN void conformance_double(double value, VORN_INOUT(uint32_t) lo, VORN_INOUT(uint32_t) hi) {
    const uint64_t bits = VORN_DOUBLE_BITS(value);
    lo = uint32_t(bits);
    hi = uint32_t(bits >> 32u);
}

VORN_FN LeafPhysiologyInput conformance_leaf(ProcessConformanceInput row, uint32_t formulation) {
    LeafPhysiologyInput leaf;
    leaf.apar = row.leaf[0];
    leaf.temperature = row.leaf[1];
    leaf.co2 = row.leaf[2];
    leaf.relative_humidity = row.leaf[3];
    leaf.vcmax25 = row.leaf[4];
    leaf.jmax25 = row.leaf[5];
    leaf.rd25 = row.leaf[6];
    leaf.ball_berry_slope = row.leaf[7];
    leaf.ball_berry_intercept = row.leaf[8];
    leaf.quantum_yield = row.leaf[9];
    leaf.max_iterations = row.max_iterations;
    leaf.tolerance = row.leaf[10];
    leaf.formulation = VORN_UINT8(formulation);
    leaf.pressure = row.leaf[11];
    leaf.oxygen = row.leaf[12];
    leaf.vapor_pressure = row.leaf[13];
    return leaf;
}

VORN_FN ProcessConformanceOutput evaluate_process_conformance_row(ProcessConformanceInput row) {
    ProcessConformanceOutput result;
    // The candidate.
    const uint32_t k = row.candidate_index;
    const int32_t dimensions[5] = {0, 1, 2, 3, 5};
    for (int32_t d = 0; d < 5; ++d) {
        result.sobol[d] = sobol_value(k, dimensions[d]);
        result.scrambled[d] = scramble_sobol_value(result.sobol[d], row.stream_key, uint32_t(dimensions[d]));
        result.unit[d] = unit_interval(result.scrambled[d]);
    }
    result.hash = hash32(k ^ row.stream_key);
    result.lad_cdf = lad_cumulative_q32(1u + row.leaf_angle_code % 4u, result.scrambled[3]);
    result.cordic = cordic_sine_q30(int32_t(result.scrambled[4] >> 2u));
    for (int32_t a = 0; a < 3; ++a)
        result.coordinate[a] = turbid_candidate_coordinate(k, row.stream_key, uint32_t(a), row.box_lo[a], row.box_hi[a]);
    const Vec3 n = turbid_candidate_normal(row.leaf_angle_code, k, row.stream_key);
    result.candidate_normal[0] = n.x;
    result.candidate_normal[1] = n.y;
    result.candidate_normal[2] = n.z;
    const Vec3 p = conformance_vec3(row.point);
    bool on_surface = false;
    result.solid_angle = closed_boundary_solid_angle(VORN_VEC3(row.triangle[0], row.triangle[1], row.triangle[2]),
                                                     VORN_VEC3(row.triangle[3], row.triangle[4], row.triangle[5]),
                                                     VORN_VEC3(row.triangle[6], row.triangle[7], row.triangle[8]), p,
                                                     on_surface);
    result.on_surface = on_surface ? 1u : 0u;
    result.encloses = closed_boundary_encloses(4.0f * result.solid_angle, row.orientation) ? 1u : 0u;

    // The leaf in both formulations, with its temperature, and the energy
    // balance alone.
    const LeafPhysiologyOutput capacity = solve_leaf_physiology(conformance_leaf(row, 1u));
    result.capacity[0] = capacity.an;
    result.capacity[1] = capacity.gs;
    result.capacity[2] = capacity.ci;
    result.capacity[3] = capacity.phi_f;
    result.capacity_converged = uint32_t(capacity.converged);
    const LeafPhysiologyOutput scope = solve_leaf_physiology(conformance_leaf(row, 0u));
    result.scope[0] = scope.an;
    result.scope[1] = scope.gs;
    result.scope[2] = scope.ci;
    result.scope[3] = scope.phi_f;
    result.scope[4] = scope.npq;
    result.scope[5] = scope.fluorescence_flux;
    result.scope[6] = scope.residual;
    result.scope_converged = uint32_t(scope.converged);
    result.scope_iterations = uint32_t(scope.iterations);
    LeafEnergyEnvironment env;
    env.absorbed_shortwave = row.environment[0];
    env.absorbed_longwave = row.environment[1];
    env.air_temperature = row.environment[2];
    env.vapor_pressure = row.environment[3];
    env.pressure = row.environment[4];
    env.wind = row.environment[5];
    env.emissivity = row.environment[6];
    env.sidedness = row.environment[7];
    env.leaf_width = row.environment[8];
    env.stomata_sides = row.environment[9];
    env.aerodynamic_resistance = row.environment[10];
    env.ground_heat = row.environment[11];
    env.ground_heat_fraction = row.environment[12];
    LeafPhysiologyInput coupled_leaf = conformance_leaf(row, row.formulation);
    const CoupledLeafSolution coupled = solve_coupled_leaf(coupled_leaf, env);
    result.coupled[0] = coupled.temperature;
    result.coupled[1] = coupled.net_radiation;
    result.coupled[2] = coupled.sensible_heat;
    result.coupled[3] = coupled.latent_heat;
    result.coupled[4] = coupled.physiology.an;
    result.coupled[5] = coupled.physiology.gs;
    result.coupled_converged = uint32_t(coupled.physiology.converged);
    LeafEnergyBalanceInput balance;
    balance.temperature = row.leaf[1];
    balance.absorbed_shortwave = env.absorbed_shortwave;
    balance.absorbed_longwave = env.absorbed_longwave;
    balance.air_temperature = env.air_temperature;
    balance.vapor_pressure = env.vapor_pressure;
    balance.emissivity = env.emissivity;
    balance.sidedness = env.sidedness;
    balance.sensible_derivative = row.environment[13];
    balance.latent_coefficient = row.environment[14];
    balance.ground_heat = env.ground_heat;
    balance.max_iterations = row.max_iterations;
    balance.tolerance = row.leaf[10];
    balance.ground_heat_fraction = env.ground_heat_fraction;
    const LeafEnergyBalanceOutput solved = solve_leaf_energy_balance(balance);
    result.balance[0] = solved.temperature;
    result.balance[1] = solved.net_radiation;
    result.balance[2] = solved.sensible_heat;
    result.balance[3] = solved.latent_heat;
    result.balance[4] = solved.emitted_longwave;
    result.balance[5] = solved.ground_heat;
    result.balance_converged = uint32_t(solved.converged);

    // Absorbed PAR over the three bands, then static photosynthesis.
    ElementAparSums sums = zero_element_apar_sums();
    for (int32_t b = 0; b < 3; ++b) {
        add_element_apar_band(sums, row.bands[8 * b], row.bands[8 * b + 1], row.bands[8 * b + 2],
                              row.bands[8 * b + 3], row.bands[8 * b + 4], row.bands[8 * b + 5], row.bands[8 * b + 6],
                              row.bands[8 * b + 7], row.use_selected != 0u);
    }
    const ElementApar par = finish_element_apar(sums, row.sunlit_fraction);
    result.par[0] = par.apar;
    result.par[1] = par.apar_total;
    result.par[2] = par.apar_sunlit;
    result.par[3] = par.apar_shaded;
    result.par[4] = par.apar_total_sunlit;
    result.par[5] = par.apar_total_shaded;
    StaticPhotosynthesisLeaf material;
    material.formulation = VORN_UINT8(row.formulation);
    material.vcmax25 = row.leaf[4];
    material.jmax25 = row.leaf[5];
    material.rd25 = row.leaf[6];
    material.ball_berry_slope = row.leaf[7];
    material.ball_berry_intercept = row.leaf[8];
    material.quantum_yield = row.leaf[9];
    material.co2 = row.leaf[2];
    material.relative_humidity = row.leaf[3];
    material.pressure = row.leaf[11];
    material.oxygen = row.leaf[12];
    material.vapor_pressure = row.leaf[13];
    material.max_iterations = row.max_iterations;
    material.tolerance = row.leaf[10];
    const StaticPhotosynthesisElement e = solve_static_photosynthesis(
        par, row.sunlit_fraction, row.leaf[1], row.temperature_shaded, row.use_selection == 0u, row.phi_f > 0.1f,
        material);
    result.photosynthesis[0] = e.temperature;
    result.photosynthesis[1] = e.an;
    result.photosynthesis[2] = e.gs;
    result.photosynthesis[3] = e.phi_f;
    result.photosynthesis[4] = e.an_sunlit;
    result.photosynthesis[5] = e.an_shaded;
    result.photosynthesis_flags[0] = uint32_t(e.solved);
    result.photosynthesis_flags[1] = uint32_t(e.converged);
    result.photosynthesis_flags[2] = uint32_t(e.formulation);

    // Fluorescence.
    const SifBandAbsorption band = sif_band_absorption(row.sif_absorbed[0], row.sif_absorbed[1], row.sif_absorbed[2],
                                                       row.sif_absorbed[3], row.use_selection != 0u);
    result.sif_band[0] = band.top;
    result.sif_band[1] = band.bottom;
    result.sif_band[2] = band.share;
    const Vec3 lo = conformance_vec3(row.box_lo);
    const Vec3 hi = conformance_vec3(row.box_hi);
    const Vec3 normal = conformance_vec3(row.normal);
    result.sif_cell = sif_sample_cell(p, lo, hi, row.grid[0], row.grid[1], row.grid[2]);
    result.sif_bin = sif_sample_orientation_bin(normal, row.theta_bins, row.phi_bins);
    MeshSifFaceSources faces = zero_mesh_sif_face_sources();
    for (int32_t x = 0; x < 3; ++x)
        add_mesh_sif_excitation(faces, row.mesh[x], row.mesh[3 + x], row.mesh[6 + x], row.mesh[9 + x]);
    faces = scale_mesh_sif_face_sources(faces, row.phi_f);
    result.mesh_sources[0] = faces.normal;
    result.mesh_sources[1] = faces.reverse;

    // The field octree.
    const uint64_t code = turbid_field_morton_code(p, lo, hi, row.levels);
    result.morton[0] = uint32_t(code);
    result.morton[1] = uint32_t(code >> 32u);
    result.orientation_bin = turbid_orientation_bin(double(normal.x), double(normal.y), double(normal.z));
    const Vec3d bin_centre = turbid_orientation_bin_centre(row.bin);
    conformance_double(bin_centre.x, result.bin_centre[0], result.bin_centre[1]);
    conformance_double(bin_centre.y, result.bin_centre[2], result.bin_centre[3]);
    conformance_double(bin_centre.z, result.bin_centre[4], result.bin_centre[5]);
    const uint64_t path = conformance_u64(row.path_lo, row.path_hi);
    const Vec3d cell_centre = turbid_field_cell_centre(path, row.depth, lo, hi);
    conformance_double(cell_centre.x, result.cell_centre[0], result.cell_centre[1]);
    conformance_double(cell_centre.y, result.cell_centre[2], result.cell_centre[3]);
    conformance_double(cell_centre.z, result.cell_centre[4], result.cell_centre[5]);
    result.cell_matches = turbid_field_cell_matches_deeper(path, row.depth, row.matched_depth, p, lo, hi) ? 1u : 0u;
    result.bin_mean = turbid_field_bin_mean(double(row.bin_sum), double(row.bin_weight));
    bool on_vertex = false;
    const double part_angle = turbid_part_solid_angle(
        VORN_VEC3D(double(row.corners[0]), double(row.corners[1]), double(row.corners[2])),
        VORN_VEC3D(double(row.corners[3]), double(row.corners[4]), double(row.corners[5])),
        VORN_VEC3D(double(row.corners[6]), double(row.corners[7]), double(row.corners[8])), on_vertex);
    conformance_double(part_angle, result.part_solid_angle[0], result.part_solid_angle[1]);
    result.on_vertex = on_vertex ? 1u : 0u;
    result.part_encloses = turbid_part_encloses(double(4.0) * part_angle) ? 1u : 0u;

    // The weighted reduction of the four samples.
    double area = double(0.0);
    for (int32_t s = 0; s < 4; ++s) area += double(row.samples[4 * s]);
    double p_sun = double(0.0);
    for (int32_t s = 0; s < 4; ++s) p_sun += turbid_leaf_area_share(row.samples[4 * s], area) * double(row.samples[4 * s + 1]);
    TurbidMomentSums moment_sums = zero_turbid_moment_sums();
    for (int32_t s = 0; s < 4; ++s) {
        add_turbid_moment_sample(moment_sums, turbid_leaf_area_share(row.samples[4 * s], area), row.samples[4 * s + 1],
                                 row.samples[4 * s + 2], row.samples[4 * s + 3]);
    }
    const TurbidMoments moments = finish_turbid_moments(moment_sums, p_sun);
    conformance_double(moments.mean, result.moments[0], result.moments[1]);
    conformance_double(moments.sunlit_mean, result.moments[2], result.moments[3]);
    conformance_double(moments.shaded_mean, result.moments[4], result.moments[5]);
    conformance_double(moments.second_moment, result.moments[6], result.moments[7]);
    conformance_double(moments.variance, result.moments[8], result.moments[9]);
    conformance_double(p_sun, result.moments[10], result.moments[11]);
    double weighted_mean = double(0.0);
    double weighted_second = double(0.0);
    for (int32_t s = 0; s < 4; ++s)
        add_weighted_turbid_value(weighted_mean, weighted_second, row.samples[4 * s + 2], row.samples[4 * s], area);
    conformance_double(weighted_mean, result.weighted[0], result.weighted[1]);
    conformance_double(weighted_second, result.weighted[2], result.weighted[3]);
    return result;
}

#endif
