#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// What the release client tells of a body while it arrives, for a caller that shows it. The
// client never prints and knows nothing of terminals: it hands its figures to the observer it was
// given, and the caller decides what to make of them.
namespace kestrix {

class DownloadObserver {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~DownloadObserver() = default;

  // The calls come from inside the network library's callbacks, on the downloading thread: they
  // must not throw, ask the interrupt check or wait, and should cost little, since progressed
  // comes for every block that arrives. `now` is the client's own reading of the monotonic clock.
  //
  // A body of a successful answer began to arrive; `total` is its length where the server said.
  virtual void started(std::optional<std::uint64_t> total, Clock::time_point now) = 0;
  // `received` bytes of it have arrived by `now`; also called now and then while none arrive.
  virtual void progressed(std::uint64_t received, Clock::time_point now) = 0;
  // The body ended: whole, broken off, refused or interrupted. Once for every started.
  virtual void ended() = 0;
};

}  // namespace kestrix
