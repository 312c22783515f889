// Payloads nested as deep as an action module may make them: every walk of a value (validation,
// description and metadata, the contract check, copies, making it owned, release) finishes on a
// thread with a small stack, validation refuses a value past the nesting bound, and a release
// takes apart lists in any module's tables without handing a table a list that still nests.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/payload_copy.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/core_types/value_desc.hpp"
#include "kestrix/support/nesting_bound.hpp"
#include "kestrix/support/os/threads.hpp"
#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps the whole call stack of every allocation, and the guarded walks allocate at
// every level: their memory grows with the square of the depth. No thread meets here.
constexpr std::size_t kDepth = 2'000;
#else
constexpr std::size_t kDepth = kMaxNestingDepth;
#endif

// `leaf` inside `depth` Composite lists of one element each.
Payload nested(std::size_t depth, Payload leaf = tensor_payload({2, 3})) {
  for (std::size_t i = 0; i < depth; ++i) leaf = composite(std::move(leaf));
  return leaf;
}

PayloadType nested_type(std::size_t depth) {
  PayloadType type = PayloadType::tensor(ShapeDims{2, 3});
  for (std::size_t i = 0; i < depth; ++i) type = PayloadType::composite_of({std::move(type)});
  return type;
}

// Runs `body` to its end on a thread of its own with a 64 KiB stack, as small as a Python thread's
// may be.
template <class Body>
void on_small_stack(Body body) {
  auto thread = start_thread(
      [](void* argument) -> void* {
        (*static_cast<Body*>(argument))();
        return nullptr;
      },
      &body, std::size_t{64} << 10);
  ASSERT_TRUE(thread.has_value());
  join_thread(*thread);
}

TEST(DeepValue, EveryWalkFinishesOnASmallStack) {
  const auto before = ffi_live_allocations();
  on_small_stack([] {
    const Payload deep = nested(kDepth);
    EXPECT_TRUE(validate_payload(deep.raw()).has_value());
    Payload copy = payload_copy(deep.raw());
    copy.make_owned();
    const Descriptor descriptor = payload_descriptor(copy);
    const PayloadType type = nested_type(kDepth);
    EXPECT_TRUE(desc_equal(descriptor.raw().desc, type_to_desc(type).raw()));
    EXPECT_EQ(descriptor.raw().meta.tag, ffi::FFI_META_COMPOSITE);
    EXPECT_EQ(check_output_contract(descriptor.raw().desc, deep), std::nullopt);
    EXPECT_EQ(check_payload_type(type, deep), std::nullopt);
  });
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(DeepValue, ValidationRefusesALevelPastTheBoundAndLeavesTheValueReleasable) {
  const std::string too_deep = "value nested deeper than 100000 levels";
  EXPECT_TRUE(validate_payload(nested(kMaxNestingDepth)).has_value());
  struct Case {
    const char* name;
    Payload value;
  };
  Case cases[] = {
      {"one list more", nested(kMaxNestingDepth + 1)},
      {"an argument layer more", with_args(nested(kMaxNestingDepth), {"a"})},
      {"deepest in a later element", composite(tensor_payload({1}), nested(kMaxNestingDepth))},
  };
  for (const Case& c : cases) {
    const auto refused = validate_payload(c.value);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message, too_deep) << c.name;
    EXPECT_TRUE(refused.error().releasable) << c.name;
  }
}

TEST(DeepValue, AnUnreadableRecordAtAnyDepthIsTheFirstFaultAndNothingIsReleasable) {
  ffi::Payload unknown{};
  unknown.tag = 12;  // released as nothing, so the test's value may still go
  ffi::Payload unreadable{};
  unreadable.tag = ffi::FFI_PAYLOAD_ERROR;
  unreadable.u.error = ffi::FfiVec{nullptr, 4, 4, nullptr};
  // Both faults are past the bound, and the first in order is deeper than the second.
  const Payload value =
      composite(nested(kMaxNestingDepth + 1, Payload::adopt(unknown)), composite(Payload::adopt(unreadable)));
  const auto refused = validate_payload(value);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Invalid payload variant tag 12");
  EXPECT_FALSE(refused.error().releasable);
}

// A value whose elements at `slots` are replaced by records that share a list held elsewhere in it
// (the value's own list, or that of its first element), as a careless module may answer; made
// whole again when the test is done with it.
class SharedList {
 public:
  enum Shared { kItsOwnList, kFirstElementsList };
  SharedList(Payload value, std::vector<std::size_t> slots, Shared shared)
      : raw_(std::move(value).release()), slots_(std::move(slots)) {
    for (std::size_t slot : slots_) {
      payload_destroy(items()[slot]);
      items()[slot] = shared == kItsOwnList ? raw_ : items()[0];
    }
  }
  ~SharedList() {
    for (std::size_t slot : slots_) payload_empty_record(items()[slot]);
    payload_destroy(raw_);
  }
  SharedList(const SharedList&) = delete;
  SharedList& operator=(const SharedList&) = delete;
  const ffi::Payload& raw() const { return raw_; }

 private:
  ffi::Payload* items() { return static_cast<ffi::Payload*>(raw_.u.composite.data); }
  ffi::Payload raw_;
  std::vector<std::size_t> slots_;
};

