// One action call against the fixture action module, loaded with dlopen: every outcome of
// shapecheck and process, the plugin handle, and the ownership of everything that crosses.
// After every test both the engine's and the module's allocation counters are back where
// they started.

#include "kestrix/core_types/action_call.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <thread>
#include <tuple>

#include "kestrix/core_types/each_loop.hpp"
#include "kestrix/support/nesting_bound.hpp"
#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

class Module {
 public:
  explicit Module(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const char* name) const { return dlsym(handle_, name); }
  template <class F>
  F entry(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }
  std::int64_t live() const { return entry<std::int64_t (*)()>("fixture_live_allocations")(); }

 private:
  void* handle_;
};

// Stands in for the runtime's plugin registry and its symbol callback: the context holds
// the opened fixture plugin, and the release function counts how often it ran.
struct StandInRegistry {
  void* plugin = nullptr;
  std::atomic<int> released{0};
};

void stand_in_release(void* context) {
  static_cast<StandInRegistry*>(context)->released.fetch_add(1);
}

void stand_in_plugin_symbol(ffi::FfiResultAddress* result, void* context, ffi::FfiString* plugin_name,
                            ffi::FfiString* symbol_name) {
  const std::string plugin(text_view(*plugin_name));
  const std::string symbol(text_view(*symbol_name));
  plugin_name->table->destroy(plugin_name);
  symbol_name->table->destroy(symbol_name);
  auto fail = [&](const std::string& message) {
    result->tag = ffi::FFI_ERR;
    result->u.error = copy_text(message).release();
  };
  if (symbol.empty() || symbol.find('\0') != std::string::npos) return fail("Invalid plugin symbol");
  if (plugin != "fixture_plugin") return fail(fmt::format("Plugin '{}' is not declared", plugin));
  void* address = dlsym(static_cast<StandInRegistry*>(context)->plugin, symbol.c_str());
  if (address == nullptr) return fail(fmt::format("Plugin {} has no symbol '{}': not found", plugin, symbol));
  result->tag = ffi::FFI_OK;
  result->u.address = reinterpret_cast<std::uint64_t>(address);
}

// The bytes of a tensor's buffer.
std::vector<std::uint8_t> buffer_bytes(const ffi::FfiArc& holder) {
  const auto* buffer = static_cast<const ffi::FfiVec*>(holder.value);
  const auto* data = static_cast<const std::uint8_t*>(buffer->data);
  return std::vector<std::uint8_t>(data, data + buffer->length);
}

class RunAction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    action = new Module(KESTRIX_FIXTURE_ACTION);
    registry = new StandInRegistry;
    registry->plugin = dlopen(KESTRIX_FIXTURE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  }
  static void TearDownTestSuite() {
    dlclose(registry->plugin);
    delete registry;
    delete action;
  }

  void SetUp() override {
    ASSERT_TRUE(action->loaded()) << dlerror();
    ASSERT_NE(registry->plugin, nullptr) << dlerror();
    registry->released = 0;
    engine_before = ffi_live_allocations();
    module_before = action->live();
  }
  void TearDown() override {
    EXPECT_EQ(ffi_live_allocations(), engine_before) << "engine allocations balance";
    EXPECT_EQ(action->live(), module_before) << "module allocations balance";
  }

  static Payload call(Payload input, std::optional<PluginHandle> handle = std::nullopt) {
    return run_action("fixture", action->entry<ffi::kx_shapecheck_fn>("shapecheck"),
                      action->entry<ffi::kx_process_fn>("process"), std::move(input), std::move(handle));
  }
  static PluginHandle new_handle() {
    return plugin_handle_new(registry, &stand_in_release, &stand_in_plugin_symbol);
  }

  // Answers the fixture keeps until fixture_release_left_answers: each call with `mode` and
  // `argument` fails with `error`, and the engine releases nothing of the answer.
  struct LeftAnswer {
    const char* mode;
    const char* argument;
    std::string error;
  };
  static void expect_refused_and_left(std::span<const LeftAnswer> answers) {
    const auto release = action->entry<void (*)()>("fixture_release_left_answers");
    for (const LeftAnswer& answer : answers) {
      EXPECT_EQ(error_text(call(with_args(tensor_payload({2, 3}), {answer.mode, answer.argument}))),
                answer.error)
          << answer.mode << " " << answer.argument;
      release();
    }
  }

  static std::string arg_text(const Payload& payload) {
    EXPECT_EQ(payload.tag(), PayloadTag::Arg)
        << (payload.tag() == PayloadTag::Error ? error_text(payload) : "");
    return std::string(text_view(payload.raw().u.arg));
  }

  static inline Module* action = nullptr;
  static inline StandInRegistry* registry = nullptr;
  std::int64_t engine_before = 0;
  std::int64_t module_before = 0;
};

TEST_F(RunAction, CallWithoutArgumentsHandsTwoEmptyListsAndThePayloadItself) {
  EXPECT_EQ(arg_text(call(tensor_payload({2, 3}))),
            "args=[] kwargs=[] desc=k2[2,3] meta=t0 input=Tensor slot=absent");
  EXPECT_EQ(arg_text(call(scalar_payload(1))),
            "args=[] kwargs=[] desc=k32[] meta=t7 input=Scalar slot=absent");
  EXPECT_EQ(arg_text(call(bytes_payload("ab"))), "args=[] kwargs=[] desc=k1 meta=- input=Data slot=absent");
  EXPECT_EQ(arg_text(call(Payload::error("e"))), "args=[] kwargs=[] desc=any meta=- input=Error slot=absent");
}

