#pragma once

// Whether the worker pool's loops get helpers, judged by the work each way's loops do.
//
// Loops run one way at a time: plain (the pool's helpers join them) or alone (each on its caller).
// What a way does is the rows its loops finish per second of their wall time, loop site by loop site
// (the same body over as many rows), compared where both ways ran the same loops: processor time is
// not work, for one thread may do more with a share than eight that wake one another and wait for
// stragglers. Loops start plain, and from half a second after a process's first loop, when its
// helpers have all started and the system has weighed them, a stretch of them (a probe) is measured
// four times a second. A probe finds loops starved where they got less than one processor's worth of
// time (more is beyond a loop alone) and their caller slept less than half of their time, not
// counting its waits for helpers' last ranges: a caller whose rows sleep or wait for one another
// sleeps in them, so such loops are never starved, nor are loops whose caller's sleep cannot be read
// (where /proc is not the process's own): loops then run with helpers, as in a plain pool.
//
// A trial alone lasts two seconds and is judged by the loops started in its second half, since a
// caller alone gets back the share its helpers spread over other processors only as the system
// forgets their demand: loops stay alone where those did a tenth more work than the starved probes.
// Half a second in, it ends where the loops started after its first quarter second did less than a
// third of that work. A process's first trial comes once its loops have run for two seconds and two
// probes on end found them starved: while the system forgets, a trial does less than loops with
// helpers, which a process that ends sooner would never win back. Later, starved probes a second and
// a half on end start one, and one that loses makes the next wait until its loss is a fiftieth of
// the time, five seconds at least.
//
// Alone, a stretch alone and then a trial with helpers come as soon as the machine shows that busy
// programs have left, as the pool's watcher reads it every twentieth of a second: a processor's worth
// of its time gone idle, or two fewer of its tasks running through three readings on end than did
// since the last trial began; after each trial that loses, the next such one waits twice as long as
// the last, from a tenth of a second to ten seconds. A trial comes every ten seconds or more besides,
// and loops turn plain if it did a tenth more work. The same signs end a trial alone at once. Where
// two stretches share no loop site, their processors' worth is all there is to go by. A loop on its
// caller whose caller waits gets helpers from the pool's watcher, which turns the pool plain at once.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestrix {

class HelperRule {
 public:
  // How a loop about to start runs: on its caller or with helpers, and in which measured stretch
  // (0: none, its times are not summed).
  struct Plan {
    bool alone = false;
    std::uint32_t stretch = 0;
    bool probe = false;  // the caller's sleep is read too
    bool measured() const noexcept { return stretch != 0; }
  };

  // What a measured loop got, in nanoseconds: the processor time its threads spent in it, its wall
  // time, and in a probe how long its caller slept, neither running nor ready to run, other than
  // waiting for its helpers' last ranges (-1: not read); and the rows it finished, at its site (its
  // body's code; 0 for none).
  struct Reading {
    std::int64_t ran = 0;
    std::int64_t wall = 0;
    std::uint64_t rows = 0;
    std::uintptr_t site = 0;
    std::int64_t asleep = -1;
  };

  // How loops run: by the rule, which starts plain; or always plain, or always alone, measuring
  // nothing (for tests of the pool).
  enum class Choice { kByRule, kAlwaysPlain, kAlwaysAlone };

  explicit HelperRule(Choice choice = Choice::kByRule) noexcept
      : fixed_(choice != Choice::kByRule), state_(choice == Choice::kAlwaysAlone ? 1u : 0u) {
    if (fixed_) change_at_.store(kNever, std::memory_order_relaxed);
  }
  HelperRule(const HelperRule&) = delete;
  HelperRule& operator=(const HelperRule&) = delete;

  // `now` is the steady clock in nanoseconds. Cheap but where a stretch begins or ends, or in a
  // measured stretch: two atomic reads.
  Plan plan(std::int64_t now) noexcept;
  void record(Plan plan, const Reading& reading, std::int64_t now) noexcept;
  // A loop's caller waited, or made no progress for long, and helpers were let in.
  void record_rescue(std::int64_t now) noexcept;
  // While loops run alone: how many processors' worth of the machine's time went idle lately.
  void record_idle(double processors, std::int64_t now) noexcept;
  // While loops run alone, on trial or not: how many tasks of the machine run or are ready to run now.
  void record_running(int tasks, std::int64_t now) noexcept;

  // Whether loops that start now run on their callers.
  bool alone() const noexcept { return (state_.load(std::memory_order_relaxed) & 1) != 0; }

 private:
  static constexpr std::int64_t kNever = INT64_MAX;

