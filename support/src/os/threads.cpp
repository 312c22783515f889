#include "kestrix/support/os/threads.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <thread>

namespace kestrix {

int available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return count;
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int>(count) : 1;
}

std::chrono::nanoseconds thread_processor_time() noexcept {
  timespec now{};
  // Where the system cannot tell, the monotonic clock, which runs at least as fast: a wait bounded
  // by this time still ends.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void give_processor_away() noexcept {
  sched_yield();
}

std::expected<NativeThread, int> start_thread(void* (*run)(void*), void* argument, std::size_t stack_size) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(error);
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, run, argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(error);
  return NativeThread{thread};
}

void join_thread(NativeThread thread) noexcept {
  pthread_join(static_cast<pthread_t>(thread.id), nullptr);
}

bool ready_thread_for_exceptions() noexcept {
  KESTRIX_THREAD_STATE bool ready = false;
  if (ready) return true;
  // The record is made with malloc on the first question below. The probe is larger than the
  // record and given back just before, so that the record takes its place.
  void* probe = std::malloc(256);
  if (probe == nullptr) return false;
  std::free(probe);
  // Declared pure: without a use of the answer the call would be left out.
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
  ready = true;
  return true;
}

bool register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  return pthread_atfork(prepare, parent, child) == 0;
}

bool enable_process_barrier() noexcept {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void process_barrier() noexcept {
  // Cannot fail once registered; a child made by fork inherits the registration.
  syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

ThreadExitHook::ThreadExitHook(void (*release)(void* value)) noexcept {
  pthread_key_t key{};
  usable_ = pthread_key_create(&key, release) == 0;
  key_ = key;
}

bool ThreadExitHook::arm(void* value) noexcept {
  // The first keys of a process take no memory on any thread; later ones may, and may fail.
  return usable_ && pthread_setspecific(key_, value) == 0;
}

}  // namespace kestrix
