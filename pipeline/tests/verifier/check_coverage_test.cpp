// Branch coverage: every arm of an if or route is evaluated from the same start, arms are numbered
// across the step, and the variables and stream types the arms leave are joined.

#include "check_coverage.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "check_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;
using Strings = std::vector<std::string>;

// A size of -1 is an open dimension and prints as "*".
ValueDesc tensor_desc(std::vector<std::int64_t> sizes) {
  return single(kind::kTensor, std::move(sizes));
}

// Two descriptions join to the closest one that covers both. Sizes that differ or are open become
// open, ranks that differ drop the shape but keep the kind, and kinds that differ give "any".
TEST(JoinValueTypes, Descriptions) {
  struct Case {
    ValueDesc a;
    ValueDesc b;
    const char* joined;
  };
  std::vector<Case> cases;
  const auto add = [&](ValueDesc a, ValueDesc b, const char* joined) {
    cases.push_back(Case{std::move(a), std::move(b), joined});
  };
  add(ValueDesc::unconstrained(), tensor_desc({2}), "any");
  add(tensor_desc({2}), ValueDesc::unconstrained(), "any");
  add(tensor_desc({2, 3}), tensor_desc({2, 4}), "k2[2,*]");
  add(tensor_desc({2, -1}), tensor_desc({2, 3}), "k2[2,*]");
  add(tensor_desc({2, 3}), tensor_desc({2, 3}), "k2[2,3]");
  add(tensor_desc({2, 3}), tensor_desc({2, 3, 1}), "k2");
  add(tensor_desc({2, 3}), single(kind::kTensor), "k2");
  // Rank 0 prints as "[]" and is a known shape, so it survives the join, whereas a kind without a
  // shape prints no brackets.
  add(single(kind::kScalar, std::vector<std::int64_t>{}), single(kind::kScalar, std::vector<std::int64_t>{}),
      "k32[]");
  add(single(kind::kTensor), single(kind::kImage), "any");
  // Kinds compare as whole sets.
  add(single(10, std::vector<std::int64_t>{3}), single(10, std::vector<std::int64_t>{3}), "k10[3]");
  // The sets 10 and 2 share the bit 2, yet the shared part is not kept: sets that are not equal
  // give "any".
  add(single(10), single(kind::kTensor), "any");
  add(single(0), single(0), "k0");
  // Composites of equal length are joined component by component, so the open size stays inside
  // the first one and k1 is untouched.
  add(composite(tensor_desc({3}), single(kind::kBytes)), composite(tensor_desc({4}), single(kind::kBytes)),
      "(k2[*],k1)");
  add(composite(composite(tensor_desc({1}))), composite(composite(tensor_desc({2}))), "((k2[*]))");
  // With different lengths the common first components are not kept, and the whole becomes "any".
  add(composite(tensor_desc({3}), single(kind::kBytes)), composite(tensor_desc({3})), "any");
  add(composite(), composite(), "()");
  add(composite(tensor_desc({3})), tensor_desc({3}), "any");
  // A composite described by its kind alone does not match one that lists its components.
  add(single(kind::kComposite), composite(tensor_desc({3})), "any");
  for (const Case& c : cases) {
    SCOPED_TRACE(desc_text(c.a) + " with " + desc_text(c.b));
    EXPECT_EQ(desc_text(join_value_types(c.a, c.b)), c.joined);
  }
  // Here join_dims is called on the bare shapes: 2 and 2 stay 2, -1 with 5 is open, and 3 with 4
  // is open.
  const ValueDesc a = tensor_desc({2, -1, 3});
  const ValueDesc b = tensor_desc({2, 5, 4});
  EXPECT_EQ(desc_text(ValueDesc::single(kind::kTensor, join_dims(*desc_dimensions(a), *desc_dimensions(b)))),
            "k2[2,*,*]");
}

