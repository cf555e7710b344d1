"""Thermal and fluorescence images of a CUDA scene whose canopy carries
resident Turbid fields: the leaves show the field's spectrum (front or back
face) as _engine_cpu.simulate_cpu shows it, with one field or two merged;
leaves of an instance no field owner claims show their own emission; a
second run over unchanged fields makes no device allocation; and fields
that cannot be seen together are refused."""
import numpy as np
import pytest

cu = pytest.importorskip("_engine_cuda")
cpu = pytest.importorskip("_engine_cpu")

from emitting_canopy import LAI, SIF_EMISSION, WAVELENGTHS, build_scene  # noqa: E402
from media_scenes import CELL  # noqa: E402
from optix_platform import PROGRAMS, SAMPLING_PTX, context, fresh_platform  # noqa: F401,E402 (fixtures)
from plane_scenes import assert_agree  # noqa: E402
from test_plant_processes import CAPACITY  # noqa: E402
from test_turbid_domains import config  # noqa: E402
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request  # noqa: E402
from test_turbid_stages import fingerprint  # noqa: E402

F = np.float32
BIG = 10**9
T_GROUND, T_SUNLIT, T_SHADED = 285.0, 306.0, 292.0
EXCITATION = (450.0, 650.0)
# Front and back faces fluoresce differently, so a back face read as a
# front one would show.
FIRST = np.array([[1.0, 0.5], [2.0, 1.0]], F) * F(1e-3)
SECOND = np.array([[0.2, 0.1], [0.3, 0.6]], F) * F(1e-3)
MERGE_ALLOCATION = "resident Turbid observation cell allocation failed"


class ObservedCanopy:
    """The same canopy, domains and stage states in a CPU and a CUDA scene:
    one domain per hull (keys 51, 52; owner instance and model ids 1 and 2,
    or both 1 with `same_owner`; media 201 and 202), built as one batch so that hull h is the relation
    part of domain h. States are static physiology of leaves sunlit at
    T_SUNLIT and shaded at T_SHADED, lit by a zenith sun in the excitation
    bands."""

    def __init__(self, ctx, halves=1, sif=False, size=16, same_owner=False, budget=192):
        self.sim = cu.Simulator(ctx, PROGRAMS)
        self.halves, self.sif = halves, sif
        self.host = build_scene(cpu.EmbreeSceneManager(), halves, sif, size, T_GROUND)
        self.scene = build_scene(cu.SceneManager(ctx), halves, sif, size, T_GROUND)
        width = CELL / halves
        items = []
        for h in range(halves):
            xform = [width, 0, 0, h * width, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]
            ident = 1 if same_owner else h + 1
            comp = component(ident, CUBE_VERTICES, xform, lad=LAI)
            comp["medium_id"] = 201 + h  # media stay distinct
            req = request([comp], CUBE_VERTICES, cube_triangles())
            req["domain_key"] = 51 + h
            items.append({"request": req, "config": config(budget=budget, seed=3 + h)})
        self.host_domains = [d["domain_id"] for d in cpu._build_turbid_domains_embree(self.host, items)]
        self.domains = [d["domain_id"] for d in cu._build_turbid_domains_optix(ctx, self.scene, SAMPLING_PTX, items)]
        self.idents = [1 if same_owner else h + 1 for h in range(halves)]

    def radiation(self, h):
        """(CPU result, CUDA result) of radiation stages of hull h lit by a
        zenith sun in the excitation bands."""
        n = len(EXCITATION)
        ident = self.idents[h]
        radiation = {"contract_revision": 4, "workflow_revision": 1, "wavelengths": F(EXCITATION),
                     "band_widths": np.full(n, 10.0, F), "direct_irradiance": np.full(n, 500.0, F),
                     "sky_radiance": np.zeros(n, F), "sun_direction": F([0, 0, 1]), "rays_per_sample": 1,
                     "max_depth": 4, "seed": 0,
                     "owners": [{"instance_id": ident, "model_id": 100 + ident, "medium_id": 201 + h,
                                 "transport_medium_id": 0, "transport_instance_id": h,
                                 "reflectance": np.zeros(n, F), "back_reflectance": np.zeros(n, F),
                                 "transmittance": np.zeros(n, F), "absorption_driver_fraction": np.ones(n, F)}]}
        return (cpu._execute_turbid_radiation_field_embree(self.host, self.host_domains[h], radiation),
                cu._execute_turbid_radiation_field_optix(self.sim, self.scene, self.domains[h], radiation))

    def states(self, h):
        """(CPU token, CUDA token) of static-physiology states of hull h."""
        owner = dict(CAPACITY, active=1, fluorescent=1, temperature_sunlit=T_SUNLIT, temperature_shaded=T_SHADED,
                     co2=400.0, relative_humidity=0.6, pressure=101325.0, oxygen=209.0, vapor_pressure=1500.0)
        physiology = {"contract_revision": 4, "workflow_revision": 1, "max_iterations": 200, "tolerance": 1e-4,
                      "environment_fingerprint": fingerprint([owner]), "owners": [owner]}
        host, device = self.radiation(h)
        host = cpu._execute_turbid_static_physiology_embree(
            self.host, self.host_domains[h], dict(physiology, radiation_token=host["state_token"]))
        device = cu._execute_turbid_static_physiology_optix(
            self.sim, self.scene, self.domains[h], dict(physiology, radiation_token=device["state_token"]))
        return host["state_token"], device["state_token"]

    def source(self, h, wavelengths=None):
        """The thermal (or fluorescence) source of hull h's state in both
        modules; (CPU field token, CUDA field token)."""
        host_state, state = self.states(h)
        if self.sif:
            args = (F(SIF_EMISSION), F(EXCITATION), FIRST, SECOND, -1.0, BIG)
            return (cpu._build_turbid_sif_source_embree(self.host, host_state, *args),
                    cu._build_turbid_sif_source_optix(self.scene, state, *args))
        args = (F(wavelengths or WAVELENGTHS), F([0.96]), BIG)
        return (cpu._build_turbid_thermal_source_embree(self.host, host_state, *args),
                cu._build_turbid_thermal_source_optix(self.scene, state, *args))

    def images(self, spp, outputs=("radiance", "standard_error")):
        return (self.sim.simulate(self.scene, spp=spp, outputs=outputs),
                cpu.simulate_cpu(self.host, spp=spp, outputs=outputs))


