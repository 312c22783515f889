#pragma once

// Threads of our own, and per-thread state that needs no memory on the thread that uses it.
//
// A library loaded at run time, as this module is, keeps its `thread_local` variables in storage
// that the C library allocates on a thread's first use and ends the process when it cannot; a
// `thread_local` with a destructor also registers it through an allocation that ends the process
// when it fails. So: our thread-local variables are trivial and in the initial-exec model (their
// storage comes with the thread), and what must happen when a thread ends goes through a
// ThreadExitHook.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace kestrix {

// Places a thread-local variable beside the thread's own stack, made with the thread: its first use
// on a thread allocates nothing.
#define KESTRIX_THREAD_STATE [[gnu::tls_model("initial-exec")]] thread_local

// The processors this process may run on.
int available_processors() noexcept;

// The processor time the machine has left idle (or waiting for a disk) since it started, over all its
// processors, as /proc/stat counts it (in ticks of the system's clock, a hundredth of a second as a
// rule); nothing where the system does not tell. A read of some microseconds, made without waiting.
std::optional<std::chrono::nanoseconds> idle_processor_time() noexcept;
// Of a /proc/stat text (or its start), with `ticks_per_second` clock ticks a second: the same, or
// nothing for any other text.
std::optional<std::chrono::nanoseconds> parse_idle_processor_time(std::string_view stat,
                                                                  long ticks_per_second) noexcept;

// How many tasks of the whole machine run or are ready to run now, as /proc/loadavg counts them;
// nothing where the system does not tell. A read of some microseconds, made without waiting.
std::optional<int> running_tasks() noexcept;
// Of a /proc/loadavg text ("0.50 0.40 0.30 9/300 12345"): the same, or nothing for any other text.
std::optional<int> parse_running_tasks(std::string_view loadavg) noexcept;

// How long the calling thread has been ready to run but kept waiting for a processor, as
// /proc/thread-self/schedstat counts it; nothing where the system does not tell. A read of some
// microseconds, made without waiting.
std::optional<std::chrono::nanoseconds> thread_waiting_time() noexcept;
// Of a schedstat text ("<ran> <waited> <slices>", nanoseconds): the time waited, or nothing for any
// other text.
std::optional<std::chrono::nanoseconds> parse_thread_waiting_time(std::string_view schedstat) noexcept;

// The processor time the calling thread has used so far; a clock that runs at least as fast where
// the system cannot tell.
std::chrono::nanoseconds thread_processor_time() noexcept;

// The clock of the calling thread's processor time, which other threads of the process may read
// with processor_time_of while the thread lives; nothing where the system has none.
std::optional<int> this_thread_processor_clock() noexcept;
// The processor time a thread has used, by its clock; nothing where it cannot be read (the thread
// has ended, say).
std::optional<std::chrono::nanoseconds> processor_time_of(int clock) noexcept;

// Gives the calling thread's processor to another thread that is ready to run, if any; returns at
// once otherwise.
void give_processor_away() noexcept;

// The calling thread's id as /proc numbers it (see this_thread_id_in_proc), read once per thread: the
// id thread_waits takes. 0 where /proc does not show the thread.
int this_thread_id() noexcept;

// Whether the thread of this process with id `thread` (see this_thread_id) waits (sleeps on a lock, a file, a
// timer), rather than runs or is ready to: nothing where the system does not tell, or where
// something else stands in place of its file (see proc_files.hpp), or where there is no such thread.
// A read of some microseconds, made without waiting.
std::optional<bool> thread_waits(int thread) noexcept;

// Whether the thread whose /proc/<pid>/task/<id>/stat text (or its start) is `stat` waits, as
// thread_waits tells; nothing for any other text.
std::optional<bool> parse_thread_waits(std::string_view stat) noexcept;

// Sleeps while `word` holds `expected`, until wake_waiting wakes it or, when given, `timeout` has
// passed. It may also return for no reason: the caller looks at `word` again. A word waited on here
// is woken only through wake_waiting (std::atomic's own notification may skip the system's call).
void wait_while_equal(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) noexcept;
void wake_waiting(std::atomic<std::uint32_t>& word, int threads = 1) noexcept;

// A thread's handle, for joining it.
struct NativeThread {
  unsigned long id = 0;
};

// Starts `run(argument)` on a new thread with a stack of `stack_size` bytes; the system's error
// number when the thread cannot be made.
using ThreadStart = std::expected<NativeThread, int> (*)(void* (*run)(void*), void* argument,
                                                         std::size_t stack_size);
std::expected<NativeThread, int> start_thread(void* (*run)(void*), void* argument, std::size_t stack_size);

// Waits for the thread to end.
void join_thread(NativeThread thread) noexcept;
// Lets the thread end without being joined, for one that nothing waits for.
void detach_thread(NativeThread thread) noexcept;

// Readies the calling thread for C++ exceptions: the C++ library keeps a small per-thread record
// for them, made on the thread's first exception (or first question about one), and the C library
// ends the process when it has no memory for it. Making it here, after checking that memory is
// there, keeps that from happening inside a throw. False when memory is short (then nothing is
// made). Cheap after the first call on a thread.
bool ready_thread_for_exceptions() noexcept;

// Registers functions the system calls around a fork of this process: `prepare` in the parent just
// before, `parent` in the parent and `child` in the child just after; any may be null. The child has
// only the thread that forked. False when they cannot be registered.
bool register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// Readies process_barrier for this process; false where the system has none.
bool enable_process_barrier() noexcept;

// A full memory barrier on every running thread of this process at once, as if each ran one where it
// is now (Windows' FlushProcessWriteBuffers), so that a rare writer can pair with frequent readers
// whose own accesses are ordered only against the compiler. Only once enable_process_barrier returned
// true.
void process_barrier() noexcept;

// Calls `release(value)` when a thread that armed the hook ends. For state that must be given back
// when a thread ends, in place of a thread-local object with a destructor (see above).
class ThreadExitHook {
 public:
  explicit ThreadExitHook(void (*release)(void* value)) noexcept;
  ThreadExitHook(const ThreadExitHook&) = delete;
  ThreadExitHook& operator=(const ThreadExitHook&) = delete;

  // Arms the hook on the calling thread for `value` (not null); false when it cannot be armed.
  bool arm(void* value) noexcept;

 private:
  unsigned key_ = 0;
  bool usable_ = false;
};

}  // namespace kestrix
