#include "core/binding/interrupts.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "core/runtime/announce.h"
#include "core/runtime/interrupt_taking_lock.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::binding {

void check_python_signals() {
    if (!PyGILState_Check()) return;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

bool python_interrupt_pending() {
    if (!PyGILState_Check()) return false;
    // Taking the flag clears it: set it again, so that the next check runs
    // the handler (which raises KeyboardInterrupt) as if nothing had looked.
    if (PyOS_InterruptOccurred() == 0) return false;
    PyErr_SetInterruptEx(SIGINT);
    return true;
}

namespace {

// check_python_signals() on any thread of the interpreter: one that let the
// lock go takes it back for the look, and the handler's exception leaves
// once the lock is let go again (pybind11 takes it to drop the error).
void check_python_signals_taking_lock() {
    if (PyGILState_Check()) return check_python_signals();
    if (PyGILState_GetThisThreadState() == nullptr) return;  // never ran Python
    const pybind11::gil_scoped_acquire gil;
    check_python_signals();
}

void* release_interpreter_lock() { return PyGILState_Check() ? PyEval_SaveThread() : nullptr; }

void restore_interpreter_lock(void* token) { PyEval_RestoreThread(static_cast<PyThreadState*>(token)); }

bool interpreter_exiting() { return _Py_IsFinalizing() != 0; }

// A warning of the "vorn" logger: seen by default (Python's last-resort
// handler prints it), silenced like any logger, and, unlike a Python warning,
// never turned into an error by a caller's warning filter. While the
// interpreter shuts down its modules may be gone: the line goes to standard
// error as the last-resort handler would print it.
void log_warning(const std::string& message) {
    if (interpreter_exiting()) {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        return;
    }
    const pybind11::gil_scoped_acquire gil;
    pybind11::module_::import("logging").attr("getLogger")("vorn").attr("warning")(message);
}

}  // namespace

void install_runtime_hooks() {
    runtime::set_interrupt_check(&check_python_signals);
    runtime::set_interrupt_check_taking_lock(&check_python_signals_taking_lock);
    runtime::set_interrupt_peek(&python_interrupt_pending);
    runtime::set_host_lock_hooks(&release_interpreter_lock, &restore_interpreter_lock);
    runtime::set_announce_hook(&log_warning);
    runtime::set_host_exiting_hook(&interpreter_exiting);
}

}  // namespace vorn::binding
