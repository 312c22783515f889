/*
 * Runs the search commands as whole command lines and compares their exact output, then calls
 * search_catalog directly to look at the order and match position of its hits. Both levels read
 * the shipped catalogs, so adding, renaming or moving a catalog row can change the expected text.
 * The last test guards the action catalog itself: its names, the absence of duplicates, and its
 * size.
 */
#include "search.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cli_test_support.hpp"

namespace kestrix::cli {
namespace {

// The order of lines is part of each expectation: "sum" puts the exact name before "cumsum". A
// search without hits still exits with 0 and prints nothing. The empty query stops at five lines
// although the action catalog has 102 rows, while the largest 64-bit limit gives the same four
// "norm" lines as no limit.
TEST(CliSearch, RankedLinesOfBothLists) {
  struct Case {
    std::vector<std::string> args;
    std::string_view out;
  };
  const Case cases[] = {
      {{"search", "RESIZE"}, "image_basics/latest/resize\nimage_opencv/latest/resize\n"},
      {{"search", "blur"}, "image_basics/latest/gaussian_blur\nimage_opencv/latest/gaussian_blur\n"},
      {{"search", "norm"},
       "tensor_stats/latest/norm\naudio_basics/latest/normalize\nnn_basics/latest/rms_norm\nnn_basics/latest/"
       "layer_norm\n"},
      {{"search", ""},
       "linalg_basics/latest/qr\nlinalg_blas/latest/qr\nmath_basics/latest/abs\nmath_basics/latest/"
       "add\nmath_basics/"
       "latest/cos\n"},
      {{"search", "sum"}, "tensor_stats/latest/sum\ntensor_stats/latest/cumsum\n"},
      {{"search", "MatMul"}, "linalg_basics/latest/matmul\nlinalg_blas/latest/matmul\n"},
      {{"search", "zzz"}, ""},
      {{"search", "norm", "-l", "2"}, "tensor_stats/latest/norm\naudio_basics/latest/normalize\n"},
      {{"search", "norm", "-l", "0"}, ""},
      {{"search", "norm", "--limit", "18446744073709551615"},
       "tensor_stats/latest/norm\naudio_basics/latest/normalize\nnn_basics/latest/rms_norm\nnn_basics/latest/"
       "layer_norm\n"},
      // Full Unicode lower case: the Kelvin sign is a k, and a dotted capital I is an i with a
      // combining dot, which no name holds.
      {{"search", "\u212A"},
       "nn_basics/latest/leaky_relu\nlinalg_basics/latest/cholesky\nlinalg_blas/latest/cholesky\n"},
      {{"search", "LEA\u212AY_"}, "nn_basics/latest/leaky_relu\n"},
      {{"search", "\u0130NV"}, ""},
      {{"search", "r\u00E9size"}, ""},
      {{"plugins", "search", "cv"}, "opencv-bridge/latest\n"},
      {{"plugins", "search", "open"}, "openblas/latest\nopencv-bridge/latest\n"},
      {{"plugins", "search", "OPEN", "-l", "1"}, "openblas/latest\n"},
      {{"plugins", "search", "bridge"}, "opencv-bridge/latest\n"},
      {{"plugins", "search", "-"}, "opencv-bridge/latest\n"},
      {{"plugins", "search", "zzz"}, ""},
  };
  for (const Case& c : cases) {
    const auto outcome = testing::run(c.args);
    EXPECT_EQ(outcome.code, 0) << c.args[1];
    EXPECT_EQ(outcome.out, c.out) << c.args[1];
    EXPECT_EQ(outcome.err, "");
  }
}

// The position is the zero-based offset of the first match in the name: "concat" has its o at 1,
// and "opencv-bridge" has an e at 2 and another at its end, of which the first counts.
TEST(CliSearch, HitsKeepListOrderAndFirstPosition) {
  const auto hits = search_catalog(shipped_action_catalog(), "o");
  // front() on an empty list is undefined, so the test stops here instead of going on.
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().pack, "tensor_blas");
  EXPECT_EQ(hits.front().action, "concat");
  EXPECT_EQ(hits.front().position, 1u);
  const auto plugin_hits = search_catalog(shipped_plugin_catalog(), "e");
  ASSERT_EQ(plugin_hits.size(), 2u);
  EXPECT_EQ(plugin_hits[1].name, "opencv-bridge");
  EXPECT_EQ(plugin_hits[1].position, 2u);
}

TEST(CliSearch, CatalogRowsAreDistinctLowerCaseNames) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  // The empty name needs its own check, because find_first_not_of returns npos for it as well.
  auto plain = [](std::string_view name) {
    return !name.empty() &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
  };
  for (const ShippedAction& row : shipped_action_catalog()) {
    EXPECT_TRUE(plain(row.pack) && plain(row.action)) << row.pack << "/" << row.action;
    // Pack and action together form the key, since one action name may occur in several packs, as
    // "resize" does.
    EXPECT_TRUE(seen.insert({row.pack, row.action}).second) << row.pack << "/" << row.action;
  }
  EXPECT_EQ(seen.size(), 102u);
}

}  // namespace
}  // namespace kestrix::cli