// A list of one tensor and `levels` lists above it, each holding the list below twice (the same list
// written into both its elements), as a careless module may answer: 2^levels paths through levels + 1
// lists. Each list is released once when the test is done with it.
class ListHeldTwice {
 public:
  explicit ListHeldTwice(std::size_t levels) : raw_(composite(tensor_payload({2})).release()) {
    for (std::size_t level = 0; level < levels; ++level) {
      auto twice = Vec<ffi::Payload>::with_capacity(2);
      twice.push_back(raw_);
      twice.push_back(raw_);
      raw_ = Payload::composite(std::move(twice)).release();
    }
  }
  ~ListHeldTwice() {
    while (raw_.u.composite.length == 2) {
      const ffi::Payload below = static_cast<const ffi::Payload*>(raw_.u.composite.data)[0];
      raw_.u.composite.length = 0;
      payload_destroy(raw_);
      raw_ = below;
    }
    payload_destroy(raw_);
  }
  ListHeldTwice(const ListHeldTwice&) = delete;
  ListHeldTwice& operator=(const ListHeldTwice&) = delete;
  const ffi::Payload& raw() const { return raw_; }

 private:
  ffi::Payload raw_;
};

// A list held in two places is met again once, whatever the number of paths to it: the walk enters
// each list once. It is refused, and nothing of it is releasable: a release would free it twice.
TEST(DeepValue, AListHeldInTwoPlacesIsRefusedAtItsSecondPlaceAndNothingIsReleasable) {
  const auto before = ffi_live_allocations();
  for (const std::size_t levels : {1, 2, 16, 40}) {
    const ListHeldTwice value(levels);
    const auto refused = validate_payload(value.raw());
    ASSERT_FALSE(refused.has_value()) << levels;
    EXPECT_EQ(refused.error().message, "a list is held in two places") << levels;
    EXPECT_FALSE(refused.error().releasable) << levels;
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

// The walk stops past the bound, or at a list that holds itself when it meets it again; a release
// would read a list after freeing it, or free it twice, so nothing of such a value is releasable.
TEST(DeepValue, AListHeldInItselfOrTwiceIsRefusedAtTheBoundAndNothingIsReleasable) {
  const auto before = ffi_live_allocations();
  {
    struct Case {
      const char* name;
      SharedList value;
    };
    const Case cases[] = {
        {"alone in itself", SharedList(composite(bytes_payload("x")), {0}, SharedList::kItsOwnList)},
        {"after a tensor",
         SharedList(composite(tensor_payload({2, 3}), bytes_payload("x")), {1}, SharedList::kItsOwnList)},
        {"twice in itself",
         SharedList(composite(bytes_payload("x"), bytes_payload("y")), {0, 1}, SharedList::kItsOwnList)},
        {"a list nested to the bound, twice",
         SharedList(composite(nested(kMaxNestingDepth), bytes_payload("x")), {1},
                    SharedList::kFirstElementsList)},
    };
    for (const auto& [name, value] : cases) {
      const auto refused = validate_payload(value.raw());
      ASSERT_FALSE(refused.has_value()) << name;
      EXPECT_EQ(refused.error().message, "value nested deeper than 100000 levels") << name;
      EXPECT_FALSE(refused.error().releasable) << name;
    }
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

// A module's table for lists of payloads: the engine's, except that its destroy counts the lists it
// is handed that still hold a nested payload, which a module's own release might follow by recursion.
std::atomic<int> lists_destroyed{0};
std::atomic<int> nested_lists_destroyed{0};

void counting_destroy(ffi::FfiVec* list) noexcept {
  ++lists_destroyed;
  const auto* elements = static_cast<const ffi::Payload*>(list->data);
  for (std::uint64_t i = 0; i < list->length; ++i) {
    if (elements[i].tag == ffi::FFI_PAYLOAD_COMPOSITE || elements[i].tag == ffi::FFI_PAYLOAD_WITH_ARGS) {
      ++nested_lists_destroyed;
      break;
    }
  }
  vec_table<ffi::Payload>()->destroy(list);
}

const ffi::FfiVecTable kModuleListTable = [] {
  ffi::FfiVecTable table = *vec_table<ffi::Payload>();
  table.destroy = &counting_destroy;
  return table;
}();

template <class... P>
Payload module_list(P&&... items) {
  ffi::Payload raw = composite(std::forward<P>(items)...).release();
  raw.u.composite.table = &kModuleListTable;
  return Payload::adopt(raw);
}

TEST(DeepValue, ReleaseHandsNoTableAListThatStillNests) {
  const auto before = ffi_live_allocations();
  lists_destroyed = 0;
  nested_lists_destroyed = 0;
  int lists = 0;
  on_small_stack([&lists] {
    // Lists of several elements, argument layers and lists of one element, in turn.
    Payload value = tensor_payload({2});
    for (std::size_t level = 0; level < kDepth; ++level) {
      switch (level % 3) {
        case 0:
          value = module_list(bytes_payload("before"), std::move(value),
                              module_list(tensor_payload({1}), bytes_payload("after")));
          lists += 2;
          break;
        case 1:
          value = with_args(std::move(value), {"x"}, {{"k", "v"}});
          break;
        default:
          value = module_list(std::move(value));
          ++lists;
          break;
      }
    }
  });
  EXPECT_EQ(lists_destroyed, lists);
  EXPECT_EQ(nested_lists_destroyed, 0);
  EXPECT_EQ(ffi_live_allocations(), before);
}

}  // namespace
}  // namespace kestrix
