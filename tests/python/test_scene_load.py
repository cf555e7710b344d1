"""One scene under load from six threads: three tracing closest hits, two
simulating images and one changing the scene (an instance moved and refitted,
new spectra, rebuilt in full or over its meshes' structures), and on the CPU
module a seventh running the energy balance. Nothing may hang, and every
batch of hits, every image and every energy balance must be that of one
committed state of the scene, never a mix of two (a moved instance waiting
for its refit is not committed).

The load runs VORN_LOAD_SECONDS seconds (5 by default; longer where a slow
build needs it for every kind of work to have a few turns) in a child
process, so that a deadlock fails the test instead of stopping the suite."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from lavapipe import skip_unless_lavapipe

SECONDS = float(os.environ.get("VORN_LOAD_SECONDS", "5"))

CHILD = """
import faulthandler
import json
import os
import sys
import threading
import time

import numpy as np

F = np.float32
SECONDS = float(sys.argv[1])

HEIGHTS = (1.0, 2.0)
LEAF = (0.2, 0.6)
CELL = 10.0

if sys.argv[2] == "cpu":
    import _engine_cpu as m
    new_scene = m.EmbreeSceneManager
    simulate = lambda s: m.simulate_cpu(s, spp=4)["payload"]
    set_leaf = lambda s, leaf: s.upload_spectral_params(spectra(leaf))
    # The CPU scene keeps tracing its last build while an instance moves.
    UNBUILT = None
    balance = lambda s: b"".join(a.tobytes() for a in m.run_energy_balance_multiband_cpu(
        s, 1, n_samples=8, sun_irradiance=F([1.0]), sky_diffuse_radiance=F([0.1]), sun_dir_x=0.5,
        sun_dir_z=0.866)["payload"])
else:
    import _engine_vk as m
    context = m.VulkanContext()
    new_scene = lambda: m.VulkanSceneManager(context, os.environ["VORN_TEST_SHADER"])
    simulate = lambda s: s.simulate_backward(spp=4)["payload"]
    # A new table would want a new build: the Vulkan scene changes values in place.
    set_leaf = lambda s, leaf: s.update_spectral_params(3, F([leaf]))
    # A moved instance leaves the Vulkan scene unbuilt until its refit: a
    # state of its own, which runs and traces refuse as such.
    UNBUILT = "Vulkan: build the scene before"
    balance = None

def quad(x1):
    v = F([[0, 0, 0], [x1, 0, 0], [x1, CELL, 0], [0, CELL, 0]])
    return v, np.tile(F([0, 0, 1]), (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32)

def lift(z):
    return F([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, z])

def spectra(leaf):
    # ground reflectance, sun, sky, leaf reflectance
    return F([0.3, 1.0, 0.1, leaf])

def scene_in(height, leaf):
    # A ground plane and a half plane above it; the half plane's shadow on
    # the ground moves with its height, so the image shows both.
    s = new_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(spectra(leaf))
    s.add_material(14, 0, scalar_params=[0.0] * 8, surface_id="surface.lambertian")
    s.add_material(14, 3, scalar_params=[0.0] * 8, surface_id="surface.lambertian")
    ground = s.add_mesh(*quad(CELL), 0)
    half = s.add_mesh(*quad(CELL / 2), 1)
    s.add_instance(ground, 0.0, 0.0, 0.0)
    s.add_instance_xform(half, lift(height))
    s.set_emitter(0, F([0.5, 0.0, 0.866]), 1)
    s.set_sky(2)
    s.set_repetitive(1000, CELL, CELL)
    s.set_sensor(0, 8, 8, CELL, CELL, F([1, 0, 0, CELL / 2, 0, 1, 0, CELL / 2, 0, 0, 1, 10, 0, 0, 0, 1]))
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, "0" * 64)
    return s

# Every committed state the changes below pass through, and its image.
images = {simulate(scene_in(h, r)).tobytes() for h in HEIGHTS for r in LEAF}
assert len(images) == 4, "the states must differ in their images"
balances = {balance(scene_in(h, r)) for h in HEIGHTS for r in LEAF} if balance else set()
assert balance is None or len(balances) == 4, "the states must differ in their energy balances"