// The same kind of join over checker types, for a first arm and the rest. A missing stream in one
// arm makes the result missing, whatever the others hold.
TEST(JoinArmTypes, CheckerTypes) {
  const auto tensor = [](ShapeDims dims) { return PayloadType::tensor(std::move(dims)); };
  struct Case {
    StreamType first;
    std::vector<StreamType> rest;
    const char* joined;
  };
  std::vector<Case> cases;
  const auto add = [&](StreamType first, std::vector<StreamType> rest, const char* joined) {
    cases.push_back(Case{std::move(first), std::move(rest), joined});
  };
  add(PayloadType::unknown(), {tensor({2})}, "Unknown");
  add(tensor({2, 3}), {tensor({2, 4})}, "Tensor[2, *]");
  add(tensor({2, 3}), {tensor({2, 3, 1})}, "Tensor");
  // Joined in turn: [2, 3] with [2, 4] gives [2, *], and [5, 4] then opens the first dimension
  // too, while the second stays open although the last two arms agree on 4.
  add(tensor({2, 3}), {tensor({2, 4}), tensor({5, 4})}, "Tensor[rank=2]");
  add(tensor({2, 3}), {PayloadType::image(ShapeDims{2, 3})}, "Unknown");
  add(PayloadType::scalar(), {PayloadType::scalar()}, "Scalar");
  // A Scalar and a tensor of rank 0 are different kinds here.
  add(PayloadType::scalar(), {tensor({})}, "Unknown");
  add(PayloadType::bytes(), {PayloadType::bytes()}, "Bytes");
  add(PayloadType::composite(), {PayloadType::composite()}, "Composite");
  add(PayloadType::composite_of({tensor({2}), PayloadType::bytes()}),
      {PayloadType::composite_of({tensor({3}), PayloadType::bytes()})}, "Composite[Tensor[rank=1], Bytes]");
  add(PayloadType::composite_of({tensor({2})}), {PayloadType::composite_of({tensor({2}), tensor({2})})},
      "Unknown");
  add(PayloadType::composite(), {PayloadType::composite_of({})}, "Unknown");
  // Argument types do not survive a join even when the arms agree.
  add(PayloadType::arg_of(ArgKind::IntArg), {PayloadType::arg_of(ArgKind::IntArg)}, "Unknown");
  add(std::nullopt, {tensor({2})}, "none");
  add(tensor({2}), {std::nullopt, tensor({2})}, "none");
  add(PayloadType::arg_of(ArgKind::IntArg), {}, "IntArg");  // a single arm is taken as it is
  // The case is not const because its first type is moved into the call; the trace text is made
  // before that.
  for (Case& c : cases) {
    SCOPED_TRACE(stream_text(c.first));
    EXPECT_EQ(stream_text(join_arm_types(std::move(c.first), c.rest)), c.joined);
  }
}

using BranchCoverage = ShapeCheckTest;

// Numbers run on across the arms of a step: the else of an if with one then arm is arm 2, and the
// default of a route with two arms is arm 3.
TEST_F(BranchCoverage, ArmsAreNumberedAcrossTheStep) {
  // Without arguments the action hands on the description it received; with "ready" and a
  // description it hands on that one. The arms use this to leave different types.
  const ShapeReport report = check(
      "accept Tensor[2, 3] $x\n"
      "$x >> if ($x == 1) { act } else { act(\"ready\", \"k2[2,4]\") } >> act\n"
      "$x >> route { $x == 1 => act(\"ready\", \"k2[2,3,1]\") $x == 2 => { act } else => { act >> $r } } >> "
      "act\n"
      "$x >> route { $x == 1 => act }\n");
  // The step after each branch shows the join. The sizes 3 and 4 give k2[2,*] in flow 1, and ranks
  // 3 and 2 give plain k2 in flow 2.
  EXPECT_EQ(
      row_texts(report),
      (Strings{
          "Flow 1/step 2/then 1/flow 1/step 1 | act | Ready | Shape contract satisfied | k2[2,3] -> k2[2,3]",
          "Flow 1/step 2/else 2/flow 1/step 1 | act | Ready | Shape contract satisfied | k2[2,3] -> k2[2,4]",
          "Flow 1/step 3 | act | Ready | Shape contract satisfied | k2[2,*] -> k2[2,*]",
          "Flow 2/step 2/arm 1/flow 1/step 1 | act | Ready | Shape contract satisfied | k2[2,3] -> k2[2,3,1]",
          "Flow 2/step 2/arm 2/flow 1/step 1 | act | Ready | Shape contract satisfied | k2[2,3] -> k2[2,3]",
          "Flow 2/step 2/default 3/flow 1/step 1 | act | Ready | Shape contract satisfied | k2[2,3] -> "
          "k2[2,3]",
          "Flow 2/step 3 | act | Ready | Shape contract satisfied | k2 -> k2",
          "Flow 3/step 2/arm 1/flow 1/step 1 | act | Ready | Shape contract satisfied | k2[2,3] -> k2[2,3]",
      }));
  // The entry of a branch step comes after those of its arms, since its type is known once they
  // are joined. The tap in the default arm has an entry here but no row above, as it calls no
  // action.
  EXPECT_EQ(stream_entries(report),
            (Strings{
                "Flow 1/step 1: Tensor[2, 3]",
                "Flow 1/step 2/then 1/flow 1/step 1: Tensor[2, 3]",
                "Flow 1/step 2/else 2/flow 1/step 1: Tensor[2, 4]",
                "Flow 1/step 2: Tensor[2, *]",
                "Flow 1/step 3: Tensor[2, *]",
                "Flow 2/step 1: Tensor[2, 3]",
                "Flow 2/step 2/arm 1/flow 1/step 1: Tensor[2, 3, 1]",
                "Flow 2/step 2/arm 2/flow 1/step 1: Tensor[2, 3]",
                "Flow 2/step 2/default 3/flow 1/step 1: Tensor[2, 3]",
                "Flow 2/step 2/default 3/flow 1/step 2: Tensor[2, 3]",
                "Flow 2/step 2: Tensor",
                "Flow 2/step 3: Tensor",
                "Flow 3/step 1: Tensor[2, 3]",
                "Flow 3/step 2/arm 1/flow 1/step 1: Tensor[2, 3]",
                // The route without an else keeps the incoming type in its default arm.
                "Flow 3/step 2: Tensor[2, 3]",
            }));
}

