"""Inputs that name nothing the scene holds, refused alike by every module
and leaving the scene as it was: a Turbid relation part on an instance past
the scene's (refused by the domain build, not first by a stage after the
domain is resident), joint terrain indices on the faces of a medium's hull
or past the scene's primitives, and a leaf transfer of zero rays per
sample; empty medium optics mean the media's own materials in every
module. A CUDA scene built without its per-primitive tables refuses the
getters and runs that read them instead of answering with empty tables."""
import math

import numpy as np
import pytest

cpu = pytest.importorskip("_engine_cpu")

from lavapipe import sampling_shader  # noqa: E402
from media_scenes import QUAD, UP4, slab_scene  # noqa: E402
from test_joint_thermo_physiology import joint_request  # noqa: E402
from test_leaf_rrt import samples  # noqa: E402
from test_turbid_relations import API as CPU  # noqa: E402
from test_turbid_relations import residency  # noqa: E402
from turbid_relation_scenes import Canopy, Module  # noqa: E402

try:
    import _engine_cuda as cu
    from optix_platform import PROGRAMS, SAMPLING_PTX, context, fresh_platform, sim  # noqa: F401 (fixtures)
except ImportError:
    cu = None

F = np.float32
I = np.int32
MODULES = ["cpu", "cuda", "vulkan"]


def module_api(name, request):
    """The Turbid calls of module `name` over scenes as its users make them."""
    if name == "cpu":
        return CPU
    if name == "cuda":
        if cu is None:
            pytest.skip("_engine_cuda is not built")
        ctx = request.getfixturevalue("context")

        def scene():
            s = cu.SceneManager(ctx)
            s.set_populate_primitive_soa(True)  # the joint solve reads the primitive areas
            return s
        return Module("cuda", cu, scene, "_optix", sim=cu.Simulator(ctx, PROGRAMS), sampling=(ctx, SAMPLING_PTX))
    vk = pytest.importorskip("_engine_vk")
    from test_vulkan_energy_balance import VulkanScene
    ctx, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("vulkan_shader")
    return Module("vulkan", vk, lambda: VulkanScene(vk.VulkanSceneManager(ctx, shader)), "_vulkan",
                  sampling=(ctx, sampling_shader(shader)))


@pytest.fixture(params=MODULES)
def api(request):
    return module_api(request.param, request)


# --- relation parts past the scene's instances ---------------------------------------------------

def domain_state(api, scene):
    """The scene's resident domains, their device buffer counters and its
    relation table: what a refused domain build leaves as it was."""
    return api._f("_debug_turbid_residency")(scene), api._f("_debug_turbid_scene_relations")(scene)


@pytest.mark.parametrize("instance", [7, 2**31 - 1, 2])
def test_a_relation_part_past_the_scenes_instances_is_refused_by_the_domain_build(api, instance):
    canopy = Canopy(api)  # the hull (instance 0) and the ground: 2 instances
    before = domain_state(api, canopy.scene)
    with pytest.raises(ValueError, match="^invalid Turbid scene part ownership or identity: parts\\[0\\]"
                                         f"\\.backend_instance_id = {instance} names no instance of the scene "
                                         "\\(2 instances\\)$"):
        api.domains(canopy.scene, canopy.items, canopy.relations([instance]))
    assert domain_state(api, canopy.scene) == before
    # The part on the hull builds, and its stage runs.
    canopy.domains = api.domains(canopy.scene, canopy.items, canopy.relations([0]))
    assert canopy.radiation(0)["workflow"] == "turbid_radiation_field"


# --- joint terrain on a medium's hull ---------------------------------------------------------------

def canopy_with_soil_request(canopy, terrain):
    """The hull's owner and the ground as one terrain element whose
    primitives are `terrain`."""
    owner = dict(representation=1, local_index=0, domain_id=canopy.domains[0], owner_id=1, transport_medium_id=0,
                 transport_instance_id=canopy.hull_instances[0], emissivity=0.97, sidedness=2.0)
    soil = dict(representation=2, emissivity=0.95, sunlit_fraction=1.0, absorbed_shortwave_sunlit=300.0)
    return joint_request([owner, soil], terrain=terrain, sky_lw_radiance=100.0, rays_per_element=1, max_depth=2,
                         max_iterations=4)


@pytest.mark.parametrize("terrain, message", [
    # The guide's [0, 1] in a scene whose hull (12 triangles) came first.
    ([0, 1], "^joint terrain_primitive_indices\\[0\\] = 0 names triangle 0 of instance 0 \\(mesh 0\\), the boundary "
             "of optical turbid medium 0, not a surface; list the soil's primitives"),
    ([12, 11], "^joint terrain_primitive_indices\\[1\\] = 11 names triangle 11 of instance 0 \\(mesh 0\\), the "
               "boundary of optical turbid medium 0"),
    ([12, 14], "^joint terrain primitive index is outside the scene: terrain_primitive_indices\\[1\\] = 14 names no "
               "primitive of the scene \\(14 primitives\\)"),
])
def test_joint_terrain_indices_on_a_hull_or_past_the_scene_are_refused(api, terrain, message):
    canopy = Canopy(api)
    canopy.radiation(0)
    offsets = np.concatenate([[0], np.cumsum(canopy.scene.instance_triangle_counts())])
    assert list(offsets) == [0, 12, 14]
    before = residency(api, canopy)
    with pytest.raises(ValueError, match=message):
        api.joint(canopy.scene, canopy_with_soil_request(canopy, terrain))
    assert residency(api, canopy) == before
    # The ground's own two triangles are the soil.
    solved = api.joint(canopy.scene, canopy_with_soil_request(canopy, list(range(offsets[1], offsets[2]))))
    assert solved["temperature"].shape == (2,)


