"""Hashes what the CPU module returns, to check a refactoring changes no result.

As a pytest plugin it wraps every function of `_engine_cpu` and every method of
its classes, and records, per test and per call, a SHA-256 of the result: every
NumPy array (dtype, shape and bytes), every number (its exact bits), every
string, walked through dicts (by key), lists and tuples; for an exception its
type and message (object addresses dropped); reported wall-clock times are
left out. Run the same test files on two builds (one PYTHONPATH each), then
compare:

    PYTHONPATH=scripts:$PYTHONPATH VORN_RESULT_HASHES=/tmp/a.json \\
        python3 -m pytest -p result_hashes tests/python/test_turbid_stages.py
    python3 scripts/result_hashes.py compare /tmp/a.json /tmp/b.json

VORN_RESULT_MODULES names the modules to wrap, comma-separated (default
_engine_cpu; the GPU modules' results are hashed the same way).
VORN_RESULT_IGNORE_KEYS names dict keys to leave out, comma-separated: the
Vulkan results carry the SHA-256 of the shader that made them
(field_program_source_sha256, and the field_program_key made from it),
which any change of that shader changes.

Monte-Carlo runs use fixed seeds, so equal code gives equal hashes. Tests
that create Turbid domains or states draw identifiers from process-wide
counters: run the same selection of tests on both sides. VORN_RESULT_DUMP=DIR
also pickles every result, to see where two differ.
"""

import functools
import hashlib
import json
import os
import re
import struct
import sys

MODULES = os.environ.get("VORN_RESULT_MODULES", "_engine_cpu").split(",")

# Wall-clock times a result reports, which no two runs share.
WALL_CLOCK_KEYS = {"dispatch_seconds", "pipeline_create_jit_seconds"}
IGNORED_KEYS = WALL_CLOCK_KEYS | {
    k.strip() for k in os.environ.get("VORN_RESULT_IGNORE_KEYS", "").split(",") if k.strip()
}

_records = {}  # test id -> list of [function, digest, summary]
_current = ["<collection>"]


def _feed(h, value, counts):
    import numpy as np

    if isinstance(value, np.ndarray):
        counts["arrays"] += 1
        a = np.ascontiguousarray(value)
        h.update(b"A" + a.dtype.str.encode() + repr(a.shape).encode())
        if a.dtype.hasobject:
            for item in a.ravel():
                _feed(h, item, counts)
        else:
            h.update(a.tobytes())
    elif isinstance(value, dict):
        h.update(b"D%d" % len(value))
        for key in sorted(value, key=repr):
            _feed(h, key, counts)
            if key not in IGNORED_KEYS:
                _feed(h, value[key], counts)
    elif isinstance(value, (list, tuple)):
        h.update(b"L%d" % len(value))
        for item in value:
            _feed(h, item, counts)
    elif isinstance(value, (bool, np.bool_)):
        counts["scalars"] += 1
        h.update(b"B1" if value else b"B0")
    elif isinstance(value, (int, np.integer)):
        counts["scalars"] += 1
        h.update(b"I" + str(int(value)).encode())
    elif isinstance(value, (float, np.floating)):
        counts["scalars"] += 1
        h.update(b"F" + struct.pack("<d", float(value)))
    elif isinstance(value, str):
        h.update(b"S" + value.encode())
    elif isinstance(value, bytes):
        h.update(b"Y" + value)
    elif value is None:
        h.update(b"N")
    else:
        # Scene managers and other handles: only their kind is a result.
        h.update(b"O" + type(value).__qualname__.encode())


def _digest(value):
    counts = {"arrays": 0, "scalars": 0}
    h = hashlib.sha256()
    _feed(h, value, counts)
    return h.hexdigest(), counts


def _dump(index, value):
    """Pickles a result under VORN_RESULT_DUMP, to look at one that differs."""
    import pickle

    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", _current[0])[-150:]
    path = os.path.join(os.environ["VORN_RESULT_DUMP"], f"{name}.{index}.pickle")
    try:
        with open(path, "wb") as f:
            pickle.dump(value, f)
    except (pickle.PicklingError, TypeError, AttributeError):
        pass


def _error(exc):
    # Messages that echo the arguments show object addresses.
    return type(exc).__name__, re.sub(r" at 0x[0-9a-f]+", "", str(exc))


def _wrap(name, fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        calls = _records.setdefault(_current[0], [])
        try:
            result = fn(*args, **kwargs)
        except BaseException as exc:
            calls.append([name, _digest(_error(exc))[0], "raised"])
            if os.environ.get("VORN_RESULT_DUMP"):
                _dump(len(calls) - 1, _error(exc))
            raise
        digest, counts = _digest(result)
        calls.append([name, digest, counts])
        if os.environ.get("VORN_RESULT_DUMP"):
            _dump(len(calls) - 1, result)
        return result

    return wrapper


def _instrument():
    import importlib

    for module in (importlib.import_module(m.strip()) for m in MODULES if m.strip()):
        _instrument_module(module)


def _instrument_module(module):
    for name in dir(module):
        obj = getattr(module, name)
        if isinstance(obj, type):
            for attr, member in list(vars(obj).items()):
                if attr.startswith("__") or attr == "_pybind11_conduit_v1_":
                    continue
                if type(member).__name__ == "instancemethod":
                    setattr(obj, attr, _wrap(f"{name}.{attr}", member.__func__))
                elif isinstance(member, staticmethod):
                    setattr(obj, attr, staticmethod(_wrap(f"{name}.{attr}", member.__func__)))
        elif type(obj).__name__ == "builtin_function_or_method":
            setattr(module, name, _wrap(name, obj))


def pytest_configure(config):
    if os.environ.get("VORN_RESULT_HASHES"):
        _instrument()


def pytest_runtest_setup(item):
    _current[0] = item.nodeid


def pytest_runtest_teardown(item):
    _current[0] = "<between tests>"


def pytest_unconfigure(config):
    path = os.environ.get("VORN_RESULT_HASHES")
    if path:
        with open(path, "w") as f:
            json.dump(_records, f, indent=0, sort_keys=True)


def compare(path_a, path_b):
    with open(path_a) as f:
        a = json.load(f)
    with open(path_b) as f:
        b = json.load(f)
    totals = {"calls": 0, "arrays": 0, "scalars": 0, "raised": 0}
    differ = []
    for test in sorted(set(a) & set(b)):
        if [c[0] for c in a[test]] != [c[0] for c in b[test]]:
            differ.append(f"{test}: different call sequences")
            continue
        for i, (ca, cb) in enumerate(zip(a[test], b[test])):
            totals["calls"] += 1
            if ca[2] == "raised":
                totals["raised"] += 1
            else:
                totals["arrays"] += ca[2]["arrays"]
                totals["scalars"] += ca[2]["scalars"]
            if ca[1] != cb[1]:
                differ.append(f"{test} call {i} {ca[0]}")
    only = sorted(set(a) ^ set(b))
    print(f"tests in both: {len(set(a) & set(b))}, only in one: {len(only)}")
    for test in only:
        print("  only in", "first" if test in a else "second", test)
    print(
        f"calls compared: {totals['calls']} ({totals['raised']} raised), "
        f"arrays hashed: {totals['arrays']}, scalars hashed: {totals['scalars']}"
    )
    print(f"differing: {len(differ)}")
    for line in differ:
        print("  ", line)
    return 1 if differ else 0


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "compare":
        sys.exit(__doc__)
    sys.exit(compare(sys.argv[2], sys.argv[3]))
