// What a flow's text says about it: the variables it reads and taps, and what the scheduler needs to
// know of each flow before a run.

#include "kestrix/pipeline/verifier/flow_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrix/parser/parse_pipeline.hpp"

namespace kestrix {
namespace {

// Looks only at the first flow of the source. EXPECT is used because ASSERT cannot return from a
// function with a result, so a source that does not parse is reported and then yields an empty set
// instead of reading a missing program.
std::set<std::string> reads_of(std::string_view source) {
  auto program = parse_pipeline(source);
  EXPECT_TRUE(program.has_value()) << source;
  return program ? flow_reads(program->flows.at(0)) : std::set<std::string>{};
}

std::set<std::string> writes_of(std::string_view source) {
  auto program = parse_pipeline(source);
  EXPECT_TRUE(program.has_value()) << source;
  return program ? flow_writes(program->flows.at(0)) : std::set<std::string>{};
}

TEST(FlowSets, ReadsAndWrites) {
  using Names = std::set<std::string>;
  // The closing `$w` is a tap, so it is absent from the reads, while a keyword argument's value
  // counts like a positional one.
  EXPECT_EQ(reads_of("$x >> f($y, k=$z) >> $w"), (Names{"x", "y", "z"}));
  EXPECT_EQ(reads_of("$x[0] >> f(1, \"s\", k=2)"), (Names{"x"}));
  // `$payload` in a condition is not reported as a variable; the route below confirms it beside
  // `$b`, which is.
  EXPECT_EQ(reads_of("$x >> if ($payload.rms > 0.5) { f }"), (Names{"x"}));
  EXPECT_EQ(reads_of("$x >> if ($a > $b) { f($c) } else { g($d) }"), (Names{"x", "a", "b", "c", "d"}));
  EXPECT_EQ(reads_of("$x >> route { $a == 1 => f($c) $payload < $b => g else => h($d) }"),
            (Names{"x", "a", "b", "c", "d"}));
  // `$v` stays bound inside the inner each, so only `$u` comes from outside.
  EXPECT_EQ(reads_of("$x >> each($v) { f($v, $u) >> each($w) { g($w, $v) } }"), (Names{"x", "u"}));
  // A flow's own taps are not taken away.
  EXPECT_EQ(reads_of("f >> $b >> g($b)"), (Names{"b"}));
  EXPECT_EQ(reads_of("emit(\"a\")"), Names{});

  // Taps count at every place tried here: between steps, in an if, in an each and in both route
  // arms.
  EXPECT_EQ(writes_of("f >> $a >> if (1 == 1) { g >> $b } >> each($v) { h >> $c } >> route { 1 == 1 => g >> "
                      "$d else => g >> $e }"),
            (Names{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(writes_of("$x >> f($y)"), Names{});
}

TEST(FlowSets, ReadsInTheOrderTheFlowFirstReadsThem) {
  using Names = std::vector<std::string>;
  auto program = parse_pipeline(
      "$x >> f($y, k=$z, j=$y) >> if ($a > $x) { g($c) } else { h($d) } >> "
      "route { $e == 1 => f($g) else => h($b) } >> each($v) { f($v, $u) } >> $w");
  ASSERT_TRUE(program.has_value());
  // Each name stands once, where it is first read: `$y` is not repeated for `j=$y`, nor `$x` for
  // the condition. `$g` before `$b` shows that the order is not alphabetical.
  EXPECT_EQ(flow_reads_in_order(program->flows.at(0)),
            (Names{"x", "y", "z", "a", "c", "d", "e", "g", "b", "u"}));
}

TEST(FlowSets, WhatTheSchedulerKnowsOfEachFlow) {
  auto program = parse_pipeline(
      "$x >> f >> $a\n"
      "$a >> g($b)\n"
      "$x >> if (1 == 1) { route { else => each($v) { f } } } >> emit\n"
      "$x >> if (1 == 1) { f >> $c } else { g }\n");
  ASSERT_TRUE(program.has_value());
  const ProgramDependencies dependencies = program_dependencies(program->flows);
  ASSERT_EQ(dependencies.size(), 4u);
  using Names = std::vector<std::string>;
  EXPECT_EQ(dependencies[0].reads, Names{"x"});
  EXPECT_EQ(dependencies[1].reads, (Names{"a", "b"}));
  EXPECT_TRUE(dependencies[0].taps);
  EXPECT_FALSE(dependencies[1].taps);
  // Nesting alone does not set `taps`: this flow goes three levels deep without one, while the
  // next has its only tap inside an if.
  EXPECT_FALSE(dependencies[2].taps);
  EXPECT_TRUE(dependencies[3].taps);
}

}  // namespace
}  // namespace kestrix
