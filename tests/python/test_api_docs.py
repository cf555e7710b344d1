"""Every public callable of the engine modules documents itself: named
parameters, and a NumPy-style docstring with the sections a caller needs."""
import importlib
import re

import numpy as np
import pytest

MODULES = ["_engine_cpu", "_engine_vk", "_engine_cuda"]

UNNAMED = re.compile(r"\barg\d+\b")


def signature_lines(name, doc):
    """The (parameters, result) of each signature line pybind11 wrote for `name`."""
    pattern = re.compile(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> (.+)$")
    return [(m.group(1), m.group(2)) for m in map(pattern.match, (doc or "").splitlines()) if m]


def own_text(name, doc):
    """The docstring without pybind11's signature lines."""
    pattern = re.compile(r"^(?:\d+\. )?" + re.escape(name) + r"\(.*\) -> .+$|^Overloaded function\.$")
    return "\n".join(line for line in (doc or "").splitlines() if not pattern.match(line)).strip()


def takes_parameters(params):
    names = [p.strip() for p in re.split(r",\s*(?![^\[]*\])", params) if p.strip()]
    return any(p not in ("/", "*") and not p.startswith("self:") and not p.startswith("*args")
               for p in names)


def callables(module):
    """(qualified name, short name, docstring) of every function and method the module defines."""
    found = []
    for name, value in sorted(vars(module).items()):
        if type(value).__name__ == "builtin_function_or_method":
            found.append((name, name, value.__doc__))
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in sorted(vars(value).items()):
                if type(member).__name__ == "instancemethod" or attr == "__init__":
                    found.append((f"{name}.{attr}", attr, getattr(value, attr).__doc__))
                elif isinstance(member, property):
                    found.append((f"{name}.{attr}", attr, member.__doc__))
    return found


def problems(qualified, name, doc):
    if (name.startswith("__") and name != "__init__") or name.startswith("_pybind11"):
        return []
    lines = signature_lines(name, doc)
    found = [f"{qualified}: unnamed parameter in {params!r}" for params, _ in lines if UNNAMED.search(params)]
    text = own_text(name, doc)
    if not text:
        return found + [f"{qualified}: no docstring"]
    if name.startswith("_") and name != "__init__":
        return found  # test and debug hooks: one line is enough
    if any(takes_parameters(params) for params, _ in lines) and not re.search(r"^Parameters\n-+$", text, re.M):
        found.append(f"{qualified}: no Parameters section")
    if any(result.strip() != "None" for _, result in lines) and not re.search(r"^Returns\n-+$", text, re.M):
        found.append(f"{qualified}: no Returns section")
    return found


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_is_documented(module_name):
    module = importlib.import_module(module_name)
    entries = callables(module)
    assert len(entries) > 50  # the walk found the classes' methods
    missing = [p for entry in entries for p in problems(*entry)]
    assert not missing, f"{len(missing)} problems:\n" + "\n".join(missing)


TUPLE_PROMISE = re.compile(r"\bReturns? (?:a |the )?(?:\(|tuple\b)")


@pytest.mark.parametrize("module_name", MODULES)
def test_no_docstring_promises_a_tuple_where_the_function_returns_a_dict(module_name):
    module = importlib.import_module(module_name)
    wrong = [qualified for qualified, name, doc in callables(module)
             if any(result.strip() == "dict" for _, result in signature_lines(name, doc))
             and TUPLE_PROMISE.search(own_text(name, doc))]
    assert not wrong


def test_the_fluorescence_state_takes_the_partition_it_documents():
    # absorption_partition holds one share per APAR band of each primitive,
    # band-major like apar; a module's docstring gives the length it takes.
    cpu = importlib.import_module("_engine_cpu")
    s = cpu.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params([0.1])
    s.add_material(14, 0, surface_id="surface.lambertian")
    quad = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]
    s.add_instance(s.add_mesh(np.float32(quad), np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), 0))
    s.build()
    n, apar_bands, sif_bands = 2, 3, 2
    doc = s.set_primitive_fluorescence_state_sided.__doc__
    shape = re.search(r"^absorption_partition : array_like of float32, shape \((.*),\)$", doc, re.M)[1]
    length = eval(shape, {"n_apar_bands": apar_bands, "n_primitives": n})  # noqa: S307 (our own text)
    faces = np.full(sif_bands * n, 1e-3, np.float32)
    apar = np.full(apar_bands * n, 100.0, np.float32)
    yield_ = np.full(n, 0.02, np.float32)
    s.set_primitive_fluorescence_state_sided(faces, faces, sif_bands, apar, apar_bands,
                                             np.full(length, 0.8, np.float32), yield_, 0)
    with pytest.raises(ValueError):  # one value per primitive is too few
        s.set_primitive_fluorescence_state_sided(faces, faces, sif_bands, apar, apar_bands,
                                                 np.full(n, 0.8, np.float32), yield_, 0)


