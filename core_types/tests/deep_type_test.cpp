// Checker types nested as deep as a pipeline's type annotation may go: every walk of a type (text,
// comparison, copy, release, checking, conversion to and from descriptions) finishes without
// running out of stack, and messages shorten a type text of that size.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/core_types/value_desc.hpp"
#include "payload_model_support.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;
using T = PayloadType;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps the whole call stack of every allocation: a deep walk costs memory with the
// square of its depth. No thread meets here.
constexpr std::size_t kDepth = 2'000;
#else
constexpr std::size_t kDepth = 100'000;
#endif

// `leaf` inside `depth` Composite lists of one component each.
PayloadType nested(std::size_t depth, PayloadType leaf = T::tensor()) {
  PayloadType type = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<PayloadType> components;
    components.push_back(std::move(type));
    type = T::composite_of(std::move(components));
  }
  return type;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What a message shows of a nested type deeper than 50 levels: 50 list openings and 500 closings.
const std::string kShortenedDeepText = repeated("Composite[", 50) + "..." + std::string(500, ']');

TEST(DeepType, TextComparisonCopyAndRelease) {
  const PayloadType deep = nested(kDepth);
  EXPECT_EQ(payload_type_text(deep), repeated("Composite[", kDepth) + "Tensor" + std::string(kDepth, ']'));
  {
    const PayloadType copy = deep;  // shares the lists: as quick as a copy of a shallow type
    EXPECT_EQ(copy.components.identity(), deep.components.identity());
    EXPECT_TRUE(copy == deep);
    PayloadType assigned = T::bytes();
    assigned = copy;
    EXPECT_TRUE(assigned == deep);
  }
  EXPECT_FALSE(deep == nested(kDepth - 1));
  EXPECT_FALSE(deep == nested(kDepth, T::bytes()));  // differs only at the bottom
}

TEST(DeepType, MessagesShortenLongTypeTexts) {
  // 90 levels of 11 characters around a leaf: 1003 characters are shown whole, 1004 are not.
  const std::string whole = repeated("Composite[", 90) + "Tensor[2, 22]" + std::string(90, ']');
  EXPECT_EQ(payload_type_text_for_message(nested(90, T::tensor(ShapeDims{2, 22}))), whole);
  const std::string longer = repeated("Composite[", 90) + "Tensor[2, 222]" + std::string(90, ']');
  EXPECT_EQ(payload_type_text_for_message(nested(90, T::tensor(ShapeDims{2, 222}))),
            longer.substr(0, 500) + "..." + longer.substr(longer.size() - 500));

  const PayloadType deep = nested(kDepth);
  EXPECT_EQ(payload_type_text_for_message(deep), kShortenedDeepText);
  EXPECT_EQ(check_payload_type(deep, tensor_payload({2})),
            "expected " + kShortenedDeepText + " but the supplied payload is Tensor");
  EXPECT_EQ(check_payload_type(deep, composite(composite(tensor_payload({2})))),
            "Composite component 0: Composite component 0: expected " + kShortenedDeepText +
                " but the supplied payload is Tensor");
  EXPECT_EQ(loop_element_type(deep).error(), "cannot iterate " + kShortenedDeepText);
}

TEST(DeepType, ConvertsToAndFromDescriptions) {
  const PayloadType deep = nested(kDepth);
  ValueDesc desc = type_to_desc(deep);
  EXPECT_TRUE(validate_value_desc(desc).has_value());
  EXPECT_TRUE(desc_to_type(desc) == deep);
  EXPECT_EQ(check_output_contract(desc, tensor_payload({2})), "Expected Composite payload");
  EXPECT_EQ(check_output_contract(desc, composite(composite(tensor_payload({2})))),
            "Component 0: Component 0: Expected Composite payload");
  EXPECT_TRUE(desc_equal(desc, type_to_desc(deep)));
  EXPECT_EQ(desc_hash(desc), desc_hash(type_to_desc(deep)));
  EXPECT_FALSE(desc_equal(desc, type_to_desc(nested(kDepth, T::bytes()))));
  // A descriptor from an image is laid out and released without recursion too.
  const auto before = ffi_live_allocations();
  {
    const DescriptorImage image(desc);
    const Descriptor copied = image.copy();
    EXPECT_TRUE(desc_equal(copied.raw().desc, desc));
    EXPECT_EQ(copied.raw().meta.tag, ffi::FFI_META_COMPOSITE);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
  // The descriptor's runtime metadata nests as deep as the description; both are released.
  const Descriptor descriptor = desc_to_descriptor(std::move(desc));
  EXPECT_EQ(descriptor.raw().meta.tag, ffi::FFI_META_COMPOSITE);
}

// Releasing takes no stack segment and no memory, so it cannot fail where memory has run out.
TEST(DeepType, ReleasesWithNoMemoryLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // ASan's quarantine and TSan's shadow may map pages as the program frees: under a cap at the
  // present size that depends on the runtime's state, not on what releasing asks.
  GTEST_SKIP() << "the sanitizers' runtimes map memory of their own while a program frees";
#endif
  const auto answer = testing::answer_in_child(
      [] {
        std::optional<PayloadType> deep = nested(kDepth);
        std::optional<ValueDesc> desc = type_to_desc(*deep);
        std::optional<Descriptor> descriptor = desc_to_descriptor(type_to_desc(*deep));
        struct rlimit memory {};
        ::getrlimit(RLIMIT_AS, &memory);
        memory.rlim_cur = testing::process_status_kib("VmSize") * 1024;
        if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("no limit");
        deep.reset();
        desc.reset();
        descriptor.reset();
        return std::string("released");
      },
      std::chrono::seconds(120));
  EXPECT_EQ(answer.value_or("no answer"), "released");
}

}  // namespace
}  // namespace kestrix
