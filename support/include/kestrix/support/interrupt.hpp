#pragma once

// Stopping a long command when its user asks (Ctrl-C), and giving up what the command's caller
// holds while the command waits, without the lower layers knowing who asks or what is held.
//
// The entry that runs a command (a command line, a load from Python) opens a CommandScope on its
// thread with the command's interrupt check and wait hooks. The code below it calls
// interrupt_requested() where it may wait (network transfers, lock waits, the blocks of a large
// file) and between the items of a long walk, and when it says true stops as for any failure, with
// kInterruptedMessage as its error. Once the check has said true, every later call in the same
// scope says true without asking again, so the whole command unwinds; the entry then asks
// interrupt_seen() to tell an interrupted command from a failed one.
//
// The check is per thread: work on other threads never calls it. None of this is noexcept: the
// check may run interpreter code, and a forced unwind must be able to pass through it.
//
// Where the thread may wait long (a lock another process holds, the network, the disk while a
// large file is read, hashed or copied), the code below marks the wait with a BlockingWait; the
// entry's WaitHooks say what the thread gives up meanwhile (the bindings release the interpreter
// lock, so that other Python threads run and signal handlers get their chance). The check always
// runs outside a wait: during one, interrupt_requested() leaves it for the check and enters it
// again, at most every few milliseconds.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrix {

// The error text of an operation stopped by an interrupt. The entry does not print it.
inline constexpr std::string_view kInterruptedMessage = "Interrupted";

// True when the running command should stop.
using InterruptCheck = bool (*)();

// What the waiting thread does on entering a blocking wait and on leaving it; both or neither.
struct WaitHooks {
  void (*enter)() = nullptr;
  void (*leave)() = nullptr;
};

// The command running on this thread, for both its jobs: makes `check` the thread's interrupt
// check, and `hooks` what its blocking waits do, until the scope ends; an enclosing scope's check
// and hooks come back then.
class CommandScope {
 public:
  explicit CommandScope(InterruptCheck check, WaitHooks hooks = {});
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

  // Whether the check said true in this scope.
  bool interrupted() const { return interrupted_; }

 private:
  friend bool interrupt_requested();
  friend bool interrupt_polled();
  friend class BlockingWait;

  // The check's answer, asked outside any wait.
  bool ask();

  InterruptCheck check_;
  WaitHooks hooks_;
  CommandScope* outer_;
  bool interrupted_ = false;
  bool waiting_ = false;   // between the hooks' enter and leave
  std::size_t steps_ = 0;  // counted by interrupt_polled since it last asked
  std::chrono::steady_clock::time_point last_wait_check_{};
};

// A blocking wait of this thread, for its lifetime: runs the scope's enter hook when made and its
// leave hook when it ends (nothing without a scope, without hooks, or inside another wait). Not
// noexcept: leaving may end the thread with a forced unwind (the interpreter finalizing).
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait() noexcept(false);
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  CommandScope* scope_;  // the scope whose hooks this wait entered; null when none
};

// Asks this thread's check (false without one), out of the wait it is in if any. Cheap enough for
// every loop step that may wait.
bool interrupt_requested();

// For loops of many short steps (walks over flows and steps, the parts of a report): counts one
// step and asks interrupt_requested() once every few thousand of them; between two asks it says
// interrupt_seen(). Cheap enough for every step.
bool interrupt_polled();

// kInterruptedMessage as an error when interrupt_requested() says true; for the steps between the
// items of a long walk.
std::expected<void, std::string> stop_if_interrupted();

// Whether this thread's check has said true in its scope, without asking it again.
bool interrupt_seen();

}  // namespace kestrix