def test_the_walker_sees_what_it_checks():
    # A signature with unnamed parameters, no sections, and a result.
    doc = "f(arg0: int, arg1: str) -> dict\n\nDoes f.\n"
    assert problems("m.f", "f", doc) == ["m.f: unnamed parameter in 'arg0: int, arg1: str'",
                                         "m.f: no Parameters section", "m.f: no Returns section"]
    good = ("f(self: m.C, x: int, /) -> None\n\nDoes f.\n\nParameters\n----------\nx : int\n    Count.\n")
    assert problems("m.C.f", "f", good) == []
    assert problems("m.C.g", "g", "g(self: m.C) -> None\n") == ["m.C.g: no docstring"]
    assert problems("m._h", "_h", "_h(x: int) -> int\n\nFor tests only.\n") == []


# The underscore-named functions a user calls for Turbid canopies and the
# joint solve (the guide's chapter on them), by their CPU names.
USER_FUNCTIONS = ["_build_turbid_domains_embree", "_execute_turbid_radiation_field_embree",
                  "_execute_turbid_static_physiology_embree", "_execute_turbid_energy_balance_embree",
                  "_aggregate_turbid_state_embree", "_build_turbid_thermal_source_embree",
                  "_build_turbid_sif_source_embree", "_execute_joint_thermo_physiology_embree"]
SUFFIXES = {"_engine_cpu": "_embree", "_engine_vk": "_vulkan", "_engine_cuda": "_optix"}


def test_the_guide_calls_no_other_underscore_function():
    import pathlib
    guide = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text()
    called = set(re.findall(r"\b(_[a-z_]+_embree)\(", guide))
    assert called <= set(USER_FUNCTIONS)


@pytest.mark.parametrize("module_name", MODULES)
def test_the_turbid_functions_a_user_calls_are_documented_as_public_ones(module_name):
    module = importlib.import_module(module_name)
    suffix = SUFFIXES[module_name]
    missing = []
    for cpu_name in USER_FUNCTIONS:
        name = cpu_name.replace("_embree", suffix)
        text = own_text(name, getattr(module, name).__doc__)
        for section in ("Parameters", "Returns", "Raises"):
            if not re.search(rf"^{section}\n-+$", text, re.M):
                missing.append(f"{name}: no {section} section")
        if "for tests" in text:
            missing.append(f"{name}: says it is for tests")
        # Every argument the binding takes (the GPU builds' context and
        # program path, the CUDA simulator) has its own entry.
        for params, _ in signature_lines(name, getattr(module, name).__doc__):
            for param in re.split(r",\s*(?![^\[]*\])", params):
                arg = param.split(":")[0].split("=")[0].strip()
                if arg not in ("", "/", "*") and not re.search(rf"^{arg} : ", text, re.M):
                    missing.append(f"{name}: no entry for {arg}")
    assert not missing, "\n".join(missing)


# The helpers that fill the Vulkan microwave tables, which the guide gives as
# the public way to do it.
MICROWAVE_HELPERS = ["_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity", "_evaluate_microwave_trunk",
                     "_evaluate_microwave_trunk_ground"]


@pytest.mark.parametrize("module_name", MODULES)
@pytest.mark.parametrize("name", MICROWAVE_HELPERS)
def test_the_microwave_table_helpers_are_documented_as_public_ones(module_name, name):
    module = importlib.import_module(module_name)
    doc = getattr(module, name).__doc__
    text = own_text(name, doc)
    missing = [f"no {section} section" for section in ("Parameters", "Returns", "Raises")
               if not re.search(rf"^{section}\n-+$", text, re.M)]
    if "for tests" in text:
        missing.append("says it is for tests")
    for params, _ in signature_lines(name, doc):
        for param in re.split(r",\s*(?![^\[]*\])", params):
            arg = param.split(":")[0].split("=")[0].strip()
            if arg not in ("", "/", "*") and not re.search(rf"^(\w+, )*{arg}(, \w+)* : ", text, re.M):
                missing.append(f"no entry for {arg}")
    # Units the caller must give: Hz and K.
    if "Hz" not in text or ("soil" in name and "(K" not in text):
        missing.append("no units")
    assert not missing, "\n".join(missing)
