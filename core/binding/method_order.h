// Puts a class's attributes into a stated order. A module whose methods come
// from several shared binders registers them in its own documented order by
// re-creating them in that order afterwards: the class dict (and so
// `vars(cls)`) lists them as if they had been defined so.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::binding {

// Re-creates the attributes named in `order`, in that order, then every other
// attribute the class defines itself (not the special __x__ ones nor the
// binding library's own), keeping their present order. Every name in `order`
// must be defined on the class: a missing one is a logic error, so a renamed
// method cannot silently fall out of the order.
inline void order_class_attributes(pybind11::handle cls, const std::vector<std::string>& order) {
    namespace py = pybind11;
    // Taken from the class dict, not through attribute lookup, so each
    // descriptor is moved as it is stored.
    const py::object own = cls.attr("__dict__");
    std::vector<std::string> present;
    for (py::handle key : own.attr("keys")()) present.push_back(py::cast<std::string>(key));
    const auto defined = [&](const std::string& name) {
        return std::find(present.begin(), present.end(), name) != present.end();
    };
    std::vector<std::string> sequence;
    for (const std::string& name : order) {
        if (!defined(name)) throw std::logic_error("order_class_attributes: the class has no attribute " + name);
        sequence.push_back(name);
    }
    for (const std::string& name : present) {
        const bool special = name.size() > 4 && name.compare(0, 2, "__") == 0 &&
                             name.compare(name.size() - 2, 2, "__") == 0;
        const bool library = name.compare(0, 9, "_pybind11") == 0;
        if (!special && !library && std::find(order.begin(), order.end(), name) == order.end())
            sequence.push_back(name);
    }
    for (const std::string& name : sequence) {
        py::object value = own[py::str(name)];
        py::delattr(cls, name.c_str());
        py::setattr(cls, name.c_str(), value);
    }
}

}  // namespace vorn::binding
