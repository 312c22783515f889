// The helper rule's decisions on machines of the test's own: each machine says how many processors'
// worth of work a loop does with helpers and alone at each moment (and, where it differs, how much
// processor time it gets for it), and how many of its processors are idle; loops of a fixed amount of
// work follow one another on a clock of the test's own, and the pool's watcher reads the idle
// processors every 50 ms while loops run alone.

#include "kestrix/core_types/helper_rule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrix {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t ns(nanoseconds time) {
  return time.count();
}

// What the machine gives at a moment: loops' processors' worth of work with helpers and alone, and
// its idle processors. Where busy programs each have a session of their own, a caller alone gets its
// share back only as the system forgets its helpers' demand; where rows wait, a loop alone gets
// helpers from the watcher once its caller has waited a while, and the caller sleeps for all but the
// time its threads run. The processor time each way gets is its work unless said.
struct Moment {
  double plain;
  double alone;
  double idle = 0;
  bool forgets = false;
  bool rows_wait = false;
  int running = 0;  // the machine's running tasks (0: not read)
  double plain_ran = 0;
  double alone_ran = 0;
};

// The pool's threads, of which a loop's caller is one.
constexpr double kThreads = 8;
// The rows of each loop, and the loops' site.
constexpr std::uint64_t kRows = 64;
constexpr std::uintptr_t kSite = 1;

// A machine: its moment at each time (nanoseconds from the start).
using Machine = std::function<Moment(std::int64_t)>;

Machine steady(Moment moment) {
  return [moment](std::int64_t) { return moment; };
}

// How the system remembers the demand of a loop's helpers, from 0 (none) to 1 (helpers ran all
// along): it grows while they run and fades while they do not, by the same time constant (beside busy
// programs in sessions of their own, where a session's share follows its threads' demand over each
// processor, averaged over a few tenths of a second). A caller alone gets a fraction of its share
// while the demand is remembered whole, all of it once it is forgotten: most of it a second after a
// long stretch with helpers, nearly all of it right after a short one.
struct HelpersDemand {
  static constexpr double kTimeConstant = 0.3e9;
  double remembered = 0;

  void ran(bool with_helpers, std::int64_t wall) {
    const double kept = std::exp(-static_cast<double>(wall) / kTimeConstant);
    remembered = with_helpers ? 1 - (1 - remembered) * kept : remembered * kept;
  }
  double alone_share(double alone) const { return alone * (1 - 0.7 * remembered); }
};

// What a run of loops did under the rule, in windows of 100 ms.
struct LoopsRun {
  double work = 0;  // processor-nanoseconds of work done
  std::int64_t loops = 0;
  std::int64_t alone = 0;
  std::vector<double> work_in_window;
  std::vector<double> alone_in_window;  // the part of the window's loops that ran alone
};

constexpr nanoseconds kWindow = milliseconds(100);
// How long a loop alone whose caller waits runs before the watcher lets helpers in.
constexpr nanoseconds kRescuedAfter = milliseconds(10);

// Runs loops of `work` (one processor's worth of that many nanoseconds each), back to back, for
// `length` from `now` on. `idle_known` says whether the watcher can read the idle processors, and
// `sleep_known` whether a probe can read how long a loop's caller slept.
struct Loops {
  HelperRule& rule;
  Machine machine;
  nanoseconds work;
  bool idle_known = true;
  bool sleep_known = true;
  std::int64_t now = 1;
  HelpersDemand demand{};
  std::int64_t watched_at = 0;