scene = scene_in(HEIGHTS[0], LEAF[0])
n = 20000
rng = np.random.default_rng(3)
origins = np.column_stack([rng.uniform(0.1, CELL / 2 - 0.1, n), rng.uniform(0.1, CELL - 0.1, n),
                           np.full(n, 5.0)]).astype(F)
directions = np.tile(F([0, 0, -1]), (n, 1))
deadline = time.monotonic() + SECONDS
# A slow build (a sanitizer's) goes on past the deadline until every kind of
# work has had a few turns, within a cap.
cap = deadline + 120
counts = {"traces": 0, "images": 0, "balances": 0, "changes": 0, "unbuilt": 0}

def going():
    now = time.monotonic()
    if now < deadline:
        return True
    few = counts["traces"] < 3 or counts["images"] < 2 or counts["changes"] < 3
    few = few or (balance is not None and counts["balances"] < 3)
    return few and now < cap and not faults
faults = []

def refused_as_unbuilt(exc):
    if UNBUILT is None or not isinstance(exc, RuntimeError) or not str(exc).startswith(UNBUILT):
        return False
    counts["unbuilt"] += 1
    return True

def check_trace():
    hits = scene.trace_closest(origins, directions)
    t = np.unique(hits["t"])
    if not hits["hit"].all() or len(t) != 1 or float(t[0]) not in (5.0 - HEIGHTS[0], 5.0 - HEIGHTS[1]):
        faults.append(f"a batch of hits at {t[:4]}")
    if "reflectance" in hits:
        r = np.unique(hits["reflectance"])
        if len(r) != 1 or r[0] not in (F(LEAF[0]), F(LEAF[1])):
            faults.append(f"a batch of reflectances {r[:4]}")
    counts["traces"] += 1

def check_image():
    if simulate(scene).tobytes() not in images:
        faults.append("an image of no committed state")
    counts["images"] += 1

def check_balance():
    if balance(scene) not in balances:
        faults.append("an energy balance of no committed state")
    counts["balances"] += 1

def change(i):
    scene.update_instance_transform(1, lift(HEIGHTS[(i + 1) % 2]))
    scene.refit_instances()
    set_leaf(scene, LEAF[(i // 2 + 1) % 2])
    if i % 2:
        scene.build()
    else:
        scene.build_reuse_gas()
    counts["changes"] += 1

def loop(work):
    def body():
        i = 0
        while going():
            try:
                work(i) if work is change else work()
            except Exception as exc:
                if not refused_as_unbuilt(exc):
                    faults.append(repr(exc))
                    return
            i += 1
    return threading.Thread(target=body)

threads = [loop(check_trace) for _ in range(3)] + [loop(check_image) for _ in range(2)] + [loop(change)]
if balance is not None:
    threads.append(loop(check_balance))
# A hang shows where every thread waits, then ends the child.
faulthandler.dump_traceback_later(SECONDS + 180, exit=True)
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"counts": counts, "faults": faults[:5]}))
"""


@pytest.mark.parametrize("module", ["cpu", "vulkan"])
def test_traces_images_and_changes_from_six_threads(module, build_dir):
    if module == "vulkan":
        pytest.importorskip("_engine_vk")
        skip_unless_lavapipe()
    env = dict(os.environ, VORN_TEST_SHADER=str(build_dir / "python" / "shaders" / "trace_closest.spv"))
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(SECONDS), module],
                              capture_output=True, text=True, env=env, timeout=SECONDS + 600)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the {module} scene hung under the load")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["faults"] == [], report
    counts = report["counts"]
    print(f"{module}: {SECONDS:g} s, {counts}")
    # Every kind of work got its turn, many times over.
    assert counts["traces"] >= 3 and counts["images"] >= 2 and counts["changes"] >= 3, counts
    assert module != "cpu" or counts["balances"] >= 3, counts
