#include "kestrix/support/interrupt.hpp"

#include <gtest/gtest.h>

#include <thread>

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
  ScopedInterruptCheck scope(count_and_answer);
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
  ScopedInterruptCheck scope(count_and_answer);
  EXPECT_FALSE(interrupt_seen());
  EXPECT_EQ(checks, 0);
}

TEST(Interrupt, ScopesNestAndEndWithTheirThread) {
  checks = 0;
  pending = false;
  ScopedInterruptCheck outer(count_and_answer);
  {
    ScopedInterruptCheck inner(always);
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

}  // namespace
}  // namespace kestrix
