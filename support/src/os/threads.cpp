#include "kestrix/support/os/threads.hpp"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

#include "kestrix/support/os/proc_files.hpp"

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

std::optional<int> this_thread_processor_clock() noexcept {
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return std::nullopt;
  return static_cast<int>(clock);
}

std::optional<std::chrono::nanoseconds> processor_time_of(int clock) noexcept {
  timespec now{};
  if (clock_gettime(static_cast<clockid_t>(clock), &now) != 0) return std::nullopt;
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void give_processor_away() noexcept {
  sched_yield();
}

std::optional<bool> parse_thread_waits(std::string_view stat) noexcept {
  // "<id> (<name>) <state> ...": the state follows the last ')' (a name may hold one). R runs or is
  // ready; S, D and the rest wait or have stopped.
  const std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) return std::nullopt;
  return stat[close_paren + 2] != 'R';
}

namespace {

KESTRIX_THREAD_STATE int t_thread_id = 0;
std::atomic<bool> g_thread_id_forgotten_over_forks{false};

// A child's forking thread has an id of its own.
void forget_thread_id() {
  t_thread_id = 0;
}

}  // namespace

int this_thread_id() noexcept {
  if (t_thread_id != 0) return t_thread_id;
  // Not known now (no descriptor free, say): asked again next time.
  const int id = this_thread_id_in_proc().value_or(0);
  if (id == 0) return 0;
  if (!g_thread_id_forgotten_over_forks.exchange(true, std::memory_order_relaxed) &&
      !register_fork_handlers(nullptr, nullptr, forget_thread_id)) {
    // Not kept, then: read each time until a handler is registered.
    g_thread_id_forgotten_over_forks.store(false, std::memory_order_relaxed);
    return id;
  }
  t_thread_id = id;
  return id;
}

std::optional<RunAndWait> parse_run_and_wait(std::string_view schedstat) noexcept {
  // "<ran> <waited> <time slices>", in nanoseconds.
  std::int64_t fields[2] = {0, 0};
  std::size_t at = 0;
  for (std::int64_t& field : fields) {
    bool digits = false;
    for (; at < schedstat.size() && schedstat[at] >= '0' && schedstat[at] <= '9'; ++at) {
      if (field > (INT64_MAX - 9) / 10) return std::nullopt;
      field = field * 10 + (schedstat[at] - '0');
      digits = true;
    }
    if (!digits || at >= schedstat.size() || (schedstat[at] != ' ' && schedstat[at] != '\n'))
      return std::nullopt;
    ++at;
  }
  return RunAndWait{std::chrono::nanoseconds(fields[0]), std::chrono::nanoseconds(fields[1])};
}

std::optional<RunAndWait> this_thread_run_and_wait() noexcept {
  const std::optional<FileDescriptor> file = open_proc_file("thread-self/schedstat");
  if (!file) return std::nullopt;
  char buffer[128];
  const std::optional<std::string_view> text = read_proc_file(file->get(), buffer);
  std::optional<RunAndWait> times = text ? parse_run_and_wait(*text) : std::nullopt;
  // The file's run time is the system's as of its last tick or switch, milliseconds old for a
  // running thread; its waiting time is whole for one that runs. The thread's clock is exact.
  if (times) times->ran = thread_processor_time();
  return times;
}

std::optional<bool> thread_waits(int thread) noexcept {
  if (thread <= 0) return std::nullopt;
  // Beneath this process's own folder: a thread of another process is never read.
  char name[64];
  std::snprintf(name, sizeof name, "self/task/%d/stat", thread);
  const std::optional<FileDescriptor> file = open_proc_file(name);
  if (!file) return std::nullopt;
  char buffer[256];
  const std::optional<std::string_view> text = read_proc_file(file->get(), buffer);
  return text ? parse_thread_waits(*text) : std::nullopt;
}

// The system's wait on a word takes its address as a plain 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void wait_while_equal(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::optional<std::chrono::nanoseconds> timeout) noexcept {
  timespec relative{};
  if (timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    relative.tv_sec = static_cast<time_t>(seconds.count());
    relative.tv_nsec = static_cast<long>((*timeout - seconds).count());
  }
  // A changed word, a signal and the end of the timeout all return alike: the caller looks again.
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          timeout ? &relative : nullptr, nullptr, 0);
}

void wake_waiting(std::atomic<std::uint32_t>& word, int threads) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr,
          0);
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
