// Image and audio geometry from shapes and layouts (the channel layout of a count is tested
// with the restacking of audio loops).

#include "kestrix/core_types/payload_geometry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using testing::audio_payload;
using testing::image_payload;

TEST(PayloadGeometry, ImagesByRankAndLayout) {
  struct Case {
    std::vector<std::uint64_t> shape;
    bool chw;
    ImageGeometry expected;  // width, height, channels
  };
  const Case cases[] = {
      {{4, 5}, false, {5, 4, 1}},       {{4, 5}, true, {5, 4, 1}}, {{4, 5, 3}, false, {5, 4, 3}},
      {{3, 4, 5}, true, {5, 4, 3}},     {{7}, false, {0, 0, 0}},   {{}, true, {0, 0, 0}},
      {{1, 2, 3, 4}, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_geometry(c.shape, c.chw), c.expected) << ::testing::PrintToString(c.shape) << c.chw;
  }
  Payload chw = image_payload({3, 4, 5}, ColorSpace::Rgb, true);
  EXPECT_EQ(image_geometry(chw.raw().u.image), (ImageGeometry{5, 4, 3}));
}

TEST(PayloadGeometry, AudioByRankAndLayout) {
  struct Case {
    std::vector<std::uint64_t> shape;
    bool interleaved;
    AudioGeometry expected;  // channels, samples
  };
  const Case cases[] = {
      {{100}, false, {1, 100}},   {{100}, true, {1, 100}}, {{2, 100}, false, {2, 100}},
      {{100, 2}, true, {2, 100}}, {{}, false, {0, 0}},     {{2, 3, 4}, true, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_geometry(c.shape, c.interleaved), c.expected)
        << ::testing::PrintToString(c.shape) << c.interleaved;
  }
  Payload planar = audio_payload({2, 24000}, ChannelLayout::Stereo, false, 48000);
  EXPECT_EQ(audio_geometry(planar.raw().u.audio), (AudioGeometry{2, 24000}));
  EXPECT_DOUBLE_EQ(audio_duration(planar.raw().u.audio), 0.5);
  // A rate of 0 cannot be built, but a record from a module may hold one.
  ffi::Audio no_rate = planar.raw().u.audio;
  no_rate.sample_rate = 0;
  EXPECT_EQ(audio_duration(no_rate), 0.0);
}

}  // namespace
}  // namespace kestrix
