"""Simulator.simulate_microwave and simulate_active_microwave of
_engine_cuda on the emulated platform: the cosmic background of an empty
view, a flat soil, a flat trunk surface and tilted facets of mixed media
against the module's own soil and wood models, a path trapped between two
soils, the sky through an atmosphere, repeatable images, what the runs
refuse before any device step, and failed device steps."""
import math

import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")

import microwave_scenes  # noqa: E402
from lavapipe import requires_lavapipe  # noqa: E402
from test_periodic_canopy import looking_along  # noqa: E402
from optix_platform import context, fresh_platform, sim  # noqa: F401,E402 (fixtures)

F = np.float32
COSMIC = 2.725
SOIL = F([0.3, 0.2, 0.25, 0.3, 1.0, 1.0, 0.1, 295.0, 290.0, 0.0, 0.02, 0.04])
DOBSON_SOIL = F([0.4, 0.1, 0.18, 0.0, 0.0, 0.0, 0.0, 290.0, 290.0, 1.0, 0.01, 0.04])
HALLIKAINEN_SOIL = F([0.4, 0.1, 0.18, 0.0, 0.0, 0.0, 0.0, 290.0, 290.0, 2.0, 0.015, 0.04])
TRUNK = F([0.2, 10.0, 0.5, 300.0, 0.0, 0.0, 1.0])
# A vegetation row of no extinction at 300 K (mapped to nothing in these scenes).
VEG = F([[0.0, 0.0, 300.0, 0.0, 0.0, 0.0]])


