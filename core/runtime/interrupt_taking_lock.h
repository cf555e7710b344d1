// A look for Ctrl-C from a thread that may have let the interpreter's lock
// go (see host_interpreter.h for the look a run makes with the lock held).
#pragma once

#include "core/runtime/host_interpreter.h"

namespace vorn::runtime {

// As check_interrupt(), also on a thread that has let the interpreter's lock
// go inside a run (a trace piece) and now waits for what another thread
// holds: such a thread takes the lock back for the look. Only for waits in
// which the thread holds nothing that a holder of the interpreter's lock
// may wait for. A thread that never ran the interpreter looks for nothing.
void check_interrupt_taking_lock();
void set_interrupt_check_taking_lock(InterruptCheck check) noexcept;

}  // namespace vorn::runtime
