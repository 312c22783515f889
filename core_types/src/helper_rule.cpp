#include "kestrix/core_types/helper_rule.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kestrix/support/os/threads.hpp"

namespace kestrix {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t ns(nanoseconds time) noexcept {
  return time.count();
}

// About one measured loop every this long: a measurement costs each of the loop's threads two reads
// of its processor time, and the caller two of a small file of the system's.
constexpr nanoseconds kMeasureInterval = milliseconds(10);
constexpr std::uint32_t kMeasureAtLeastEvery = 1u << 20;

// How long each way runs before it is judged. The system's shares of a group of threads follow
// what the group asks for with a half-life of some 32 ms, and helpers that start asking find their
// group's share on their processors small at first.
constexpr nanoseconds kPlainSettles = milliseconds(500);
constexpr nanoseconds kAloneSettles = milliseconds(300);
// Starving threads: loops get less than this many processors' worth in all while asking for at least
// as many (their rows compute rather than wait), and callers get less than this share of the time
// they ask for, or less than their callers alone would get where those get no whole processor.
constexpr double kStarvedRate = 1.1;
constexpr double kComputing = 0.9;
constexpr double kCrowdedShare = 0.25;
// Alone, a watcher that gets this share of the time it asks for, over a second at least, finds room:
// a helper would get a processor at once. Its times weigh half as much after half a second.
constexpr double kRoomShare = 0.95;
constexpr nanoseconds kWatcherJudged = std::chrono::seconds(1);
constexpr double kWatcherHalfLife = 500e6;
// Alone is judged against plain this long after it began, and lost if its loops get less than this
// part of what they got with helpers; then loops stay plain for a while, first this long, then
// twice as long each time that repeats, up to the longest.
constexpr nanoseconds kAloneJudged = milliseconds(1500);
constexpr double kAloneLoses = 0.5;
constexpr nanoseconds kFirstPlainWait = std::chrono::seconds(10);
constexpr nanoseconds kLongestPlainWait = std::chrono::seconds(120);
// How long loops run alone before the pool turns plain to judge anew: first, and at most while that
// keeps turning them alone again at once.
constexpr nanoseconds kAloneFirst = std::chrono::seconds(30);
constexpr nanoseconds kAloneLongest = std::chrono::minutes(4);
// Callers' times weigh half as much after this long: many of the system's time slices.
constexpr double kCallerHalfLife = 100e6;

// A draw of this thread's own random numbers (xorshift).
KESTRIX_THREAD_STATE std::uint64_t t_draws = 0;

std::uint32_t draw() noexcept {
  std::uint64_t x = t_draws;
  // Seeded by the state's own address, which differs from thread to thread.
  if (x == 0) x = reinterpret_cast<std::uintptr_t>(&t_draws) | 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  t_draws = x;
  return static_cast<std::uint32_t>(x >> 32);
}

}  // namespace

void HelperRule::Gains::add_loop(const Reading& reading) noexcept {
  ran = ran * 0.875 + static_cast<double>(reading.ran);
  asked = asked * 0.875 + static_cast<double>(reading.caller_asked);
  wall = wall * 0.875 + static_cast<double>(reading.wall);
}

void HelperRule::Gains::add_caller(const Reading& reading, std::int64_t now) noexcept {
  const double kept =
      std::exp2(-static_cast<double>(std::max<std::int64_t>(now - caller_at, 0)) / kCallerHalfLife);
  caller_ran = caller_ran * kept + static_cast<double>(reading.caller_ran);
  caller_waited = caller_waited * kept + static_cast<double>(reading.caller_waited);
  caller_at = now;
}

HelperRule::Plan HelperRule::plan() noexcept {
  Plan plan;
  plan.alone = alone_.load(std::memory_order_relaxed);
  if (fixed_) return plan;
  // Each loop alike, whatever its length, so that the loops measured are like all of them: one in
  // `every`, at random.
  const std::uint32_t every = measure_every_.load(std::memory_order_relaxed);
  plan.measured = every <= 1 || draw() % every == 0;
  return plan;
}

