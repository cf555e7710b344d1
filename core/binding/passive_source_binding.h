// The passive-source contract test function, written once for every module's
// scene class; each module instantiates it with its own scene type.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/binding/names.h"
#include "core/capabilities/execution_record.h"
#include "core/capabilities/passive_source.h"

namespace vorn::binding {

template <class Scene>
void def_passive_source_contract(pybind11::module_& m) {
    namespace py = pybind11;
    // Positional only; the scene is required but not read. None is refused as
    // a missing scene (RuntimeError), any other type as a wrong argument (TypeError).
    const std::string name = backend_name("_test_passive_source_contract");
    m.def(name.c_str(),
          [name](const py::object& scene, int mode, float reflected, float emitted, float sif) {
              // (a reference_cast_error here would only send pybind11 looking for another overload)
              if (scene.is_none()) throw py::cast_error(name + "(): the scene manager must not be None");
              if (!py::isinstance<Scene>(scene)) {
                  throw py::type_error(name + "(): the first argument must be the module's scene manager");
              }
              const PassiveSourceMode source = parse_passive_source_mode(mode);
              const float radiance = passive_source_radiance(source, reflected, emitted, sif);
              const BackendTraits& backend = module_backend();
              py::dict d;
              d["backend"] = backend_identity_name(static_cast<std::uint8_t>(backend.identity));
              d["workflow"] = "passive_source_evaluation";
              d["executor"] = std::string(backend.word) + ".cpp.passive_source_contract";
              d["native"] = true;
              d["source_mode"] = passive_source_mode_name(source);
              d["radiance"] = py::float_(radiance);
              return d;
          },
          "Compose a passive source as the transport does; for tests.", py::arg("scene").none(true), py::arg("mode"),
          py::arg("reflected"), py::arg("emitted"), py::arg("sif"),
          py::pos_only());
}

}  // namespace vorn::binding