  LoopsRun loops_for(nanoseconds length) {
    LoopsRun run;
    const std::int64_t begin = now;
    const auto windows = static_cast<std::size_t>(length / kWindow);
    run.work_in_window.assign(windows, 0);
    run.alone_in_window.assign(windows, 0);
    std::vector<double> loops_in_window(windows, 0);
    for (const std::int64_t end = now + ns(length); now < end;) {
      const HelperRule::Plan plan = rule.plan(now);
      const Moment moment = machine(now);
      double rate = plan.alone ? moment.alone : moment.plain;
      if (plan.alone && moment.forgets) rate = demand.alone_share(rate);
      auto wall = static_cast<std::int64_t>(static_cast<double>(ns(work)) / rate);
      if (plan.alone && moment.rows_wait && wall > ns(kRescuedAfter)) {
        // The watcher lets helpers in: the rest of the loop runs as with them.
        const double left = static_cast<double>(ns(work)) - rate * static_cast<double>(ns(kRescuedAfter));
        wall = ns(kRescuedAfter) + static_cast<std::int64_t>(left / moment.plain);
        rule.record_rescue(now + ns(kRescuedAfter));
      }
      ++run.loops;
      run.alone += plan.alone;
      run.work += static_cast<double>(ns(work));
      if (const auto index = static_cast<std::size_t>((now - begin) / ns(kWindow)); index < windows) {
        run.work_in_window[index] += static_cast<double>(ns(work));
        loops_in_window[index] += 1;
        run.alone_in_window[index] += plan.alone;
      }
      // The watcher wakes while loops run alone.
      for (std::int64_t at = std::max(watched_at + ns(milliseconds(50)), now); plan.alone && at < now + wall;
           at += ns(milliseconds(50))) {
        if (idle_known) {
          rule.record_idle(machine(at).idle, at);
          if (machine(at).running > 0) rule.record_running(machine(at).running, at);
        }
        watched_at = at;
      }
      now += wall;
      demand.ran(!plan.alone, wall);
      // Processor time for the work done, and the caller's sleep: its threads share what they get,
      // each ready to run all along unless its rows wait.
      const double ran_per_work = plan.alone ? (moment.alone_ran > 0 ? moment.alone_ran / moment.alone : 1)
                                             : (moment.plain_ran > 0 ? moment.plain_ran / moment.plain : 1);
      const double got = rate * ran_per_work;
      const double asleep =
          moment.rows_wait ? std::clamp(1 - got / (plan.alone ? 1 : kThreads), 0.0, 1.0) : 0;
      HelperRule::Reading reading{static_cast<std::int64_t>(static_cast<double>(ns(work)) * ran_per_work),
                                  wall, kRows, kSite};
      if (plan.probe && sleep_known)
        reading.asleep = static_cast<std::int64_t>(asleep * static_cast<double>(wall));
      rule.record(plan, reading, now);
    }
    for (std::size_t index = 0; index < windows; ++index) {
      if (loops_in_window[index] > 0) run.alone_in_window[index] /= loops_in_window[index];
    }
    return run;
  }
};

// The work one way alone, always, would have done on the machine over the same time.
double work_of_one_way(bool alone, const Machine& machine, nanoseconds work, nanoseconds length,
                       std::int64_t begin) {
  double done = 0;
  for (std::int64_t now = begin, end = begin + ns(length); now < end;) {
    const Moment moment = machine(now);
    now += static_cast<std::int64_t>(static_cast<double>(ns(work)) / (alone ? moment.alone : moment.plain));
    done += static_cast<double>(ns(work));
  }
  return done;
}

// Machines that stay as they are, for loops of 10 ms on 8 processors; a machine that holds only for
// small loops says so.
struct SteadyMachine {
  const char* name;
  Moment moment;
  bool small_loops_only = false;
};

constexpr SteadyMachine kSteadyMachines[] = {
    {"an idle machine", {6.5, 1.0, 7.0}},
    {"busy programs in one other session", {3.5, 0.9}},
    {"busy programs in the caller's session", {1.0, 0.95}},
    // The system shares the processors between sessions first: helpers take the caller's share.
    {"busy programs each in a session of their own", {0.67, 0.8, 0, true}},
    {"many busy threads of the caller's session", {0.2, 0.35}, true},
    {"sixteen processes of this engine at once", {0.5, 0.5}},
    {"eight threads on two processors of eight", {1.8, 1.0, 6.0}},
    // Alone, the loop lasts as long as all its rows together.
    {"rows that sleep", {0.08, 0.01, 7.0, false, true}, true},
};

// Eight busy programs each in a session of their own.
constexpr Moment kOwnSessions{0.67, 0.8, 0, true, false, 9};

constexpr nanoseconds kLoops[] = {microseconds(80), milliseconds(10), milliseconds(150)};

