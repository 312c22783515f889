#pragma once

// A test that needs a process in which the library has kept nothing yet (a descriptor opened once
// for the process, a pool), or that changes its process for good (its mount namespace), runs again
// alone in a fresh run of this test program, where in_fresh_run() is true; its own run reports how
// the fresh one ended.
//
//   TEST(Suite, Name) {
//     if (!in_fresh_run()) return run_in_fresh_run();
//     ...  // the test itself
//   }

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::testing {

inline constexpr char kFreshRunVariable[] = "KESTRIX_TEST_FRESH_RUN";
inline constexpr int kFreshRunSkipped = 77;

inline bool in_fresh_run() {
  return std::getenv(kFreshRunVariable) != nullptr;
}

// In a fresh run: ends it as skipped, for `why`.
[[noreturn]] inline void skip_fresh_run(const std::string& why) {
  std::printf("%s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(kFreshRunSkipped);
}

// Runs the current test in a fresh run of this program and waits for it to end, however long that
// takes (a run that hangs is the test runner's to end): the run's failure, with its output, is this
// test's, and so is its skip.
inline void run_in_fresh_run() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::string filter = "--gtest_filter=" + name;
  std::string marker = std::string(kFreshRunVariable) + "=1";
  char program[] = "/proc/self/exe";
  char* arguments[] = {program, filter.data(), nullptr};
  // Made before the fork: the child of a process with threads may only make system calls. No
  // setting of the test framework's own (a shard of the tests) may keep the one test from running.
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("GTEST_")) environment.push_back(*variable);
  }
  environment.push_back(marker.data());
  environment.push_back(nullptr);
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(output[0]);
    ::close(output[1]);
    FAIL() << "no fresh run: " << std::strerror(errno);
  }
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::execve(program, arguments, environment.data());
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(output[0], buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(output[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kFreshRunSkipped) {
    // The reason, the run's last line.
    while (text.ends_with('\n')) text.pop_back();
    GTEST_SKIP() << text.substr(text.rfind('\n') + 1);
  }
  // A run of no test at all passes too: the test's own line shows it ran.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              text.find("[       OK ] " + name) != std::string::npos)
      << "the fresh run ended with status " << status << ":\n"
      << text;
}

}  // namespace kestrix::testing
