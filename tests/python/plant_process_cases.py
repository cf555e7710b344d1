"""Requests the GPU modules' process functions are checked with against
their _engine_cpu twins: spectra over PAR band edges with elements without
a material or of an inactive one, selections, physiology elements, and the
compiler record an empty scene derives."""
import numpy as np

from plane_scenes import IDENTITY_SHA
from test_plant_processes import CAPACITY, energy_inputs, par_request, photosynthesis_request, physiology_request

F = np.float32


def gate(scene, workflow="sif", models=8):
    """The compiler record an empty scene derives (no materials: models "none")."""
    scene.set_field_program_requirements(workflow, "constant", 0, 0, 0, 0, 0, 0, models, 1, False, 1, IDENTITY_SHA)
    return scene


def selected(r, rng):
    """`r` with a selection on every other element."""
    top = r["absorbed_top"]
    n = top.shape[0]
    return dict(r, selected_absorbed_top=(top * rng.uniform(0, 1, top.shape)).astype(F),
                selected_absorbed_bottom=(r["absorbed_bottom"] * 0.5).astype(F),
                selected_absorbed_direct=(r["absorbed_direct"] * 0.25).astype(F),
                absorption_partition_valid=(np.arange(n) % 2).astype(np.uint8))


def spectral(rng, n=9, material=CAPACITY, selection=False, **kw):
    """Elements over five PAR bands and two outside, one of them without a
    material and one of an inactive material."""
    wl = F([399.9, 400.0, 480.0, 550.0, 640.0, 700.0, 700.1])
    top = rng.uniform(20, 120, (n, wl.size)).astype(F)
    ids = np.int32([i % 3 for i in range(n)])
    ids[0] = -1
    kw = dict(bottom=rng.uniform(0, 30, top.shape), direct=top * F(0.6), wavelengths=wl,
              sunlit=rng.uniform(0, 1, n), ids=ids, active=(1, 1, 0),
              driver=rng.uniform(0.5, 1.0, (3, wl.size)), **kw)
    r = photosynthesis_request(top, material=material, **kw) if material else par_request(top, **kw)
    if material:
        r["temperature_sunlit"] = rng.uniform(290, 305, n).astype(F)
    return selected(r, rng) if selection else r


def physiology(rng, energy=False, n=8):
    r = physiology_request(rng.uniform(0, 800, (n, 3)), co2=380.0)
    r["temperature"] = rng.uniform(285, 308, n).astype(F)
    return dict(r, **energy_inputs(n)) if energy else r
