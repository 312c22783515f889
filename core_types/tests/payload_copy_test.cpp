// Copies of payloads: tensor-backed copies share the buffer, every other content is copied.

#include "kestrix/core_types/payload_copy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kestrix/core_types/payload_text.hpp"
#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// Checks what payload_copy shares and what it keeps apart. The first test compares buffer
// addresses to show that a tensor's bytes are not duplicated. The second copies a range of
// variants, compares tag and text, and then drops the copy while the original lives on.
TEST(PayloadCopy, CopiesShareTheTensorBuffer) {
  Payload tensor = tensor_payload({2, 3});
  Payload copy = payload_copy(tensor);
  EXPECT_EQ(tensor_buffer(*payload_tensor(copy.raw())).data(),
            tensor_buffer(*payload_tensor(tensor.raw())).data());
  EXPECT_EQ(to_vector(tensor_shape(*payload_tensor(copy.raw()))), (std::vector<std::uint64_t>{2, 3}));
}

TEST(PayloadCopy, EveryVariantKeepsItsContentAndIsReleasedOnItsOwn) {
  // Functions, not payloads, so that each original is allocated after the live count is taken.
  const std::function<Payload()> makers[] = {
      [] { return bytes_payload("bytes"); },
      [] { return Payload::arg("arg"); },
      [] { return Payload::error("boom"); },
      [] { return scalar_payload(2.5f); },
      [] {
        return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
      },
      [] {
        return audio_payload({100, 2}, ChannelLayout::Stereo, true, 8000);
      },
      [] {
        return with_args(tensor_payload({4}), {"x"}, {{"k", "v"}});
      },
      [] { return composite(Payload::arg("a"), composite(tensor_payload({1}))); },
  };
  const auto before = ffi_live_allocations();
  for (const auto& make_payload : makers) {
    Payload original = make_payload();
    // The optional lets the copy be destroyed early, ahead of the original.
    std::optional<Payload> copy(payload_copy(original));
    EXPECT_EQ(copy->tag(), original.tag());
    EXPECT_EQ(payload_text(*copy), payload_text(original));
    EXPECT_TRUE(validate_payload(*copy).has_value());
    if (const ffi::Tensor* tensor = payload_tensor(original)) {
      // The original and its copy are the two owners. Payloads for which payload_tensor gives null
      // skip this check.
      EXPECT_EQ(arc_strong_count(tensor->buffer), 2u) << original.variant_name();
    }
    copy.reset();
    // Releasing the copy must leave the original usable, even where both held one buffer.
    EXPECT_TRUE(validate_payload(original).has_value());
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

}  // namespace
}  // namespace kestrix
