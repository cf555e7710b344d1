"""How the Turbid owners of a CPU scene reach its instances: a stage refuses
a scene relation whose part names an instance that does not hold the
owner's optical medium (a domain built without scene_relations numbers its
parts 0, 1, ... in component order, so a hull added after the ground would
otherwise lose its field without a word), owner transport ids past the
scene's instances or media, and an overlap between components whose bounds
do not meet. The stages and the joint solve refuse an owner instance that
does not bound the owner's medium and a component whose leaf area density
is not its medium's, before any work; the radiation stage a wavelength
that is not positive."""
import numpy as np
import pytest

cpu = pytest.importorskip("_engine_cpu")

from test_turbid_domains import config  # noqa: E402
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request  # noqa: E402
from turbid_relation_scenes import LAI, Canopy, Module, black_body  # noqa: E402

F = np.float32
API = Module("cpu", cpu, cpu.EmbreeSceneManager, "_embree")
RELATIONS = "^Turbid radiation owners\\[0\\]: its scene relation part names backend instance 0, .*scene_relations"


def check_layouts(api):
    """The three ways a user lays out a canopy over the ground: hull first
    (the synthesized relation names the hull), ground first without
    relations (refused, nothing staged) and ground first with the relation
    that names the hull, whose field the image then shows."""
    assert Canopy(api).radiation(0)["workflow"] == "turbid_radiation_field"

    canopy = Canopy(api, ground_first=True)
    with pytest.raises(ValueError, match=RELATIONS):
        canopy.radiation(0)
    assert api._f("_debug_turbid_state_residency")(canopy.scene)["states"] == []

    canopy = Canopy(api, ground_first=True)
    canopy.domains = api.domains(canopy.scene, canopy.items, canopy.relations([1]))
    canopy.field(0)
    image = canopy.image()
    np.testing.assert_allclose(image, np.broadcast_to(black_body(), image.shape), rtol=1e-5)


def check_owner_ids_past_the_scene(api):
    canopy = Canopy(api)  # two instances, one medium
    source = canopy.radiation(0)["state_token"]
    cases = [
        ("radiation", {"transport_instance_id": 2}, "transport_instance_id = 2 names no instance of the scene "
                                                    "\\(2 instances\\)"),
        ("radiation", {"transport_instance_id": 99}, "transport_instance_id = 99 names no instance"),
        ("radiation", {"transport_medium_id": 1}, None),
        ("energy_balance", {"transport_instance_id": 2}, "transport_instance_id = 2 names no instance"),
        ("energy_balance", {"transport_medium_id": 3}, None),
    ]
    for stage, owner, message in cases:
        if stage == "radiation":
            req, word = canopy.radiation_request(0, **owner), "radiation"
        else:
            req, word = canopy.energy_balance_request(0, source, **owner), "energy-balance"
        expected = ("^Turbid " + word + " owners\\[0\\]\\." + message if message else
                    "^Turbid transport medium ID is not resident in the scene$")
        with pytest.raises(ValueError, match=expected):
            api.stage(stage if stage == "energy_balance" else "radiation_field", canopy.scene, canopy.domains[0], req)
    # The refusals staged nothing: the radiation state still feeds a stage.
    result = api.stage("energy_balance", canopy.scene, canopy.domains[0], canopy.energy_balance_request(0, source))
    assert result["workflow"] == "turbid_energy_balance"


HOLDS = " names an instance that does not hold the optical turbid medium of {} = {} \\(its mesh bounds {}\\)"


def residency(api, canopy):
    """What a refused stage or joint solve must leave as it was."""
    return (api._f("_debug_turbid_state_residency")(canopy.scene),
            api._f("_debug_joint_thermo_physiology")(canopy.scene))


