// The static shape evaluation of straight flows and each loops against the shape fixture module: the
// rows and their texts, what each action is handed, the stream type after every step, the hard errors,
// and that every prepared state is released once while process is never called (checked after every
// test by ShapeCheckTest).

#include "kestrix/pipeline/verifier/check.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "check_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;
using Strings = std::vector<std::string>;

using CheckPipelineShapes = ShapeCheckTest;

TEST_F(CheckPipelineShapes, RowsInOrderWithTheirVerdicts) {
  const ShapeReport report = check(
      "accept Tensor[4, 3] $x\n"
      "$x >> act(\"ready\", \"k2[4,*]\") >> act(\"defer\", \"k2[*]\", \"a\", \"b\") >> act(\"invalid\", "
      "\"too wide\")"
      " >> act >> emit\n"
      "act(\"defer\", \"(k8,k1)\") >> act(\"defer\", \"k2\")\n");
  EXPECT_EQ(row_texts(report),
            (Strings{
                "Flow 1/step 2 | act | Ready | Shape contract satisfied | k2[4,3] -> k2[4,*]",
                "Flow 1/step 3 | act | Deferred | a; b | k2[4,*] -> k2[*]",
                "Flow 1/step 4 | act | Invalid | too wide | k2[*] -> any",
                // After a refusal nothing is known about the stream.
                "Flow 1/step 5 | act | Ready | Shape contract satisfied | any -> any",
                "Flow 2/step 1 | act | Deferred |  | any -> (k8,k1)",
                "Flow 2/step 2 | act | Deferred |  | (k8,k1) -> k2",
            }));
  EXPECT_TRUE(report_has_invalid(report));
  EXPECT_EQ(stream_entries(report), (Strings{
                                        "Flow 1/step 1: Tensor[4, 3]",
                                        "Flow 1/step 2: Tensor[4, *]",
                                        "Flow 1/step 3: Tensor[rank=1]",
                                        "Flow 1/step 4: Unknown",
                                        "Flow 1/step 5: Unknown",
                                        "Flow 2/step 1: Composite[Image, Bytes]",
                                        "Flow 2/step 2: Tensor",
                                    }));
  EXPECT_EQ(entry_text(report, "Flow 1/step 6"), "no entry");  // emit
  EXPECT_EQ(prepared_here(), 2);
}

TEST_F(CheckPipelineShapes, InvalidIsTheOnlyFailingVerdict) {
  EXPECT_FALSE(report_has_invalid(check("")));
  EXPECT_FALSE(report_has_invalid(check("act(\"defer\", \"any\", \"later\") >> act")));
  EXPECT_TRUE(report_has_invalid(check("act >> act(\"invalid\")")));
}

TEST_F(CheckPipelineShapes, WhatEachActionIsHanded) {
  const ShapeReport report = check(
      "accept Image[224, 224, 3] $img\n"
      "accept Tensor[4, 5] $frames = 1\n"
      "accept Composite[Image, Bytes] $pair\n"
      "act\n"
      "act(\"ready\", \"k8[2,*]\") >> act\n"
      "act($img, \"ready\", \"k1\")\n"
      "act($frames.rate[0], k=$img)\n"
      "act($pair)\n"
      "$frames >> act(\"same\", 2.0, 0.5, -3, 100.0, true, \"two words\", $frames.rate[1:2], n=1.25, "
      "f=false, v=$img)\n");
  EXPECT_EQ(calls(), (Strings{
                         "desc=any meta=- args=[] kwargs=[]",
                         "desc=any meta=- args=[ready,k8[2,*]] kwargs=[]",
                         "desc=k8[2,*] meta=- args=[] kwargs=[]",
                         // A leading variable without a stream is the input, not an argument.
                         "desc=k8[224,224,3] meta=- args=[ready,k1] kwargs=[]",
                         "desc=k2[5] meta=- args=[] kwargs=[k=$img]",
                         // A composite description comes with a list of (empty) metadata.
                         "desc=(k8,k1) meta=(-,-) args=[] kwargs=[]",
                         "desc=k2[4,5] meta=- args=[same,2,0.5,-3,100,true,two words,$frames] "
                         "kwargs=[n=1.25,f=false,v=$img]",
                     }));
  EXPECT_EQ(report.rows.at(0).status, ShapeStatus::Ready);
  EXPECT_EQ(desc_text(report.descs[report.rows.at(3).input]), "k8[224,224,3]");
  EXPECT_EQ(entry_text(report, "Flow 3/step 1"), "Bytes");
  EXPECT_EQ(entry_text(report, "Flow 4/step 1"), "Tensor[5]");
}

