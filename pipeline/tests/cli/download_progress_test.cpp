#include "download_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrix::cli {
namespace {

using namespace std::chrono_literals;
using Clock = DownloadObserver::Clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
const Clock::time_point kStart{};

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(RecentRate, TheLastFewSecondsOnceTheyTellEnough) {
  RecentRate rate;
  rate.restart(kStart);
  EXPECT_EQ(rate.bytes_per_second(), std::nullopt);
  rate.add(kMiB, kStart + 100ms);
  EXPECT_EQ(rate.bytes_per_second(), std::nullopt);  // too short a span to tell
  rate.add(kMiB, kStart + 1s);
  EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 1.0 * kMiB);
  // A fast start is forgotten once the window has passed it: a stalled body's rate falls to 0.
  for (int i = 2; i < 40; ++i) rate.add(kMiB, kStart + i * 250ms);
  EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 0.0);
  rate.restart(kStart + 20s);
  rate.add(3 * kMiB, kStart + 21s);
  EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 3.0 * kMiB);
}

TEST(DownloadProgressLine, RedrawnAtMostFourTimesASecondAndClearedAtTheEnd) {
  render::OutputStream stream = render::OutputStream::to_memory(80, false, true);
  DownloadProgressLine line(stream, "fx/1.0.0/a (linux-x86_64)");
  line.started(4 * kMiB, kStart);
  line.progressed(kMiB, kStart + 100ms);
  EXPECT_EQ(stream.text(), "");  // a body that ends this soon is never shown
  line.progressed(2 * kMiB, kStart + 250ms);
  // 2 MiB in a quarter of a second; the other 2 MiB take another quarter, shown as a second.
  EXPECT_EQ(stream.text(), "\rfx/1.0.0/a (linux-x86_64)  2.0 MiB / 4.0 MiB  8.0 MiB/s  0:01 left\x1b[K");
  // A block every millisecond for a second: four redraws, whatever the count of blocks.
  for (int ms = 251; ms <= 1250; ++ms)
    line.progressed(2 * kMiB + static_cast<std::uint64_t>(ms) * 1024, kStart + std::chrono::milliseconds(ms));
  EXPECT_EQ(count_of(stream.text(), "\rfx/"), 5u);
  line.ended();
  EXPECT_TRUE(stream.text().ends_with("left\x1b[K\r\x1b[K"));
  EXPECT_EQ(count_of(stream.text(), "\r\x1b[K"), 1u);

  // The next body starts afresh, without a size: no total and no time left.
  line.started(std::nullopt, kStart + 10s);
  line.progressed(512, kStart + 10s + 500ms);
  EXPECT_TRUE(stream.text().ends_with("\rfx/1.0.0/a (linux-x86_64)  512 B  1.0 KiB/s\x1b[K"));
}

TEST(DownloadProgressLine, ALabelFromOutsideIsEscaped) {
  render::OutputStream stream = render::OutputStream::to_memory(80, false, true);
  DownloadProgressLine line(stream, "evil\x1b[2J");
  line.started(10, kStart);
  line.progressed(5, kStart + 1s);
  EXPECT_EQ(stream.text(), "\revil\\u{1b}[2J  5 B / 10 B  5 B/s  0:01 left\x1b[K");
}

TEST(WithDownloadProgress, AnObserverOnlyWhereTheStreamRedraws) {
  render::OutputStream piped = render::OutputStream::to_memory(80, false, false);
  EXPECT_EQ(with_download_progress(&piped, "x", [](DownloadObserver* observer) { return observer; }),
            nullptr);
  EXPECT_EQ(with_download_progress(nullptr, "x", [](DownloadObserver* observer) { return observer; }),
            nullptr);

  render::OutputStream terminal = render::OutputStream::to_memory(80, false, true);
  // The line is cleared by the time the call returns, even where the body never ended.
  const int result = with_download_progress(&terminal, "x", [&](DownloadObserver* observer) {
    EXPECT_NE(observer, nullptr);
    observer->started(100, kStart);
    observer->progressed(50, kStart + 1s);
    EXPECT_FALSE(terminal.text().empty());
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(terminal.text().ends_with("\x1b[K\r\x1b[K"));
}

}  // namespace
}  // namespace kestrix::cli
