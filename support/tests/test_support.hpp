#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace kestrix::testing {

// Published SHA-256 test vectors, as the caches write digests: of "abc" and of no bytes at all.
inline const std::string kSha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline const std::string kSha256OfEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-test-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets one environment variable and restores its previous state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Ends the whole test process when the guarded scope outlives its time limit, so a deadlock
// fails the test instead of hanging the suite. Only a hang detector: the limit is far longer than
// any test takes, on a loaded machine and under a sanitizer alike.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(600)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: test still running after %lld s, presumably deadlocked\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Names of the files in `folder` that begin with ".tmp".
inline std::vector<std::string> temp_files_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().native();
    if (name.starts_with(".tmp")) found.push_back(name);
  }
  return found;
}

// Runs `body` in a child process and hands back the text it produced, or nothing when the child
// is still busy after `limit` (it is then killed) or ended without answering (a body that throws
// ends it so). The limit only detects a child that would never end: it is far longer than any
// body takes on a loaded machine. With `address_space`, the child's address space is limited to that many
// bytes, except under the sanitizers, whose shadow memory takes far more.
inline std::optional<std::string> answer_in_child(const std::function<std::string()>& body,
                                                  std::chrono::seconds limit = std::chrono::seconds(300),
                                                  std::optional<std::uint64_t> address_space = std::nullopt) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    address_space.reset();
#endif
    if (address_space) {
      struct rlimit memory {};
      memory.rlim_cur = memory.rlim_max = *address_space;
      ::setrlimit(RLIMIT_AS, &memory);
    }
    try {
      std::string text = body();
      (void)!::write(channel[1], text.data(), text.size());
    } catch (...) {
      ::_exit(1);  // never back into the test program's own code
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{channel[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got <= 0) {
      answered = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
inline void on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Whether the thread `tid` of this process, or the process `pid` (its main thread), sleeps in a
// timed pause: a lock wait does so between two tries of a lock it found held.
inline bool pausing_thread(pid_t tid) {
  return read_text("/proc/self/task/" + std::to_string(tid) + "/wchan") == "hrtimer_nanosleep";
}

inline bool pausing_process(pid_t pid) {
  return read_text("/proc/" + std::to_string(pid) + "/wchan") == "hrtimer_nanosleep";
}

// Whether the work of `future`, on the thread whose id it stores in `tid` first, comes to wait for
// a lock (pauses between tries) rather than to its end.
template <class Future>
bool comes_to_wait(const Future& future, const std::atomic<pid_t>& tid) {
  for (;;) {
    if (future.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return false;
    const pid_t id = tid.load();
    if (id != 0 && pausing_thread(id)) return true;
  }
}

// A field of /proc/self/status in KiB, such as "VmSize", "VmRSS" or "VmHWM" (0 when absent).
inline std::uint64_t process_status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace kestrix::testing
