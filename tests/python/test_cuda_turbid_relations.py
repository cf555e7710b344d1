"""How the Turbid owners of a CUDA scene reach its instances, as on the CPU:
the stages refuse a relation part on an instance without the owner's
optical medium, owner transport ids past the scene and overlaps of
components apart; the stages and the joint solve an owner instance without
the owner's medium and a component whose leaf area density is not its
medium's, before any work; the radiation stage wavelengths that are not
positive; and a field is seen on the hull of its own relation
part when two canopies' owners share instance and model ids."""
import pytest

cu = pytest.importorskip("_engine_cuda")

from optix_platform import PROGRAMS, SAMPLING_PTX, context, fresh_platform  # noqa: F401,E402 (fixtures)
from test_turbid_relations import API as CPU  # noqa: E402
from test_turbid_relations import (check_component_leaf_area_density_against_the_medium, check_layouts,  # noqa: E402
                                   check_overlaps, check_owner_ids_past_the_scene,
                                   check_owner_instances_that_do_not_hold_the_medium, check_wavelengths_above_zero)
from turbid_relation_scenes import Module, check_fields_on_their_own_hulls  # noqa: E402


def scene_with_primitive_tables(context):
    s = cu.SceneManager(context)
    s.set_populate_primitive_soa(True)  # the joint solve reads the primitive areas
    return s


@pytest.fixture
def api(context):
    return Module("cuda", cu, lambda: scene_with_primitive_tables(context), "_optix",
                  sim=cu.Simulator(context, PROGRAMS), sampling=(context, SAMPLING_PTX))


def test_a_relation_part_on_an_instance_without_the_owners_medium_is_refused_by_the_stage(api):
    check_layouts(api)


def test_owner_transport_ids_past_the_scene_are_refused(api):
    check_owner_ids_past_the_scene(api)


def test_an_overlap_of_components_whose_bounds_do_not_meet_is_refused(api):
    check_overlaps(api)


def test_owners_sharing_instance_and_model_ids_show_their_fields_on_their_own_hulls(api):
    check_fields_on_their_own_hulls(api, CPU)


def test_an_owner_instance_that_does_not_hold_the_owners_medium_is_refused_before_any_work(api):
    check_owner_instances_that_do_not_hold_the_medium(api)


def test_a_component_leaf_area_density_other_than_its_mediums_is_refused(api):
    check_component_leaf_area_density_against_the_medium(api)


def test_wavelengths_that_are_not_positive_are_refused(api):
    check_wavelengths_above_zero(api)