def soil_scene(context, view_deg=0.0, plane=True, width=3, height=2, edge=500.0):
    """A flat surface z = 0 of 1 km (optical material 0), ending at x =
    `edge`, under a 2 m wide orthographic camera 20 m up, tilted `view_deg`
    off nadir about x. Without the plane only a small square far out of view
    gives the scene a body."""
    s = cu.SceneManager(context)
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    h = 500.0
    if plane:
        v = np.array([[-h, -h, 0], [edge, -h, 0], [edge, h, 0], [-h, h, 0]], F)
    else:
        v = np.array([[1e4, 1e4, 0], [1e4 + 1, 1e4, 0], [1e4 + 1, 1e4 + 1, 0], [1e4, 1e4 + 1, 0]], F)
    s.add_mesh(v, np.tile(F([0, 0, 1]), (4, 1)), quad, 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    a = math.radians(view_deg)
    xf = [1, 0, 0, 0, 0, math.cos(a), -math.sin(a), -20 * math.tan(a), 0, math.sin(a), math.cos(a), 20, 0, 0, 0, 1]
    s.set_sensor(0, width, height, 2.0, 2.0, F(xf))
    s.build()
    return s


def platform_memory():
    state = cu._test_platform_state_optix()
    return state["allocations"], state["bytes"]


@pytest.mark.parametrize("channels", [1, 2, 4])
def test_an_empty_view_sees_the_cosmic_background(context, sim, channels):
    res = sim.simulate_microwave(soil_scene(context, plane=False), atm_tau=0.0, n_channels=channels, spp=2)
    img = res["payload"]
    assert img.shape == (2, 3, channels) and img.dtype == np.float32
    expected = {1: [COSMIC], 2: [COSMIC, COSMIC], 4: [COSMIC, COSMIC, 0.0, 0.0]}[channels]
    np.testing.assert_allclose(img, np.broadcast_to(F(expected), img.shape), rtol=1e-6)
    assert res["_execution"] == {"backend": "optix", "workflow": "passive_microwave",
                                 "executor": "optix.cuda.passive_microwave", "native": True}


@pytest.mark.parametrize("tau", [0.1, 2.0])
def test_the_sky_through_an_atmosphere_goes_from_the_background_to_the_air(context, sim, tau):
    # An emitting, absorbing layer of optical depth tau at 250 K over the
    # background: T = T_bg exp(-tau) + T_air (1 - exp(-tau)) along the vertical.
    img = sim.simulate_microwave(soil_scene(context, plane=False), atm_tau=tau, air_temperature=250.0, spp=1)["payload"]
    t = math.exp(-tau)
    np.testing.assert_allclose(img, COSMIC * t + 250.0 * (1 - t), rtol=1e-5)


@pytest.mark.parametrize("view_deg", [0.0, 40.0])
@pytest.mark.parametrize("soil", [SOIL, DOBSON_SOIL, HALLIKAINEN_SOIL], ids=["mironov", "dobson", "selector2"])
def test_a_flat_soil_emits_and_reflects_the_background_as_the_soil_model_says(context, sim, view_deg, soil):
    s = soil_scene(context, view_deg)
    mu = F([math.cos(math.radians(view_deg))])
    passive = sim.simulate_microwave(s, atm_tau=0.0, spp=3, mw_soil_params=soil[None, :], material_map=np.int32([0]))
    emitted_h, emitted_v, rough_h, rough_v = cu._evaluate_microwave_soil(1.4e9, soil, mu)[0]
    expected = F([emitted_h + rough_h * COSMIC, emitted_v + rough_v * COSMIC])
    np.testing.assert_allclose(passive["payload"], np.broadcast_to(expected, (2, 3, 2)), rtol=1e-5)
    # sigma0 of the soil is the model's backscatter, HH HV VH VV.
    active = sim.simulate_active_microwave(s, atm_tau=0.0, spp=2, mw_soil_params=soil[None, :],
                                           material_map=np.int32([0]))
    sigma = cu._evaluate_microwave_soil(4.35e8, soil, mu, active=True)[0]
    np.testing.assert_allclose(active["payload"], np.broadcast_to(sigma, (2, 3, 4)), rtol=1e-5)
    total = sim.simulate_active_microwave(s, n_channels=1, spp=1, mw_soil_params=soil[None, :],
                                          material_map=np.int32([0]))["payload"]
    np.testing.assert_allclose(total, sigma.sum(), rtol=1e-5)
    assert active["_execution"]["executor"] == "optix.cuda.active_microwave"


def test_a_flat_trunk_surface_emits_at_the_wood_temperature(context, sim):
    s = soil_scene(context, 30.0)
    mu = F([math.cos(math.radians(30.0))])
    img = sim.simulate_microwave(s, atm_tau=0.0, spp=1, mw_trunk_params=TRUNK[None, :], material_map=np.int32([0]),
                                 n_channels=1)["payload"]
    emitted_h, emitted_v, gamma_h, gamma_v = cu._evaluate_microwave_trunk(1.4e9, TRUNK, mu)[0]
    expected = 0.5 * (emitted_h + gamma_h * COSMIC + emitted_v + gamma_v * COSMIC)
    np.testing.assert_allclose(img, expected, rtol=1e-5)


def test_unmapped_surfaces_and_requests_without_a_map_use_no_earlier_map(context, sim):
    s = soil_scene(context)
    mapped = sim.simulate_microwave(s, atm_tau=0.0, spp=1, mw_soil_params=SOIL[None, :], material_map=np.int32([0]))
    assert np.all(mapped["payload"] < 290)
    # The same soil without a map: the plane has no microwave material and
    # emits as a black body at the air temperature, whatever the last run mapped.
    bare = sim.simulate_microwave(s, atm_tau=0.0, spp=1, mw_soil_params=SOIL[None, :], air_temperature=280.0)
    np.testing.assert_allclose(bare["payload"], 280.0, rtol=1e-6)
    unmapped = sim.simulate_microwave(s, atm_tau=0.0, spp=1, mw_soil_params=SOIL[None, :],
                                      material_map=np.int32([-1]), air_temperature=280.0)
    np.testing.assert_allclose(unmapped["payload"], 280.0, rtol=1e-6)


def test_identical_calls_give_identical_images(context, sim):
    # The soil ends inside a column of pixels: their values follow the jitter.
    s = soil_scene(context, 25.0, width=5, height=4, edge=0.13)
    kw = dict(spp=5, mw_soil_params=SOIL[None, :], material_map=np.int32([0]))
    first = sim.simulate_microwave(s, **kw)["payload"]
    sim.simulate_active_microwave(s, **kw)
    sim.simulate_microwave(s, n_channels=4, **kw)
    again = sim.simulate_microwave(s, **kw)["payload"]
    assert first.tobytes() == again.tobytes()
    edge_column = first[:, 2, 0]
    assert np.all(edge_column > COSMIC) and np.all(edge_column <= first[:, 0, 0]) and np.ptp(edge_column) > 0
    active = [sim.simulate_active_microwave(s, **kw)["payload"] for _ in range(2)]
    assert active[0].tobytes() == active[1].tobytes() and np.ptp(active[0][:, 2, 3]) > 0


def facet_scene(context):
    """The facets of microwave_scenes under a nadir orthographic camera 20 m
    up whose pixels are the scene's slots (1 m x 1 m, within each facet)."""
    s = microwave_scenes.build_facets(cu.SceneManager(context))
    xf = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 20, 0, 0, 0, 1]
    s.set_sensor(0, microwave_scenes.SLOTS, 1, float(microwave_scenes.SLOTS), 1.0, F(xf))
    return s