TEST(HelperRule, LoopsGetNearlyWhatTheBetterWayGetsOnASteadyMachine) {
  for (const SteadyMachine& each : kSteadyMachines) {
    for (const nanoseconds work : kLoops) {
      if (each.small_loops_only && work > milliseconds(10)) continue;
      SCOPED_TRACE(testing::Message() << each.name << ", loops of " << work.count() << " ns");
      HelperRule rule;
      Loops run{rule, steady(each.moment), work};
      // Settled after a few seconds; then over a minute.
      run.loops_for(seconds(10));
      const std::int64_t begin = run.now;
      const LoopsRun loops = run.loops_for(seconds(60));
      const double best = std::max(work_of_one_way(false, run.machine, work, seconds(60), begin),
                                   work_of_one_way(true, run.machine, work, seconds(60), begin));
      EXPECT_GE(loops.work, 0.95 * best);
    }
  }
}

// A process's first trial alone comes once its loops have run for two seconds, and finds the better
// way: alone beside busy programs each in a session of their own, plain on an idle machine, and plain
// again half a second in where alone does far less (beside many busy threads of the caller's own
// session, where a caller alone gets a sliver). A process that ends within two seconds does what
// loops with helpers do; one of several seconds, nearly what the better way does.
TEST(HelperRule, AProcesssFirstTrialComesAfterTwoSecondsAndFindsTheBetterWay) {
  const struct {
    const char* name;
    Moment moment;
    bool alone;
    double share;  // of the better way's work over six seconds, at least
  } kPlacements[] = {
      {"busy programs each in a session of their own", kOwnSessions, true, 0.85},
      {"an idle machine", {6.5, 1.0, 7.0}, false, 0.97},
      {"many busy threads of the caller's session", {1.0, 0.14}, false, 0.85},
  };
  for (const auto& placement : kPlacements) {
    for (const nanoseconds work : {nanoseconds(microseconds(80)), nanoseconds(milliseconds(10))}) {
      SCOPED_TRACE(testing::Message() << placement.name << ", loops of " << work.count() << " ns");
      {
        HelperRule rule;
        Loops run{rule, steady(placement.moment), work};
        const LoopsRun first = run.loops_for(milliseconds(1900));
        EXPECT_EQ(first.alone, 0);
        run.loops_for(milliseconds(800));
        EXPECT_EQ(rule.alone(), placement.alone);
        run.loops_for(seconds(3));
        EXPECT_EQ(rule.alone(), placement.alone);
      }
      for (const nanoseconds life : {nanoseconds(milliseconds(300)), nanoseconds(seconds(2))}) {
        HelperRule rule;
        Loops run{rule, steady(placement.moment), work};
        EXPECT_GE(run.loops_for(life).work, 0.99 * work_of_one_way(false, run.machine, work, life, 1));
      }
      HelperRule rule;
      Loops run{rule, steady(placement.moment), work};
      const LoopsRun loops = run.loops_for(seconds(6));
      const double best = std::max(work_of_one_way(false, run.machine, work, seconds(6), 1),
                                   work_of_one_way(true, run.machine, work, seconds(6), 1));
      EXPECT_GE(loops.work, placement.share * best);
    }
  }
}

// Where both ways get the same processor time, the way whose loops do more work with it wins: one
// thread alone does more with a share that eight threads split, where they wake one another and
// wait for stragglers; or less, where its rows would have overlapped.
TEST(HelperRule, OfTwoWaysThatGetTheSameProcessorTimeTheOneThatDoesMoreWorkWins) {
  const struct {
    const char* name;
    Moment moment;
    bool alone;
  } kMachines[] = {
      {"one thread does more", {0.55, 0.85, 0, false, false, 0, 0.85, 0.85}, true},
      {"helpers do more", {0.85, 0.55, 0, false, false, 0, 0.85, 0.85}, false},
  };
  for (const auto& machine : kMachines) {
    SCOPED_TRACE(machine.name);
    HelperRule rule;
    Loops run{rule, steady(machine.moment), milliseconds(10)};
    run.loops_for(seconds(5));
    EXPECT_EQ(rule.alone(), machine.alone);
    const std::int64_t begin = run.now;
    const LoopsRun loops = run.loops_for(seconds(60));
    EXPECT_GE(loops.work,
              0.95 * work_of_one_way(machine.alone, run.machine, milliseconds(10), seconds(60), begin));
  }
}

