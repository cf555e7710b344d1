#!/usr/bin/env python3
"""Type stubs of the three engine modules, from the modules on sys.path.

    stubgen.py [--out DIR]    write _engine_cpu.pyi, _engine_vk.pyi and _engine_cuda.pyi into DIR
                              (default: stubs/ of this tree)
    stubgen.py --check        compare freshly generated stubs with stubs/ and print the difference

pybind11-stubgen reads the modules' signatures; two things it leaves are mended
here so that the stubs parse and type-check:
- functions defined before the class they take show the C++ class name
  (for example "vorn::embree::EmbreeSceneManager"): it becomes the Python class
  of the same name in that module;
- a parameter without a default after parameters with defaults (valid for a
  pybind11 function, not for a Python signature) gets "= ...": every call the
  module accepts still type-checks.
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = ("_engine_cpu", "_engine_vk", "_engine_cuda")
REGENERATE = "scripts/stubs"

CPP_NAME = re.compile(r"\b(?:[A-Za-z_]\w*::)+([A-Za-z_]\w*)")


def top_level(text):
    """Yields (index, character) of the characters of text outside brackets
    and quotes."""
    depth, quote = 0, None
    for i, ch in enumerate(text):
        if quote:
            if ch == quote and text[i - 1] != "\\":
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0:
            yield i, ch


def split_parameters(text):
    """Splits a parameter list at its top-level commas."""
    cuts = [i for i, ch in top_level(text) if ch == ","]
    parts = [text[a + 1:b] for a, b in zip([-1] + cuts, cuts + [len(text)])]
    return [p.strip() for p in parts if p.strip()]


def has_default(parameter):
    """True when a parameter text has '=' outside brackets and quotes."""
    return any(ch == "=" for _, ch in top_level(parameter))


def mend_signature(line):
    match = re.match(r"^(\s*def \w+\()(.*)(\)( -> .*)?:\s*)$", line)
    if not match:
        return line
    head, params, tail = match.group(1), match.group(2), match.group(3)
    parts = split_parameters(params)
    seen_default = False
    for i, p in enumerate(parts):
        if p == "/":
            continue
        if p.startswith("*"):
            break  # keyword-only parameters may lack defaults
        if has_default(p):
            seen_default = True
        elif seen_default:
            parts[i] = p + " = ..."
    return head + ", ".join(parts) + tail


def mend(text):
    classes = set(re.findall(r"^class (\w+)\b", text, flags=re.M))

    def python_name(m):
        name = m.group(1)
        return name if name in classes else "typing.Any"

    out = []
    for line in text.splitlines():
        if line.lstrip().startswith("def "):
            line = mend_signature(CPP_NAME.sub(python_name, line))
        out.append(line)
    return "\n".join(out) + "\n"


def generate(directory):
    """Writes the mended stubs of the modules into directory."""
    with tempfile.TemporaryDirectory() as raw:
        cmd = [sys.executable, "-m", "pybind11_stubgen", "--print-invalid-expressions-as-is", "-o", raw, *MODULES]
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            raise SystemExit(f"pybind11-stubgen failed (exit {run.returncode})")
        os.makedirs(directory, exist_ok=True)
        for module in MODULES:
            with open(os.path.join(raw, module + ".pyi"), encoding="utf-8") as f:
                text = mend(f.read())
            with open(os.path.join(directory, module + ".pyi"), "w", encoding="utf-8") as f:
                f.write(text)


def check():
    """Returns the unified diff between fresh stubs and the checked-in ones ('' when equal)."""
    with tempfile.TemporaryDirectory() as fresh:
        generate(fresh)
        diff = []
        for module in MODULES:
            name = module + ".pyi"
            kept_path = os.path.join(ROOT, "stubs", name)
            kept = open(kept_path, encoding="utf-8").read().splitlines(True) if os.path.exists(kept_path) else []
            new = open(os.path.join(fresh, name), encoding="utf-8").read().splitlines(True)
            diff += difflib.unified_diff(kept, new, f"stubs/{name} (checked in)", f"{name} (from the built module)")
        return "".join(diff)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(ROOT, "stubs"), help="directory to write the stubs into")
    parser.add_argument("--check", action="store_true", help="compare with stubs/ instead of writing")
    args = parser.parse_args()
    if args.check:
        diff = check()
        if diff:
            sys.stdout.write(diff)
            print(f"\nThe checked-in stubs differ from the built modules: run {REGENERATE} and commit stubs/.")
            raise SystemExit(1)
        return
    generate(args.out)


if __name__ == "__main__":
    main()
