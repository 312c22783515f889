#pragma once

// Giving up the interpreter lock while this thread works or waits without Python, as Python's own
// blocking calls do, and taking it back: for the whole of a run (WithoutInterpreterLock) and for
// each blocking wait of a command (kInterpreterLockReleasedInWaits).
//
// When the interpreter is finalizing by the time the lock is taken back, the interpreter ends the
// thread with pthread_exit, whose forced unwind passes through every frame back to the thread's
// start. So nothing here is noexcept, and no frame between a release and the interpreter may hold a
// Python reference: its release would run without the lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kestrix/support/interrupt.hpp"

namespace kestrix::python {

// Releases the lock; gives the thread's state, for take_interpreter_lock.
PyThreadState* release_interpreter_lock();

// Takes the lock back for the thread whose state `released` is. May not return (see above).
void take_interpreter_lock(PyThreadState* released);

// The lock released for the object's lifetime, and taken back also when its scope is left by an
// exception.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() : released_(release_interpreter_lock()) {}
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;
  ~WithoutInterpreterLock() noexcept(false) { take_interpreter_lock(released_); }

 private:
  PyThreadState* released_;
};

// The wait hooks of a command run from Python: each blocking wait releases the lock on entering and
// takes it back on leaving (the thread's state kept meanwhile in a variable of the thread's own).
extern const WaitHooks kInterpreterLockReleasedInWaits;

}  // namespace kestrix::python
