#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace kestrix {

// Whether a transfer received at least `min_bytes` in every `window` since it began. A server
// that trickles a byte, a header line or a "100 Continue" now and then never lets the wait for
// the next byte run out; this catches it.
class MinimumRate {
 public:
  using Clock = std::chrono::steady_clock;

  MinimumRate(std::uint64_t min_bytes, std::chrono::seconds window, Clock::time_point start)
      : min_bytes_(min_bytes), window_(window), start_(start) {}

  void received(std::uint64_t bytes, Clock::time_point now) {
    recent_.push_back({now, bytes});
    recent_bytes_ += bytes;
    // Newer arrivals that reach the minimum on their own make the older ones irrelevant to any
    // later window, so at most `min_bytes` arrivals are kept.
    while (recent_.size() > 1 && recent_bytes_ - recent_.front().bytes >= min_bytes_) drop_oldest();
  }

  // True once a whole window has passed and the last one brought fewer than `min_bytes`.
  bool too_slow(Clock::time_point now) {
    if (now - start_ < window_) return false;
    while (!recent_.empty() && recent_.front().at <= now - window_) drop_oldest();
    return recent_bytes_ < min_bytes_;
  }

 private:
  struct Arrival {
    Clock::time_point at;
    std::uint64_t bytes;
  };

  void drop_oldest() {
    recent_bytes_ -= recent_.front().bytes;
    recent_.pop_front();
  }

  std::uint64_t min_bytes_;
  std::chrono::seconds window_;
  Clock::time_point start_;
  std::deque<Arrival> recent_;  // oldest first
  std::uint64_t recent_bytes_ = 0;
};

}  // namespace kestrix
