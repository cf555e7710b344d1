"""A canopy that emits, for the tests of thermal and fluorescence images of
resident Turbid fields in any module: black spherical leaves in hull boxes
over a black ground, in thermal or fluorescence-only mode."""
import numpy as np

from media_scenes import CELL, NO_NORMALS, QUAD, SPHERICAL, UP4, box, ortho_camera
from test_plant_processes import CAPACITY
from test_turbid_stages import fingerprint

F = np.float32
LAI = 2.0
T_MATERIAL = 260.0      # what the leaf material says, K
WAVELENGTHS = [8000.0, 10500.0, 12500.0]
SIF_EMISSION = (740.0, 760.0)


def build_scene(s, halves, sif, size, ground_kelvin, state_sif_wavelengths=False, leaf_kelvin=T_MATERIAL):
    """Black spherical leaves (LAI, z in [0, 1]) filling the periodic cell in
    `halves` hull boxes along x (instances 0, 1), over a black ground at
    `ground_kelvin` (the last instance), in thermal mode over WAVELENGTHS or
    in fluorescence-only mode over SIF_EMISSION without light (the scene
    states those wavelengths with `state_sif_wavelengths`); the leaf
    material says `leaf_kelvin` (0: it gives its leaves no temperature). `s`
    is an empty scene manager of any module."""
    bands = len(SIF_EMISSION if sif else WAVELENGTHS)
    s.set_num_bands(bands)
    if sif:
        s.set_sif_only_mode(True)
        if state_sif_wavelengths:
            s.set_thermal_mode(False, list(SIF_EMISSION))  # the bands' wavelengths, thermal mode off
        s.upload_spectral_params(np.zeros(6 * bands, F))
    else:
        s.set_thermal_mode(True, WAVELENGTHS)
        # Emissivity (first block) 1 and no transmission: black in every band.
        s.upload_spectral_params(np.repeat(F([1.0, 1.0, 1.0, 0.0, 0.0, 0.0]), bands))
    s.add_material(14, 0, scalar_params=[0, 0, ground_kelvin, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
    s.add_material(14, bands, scalar_params=[0, 0, leaf_kelvin, 0, 0, 0, 0, 0],
                   surface_id="surface.diffuse_transmitter")
    width = CELL / halves
    for h in range(halves):
        hull, tris = box((h * width, 0.0, 0.0), ((h + 1) * width, CELL, 1.0))
        s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1), 0.0, 0.0, 0.0)
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    s.set_optical_turbid_media(F([LAI]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
    s.set_emitter(0, F([0.0, 0.0, 1.0]), 4 * bands)
    s.set_sky(5 * bands)
    s.set_repetitive(1000, CELL, CELL)
    sensor = ortho_camera((0.3, 0.0, 0.95), size)
    if hasattr(s, "simulate_backward"):  # the Vulkan scene names its camera matrix so
        sensor["camera_transform"] = sensor.pop("cam_xform")
    s.set_sensor(**sensor)
    s.build()
    workflow, models = ("sif", 1) if sif else ("thermal_surface", 4)
    s.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 3, False, 1, "0" * 64)
    return s


def lit_radiation(hull, wavelengths, direct):
    """A radiation stage of black leaves (owner instance 1, model 101,
    medium 201 in the hull instance `hull`) under a zenith sun of `direct`
    per band at `wavelengths` (nm), no sky."""
    n = len(wavelengths)
    return {"contract_revision": 4, "workflow_revision": 1, "wavelengths": F(wavelengths),
            "band_widths": np.full(n, 10.0, F), "direct_irradiance": np.full(n, direct, F),
            "sky_radiance": np.zeros(n, F), "sun_direction": F([0, 0, 1]), "rays_per_sample": 1,
            "max_depth": 4, "seed": 0,
            "owners": [{"instance_id": 1, "model_id": 101, "medium_id": 201, "transport_medium_id": 0,
                        "transport_instance_id": hull, "reflectance": np.zeros(n, F),
                        "back_reflectance": np.zeros(n, F), "transmittance": np.zeros(n, F),
                        "absorption_driver_fraction": np.ones(n, F)}]}


def held_physiology(radiation_token, sunlit, shaded):
    """A static-physiology stage on `radiation_token` of leaves held at the
    sunlit and shaded temperatures (K)."""
    owner = dict(CAPACITY, active=1, fluorescent=1, temperature_sunlit=sunlit, temperature_shaded=shaded,
                 co2=400.0, relative_humidity=0.6, pressure=101325.0, oxygen=209.0, vapor_pressure=1500.0)
    return {"contract_revision": 4, "workflow_revision": 1, "radiation_token": radiation_token,
            "max_iterations": 200, "tolerance": 1e-4, "environment_fingerprint": fingerprint([owner]),
            "owners": [owner]}
