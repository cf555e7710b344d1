"""The first use of a Vulkan pipeline on an empty driver shader cache, where
lavapipe compiles for seconds to minutes: the user hears of it once (a warning
of the "vorn" logger, printed without any logging set up), a run with a
progress callback reports while it waits, and a process that leaves while a
compile still runs ends cleanly.

Each case runs in a child process whose MESA_SHADER_CACHE_DIR is a new empty
directory, so that its compiles are cold whatever the machine's cache holds."""
import os
import subprocess
import sys
import textwrap

import pytest

from lavapipe import skip_unless_lavapipe

SCENE = """
import os, sys, time
import numpy as np
import _engine_vk as m
F, I = np.float32, np.int32

def scene(count=20):
    # Stacked slivers under a sun and a sky, as the interrupt tests build them.
    s = m.VulkanSceneManager(m.VulkanContext(), os.environ["VORN_TEST_SHADER"])
    z = np.repeat(np.arange(count) / count, 3)
    xy = np.tile([[0, 0], [1, 1], [1, 1.001]], (count, 1))
    v = np.column_stack([xy, z]).astype(F)
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.5, 1.0, 0.2]))
    s.add_material(14, 0, [0.0] * 8, 0, "surface.lambertian")
    s.add_mesh(v, np.tile(F([0, 0, 1]), (len(v), 1)), np.arange(3 * count, dtype=I).reshape(count, 3), 0)
    s.add_instance(0, 0.0, 0.0, 0.0)
    s.set_emitter(0, F([0, 0, 1]), 1)
    s.set_sky(2)
    s.set_sensor(0, 16, 16, 0.01, 0.01, F([1, 0, 0, 0.9, 0, 1, 0, 0.1, 0, 0, 1, 2, 0, 0, 0, 1]), 60.0)
    s.build()
    s.set_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, "0" * 64)
    return s

def energy_balance(s):
    return s.run_energy_balance_gpu(0, 300, 800.0, 30.0, 0.0, 0.0, 0.0, 1.0, True)
"""

NOTICE = "compiling Vulkan pipeline {} on first use; it is cached afterwards"


def run_child(body, build_dir, tmp_path, **env):
    skip_unless_lavapipe()
    pytest.importorskip("_engine_vk")
    cache = tmp_path / "mesa-shader-cache"
    cache.mkdir()
    env = dict(os.environ, MESA_SHADER_CACHE_DIR=str(cache),
               VORN_TEST_SHADER=str(build_dir / "python" / "shaders" / "trace_closest.spv"), **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(SCENE) + textwrap.dedent(body)], env=env,
                          capture_output=True, text=True, timeout=1200)


