// Where a property texture is read, in the common subset of C++ and GLSL:
// the size and start of each reduced level, the continuous texel position of
// a lookup, the level of detail of a pixel footprint and the reflectance of
// RGB sigmoid-polynomial coefficients.
#ifndef VORN_SUBSET_TEXTURE_LOOKUP_GLSL
#define VORN_SUBSET_TEXTURE_LOOKUP_GLSL

// Size of level l: l integer halvings upwards, never below 1.
VORN_FN void texture_level_size(int32_t width, int32_t height, int32_t level, VORN_OUT(int32_t) w,
                                VORN_OUT(int32_t) h) {
    w = width;
    h = height;
    for (int32_t i = 0; i < level; ++i) {
        w = w > 1 ? (w + 1) / 2 : 1;
        h = h > 1 ? (h + 1) / 2 : 1;
    }
}

// Texels (not values) before level l.
VORN_FN int64_t texture_level_texels_before(int32_t width, int32_t height, int32_t level) {
    int64_t texels = int64_t(0);
    for (int32_t i = 0; i < level; ++i) {
        int32_t w = 0;
        int32_t h = 0;
        texture_level_size(width, height, i, w, h);
        texels += int64_t(w) * int64_t(h);
    }
    return texels;
}

// Continuous texel position (fx, fy) on a level of w x h texels. Mode 1
// (world affine, clamped only): column = a0 x + a1 y + a2, row = a3 x + a4 y
// + a5 in level-0 texels, scaled to the level by `scale` (2^-level). Mode 0:
// texture coordinates (u, v) with wrap 1 (repeat) or 0 (clamp), v = 1 at the
// top row. False when the lookup cannot be placed.
VORN_FN bool texture_texel_position(int32_t mode, int32_t wrap, float a0, float a1, float a2, float a3, float a4,
                                    float a5, float scale, int32_t w, int32_t h, float x, float y, float u, float v,
                                    bool has_texcoords, VORN_OUT(float) fx, VORN_OUT(float) fy) {
    fx = 0.0f;
    fy = 0.0f;
    if (mode == 1) {
        if (wrap != 0) return false;
        fx = (a0 * x + a1 * y + a2 + 0.5f) * scale - 0.5f;
        fy = (a3 * x + a4 * y + a5 + 0.5f) * scale - 0.5f;
        if (!VORN_ISFINITE(fx) || !VORN_ISFINITE(fy)) return false;
        fx = VORN_FMIN(VORN_FMAX(fx, 0.0f), float(w - 1));
        fy = VORN_FMIN(VORN_FMAX(fy, 0.0f), float(h - 1));
        return true;
    }
    if (mode != 0) return false;
    if (!has_texcoords || !VORN_ISFINITE(u) || !VORN_ISFINITE(v)) return false;
    if (wrap == 1) {
        u -= VORN_FLOOR(u);
        v -= VORN_FLOOR(v);
    } else if (wrap == 0) {
        u = VORN_FMIN(VORN_FMAX(u, 0.0f), 1.0f);
        v = VORN_FMIN(VORN_FMAX(v, 0.0f), 1.0f);
    } else {
        return false;
    }
    fx = float(w - 1) * u;
    fy = float(h - 1) * (1.0f - v);
    return true;
}

// Level of detail of a footprint whose texel-space derivatives are (xx, xy)
// across the pixel's x and (yx, yy) across its y, on a pyramid of `levels`.
VORN_FN float texture_footprint_lod(float xx, float xy, float yx, float yy, int32_t levels) {
    const float rho = VORN_FMAX(VORN_SQRT(xx * xx + xy * xy), VORN_SQRT(yx * yx + yy * yy));
    return rho <= 1.0f ? 0.0f : VORN_FMIN(float(levels - 1), VORN_LOG2(rho));
}

// Reflectance at `lambda` nm of the sigmoid polynomial with coefficients c0, c1, c2.
VORN_FN float rgb_sigmoid_reflectance(float c0, float c1, float c2, float lambda) {
    const float x = (c0 * lambda + c1) * lambda + c2;
    return 0.5f + x / (2.0f * VORN_SQRT(1.0f + x * x));
}

#endif
