// Locations as the check writes them: whole up to a bound on their parts, and past it shortened to
// their first and last parts, found from the location in a few steps however deep it lies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/pipeline/verifier/shape_report.hpp"

namespace kestrix {
namespace {

TEST(LocationTree, APastTheBoundIsWrittenByItsFirstAndLastParts) {
  LocationTree tree;
  // "Flow 1/p2/p3/...": each part named by its place, so that the text shows which ones it kept.
  std::vector<LocationId> ids{tree.top("Flow 1")};
  std::vector<std::string> wholes{"Flow 1"};
  for (int part = 2; part <= 100'000; ++part) {
    const std::string segment = "p" + std::to_string(part);
    ids.push_back(tree.child(ids.back(), segment));
    wholes.push_back(part <= 70 ? wholes.back() + "/" + segment : std::string());
  }
  const auto text_of = [&](std::size_t parts) { return tree.text(ids[parts - 1]); };
  EXPECT_EQ(text_of(1), "Flow 1");
  EXPECT_EQ(text_of(6), "Flow 1/p2/p3/p4/p5/p6");
  EXPECT_EQ(text_of(64), wholes[63]);
  EXPECT_FALSE(tree.shortened(ids[63]));
  EXPECT_TRUE(tree.shortened(ids[64]));
  EXPECT_EQ(text_of(65), "Flow 1/p2/p3/p4/p5/…/p62/p63/p64/p65");
  EXPECT_EQ(text_of(66), "Flow 1/p2/p3/p4/p5/…/p63/p64/p65/p66");
  EXPECT_EQ(text_of(100'000), "Flow 1/p2/p3/p4/p5/…/p99997/p99998/p99999/p100000");
  // The whole text still names the location; the shortened one names none.
  EXPECT_EQ(tree.find(wholes[64]), ids[64]);
  EXPECT_EQ(tree.find(text_of(65)), std::nullopt);
  // Another branch below a shortened location starts from the same first parts.
  const LocationId beside = tree.child(ids[70], "then 2");
  EXPECT_EQ(tree.text(beside), "Flow 1/p2/p3/p4/p5/…/p69/p70/p71/then 2");
}

}  // namespace
}  // namespace kestrix
