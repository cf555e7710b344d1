"""Images every module makes of one periodic plane: materials of the older
types 0, 13 and 1 are the Lambertian, diffuse-transmitter and RPV Surfaces
(the same band blocks, the same closures, the same image as their type-14
twins); and a thermal image reads e B(T) + (1 - e) L_sky with the
temperature and emissivity given to the plane's primitives (by the caller or
by the energy balance) whatever the material's own temperature."""
import math

import numpy as np
import pytest

from field_scenes import REFLECTANCE, add_texture, set_requirements
from lavapipe import skip_unless_lavapipe
from plane_scenes import CELL, IDENTITY_SHA, camera, plane_scene, planck, sun_vector
from test_sif_spectra_lengths import reset_cuda_platform

F = np.float32


def cpu_module(request):
    import _engine_cpu as cpu
    return cpu.EmbreeSceneManager, lambda s, spp: cpu.simulate_cpu(s, spp=spp, outputs=("radiance", "standard_error"))


def vulkan_module(request):
    skip_unless_lavapipe()
    vk = pytest.importorskip("_engine_vk")
    context, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("vulkan_shader")
    return (lambda: vk.VulkanSceneManager(context, shader),
            lambda s, spp: s.simulate_backward(spp=spp, outputs=("radiance", "standard_error")))


def cuda_module(request):
    cu = pytest.importorskip("_engine_cuda")
    from optix_platform import PROGRAMS
    context = cu.OptiXContext()
    sim = cu.Simulator(context, PROGRAMS)
    return lambda: cu.SceneManager(context), lambda s, spp: sim.simulate(s, spp=spp, outputs=("radiance", "standard_error"))


@pytest.fixture(params=[cpu_module, vulkan_module, cuda_module], ids=["cpu", "vulkan", "cuda"])
def module(request):
    """(a new empty scene manager, image(scene, spp)) of one module."""
    reset_cuda_platform()
    yield request.param(request)
    reset_cuda_platform()


# --- types 0, 13 and 1 -------------------------------------------------------------------

def plane_materials(s, material_type, surface, params, texture):
    """The plane's material given as `material_type` (14: named by
    `surface`), its band blocks `params` (one band), then the sun irradiance
    and a uniform sky; with `texture` its reflectance varies in two halves
    across the cell (read through its Property fields). What clear_for_reuse
    empties, then the build."""
    s.set_num_bands(1)
    s.upload_spectral_params(F(list(params) + [1.0, 0.1]))
    if material_type == 14:
        s.add_material(14, 0, surface_id=surface)
    else:
        s.add_material(material_type, 0)
    s.set_emitter(0, sun_vector(30.0), len(params))
    s.set_sky(len(params) + 1)
    models = 2 if surface == "surface.rpv" else 1
    if texture:
        s.set_thermal_mode(False, [550.0])  # the band's wavelength, which texture Fields need
        masks, footprint = add_texture(s, "halves", REFLECTANCE)
        s.build()
        set_requirements(s, "optical_surface", masks, REFLECTANCE, models, footprint)
    else:
        s.build()
        s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1,
                                         IDENTITY_SHA)
    return s


