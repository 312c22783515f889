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

#include "kestrix/support/number_text.hpp"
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

std::optional<std::chrono::nanoseconds> parse_idle_processor_time(std::string_view stat,
                                                                  long ticks_per_second) noexcept {
  // "cpu  <user> <nice> <system> <idle> <iowait> ...": the first line, the machine's processors all
  // together; a processor waiting for a disk is idle as well.
  if (!stat.starts_with("cpu ") || ticks_per_second <= 0) return std::nullopt;
  std::size_t at = 3;
  std::uint64_t idle = 0;
  for (int field = 0; field < 5; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    std::uint64_t value = 0;
    bool digits = false;
    for (; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; ++at) {
      if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(stat[at] - '0');
      digits = true;
    }
    if (!digits || at >= stat.size() || (stat[at] != ' ' && stat[at] != '\n')) return std::nullopt;
    if (field >= 3) idle += value;
  }
  const auto per_tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / ticks_per_second;
  if (per_tick.count() <= 0 || idle > static_cast<std::uint64_t>(INT64_MAX / per_tick.count()))
    return std::nullopt;
  return per_tick * static_cast<std::int64_t>(idle);
}

std::optional<std::chrono::nanoseconds> idle_processor_time() noexcept {
  const std::optional<FileDescriptor> file = open_proc_file("stat");
  if (!file) return std::nullopt;
  // The first line only: ten numbers.
  char buffer[512];
  const std::optional<std::string_view> text = read_proc_file(file->get(), buffer);
  return text ? parse_idle_processor_time(*text, ::sysconf(_SC_CLK_TCK)) : std::nullopt;
}

std::optional<int> parse_running_tasks(std::string_view loadavg) noexcept {
  // Three load averages, then "<running>/<tasks>".
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = loadavg.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const std::size_t slash = loadavg.find('/', at);
  if (slash == std::string_view::npos || at == slash || loadavg[at] < '0' || loadavg[at] > '9')
    return std::nullopt;
  const std::optional<std::int64_t> running = text::read_integer(loadavg.substr(at, slash - at));
  if (!running || *running > INT_MAX) return std::nullopt;
  return static_cast<int>(*running);
}

std::optional<int> running_tasks() noexcept {
  const std::optional<FileDescriptor> file = open_proc_file("loadavg");
  if (!file) return std::nullopt;
  char buffer[128];
  const std::optional<std::string_view> text = read_proc_file(file->get(), buffer);
  return text ? parse_running_tasks(*text) : std::nullopt;
}

std::optional<std::chrono::nanoseconds> parse_thread_waiting_time(std::string_view schedstat) noexcept {
  const std::size_t first_end = schedstat.find(' ');
  if (first_end == std::string_view::npos || first_end == 0) return std::nullopt;
  const std::size_t second_end = schedstat.find_first_of(" \n", first_end + 1);
  if (second_end == std::string_view::npos) return std::nullopt;
  for (const std::string_view field :
       {schedstat.substr(0, first_end), schedstat.substr(first_end + 1, second_end - first_end - 1)}) {
    if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  const std::optional<std::int64_t> waited =
      text::read_integer(schedstat.substr(first_end + 1, second_end - first_end - 1));
  if (!waited || *waited < 0) return std::nullopt;
  return std::chrono::nanoseconds(*waited);
}

std::optional<std::chrono::nanoseconds> thread_waiting_time() noexcept {
  const std::optional<FileDescriptor> file = open_proc_file("thread-self/schedstat");
  if (!file) return std::nullopt;
  char buffer[128];
  const std::optional<std::string_view> text = read_proc_file(file->get(), buffer);
  return text ? parse_thread_waiting_time(*text) : std::nullopt;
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

void detach_thread(NativeThread thread) noexcept {
  pthread_detach(static_cast<pthread_t>(thread.id));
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