# --- leaf transfer budgets and medium optics ------------------------------------------------------

def leaf_slab(s):
    """A periodic slab of grey leaves (R 0.4 both faces, T 0.3) over a grey ground."""
    z = math.radians(30.0)
    return slab_scene((math.sin(z), 0.0, math.cos(z)), 1.0, [0.2], leaf=(0.4, 0.3), lai=2.0, ground=0.5, s=s)


def leaf_call(api, request):
    """(scene, run): module `api`'s leaf transfer over leaf_slab."""
    if api.name == "cpu":
        return leaf_slab(cpu.EmbreeSceneManager()), lambda s, **a: cpu.run_turbid_leaf_rrt_cpu(s, **a)["payload"]
    if api.name == "cuda":
        s = cu.SceneManager(request.getfixturevalue("context"))
        s.set_populate_primitive_soa(True)
        return leaf_slab(s), lambda s, **a: api.sim.run_turbid_leaf_rrt(s, **a)["payload"]
    return leaf_slab(api.make_scene()), lambda s, **a: s.run_turbid_leaf_rrt_gpu(**a)["payload"]


def leaf_args(optics, **kw):
    """Eight samples through the slab; `optics` (R, Rb, T) of its one medium
    in one band, or None for none given."""
    rng = np.random.default_rng(3)
    points = rng.uniform([0.5, 0.5, 0.3], [3.5, 3.5, 1.1], size=(8, 3))
    empty = np.zeros(0, F)
    tables = (empty,) * 3 if optics is None else tuple(F([[v]]) for v in optics)
    args = dict(samples(points, rng.normal(size=(8, 3)), 0, 1), n_bands=1, rays_per_sample=16, max_depth=8,
                sun_irradiance=F([1.0]), sky_diffuse_radiance=F([0.2]), medium_reflectance=tables[0],
                medium_back_reflectance=tables[1], medium_transmittance=tables[2], instance_lw_radiance=empty,
                instance_emissivity=empty, sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=math.sqrt(0.75))
    args.update(kw)
    return args


@pytest.mark.parametrize("name", MODULES)
def test_a_leaf_transfer_without_rays_is_refused_alike(request, name):
    # Zero rays would answer with the direct sun alone (no sky, no scattering).
    api = module_api(name, request)
    s, run = leaf_call(api, request)
    with pytest.raises(ValueError, match="rays_per_sample must be positive \\(rays traced per leaf sample and "
                                         "band\\), got 0$"):
        run(s, **leaf_args((0.4, 0.4, 0.3), rays_per_sample=0))


@pytest.mark.parametrize("name", MODULES)
def test_empty_medium_optics_are_the_media_materials_in_every_module(request, name):
    # The same walks with the material's optics given in the tables or left
    # to the material: only float rounding of the optics may differ.
    api = module_api(name, request)
    s, run = leaf_call(api, request)
    given = run(s, **leaf_args((0.4, 0.4, 0.3)))
    from_material = run(s, **leaf_args(None))
    for a, b in zip(from_material, given):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-6)
    assert np.all(given[0] > 0)


# --- a CUDA scene without its per-primitive tables ------------------------------------------------

def one_triangle(s):
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.3]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_instance(s.add_mesh(F([[0, 0, 0], [2, 0, 0], [0, 1, 0]]), UP4[:3], I([[0, 1, 2]]), 0), 0.0, 0.0, 0.0)
    s.build()
    return s


TABLE_READERS = ["get_primitive_areas", "get_primitive_normals", "get_primitive_mat_ids",
                 "get_instance_primitive_offsets"]


@pytest.mark.skipif(cu is None, reason="_engine_cuda is not built")
@pytest.mark.parametrize("reader", TABLE_READERS + ["run_energy_balance"])
def test_a_cuda_scene_without_primitive_tables_refuses_what_reads_them(context, sim, reader):
    s = one_triangle(cu.SceneManager(context))
    assert s.n_primitives() == 1
    with pytest.raises(RuntimeError, match=f"^{reader}: the scene holds 1 primitives but its last build made no "
                                           "per-primitive tables; call set_populate_primitive_soa\\(True\\), then "
                                           "build\\(\\)\\.$"):
        if reader == "run_energy_balance":
            sim.run_energy_balance(s, n_samples=4)
        else:
            getattr(s, reader)()
    # With the tables the scene answers as the CPU module does.
    s.set_populate_primitive_soa(True)
    s.build()
    ref = one_triangle(cpu.EmbreeSceneManager())
    if reader == "run_energy_balance":
        assert isinstance(sim.run_energy_balance(s, n_samples=4), tuple)
    else:
        np.testing.assert_allclose(np.asarray(getattr(s, reader)()), np.asarray(getattr(ref, reader)()), rtol=1e-6)


@pytest.mark.skipif(cu is None, reason="_engine_cuda is not built")
def test_a_cuda_scene_without_primitives_answers_with_empty_tables(context):
    s = cu.SceneManager(context)
    assert s.n_primitives() == 0
    for reader in ("get_primitive_areas", "get_primitive_normals", "get_primitive_mat_ids"):
        assert len(getattr(s, reader)()) == 0, reader
    assert len(s.get_instance_primitive_offsets()) <= 1
