#pragma once

// Whether the worker pool's helpers pay their way, judged from what a loop's threads actually get.
//
// Loops are measured at random, about one every ten milliseconds, each loop alike whatever its
// length: the processor time its threads spend in it over its wall time is its work rate (how many
// processors' worth of work the loop got), and the part of its wall time its caller asked for a
// processor tells whether its rows compute or wait. A caller's share is the part of the time it was
// ready to run that it ran, as the system counts it, since it last measured a loop.
//
// Loops run with helpers (the plain pool) unless, once the pool has run plain for half a second,
// they starve: loops that compute get no more than about one processor in all, and either their
// callers get less than a quarter of the time they ask for, or the callers get no whole processor
// and the loops less than the callers alone would. Then loops run on their callers. So they do beside
// busy programs where the system shares processors between sessions or groups first (Linux's
// autogroups): there a helper's processor time is taken from its caller's, and a helper preempted in
// the middle of a range holds the loop up for a whole time slice. So do small loops where many more
// busy threads share this process's session: each of their threads gets a slice now and then, and
// a loop waits for the slowest. Wherever helpers get processors of their own (other programs in one
// other group, a system sharing per thread, other processes of this engine) loops get more than one
// processor or their callers keep their share, and the pool stays plain; loops whose rows wait ask
// for little.
//
// Running alone, loops turn plain again when the pool's watcher, a worker that wakes now and then
// while loops run alone, gets a processor nearly whenever it asks, over a second (the machine has
// room); when a loop's caller waits and the watcher lets helpers in (rows that wait overlap with
// helpers); when loops alone get less than half of what they got with helpers, a second and a half
// on (helpers had processors after all: loops then stay plain for ten seconds, twice as long each
// time that repeats, up to two minutes); and after half a minute alone, to be judged anew (twice as
// long each time they are judged alone again at once, up to four minutes). Each way settles before
// it is judged: the system takes that long to share its processors anew when threads start or stop
// asking for them. What cannot be read counts as a caller with a whole processor: the plain pool.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kestrix {

class HelperRule {
 public:
  // How a loop about to start runs.
  struct Plan {
    bool alone = false;     // on its caller, helpers coming only when it waits
    bool measured = false;  // its threads' times in it are summed and recorded
  };

  // What a measured loop got, in nanoseconds: how long its threads ran in it, how long its caller
  // asked for a processor in it (ran, or waited ready to run), its wall time and when it started
  // (steady clock); and what its caller got since it last measured a loop (at `caller_since`), where
  // known.
  struct Reading {
    std::int64_t ran = 0;
    std::int64_t caller_asked = 0;
    std::int64_t wall = 0;
    std::int64_t start = 0;
    bool caller_known = false;
    std::int64_t caller_ran = 0;
    std::int64_t caller_waited = 0;
    std::int64_t caller_since = 0;
  };

  // How loops run: by the rule, which starts plain; or always plain, or always alone, measuring
  // nothing (for tests of the pool).
  enum class Choice { kByRule, kAlwaysPlain, kAlwaysAlone };

  explicit HelperRule(Choice choice = Choice::kByRule) noexcept
      : fixed_(choice != Choice::kByRule), alone_(choice == Choice::kAlwaysAlone) {}
  HelperRule(const HelperRule&) = delete;
  HelperRule& operator=(const HelperRule&) = delete;

  // Cheap: an atomic read and a random draw. `now` is the steady clock in nanoseconds.
  Plan plan() noexcept;
  void record(Plan plan, const Reading& reading, std::int64_t now) noexcept;
  // While loops run alone: what the pool's watcher ran and waited for a processor over a while (a
  // tenth of a second, say).
  void record_watcher(std::int64_t ran, std::int64_t waited, std::int64_t now) noexcept;
  // While loops run alone: a loop's caller waited, or made no progress for long, and helpers were
  // let in.
  void record_rescue(std::int64_t now) noexcept;

  // Whether loops run on their callers now.
  bool alone() const noexcept { return alone_.load(std::memory_order_relaxed); }

 private:
  // What the rule's way got since it settled: its loops' times, each loop weighing an eighth less
  // with every later one; and its callers' times, each weighing half as much every tenth of a second.
  struct Gains {
    double ran = 0;
    double asked = 0;
    double wall = 0;
    double caller_ran = 0;
    double caller_waited = 0;
    std::int64_t caller_at = 0;
    void add_loop(const Reading& reading) noexcept;
    void add_caller(const Reading& reading, std::int64_t now) noexcept;
    bool loops_known() const noexcept { return wall > 0; }
    double rate() const noexcept { return loops_known() ? ran / wall : 0; }
    // The part of its loops' time that their callers asked for a processor: under one, rows wait.
    double demand() const noexcept { return loops_known() ? asked / wall : 0; }
    bool share_known() const noexcept { return caller_ran + caller_waited > 0; }
    // Unknown counts as a whole processor.
    double share() const noexcept { return share_known() ? caller_ran / (caller_ran + caller_waited) : 1; }
  };

  void turn(bool alone, std::int64_t now) noexcept;

  bool fixed_ = false;
  std::atomic<bool> alone_{false};
  std::atomic<std::uint32_t> measure_every_{1};

  std::mutex mutex_;              // what follows
  std::int64_t since_ = 0;        // when the rule's way began
  std::int64_t measured_at_ = 0;  // when the last measured loop ended
  double loop_interval_ = 0;      // nanoseconds from one loop's start to the next's, lately
  Gains gains_;
  double plain_rate_ = 0;   // what loops got with helpers when they turned alone
  double watcher_ran_ = 0;  // what the watcher got since loops turned alone
  double watcher_waited_ = 0;
  std::int64_t watcher_at_ = 0;
  std::int64_t plain_until_ = 0;    // loops stay plain until then
  std::int64_t plain_wait_ = 0;     // how long they stay plain after alone lost
  std::int64_t alone_longest_ = 0;  // how long loops run alone before they are judged anew
  bool rechecking_ = false;         // loops turned plain only to be judged anew
};

}  // namespace kestrix
