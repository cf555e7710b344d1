"""Scenes whose materials resolve through their Property fields: textures
of every kind bound to a material quantity, the Field-program requirements
they need, and a textured canopy, built the same way on any module's scene
manager."""
import numpy as np

from plane_scenes import IDENTITY_SHA, canopy_content, plane_scene

REFLECTANCE, EMISSIVITY, TEMPERATURE = 1, 4, 5


def rgb_model():
    """A small RGB2Spec model (two nodes per axis) whose coefficients vary
    enough over the cube to give coloured spectra."""
    rng = np.random.default_rng(3)
    u = rng.uniform(-1.0, 1.0, (3, 8, 3))
    data = np.stack([2e-6 * u[..., 0], 1e-3 * u[..., 1], 0.4 * u[..., 2]], axis=-1)
    return np.array([0.0, 1.0], np.float32), data.astype(np.float32).reshape(-1)


def add_texture(s, kind, quantity):
    """Adds texture `kind` and binds it to material 0's `quantity`; returns
    the Field-program requirement masks (representations, mappings, filters,
    wraps) and whether it needs ray footprints."""
    half = np.array([0.2, 0, -0.5, 0, 0, 0], np.float32)  # world x -> 2 texels over the cell
    if kind == "halves":
        t = s.add_texture2d(2, 1, 1, np.array([0.9, 0.35], np.float32), np.zeros(0, np.float32), 1, 0, 0, -1.0,
                            world_to_texel=half)
        masks = (1, 2, 1, 1)
    elif kind == "spectral-uv":
        # Three channels at 500, 600 and 700 nm on a 4 x 4 raster, repeated twice over the ground.
        rng = np.random.default_rng(11)
        values = rng.uniform(0.05, 0.6, 4 * 4 * 3).astype(np.float32)
        t = s.add_texture2d(4, 4, 3, values, np.array([500.0, 600.0, 700.0], np.float32), 0, 1, 1, -1.0)
        masks = (1, 1, 2, 2)
    elif kind == "masked":
        values = np.array([0.8, 0.1, 0.5, 0.3, 0.6, 0.2], np.float32)
        valid = np.array([1, 0, 1, 1, 0, 1], np.uint8)
        t = s.add_texture2d(3, 2, 1, values, np.zeros(0, np.float32), 1, 1, 0, -1.0,
                            world_to_texel=np.array([0.3, 0, -0.5, 0, 0.2, -0.5], np.float32), validity=valid)
        masks = (1, 2, 2, 1)
    elif kind == "trilinear":
        # An 8 x 8 raster with its three reduced levels, seen by a tilted camera.
        levels = [np.random.default_rng(5 + k).uniform(0.05, 0.7, n * n) for k, n in enumerate((8, 4, 2, 1))]
        t = s.add_texture2d(8, 8, 1, np.concatenate(levels).astype(np.float32), np.zeros(0, np.float32), 1, 2, 0,
                            -1.0, world_to_texel=np.array([0.8, 0, -0.5, 0, 0.8, -0.5], np.float32),
                            mip_level_count=4)
        masks = (1, 2, 4, 1)
    elif kind == "rgb":
        scale, data = rgb_model()
        rgb = np.array([[0.2, 0.5, 0.3], [0.7, 0.4, 0.1], [0.45, 0.45, 0.45], [0.1, 0.2, 0.8]], np.float32)
        t = s.add_rgb_texture2d(2, 2, rgb.reshape(-1), False, scale, data, 1, 0, 0, -1.0,
                                world_to_texel=np.array([0.2, 0, -0.5, 0, 0.2, -0.5], np.float32))
        masks = (2, 2, 1, 1)
    elif kind == "rgb-grey":
        scale, data = rgb_model()
        grey = np.array([0.9, 0.9, 0.9, 0.35, 0.35, 0.35], np.float32)
        t = s.add_rgb_texture2d(2, 1, grey, False, scale, data, 1, 0, 0, -1.0, world_to_texel=half)
        masks = (2, 2, 1, 1)
    else:
        raise AssertionError(kind)
    s.bind_material_texture(0, quantity, t, fallback_kind=1)
    return masks, kind == "trilinear"


def set_requirements(s, workflow, masks, quantity, models, footprint):
    representations, mappings, filters, wraps = masks
    profile = "reconstructed" if representations & 2 else "sampled"
    value_types = 1 if quantity == TEMPERATURE else 2
    s.set_field_program_requirements(workflow, profile, value_types, representations, mappings, filters, wraps,
                                     1 << quantity, models, 1, footprint, 1, IDENTITY_SHA)


def textured_canopy(s, kind, cam="ortho"):
    """canopy_content with eight leaves over a textured ground whose texture
    coordinates run twice over the cell, two bands at 550 and 650 nm."""
    canopy_content(s, 8, 17, ground_uv=np.array([[0, 0], [2, 0], [2, 2], [0, 2]], np.float32), cam=cam)
    s.set_thermal_mode(False, [550.0, 650.0])
    masks, footprint = add_texture(s, kind, REFLECTANCE)
    s.build()
    set_requirements(s, "optical_surface", masks, REFLECTANCE, 1, footprint)
    return s


# Fluorescence sources of the plane's two triangles: front faces band-major
# [band][primitive], back faces 7 everywhere.
SIF_FRONT = np.array([[0.011, 0.027], [0.004, 0.009]], np.float32)
SIF_BACK = np.full(4, 7.0, np.float32)


def fluorescence_plane(s, publish):
    """plane_scene in fluorescence-only mode with the face-resolved sources
    SIF_FRONT / SIF_BACK given directly or published with their
    absorbed-light state, built (per-primitive tables follow the mode)."""
    s = plane_scene(s, [0.3, 0.3], [1.0, 1.0], 30.0, sky=[0.5, 0.5])
    if publish:
        s.set_primitive_fluorescence_state_sided(SIF_FRONT.reshape(-1), SIF_BACK, 2, np.full(2, 100.0, np.float32), 1,
                                                 np.full(2, 0.5, np.float32), np.full(2, 0.01, np.float32), 7)
    else:
        s.set_primitive_sif_spectra_sided(SIF_FRONT.reshape(-1), SIF_BACK, 2)
    s.set_sif_only_mode(True)
    s.build()
    s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    return s


def check_fluorescence_image(img):
    """Each pixel off the diagonal sees one triangle's front source; the sky
    and sun add nothing in this mode."""
    assert img.shape == (6, 6, SIF_FRONT.shape[0])
    for iy in range(6):
        for ix in range(6):
            if ix == iy:
                continue  # pixels on the diagonal see both triangles
            np.testing.assert_allclose(img[iy, ix], SIF_FRONT[:, 0 if ix > iy else 1], rtol=1e-6)

