// The display text of every kind of payload.

#include "kestrix/core_types/payload_text.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// Each row holds a function, so a payload is built just for its own comparison. Argument layers
// are looked through, while Composite and Error share one generic text.
TEST(PayloadText, EveryVariant) {
  struct Case {
    std::function<Payload()> payload;
    std::string expected;
  };
  const Case cases[] = {
      {[] { return bytes_payload("plain text"); }, "plain text"},
      {[] {
         // The byte 0xff is not valid UTF-8 and is shown as U+FFFD, three bytes long. The expected
         // literal is split because a following b would be read as part of the hex escape.
         return Payload::data(Vec<std::uint8_t>{'a', 0xff, 'b'});
       },
       "a\xEF\xBF\xBD"
       "b"},
      {[] { return Payload::arg("7"); }, "7"},
      {[] { return scalar_payload(0.25f); }, "0.25"},
      {[] {
         return tensor_payload({2, 3});
       },
       "<Tensor shape=[2, 3]>"},
      {[] { return Payload::tensor(f32({1}, {})); }, "<Tensor shape=[]>"},
      {[] {
         // Width comes before height: rows 4 and columns 5 give 5x4, here and in the channel-first
         // case below.
         return image_payload({4, 5, 3}, ColorSpace::Bgr, false);
       },
       "<Image 5x4, Bgr, U8>"},
      {[] {
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       "<Image 5x4, Rgb, U8>"},
      {[] {
         return image_payload({4, 5}, ColorSpace::Grayscale, false);
       },
       "<Image 5x4, Grayscale, U8>"},
      {[] {
         // Duration is frames over rate: 24000 / 48000 = 0.50 s.
         return audio_payload({2, 24000}, ChannelLayout::Stereo, false);
       },
       "<Audio 2ch, 48000Hz, 0.50s, F32>"},
      {[] {
         // Interleaved, so the frames come first: 441 / 44100 = 0.01 s.
         return audio_payload({441, 6}, ChannelLayout::Surround5_1, true, 44100);
       },
       "<Audio 6ch, 44100Hz, 0.01s, F32>"},
      {[] { return with_args(tensor_payload({4}), {"x"}); }, "<Tensor shape=[4]>"},
      {[] { return composite(Payload::arg("a")); }, "<Payload>"},
      {[] { return Payload::error("boom"); }, "<Payload>"},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_text(c.payload()), c.expected) << c.expected;
}

}  // namespace
}  // namespace kestrix
