#include "kestrix/core_types/helper_rule.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace kestrix {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t ns(nanoseconds time) noexcept {
  return time.count();
}

// With helpers, a stretch of loops is measured this long, this often: a few of the system's time
// slices, at least one loop however long. The first comes this long after the first loop: earlier,
// helpers are a few milliseconds old, and the system gives new threads a full share until it has
// weighed them.
constexpr nanoseconds kProbe = milliseconds(10);
constexpr nanoseconds kProbeEvery = milliseconds(250);
constexpr nanoseconds kFirstProbe = milliseconds(500);
// Loops that get this many processors' worth with helpers would get less alone, which is one at most.
constexpr double kMoreThanAlone = 1.2;
// Loops whose caller slept for this part of their time or more, not counting its waits for helpers'
// last ranges, are not starved: their rows sleep or wait for one another.
constexpr double kStarvedAsleep = 0.5;
// After a process's first trial, a trial alone comes only after probes found loops starved this many
// times on end: busy programs that come and go as often never pay for one.
constexpr int kStarvedProbes = 6;
// A trial alone lasts this long and is judged by what loops started in its later half did: a caller
// alone gets its share back only as the system forgets its helpers' demand, within a second or so of
// a long stretch with helpers.
constexpr nanoseconds kAloneTrial = seconds(2);
// Half a second in, a trial ends where the loops started after its first quarter second, when the
// system has weighed the turn, did less than a third of the work of loops with helpers (beside many
// busy threads of the caller's own session, a caller alone gets a sliver of what its threads got).
constexpr nanoseconds kTrialSettled = milliseconds(250);
constexpr nanoseconds kTrialLook = milliseconds(500);
constexpr double kLoses = 1.0 / 3;
// A process's first trial comes once its loops have run this long, where this many probes on end
// found them starved: while the system forgets the helpers' demand, a trial does less than loops with
// helpers (half a second at two thirds of their work, beside busy programs in sessions of their own),
// which a process that ends sooner would never win back.
constexpr nanoseconds kFirstTrial = seconds(2);
constexpr int kFirstTrialStarvedProbes = 2;
// A way turns once its trial did this much more work than the other way.
constexpr double kWins = 1.1;
// A trial alone that loses makes the next wait until it has cost this part of the time, and at
// least this long.
constexpr double kTrialCost = 0.02;
constexpr nanoseconds kAloneTrialsEvery = seconds(5);
// Alone: a stretch alone and then a trial with helpers, each this long, come once this many
// processors' worth of the machine's time goes idle; after each trial that loses, the next waits
// twice as long as the last (from the first wait up to the longest). A trial comes at least this
// often besides, twice as rarely after each that loses, up to the longest.
constexpr nanoseconds kBeforePlainTrial = milliseconds(10);
constexpr nanoseconds kPlainTrial = milliseconds(10);
constexpr double kIdleProcessors = 1.0;
constexpr nanoseconds kFirstPlainTrialWait = milliseconds(100);
constexpr nanoseconds kLongestPlainTrialWait = seconds(10);
constexpr nanoseconds kPlainTrialDue = seconds(10);
constexpr nanoseconds kLongestPlainTrialDue = seconds(80);
// Alone, a trial with helpers comes as soon as this many fewer of the machine's tasks run through
// each of its last readings than did since a trial last began: busy programs have left, though
// others may stay and keep every processor busy (and a trial alone ends). Tasks that run only for a
// moment are not counted.
constexpr int kFewerRunning = 2;
// Stretches whose loops have not all ended this long after they did are judged by those that have.
constexpr nanoseconds kJudgedAtLatest = seconds(1);

}  // namespace

HelperRule::Plan HelperRule::plan(std::int64_t now) noexcept {
  if (now < change_at_.load(std::memory_order_relaxed)) {
    const std::uint32_t state = state_.load(std::memory_order_relaxed);
    if (state >> 1 == 0) return Plan{(state & 1) != 0, 0, false};
  }
  if (fixed_) return Plan{alone(), 0, false};
  std::lock_guard lock(mutex_);
  if (first_loop_at_ == 0) {
    first_loop_at_ = now;
    alone_trial_at_ = now + ns(kFirstTrial);
  }
  if (now >= change_at_.load(std::memory_order_relaxed)) advance(now);
  const std::uint32_t state = state_.load(std::memory_order_relaxed);
  Plan plan{(state & 1) != 0, state >> 1, false};
  if (Stretch* stretch = find(plan.stretch)) {
    ++stretch->open_loops;
    plan.probe = phase_ == Phase::kProbe;
  }
  return plan;
}