def surface_plane(s, material_type, surface, params, texture):
    """The periodic plane of plane_materials under an orthographic camera."""
    v = F([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]])
    s.add_mesh(v, np.tile(F([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(*camera("ortho", 4))
    return plane_materials(s, material_type, surface, params, texture)


@pytest.mark.parametrize("material_type, surface, params, texture", [
    (0, "surface.lambertian", [0.3], False),
    (0, "surface.lambertian", [0.3], True),
    (13, "surface.diffuse_transmitter", [0.3, 0.2, 0.4], False),
    (13, "surface.diffuse_transmitter", [0.3, 0.2, 0.4], True),
    (1, "surface.rpv", [0.12, 0.7, -0.2, 0.3], False),
])
def test_older_material_types_image_as_their_builtin_twins(module, material_type, surface, params, texture):
    new_scene, image = module
    s = surface_plane(new_scene(), material_type, surface, params, texture)
    older = image(s, 8)
    s.clear_for_reuse()  # the same plane, its material given as the twin
    twin = image(plane_materials(s, 14, surface, params, texture), 8)
    # The same closures from the same band blocks draw the same numbers.
    assert older["payload"].any()
    np.testing.assert_array_equal(older["payload"], twin["payload"])
    if material_type == 0 and not texture:
        # A Lambertian plane: r (E cos s / pi + L) in every pixel.
        expected = 0.3 * (math.cos(math.radians(30.0)) / math.pi + 0.1)
        assert np.all(np.abs(older["payload"] - expected) <= 4 * older["standard_error"] + 1e-6 * expected)


# --- thermal images of given temperatures ------------------------------------------------------

WAVELENGTHS = [8000.0, 10000.0, 12500.0]
SKY = 0.004  # W m-2 sr-1 nm-1, a cold sky
MATERIAL_EMISSIVITY, GIVEN_EMISSIVITY, GIVEN_KELVIN = 0.7, 0.9, 310.0


def black_body(kelvin):
    # Below a few kelvin nothing is emitted at these wavelengths (and the
    # closed form overflows).
    return np.array([planck(w, kelvin) if kelvin > 5.0 else 0.0 for w in WAVELENGTHS])


@pytest.mark.parametrize("material_kelvin", [0.0, 1.0, 300.0])
def test_thermal_plane_reads_the_temperature_and_emissivity_it_is_given(module, material_kelvin):
    # The plane's material holds an emissivity and maybe a temperature (0:
    # none); its two primitives are given nothing, then a temperature, then
    # an emissivity too, which stand for the material's. The plane emits
    # e B(T) and reflects the 1 - e of the sky it does not emit (Kirchhoff).
    new_scene, image = module
    s = plane_scene(new_scene(), [MATERIAL_EMISSIVITY] * 3, [0.0] * 3, 0.0, sky=[SKY] * 3,
                    thermal=(WAVELENGTHS, material_kelvin))
    for given in ("nothing", "temperatures", "temperatures and emissivities"):
        kelvin, emissivity = material_kelvin, MATERIAL_EMISSIVITY
        if given == "temperatures":
            s.set_primitive_temperatures(F([GIVEN_KELVIN] * 2))
        if given != "nothing":
            kelvin = GIVEN_KELVIN
        if given == "temperatures and emissivities":
            s.set_primitive_emissivities(F([GIVEN_EMISSIVITY] * 2))
            emissivity = GIVEN_EMISSIVITY
        img = image(s, 4)["payload"]
        expected = emissivity * black_body(kelvin) + (1 - emissivity) * SKY
        np.testing.assert_allclose(img, np.broadcast_to(expected, img.shape), rtol=1e-5, err_msg=given)


def test_a_thermal_image_needs_one_wavelength_per_band(module):
    # Each band's emission is B(lambda_b, T): with fewer wavelengths than
    # bands a band would have no Planck function (and stay dark), so every
    # module refuses the run; given one per band, each band reads its own.
    new_scene, image = module
    s = plane_scene(new_scene(), [1.0] * 3, [0.0] * 3, 0.0, sky=[0.0] * 3, thermal=(WAVELENGTHS[:2], 300.0))
    with pytest.raises(ValueError, match="thermal mode requires one wavelength per band"):
        image(s, 1)
    s.set_thermal_mode(True, list(WAVELENGTHS))
    img = image(s, 1)["payload"]
    expected = [planck(w, 300.0) for w in WAVELENGTHS]
    np.testing.assert_allclose(img, np.broadcast_to(F(expected), img.shape), rtol=1e-5)


def test_energy_balance_temperatures_make_the_thermal_image():
    # The energy balance publishes each primitive's temperature and the
    # emissivity it solved with; a thermal image of the plane (whose material
    # has no temperature of its own) then shows them.
    import _engine_cpu as cpu
    s = plane_scene(cpu.EmbreeSceneManager(), [MATERIAL_EMISSIVITY] * 3, [0.0] * 3, 0.0, sky=[SKY] * 3,
                    thermal=(WAVELENGTHS, 0.0))
    request = {"primitive_material_ids": np.int32([0, 0]), "material_active": np.uint8([1])}
    for key, value in dict(initial_temperature=290.0, emissivity=GIVEN_EMISSIVITY, sidedness=1.0,
                           sensible_derivative=20.0, latent_coefficient=0.0, ground_heat=0.0, sw_albedo=0.2).items():
        request["material_" + key] = F([value])
    request.update(absorbed_shortwave_top=F([400.0, 400.0]), absorbed_shortwave_bottom=F([0.0, 0.0]),
                   precomputed_shortwave=True, air_temperature=293.0, vapor_pressure=1200.0, sky_lw_radiance=90.0,
                   sw_direct=0.0, sw_diffuse_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0,
                   n_samples=16, max_iterations=100, convergence_tolerance=1e-3, damping=1.0,
                   newton_max_iterations=50, newton_tolerance=1e-4)
    solved = cpu.execute_energy_balance_process_cpu(s, request)["payload"]["temperature"]
    assert solved[0] == solved[1] and solved[0] > 293.0  # warmed by the sun above the air
    res = cpu.simulate_cpu(s, spp=4)
    expected = GIVEN_EMISSIVITY * black_body(float(solved[0])) + (1 - GIVEN_EMISSIVITY) * SKY
    np.testing.assert_allclose(res["payload"], np.broadcast_to(expected, res["payload"].shape), rtol=1e-5)
