#include "interpreter_lock.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <utility>

#include "kestrix/support/os/threads.hpp"

namespace kestrix::python {

namespace {

// The state of this thread while one of its blocking waits has the lock released.
KESTRIX_THREAD_STATE PyThreadState* waiting_thread_state = nullptr;

void release_for_wait() {
  waiting_thread_state = release_interpreter_lock();
}

void take_back_after_wait() {
  take_interpreter_lock(std::exchange(waiting_thread_state, nullptr));
}

}  // namespace

PyThreadState* release_interpreter_lock() {
  return PyEval_SaveThread();
}

// AddressSanitizer does not follow pthread_exit's forced unwind, so its marks of the frames the
// unwind leaves would stay on the stack and make its own later work there (in the unwind's cleanups)
// look like an overflow: they are cleared first, as the compiler does before any call that may not
// return.
void take_interpreter_lock(PyThreadState* released) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_handle_no_return();
#endif
  PyEval_RestoreThread(released);
}

const WaitHooks kInterpreterLockReleasedInWaits{release_for_wait, take_back_after_wait};

}  // namespace kestrix::python
