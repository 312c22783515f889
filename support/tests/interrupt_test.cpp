#include "kestrix/support/interrupt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

int checks = 0;
bool pending = false;

bool count_and_answer() {
  ++checks;
  return pending;
}

bool always() {
  return true;
}

TEST(Interrupt, WithoutACheckNothingIsRequested) {
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(interrupt_seen());
}

TEST(Interrupt, AnAnswerOfTrueSticksForTheRestOfTheScope) {
  checks = 0;
  pending = false;
  CommandScope scope(count_and_answer);
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(interrupt_seen());
  pending = true;
  EXPECT_TRUE(interrupt_requested());
  pending = false;  // a handler that ran once is not asked again
  EXPECT_TRUE(interrupt_requested());
  EXPECT_TRUE(interrupt_seen());
  EXPECT_TRUE(scope.interrupted());
  EXPECT_EQ(checks, 2);
}

TEST(Interrupt, InterruptSeenNeverAsksTheCheck) {
  checks = 0;
  pending = true;
  CommandScope scope(count_and_answer);
  EXPECT_FALSE(interrupt_seen());
  EXPECT_EQ(checks, 0);
}

TEST(Interrupt, ScopesNestAndEndWithTheirThread) {
  checks = 0;
  pending = false;
  CommandScope outer(count_and_answer);
  {
    CommandScope inner(always);
    EXPECT_TRUE(interrupt_requested());
    // Another thread has no check of its own.
    bool other_thread = true;
    std::thread([&] { other_thread = interrupt_requested() || interrupt_seen(); }).join();
    EXPECT_FALSE(other_thread);
  }
  EXPECT_FALSE(interrupt_requested());
  EXPECT_FALSE(outer.interrupted());
  EXPECT_EQ(checks, 1);
}

// What the hooks and the check saw, in order: "enter", "leave", "check (in a wait: yes/no)".
std::vector<std::string> events;
bool in_wait = false;

void enter_wait() {
  events.emplace_back("enter");
  in_wait = true;
}

void leave_wait() {
  events.emplace_back("leave");
  in_wait = false;
}

bool record_check() {
  events.push_back(in_wait ? "check in a wait" : "check");
  return pending;
}

TEST(Interrupt, ABlockingWaitRunsTheHooksAndTheCheckRunsOutsideIt) {
  events.clear();
  pending = false;
  CommandScope scope(record_check, {enter_wait, leave_wait});
  EXPECT_FALSE(interrupt_requested());
  {
    BlockingWait waiting;
    {
      BlockingWait inner;  // a wait inside a wait is the outer one
    }
    EXPECT_TRUE(in_wait);
    pending = true;
    EXPECT_TRUE(interrupt_requested());
    EXPECT_TRUE(in_wait);
    EXPECT_TRUE(interrupt_requested());  // said once, never asked again
  }
  EXPECT_FALSE(in_wait);
  EXPECT_EQ(events, (std::vector<std::string>{"check", "enter", "leave", "check", "enter", "leave"}));
}

TEST(Interrupt, DuringAWaitTheCheckIsAskedAtMostEveryFewMilliseconds) {
  events.clear();
  pending = false;
  CommandScope scope(record_check, {enter_wait, leave_wait});
  BlockingWait waiting;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(interrupt_requested());
  const auto intervals = (std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(20);
  const auto checks = std::ranges::count(events, std::string("check"));
  // The first call asks; later ones only once an interval has passed, however fast or slow they ran.
  EXPECT_GE(checks, 1);
  EXPECT_LE(checks, 1 + intervals);
  EXPECT_LT(checks, 1000);
  // A pause of more than an interval: the next call asks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pending = true;
  EXPECT_TRUE(interrupt_requested());
}

TEST(Interrupt, WithoutHooksOrAScopeAWaitDoesNothing) {
  events.clear();
  { BlockingWait waiting; }
  CommandScope scope(record_check);
  {
    BlockingWait waiting;
    pending = false;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(interrupt_requested());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"check", "check", "check"}));
}

TEST(Interrupt, APollAsksOnceEveryFewThousandStepsAndThenSticks) {
  checks = 0;
  pending = false;
  CommandScope scope(count_and_answer);
  for (int i = 0; i < 100'000; ++i) EXPECT_FALSE(interrupt_polled());
  EXPECT_GE(checks, 10);
  EXPECT_LE(checks, 100);
  pending = true;
  int steps = 1;
  while (!interrupt_polled()) ++steps;
  EXPECT_LE(steps, 10'000);
  pending = false;
  EXPECT_TRUE(interrupt_polled());
  EXPECT_TRUE(interrupt_seen());
}

}  // namespace
}  // namespace kestrix