FACET_SOILS = (SOIL, DOBSON_SOIL)


def test_tilted_facets_of_mixed_media_are_seen_at_their_local_incidence(context, sim):
    # Each pixel sees one facet (or the ground), through the material map, at
    # the cosine between the camera axis and that facet's normal; one surface
    # per path, so a pixel is the facet's emission alone.
    s = facet_scene(context)
    cosines = F([abs(c) for _, _, c in microwave_scenes.FACETS] + [1.0])
    materials = np.asarray([m for m, _, _ in microwave_scenes.FACETS] + [0])
    kw = dict(spp=2, mw_soil_params=np.stack(FACET_SOILS), mw_trunk_params=TRUNK[None, :],
              material_map=microwave_scenes.MATERIAL_MAP, air_temperature=280.0)
    passive = sim.simulate_microwave(s, max_depth=1, atm_tau=0.0, **kw)["payload"]
    expected = microwave_scenes.expected_rows(cu, 1.4e9, FACET_SOILS, TRUNK, 280.0, materials, cosines, False)
    np.testing.assert_allclose(passive[0], expected[:, :2], rtol=1e-5)
    active = sim.simulate_active_microwave(s, **kw)["payload"]
    expected = microwave_scenes.expected_rows(cu, 4.35e8, FACET_SOILS, TRUNK, 280.0, materials, cosines, True)
    np.testing.assert_allclose(active[0], expected, rtol=1e-5)


def test_a_path_trapped_between_two_soils_sees_their_temperature_and_ends(context, sim):
    # The camera between the ground and a soil ceiling 1 m up, looking 30
    # degrees off nadir: every path bounces between them until the
    # reflectivities met leave nothing to see, whatever max_depth allows, and
    # sees the soil's own temperature (Kirchhoff: e / (1 - Gamma) at every order).
    s = cu.SceneManager(context)
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    h = 1000.0
    quad = np.int32([[0, 1, 2], [0, 2, 3]])
    for z in (0.0, 1.0):
        v = F([[-h, -h, z], [h, -h, z], [h, h, z], [-h, h, z]])
        s.add_instance(s.add_mesh(v, np.tile(F([0, 0, 1]), (4, 1)), quad, 0), 0.0, 0.0, 0.0)
    a = math.radians(30.0)
    xf = [1, 0, 0, 0, 0, math.cos(a), -math.sin(a), 0, 0, math.sin(a), math.cos(a), 0.5, 0, 0, 0, 1]
    s.set_sensor(0, 2, 2, 0.2, 0.2, F(xf))
    s.build()
    img = sim.simulate_microwave(s, spp=1, max_depth=2**31 - 1, mw_soil_params=SOIL[None, :],
                                 material_map=np.int32([0]))["payload"]
    emitted_h, emitted_v, gamma_h, gamma_v = cu._evaluate_microwave_soil(1.4e9, SOIL, F([math.cos(a)]))[0]
    t_eff = F([emitted_h / (1 - gamma_h), emitted_v / (1 - gamma_v)])
    np.testing.assert_allclose(img, np.broadcast_to(t_eff, img.shape), rtol=1e-5)


