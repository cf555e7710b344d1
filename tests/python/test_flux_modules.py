"""The flux run of the three modules on the same scenes as users build them:
a box of scattering leaves standing on the ground (instance 0, the default
terrain) under sun and sky, and the same kind of scene with mesh leaves and
no media. Each module returns the keys of its own run (the CPU module the
absorption tallies of scenes with media, the Vulkan module those of every
scene, the CUDA module the maps alone), with the CPU module's shapes and,
key for key, its numbers: bit for bit where the CUDA module traces the same
photons, within 3 combined standard errors for the Vulkan module. The
tallies close energy, and the guide's table and each module's docstring
name the keys the runs return."""
import math
import os
import pathlib
import re

import numpy as np
import pytest

from lavapipe import skip_unless_lavapipe
from media_scenes import CELL, QUAD, SHA, UP4, ortho_camera
from plane_scenes import assert_maps_agree
from test_medium_on_the_ground import BRIGHT, MU_S, canopy

cpu = pytest.importorskip("_engine_cpu")

F = np.float32
MODULES = ["cpu", "vulkan", "cuda"]
NX, NY, N = 2, 2, 20000
SKY = 0.1
# Sun and sky photons 0.7 : 0.3, the downwelling split by source; deep
# enough paths and no roulette before their end, so that every photon's
# power ends absorbed or escaped (leaves and ground keep 90 % and 20 %).
RUN = dict(prob_sun=0.7, max_depth=200, rr_depth=200, decompose=True)
SUN_POWER, SKY_POWER = MU_S * CELL * CELL, math.pi * SKY * CELL * CELL
PHOTON = max(SUN_POWER / 0.7, SKY_POWER / 0.3) / N  # the most power one photon carries
MAPS = {"downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "_execution"}
TALLIES = {"grid", "grid_direct", "grid_diffuse", "leaf", "terrain", "escaped", "incident"}
# What each module's run returns, by scene.
KEYS = {("cpu", "media"): MAPS | TALLIES, ("cpu", "mesh"): MAPS,
        ("vulkan", "media"): MAPS | TALLIES, ("vulkan", "mesh"): MAPS | TALLIES,
        ("cuda", "media"): MAPS, ("cuda", "mesh"): MAPS}


def mesh_canopy(s):
    """A Lambertian ground (instance 0, reflectance 0.2) filling the periodic
    cell under four leaf squares (R 0.45, T 0.4) at different heights; sun at
    30 degrees (irradiance 1), uniform sky radiance SKY."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.2, 0.45, 0.45, 0.4, 1.0, SKY]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.diffuse_transmitter")
    ground = np.array([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    square = np.array([[0, 0, 0], [1.5, 0, 0], [1.5, 1.5, 0], [0, 1.5, 0]], F)
    leaf = s.add_mesh(square, UP4, QUAD, 1)
    for x, y, z in ((0.2, 0.3, 0.5), (2.1, 0.4, 0.8), (0.5, 2.2, 1.1), (2.3, 2.4, 0.3)):
        s.add_instance(leaf, x, y, z)
    s.set_emitter(0, F([0.5, 0.0, MU_S]), 4)
    s.set_sky(5)
    s.set_repetitive(1000, CELL, CELL)
    s.set_measurement_plane(1.5)
    c = ortho_camera((0, 0, 1), 8)
    s.set_sensor(c["type"], c["width"], c["height"], c["ortho_w"], c["ortho_h"], c["cam_xform"])
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, SHA)
    return s


def build(scene, s):
    return canopy(0.0, BRIGHT, 0.2, sky=SKY, s=s) if scene == "media" else mesh_canopy(s)


@pytest.fixture(scope="module")
def flux(request):
    """flux(module, scene): the module's flux run of RUN on the scene with its
    defaults otherwise (instance 0 the terrain), each run once."""
    done = {}

    def run(module, scene):
        if (module, scene) not in done:
            if module == "cpu":
                done[module, scene] = cpu.simulate_flux_cpu(build(scene, cpu.EmbreeSceneManager()), NX, NY, N, 1,
                                                            **RUN)
            elif module == "vulkan":
                skip_unless_lavapipe()
                vk = pytest.importorskip("_engine_vk")
                s = vk.VulkanSceneManager(request.getfixturevalue("vulkan_context"),
                                          request.getfixturevalue("vulkan_shader"))
                done[module, scene] = build(scene, s).simulate_flux(NX, NY, N, 1, **RUN)
            else:
                cu = pytest.importorskip("_engine_cuda")
                context = cu.OptiXContext()
                sim = cu.Simulator(context, os.path.join(os.path.dirname(cu.__file__), "programs") + os.sep)
                done[module, scene] = sim.simulate_flux(build(scene, cu.SceneManager(context)), NX, NY, N, 1, **RUN)
        return done[module, scene]
    return run


def assert_closes(res):
    """Leaf rows, terrain and escaped power add up to the incident power: the
    paths end only where their power is spent (no roulette within their
    depth), and everything in the periodic cell lies inside the grid."""
    total = res["leaf"].astype(np.float64).sum(axis=0) + res["terrain"] + res["escaped"]
    np.testing.assert_allclose(total, res["incident"], rtol=1e-3)
    np.testing.assert_allclose(res["leaf"].astype(np.float64).sum(axis=0), res["grid"].sum(axis=(0, 1)), rtol=1e-5)


@pytest.mark.parametrize("module", MODULES)
def test_flux_of_a_leaf_box_on_the_ground_gives_the_modules_keys_and_the_cpu_numbers(flux, module):
    res, ref = flux(module, "media"), flux("cpu", "media")
    assert set(res) == KEYS[module, "media"]
    shared = set(res) - {"_execution"}
    for key in shared:
        assert res[key].shape == ref[key].shape, key
        if module == "cuda":
            # The same photons, seeded by their index: the same maps.
            assert res[key].tobytes() == ref[key].tobytes(), key
        else:
            assert_maps_agree(res[key], ref[key], PHOTON)
    if "incident" in res:
        np.testing.assert_allclose(res["incident"], [SUN_POWER + SKY_POWER],
                                   atol=3 * abs(SUN_POWER / 0.7 - SKY_POWER / 0.3) * math.sqrt(0.21 / N))
        assert_closes(res)
        # The leaves' row (after the ground's 2 and the box's 12 triangle rows)
        # holds all the absorption in the grid; the ground is terrain.
        assert res["leaf"].shape == (2 + 12 + 1, 1) and not res["leaf"][:-1].any()
        assert res["terrain"][0] > 0.05 * res["incident"][0] and res["escaped"][0] > 0.05 * res["incident"][0]


@pytest.mark.parametrize("module", MODULES)
def test_flux_of_mesh_leaves_gives_the_modules_keys_and_the_cpu_maps(flux, module):
    res, ref = flux(module, "mesh"), flux("cpu", "mesh")
    assert set(res) == KEYS[module, "mesh"]
    for key in MAPS - {"_execution"}:
        assert res[key].shape == ref[key].shape, key
        if module == "cuda":
            assert res[key].tobytes() == ref[key].tobytes(), key
        else:
            assert_maps_agree(res[key], ref[key], PHOTON)
    if module == "vulkan":
        # The tallies of a scene without media mean what the CPU module's
        # forward run books: one layer over the whole height, the ground as
        # terrain, the sources' power incident.
        fwd = cpu.simulate_forward_cpu(mesh_canopy(cpu.EmbreeSceneManager()), NX, NY, F([-1, 10]), N, 1,
                                       per_leaf=True, prob_sun=0.7, max_depth=200, terrain_instance_id=0)
        for key in ("grid", "leaf", "terrain"):
            assert_maps_agree(res[key].reshape(fwd[key].shape), fwd[key], PHOTON)
        np.testing.assert_allclose(res["incident"], [SUN_POWER + SKY_POWER], rtol=1e-5)
        assert_closes(res)


def guide_flux_table():
    """{column: {key: cell}} of the table in the guide's flux section."""
    guide = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text()
    section = guide[guide.index("### Flux maps"):]
    section = section[:section.index("\n### ", 1)]
    rows = [[c.strip() for c in line.strip().strip("|").split("|")] for line in section.splitlines()
            if line.startswith("|") and not line.startswith("|---")]
    assert rows, "the guide's flux section has no table"
    head, table = rows[0], {}
    for row in rows[1:]:
        for key in re.findall(r'"(\w+)"', row[0].split(":")[0]):
            for column, cell in zip(head[3:], row[3:]):
                table.setdefault(column.lower(), {})[key] = cell.strip("`")
    return table


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("scene", ["media", "mesh"])
def test_the_guide_and_the_docstring_name_the_keys_the_flux_run_returns(flux, module, scene):
    res = flux(module, scene)
    column = guide_flux_table()[module]
    # With decompose set, every key present "always", under "decompose" or,
    # in a scene with media, under "media".
    listed = {k for k, cell in column.items() if cell in ("always", "decompose") or (cell == scene == "media")}
    assert listed == set(res), (module, scene)
    doc = {"cpu": lambda: cpu.simulate_flux_cpu.__doc__,
           "vulkan": lambda: pytest.importorskip("_engine_vk").VulkanSceneManager.simulate_flux.__doc__,
           "cuda": lambda: pytest.importorskip("_engine_cuda").Simulator.simulate_flux.__doc__}[module]()
    returns = doc[doc.index("Returns\n-------"):doc.index("Raises\n------")]
    entries = {key for line in returns.splitlines() if line.startswith('    "')
               for key in re.findall(r'"(\w+)"', line.split(" : ")[0])}
    assert entries == KEYS[module, "media"] | KEYS[module, "mesh"]


@pytest.mark.parametrize("module", ["cpu", "vulkan"])
def test_a_terrain_instance_id_naming_no_instance_is_refused_where_the_tallies_come(request, module):
    # The leaf box on the ground has two instances: an id of 2 would leave
    # "terrain" at 0 and book the ground's absorption as "grid".
    if module == "cpu":
        s, run = build("media", cpu.EmbreeSceneManager()), cpu.simulate_flux_cpu
        call = lambda t: run(s, NX, NY, 100, 1, terrain_instance_id=t)  # noqa: E731
    else:
        skip_unless_lavapipe()
        vk = pytest.importorskip("_engine_vk")
        s = build("media", vk.VulkanSceneManager(request.getfixturevalue("vulkan_context"),
                                                 request.getfixturevalue("vulkan_shader")))
        call = lambda t: s.simulate_flux(NX, NY, 100, 1, terrain_instance_id=t)  # noqa: E731
    with pytest.raises(IndexError):
        call(2)
    assert call(1)["terrain"].shape == (1,)  # the box's hull, a valid id
