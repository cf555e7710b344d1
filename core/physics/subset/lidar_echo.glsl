// The LiDAR equation of one beam sample, in the common subset of C++ and
// GLSL: the sample's direction in the beam, the range bin an echo lands in,
// what a receiver of area A at range r collects from a reflecting surface and
// from a slab of backscattering volume, and a surface's backscatter factor.
// Single precision, in the order every backend evaluates them. Needs
// vector.glsl, shading_frame.glsl and surface_model.glsl.
#ifndef VORN_SUBSET_LIDAR_ECHO_GLSL
#define VORN_SUBSET_LIDAR_ECHO_GLSL

// The interval a beam sample's ray searches, and the |cos| below which a
// surface seen edge-on leaves no echo.
VORN_CONST float kLidarRayTnear = 1e-4f;
VORN_CONST float kLidarRayTfar = 1e30f;
VORN_CONST float kLidarGrazingCosine = 1e-6f;
// The walk through optical media: the step past a medium boundary before
// the next query, and the most boundaries one trace passes.
VORN_CONST float kLidarBoundaryStep = 2e-4f;
VORN_CONST int32_t kMaxLidarBeamSteps = 128;

// Direction of the beam sample at footprint offset (x, y) of a pulse along the
// unit direction n: the offset is scaled by the tangent of the beam half angle
// and laid out in the shading frame of n.
// Every product and sum is rounded on its own, as the host rounds it
// (VORN_PRECISE: a shader compiler must not contract them into fused
// multiply-adds), so that a sample meets a surface at the host's range.
VORN_FN Vec3 lidar_beam_sample_direction(Vec3 n, float tan_half_angle, float x, float y) {
    // shading_frame_bitangent and cross3, written out to be kept precise.
    Vec3 b;
    if (VORN_FABS(n.x) > VORN_FABS(n.y)) {
        VORN_PRECISE const float inv = 1.0f / VORN_SQRT(n.x * n.x + n.z * n.z);
        b = VORN_VEC3(n.z * inv, 0.0f, -n.x * inv);
    } else {
        VORN_PRECISE const float inv = 1.0f / VORN_SQRT(n.y * n.y + n.z * n.z);
        b = VORN_VEC3(0.0f, n.z * inv, -n.y * inv);
    }
    VORN_PRECISE const Vec3 t = VORN_VEC3(b.y * n.z - b.z * n.y, b.z * n.x - b.x * n.z, b.x * n.y - b.y * n.x);
    VORN_PRECISE const float tx = tan_half_angle * x;
    VORN_PRECISE const float ty = tan_half_angle * y;
    VORN_PRECISE const Vec3 d = t * tx + b * ty + n;
    VORN_PRECISE const float s = VORN_SQRT(tx * tx + ty * ty + 1.0f);
    VORN_PRECISE const Vec3 q = VORN_VEC3(d.x / s, d.y / s, d.z / s);
    // normalize3, likewise.
    VORN_PRECISE const float l = VORN_SQRT(q.x * q.x + q.y * q.y + q.z * q.z);
    if (l > 0.0f) {
        VORN_PRECISE const Vec3 u = q * (1.0f / l);
        return u;
    }
    return q;
}

// The distance from `a` to `b` as the host rounds it: sqrt(length_squared3(b
// - a)), kept precise in the shaders.
VORN_FN float lidar_distance(Vec3 a, Vec3 b) {
    VORN_PRECISE const Vec3 v = b - a;
    VORN_PRECISE const float s = v.x * v.x + v.y * v.y + v.z * v.z;
    return VORN_SQRT(s);
}

// Centre of range bin k; bin k covers [min + k res, min + (k + 1) res).
VORN_FN float lidar_bin_centre_range(int32_t k, float min_range, float range_resolution) {
    return (float(k) + 0.5f) * range_resolution + min_range;
}

// The bin an echo at `range` lands in: -1 unless min_range <= range <=
// max_range and the bin exists. The quotient is tested before it becomes an
// integer, so no range converts out of the int32 domain.
VORN_FN int32_t lidar_range_bin(float range, float min_range, float max_range, float range_resolution,
                                int32_t num_bins) {
    if (!(range >= min_range) || !(range <= max_range) || !(range_resolution > 0.0f)) return -1;
    const float q = (range - min_range) / range_resolution;
    if (!(q >= 0.0f) || !(q < 2147483648.0f)) return -1;
    // For q >= 0, trunc(q) < num_bins exactly when q < num_bins.
    const int32_t k = int32_t(q);
    return k < num_bins ? k : -1;
}

// Position of `range` on the bin axis, in bins from min_range: bin k covers
// [k, k + 1) there, so the fractional part says where in its bin a range falls.
VORN_FN float lidar_bin_coordinate(float range, float min_range, float range_resolution) {
    return (range - min_range) / range_resolution;
}

