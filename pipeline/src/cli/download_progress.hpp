#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrix/pipeline/release/download_observer.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/render/status_line.hpp"

// The progress of an install's downloads on the command's error stream, where that stream redraws
// lines (a terminal whose TERM is not "dumb"); elsewhere nothing is shown and the downloads are
// not watched at all.
namespace kestrix::cli {

// The rate of the last few seconds, from the figures of the redraws.
class RecentRate {
 public:
  using Clock = DownloadObserver::Clock;

  void restart(Clock::time_point now);
  void add(std::uint64_t received, Clock::time_point now);
  // Nothing until the figures span long enough to tell.
  std::optional<double> bytes_per_second() const;

 private:
  struct Sample {
    Clock::time_point at{};
    std::uint64_t received = 0;
  };
  // Four seconds at four redraws a second.
  std::array<Sample, 16> samples_{};
  std::size_t count_ = 0;
  std::size_t newest_ = 0;
};

// One passing line, "{label}  {so far} / {total}  {rate}  {time left}", redrawn at most four times a
// second and cleared when a body ends (whole, failed or interrupted) and when the line goes out of
// scope. The label is an outside text: its control characters are escaped.
class DownloadProgressLine final : public DownloadObserver {
 public:
  DownloadProgressLine(render::OutputStream& stream, std::string_view label);

  void started(std::optional<std::uint64_t> total, Clock::time_point now) override;
  void progressed(std::uint64_t received, Clock::time_point now) override;
  void ended() override;

 private:
  void draw(Clock::time_point now);

  render::StatusLine line_;
  std::string label_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  Clock::time_point next_draw_{};
  RecentRate rate_;
};

// Calls install(observer) with an observer that shows its downloads as `label` on `stream` where
// the stream redraws lines, else with none (also without a stream); the line is cleared before
// this returns, whatever way install ends.
template <class Install>
decltype(auto) with_download_progress(render::OutputStream* stream, std::string_view label,
                                      Install&& install) {
  if (stream == nullptr || !stream->redraws()) return std::forward<Install>(install)(nullptr);
  DownloadProgressLine line(*stream, label);
  return std::forward<Install>(install)(&line);
}

}  // namespace kestrix::cli
