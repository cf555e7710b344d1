// Methods bound straight from member function pointers receive self as a
// pointer, and pybind11 converts None to a null pointer for a method without
// named arguments, so such a method would run on no object at all. Bound
// through by_reference, the method takes self by reference and None is refused
// with TypeError, as by every other method.
#pragma once

#include <utility>

namespace vorn::binding {

template <class R, class C, class... A>
auto by_reference(R (C::*method)(A...)) {
    return [method](C& self, A... args) -> R { return (self.*method)(std::forward<A>(args)...); };
}

template <class R, class C, class... A>
auto by_reference(R (C::*method)(A...) const) {
    return [method](const C& self, A... args) -> R { return (self.*method)(std::forward<A>(args)...); };
}

}  // namespace vorn::binding
