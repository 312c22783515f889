// The helper rule's decisions on machines of the test's own: each machine says what a loop's threads
// and its caller get with helpers and alone, and the loops of a run follow one another on a clock of
// the test's own.

#include "kestrix/core_types/helper_rule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace kestrix {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What one way gets: loops' work rate (processors' worth), the part of a loop's time its caller asks
// for a processor, and the part of that it gets.
struct Way {
  double rate;
  double asked = 1.0;
  double share = 1.0;
};

// A machine: plain and alone, and the part of the time it asks for that the pool's watcher gets.
struct Machine {
  Way plain;
  Way alone;
  double watcher = 1.0;
};

// What a run of loops did under the rule.
struct LoopsRun {
  std::int64_t loops = 0;
  std::int64_t alone = 0;  // loops run on their callers
  // When the rule first ran loops alone, and when it last turned plain, in nanoseconds from the
  // run's start; -1 for never.
  std::int64_t first_alone = -1;
  std::int64_t last_plain = -1;
};

// Runs loops of `loop` wall time each, back to back, for `length` on `machine`, from `now` on.
LoopsRun run_loops(HelperRule& rule, const Machine& machine, std::chrono::nanoseconds loop,
                   std::chrono::nanoseconds length, std::int64_t& now) {
  LoopsRun run;
  const std::int64_t begin = now;
  std::int64_t last_seen = now;  // when the caller last measured a loop
  std::int64_t watched = now;    // when the watcher last told the rule
  bool was_alone = rule.alone();
  for (const std::int64_t end = now + length.count(); now < end; now += loop.count()) {
    const HelperRule::Plan plan = rule.plan();
    ++run.loops;
    run.alone += plan.alone;
    if (plan.alone && run.first_alone < 0) run.first_alone = now - begin;
    if (!plan.alone && was_alone) run.last_plain = now - begin;
    was_alone = plan.alone;
    const Way& way = plan.alone ? machine.alone : machine.plain;
    if (plan.measured) {
      const auto wall = static_cast<double>(loop.count());
      const auto since = static_cast<double>(now - last_seen);
      HelperRule::Reading reading;
      reading.start = now;
      reading.wall = loop.count();
      reading.ran = static_cast<std::int64_t>(way.rate * wall);
      reading.caller_asked = static_cast<std::int64_t>(way.asked * wall);
      reading.caller_known = now > last_seen;
      reading.caller_ran = static_cast<std::int64_t>(way.share * since);
      reading.caller_waited = static_cast<std::int64_t>((1 - way.share) * since);
      reading.caller_since = last_seen;
      last_seen = now;
      rule.record(plan, reading, now + loop.count());
    }
    if (rule.alone() && now - watched >= std::chrono::nanoseconds(milliseconds(100)).count()) {
      const auto over = static_cast<double>(now - watched);
      rule.record_watcher(static_cast<std::int64_t>(machine.watcher * over),
                          static_cast<std::int64_t>((1 - machine.watcher) * over), now);
      watched = now;
    }
  }
  return run;
}

// Small loops beside twice as many busy threads as processors in the caller's session: loops with
// helpers get less than the caller alone, a third of a processor.
constexpr Machine kCrowdedSession{{0.2, 1.0, 0.4}, {0.35, 1.0, 0.35}, 0.35};

// Busy programs each in a session of their own, the system sharing processors between sessions
// first: helpers take their processor time from the caller's, which alone gets nearly a whole one.
constexpr Machine kOwnSessions{{0.6, 1.0, 0.15}, {0.95, 1.0, 0.95}, 0.6};

TEST(HelperRule, LoopsWhoseHelpersGetProcessorsOfTheirOwnNeverRunAlone) {
  struct Case {
    const char* name;
    Machine machine;
  };
  for (const Case& c :
       {Case{"an idle machine", {{6.5}, {1.0}}},
        Case{"busy programs in one other session", {{3.5, 1.0, 0.5}, {0.9}}},
        Case{"busy programs in the caller's session", {{1.1, 1.0, 0.5}, {0.9, 1.0, 0.9}}},
        Case{"helpers that get little, not from the caller", {{0.8, 1.0, 0.45}, {0.5, 1.0, 0.5}}},
        // Twice as many busy threads as this process's, the system sharing per thread.
        Case{"small loops beside busy threads", {{0.9, 1.0, 0.33}, {0.95, 1.0, 0.33}}},
        Case{"small loops on an idle machine", {{0.5}, {1.0}}},
        // Alone, the loop lasts as long as all its rows together.
        Case{"rows that wait", {{0.05, 0.1, 0.2}, {0.007, 0.01, 0.9}}}}) {
    HelperRule rule;
    std::int64_t now = 1;
    const LoopsRun run = run_loops(rule, c.machine, milliseconds(2), seconds(60), now);
    EXPECT_EQ(run.alone, 0) << c.name;
  }
}

