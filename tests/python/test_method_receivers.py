"""Every method of every class of the three modules refuses None as its
receiver with the binding library's TypeError instead of running on a null
object. Each module is walked in a child process, so that a method that
crashes names itself instead of taking the session down."""
import json
import os
import subprocess
import sys

import pytest

MODULES = ["_engine_cpu", "_engine_vk", "_engine_cuda"]

# Calls every method of every class of module argv[1] with None as self and
# the simplest value of each parameter's type (parsed from the signature line
# of the docstring), so that the call fails, if at all, on the receiver.
# Prints one JSON line per method before the call and one with the outcome.
WALK = r'''
import importlib, json, re, sys
import numpy as np

mod = importlib.import_module(sys.argv[1])
skip = set(json.loads(sys.argv[2]))


def split_params(text):
    out, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def sample(kind):
    if "numpy" in kind or "ArrayLike" in kind or "Buffer" in kind:
        return np.zeros(0, np.int32 if "int32" in kind else np.float32)
    if kind.startswith("bool"):
        return False
    if kind.startswith(("typing.SupportsInt", "int")):
        return 0
    if kind.startswith(("typing.SupportsFloat", "float")):
        return 0.0
    if kind.startswith(("str", "os.PathLike")):
        return ""
    if kind.startswith(("collections.abc.Sequence", "list", "collections.abc.Iterable")):
        return []
    if kind.startswith(("collections.abc.Mapping", "dict")):
        return {}
    if kind.startswith(("collections.abc.Callable", "typing.Callable")):
        return lambda *args: None
    return None


def signatures(name, doc):
    for line in (doc or "").splitlines():
        m = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> ", line)
        if m and not m.group(1).startswith("*args"):
            yield split_params(m.group(1))


for cname, cls in sorted(vars(mod).items()):
    if not isinstance(cls, type) or cls.__module__ != mod.__name__:
        continue
    for name, attr in sorted(vars(cls).items()):
        if type(attr).__name__ != "instancemethod":
            continue
        method = getattr(cls, name)
        for i, params in enumerate(signatures(name, method.__doc__)):
            key = f"{cname}.{name}#{i}"
            if key in skip:
                continue
            args = [sample(p.split(":", 1)[1].strip()) for p in params[1:] if ":" in p and "=" not in p]
            print(json.dumps({"call": key}), flush=True)
            try:
                method(None, *args)
                outcome = "returned"
            except TypeError as e:
                refused = "incompatible function arguments" in str(e) or "invalid or missing `self`" in str(e)
                outcome = "refused" if refused else "TypeError: " + str(e)
            except BaseException as e:
                outcome = type(e).__name__ + ": " + str(e)
            print(json.dumps({"done": key, "outcome": outcome}), flush=True)
'''


@pytest.mark.parametrize("module", MODULES)
def test_every_method_refuses_none_as_receiver(module):
    pytest.importorskip(module)
    env = dict(os.environ, PYTHONFAULTHANDLER="0")
    crashed, outcomes = [], {}
    # A crash ends the child; it is recorded and the walk resumes after it.
    for _ in range(40):
        child = subprocess.run([sys.executable, "-c", WALK, module, json.dumps(crashed + list(outcomes))],
                               capture_output=True, text=True, env=env, timeout=300)
        pending = None
        for line in child.stdout.splitlines():
            record = json.loads(line)
            if "call" in record:
                pending = record["call"]
            else:
                outcomes[record["done"]] = record["outcome"]
                pending = None
        if child.returncode == 0:
            break
        assert pending is not None, child.stderr[-2000:]
        crashed.append(pending)
    assert len(outcomes) > 5, child.stderr[-2000:]
    wrong = {k: v for k, v in outcomes.items() if v != "refused"}
    assert not crashed and not wrong, {"crashed": crashed, "not refused": wrong}