  // The rows loops finished and their wall time, by site and rows per loop, for the first sites met.
  struct Work {
    struct Site {
      std::uintptr_t site = 0;
      std::uint64_t rows_per_loop = 0;
      double rows = 0;
      double wall = 0;
    };
    static constexpr int kSites = 8;
    Site sites[kSites];
    int size = 0;
    void add(const Reading& reading) noexcept;
    void add(const Site& more) noexcept;
  };
  // How many times the rows per second of `way` those of `other` are, over the sites both measured
  // (their ratios' geometric mean, weighted by `way`'s time at each); nothing where they share none.
  static std::optional<double> work_ratio(const Work& way, const Work& other) noexcept;

  // What a set of loops got and did.
  struct Tally {
    double ran = 0;
    double wall = 0;
    Work work;
    void add(const Reading& reading) noexcept;
    void add(const Tally& more) noexcept;
    double rate() const noexcept { return wall > 0 ? ran / wall : 0; }
  };
  // How many times the work of `way` that of `other` is: by their rows where they share a site, by
  // the processors' worth they got otherwise.
  static double gain(const Tally& way, const Tally& other) noexcept;
  // What the loops started in a measured stretch got; those started once the system has weighed a
  // trial's turn (`settled`) and in its second half (`later`) apart.
  struct Stretch {
    std::uint32_t number = 0;
    bool alone = false;
    std::int64_t began = 0;
    std::int64_t settled_from = 0;
    std::int64_t later_from = 0;
    Tally whole;
    Tally settled;
    Tally later;
    double asleep = 0;  // the callers' sleep, where read, over their loops' wall time
    double asleep_wall = 0;
    bool asleep_unread = false;  // a probe's loop whose caller's sleep could not be read
    int open_loops = 0;          // started in it and not yet recorded
  };
  // What is measured now: nothing; a stretch of plain loops (a probe); a trial alone; or, while
  // alone, a stretch alone and then a trial with helpers.
  enum class Phase { kSteady, kProbe, kAloneTrial, kAloneBeforeTrial, kPlainTrial, kJudging };

  void advance(std::int64_t now) noexcept;
  void begin_stretch(Phase phase, bool alone, std::int64_t length, std::int64_t now) noexcept;
  void end_stretches(std::int64_t now) noexcept;
  bool stretches_done() const noexcept;
  void judge(std::int64_t now) noexcept;
  void judge_probe(const Stretch& probe, std::int64_t now) noexcept;
  bool starved(const Stretch& probe) const noexcept;
  void judge_alone_trial(const Stretch& trial, std::int64_t now) noexcept;
  void judge_plain_trial(const Stretch& before, const Stretch& trial, std::int64_t now) noexcept;
  void end_trial_alone(std::int64_t now) noexcept;
  void forget_running() noexcept;
  void forget_starved() noexcept;
  void turn(bool alone, std::int64_t now) noexcept;
  void wait_until(std::int64_t at) noexcept;
  void set_state(bool alone, std::uint32_t stretch) noexcept;
  Stretch* find(std::uint32_t number) noexcept;

  bool fixed_ = false;
  // How loops that start now run: bit 0 alone, the rest the measured stretch they belong to (0 none).
  std::atomic<std::uint32_t> state_{0};
  // When the next stretch begins or ends: loops starting then take the mutex.
  std::atomic<std::int64_t> change_at_{0};

  std::mutex mutex_;        // what follows
  bool way_alone_ = false;  // how loops run but for trials
  Phase phase_ = Phase::kSteady;
  Phase judged_ = Phase::kSteady;  // what the stretches being judged were
  Stretch stretches_[2];           // the stretches measured now: one, or a stretch alone and a trial
  int stretch_count_ = 0;
  std::uint32_t stretches_begun_ = 0;
  std::int64_t first_loop_at_ = 0;  // when the rule saw its first loop
  // With helpers: how many probes on end found loops starved, and what their loops got and did;
  // when a trial alone may come next; whether one has come yet.
  int starved_probes_ = 0;
  Tally starved_;
  std::int64_t alone_trial_at_ = 0;
  bool tried_alone_ = false;
  // Alone: when a trial with helpers may come next, when one must come, and how long the next
  // waits after a trial that loses.
  std::int64_t plain_trial_at_ = 0;
  std::int64_t plain_trial_due_ = 0;
  std::int64_t plain_trial_wait_ = 0;
  std::int64_t plain_trial_due_wait_ = 0;
  // Alone: the machine's running tasks in the last readings, how many of them there are (up to all),
  // which comes next, and the most tasks that ran through all of them since a trial last began.
  static constexpr int kRunningReadings = 3;
  int running_[kRunningReadings] = {};
  int running_count_ = 0;
  int running_next_ = 0;
  int most_steady_running_ = 0;
};

}  // namespace kestrix