void HelperRule::record(Plan plan, const Reading& reading, std::int64_t now) noexcept {
  if (fixed_ || !plan.measured) return;
  std::lock_guard lock(mutex_);
  // The rule's first way begins with its first measured loop.
  if (since_ == 0) since_ = reading.start;
  // So many loops are measured that one ends about every measuring interval: one in the number of
  // loops that start, on average, over that interval.
  if (measured_at_ != 0 && now > measured_at_) {
    const double every = measure_every_.load(std::memory_order_relaxed);
    const double per_loop = static_cast<double>(now - measured_at_) / every;
    loop_interval_ = loop_interval_ > 0 ? loop_interval_ * 0.875 + per_loop * 0.125 : per_loop;
    measure_every_.store(
        static_cast<std::uint32_t>(std::clamp(static_cast<double>(ns(kMeasureInterval)) / loop_interval_, 1.0,
                                              double{kMeasureAtLeastEvery})),
        std::memory_order_relaxed);
  }
  measured_at_ = now;
  const bool alone = alone_.load(std::memory_order_relaxed);
  // A loop of the other way tells nothing of this one.
  if (plan.alone != alone) return;
  const std::int64_t settled = since_ + ns(alone ? kAloneSettles : kPlainSettles);
  // Only what ran after the way settled counts.
  if (reading.start >= settled && reading.wall > 0) gains_.add_loop(reading);
  if (reading.caller_known && reading.caller_since >= settled) gains_.add_caller(reading, now);
  if (now < settled || !gains_.loops_known()) return;
  if (!alone) {
    // Judged once its callers' share is known too; never where the system does not tell it.
    if (!gains_.share_known()) return;
    const double rate = gains_.rate();
    const double share = gains_.share();
    const bool starved = rate < kStarvedRate && gains_.demand() >= kComputing &&
                         (share < kCrowdedShare || (rate < share && share < kRoomShare));
    if (!starved || now < plain_until_) {
      rechecking_ = false;
      return;
    }
    plain_rate_ = gains_.rate();
    // Judged alone again at once, after a time alone: the next time alone lasts twice as long.
    alone_longest_ = rechecking_ ? std::min(alone_longest_ * 2, ns(kAloneLongest)) : ns(kAloneFirst);
    return turn(true, now);
  }
  if (now - since_ >= ns(kAloneJudged) && gains_.rate() < plain_rate_ * kAloneLoses) {
    plain_wait_ = std::clamp<std::int64_t>(plain_wait_ * 2, ns(kFirstPlainWait), ns(kLongestPlainWait));
    plain_until_ = now + plain_wait_;
    return turn(false, now);
  }
  if (now - since_ >= alone_longest_) {
    turn(false, now);
    rechecking_ = true;
  }
}

void HelperRule::record_watcher(std::int64_t ran, std::int64_t waited, std::int64_t now) noexcept {
  if (fixed_ || ran < 0 || waited < 0) return;
  std::lock_guard lock(mutex_);
  const std::int64_t settled = since_ + ns(kAloneSettles);
  if (!alone_.load(std::memory_order_relaxed) || now < settled) return;
  const double kept =
      std::exp2(-static_cast<double>(std::max<std::int64_t>(now - watcher_at_, 0)) / kWatcherHalfLife);
  watcher_ran_ = watcher_ran_ * kept + static_cast<double>(ran);
  watcher_waited_ = watcher_waited_ * kept + static_cast<double>(waited);
  watcher_at_ = now;
  if (now - settled >= ns(kWatcherJudged) && watcher_ran_ >= kRoomShare * (watcher_ran_ + watcher_waited_))
    turn(false, now);
}

void HelperRule::record_rescue(std::int64_t now) noexcept {
  if (fixed_) return;
  std::lock_guard lock(mutex_);
  // Loops whose rows wait ask for little of a processor: with helpers they overlap at once.
  if (alone_.load(std::memory_order_relaxed)) turn(false, now);
}

void HelperRule::turn(bool alone, std::int64_t now) noexcept {
  alone_.store(alone, std::memory_order_relaxed);
  rechecking_ = false;
  since_ = now;
  gains_ = Gains{};
  watcher_ran_ = 0;
  watcher_waited_ = 0;
}

}  // namespace kestrix