TEST_F(BranchCoverage, StreamTypesJoin) {
  // Flow 3 starts with its if, so no type comes in, and the arm for the missing else has no stream
  // to offer.
  const ShapeReport report = check(
      "accept Tensor[2, 3] $x\n"
      "$x >> if ($x == 1) { act(\"ready\", \"k2[2,5]\") }\n"
      "$x >> if ($x == 1) { act(\"ready\", \"k8\") } else { act }\n"
      "if ($x == 1) { act(\"ready\", \"k2\") } >> $z >> act\n"
      // The flows of a block are chained.
      "$x >> if ($x == 1) { act(\"ready\", \"k2[5]\") act } else {}\n");
  EXPECT_EQ(entry_text(report, "Flow 1/step 2"), "Tensor[2, *]");  // joined with the incoming type
  // The k8 arm and the tensor arm have different kinds.
  EXPECT_EQ(entry_text(report, "Flow 2/step 2"), "Unknown");
  EXPECT_EQ(entry_text(report, "Flow 3/step 1"), "none");  // an arm ended without a stream
  EXPECT_EQ(entry_text(report, "Flow 3/step 2"), "none");
  EXPECT_EQ(entry_text(report, "Flow 4/step 2/then 1/flow 2/step 1"), "Tensor[5]");
  // The else block is empty and passes on the incoming [2, 3]; its rank 2 does not match the rank
  // 1 of [5], so the shape is dropped.
  EXPECT_EQ(entry_text(report, "Flow 4/step 2"), "Tensor");
  // Calls are counted over the whole check, arms included: flow 1 makes call 0, flow 2 calls 1 and
  // 2, and flow 3 calls 3 and 4. Call 6 is the second one in flow 4 and receives what call 5 left.
  EXPECT_EQ(calls().at(4), "desc=any meta=- args=[] kwargs=[]");  // after the tap of no stream
  EXPECT_EQ(calls().at(6), "desc=k2[5] meta=- args=[] kwargs=[]");
}

// Each arm starts from the variables as they were before the step, and afterwards a variable is
// kept only if every arm has it, with its types joined.
TEST_F(BranchCoverage, VariablesJoinOverTheArms) {
  const char* text =
      "accept Tensor[2, 3] $x\n"
      "accept IntArg $n\n"
      "accept Tensor[2, 3] $s\n"
      "$n >> act\n"
      "$x >> if ($x == 1) { act >> $t >> act(\"ready\", \"k2[2,5]\") >> $s }\n"
      "$x >> if ($x == 1) { act >> $both } else { act(\"ready\", \"k8\") >> $both }\n"
      "$x >> route { $n == 1 => act(\"ready\", \"k2[9]\") >> $same else => act(\"ready\", \"k2[9]\") >> "
      "$same }\n"
      "$n >> act\n"
      "$s >> act\n"
      "$both >> act\n"
      "$same >> act\n";
  const ShapeReport report = check(text);
  const Strings calls_made = calls();
  // One call comes before the branches, six are made inside their arms, and the last four read the
  // joined variables. The assertion also guards the indexes used below.
  ASSERT_EQ(calls_made.size(), 11u);
  // Before any branch the argument still has its own description.
  EXPECT_EQ(calls_made[0], "desc=k0 meta=- args=[] kwargs=[]");
  // An argument type comes out of every branch as Unknown.
  EXPECT_EQ(calls_made[7], "desc=any meta=- args=[] kwargs=[]");
  // Changed in one arm of an if without else: joined with the type it had before.
  EXPECT_EQ(calls_made[8], "desc=k2[2,*] meta=- args=[] kwargs=[]");
  // One arm left k2[2,3] and the other k8, so the kinds differ.
  EXPECT_EQ(calls_made[9], "desc=any meta=- args=[] kwargs=[]");
  // Both arms left the same type, so nothing is lost.
  EXPECT_EQ(calls_made[10], "desc=k2[9] meta=- args=[] kwargs=[]");
  // Tapped in only some arms: gone after the step.
  EXPECT_EQ(hard_error(std::string(text) + "$t\n"), "Flow 9/step 1: variable '$t' is unavailable");
  // The same holds for a route: $r is not kept with the type from its first arm, because the else
  // arm does not tap it.
  EXPECT_EQ(hard_error("accept Tensor $x\n$x >> route { $x == 1 => act >> $r else => act }\n$r"),
            "Flow 2/step 1: variable '$r' is unavailable");
}