void HelperRule::record(Plan plan, const Reading& reading, std::int64_t now) noexcept {
  if (!plan.measured()) return;
  std::lock_guard lock(mutex_);
  Stretch* stretch = find(plan.stretch);
  // A stretch given up (the way turned meanwhile).
  if (stretch == nullptr) return;
  --stretch->open_loops;
  if (reading.wall > 0 && reading.ran >= 0) {
    const std::int64_t started = now - reading.wall;
    stretch->whole.add(reading);
    if (started >= stretch->settled_from) stretch->settled.add(reading);
    if (started >= stretch->later_from) stretch->later.add(reading);
    if (reading.asleep >= 0) {
      stretch->asleep += static_cast<double>(std::min(reading.asleep, reading.wall));
      stretch->asleep_wall += static_cast<double>(reading.wall);
    } else if (plan.probe) {
      stretch->asleep_unread = true;
    }
  }
  if (phase_ == Phase::kJudging && stretches_done()) return judge(now);
  if (phase_ == Phase::kAloneTrial && now >= stretch->began + ns(kTrialLook) && stretch->settled.wall > 0 &&
      gain(stretch->settled, starved_) < kLoses) {
    judge_alone_trial(*stretch, now);
  }
}

void HelperRule::record_rescue(std::int64_t now) noexcept {
  if (fixed_) return;
  std::lock_guard lock(mutex_);
  // Loops whose rows wait ask for little of a processor: with helpers they overlap at once.
  if (way_alone_) return turn(false, now);
  // A trial alone whose rows wait has lost.
  if (phase_ == Phase::kAloneTrial || (phase_ == Phase::kJudging && judged_ == Phase::kAloneTrial)) {
    end_trial_alone(now);
  }
}

void HelperRule::record_idle(double processors, std::int64_t now) noexcept {
  if (fixed_ || processors < kIdleProcessors) return;
  std::lock_guard lock(mutex_);
  if (way_alone_) {
    if (phase_ == Phase::kSteady && now >= plain_trial_at_) change_at_.store(now, std::memory_order_relaxed);
    return;
  }
  // A trial alone is given up once processors go idle: the busy programs it was for have left.
  if (phase_ == Phase::kAloneTrial) {
    end_trial_alone(now);
  }
}

void HelperRule::record_running(int tasks, std::int64_t now) noexcept {
  if (fixed_) return;
  std::lock_guard lock(mutex_);
  if (!way_alone_ && phase_ != Phase::kAloneTrial) return;
  running_[running_next_] = tasks;
  running_next_ = (running_next_ + 1) % kRunningReadings;
  if (running_count_ < kRunningReadings) ++running_count_;
  if (running_count_ < kRunningReadings) return;
  const int steady_running = *std::min_element(running_, running_ + kRunningReadings);
  most_steady_running_ = std::max(most_steady_running_, steady_running);
  if (steady_running + kFewerRunning > most_steady_running_) return;
  // A trial alone is given up once busy programs leave, as once processors go idle.
  if (phase_ == Phase::kAloneTrial) return end_trial_alone(now);
  if (way_alone_ && phase_ == Phase::kSteady && now >= plain_trial_at_)
    change_at_.store(now, std::memory_order_relaxed);
}

void HelperRule::forget_starved() noexcept {
  starved_probes_ = 0;
  starved_ = Tally{};
}

void HelperRule::forget_running() noexcept {
  running_count_ = 0;
  running_next_ = 0;
  most_steady_running_ = 0;
}

void HelperRule::end_trial_alone(std::int64_t now) noexcept {
  forget_starved();
  alone_trial_at_ = std::max(alone_trial_at_, now + ns(kAloneTrialsEvery));
  stretch_count_ = 0;
  wait_until(now + ns(kProbeEvery));
}

void HelperRule::Tally::add(const Reading& reading) noexcept {
  ran += static_cast<double>(reading.ran);
  wall += static_cast<double>(reading.wall);
  work.add(reading);
}

