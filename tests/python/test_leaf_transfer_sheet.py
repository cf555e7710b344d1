"""The leaf transfer of every module through a diffuse-transmitter sheet
inside a canopy (sheet_canopy.py): under the sun, the leaves below the sheet
absorb only the Lambertian light it passes on, not the beam as well; in
thermal mode, the leaves on both sides see the sheet's emission. Each run
is checked against the closed forms, leaf by leaf and for the canopy."""
import gc

import numpy as np
import pytest

import _engine_cpu as cpu
from media_scenes import CELL, SHA
from sheet_canopy import (absorbed_longwave, absorbed_sun, assert_absorbed_as_closed_form, leaf_longwave, leaf_sun,
                          slab_with_sheet, uniform_leaves)

F = np.float32
I = np.int32
LAI, SHEET = 3.0, 0.5
SUN, SKY_LW, SHEET_LW = 100.0, 30.0, 50.0  # W m^-2, and W m^-2 sr^-1
# 1024 samples of 8 rays a hemisphere: standard errors of about 4 % of
# each part of the canopy (the samples' spread over the slab), and of 2 %
# for the leaves' sum against their closed forms (the walks' noise), where
# a beam through the sheet adds 399 W (76 %) below it.
SAMPLES, RAYS = 1024, 8


@pytest.fixture(params=["cpu", "cuda", "vulkan"])
def run(request):
    """The module's leaf transfer on a new slab_with_sheet scene: run(**args) -> payload."""
    if request.param == "cpu":
        s = slab_with_sheet(cpu.EmbreeSceneManager(), LAI, SHEET)
        s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
        yield lambda **args: cpu.run_turbid_leaf_rrt_cpu(s, **args)["payload"]
    elif request.param == "cuda":
        cu = pytest.importorskip("_engine_cuda")
        from optix_platform import PROGRAMS  # a fresh emulated platform around the test, as there
        cu._test_reset_platform_optix()
        context = cu.OptiXContext()
        sim = cu.Simulator(context, PROGRAMS)
        s = cu.SceneManager(context)
        s.set_populate_primitive_soa(True)
        slab_with_sheet(s, LAI, SHEET)
        s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
        yield lambda **args: sim.run_turbid_leaf_rrt(s, **args)["payload"]
        del sim, s, context
        gc.collect()
        cu._test_reset_platform_optix()
    else:
        vk = pytest.importorskip("_engine_vk")
        from test_vulkan_energy_balance import VulkanScene
        s = VulkanScene(vk.VulkanSceneManager(request.getfixturevalue("vulkan_context"),
                                              request.getfixturevalue("vulkan_shader")))
        slab_with_sheet(s, LAI, SHEET)
        s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 3, False, 1, SHA)
        yield lambda **args: s.run_turbid_leaf_rrt_gpu(**args)["payload"]


def leaf_args(points, normals, **kw):
    """Samples in the slab's medium (instance 1), black leaves given by the
    optics tables, one band, the sun at the zenith."""
    n, black, empty = len(points), F([[0.0]]), np.zeros(0, F)
    args = dict(positions=F(points), normals=F(normals), medium_ids=np.zeros(n, I), instance_ids=np.ones(n, I),
                active_medium_offsets=np.zeros(n + 1, I), active_medium_ids=np.zeros(0, I),
                active_instance_ids=np.zeros(0, I), n_bands=1, rays_per_sample=RAYS, max_depth=16,
                medium_reflectance=black, medium_back_reflectance=black, medium_transmittance=black,
                sun_irradiance=F([0.0]), sky_diffuse_radiance=F([0.0]), instance_lw_radiance=empty,
                instance_emissivity=empty, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    args.update(kw)
    return args


def test_leaves_below_the_sheet_absorb_the_light_it_passes_on_not_the_beam_as_well(run):
    # Closed form: 844.2 W above the sheet, 521.8 W below (the beam through
    # the sheet as well would add 398.8 W below).
    points, normals = uniform_leaves(SAMPLES)
    top, bottom, direct_top, direct_bottom, sunlit = run(**leaf_args(points, normals, sun_irradiance=F([SUN])))
    canopy = absorbed_sun(LAI, SHEET, SUN)
    assert canopy == pytest.approx((844.2, 521.8), abs=0.05)
    area = np.full(SAMPLES, LAI * CELL * CELL / SAMPLES)
    assert_absorbed_as_closed_form(points[:, 2], area, top[0] + bottom[0], leaf_sun(points, normals, LAI, SHEET, SUN),
                                   canopy, SHEET)
    # No direct sun, and no sunlit leaf, behind the sheet (but for samples
    # closer to it than the 2e-4 m the sun ray starts off them).
    below, above = points[:, 2] < SHEET - 1e-3, points[:, 2] > SHEET
    assert not sunlit[below].any() and not direct_top[0, below].any() and not direct_bottom[0, below].any()
    assert sunlit[above].all()


def test_leaves_on_both_sides_see_the_sheet_as_a_black_emitter_in_thermal_mode(run):
    # The sheet transmits in the shortwave but is opaque and black here
    # (instance emissivity 1), emitting SHEET_LW up and down; the leaves and
    # the ground are black and emit nothing.
    points, normals = uniform_leaves(SAMPLES, seed=2)
    top, bottom = run(**leaf_args(points, normals, thermal_mode=True, sky_diffuse_radiance=F([SKY_LW]),
                                  instance_lw_radiance=F([0.0, 0.0, SHEET_LW]),
                                  instance_emissivity=F([1.0, 1.0, 1.0])))[:2]
    area = np.full(SAMPLES, LAI * CELL * CELL / SAMPLES)
    assert_absorbed_as_closed_form(points[:, 2], area, top[0] + bottom[0],
                                   leaf_longwave(points, normals, LAI, SHEET, SKY_LW, SHEET_LW),
                                   absorbed_longwave(LAI, SHEET, SKY_LW, SHEET_LW), SHEET)