def test_a_long_first_compile_is_announced_once_and_gives_the_numbers_of_a_warm_one(build_dir, tmp_path):
    # Announced after half a second, so that the fastest machine's cold
    # compile still takes longer; a second device (its compile warm from the
    # driver's cache) says nothing more.
    child = run_child("""
        from result_bits import result_bits
        cold = result_bits(energy_balance(scene()))
        print("announced", file=sys.stderr, flush=True)
        warm = result_bits(energy_balance(scene()))
        print("same" if cold == warm else "different")
    """, build_dir, tmp_path, VORN_VULKAN_COMPILE_NOTICE_SECONDS="0.5",
        PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["same"]
    lines = child.stderr.splitlines()
    notice = NOTICE.format("energy_balance_element")
    # Once, while the first run waited, and never again in the process.
    assert lines.count(notice) == 1, child.stderr
    assert lines.index(notice) < lines.index("announced")
    announced = [line for line in lines if line.startswith("compiling Vulkan pipeline ")]
    assert len(announced) == len(set(announced)), child.stderr


def test_a_run_reports_to_its_progress_callback_while_its_pipeline_compiles(build_dir, tmp_path):
    # The callback stops the run at its first report, which must come while
    # the flux pipeline still compiles (before any photon is traced). The
    # process then leaves with that compile still running: the context waits
    # for it as it closes, and the process ends cleanly.
    child = run_child("""
        calls = []
        class Stop(Exception):
            pass
        def progress(done, total, elapsed_ms):
            calls.append((done, total, elapsed_ms))
            raise Stop
        s = scene()
        try:
            s.simulate_flux(2, 2, 3000, 1, progress=progress)
        except Stop:
            pass
        print(calls)
    """, build_dir, tmp_path, VORN_VULKAN_COMPILE_NOTICE_SECONDS="1e9")
    assert child.returncode == 0, child.stderr
    calls = eval(child.stdout)
    assert len(calls) == 1
    done, total, elapsed_ms = calls[0]
    assert (done, total) == (0, 3000)
    assert isinstance(elapsed_ms, float) and elapsed_ms >= 0
    assert "compiling Vulkan pipeline" not in child.stderr


@pytest.mark.parametrize("setting, width", [(None, "128 bits"), ("256", "256 bits")])
def test_lavapipe_runs_128_bit_code_unless_the_user_asks_for_another_width(build_dir, tmp_path, monkeypatch, setting,
                                                                            width):
    # 128-bit code compiles in about half the time of the 256-bit code lavapipe
    # picks on an AVX2 machine; a width the user set is kept.
    if setting is not None and "avx2" not in open("/proc/cpuinfo").read():
        pytest.skip("256-bit vectors need AVX2")
    env = {} if setting is None else {"LP_NATIVE_VECTOR_WIDTH": setting}
    monkeypatch.delenv("LP_NATIVE_VECTOR_WIDTH", raising=False)
    child = run_child("""
        print(m.VulkanContext().device_name())
    """, build_dir, tmp_path, **env)
    assert child.returncode == 0, child.stderr
    assert width in child.stdout, child.stdout


def test_a_run_that_waits_for_the_queue_behind_an_abandoned_compile_answers_ctrl_c(build_dir, tmp_path):
    # A run stopped while its pipeline compiles leaves the compile to finish
    # on its worker; on lavapipe the compile's empty dispatch holds the
    # device's queue until the machine code is made. Another run on the same
    # context, its own pipeline warm, waits for the queue as a run waits for
    # its device: Ctrl-C stops it within the loaded bound of the interrupt
    # tests (the compile keeps a CPU busy). Its next call gives the numbers
    # of the same call before, and the process ends cleanly.
    child = run_child("""
        import signal, subprocess
        from result_bits import result_bits
        signal.signal(signal.SIGINT, signal.default_int_handler)
        s = scene()
        o, d = np.tile(F([0.9, 0.1, 2.0]), (5, 1)), np.tile(F([0.0, 0.0, -1.0]), (5, 1))
        before = result_bits(s.trace_closest(o, d))
        class Stop(Exception):
            pass
        def stop(done, total, elapsed_ms):
            raise Stop
        try:
            s.simulate_flux(2, 2, 3000, 1, progress=stop)
        except Stop:
            pass
        time.sleep(5)  # the flux compile, tens of seconds cold, is in its empty dispatch by now
        # Ctrl-C from another process, a second on: this one keeps the
        # interpreter's lock while it waits.
        press = subprocess.Popen([sys.executable, "-c", "import os, signal, sys, time\\n"
                                  "time.sleep(1)\\nprint(time.monotonic(), flush=True)\\n"
                                  "os.kill(int(sys.argv[1]), signal.SIGINT)\\n", str(os.getpid())],
                                 stdout=subprocess.PIPE, text=True)
        try:
            while True:
                s.trace_closest(o, d)
        except KeyboardInterrupt:
            caught = time.monotonic()
        print(caught - float(press.communicate()[0]))
        print("same" if result_bits(s.trace_closest(o, d)) == before else "different")
    """, build_dir, tmp_path, VORN_VULKAN_COMPILE_NOTICE_SECONDS="1e9",
        PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
    assert child.returncode == 0, child.stderr
    took, verdict = child.stdout.split()
    assert float(took) < 2.0, f"the run waiting for the queue went on for {float(took):.1f} s after SIGINT"
    assert verdict == "same"
