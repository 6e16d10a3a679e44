// Ctrl+C held back while work runs that must not be cut short.
#pragma once

#include <functional>

#include "py/ref.hpp"

namespace zelvara_py {

// Whether this is the interpreter's main thread, the only one that runs signal
// handlers; the caller holds the lock. Runs no Python code.
bool on_main_thread();

// Runs `body` (true on success, false with the error set) with Ctrl+C held, the
// lock held throughout. A KeyboardInterrupt raised at an arbitrary point of an
// import leaves modules half made for the rest of the process. While held, a
// SIGINT is only recorded; afterwards the handler it would have run (Python's,
// raising KeyboardInterrupt, or the program's own) is put back and runs here.
// Returns false with the error set when `body` failed or that handler raised;
// the handler's exception then wins, so a Ctrl+C is never lost. Off the main
// thread, within another hold, or while SIGINT has no Python handler, `body`
// just runs.
bool with_interrupts_held(const std::function<bool()>& body);

}  // namespace zelvara_py