void HelperRule::Tally::add(const Tally& more) noexcept {
  ran += more.ran;
  wall += more.wall;
  for (int i = 0; i < more.work.size; ++i) work.add(more.work.sites[i]);
}

void HelperRule::Work::add(const Reading& reading) noexcept {
  if (reading.site == 0 || reading.rows == 0) return;
  add(Site{reading.site, reading.rows, static_cast<double>(reading.rows), static_cast<double>(reading.wall)});
}

void HelperRule::Work::add(const Site& more) noexcept {
  Site* found = std::find_if(sites, sites + size, [&](const Site& each) {
    return each.site == more.site && each.rows_per_loop == more.rows_per_loop;
  });
  if (found == sites + size) {
    // Sites met later than the first few are not followed.
    if (size == kSites) return;
    found = &sites[size++];
    *found = Site{more.site, more.rows_per_loop, 0, 0};
  }
  found->rows += more.rows;
  found->wall += more.wall;
}

std::optional<double> HelperRule::work_ratio(const Work& way, const Work& other) noexcept {
  double weighted_log = 0;
  double weights = 0;
  for (int i = 0; i < way.size; ++i) {
    const Work::Site& mine = way.sites[i];
    const Work::Site* theirs =
        std::find_if(other.sites, other.sites + other.size, [&](const Work::Site& each) {
          return each.site == mine.site && each.rows_per_loop == mine.rows_per_loop;
        });
    if (theirs == other.sites + other.size || mine.wall <= 0 || theirs->wall <= 0 || theirs->rows <= 0)
      continue;
    weighted_log += mine.wall * std::log((mine.rows / mine.wall) / (theirs->rows / theirs->wall));
    weights += mine.wall;
  }
  if (weights <= 0) return std::nullopt;
  return std::exp(weighted_log / weights);
}

HelperRule::Stretch* HelperRule::find(std::uint32_t number) noexcept {
  if (number == 0) return nullptr;
  for (int i = 0; i < stretch_count_; ++i) {
    if (stretches_[i].number == number) return &stretches_[i];
  }
  return nullptr;
}

bool HelperRule::stretches_done() const noexcept {
  return std::all_of(stretches_, stretches_ + stretch_count_,
                     [](const Stretch& each) { return each.open_loops == 0; });
}

void HelperRule::set_state(bool alone, std::uint32_t stretch) noexcept {
  state_.store(stretch << 1 | (alone ? 1u : 0u), std::memory_order_relaxed);
}

void HelperRule::begin_stretch(Phase phase, bool alone, std::int64_t length, std::int64_t now) noexcept {
  if (phase != Phase::kPlainTrial) stretch_count_ = 0;
  Stretch& stretch = stretches_[stretch_count_++];
  stretch = Stretch{};
  stretch.alone = alone;
  stretch.began = now;
  stretch.settled_from = phase == Phase::kAloneTrial ? now + ns(kTrialSettled) : now;
  stretch.later_from = phase == Phase::kAloneTrial ? now + length / 2 : now;
  // Never 0, which marks a loop not measured; wraps after billions of stretches.
  if (++stretches_begun_ >= (1u << 31)) stretches_begun_ = 1;
  stretch.number = stretches_begun_;
  phase_ = phase;
  set_state(alone, stretch.number);
  change_at_.store(now + length, std::memory_order_relaxed);
}

void HelperRule::advance(std::int64_t now) noexcept {
  switch (phase_) {
    case Phase::kSteady:
      if (way_alone_) return begin_stretch(Phase::kAloneBeforeTrial, true, ns(kBeforePlainTrial), now);
      if (now < first_loop_at_ + ns(kFirstProbe)) return wait_until(first_loop_at_ + ns(kFirstProbe));
      return begin_stretch(Phase::kProbe, false, ns(kProbe), now);
    case Phase::kAloneBeforeTrial:
      return begin_stretch(Phase::kPlainTrial, false, ns(kPlainTrial), now);
    case Phase::kProbe:
    case Phase::kAloneTrial:
    case Phase::kPlainTrial:
      judged_ = phase_;
      phase_ = Phase::kJudging;
      set_state(way_alone_, 0);
      change_at_.store(now + ns(kJudgedAtLatest), std::memory_order_relaxed);
      if (stretches_done()) judge(now);
      return;
    case Phase::kJudging:
      // Loops that have not ended by now: judged by those that have.
      return judge(now);
  }
}