# (hulls, hulls carrying a field): one field; two merged; a field on hull 0
# only, whose map leaves hull 1 to no owner (-1), so its leaves show the
# material's own emission.
LAYOUTS = [(1, (0,)), (2, (0, 1)), (2, (0,))]


@pytest.mark.parametrize("sif", [False, True], ids=["thermal", "fluorescence"])
@pytest.mark.parametrize("halves, carrying", LAYOUTS, ids=["one", "merged", "unowned"])
def test_images_of_a_canopy_carrying_fields_agree_with_the_cpu_module(context, sif, halves, carrying):
    c = ObservedCanopy(context, halves=halves, sif=sif)
    for h in carrying:
        host, device = c.source(h)
        d = cu._debug_turbid_field_optix(c.scene, device)
        assert d["spectral_source_front"].max() > 0
    gpu, ref = c.images(spp=16)
    assert_agree(gpu, ref, min_spread=2e-4 if not sif else 1e-5)
    image = gpu["payload"].astype(np.float64)
    if sif:
        # The back faces fluoresce in other proportions: the bands are not
        # in the front faces' fixed ratio 2 everywhere.
        lit = image[..., 0] > 0
        assert lit.any() and not np.allclose(image[..., 1][lit], 2 * image[..., 0][lit], rtol=1e-3)


def test_a_second_run_over_unchanged_merged_fields_allocates_nothing(context):
    c = ObservedCanopy(context, halves=2, size=8)
    c.source(0)
    c.source(1)
    first = c.sim.simulate(c.scene, spp=2)["payload"]
    live = cu._test_platform_state_optix()
    # Merging again would fail the second run at its first allocation.
    cu._fail_next_platform_call_optix(MERGE_ALLOCATION)
    second = c.sim.simulate(c.scene, spp=2)["payload"]
    cu._test_reset_platform_optix()
    np.testing.assert_array_equal(second, first)
    now = cu._test_platform_state_optix()
    assert (now["allocations"], now["bytes"]) == (live["allocations"], live["bytes"])

    # A new revision of one field is merged anew: the merge's allocation
    # fails the run, and the next run merges and shows it.
    c.source(1)
    cu._fail_next_platform_call_optix(MERGE_ALLOCATION)
    with pytest.raises(RuntimeError, match="^" + MERGE_ALLOCATION + "$"):
        c.sim.simulate(c.scene, spp=2)
    gpu, ref = c.images(spp=2, outputs=("radiance",))
    np.testing.assert_allclose(gpu["payload"], ref["payload"], rtol=1e-5)


def test_fields_that_cannot_be_seen_together_are_refused(context):
    c = ObservedCanopy(context, halves=2, size=4, budget=96)
    c.source(0)
    c.source(1, wavelengths=WAVELENGTHS[:2])
    message = "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed."
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        c.sim.simulate(c.scene, spp=1)


def test_owners_sharing_instance_and_model_ids_are_merged_as_on_the_cpu(context):
    # Both owners say instance 1, model 101 (media 201 and 202): each field
    # serves the hull of its own relation part, as on the CPU.
    c = ObservedCanopy(context, halves=2, size=4, same_owner=True, budget=96)
    c.source(0)
    c.source(1)
    gpu, ref = c.images(spp=16)
    assert_agree(gpu, ref, min_spread=2e-4)


def test_a_field_of_fewer_bands_than_the_image_fails_the_run_as_on_the_cpu(context):
    # Both modules refuse the field before they trace, with one message,
    # instead of returning an image.
    c = ObservedCanopy(context, size=4, budget=96)
    c.source(0, wavelengths=WAVELENGTHS[:2])
    message = (r"^Passive Turbid observation bands do not match the sensor: the thermal source's wavelengths of "
               r"Turbid field \d+ hold 2 bands, the scene 3 bands \(set_num_bands\)\. No fallback was performed\.$")
    with pytest.raises(RuntimeError, match=message):
        cpu.simulate_cpu(c.host, spp=1)
    with pytest.raises(RuntimeError, match=message):
        c.sim.simulate(c.scene, spp=1)
