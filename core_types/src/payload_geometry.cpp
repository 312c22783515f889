/*
 * Derives image and audio dimensions from tensor shapes and their layout flags. The overloads
 * taking an ffi struct read the shape and flag and pass them to the span overloads, where a rank
 * with no meaning yields a default geometry, not an error.
 */
#include "kestrix/core_types/payload_geometry.hpp"

namespace kestrix {

ImageGeometry image_geometry(std::span<const std::uint64_t> shape, bool chw) noexcept {
  if (shape.size() == 2) return {.width = shape[1], .height = shape[0], .channels = 1};
  if (shape.size() == 3) {
    // Height and width are neighbours in both layouts, so only the start moves: chw [3, 480, 640]
    // reads from index 1, hwc [480, 640, 3] from index 0.
    const std::uint64_t first_spatial = chw ? 1 : 0;
    return {.width = shape[first_spatial + 1],
            .height = shape[first_spatial],
            .channels = shape[image_channel_axis(chw)]};
  }
  return {};
}

ImageGeometry image_geometry(const ffi::Image& image) noexcept {
  return image_geometry(tensor_shape(image.tensor), image.chw != 0);
}

AudioGeometry audio_geometry(std::span<const std::uint64_t> shape, bool interleaved) noexcept {
  if (shape.size() == 1) return {.channels = 1, .samples = shape[0]};
  if (shape.size() == 2) {
    const std::uint64_t channel_axis = audio_channel_axis(interleaved);
    // With two axes, 1 - channel_axis is the other one, which holds for axis 0 or 1 only.
    return {.channels = shape[channel_axis], .samples = shape[1 - channel_axis]};
  }
  return {};
}

AudioGeometry audio_geometry(const ffi::Audio& audio) noexcept {
  return audio_geometry(tensor_shape(audio.tensor), audio.interleaved != 0);
}

double audio_duration(const ffi::Audio& audio) noexcept {
  // Avoids dividing by zero. Otherwise 24000 samples at 48000 Hz give 0.5.
  if (audio.sample_rate == 0) return 0.0;
  return static_cast<double>(audio_geometry(audio).samples) / static_cast<double>(audio.sample_rate);
}

ChannelLayout channel_layout_for_count(std::uint64_t channels) noexcept {
  switch (channels) {
    case 1:
      return ChannelLayout::Mono;
    case 2:
      return ChannelLayout::Stereo;
    case 3:
      return ChannelLayout::Stereo2_1;
    case 4:
      return ChannelLayout::Quad;
    case 6:
      return ChannelLayout::Surround5_1;
    case 8:
      return ChannelLayout::Surround7_1;
    case 9:
      return ChannelLayout::AmbisonicOrder2;
    case 16:
      return ChannelLayout::AmbisonicOrder3;
    default:
      return ChannelLayout::Custom;
  }
}

}  // namespace kestrix
