#include "download_progress.hpp"

#include <chrono>
#include <cmath>
#include <new>

#include "kestrix/pipeline/render/progress_line.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix::cli {
namespace {

// At most four redraws a second, the first once a body has taken this long: a body that arrives
// sooner is never shown, so small files do not flicker.
constexpr std::chrono::milliseconds kRedrawInterval{250};
// The shortest span of figures a rate is told from.
constexpr std::chrono::milliseconds kShortestRateSpan{200};
// A time left beyond this (about four months) tells the user nothing.
constexpr double kLongestTimeLeft = 1e7;

}  // namespace

void RecentRate::restart(Clock::time_point now) {
  count_ = 0;
  newest_ = 0;
  add(0, now);
}

void RecentRate::add(std::uint64_t received, Clock::time_point now) {
  newest_ = count_ == 0 ? 0 : (newest_ + 1) % samples_.size();
  samples_[newest_] = {now, received};
  if (count_ < samples_.size()) ++count_;
}

std::optional<double> RecentRate::bytes_per_second() const {
  if (count_ < 2) return std::nullopt;
  const Sample& newest = samples_[newest_];
  const Sample& oldest = samples_[(newest_ + samples_.size() + 1 - count_) % samples_.size()];
  const std::chrono::duration<double> span = newest.at - oldest.at;
  if (span < kShortestRateSpan || newest.received < oldest.received) return std::nullopt;
  return static_cast<double>(newest.received - oldest.received) / span.count();
}

DownloadProgressLine::DownloadProgressLine(render::OutputStream& stream, std::string_view label)
    : line_(stream), label_(text::escape_controls(label)) {}

void DownloadProgressLine::started(std::optional<std::uint64_t> total, Clock::time_point now) {
  total_ = total;
  received_ = 0;
  next_draw_ = now + kRedrawInterval;
  rate_.restart(now);
}

void DownloadProgressLine::progressed(std::uint64_t received, Clock::time_point now) {
  received_ = received;
  // The only work for most blocks: one comparison of the time the client read already.
  if (now < next_draw_) return;
  next_draw_ = now + kRedrawInterval;
  draw(now);
}

void DownloadProgressLine::ended() {
  line_.clear();
}

void DownloadProgressLine::draw(Clock::time_point now) {
  rate_.add(received_, now);
  render::TransferFigures figures{.received = received_, .total = total_};
  figures.bytes_per_second = rate_.bytes_per_second();
  if (total_ && *total_ >= received_ && figures.bytes_per_second && *figures.bytes_per_second > 0.0) {
    const double left = std::ceil(static_cast<double>(*total_ - received_) / *figures.bytes_per_second);
    if (left <= kLongestTimeLeft) figures.seconds_left = static_cast<std::uint64_t>(left);
  }
  try {
    line_.show(render::progress_line(label_, figures, line_.columns()));
  } catch (const std::bad_alloc&) {
    // Memory ran out for the line: the download goes on without it.
  }
}

}  // namespace kestrix::cli