// Loops whose rows sleep use little processor time with helpers or alone, but their caller sleeps:
// they are never judged starved, and never run alone, on an idle machine or beside busy programs.
// Where the caller's sleep cannot be read, that of sleeping rows cannot be told from a starved
// caller's: no loops run alone there, as in a plain pool.
TEST(HelperRule, LoopsWhoseRowsWaitOrWhoseCallersSleepCannotBeReadNeverRunAlone) {
  const Moment kRowsWaitIdle{0.08, 0.01, 7.0, false, true};
  const Moment kRowsWaitBesideBusyPrograms{0.08, 0.01, 0, true, true, 9};
  const struct {
    const char* name;
    Moment moment;
    bool sleep_known;
  } kCases[] = {
      {"rows that wait on an idle machine", kRowsWaitIdle, true},
      {"rows that wait beside busy programs", kRowsWaitBesideBusyPrograms, true},
      {"rows that wait on an idle machine, sleep unread", kRowsWaitIdle, false},
      {"rows that wait beside busy programs, sleep unread", kRowsWaitBesideBusyPrograms, false},
      {"busy programs each in a session of their own, sleep unread", kOwnSessions, false},
  };
  for (const auto& c : kCases) {
    for (const nanoseconds work : {nanoseconds(microseconds(80)), nanoseconds(milliseconds(10))}) {
      HelperRule rule;
      Loops run{rule, steady(c.moment), work};
      run.sleep_known = c.sleep_known;
      const LoopsRun loops = run.loops_for(seconds(30));
      EXPECT_EQ(loops.alone, 0) << c.name << ", loops of " << work.count() << " ns";
    }
  }
}

// Beside busy programs that stay, loops run alone, and trials with helpers cost little, whether or
// not the machine can be read.
TEST(HelperRule, LoopsRunAloneBesideBusyProgramsThatStay) {
  for (const bool idle_known : {true, false}) {
    for (const nanoseconds work : kLoops) {
      SCOPED_TRACE(testing::Message() << "loops of " << work.count() << " ns, idle known: " << idle_known);
      HelperRule rule;
      Loops run{rule, steady(kOwnSessions), work};
      run.idle_known = idle_known;
      run.loops_for(seconds(6));
      EXPECT_TRUE(rule.alone());
      const std::int64_t begin = run.now;
      const LoopsRun loops = run.loops_for(seconds(120));
      EXPECT_GE(loops.work, 0.97 * work_of_one_way(true, run.machine, work, seconds(120), begin));
    }
  }
}

// Once busy programs leave, loops get helpers back within half a second: whether processors go idle
// or other busy programs stay and keep them all busy. Where the machine cannot be read, within the
// seconds between trials.
TEST(HelperRule, LoopsGetHelpersAgainWithinAFractionOfASecondOnceBusyProgramsLeave) {
  struct Leaving {
    const char* name;
    Moment busy;
    Moment left;
  };
  const Leaving kLeaving[] = {{"the machine goes idle", kOwnSessions, {6.5, 1.0, 7.0, false, false, 1}},
                              // Eight more busy programs, all in one other session, run all along.
                              {"busy programs in one other session stay",
                               {0.67, 0.8, 0, true, false, 17},
                               {3.5, 0.9, 0, false, false, 9}}};
  for (const Leaving& leaving : kLeaving) {
    for (const bool idle_known : {true, false}) {
      for (const nanoseconds work : {nanoseconds(microseconds(80)), nanoseconds(milliseconds(10))}) {
        SCOPED_TRACE(testing::Message() << leaving.name << ", machine read: " << idle_known << ", loops of "
                                        << work.count() << " ns");
        HelperRule rule;
        Loops run{rule, steady(leaving.busy), work};
        run.idle_known = idle_known;
        run.loops_for(seconds(6));
        ASSERT_TRUE(rule.alone());
        run.machine = steady(leaving.left);
        if (!idle_known) {
          run.loops_for(seconds(11));
          EXPECT_FALSE(rule.alone());
          continue;
        }
        const LoopsRun gone = run.loops_for(seconds(2));
        // Plain from the third window of 100 ms on.
        for (std::size_t window = 2; window < gone.alone_in_window.size(); ++window) {
          EXPECT_EQ(gone.alone_in_window[window], 0) << window;
        }
      }
    }
  }
}

