// A microwave ray's path through the scene, in the common subset of C++ and
// GLSL: one text for the Vulkan shader and the CUDA programs. Needs
// subset/vector.glsl, subset/ray_offset.glsl, subset/microwave_path.glsl
// and subset/microwave_path_records.glsl, and these of the includer (in C++
// members of the class the text is included in: the run's hooks):
//   bool microwave_path_trace(Vec3 o, Vec3 d, out MicrowavePathHit hit): the
//     closest surface along o + t d, t in [kMicrowaveRayTnear,
//     kMicrowaveRayTfar]; false on a miss;
//   float microwave_path_background(): the brightness temperature (K) behind
//     the atmosphere;
//   int32_t microwave_path_emission(MicrowavePathHit hit, float c, out MicrowaveRow row):
//     one of kMicrowaveSurface*; for kMicrowaveSurfaceResponds the surface's
//     [emitted H, emitted V, reflectivity H, reflectivity V] at the cosine c
//     between the ray and the surface's normal;
//   bool microwave_path_backscatter(MicrowavePathHit hit, float c, out MicrowaveRow row):
//     the surface's [sigma HH, HV, VH, VV] at cosine c; false when it has none.
#ifndef VORN_SUBSET_MICROWAVE_PATH_LOOP_GLSL
#define VORN_SUBSET_MICROWAVE_PATH_LOOP_GLSL

// The brightness temperatures seen along a ray, [H, V, reflectivity product
// H, reflectivity product V]: each surface adds its emission seen through
// the reflectivities met before it and reflects the ray specularly, for up
// to max_depth surfaces; a ray leaving the scene sees the background through
// an atmosphere of nadir optical depth atmosphere_tau at air_temperature.
VORN_FN MicrowaveRow microwave_passive_path(Vec3 o, Vec3 d, int32_t max_depth, float air_temperature,
                                           float atmosphere_tau) {
    MicrowaveRow path;
    path.v[0] = 0.0f;
    path.v[1] = 0.0f;
    path.v[2] = 1.0f;
    path.v[3] = 1.0f;
    for (int32_t depth = 0; depth < max_depth; ++depth) {
        MicrowavePathHit hit;
        if (!microwave_path_trace(o, d, hit)) {
            const float sky =
                microwave_sky_brightness(microwave_path_background(), air_temperature, atmosphere_tau, d.z);
            for (int32_t p = 0; p < 2; ++p) microwave_passive_surface(path.v[p], path.v[2 + p], sky, 1.0f);
            break;
        }
        const float c = dot3(d, hit.normal);
        MicrowaveRow surface;
        const int32_t kind = microwave_path_emission(hit, c, surface);
        if (kind == kMicrowaveSurfaceUnmodelled) break;
        if (kind == kMicrowaveSurfaceBlack) {
            surface.v[0] = air_temperature;
            surface.v[1] = air_temperature;
            surface.v[2] = 0.0f;
            surface.v[3] = 0.0f;
        }
        for (int32_t p = 0; p < 2; ++p)
            microwave_passive_surface(path.v[p], path.v[2 + p], surface.v[p], surface.v[2 + p]);
        // Nothing beyond can add to the path any more (exact, and it ends
        // paths trapped between surfaces long before a large max_depth).
        if (path.v[2] == 0.0f && path.v[3] == 0.0f) break;
        const Vec3 facing = c < 0.0f ? hit.normal : hit.normal * -1.0f;
        d = microwave_mirror(d, facing);
        o = offset_ray_origin(hit.position, facing, d);
    }
    return path;
}

// The monostatic backscatter [sigma HH, HV, VH, VV] of the first surface
// along a ray (single bounce); 0 on a miss, on a surface without an active
// response, and when max_depth allows no surface.
VORN_FN MicrowaveRow microwave_backscatter_path(Vec3 o, Vec3 d, int32_t max_depth) {
    MicrowaveRow sigma;
    MicrowavePathHit hit;
    if (max_depth < 1 || !microwave_path_trace(o, d, hit) ||
        !microwave_path_backscatter(hit, dot3(d, hit.normal), sigma)) {
        for (int32_t k = 0; k < 4; ++k) sigma.v[k] = 0.0f;
    }
    return sigma;
}

#endif