void HelperRule::judge(std::int64_t now) noexcept {
  phase_ = Phase::kSteady;
  const int count = std::exchange(stretch_count_, 0);
  switch (judged_) {
    case Phase::kProbe:
      return judge_probe(stretches_[0], now);
    case Phase::kAloneTrial:
      return judge_alone_trial(stretches_[0], now);
    case Phase::kPlainTrial:
      if (count == 2) return judge_plain_trial(stretches_[0], stretches_[1], now);
      break;
    default:
      break;
  }
  wait_until(now);
}

bool HelperRule::starved(const Stretch& probe) const noexcept {
  // Where the caller's sleep could not be read, its rows may sleep: a loop alone would then last as
  // long as all of them together.
  if (probe.asleep_unread || probe.asleep_wall <= 0) return false;
  return probe.whole.rate() < kMoreThanAlone && probe.asleep < kStarvedAsleep * probe.asleep_wall;
}

void HelperRule::judge_probe(const Stretch& probe, std::int64_t now) noexcept {
  if (probe.whole.wall <= 0) return wait_until(probe.began + ns(kProbeEvery));
  if (!starved(probe)) {
    forget_starved();
    return wait_until(probe.began + ns(kProbeEvery));
  }
  // What loops with helpers got and did over the probes that found them starved.
  ++starved_probes_;
  starved_.add(probe.whole);
  const int needed = tried_alone_ ? kStarvedProbes : kFirstTrialStarvedProbes;
  if (starved_probes_ < needed || now < alone_trial_at_) return wait_until(probe.began + ns(kProbeEvery));
  tried_alone_ = true;
  forget_running();
  begin_stretch(Phase::kAloneTrial, true, ns(kAloneTrial), now);
}

double HelperRule::gain(const Tally& way, const Tally& other) noexcept {
  if (const std::optional<double> ratio = work_ratio(way.work, other.work)) return *ratio;
  if (other.rate() > 0) return way.rate() / other.rate();
  return way.rate() > 0 ? 2 * kWins : 1.0;
}

void HelperRule::judge_alone_trial(const Stretch& trial, std::int64_t now) noexcept {
  if (trial.later.wall > 0 && gain(trial.later, starved_) > kWins) return turn(true, now);
  // What the trial lost, over the whole trial.
  const double whole = trial.whole.wall > 0 ? gain(trial.whole, starved_) : 0.0;
  const double lost = std::clamp(1 - whole, 0.0, 1.0) * static_cast<double>(now - trial.began);
  alone_trial_at_ = now + static_cast<std::int64_t>(lost / kTrialCost);
  end_trial_alone(now);
}

void HelperRule::judge_plain_trial(const Stretch& before, const Stretch& trial, std::int64_t now) noexcept {
  if (trial.whole.wall > 0 && gain(trial.whole, before.whole) > kWins) {
    return turn(false, now);
  }
  forget_running();
  plain_trial_wait_ = std::min(2 * plain_trial_wait_, ns(kLongestPlainTrialWait));
  plain_trial_at_ = now + plain_trial_wait_;
  if (now >= plain_trial_due_)
    plain_trial_due_wait_ = std::min(2 * plain_trial_due_wait_, ns(kLongestPlainTrialDue));
  plain_trial_due_ = now + plain_trial_due_wait_;
  wait_until(plain_trial_due_);
}

void HelperRule::turn(bool alone, std::int64_t now) noexcept {
  way_alone_ = alone;
  stretch_count_ = 0;
  forget_starved();
  if (alone) {
    plain_trial_wait_ = ns(kFirstPlainTrialWait) / 2;
    plain_trial_at_ = now + ns(kFirstPlainTrialWait);
    plain_trial_due_wait_ = ns(kPlainTrialDue) / 2;
    plain_trial_due_ = now + ns(kPlainTrialDue);
    return wait_until(plain_trial_due_);
  }
  wait_until(now + ns(kProbeEvery));
}

void HelperRule::wait_until(std::int64_t at) noexcept {
  phase_ = Phase::kSteady;
  set_state(way_alone_, 0);
  change_at_.store(at, std::memory_order_relaxed);
}

}  // namespace kestrix
