#pragma once

// Whether the worker pool's loops get helpers, judged by what each way delivers, both ways, all the
// time.
//
// Loops run one way at a time: plain (the pool's helpers join them) or alone (each on its caller).
// What a way delivers is measured over stretches of its loops: the processor time their threads
// spend in them over their wall time, the processors' worth of work they got. Loops start plain,
// and a stretch of them is measured four times a second. Where loops with helpers get less than one
// processor's worth (more is beyond a loop alone) for a second and a half on end, once loops have
// run for three seconds, a trial runs them alone for two seconds, judged by its second half: a
// caller alone gets back the share that its helpers spread over other processors only as the system
// forgets their demand. Loops stay alone if that half got a tenth more than they got with helpers;
// a trial that loses makes the next wait until its loss is a fiftieth of the time, five seconds at
// least. Alone, a stretch alone and then a trial with helpers come as soon as the machine shows
// that busy programs have left, as the pool's watcher reads it every twentieth of a second: a
// processor's worth of its time gone idle, or two fewer of its tasks running through three readings
// on end than did since the last trial began (others may stay and keep every processor busy); after
// each trial that loses, the next such one waits twice as long as the last, from a tenth of a
// second to ten seconds. A trial comes every ten seconds or more besides, and loops turn plain if
// it got a tenth more. The same signs end a trial alone at once. So loops get helpers back within a
// fraction of a second once busy programs leave, trials cost little where they lose, and a program
// that runs for a second or two never pays for one. A loop on its caller whose caller waits (rows
// that sleep, or wait for one another) gets helpers from the pool's watcher, which turns the pool
// plain at once.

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
    bool measured() const noexcept { return stretch != 0; }
  };

  // What a measured loop got, in nanoseconds: the processor time its threads spent in it, and its
  // wall time.
  struct Reading {
    std::int64_t ran = 0;
    std::int64_t wall = 0;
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

  // What the loops started in a measured stretch got, those started in its later part apart.
  struct Stretch {
    std::uint32_t number = 0;
    bool alone = false;
    std::int64_t began = 0;
    std::int64_t later_from = 0;  // loops started from then on count in `later` too
    double ran = 0;
    double wall = 0;
    double later_ran = 0;
    double later_wall = 0;
    int open_loops = 0;  // started in it and not yet recorded
    double rate() const noexcept { return wall > 0 ? ran / wall : 0; }
    double later_rate() const noexcept { return later_wall > 0 ? later_ran / later_wall : rate(); }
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
  void judge_alone_trial(const Stretch& trial, std::int64_t now) noexcept;
  void judge_plain_trial(const Stretch& before, const Stretch& trial, std::int64_t now) noexcept;
  void end_trial_alone(std::int64_t now) noexcept;
  void forget_running() noexcept;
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
  // With helpers: how many probes on end found loops getting less than alone could, and what they
  // got; when a trial alone may come next, and how long a losing one makes the next wait.
  int starved_probes_ = 0;
  double starved_rate_ = 0;
  std::int64_t alone_trial_at_ = 0;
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
