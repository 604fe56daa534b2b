// Ending the process at once, from the main task, once its last line has been
// written. Every other thread stops wherever it is, and nothing runs after
// the call: no atexit handler, no static destructor, no C runtime shutdown
// and, on Windows, no DLL detach notification, TLS or fiber-local callback.
//
// Why not exit() or ExitProcess(): those first stop the other threads at an
// arbitrary point and then run shutdown code on the exiting thread. When a
// stopped thread was itself ending (the input pump after it handed over the
// last record, a console-interrupt thread), it may hold a lock that shutdown
// code takes: the process heap's lock (the C runtime's detach frees its
// per-thread data) or, under Wine, the C library's dynamic-loader lock (the
// thread was loading the unwinder for its own exit). The exit then waits on a
// lock whose owner is gone. Output written before the call stays written: the
// standard streams are unbuffered, each write complete when it returns.
#pragma once

namespace omrel {

// POSIX: _exit. Windows: TerminateProcess on the current process.
[[noreturn]] void exitNow(int status);

}  // namespace omrel
