#pragma once

// Stopping a long command when its user asks (Ctrl-C), without the lower layers knowing who asks.
//
// The entry that runs a command installs a check for its thread with ScopedInterruptCheck; the
// code below it calls interrupt_requested() where it may wait (network transfers, lock waits)
// and between files and artifacts, and when it says true stops as for any failure, with
// kInterruptedMessage as its error. Once the check has said true, every later call in the same
// scope says true without asking again, so the whole command unwinds; the entry then asks
// interrupt_seen() to tell an interrupted command from a failed one.
//
// The check is per thread: work on other threads never calls it. None of this is noexcept: the
// check may run interpreter code, and a forced unwind must be able to pass through it.

#include <expected>
#include <string>
#include <string_view>

namespace kestrix {

// The error text of an operation stopped by an interrupt. The entry does not print it.
inline constexpr std::string_view kInterruptedMessage = "Interrupted";

// True when the running command should stop.
using InterruptCheck = bool (*)();

// Makes `check` this thread's interrupt check until the scope ends; an enclosing scope's check
// comes back then.
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(InterruptCheck check);
  ~ScopedInterruptCheck();
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

  // Whether the check said true in this scope.
  bool interrupted() const { return interrupted_; }

 private:
  friend bool interrupt_requested();

  InterruptCheck check_;
  ScopedInterruptCheck* outer_;
  bool interrupted_ = false;
};

// Asks this thread's check (false without one). Cheap enough for every loop step that may wait.
bool interrupt_requested();

// kInterruptedMessage as an error when interrupt_requested() says true; for the steps between
// files and artifacts.
std::expected<void, std::string> stop_if_interrupted();

// Whether this thread's check has said true in its scope, without asking it again.
bool interrupt_seen();

}  // namespace kestrix