TEST(HelperRule, WhereHelpersStarveTheCallerLoopsRunAloneAndAreJudgedAnewEverMoreRarely) {
  for (const Machine& machine : {kOwnSessions, kCrowdedSession}) {
    for (const std::chrono::nanoseconds loop :
         {std::chrono::nanoseconds(microseconds(80)), std::chrono::nanoseconds(milliseconds(2)),
          std::chrono::nanoseconds(milliseconds(10)), std::chrono::nanoseconds(milliseconds(150))}) {
      SCOPED_TRACE(testing::Message() << "share " << machine.plain.share << ", loop " << loop.count());
      HelperRule rule;
      std::int64_t now = 1;
      const LoopsRun start = run_loops(rule, machine, loop, seconds(2), now);
      // Plain for half a second to settle, then judged.
      EXPECT_GE(start.first_alone, std::chrono::nanoseconds(milliseconds(500)).count());
      EXPECT_LE(start.first_alone, std::chrono::nanoseconds(milliseconds(1200)).count());
      // Alone from then on, but for half a second of loops with helpers after 30 s, 60 s, 2 min, 4 min.
      const LoopsRun run = run_loops(rule, machine, loop, std::chrono::minutes(10), now);
      EXPECT_GE(run.alone, run.loops * 99 / 100);
      EXPECT_TRUE(rule.alone());
    }
  }
}

TEST(HelperRule, LoopsThatGetLessAloneThanWithHelpersStayPlainForAWhile) {
  // Helpers that get processors of their own after all, a tenth each, and the caller alone no more.
  const Machine machine{{0.8, 1.0, 0.1}, {0.1, 1.0, 0.1}, 0.1};
  HelperRule rule;
  std::int64_t now = 1;
  const LoopsRun run = run_loops(rule, machine, milliseconds(10), seconds(12), now);
  // Alone after half a second, judged a second and a half later, then plain for ten seconds.
  EXPECT_GT(run.first_alone, 0);
  EXPECT_LE(run.last_plain - run.first_alone, std::chrono::nanoseconds(milliseconds(1600)).count());
  EXPECT_LE(run.alone, run.loops / 5);
  EXPECT_FALSE(rule.alone());
  // Each time it repeats, plain lasts twice as long.
  const LoopsRun longer = run_loops(rule, machine, milliseconds(10), seconds(60), now);
  EXPECT_LE(longer.alone, longer.loops / 10);
}

TEST(HelperRule, LoopsGetHelpersAgainWhenAHelperWouldGetAProcessorOrRowsWait) {
  // The busy programs end: the watcher gets a processor whenever it asks.
  {
    HelperRule rule;
    std::int64_t now = 1;
    run_loops(rule, kOwnSessions, milliseconds(10), seconds(5), now);
    ASSERT_TRUE(rule.alone());
    const Machine freed{{6.5}, {1.0}, 1.0};
    // Within a few seconds: what the watcher got before weighs half as much every half second.
    run_loops(rule, freed, milliseconds(10), seconds(3), now);
    EXPECT_FALSE(rule.alone());
  }
  // A loop's caller waits, and the watcher lets helpers in.
  {
    HelperRule rule;
    std::int64_t now = 1;
    run_loops(rule, kOwnSessions, milliseconds(10), seconds(5), now);
    ASSERT_TRUE(rule.alone());
    rule.record_rescue(now);
    EXPECT_FALSE(rule.alone());
  }
}

TEST(HelperRule, WhereTheSystemDoesNotTellTheCallersShareLoopsStayPlain) {
  HelperRule rule;
  for (std::int64_t now = 1; now < std::chrono::nanoseconds(seconds(10)).count();
       now += std::chrono::nanoseconds(milliseconds(10)).count()) {
    const HelperRule::Plan plan = rule.plan();
    ASSERT_FALSE(plan.alone);
    // Starving loops, as beside busy programs in sessions of their own.
    HelperRule::Reading reading;
    reading.start = now;
    reading.wall = std::chrono::nanoseconds(milliseconds(10)).count();
    reading.ran = reading.wall / 2;
    reading.caller_asked = reading.wall;
    rule.record(plan, reading, now + reading.wall);
  }
}

TEST(HelperRule, AFixedChoiceNeverChangesNorMeasures) {
  for (const bool alone : {false, true}) {
    HelperRule rule(alone ? HelperRule::Choice::kAlwaysAlone : HelperRule::Choice::kAlwaysPlain);
    std::int64_t now = 1;
    const LoopsRun run =
        run_loops(rule, alone ? Machine{{6.5}, {1.0}} : kOwnSessions, milliseconds(1), seconds(2), now);
    EXPECT_EQ(run.alone, alone ? run.loops : 0);
    rule.record_rescue(now);
    EXPECT_EQ(rule.alone(), alone);
    EXPECT_FALSE(rule.plan().measured);
  }
}

}  // namespace
}  // namespace kestrix