TEST_F(RunAction, OnlyTheOuterArgumentsReachShapecheckAndProcessGetsTheInnermostPayload) {
  Payload input =
      with_args(with_args(audio_payload({2, 100}, ChannelLayout::Stereo, false), {"inner"}, {{"deep", "1"}}),
                {"describe", "x"}, {{"k", "v"}, {"mode", "fast"}});
  EXPECT_EQ(
      arg_text(call(std::move(input))),
      "args=[describe,x] kwargs=[k=v,mode=fast] desc=k16[2,100] meta=a7,48000,0,1 input=Audio slot=absent");
}

TEST_F(RunAction, ArgumentsInOtherTablesReachShapecheckAsCopies) {
  // Lists and texts in tables other than the engine's own (a module's, say) are copied for the
  // module rather than handed on; tables that differ only by address stand in for them here.
  static const ffi::FfiVecTable other_list_table = *vec_table<ffi::FfiString>();
  static const ffi::FfiVecTable other_pairs_table = *vec_table<ffi::FfiStringPair>();
  static const ffi::FfiVecTable other_text_table = *vec_table<std::uint8_t>();
  const auto foreign = [](bool list, bool text, bool pairs) {
    ffi::Payload raw = with_args(tensor_payload({1}), {"describe", "x"}, {{"k", "v"}}).release();
    if (list) raw.u.with_args.args.table = &other_list_table;
    if (text) static_cast<ffi::FfiString*>(raw.u.with_args.args.data)[1].table = &other_text_table;
    if (pairs) raw.u.with_args.kwargs.table = &other_pairs_table;
    return Payload::adopt(raw);
  };
  for (const auto& [list, text, pairs] : {std::tuple{true, false, false}, std::tuple{false, true, false},
                                          std::tuple{false, false, true}, std::tuple{true, true, true}}) {
    EXPECT_EQ(arg_text(call(foreign(list, text, pairs))),
              "args=[describe,x] kwargs=[k=v] desc=k2[1] meta=t0 input=Tensor slot=absent")
        << list << text << pairs;
  }
}

TEST_F(RunAction, DescriptorOfACompositeCarriesTheMetadataOfEachElement) {
  Payload input = composite(image_payload({3, 4, 5}, ColorSpace::Rgb, true), bytes_payload("b"),
                            composite(audio_payload({10, 2}, ChannelLayout::Stereo, true, 8000)));
  EXPECT_EQ(arg_text(call(std::move(input))),
            "args=[] kwargs=[] desc=(k8[3,4,5],k1,(k16[10,2])) meta=(i0,0,1,-,(a7,8000,1,1)) input=Composite "
            "slot=absent");
}

TEST_F(RunAction, InvalidGivesTheActionsMessageUnchanged) {
  Payload refused = call(with_args(tensor_payload({1}), {"invalid", "input must be \"positive\"\n"}));
  ASSERT_EQ(refused.tag(), PayloadTag::Error);
  EXPECT_EQ(error_text(refused), "input must be \"positive\"\n");
  EXPECT_EQ(error_text(call(with_args(tensor_payload({1}), {"invalid"}))), "fixture refused the input");
}

TEST_F(RunAction, DeferredQuotesTheReasons) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"defer", "a", "b"}, R"(["a", "b"])"},
      {{"defer"}, "[]"},
      {{"defer", "line one\nline two"}, R"(["line one\nline two"])"},
      {{"defer", "say \"hi\" \\ tab\there\r"}, R"(["say \"hi\" \\ tab\there\r"])"},
      {{"defer", "e\xcc\x81 nbsp\xc2\xa0 \x7f \xe2\x80\x8b ok\xc3\xa9"},
       R"(["e\u{301} nbsp\u{a0} \u{7f} \u{200b} oké"])"},
      {{"defer", "bad \xff byte"}, "[\"bad \xef\xbf\xbd byte\"]"},
  };
  for (const auto& [args, reasons] : cases) {
    Vec<ffi::FfiString> list;
    for (auto arg : args) list.push_back(copy_text(arg).release());
    Payload deferred = call(Payload::with_args(tensor_payload({1}), std::move(list), {}));
    ASSERT_EQ(deferred.tag(), PayloadTag::Error);
    EXPECT_EQ(error_text(deferred), "Action 'fixture' could not prepare execution: " + reasons);
  }
  // A zero byte inside a reason.
  Vec<ffi::FfiString> list = texts({"defer"});
  list.push_back(copy_text(std::string_view("a\0b", 3)).release());
  EXPECT_EQ(error_text(call(Payload::with_args(tensor_payload({1}), std::move(list), {}))),
            R"(Action 'fixture' could not prepare execution: ["a\0b"])");
}