// A module may tell the engine's lists by their type identity records: descriptions, their
// dimensions and metadata, the argument lists and their texts all write the one record.
TEST_F(CheckPipelineShapes, EveryListAnActionIsHandedWritesTheSameRecord) {
  check(
      "accept Composite[Image[4, 5, 3], Composite[Tensor[2, *], Bytes], Scalar] $x\n"
      "$x >> act(\"same\", 2, k=\"v\")\n"
      "$x[1] >> act(m=1)\n");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(module().list_records(), 1);
}

// A module may keep lists it is handed, and release them later on any thread: each kept list holds one
// allocation of the engine's, its own, and nothing else of the description it came in, however large;
// released on a thread outside a check, it goes back to the heap at once and that thread holds nothing
// for it (a thread that lives on, as the pool's workers do, would otherwise keep it for good). The
// fixture keeps two lists of each call.
TEST_F(CheckPipelineShapes, AListAnActionKeepsHoldsOnlyItsOwnStorage) {
  std::string text = "accept Composite[Tensor[2, 2]";
  for (int i = 1; i < 10'000; ++i) text += ", Tensor[2, 2]";
  text += "] $x\n";
  constexpr std::int64_t kCalls = 50;
  for (std::int64_t i = 0; i < kCalls; ++i) text += "$x >> act(\"keep\")\n";
  const auto before = ffi_live_allocations();
  {
    const ShapeReport report = check(text);
    EXPECT_EQ(report.rows.size(), static_cast<std::size_t>(kCalls));
  }
  EXPECT_EQ(ffi_live_allocations() - before, 2 * kCalls);
  std::size_t held = 0;
  std::thread([&held] {
    module().release_kept();
    held = detail::pooled_bytes_here();
  }).join();
  EXPECT_EQ(held, 0u) << "bytes of released lists the releasing thread holds";
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST_F(CheckPipelineShapes, VariablesSourcesAndTaps) {
  const ShapeReport report = check(
      "accept Tensor $a\n"
      "accept Image[4, 4, 3] $a\n"  // a later parameter of the same name replaces the earlier
      "$a >> $b >> $b\n"
      "$b[0] >> act(\"ready\", \"k2[7]\") >> $c\n"
      "$c\n"
      "emit\n");
  EXPECT_EQ(stream_entries(report), (Strings{
                                        "Flow 1/step 1: Image[4, 4, 3]",
                                        "Flow 1/step 2: Image[4, 4, 3]",
                                        "Flow 1/step 3: Image[4, 4, 3]",
                                        "Flow 2/step 1: Image",
                                        "Flow 2/step 2: Tensor[7]",
                                        "Flow 2/step 3: Tensor[7]",
                                        "Flow 3/step 1: Tensor[7]",
                                    }));
}

// A tap cannot stand first in a flow of the language; in a tree built otherwise it stores nothing and
// its step records no stream type.
TEST_F(CheckPipelineShapes, TapWithoutStream) {
  Program program;
  program.flows.push_back(Flow{{Step{Step::Tap{"t"}}, Step{Step::Call{"act", {}, {}}}}});
  program.flows.push_back(Flow{{Step{Step::VarSource{VarRef{"t", std::nullopt, {}}}}}});
  auto report = check_pipeline_shapes(program, fixture_actions());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Flow 2/step 1: variable '$t' is unavailable");

  program.flows.pop_back();
  report = check_pipeline_shapes(program, fixture_actions());
  ASSERT_TRUE(report);
  EXPECT_EQ(entry_text(*report, "Flow 1/step 1"), "none");
  EXPECT_EQ(entry_text(*report, "Flow 1/step 2"), "Unknown");
}

TEST_F(CheckPipelineShapes, HardErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"$x >> act", "Flow 1/step 1: variable '$x' is unavailable"},
      // Flows are evaluated in source order: a later flow's tap is not seen.
      {"act >> act\n$x >> act\nact >> $x", "Flow 2/step 1: variable '$x' is unavailable"},
      {"act >> act($missing)", "no error"},  // with a stream, a variable is only an argument
      {"act($missing, 1)", "Flow 1/step 1: variable '$missing' is unavailable"},
      {"nothere", "Action 'nothere' not loaded"},
      {"act >> pack/v1/thing(1)", "Action 'pack/v1/thing' not loaded"},
      {"act >> x/emit", "Action 'x/emit' not loaded"},
      {"accept Tensor $t\n$t >> act >> missing >> act($nope)", "Action 'missing' not loaded"},
      {"each($v) { act }", "Flow 1/step 1: each requires input"},
      {"act(\"invalid\") >> each($v) { act }", "Flow 1/step 2: cannot iterate Unknown"},
      {"accept Bytes $b\n$b >> each($v) { act }", "Flow 1/step 2: cannot iterate Bytes"},
      {"accept Image[rank=1] $i\n$i >> each($v) { act }",
       "Flow 1/step 2: cannot iterate Image[rank=1]: 'each' needs rank >= 2 to iterate one channel at a "
       "time"},
      {"accept Tensor[4] $t\n$t >> each($v) { act(\"ready\", \"k2[3]\") }",
       "Flow 1/step 2: each body must preserve its payload kind and rank"},
      {"accept Tensor[4, 5] $t\n$t[4]", "Tensor index 4 out of bounds"},
      {"accept Tensor[4, 5] $t\nact($t[0, 0, 0])", "Cannot index a scalar or argument value"},
      {"accept Bytes $b\n$b >> each($v) { act }\n$nope", "Flow 1/step 2: cannot iterate Bytes"},
      {"accept Tensor[2, 3] $t\n$t >> each($row) { act >> each($x) { act >> $y >> $zz >> missing } }",
       "Action 'missing' not loaded"},
      {"accept Tensor[2, 3] $t\n$t >> each($row) { act >> each($x) { act(\"ready\", \"k1\") } }",
       "Flow 1/step 2/each $row/flow 1/step 2: each body must preserve its payload kind and rank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hard_error(c.text), c.error);
  }
}

// A module's broken answer is reported as the call protocol reports it at run time, as a refusal; what
// it wrote is not released, since nothing in it can be trusted (these answers allocate nothing).
TEST_F(CheckPipelineShapes, BrokenAnswersBecomeRows) {
  const ShapeReport report = check("act(\"bad-tag\") >> act(\"bad-contract\") >> act");
  EXPECT_EQ(row_texts(report),
            (Strings{
                "Flow 1/step 1 | act | Invalid | Action 'act' returned an invalid shape check result: "
                "unknown tag 7 | any -> any",
                "Flow 1/step 2 | act | Invalid | Action 'act' returned an invalid shape check result: "
                "output contract: invalid description tag 5 | any -> any",
                "Flow 1/step 3 | act | Ready | Shape contract satisfied | any -> any",
            }));
}

TEST_F(CheckPipelineShapes, EachIteratesTheElementType) {
  const ShapeReport report = check(
      "accept Tensor[4, 3] $rows\n"
      "accept Image[224, 224, 3] $img\n"
      "accept Audio[2, 48000] $sound\n"
      "accept Tensor $free\n"
      "$rows >> each($row) { act >> $inner } >> act\n"
      "$rows >> each($row) { act(\"ready\", \"k2[7]\") }\n"
      "$img >> each($plane) { act(\"ready\", \"k8[*,*]\") }\n"
      "$sound >> each($channel) { $channel >> act }\n"
      "$free >> each($part) { act }\n");
  EXPECT_EQ(calls(), (Strings{
                         "desc=k2[3] meta=- args=[] kwargs=[]",
                         "desc=k2[4,3] meta=- args=[] kwargs=[]",
                         "desc=k2[3] meta=- args=[ready,k2[7]] kwargs=[]",
                         "desc=k8[*,*] meta=- args=[ready,k8[*,*]] kwargs=[]",
                         "desc=k16[*] meta=- args=[] kwargs=[]",
                         "desc=k2 meta=- args=[] kwargs=[]",
                     }));
  EXPECT_EQ(stream_entries(report),
            (Strings{
                "Flow 1/step 1: Tensor[4, 3]",
                "Flow 1/step 2/each $row/flow 1/step 1: Tensor[3]",
                "Flow 1/step 2/each $row/flow 1/step 2: Tensor[3]",
                "Flow 1/step 2: Tensor[4, 3]",
                "Flow 1/step 3: Tensor[4, 3]",
                "Flow 2/step 1: Tensor[4, 3]",
                "Flow 2/step 2/each $row/flow 1/step 1: Tensor[7]",
                "Flow 2/step 2: Tensor[4, 7]",  // the body may change sizes, not the rank
                "Flow 3/step 1: Image[224, 224, 3]",
                "Flow 3/step 2/each $plane/flow 1/step 1: Image[rank=2]",
                "Flow 3/step 2: Image[rank=3]",
                "Flow 4/step 1: Audio[2, 48000]",
                "Flow 4/step 2/each $channel/flow 1/step 1: Audio[rank=1]",
                "Flow 4/step 2/each $channel/flow 1/step 2: Audio[rank=1]",
                "Flow 4/step 2: Audio[rank=2]",
                "Flow 5/step 1: Tensor",
                "Flow 5/step 2/each $part/flow 1/step 1: Tensor",  // no rank: an element of no shape
                "Flow 5/step 2: Tensor",
            }));
  EXPECT_EQ(report.location_text(report.rows.at(0)), "Flow 1/step 2/each $row/flow 1/step 1");
}

// Taps and the loop variable of a body are not seen after the each step.
TEST_F(CheckPipelineShapes, EachBodyTapsAreDropped) {
  EXPECT_EQ(hard_error("accept Tensor[4, 3] $t\n$t >> each($row) { act >> $inner }\n$inner"),
            "Flow 2/step 1: variable '$inner' is unavailable");
  EXPECT_EQ(hard_error("accept Tensor[4, 3] $t\n$t >> each($row) { act }\n$row"),
            "Flow 2/step 1: variable '$row' is unavailable");
  // Inside the body the loop variable shadows a variable of the same name and is gone afterwards.
  const ShapeReport report = check("accept Tensor[4, 3] $t\n$t >> each($t) { $t >> act }\n$t\n");
  EXPECT_EQ(entry_text(report, "Flow 1/step 2/each $t/flow 1/step 1"), "Tensor[3]");
  EXPECT_EQ(entry_text(report, "Flow 2/step 1"), "Tensor[4, 3]");
}

// Scalar and Tensor are one kind to an each body, told apart by rank where both ranks are known.
TEST_F(CheckPipelineShapes, EachBodyKeepsKindAndRank) {
  struct Case {
    const char* loop_input;
    const char* body_output;
    const char* result;  // the stream type after the step, or the error's tail
  };
  const Case cases[] = {
      {"Tensor[5]", "k32[]", "Tensor[5]"},
      {"Tensor[5]", "k2[]", "Tensor[5]"},
      {"Tensor[5]", "k2", "Tensor"},
      {"Tensor[5]", "any", "Tensor"},
      {"Tensor[5]", "k2[3]", "each body must preserve its payload kind and rank"},
      {"Tensor[5, 2]", "k32[]", "each body must preserve its payload kind and rank"},
      {"Tensor[5, 2]", "k2[9]", "Tensor[5, 9]"},
      {"Tensor[5, 2]", "k2", "Tensor"},
      {"Tensor[5, 2]", "k8[2]", "each body must preserve its payload kind and rank"},
      {"Tensor", "k32[]", "Tensor[rank=1]"},
      {"Tensor", "k2[1,2,3]", "Tensor[*, 1, 2, 3]"},
      {"Image[8, 8, 3]", "k8", "Image"},
      {"Image[8, 8, 3]", "k8[4,4,4]", "Image[rank=4]"},
      {"Image[8, 8, 3]", "k2[8,8]", "each body must preserve its payload kind and rank"},
      {"Audio[2, 100]", "k16[5,5]", "Audio[rank=3]"},
      {"Audio[100]", "k32[]", "Audio[rank=1]"},
      {"Audio[100]", "k2[]", "Audio[rank=1]"},
      {"Audio[100]", "k16", "each body must preserve its payload kind and rank"},
      {"Tensor[5]", "k1", "each body must preserve its payload kind and rank"},
      {"Tensor[5]", "k0", "Tensor"},  // kinds 0 is read back as Unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loop_input) + " with " + c.body_output);
    const std::string text = std::string("accept ") + c.loop_input +
                             " $in\n$in >> each($e) { act(\"ready\", \"" + c.body_output + "\") }\n";
    auto report = check_pipeline_shapes(parse(text), fixture_actions());
    const std::string outcome = report ? entry_text(*report, "Flow 1/step 2") : report.error();
    EXPECT_EQ(outcome, report ? c.result : std::string("Flow 1/step 2: ") + c.result);
  }
}

TEST_F(CheckPipelineShapes, FlowsWithoutActions) {
  EXPECT_TRUE(check("").rows.empty());
  const ShapeReport report = check("emit\nemit(\"a\")\n");
  EXPECT_TRUE(report.rows.empty());
  EXPECT_TRUE(report.stream_type_locations().empty());
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace kestrix
