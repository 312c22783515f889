#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The one line that shows how far a download has come:
//
//   math/1.0.0/scale (linux-x86_64)  12.5 MiB / 200.0 MiB  41.3 MiB/s  0:05 left
//
// the label, the bytes so far and of how many where that is known, the rate once it can be told
// and the time left where the size and the rate tell it.
namespace kestrix::render {

struct TransferFigures {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total{};
  std::optional<double> bytes_per_second{};
  std::optional<std::uint64_t> seconds_left{};
};

// "512 B", "1.5 KiB", "200.0 MiB", "3.2 GiB": units of 1024, one decimal above bytes.
std::string byte_size_text(std::uint64_t bytes);
// "0:05", "12:34", "1:02:03".
std::string duration_text(std::uint64_t seconds);

// The line within `columns` columns. When everything does not fit, the label gives way first, down
// to a few columns cut with "…"; then the time left, the rate and the total are left out in that
// order; last the label is cut further and the line with it. Plain text: the label's control
// characters show as U+FFFD (callers escape outside texts before).
std::string progress_line(std::string_view label, const TransferFigures& figures, std::size_t columns);

}  // namespace kestrix::render
