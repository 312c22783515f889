#pragma once

// Image and audio geometry read from the stored shape and layout: the one place that knows
// which axis holds what. A rank that the layout does not cover gives 0 for every measure.

#include <cstdint>
#include <span>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/ffi.h"

namespace kestrix {

// The axis of a rank-3 image that holds its channels: 0 for CHW, 2 for HWC.
constexpr std::uint64_t image_channel_axis(bool chw) noexcept {
  return chw ? 0 : 2;
}
// The axis of a rank-2 audio that holds its channels: 1 when interleaved, 0 when planar.
constexpr std::uint64_t audio_channel_axis(bool interleaved) noexcept {
  return interleaved ? 1 : 0;
}

// Rank 2: height, width (one channel). Rank 3: channels, height, width when CHW; height,
// width, channels when HWC.
struct ImageGeometry {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;

  bool operator==(const ImageGeometry&) const = default;
};
ImageGeometry image_geometry(std::span<const std::uint64_t> shape, bool chw) noexcept;
ImageGeometry image_geometry(const ffi::Image& image) noexcept;

// Rank 1: samples (one channel). Rank 2: channels, samples when planar; samples, channels when
// interleaved.
struct AudioGeometry {
  std::uint64_t channels = 0;
  std::uint64_t samples = 0;

  bool operator==(const AudioGeometry&) const = default;
};
AudioGeometry audio_geometry(std::span<const std::uint64_t> shape, bool interleaved) noexcept;
AudioGeometry audio_geometry(const ffi::Audio& audio) noexcept;

// Samples divided by the sample rate in seconds; 0 when the rate is 0.
double audio_duration(const ffi::Audio& audio) noexcept;

// The channel layout a channel count implies (4 is Quad, 9 AmbisonicOrder2, ...; Custom
// for counts without a layout of their own).
ChannelLayout channel_layout_for_count(std::uint64_t channels) noexcept;

}  // namespace kestrix
