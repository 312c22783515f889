#pragma once

// Every entry from Python into the module runs inside `guarded`: a C++ exception never
// unwinds into the interpreter.
//
// - PythonError: a Python exception is already set; the entry just returns failure.
// - std::bad_alloc: MemoryError (also when the thread has no memory to be readied for exceptions).
// - Any other exception is an internal fault: it becomes an exception derived from
//   BaseException (not Exception), so that ordinary handlers do not swallow it.
// - An unwind without a C++ exception behind it passes through: a thread that takes the
//   interpreter lock back while the interpreter is finalizing is ended by the interpreter with
//   pthread_exit, whose forced unwind must reach the thread's start. For the same reason the
//   guard is not noexcept; its handlers themselves never throw.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestrix/support/os/threads.hpp"

namespace kestrix::python {

// Thrown after a Python exception has been set.
struct PythonError {};

// An internal fault with its message.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets the Python exception for an internal fault.
void set_internal_fault(std::string_view message) noexcept;

// Sets `type` with a message given as UTF-8 (invalid sequences replaced) and throws PythonError.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Throws PythonError when a Python exception is set, else returns.
inline void throw_if_error_set() {
  if (PyErr_Occurred() != nullptr) throw PythonError{};
}

template <class Result, class Body>
Result guarded_call(Result failure, Body&& body) {
  // A thread whose first C++ exception finds no memory for the C++ library's record of it would
  // end the process: the record is made here, or the call fails at once.
  if (!ready_thread_for_exceptions()) {
    PyErr_NoMemory();
    return failure;
  }
  try {
    return body();
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    set_internal_fault(fault.what());
  } catch (...) {
    // No C++ exception behind it: pthread_exit's forced unwind. (A handler for its own type
    // would bind a reference to no object.)
    if (!std::current_exception()) throw;
    set_internal_fault("unknown internal fault");
  }
  return failure;
}

template <class Body>
PyObject* guarded(Body&& body) {
  return guarded_call<PyObject*>(nullptr, static_cast<Body&&>(body));
}

}  // namespace kestrix::python
