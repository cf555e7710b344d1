#include "core/binding/interrupts.h"

namespace vorn::binding {

void check_python_signals() {
    if (!PyGILState_Check()) return;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace vorn::binding