// The bins that the bin-axis interval [u0, u1) reaches into are those from
// lidar_bin_span_first(u0) up to, not including, lidar_bin_span_end(u1),
// both clamped to 0 .. num_bins. A NaN coordinate reaches none. The whole
// float f is compared below 2^31 before it becomes an integer.
VORN_FN int32_t lidar_bin_span_clamp(float f, int32_t num_bins) {
    if (!(f > 0.0f)) return 0;
    if (!(f < 2147483648.0f) || int32_t(f) >= num_bins) return num_bins < 0 ? 0 : num_bins;
    return int32_t(f);
}

VORN_FN int32_t lidar_bin_span_first(float u0, int32_t num_bins) {
    return lidar_bin_span_clamp(VORN_FLOOR(u0), num_bins);
}

VORN_FN int32_t lidar_bin_span_end(float u1, int32_t num_bins) { return lidar_bin_span_clamp(VORN_CEIL(u1), num_bins); }

// Share of bin k (0 .. 1) that the bin-axis interval [u0, u1) covers. Whole
// bins inside give exactly 1, so a medium's optical depth summed over its bins
// is its extinction times the length it spans.
VORN_FN float lidar_bin_overlap_fraction(int32_t k, float u0, float u1) {
    const float lo = float(k);
    const float f = VORN_FMIN(u1, lo + 1.0f) - VORN_FMAX(u0, lo);
    return f > 0.0f ? f : 0.0f;
}

// Energy received from a surface hit: the beam sample's energy (weight x pulse
// energy) times the surface's backscatter factor `response` (for a Lambertian
// surface rho / pi x |cos|, per steradian) times the solid angle A / r^2 of the
// receiver seen from the surface, times the transmittance of the path.
VORN_FN float lidar_surface_echo(float sensor_area, float range, float weight, float pulse_energy, float response,
                                 float transmittance) {
    return sensor_area / (range * range) * (weight * pulse_energy) * response * transmittance;
}

// The intensity of a direct-mode return: the whole pulse on the surface.
VORN_FN float lidar_first_return_intensity(float response, float pulse_energy, float sensor_area, float range) {
    return response * pulse_energy * sensor_area / (range * range);
}

// Receiver factor of a volume slab one bin deep whose centre lies `range`
// metres away: multiplied by the slab's backscatter coefficient (per metre and
// steradian) it gives the energy received from the slab. Ranges below 1 um are
// held at 1 um so that a slab at the origin stays finite.
VORN_FN float lidar_volume_echo_factor(float transmittance, float weight, float pulse_energy, float sensor_area,
                                       float range_resolution, float range) {
    const float r = VORN_FMAX(1e-6f, range);
    return transmittance * weight * pulse_energy * sensor_area * range_resolution / (r * r);
}

// How strongly a leaf canopy sends a beam back along itself, by leaf angle
// distribution (0 spherical, 1 planophile, 2 erectophile, 3..5 the rest),
// for a beam with |d.z| = abs_dz. NaN for an unknown distribution, so that a
// bad medium record shows in the waveform instead of passing as a value.
VORN_FN float lidar_leaf_backscatter_phase(int32_t leaf_angle_type, float abs_dz) {
    const float t = VORN_FMIN(abs_dz, 1.0f);
    if (leaf_angle_type == 0) return 1.0f / 3.0f;
    if (leaf_angle_type == 1) return 0.125f + 0.625f * t * t;
    if (leaf_angle_type == 2) return 0.375f - 0.125f * t * t;
    if (leaf_angle_type >= 3 && leaf_angle_type <= 5) return 0.25f + 0.25f * t * t;
    return VORN_BITS_FLOAT(0x7fc00000);
}

// Volume backscatter coefficient (per metre and steradian) of leaves of area
// density `leaf_area_density` whose two faces reflect `front` and `back`:
// the phase factor times the leaf area per volume times the mean leaf
// reflectance, spread Lambertian-like over pi.
VORN_FN float lidar_leaf_backscatter_coefficient(float phase, float leaf_area_density, float front, float back) {
    return phase * leaf_area_density * 0.5f * (front + back) / kPi;
}

// The radiance-like backscatter factor of a resolved built-in surface of
// model `model` seen at |cos| `cosine`: reflectance / pi x cosine for the
// diffuse models (the face's own reflectance for a diffuse transmitter, rho0
// for RPV); 0 for water and any other model.
VORN_FN float lidar_closure_response(int32_t model, float reflectance, float back_reflectance, float rpv_rho0,
                                     bool back_face, float cosine) {
    if (model == kModelLambertian) return reflectance / kPi * cosine;
    if (model == kModelDiffuseTransmitter) return (back_face ? back_reflectance : reflectance) / kPi * cosine;
    if (model == kModelRpv) return rpv_rho0 / kPi * cosine;
    return 0.0f;
}

#endif