// An error in a later arm stops the check even though the first arm passed. The variable and loop
// errors name the full path to the arm, while the one for an action that is not loaded carries no
// location.
TEST_F(BranchCoverage, HardErrorsInsideArms) {
  EXPECT_EQ(hard_error("accept Tensor $x\n$x >> if ($x == 1) { act } else { act >> missing }"),
            "Action 'missing' not loaded");
  EXPECT_EQ(hard_error("accept Tensor $x\n$x >> route { $x == 1 => act $x == 2 => $nope }"),
            "Flow 1/step 2/arm 2/flow 1/step 1: variable '$nope' is unavailable");
  // The first action has no source before it and leaves an Unknown stream, which the loop in the
  // else arm cannot iterate.
  EXPECT_EQ(hard_error("accept Tensor $x\nact >> if ($x == 1) { } else { each($v) { act } }"),
            "Flow 1/step 2/else 2/flow 1/step 1: cannot iterate Unknown");
}

// The check command calls it directly, with an environment and a scratch report of its own.
TEST_F(BranchCoverage, CalledDirectly) {
  const Program program = parse(
      "$x >> if ($x == 1) { act >> $t >> act(\"ready\", \"k2[7]\") } else { act >> $t }\n"
      "$x >> if ($x == 1) { act } else { act >> nothere }\n");
  // The variables are stored by hand because the program has no accept lines.
  TypeEnv env;
  env.store("x", PayloadType::tensor(ShapeDims{2, 3}));
  env.store("n", PayloadType::arg_of(ArgKind::IntArg));
  ShapeReport scratch;
  StreamType stream = PayloadType::tensor(ShapeDims{2, 3});
  // The stream and the environment are passed in, and both are changed to what the joined arms
  // leave.
  auto done = check_branch_coverage(scratch, program.flows[0].steps[1], stream, env, fixture_actions(),
                                    scratch.locations.at("Flow 1/step 2"));
  ASSERT_TRUE(done);
  // The arms leave [7] and [2, 3]; the ranks differ, so the shape goes.
  EXPECT_EQ(stream_text(stream), "Tensor");
  // Sorted first, so the expectation does not depend on the order in which the environment gives
  // its names.
  Strings names = env.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"n", "t", "x"}));
  EXPECT_EQ(payload_type_text(*env.find("t")), "Tensor[2, 3]");
  // No arm touches $n, yet the join runs over the whole environment and turns its argument type
  // into Unknown.
  EXPECT_EQ(payload_type_text(*env.find("n")), "Unknown");
  // Row 1 is the second call of the first arm. It stands at step 3 because the tap between the two
  // calls is a step too.
  EXPECT_EQ(scratch.location_text(scratch.rows.at(1)), "Flow 1/step 2/then 1/flow 1/step 3");

  // A hard error leaves the environment as it came in.
  env.store("n", PayloadType::arg_of(ArgKind::IntArg));
  // $n was given its argument type again just above, so that a join carried out in spite of the
  // error would show as Unknown.
  stream = PayloadType::tensor();
  done = check_branch_coverage(scratch, program.flows[1].steps[1], stream, env, fixture_actions(),
                               scratch.locations.at("Flow 2/step 2"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Action 'nothere' not loaded");
  EXPECT_EQ(env.size(), 3u);
  // The first arm had already passed when the second one failed, and still nothing of the branch
  // reached the environment.
  EXPECT_EQ(payload_type_text(*env.find("n")), "IntArg");

  // Any other step has no arms: the stream type goes through unchanged.
  stream = PayloadType::bytes();
  // This step is the source $x, whose type is a tensor. The stream stays Bytes, so the call does
  // not evaluate the step itself.
  done = check_branch_coverage(scratch, program.flows[0].steps[0], stream, env, fixture_actions(),
                               scratch.locations.at("Flow 1/step 1"));
  EXPECT_TRUE(done);
  EXPECT_EQ(stream_text(stream), "Bytes");
}

}  // namespace
}  // namespace kestrix
