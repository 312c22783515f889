#include "kestrix/pipeline/render/progress_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/render/markup.hpp"
#include "kestrix/pipeline/render/status_line.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix::render {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ProgressLine, ByteSizesAndDurations) {
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      // Just below a unit shows in that unit, never as "1024.0".
      {kMiB - 1, "1.0 MiB"},
      {200 * kMiB, "200.0 MiB"},
      {5 * 1024 * kMiB, "5.0 GiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
  const std::pair<std::uint64_t, std::string> durations[] = {
      {0, "0:00"},    {5, "0:05"},       {59, "0:59"},      {60, "1:00"},
      {754, "12:34"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {360000, "100:00:00"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(ProgressLine, LayoutAtEachWidth) {
  const std::string label = "math/1.0.0/scale (linux-x86_64)";
  // 41.3 MiB a second, five seconds left.
  const TransferFigures all{.received = 12 * kMiB + kMiB / 2,
                            .total = 200 * kMiB,
                            .bytes_per_second = 41.3 * kMiB,
                            .seconds_left = 5};
  const TransferFigures unsized{.received = 512, .total = std::nullopt, .bytes_per_second = 2048.0};
  struct Case {
    TransferFigures figures;
    std::size_t columns;
    std::string line;
  };
  const Case cases[] = {
      {all, 100, "math/1.0.0/scale (linux-x86_64)  12.5 MiB / 200.0 MiB  41.3 MiB/s  0:05 left"},
      {all, 76, "math/1.0.0/scale (linux-x86_64)  12.5 MiB / 200.0 MiB  41.3 MiB/s  0:05 left"},
      // The label gives way first...
      {all, 75, "math/1.0.0/scale (linux-x86_6…  12.5 MiB / 200.0 MiB  41.3 MiB/s  0:05 left"},
      {all, 57, "math/1.0.0/…  12.5 MiB / 200.0 MiB  41.3 MiB/s  0:05 left"},
      // ...then the time left, the rate and the total, in that order...
      {all, 56, "math/1.0.0/scale (lin…  12.5 MiB / 200.0 MiB  41.3 MiB/s"},
      {all, 39, "math/1.0.0/scale…  12.5 MiB / 200.0 MiB"},
      {all, 30, "math/1.0.0/scale (l…  12.5 MiB"},
      // ...and last the label is cut further, and the bytes so far with it.
      {all, 15, "math…  12.5 MiB"},
      {all, 10, "12.5 MiB"},
      {all, 5, "12.5…"},
      {all, 0, ""},
      // A size the server did not say: no total and no time left.
      {unsized, 80, "math/1.0.0/scale (linux-x86_64)  512 B  2.0 KiB/s"},
      {TransferFigures{.received = 0, .total = 4 * kMiB}, 80,
       "math/1.0.0/scale (linux-x86_64)  0 B / 4.0 MiB"},
  };
  for (const Case& c : cases) {
    const std::string line = progress_line(label, c.figures, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LE(StyledText::plain(line).width(), c.columns) << line;
  }
  // A control character of the label never reaches the terminal.
  EXPECT_EQ(progress_line("a\x1b[2Jb", unsized, 80), "a\uFFFD[2Jb  512 B  2.0 KiB/s");
}

TEST(StatusLine, RedrawsInPlaceWithinTheWidthAndClearsOnce) {
  OutputStream stream = OutputStream::to_memory(20, false, true);
  {
    StatusLine line(stream);
    EXPECT_EQ(line.columns(), 19u);
    line.show("hello");
    EXPECT_EQ(stream.text(), "\rhello\x1b[K");
    // Never the last column: a character there makes some terminals wrap.
    line.show("a text far wider than the line");
    EXPECT_EQ(stream.text(), "\rhello\x1b[K\ra text far wider t…\x1b[K");
    line.clear();
    line.clear();
    EXPECT_EQ(stream.text(), "\rhello\x1b[K\ra text far wider t…\x1b[K\r\x1b[K");
    line.show("again");
  }
  // Cleared when it goes out of scope.
  EXPECT_TRUE(stream.text().ends_with("\ragain\x1b[K\r\x1b[K"));
}

TEST(StatusLine, NothingWhereTheStreamDoesNotRedraw) {
  OutputStream stream = OutputStream::to_memory(80, false, false);
  {
    StatusLine line(stream);
    line.show("hello");
    EXPECT_FALSE(line.shown());
    line.clear();
  }
  EXPECT_EQ(stream.text(), "");
}

TEST(StatusLine, AnInterruptedCommandDrawsNoMoreButClearsTheLine) {
  OutputStream stream = OutputStream::to_memory(80, false, true);
  StatusLine line(stream);
  line.show("before");
  CommandScope scope([] { return true; });
  ASSERT_TRUE(interrupt_requested());
  line.show("after");
  line.clear();
  EXPECT_EQ(stream.text(), "\rbefore\x1b[K\r\x1b[K");
}

}  // namespace
}  // namespace kestrix::render