def check_owner_instances_that_do_not_hold_the_medium(api):
    """The canopy's hull (instance 0) bounds medium 0, the ground
    (instance 1) none: an owner whose leaves the transport would look for
    in the ground, or in no medium inside the hull, is refused."""
    canopy = Canopy(api)
    source = canopy.radiation(0)["state_token"]
    stage_owner = "^Turbid {} owners\\[0\\]\\.transport_instance_id = {}"
    cases = [
        ("radiation", {"transport_instance_id": 1},
         stage_owner.format("radiation", 1) + HOLDS.format("transport_medium_id", 0, "no medium")),
        ("energy_balance", {"transport_instance_id": 1},
         stage_owner.format("energy-balance", 1) + HOLDS.format("transport_medium_id", 0, "no medium")),
        ("energy_balance", {"transport_medium_id": -1},
         stage_owner.format("energy-balance", 0) + HOLDS.format("transport_medium_id", -1, "medium 0")),
        ("joint", {"transport_instance_id": 1},
         "^joint transport_instance_ids\\[0\\] = 1" + HOLDS.format("transport_medium_ids\\[0\\]", 0, "no medium")),
    ]
    before = residency(api, canopy)
    for stage, owner, message in cases:
        with pytest.raises(ValueError, match=message):
            if stage == "radiation":
                canopy.radiation(0, **owner)
            elif stage == "energy_balance":
                api.stage(stage, canopy.scene, canopy.domains[0], canopy.energy_balance_request(0, source, **owner))
            else:
                api.joint(canopy.scene, canopy.joint_request(0, **owner))
        assert residency(api, canopy) == before, (stage, owner)
    # The owner's own hull passes, from the radiation state the refusals left.
    assert api.joint(canopy.scene, canopy.joint_request(0))["temperature"].shape == (1,)
    result = api.stage("energy_balance", canopy.scene, canopy.domains[0],
                       canopy.energy_balance_request(0, canopy.radiation(0)["state_token"]))
    assert result["workflow"] == "turbid_energy_balance"


def check_component_leaf_area_density_against_the_medium(api):
    """Leaves of density 5 m2 m-3 in a medium of 2: the samples would carry
    2.5 times the leaf area the transport attenuates with, so the canopy
    would absorb more than the sky and sun bring. Refused by the stages and
    the joint solve; the same canopy at the medium's density runs."""
    density = ": its domain component's leaf_area_density = 5 m2 m-3 differs from leaf_area_density = 2 m2 m-3 " \
              "of the optical turbid medium {} = 0; give both the same value"
    canopy = Canopy(api, lad=5.0)
    before = residency(api, canopy)
    with pytest.raises(ValueError, match="^Turbid radiation owners\\[0\\]" + density.format("transport_medium_id")):
        canopy.radiation(0)
    with pytest.raises(ValueError, match="^joint element\\[0\\]" + density.format("transport_medium_ids\\[0\\]")):
        api.joint(canopy.scene, canopy.joint_request(0))
    assert residency(api, canopy) == before
    assert Canopy(api, lad=LAI).radiation(0)["workflow"] == "turbid_radiation_field"


def check_wavelengths_above_zero(api):
    canopy = Canopy(api)
    for wavelength, shown in ((0.0, "0"), (-450.0, "-450")):
        req = dict(canopy.radiation_request(0), wavelengths=F([wavelength]))
        with pytest.raises(ValueError, match="^invalid Turbid radiation spectral input: wavelengths\\[0\\] = "
                                             + shown + " nm must be above 0 nm$"):
            api.stage("radiation_field", canopy.scene, canopy.domains[0], req)
    assert api._f("_debug_turbid_state_residency")(canopy.scene)["states"] == []
    assert canopy.radiation(0)["workflow"] == "turbid_radiation_field"


def overlap_request(gap):
    """Two unit cubes along x, `gap` apart (0: they touch), the first
    listing the second's medium as overlapping."""
    tri = cube_triangles()
    second = CUBE_VERTICES + F([1.0 + gap, 0.0, 0.0])
    req = request([component(1, CUBE_VERTICES), component(2, second)], np.concatenate([CUBE_VERTICES, second]),
                  np.concatenate([tri, tri + 8]).astype(np.uint32))
    req["component_vertex_offsets"] = np.array([0, 8, 16], np.uint64)
    req["component_triangle_offsets"] = np.array([0, 12, 24], np.uint64)
    req["overlap_offsets"] = np.array([0, 1, 1], np.uint64)
    req["overlap_medium_ids"] = np.array([202], np.uint64)
    return req


def check_overlaps(api):
    scene = api.make_scene()
    with pytest.raises(ValueError, match="^Turbid overlap joins components whose bounds do not meet$"):
        api.domains(scene, [{"request": overlap_request(0.5), "config": config()}])
    assert api._f("_debug_turbid_residency")(scene)["domains"] == []
    assert len(api.domains(scene, [{"request": overlap_request(0.0), "config": config()}])) == 1


def test_a_relation_part_on_an_instance_without_the_owners_medium_is_refused_by_the_stage():
    check_layouts(API)


def test_owner_transport_ids_past_the_scene_are_refused():
    check_owner_ids_past_the_scene(API)


def test_an_overlap_of_components_whose_bounds_do_not_meet_is_refused():
    check_overlaps(API)


def test_an_owner_instance_that_does_not_hold_the_owners_medium_is_refused_before_any_work():
    check_owner_instances_that_do_not_hold_the_medium(API)


def test_a_component_leaf_area_density_other_than_its_mediums_is_refused():
    check_component_leaf_area_density_against_the_medium(API)


def test_wavelengths_that_are_not_positive_are_refused():
    check_wavelengths_above_zero(API)