TEST_F(RunAction, ReadyRunsProcessAndChecksTheContract) {
  Payload same = call(with_args(tensor_payload({2, 3}), {"ready"}));
  ASSERT_EQ(same.tag(), PayloadTag::Tensor) << error_text(same);
  EXPECT_EQ(to_vector(tensor_shape(same.raw().u.tensor)), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(values_of<std::uint8_t>(same.raw().u.tensor), values_of<std::uint8_t>(counting({2, 3})));

  Payload image = call(with_args(image_payload({4, 5, 3}, ColorSpace::Bgr, false), {"ready"}));
  ASSERT_EQ(image.tag(), PayloadTag::Image);
  EXPECT_EQ(image.raw().u.image.color_space, static_cast<std::uint8_t>(ColorSpace::Bgr));
}

// An element borrowed from a loop's input reaches the module as a payload of its own: the module
// hands it back, and the output holds the buffer and its sizes like any owned view.
TEST_F(RunAction, ABorrowedElementReachesTheModuleAsItsOwn) {
  Payload input = tensor_payload({4, 3});
  const ffi::FfiArc& buffer = input.raw().u.tensor.buffer;
  {
    Payload same = call(with_args(iterate_payload_borrowed(input, 1).value(), {"ready"}));
    ASSERT_EQ(same.tag(), PayloadTag::Tensor) << error_text(same);
    EXPECT_EQ(same.raw().u.tensor.buffer.table, buffer.table);
    EXPECT_EQ(arc_strong_count(buffer), 2u);
    EXPECT_EQ(to_vector(tensor_shape(same.raw().u.tensor)), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(values_of<std::uint8_t>(same.raw().u.tensor), (std::vector<std::uint8_t>{22, 29, 36}));
  }
  EXPECT_EQ(arc_strong_count(buffer), 1u);
}

TEST_F(RunAction, AnErrorOutputIsPassedThroughWithoutAContractCheck) {
  Payload failed = call(with_args(tensor_payload({1}), {"error"}));
  ASSERT_EQ(failed.tag(), PayloadTag::Error);
  EXPECT_EQ(error_text(failed), "fixture failed on purpose");
}

TEST_F(RunAction, AnOutputThatBreaksTheContractIsReleasedAndReported) {
  Payload broken = call(with_args(tensor_payload({3, 1}), {"break"}));
  ASSERT_EQ(broken.tag(), PayloadTag::Error);
  EXPECT_EQ(error_text(broken),
            "Action 'fixture' shape contract mismatch: Expected shape [3, *], produced [2, 2]");
}

TEST_F(RunAction, AHandleLeftInTheSlotIsReleasedBeforeProcessRuns) {
  EXPECT_EQ(arg_text(call(with_args(tensor_payload({1}), {"slot"}))), "slot=absent released=1");
  PluginHandle handle = new_handle();
  EXPECT_EQ(arg_text(call(with_args(tensor_payload({1}), {"slot"}), handle.clone())),
            "slot=present released=1");
  EXPECT_EQ(handle.strong_count(), 1u) << "process released the holder it was given";
}

TEST_F(RunAction, APluginFunctionIsCalledThroughTheHandle) {
  PluginHandle handle = new_handle();
  EXPECT_EQ(arg_text(call(with_args(tensor_payload({1}), {"plugin"}), handle.clone())), "plugin returned 42");

  Payload missing = call(with_args(tensor_payload({1}), {"plugin", "no_such_symbol"}), handle.clone());
  EXPECT_EQ(error_text(missing),
            "plugin lookup failed: Plugin fixture_plugin has no symbol 'no_such_symbol': not found");

  EXPECT_EQ(error_text(call(with_args(tensor_payload({1}), {"plugin"}))), "fixture: no plugin handle");
  EXPECT_EQ(handle.strong_count(), 1u);
  EXPECT_EQ(registry->released.load(), 0);
  { PluginHandle last = std::move(handle); }
  EXPECT_EQ(registry->released.load(), 1) << "the release function runs once, with the last holder";
}

TEST_F(RunAction, AnActionInstanceHandsEachCallAFreshHolderOfItsHandle) {
  ActionEntries instance{"fixture", action->entry<ffi::kx_shapecheck_fn>("shapecheck"),
                         action->entry<ffi::kx_process_fn>("process"), new_handle()};
  EXPECT_EQ(arg_text(run_action(instance, with_args(tensor_payload({1}), {"plugin"}))), "plugin returned 42");
  EXPECT_EQ(arg_text(run_action(instance, with_args(tensor_payload({1}), {"slot"}))),
            "slot=present released=1");
  EXPECT_EQ(instance.plugins->strong_count(), 1u);
  instance.plugins.reset();
  EXPECT_EQ(registry->released.load(), 1);

  ActionEntries without{"fixture", instance.shapecheck, instance.process, std::nullopt};
  EXPECT_EQ(arg_text(run_action(without, tensor_payload({1}))),
            "args=[] kwargs=[] desc=k2[1] meta=t0 input=Tensor slot=absent");
}

TEST_F(RunAction, TheHandleIsReleasedOnEveryPathThatDoesNotReachProcess) {
  PluginHandle handle = new_handle();
  const std::vector<std::string_view> modes[] = {{"invalid"}, {"defer", "r"}, {"bad-tag"}, {"bad-contract"}};
  for (const auto& mode : modes) {
    Vec<ffi::FfiString> list;
    for (auto arg : mode) list.push_back(copy_text(arg).release());
    Payload result = call(Payload::with_args(tensor_payload({1}), std::move(list), {}), handle.clone());
    EXPECT_EQ(result.tag(), PayloadTag::Error) << mode[0];
    EXPECT_EQ(handle.strong_count(), 1u) << mode[0];
  }
}

TEST_F(RunAction, RecordsThatAModuleGetsWrongBecomeErrorsNamingTheAction) {
  EXPECT_EQ(error_text(call(with_args(tensor_payload({1}), {"bad-tag"}))),
            "Action 'fixture' returned an invalid shape check result: unknown tag 7");
  EXPECT_EQ(
      error_text(call(with_args(tensor_payload({1}), {"bad-contract"}))),
      "Action 'fixture' returned an invalid shape check result: output contract: invalid description tag 5");
  EXPECT_EQ(error_text(call(with_args(tensor_payload({1}), {"bad-output"}))),
            "Action 'fixture' returned an invalid payload: Invalid payload variant tag 42");
}

TEST_F(RunAction, AValueOrContractNestedPastTheBoundIsRefusedAndReleasedWhole) {
  // The module's lists of one element each, as deep as it likes; both allocation counts come back
  // (TearDown), so the refused value or contract was released, through the module's own tables.
  const auto nest = [](const char* mode, std::size_t levels) {
    return call(with_args(tensor_payload({2, 3}), {mode, std::to_string(levels)}));
  };
  const Payload within = nest("nest", kMaxNestingDepth);
  const ffi::Payload* level = &within.raw();
  std::size_t levels = 0;
  for (; level->tag == ffi::FFI_PAYLOAD_COMPOSITE; ++levels)
    level = static_cast<const ffi::Payload*>(level->u.composite.data);
  EXPECT_EQ(levels, kMaxNestingDepth);
  EXPECT_EQ(level->tag, ffi::FFI_PAYLOAD_TENSOR);
  EXPECT_EQ(error_text(nest("nest", kMaxNestingDepth + 1)),
            "Action 'fixture' returned an invalid payload: value nested deeper than 100000 levels");
  // A contract as deep as the bound is taken: the tensor the call hands back is checked against it.
  EXPECT_EQ(error_text(nest("nest-contract", kMaxNestingDepth)),
            "Action 'fixture' shape contract mismatch: Expected Composite payload");
  EXPECT_EQ(error_text(nest("nest-contract", kMaxNestingDepth + 1)),
            "Action 'fixture' returned an invalid shape check result: output contract: description nested "
            "deeper than 100000 levels");
}

TEST_F(RunAction, AnAnswerWhoseListIsHeldTwiceOrHoldsItselfIsRefusedAndNothingOfItReleased) {
  // Walked for ever before, or freed twice: n levels of a list held twice are 2^n paths through n + 1
  // lists, and a release would read a list after freeing it. The module gives back what it took, so
  // the counters balance only if the engine released none of it.
  const std::string payload = "Action 'fixture' returned an invalid payload: ";
  const std::string contract = "Action 'fixture' returned an invalid shape check result: output contract: ";
  const std::string held_twice = "a list is held in two places";
  const LeftAnswer answers[] = {
      {"self", "1", payload + "value nested deeper than 100000 levels"},
      {"self", "2", payload + "value nested deeper than 100000 levels"},
      {"self", "3", payload + "value nested deeper than 100000 levels"},
      {"shared", "1", payload + held_twice},
      {"shared", "16", payload + held_twice},
      {"shared", "40", payload + held_twice},
      {"self-contract", "1", contract + "description nested deeper than 100000 levels"},
      {"self-contract", "2", contract + "description nested deeper than 100000 levels"},
      {"shared-contract", "1", contract + held_twice},
      {"shared-contract", "16", contract + held_twice},
      {"shared-contract", "40", contract + held_twice},
  };
  expect_refused_and_left(answers);
}

TEST_F(RunAction, AnAnswerHoldingAnyBlockInTwoPlacesIsRefusedAndNothingOfItReleased) {
  // A module that copies a record where it should have made or cloned one hands back a block that
  // each place would free; so does one whose block lies anywhere inside another's. The module gives
  // back what it took, each block once, and the engine the parts of its input the answer holds, so
  // the counters balance only if the engine released nothing else of it; and the input's buffer,
  // which the test holds too, stays whole however the answer held it.
  const std::string payload = "Action 'fixture' returned an invalid payload: ";
  const std::string held_twice = "a list is held in two places";
  struct Case {
    const char* mode;
    const char* what;
    std::string error;
  };
  const Case cases[] = {
      {"copied", "input", payload + held_twice},
      {"copied", "tensor", payload + held_twice},
      {"copied", "shape", payload + held_twice},
      {"copied", "strides", payload + held_twice},
      {"copied", "bytes", payload + held_twice},
      {"copied", "arguments", payload + held_twice},
      {"copied", "argument-text", payload + held_twice},
      {"copied", "buffer", payload + "a buffer is held in more places than it counts references"},
      // One block in records of two kinds.
      {"copied", "list-bytes", payload + held_twice},
      {"copied", "box-bytes", payload + held_twice},
      {"copied", "shape-in-buffer", payload + held_twice},
      {"copied", "shape-in-buffer-listed", payload + held_twice},
      {"copied", "bytes-in-two-buffers", payload + held_twice},
      // One block inside another, not at its start.
      {"copied", "list-bytes-inside", payload + held_twice},
      {"copied", "bytes-inside-bytes", payload + held_twice},
      {"copied", "box-bytes-inside", payload + held_twice},
      {"copied", "shape-inside-buffer", payload + held_twice},
      {"copied", "bytes-inside-two-buffers", payload + held_twice},
      {"copied-contract-inside", "",
       "Action 'fixture' returned an invalid shape check result: output contract: " + held_twice},
      {"copied-reason-inside", "",
       "Action 'fixture' returned an invalid shape check result: a reason is held in two places"},
      // A buffer holder's own record, where the buffer's bytes are a block of their own.
      {"copied", "data-over-holder", payload + held_twice},
      // The input beside a view over a copy of its holder: the test's reference is not the module's.
      {"copied", "view", payload + "a buffer is held in more places than it counts references"},
      {"copied-contract", "",
       "Action 'fixture' returned an invalid shape check result: output contract: " + held_twice},
      {"copied-reason", "",
       "Action 'fixture' returned an invalid shape check result: a reason is held in two places"},
      {"copied-reason-dims", "",
       "Action 'fixture' returned an invalid shape check result: a reason is held in two places"},
      {"copied-slot", "", "Action 'fixture' returned an invalid shape check result: " + held_twice},
  };
  const auto release = action->entry<void (*)()>("fixture_release_left_answers");
  for (const Case& c : cases) {
    Payload input = tensor_payload({2, 3});
    ffi::FfiArc held = arc_clone(input.raw().u.tensor.buffer);
    const std::vector<std::uint8_t> bytes = buffer_bytes(held);
    EXPECT_EQ(error_text(call(with_args(std::move(input), {c.mode, c.what}))), c.error)
        << c.mode << " " << c.what;
    release();
    EXPECT_EQ(arc_strong_count(held), 1u) << c.mode << " " << c.what;
    EXPECT_EQ(buffer_bytes(held), bytes) << c.mode << " " << c.what;
    arc_release(held);
  }
  // The same view of a buffer lent to a loop's thread, which the engine holds once more, and of a
  // loop's element, whose input the engine holds.
  {
    ffi::Payload raw = tensor_payload({2, 3}).release();
    const ffi::FfiArc lent = lend_buffer(raw.u.tensor.buffer);
    arc_release(raw.u.tensor.buffer);
    raw.u.tensor.buffer = lent;
    ffi::FfiArc held = arc_clone(lent);
    EXPECT_EQ(error_text(call(with_args(Payload::adopt(raw), {"copied", "view"}))),
              payload + "a buffer is held in more places than it counts references");
    release();
    EXPECT_EQ(arc_strong_count(held), 1u);
    arc_release(held);
  }
  {
    const Payload loop_input = tensor_payload({4, 3});
    EXPECT_EQ(
        error_text(call(with_args(iterate_payload_borrowed(loop_input, 1).value(), {"copied", "view"}))),
        payload + "a buffer is held in more places than it counts references");
    release();
    EXPECT_EQ(arc_strong_count(loop_input.raw().u.tensor.buffer), 1u);
  }
  // Two holders of one buffer, each counted: sound, and released whole.
  Payload input = tensor_payload({2, 3});
  ffi::FfiArc held = arc_clone(input.raw().u.tensor.buffer);
  {
    const Payload both = call(with_args(std::move(input), {"copied", "cloned"}));
    ASSERT_EQ(both.tag(), PayloadTag::Composite) << error_text(both);
    // The test's holder and the answer's two.
    EXPECT_EQ(arc_strong_count(held), 3u);
  }
  EXPECT_EQ(arc_strong_count(held), 1u);
  arc_release(held);
}

TEST_F(RunAction, AnAnswerOwnsNoBlockInTheEnginesBytesAndNoReferenceTheModuleGaveUp) {
  // The bytes of a buffer the engine holds too (a variable's value that another flow reads, a loop's
  // row) are the engine's: a record of the answer over them would be freed inside its buffer. And a
  // holder the module released is no reference of its own, however many the buffer still counts.
  const std::string payload = "Action 'fixture' returned an invalid payload: ";
  const std::string held_twice = payload + "a list is held in two places";
  const std::string beyond_count = payload + "a buffer is held in more places than it counts references";
  struct Case {
    const char* what;
    std::string error;
  };
  const Case cases[] = {
      {"data-over-input", held_twice},
      {"input-shape-in-buffer", held_twice},
      {"input-shape-in-buffer-8", held_twice},
      {"released-view", beyond_count},
  };
  const auto release = action->entry<void (*)()>("fixture_release_left_answers");
  for (const Case& c : cases) {
    // Bytes enough for a shape of two sizes 8 bytes in.
    Payload input = tensor_payload({4, 8});
    ffi::FfiArc held = arc_clone(input.raw().u.tensor.buffer);
    EXPECT_EQ(error_text(call(with_args(std::move(input), {"copied", c.what}))), c.error) << c.what;
    release();
    EXPECT_EQ(arc_strong_count(held), 1u) << c.what;
    arc_release(held);

    const Payload loop_input = tensor_payload({4, 8});
    {
      const Payload source = iteration_source(loop_input.raw());
      EXPECT_EQ(
          error_text(call(with_args(iterate_payload_borrowed(source.raw(), 1).value(), {"copied", c.what}))),
          c.error)
          << "a loop's row: " << c.what;
      release();
    }
    EXPECT_EQ(arc_strong_count(loop_input.raw().u.tensor.buffer), 1u) << "a loop's row: " << c.what;
  }
}

TEST_F(RunAction, TheEnginesReferencesToATensorInsideAnInputAreNeverTheModules) {
  // A Composite input whose first tensor another flow holds too: the module answers that tensor and
  // a view of it over a copy of its holder, two holders on the one reference it was handed.
  for (const bool shared : {true, false}) {
    Payload first = tensor_payload({2, 3});
    ffi::FfiArc held = arc_clone(first.raw().u.tensor.buffer);
    std::vector<Payload> items;
    items.push_back(std::move(first));
    items.push_back(tensor_payload({4}));
    if (!shared) arc_release(held);
    EXPECT_EQ(error_text(call(with_args(Payload::composite(std::move(items)), {"copied", "view-of-first"}))),
              "Action 'fixture' returned an invalid payload: a buffer is held in more places than it counts "
              "references")
        << (shared ? "held by another flow" : "held by the input alone");
    action->entry<void (*)()>("fixture_release_left_answers")();
    if (shared) {
      EXPECT_EQ(arc_strong_count(held), 1u);
      arc_release(held);
    }
  }
}

TEST_F(RunAction, AnAnswerWithAVectorLongerThanItsCapacityIsRefusedAndNothingOfItReleased) {
  // Read to its length, such a vector reads past its block: a Data handed on with bytes that are not
  // its own, or a list walked into whatever lies beyond it. The module gives back what it took.
  const std::string payload = "Action 'fixture' returned an invalid payload: ";
  const std::string shapecheck = "Action 'fixture' returned an invalid shape check result: ";
  const LeftAnswer answers[] = {
      {"overlong", "bytes", payload + "Data payload holds an unreadable vector"},
      {"overlong", "list", payload + "Composite payload holds an unreadable vector"},
      {"overlong", "list-1000", payload + "Composite payload holds an unreadable vector"},
      {"overlong", "list-huge", payload + "Composite payload holds an unreadable vector"},
      {"overlong", "shape", payload + "Tensor shape or strides have no data"},
      {"overlong", "buffer", payload + "Tensor buffer has no data"},
      {"overlong", "argument", payload + "WithArgs payload holds unreadable arguments"},
      {"overlong-reason", "", shapecheck + "unreadable reason 0"},
      {"overlong-contract", "", shapecheck + "output contract: unreadable shape vector"},
  };
  expect_refused_and_left(answers);
}

TEST_F(RunAction, EightThreadsCallOneActionAtOnce) {
  PluginHandle handle = new_handle();
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const bool plugin = (i + t) % 2 == 0;
        Payload result = plugin ? call(with_args(tensor_payload({2, 2}), {"plugin"}), handle.clone())
                                : call(with_args(tensor_payload({2, 2}), {"ready"}));
        const bool ok =
            plugin ? result.tag() == PayloadTag::Arg && text_view(result.raw().u.arg) == "plugin returned 42"
                   : result.tag() == PayloadTag::Tensor;
        if (ok) good.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(handle.strong_count(), 1u);
}

TEST_F(RunAction, ShapecheckCanBeCalledDirectlyWithADescriptorOfADescription) {
  // What the check command does: describe a static type, ask shapecheck, read the answer.
  const auto shapecheck = action->entry<ffi::kx_shapecheck_fn>("shapecheck");
  auto ask = [&](std::initializer_list<std::string_view> args) {
    ffi::PayloadDescriptor descriptor =
        desc_to_descriptor(type_to_desc(PayloadType::tensor(ShapeDims{4, std::nullopt}))).release();
    ffi::ActionArgs call_args{texts(args).release(), Vec<ffi::FfiStringPair>().release()};
    ffi::ShapecheckResult result{};
    shapecheck(&result, &descriptor, &call_args);
    return result;
  };

  ffi::ShapecheckResult ready = ask({"ready"});
  ASSERT_TRUE(validate_shapecheck_result(ready).has_value());
  ASSERT_EQ(ready.tag, ffi::FFI_SHAPECHECK_READY);
  EXPECT_EQ(desc_to_type(ready.u.ready.contract), PayloadType::tensor(ShapeDims{4, std::nullopt}));
  shapecheck_result_destroy(ready);

  ffi::ShapecheckResult deferred = ask({"defer", "later"});
  ASSERT_TRUE(validate_shapecheck_result(deferred).has_value());
  ASSERT_EQ(deferred.tag, ffi::FFI_SHAPECHECK_DEFERRED);
  EXPECT_EQ(payload_type_text(desc_to_type(deferred.u.deferred.output)), "Tensor[rank=1]");
  shapecheck_result_destroy(deferred);

  ffi::ShapecheckResult slot = ask({"slot"});
  ASSERT_TRUE(validate_shapecheck_result(slot).has_value());
  shapecheck_result_destroy(slot);

  ffi::ShapecheckResult invalid = ask({"invalid", "no"});
  ASSERT_TRUE(validate_shapecheck_result(invalid).has_value());
  EXPECT_EQ(text_view(invalid.u.invalid), "no");
  shapecheck_result_destroy(invalid);

  ffi::ShapecheckResult unknown = ask({"bad-tag"});
  EXPECT_EQ(validate_shapecheck_result(unknown).error().message, "unknown tag 7");
  // Counters balance in TearDown: every part of every known result went back to its owner.
}

TEST(ArgumentLists, AreExactCopiesWithEmptyForms) {
  const auto before = ffi_live_allocations();
  {
    Vec<ffi::FfiString> source = texts({"one", "", "three"});
    Vec<ffi::FfiString> copy = args_to_ffi(source.span());
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_NE(copy[0].data, source[0].data);
    EXPECT_EQ(text_view(copy[0]), "one");
    EXPECT_EQ(copy[0].capacity, 3u);
    EXPECT_EQ(copy[1].data, reinterpret_cast<void*>(1));
    EXPECT_EQ(copy[1].capacity, 0u);

    Vec<ffi::FfiStringPair> pairs_copy = kwargs_to_ffi(pairs({{"name", "value"}}).span());
    ASSERT_EQ(pairs_copy.size(), 1u);
    EXPECT_EQ(text_view(pairs_copy[0].first), "name");
    EXPECT_EQ(text_view(pairs_copy[0].second), "value");

    Vec<ffi::FfiString> none = args_to_ffi(std::span<const ffi::FfiString>());
    EXPECT_EQ(none.raw().data, reinterpret_cast<void*>(8));
    EXPECT_EQ(none.capacity(), 0u);
    EXPECT_EQ(none.raw().table, vec_table<ffi::FfiVec>());
    EXPECT_EQ(kwargs_to_ffi(std::span<const ffi::FfiStringPair>()).raw().table,
              vec_table<ffi::FfiStringPair>());
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(DescToDescriptor, GivesCompositesEmptyMetadataPerComponent) {
  const auto before = ffi_live_allocations();
  {
    Descriptor plain = desc_to_descriptor(type_to_desc(PayloadType::tensor(open_spec(2))));
    EXPECT_EQ(plain.raw().desc.tag, ffi::FFI_DESC_SINGLE);
    EXPECT_EQ(plain.raw().meta.tag, ffi::FFI_META_NONE);

    Descriptor nested = desc_to_descriptor(type_to_desc(PayloadType::composite_of(
        {PayloadType::bytes(), PayloadType::composite_of({PayloadType::image()})})));
    ASSERT_EQ(nested.raw().meta.tag, ffi::FFI_META_COMPOSITE);
    const auto& metas = nested.raw().meta.u.composite;
    ASSERT_EQ(metas.length, 2u);
    const auto* items = static_cast<const ffi::PayloadMeta*>(metas.data);
    EXPECT_EQ(items[0].tag, ffi::FFI_META_NONE);
    ASSERT_EQ(items[1].tag, ffi::FFI_META_COMPOSITE);
    EXPECT_EQ(items[1].u.composite.length, 1u);
    EXPECT_EQ(static_cast<const ffi::PayloadMeta*>(items[1].u.composite.data)[0].tag, ffi::FFI_META_NONE);

    Descriptor image =
        payload_descriptor(with_args(image_payload({4, 5}, ColorSpace::Grayscale, false), {"x"}));
    EXPECT_EQ(image.raw().meta.tag, ffi::FFI_META_IMAGE);
    EXPECT_EQ(image.raw().meta.u.image.color_space, static_cast<std::uint8_t>(ColorSpace::Grayscale));
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

// The records of a descriptor from an image, checked against desc_to_descriptor of the same
// description: equal descriptions, metadata of the same shape, and every list that holds elements
// a pooled list of the engine's for its element kind.
void expect_like_desc_to_descriptor(const ffi::PayloadDescriptor& copied,
                                    const ffi::PayloadDescriptor& made) {
  EXPECT_TRUE(desc_equal(copied.desc, made.desc));
  std::vector<const ffi::ValueTypeDesc*> descs{&copied.desc};
  while (!descs.empty()) {
    const ffi::ValueTypeDesc& desc = *descs.back();
    descs.pop_back();
    if (desc.tag == ffi::FFI_DESC_SINGLE && desc.u.single.shape.tag == ffi::FFI_SOME &&
        desc.u.single.shape.value.length != 0) {
      EXPECT_EQ(desc.u.single.shape.value.table, pooled_vec_table<ffi::FfiOptionU64>());
    } else if (desc.tag == ffi::FFI_DESC_COMPOSITE) {
      if (desc.u.composite.length != 0) {
        EXPECT_EQ(desc.u.composite.table, pooled_vec_table<ffi::ValueTypeDesc>());
      }
      for (const auto& component : desc_components(desc)) descs.push_back(&component);
    }
  }
  std::vector<std::pair<const ffi::PayloadMeta*, const ffi::PayloadMeta*>> metas{{&copied.meta, &made.meta}};
  while (!metas.empty()) {
    const auto [left, right] = metas.back();
    metas.pop_back();
    ASSERT_EQ(left->tag, right->tag);
    if (left->tag != ffi::FFI_META_COMPOSITE) continue;
    ASSERT_EQ(left->u.composite.length, right->u.composite.length);
    if (left->u.composite.length != 0) {
      EXPECT_EQ(left->u.composite.table, pooled_vec_table<ffi::PayloadMeta>());
    }
    for (std::uint64_t i = 0; i < left->u.composite.length; ++i) {
      metas.emplace_back(static_cast<const ffi::PayloadMeta*>(left->u.composite.data) + i,
                         static_cast<const ffi::PayloadMeta*>(right->u.composite.data) + i);
    }
  }
}

// Many calls hand over the same description: each copy from an image equals desc_to_descriptor of it,
// with each list in an allocation of its own.
TEST(DescriptorImage, CopiesEqualDescToDescriptorEachListInStorageOfItsOwn) {
  using T = PayloadType;
  struct Case {
    T type;
    std::size_t lists;  // a composite's descriptions and metadata, each shape that has dimensions
  };
  const Case cases[] = {
      {T::unknown(), 0},
      {T::bytes(), 0},
      {T::tensor(), 0},
      {T::tensor(ShapeDims{2, std::nullopt, 3}), 1},
      {T::scalar(), 0},
      {T::composite(), 0},
      {T::composite_of({}), 0},
      {T::composite_of({T::bytes(), T::composite_of({T::image(ShapeDims{4, 5}), T::composite_of({})}),
                        T::unknown(), T::audio(open_spec(1))}),
       6},
  };
  const auto before = ffi_live_allocations();
  for (const Case& c : cases) {
    SCOPED_TRACE(payload_type_text(c.type));
    const ValueDesc desc = type_to_desc(c.type);
    const DescriptorImage image(desc);
    EXPECT_EQ(image.lists(), c.lists);
    const Descriptor made = desc_to_descriptor(type_to_desc(c.type));
    const auto outside = ffi_live_allocations();
    {
      const Descriptor copied = image.copy();
      EXPECT_EQ(ffi_live_allocations(), outside + static_cast<std::int64_t>(c.lists));
      expect_like_desc_to_descriptor(copied.raw(), made.raw());
      const Descriptor second = image.copy();
      expect_like_desc_to_descriptor(second.raw(), made.raw());
    }
    EXPECT_EQ(ffi_live_allocations(), outside);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

// A module may keep any list it was handed: kept alone, it holds its own storage and nothing of the
// rest of the call's description (what the others leave waits for the next copy, uncounted).
TEST(DescriptorImage, AListAModuleKeepsHoldsOnlyItsOwnStorage) {
  using T = PayloadType;
  const ListPoolScope pooled_lists;  // as a check opens
  std::vector<T> components(10'000, T::tensor(ShapeDims{2, 2}));
  const DescriptorImage image(type_to_desc(T::composite_of(std::move(components))));
  const auto before = ffi_live_allocations();
  ffi::PayloadDescriptor raw = image.copy().release();
  auto* records = static_cast<ffi::ValueTypeDesc*>(raw.desc.u.composite.data);
  ffi::FfiVec kept = std::exchange(records[0].u.single.shape.value, Dimensions().release());
  value_desc_destroy(raw.desc);
  payload_meta_destroy(raw.meta);
  EXPECT_EQ(ffi_live_allocations(), before + 1);
  ASSERT_EQ(kept.length, 2u);
  // Grown and shrunk like any list of the engine's, then released.
  kept.table->grow_capacity_to(&kept, 8, 0);
  EXPECT_EQ(kept.capacity, 8u);
  EXPECT_EQ(kept.table, vec_table<ffi::FfiOptionU64>());  // an ordinary list from then on
  kept.table->shrink_to_fit(&kept);
  EXPECT_EQ(static_cast<const ffi::FfiOptionU64*>(kept.data)[1].value, 2u);
  kept.table->destroy(&kept);
  EXPECT_EQ(ffi_live_allocations(), before);
}

// The addresses of the lists of a descriptor's description and of its top metadata record, sorted.
std::vector<const void*> list_addresses(const ffi::PayloadDescriptor& raw) {
  std::vector<const void*> lists;
  std::vector<const ffi::ValueTypeDesc*> descs{&raw.desc};
  while (!descs.empty()) {
    const ffi::ValueTypeDesc& desc = *descs.back();
    descs.pop_back();
    if (desc.tag == ffi::FFI_DESC_SINGLE && desc.u.single.shape.tag == ffi::FFI_SOME &&
        desc.u.single.shape.value.length != 0) {
      lists.push_back(desc.u.single.shape.value.data);
    } else if (desc.tag == ffi::FFI_DESC_COMPOSITE && desc.u.composite.length != 0) {
      lists.push_back(desc.u.composite.data);
      for (const auto& component : desc_components(desc)) descs.push_back(&component);
    }
  }
  if (raw.meta.tag == ffi::FFI_META_COMPOSITE && raw.meta.u.composite.length != 0) {
    lists.push_back(raw.meta.u.composite.data);
  }
  std::sort(lists.begin(), lists.end());
  return lists;
}

// Lists released while a pool scope is open on the thread (a check opens one) wait there, and the next
// copies take them again, until the outermost scope ends. Released outside any scope (a module may keep
// the lists it is handed and release them later, on any thread), a list goes back to the heap at once
// and the releasing thread holds nothing for it: threads that live on would keep it for good.
TEST(DescriptorImage, ReleasedListsWaitForTheNextCopyOnlyInsideAPoolScope) {
  using T = PayloadType;
  const DescriptorImage image(
      type_to_desc(T::composite_of({T::tensor(ShapeDims{2, 2}), T::image(ShapeDims{4, 5, 3})})));
  ASSERT_EQ(image.lists(), 4u);
  const auto before = ffi_live_allocations();
  {
    const ListPoolScope outer;
    std::vector<const void*> first;
    {
      const Descriptor copied = image.copy();
      first = list_addresses(copied.raw());
      ASSERT_EQ(first.size(), 4u);
    }
    const std::size_t waiting = detail::pooled_bytes_here();
    EXPECT_GT(waiting, 0u);
    {
      const ListPoolScope inner;
      const Descriptor again = image.copy();
      EXPECT_EQ(list_addresses(again.raw()), first);
      EXPECT_EQ(detail::pooled_bytes_here(), 0u);
    }
    EXPECT_EQ(detail::pooled_bytes_here(), waiting) << "an inner scope's end leaves them waiting";
  }
  EXPECT_EQ(detail::pooled_bytes_here(), 0u) << "the outermost scope's end gives them back";

  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "released on another thread" : "released on the thread that copied");
    std::optional<Descriptor> kept;
    {
      const ListPoolScope scope;
      kept = image.copy();
    }
    std::size_t held = 0;
    const auto release = [&] {
      kept.reset();
      held = detail::pooled_bytes_here();
    };
    if (elsewhere) {
      std::thread(release).join();
    } else {
      release();
    }
    EXPECT_EQ(held, 0u) << "bytes of released lists the releasing thread holds";
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(ModuleVariants, ExportsFollowTheCompileDefinitions) {
  Module plain(KESTRIX_FIXTURE_ACTION);
  Module with_plugins(KESTRIX_FIXTURE_ACTION_PLUGINS);
  Module no_process(KESTRIX_FIXTURE_ACTION_NO_PROCESS);
  ASSERT_TRUE(plain.loaded() && with_plugins.loaded() && no_process.loaded()) << dlerror();
  for (const char* name : {"shapecheck", "get_input_type", "get_output_type", "process"}) {
    EXPECT_NE(plain.symbol(name), nullptr) << name;
  }
  EXPECT_EQ(plain.symbol("get_required_plugins"), nullptr);
  EXPECT_EQ(no_process.symbol("process"), nullptr);
  EXPECT_NE(no_process.symbol("shapecheck"), nullptr);
  EXPECT_EQ(plain.entry<ffi::kx_kind_fn>("get_input_type")(), ffi::FFI_KIND_ANY);
  EXPECT_EQ(plain.entry<ffi::kx_kind_fn>("get_output_type")(), ffi::FFI_KIND_ANY);

  const auto module_before = with_plugins.live();
  ffi::FfiVec required{};
  with_plugins.entry<ffi::kx_required_plugins_fn>("get_required_plugins")(&required);
  ASSERT_EQ(required.length, 1u);
  const auto& pair = static_cast<const ffi::FfiStringPair*>(required.data)[0];
  EXPECT_EQ(text_view(pair.first), "fixture_plugin");
  EXPECT_EQ(text_view(pair.second), "^1.0");
  EXPECT_FALSE(is_engine_vec_table(required.table));
  required.table->destroy(&required);
  EXPECT_EQ(with_plugins.live(), module_before);
}

}  // namespace
}  // namespace kestrix