def lut_entry(cti=2, cts=3, dphi=4, **overrides):
    members = [np.zeros((cti, cts, dphi, 4, 4), F), np.zeros((cti, cts), F), np.zeros((cti, cts, dphi), F)]
    for k, v in overrides.items():
        members[int(k[1:])] = v
    return tuple(members)


BINDING_REFUSALS = [
    # The checks of the arguments themselves, in the order of the arguments.
    ("both", dict(mw_soil_params=F([1, 2, 3])), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ("both", dict(mw_soil_params=np.zeros((1, 9), F)), ValueError, "mw_soil_params must have at least 10 columns"),
    ("both", dict(mw_veg_params=np.zeros((1, 5), F)), ValueError, "mw_veg_params must have at least 6 columns"),
    ("passive", dict(mw_trunk_params=np.zeros((1, 6), F)), RuntimeError,
     r"^mw_trunk_params must have 7 columns \(radius, length, moisture, temperature, ax_x, ax_y, ax_z\)$"),
    ("active", dict(mw_trunk_params=np.zeros((1, 6), F)), RuntimeError,
     r"^mw_trunk_params must have 7 columns \(active path\)$"),
    ("both", dict(material_map=np.array(3, np.int32)), ValueError,
     "array has incorrect number of dimensions: 0; expected 1"),
    ("passive", dict(mw_veg_params=np.zeros((1, 6), F), mw_veg_mueller_luts=[(np.zeros((2, 3, 4, 16), F),) * 3]),
     RuntimeError, r"^mueller_lut must be 5-D \(cti,cts,dphi,4,4\)$"),
    ("passive", dict(mw_trunk_params=TRUNK[None, :], mw_trunk_mueller_luts=[(np.zeros((2, 3, 4, 16), F),) * 3]),
     RuntimeError, r"^trunk mueller_lut must be 5-D \(cti,cts,dphi,4,4\)$"),
    ("active", dict(mw_veg_params=np.zeros((1, 6), F), mw_veg_mueller_luts=[(np.zeros((2, 3), F),) * 3]),
     IndexError, r"invalid axis: 2 \(ndim = 2\)"),
    ("both", dict(mw_trunk_params=TRUNK[None, :], mw_trunk_mueller_luts=[lut_entry() + (np.zeros((2, 4, 3), F),)]),
     RuntimeError, r"^trunk specular_mueller must be 3-D \(n_cos, 4, 4\)$"),
    ("both", dict(mw_veg_params=np.zeros((1, 6), F), mw_veg_mueller_luts=[lut_entry()[:2]]),
     IndexError, "tuple index out of range"),
    # Tables shorter than their extents: refused naming the argument.
    ("passive", dict(mw_veg_params=np.zeros((1, 6), F), mw_veg_mueller_luts=[lut_entry(m0=np.zeros((2, 3, 4, 2, 2), F))]),
     ValueError, r"mw_veg_mueller_luts\[0\]: the lookup table .* needs 384 values"),
    ("both", dict(mw_veg_params=np.zeros((2, 6), F), mw_veg_mueller_luts=[None, lut_entry(m1=np.zeros(5, F))]),
     ValueError, r"mw_veg_mueller_luts\[1\]: the cos theta_s cdf needs 6 values, got 5"),
    ("both", dict(mw_trunk_params=TRUNK[None, :], mw_trunk_mueller_luts=[lut_entry(m2=np.zeros((2, 3, 3), F))]),
     ValueError, r"mw_trunk_mueller_luts\[0\]: the delta phi cdf needs 24 values, got 18"),
    ("active", dict(mw_veg_params=np.zeros((1, 6), F), mw_veg_mueller_luts=[lut_entry(m0=np.zeros((2, 3, 4), F))]),
     ValueError, r"mw_veg_mueller_luts\[0\]: the lookup table .* needs 384 values"),
    # Sizes the run cannot use.
    ("both", dict(n_channels=0), ValueError, r"^n_channels must be 1 .* got 0$"),
    ("both", dict(spp=0), ValueError, "spp must be at least 1"),
    # Settings no model fills: channels past the image's, a frequency without
    # a wavelength, a map entry past the microwave material table.
    ("both", dict(n_channels=3), ValueError, r"^n_channels must be 1 .* got 3$"),
    ("active", dict(n_channels=2), ValueError,
     r"^n_channels must be 1 \(total power\) or 4 \(HH, HV, VH, VV\) for the active run, got 2$"),
    ("both", dict(frequency=0.0), ValueError, "^microwave frequency must be finite and positive$"),
    ("both", dict(frequency=float("nan")), ValueError, "^microwave frequency must be finite and positive$"),
    ("both", dict(material_map=np.int32([1])), ValueError,
     r"^material_map\[0\] = 1 names no microwave material \(the soil, vegetation and trunk rows hold 1; -1 for "
     r"none\)$"),
    ("both", dict(material_map=np.int32([0, -2])), ValueError, r"^material_map\[1\] = -2 names no microwave"),
]


def cases(kind):
    return [pytest.param(kw, e, m, id=f"{i}") for i, (k, kw, e, m) in enumerate(BINDING_REFUSALS) if k in (kind, "both")]


@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
def test_refused_calls_change_nothing(context, sim, active):
    s = soil_scene(context, 20.0)
    run = sim.simulate_active_microwave if active else sim.simulate_microwave
    good = dict(spp=2, mw_soil_params=SOIL[None, :], material_map=np.int32([0]))
    before = run(s, **good)["payload"]
    memory = platform_memory()
    for param in cases("active" if active else "passive"):
        kw, error, message = param.values
        with pytest.raises(error, match=message):
            run(s, **{**good, **kw})
        assert platform_memory() == memory, param.id
    assert run(s, **good)["payload"].tobytes() == before.tobytes()


def test_tables_within_their_extents_are_taken_and_extra_entries_ignored(context, sim):
    s = soil_scene(context)
    veg = VEG
    big = lut_entry(m1=np.zeros((4, 4), F))  # longer members: their first values are used
    res = sim.simulate_microwave(s, spp=1, mw_veg_params=veg, mw_veg_mueller_luts=[big, "ignored"],
                                 mw_trunk_params=TRUNK[None, :],
                                 mw_trunk_mueller_luts=[lut_entry() + (np.zeros((3, 4, 4), F),)],
                                 material_map=np.int32([1]), _mw_veg_lut_dims=object())
    assert res["payload"].shape == (2, 3, 2) and np.all(np.isfinite(res["payload"]))


def test_a_sensor_without_an_image_is_refused(context, sim):
    s = soil_scene(context, width=0)
    for run in (sim.simulate_microwave, sim.simulate_active_microwave):
        with pytest.raises(ValueError, match="positive image width and height"):
            run(s)
    with pytest.raises(RuntimeError, match=r"^Scene not built\. Call scene\.build\(\) first\.$"):
        sim.simulate_microwave(cu.SceneManager(context))


FAILED_STEPS = [
    (False, "mw rngs up"), (False, "mw film zero"), (False, "mw mueller lut"), (False, "mw cdf dphi"),
    (False, "mw cph up"), (False, "mw specular up"), (False, "mw mats up"), (False, "mw map up"),
    (False, "mw params up"), (False, "sbt hg mw"), (False, "download mw"),
    (True, "mw active rngs up"), (True, "mw active lut M up"), (True, "mw active map"), (True, "mw active mats up"),
    (True, "mw active params up"), (True, "download mw active"),
]


@pytest.mark.parametrize("active, step", FAILED_STEPS)
def test_a_failed_device_step_raises_its_label_and_the_next_run_is_whole(context, sim, active, step):
    s = soil_scene(context, 15.0)
    run = sim.simulate_active_microwave if active else sim.simulate_microwave
    kw = dict(spp=2, mw_soil_params=SOIL[None, :], mw_veg_params=VEG, mw_veg_mueller_luts=[lut_entry()],
              mw_trunk_params=TRUNK[None, :], mw_trunk_mueller_luts=[lut_entry() + (np.zeros((3, 4, 4), F),)],
              material_map=np.int32([0]))
    first = run(s, **kw)["payload"]
    memory = platform_memory()
    cu._fail_next_platform_call_optix(step, 0)
    with pytest.raises(RuntimeError, match=f"^CUDA: {step} - "):
        run(s, **kw)
    assert platform_memory()[0] <= memory[0]
    assert run(s, **kw)["payload"].tobytes() == first.tobytes()
    assert platform_memory() == memory


@pytest.mark.parametrize("active, step, label", [(False, "optixLaunch", "launch mw"),
                                                 (True, "optixLaunch", "launch mw active"),
                                                 (False, "cudaDeviceSynchronize", "sync mw"),
                                                 (True, "cudaDeviceSynchronize", "sync mw active")])
def test_a_failed_launch_names_the_run(context, sim, active, step, label):
    s = soil_scene(context)
    run = sim.simulate_active_microwave if active else sim.simulate_microwave
    first = run(s, spp=1)["payload"]
    cu._fail_next_platform_call_optix(step, 0)
    with pytest.raises(RuntimeError, match=f"^(OptiX|CUDA): {label}( \\(| - )"):
        run(s, spp=1)
    assert run(s, spp=1)["payload"].tobytes() == first.tobytes()


def tile_scene(context, explicit, zenith, footprint, pixels):
    """microwave_scenes' repetitive tile (or its explicit 5 x 5 copies) under
    an orthographic camera looking at the tile's middle at `zenith`, its
    footprint `footprint` m wide over `pixels` x `pixels` pixels."""
    s = cu.SceneManager(context)
    c = microwave_scenes.CELL
    s.set_sensor(0, pixels, pixels, footprint, footprint,
                 looking_along(-microwave_scenes.view_direction(zenith), (c / 2, c / 2, 0.0)))
    return microwave_scenes.build_tile(s, explicit)


@pytest.mark.parametrize("zenith", [0.0, 40.0])
@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
def test_a_repetitive_tile_is_seen_as_its_explicit_copies(context, sim, zenith, active):
    # Every ray goes on through the tile's walls: the one tile shows the same
    # soil and trunks as the copies laid out around it, the trunk across the
    # wall included (in active runs a surface without a medium). At nadir the
    # camera sees the tile and the eight around it; at 40 degrees the tile's
    # middle, so that paths of two surfaces stay within the explicit copies.
    c = microwave_scenes.CELL
    footprint, pixels = (3 * c, 12) if zenith == 0 else (0.6 * c, 6)
    kw = dict(spp=2, mw_soil_params=SOIL[None, :])
    if active:
        run, kw = sim.simulate_active_microwave, dict(kw, material_map=np.int32([0, -1]))
    else:
        run = sim.simulate_microwave
        kw = dict(kw, max_depth=3 if zenith == 0 else 2, mw_trunk_params=TRUNK[None, :], material_map=np.int32([0, 1]))
    tiled = run(tile_scene(context, False, zenith, footprint, pixels), **kw)["payload"]
    explicit = run(tile_scene(context, True, zenith, footprint, pixels), **kw)["payload"]
    np.testing.assert_allclose(tiled, explicit, rtol=1e-5, atol=1e-7)
    frequency = 4.35e8 if active else 1.4e9
    model = cu._evaluate_microwave_soil(frequency, SOIL, F([1.0]), active=active)[0].astype(np.float64)
    if not active:
        t = math.exp(-0.01)
        model = model[:2] + model[2:] * (COSMIC * t + 293.0 * (1 - t))
    # Pixels that see a trunk show something else than the soil.
    flat = explicit.reshape(-1, explicit.shape[-1])
    assert np.sum(np.any(np.abs(flat - model) > 1e-3 * np.abs(model).max(), axis=1)) >= 3
    if zenith == 0:
        # Columns 9 and 10 lie over x in [2.5, 3.5], the copies beside the
        # tile between their trunks: the soil's emission and the sky it
        # reflects, not the background.
        np.testing.assert_allclose(tiled[:, 9:11], np.broadcast_to(F(model), tiled[:, 9:11].shape), rtol=1e-5)


@requires_lavapipe
@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
def test_the_vulkan_wavefront_sees_the_tile_as_the_cuda_image_does(context, sim, vulkan_context, vulkan_shader,
                                                                    active):
    # The camera's footprint at 40 degrees sampled two ways: the CUDA image's
    # jittered pixel samples and uniform Vulkan rays over the same footprint
    # (response tables on a fine cosine grid), both through the tile's walls.
    vk = pytest.importorskip("_engine_vk")
    from test_vulkan_lidar import Filling
    c, footprint = microwave_scenes.CELL, 0.6 * microwave_scenes.CELL
    frequency = 4.35e8 if active else 1.4e9
    kw = dict(spp=64, mw_soil_params=SOIL[None, :], mw_trunk_params=TRUNK[None, :],
              material_map=np.int32([0, -1 if active else 1]))
    if active:
        image = sim.simulate_active_microwave(tile_scene(context, False, 40.0, footprint, 6), **kw)["payload"]
    else:
        image = sim.simulate_microwave(tile_scene(context, False, 40.0, footprint, 6), max_depth=2, **kw)["payload"]
    pixels = image.reshape(-1, image.shape[-1])[:, [0, -1]].astype(np.float64)  # H and V, or HH and VV
    s = vk.VulkanSceneManager(vulkan_context, vulkan_shader)
    s.set_thermal_mode(False, [905.0])
    scene = microwave_scenes.build_tile(Filling(s), False).scene
    grid = np.linspace(0.0, 1.0, 201).astype(F)
    soil = dict(passive_soil_table=cu._evaluate_microwave_soil(frequency, SOIL, grid).ravel(),
                active_soil_table=cu._evaluate_microwave_soil(frequency, SOIL, grid, active=True).ravel(),
                smooth_soil_table=cu._evaluate_microwave_soil_reflectivity(frequency, SOIL, grid).ravel(),
                dihedral_ground_table=np.zeros(2 * len(grid), F))
    if active:  # the trunk without a medium
        trunk = dict(trunk_count=0, trunk_parameters=F([]), trunk_response_table=F([]),
                     trunk_dihedral_scattering=F([]), lut_info=np.uint32([]))
    else:
        trunk = dict(trunk_count=1, trunk_parameters=np.append(TRUNK, 0.0).astype(F),
                     trunk_response_table=cu._evaluate_microwave_trunk(frequency, TRUNK, grid).ravel(),
                     trunk_dihedral_scattering=np.zeros(131584, F), lut_info=np.zeros(8, np.uint32))
    pose = looking_along(-microwave_scenes.view_direction(40.0), (c / 2, c / 2, 0.0)).reshape(4, 4)
    n = 4000
    uv = np.random.default_rng(5).uniform(-0.5, 0.5, (n, 2)) * footprint
    o = pose[:3, 3] + uv[:, :1] * pose[:3, 0] + uv[:, 1:] * pose[:3, 1]
    d = np.tile(-pose[:3, 2], (n, 1))
    rays = scene.run_microwave_wavefront(
        active_mode=active, max_depth=1 if active else 2, air_temperature=293.0, atmosphere_tau=0.01, soil_count=1,
        vegetation_count=0, response_table_size=len(grid), origins=np.column_stack([o, np.ones(n)]).astype(F),
        directions=np.column_stack([d, np.zeros(n)]).astype(F), material_map=kw["material_map"],
        vegetation_parameters=F([]), mueller_lut=F([]), cosine_cdf=F([]), azimuth_cdf=F([]), **soil, **trunk)
    rays = rays[:, [0, 3]].astype(np.float64) if active else rays[:, :2].astype(np.float64)
    combined = np.sqrt(pixels.var(axis=0, ddof=1) / len(pixels) + rays.var(axis=0, ddof=1) / n)
    assert np.all(combined > 0)
    assert np.all(np.abs(pixels.mean(axis=0) - rays.mean(axis=0)) <= 3 * combined), (pixels.mean(0), rays.mean(0))
