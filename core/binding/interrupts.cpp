#include "core/binding/interrupts.h"

#include "core/runtime/host_interpreter.h"

namespace vorn::binding {

void check_python_signals() {
    if (!PyGILState_Check()) return;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

namespace {

void* release_interpreter_lock() { return PyGILState_Check() ? PyEval_SaveThread() : nullptr; }

void restore_interpreter_lock(void* token) { PyEval_RestoreThread(static_cast<PyThreadState*>(token)); }

}  // namespace

void install_runtime_hooks() {
    runtime::set_interrupt_check(&check_python_signals);
    runtime::set_host_lock_hooks(&release_interpreter_lock, &restore_interpreter_lock);
}

}  // namespace vorn::binding