// Busy programs that leave while loops are on trial alone, other busy programs staying: the trial
// ends and loops keep their helpers.
TEST(HelperRule, ATrialAloneEndsOnceBusyProgramsLeaveThoughOthersStay) {
  const Moment busy{0.67, 0.8, 0, true, false, 17};
  const Moment left{3.5, 0.9, 0, false, false, 9};
  HelperRule rule;
  Loops run{rule, steady(busy), milliseconds(10)};
  // Within the process's first trial alone, which would win if it ran to its end.
  run.loops_for(milliseconds(2200));
  ASSERT_TRUE(rule.alone());
  run.machine = steady(left);
  const LoopsRun gone = run.loops_for(seconds(3));
  for (std::size_t window = 5; window < gone.alone_in_window.size(); ++window) {
    EXPECT_EQ(gone.alone_in_window[window], 0) << window;
  }
}

// Busy programs each in a session of their own come and go. Loops keep up with the better way over
// the whole, and each stretch in which the busy programs are gone gets nearly what it gets with
// helpers.
TEST(HelperRule, LoopsKeepUpWithTheBetterWayAsBusyProgramsComeAndGo) {
  const Moment busy = kOwnSessions;
  const Moment idle{6.5, 1.0, 7.0};
  for (const nanoseconds period :
       {nanoseconds(seconds(1)), nanoseconds(seconds(5)), nanoseconds(seconds(20))}) {
    SCOPED_TRACE(testing::Message() << "busy and gone for " << period.count() << " ns each");
    HelperRule rule;
    Loops run{rule, [&](std::int64_t now) { return (now - 1) % ns(2 * period) < ns(period) ? busy : idle; },
              milliseconds(10)};
    const nanoseconds length = seconds(120);
    const LoopsRun loops = run.loops_for(length);
    const double plain = work_of_one_way(false, run.machine, milliseconds(10), length, 1);
    const double alone = work_of_one_way(true, run.machine, milliseconds(10), length, 1);
    EXPECT_GE(loops.work, 0.95 * std::max(plain, alone));
    const auto windows_per_stretch = static_cast<std::size_t>(period / kWindow);
    for (std::size_t stretch = 0; (stretch + 1) * windows_per_stretch <= loops.work_in_window.size();
         ++stretch) {
      double got = 0;
      for (std::size_t window = stretch * windows_per_stretch; window < (stretch + 1) * windows_per_stretch;
           ++window) {
        got += loops.work_in_window[window];
      }
      const Moment moment = stretch % 2 == 0 ? busy : idle;
      EXPECT_GE(got, 0.9 * moment.plain * static_cast<double>(ns(period))) << "stretch " << stretch;
    }
  }
}

TEST(HelperRule, ALoopsCallerThatWaitsTurnsLoopsPlainAtOnce) {
  HelperRule rule;
  Loops run{rule, steady(kOwnSessions), milliseconds(10)};
  run.loops_for(seconds(6));
  ASSERT_TRUE(rule.alone());
  rule.record_rescue(run.now);
  EXPECT_FALSE(rule.alone());
  EXPECT_FALSE(rule.plan(run.now).alone);
}

TEST(HelperRule, AFixedChoiceNeverChangesNorMeasures) {
  for (const bool alone : {false, true}) {
    HelperRule rule(alone ? HelperRule::Choice::kAlwaysAlone : HelperRule::Choice::kAlwaysPlain);
    Loops run{rule, steady(alone ? Moment{6.5, 1.0, 7.0} : kOwnSessions), milliseconds(1)};
    const LoopsRun loops = run.loops_for(seconds(5));
    EXPECT_EQ(loops.alone, alone ? loops.loops : 0);
    rule.record_rescue(run.now);
    EXPECT_EQ(rule.alone(), alone);
    EXPECT_FALSE(rule.plan(run.now).measured());
  }
}

}  // namespace
}  // namespace kestrix
