// The order a pipeline's flows run in as the check's execution plan shows it.

#include "kestrix/pipeline/verifier/flow_stages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/parser/parse_pipeline.hpp"

namespace kestrix {
namespace {

using Lines = std::vector<std::string>;

TEST(FlowStages, ReadsLinkToTheLatestEarlierWriter) {
  struct Case {
    std::string source;
    std::vector<std::vector<std::size_t>> stages;
    std::vector<std::map<std::size_t, Lines>> via;
    std::vector<std::vector<std::size_t>> next;
  };
  const Case cases[] = {
      // Two flows that read only parameters start together; the third waits for both, and names the
      // variables in the order it reads them.
      {"$x >> a >> $b\n$x >> a >> $a\nc($b, k=$a) >> emit\n",
       {{0, 1}, {2}},
       {{}, {}, {{0, {"b"}}, {1, {"a"}}}},
       {{2}, {2}, {}}},
      {"$x >> a >> $b >> $a\nc($b, k=$a, j=$b) >> emit\n", {{0}, {1}}, {{}, {{0, {"b", "a"}}}}, {{1}, {}}},
      // A variable tapped only by a later flow links nothing.
      {"$x >> a(k=$late) >> emit\n$x >> a >> $late\n", {{0, 1}}, {{}, {}}, {{}, {}}},
      // A later tap replaces the earlier writer for the flows after it.
      {"$x >> a >> $v\n$v >> a >> $w\n$w >> b\n$v >> c\n",
       {{0}, {1, 3}, {2}},
       {{}, {{0, {"v"}}}, {{1, {"w"}}}, {{0, {"v"}}}},
       {{1, 3}, {2}, {}, {}}},
      // The loop variable of an each is its own, not a read from outside.
      {"$x >> a >> $row\n$x >> each ($row) { a($row) } >> emit\n", {{0, 1}}, {{}, {}}, {{}, {}}},
  };
  for (const Case& c : cases) {
    auto program = parse_pipeline(c.source);
    ASSERT_TRUE(program.has_value()) << c.source;
    const FlowStages plan = flow_stages(program->flows);
    EXPECT_EQ(plan.stages, c.stages) << c.source;
    EXPECT_EQ(plan.via, c.via) << c.source;
    EXPECT_EQ(plan.next, c.next) << c.source;
    for (std::size_t s = 0; s < plan.stages.size(); ++s) {
      for (const std::size_t i : plan.stages[s]) EXPECT_EQ(plan.stage_of[i], s) << c.source;
    }
  }
}

}  // namespace
}  // namespace kestrix
