"""Running a call on a chosen set of CPUs, for thread-count independence tests
(the CPU runs size their worker pools from the process's affinity mask)."""
import os


def run_on_cpus(cpus, fn):
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, before)
