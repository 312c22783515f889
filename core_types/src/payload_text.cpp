/*
 * Renders a payload as display text. Data and arguments become their own text with invalid UTF-8
 * replaced, while tensors, images and audio become a short summary in angle brackets built from
 * their geometry and dtype.
 */
#include "kestrix/core_types/payload_text.hpp"

#include <fmt/format.h>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/core_types/tensor_stats.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix {

namespace {

std::string image_text(const ffi::Image& image) {
  // Geometry already accounts for chw, so a 640 by 480 image prints as 640x480 in either layout.
  const ImageGeometry geometry = image_geometry(image);
  return fmt::format("<Image {}x{}, {}, {}>", geometry.width, geometry.height,
                     color_space_name(static_cast<ColorSpace>(image.color_space)),
                     dtype_name(tensor_dtype(image.tensor)));
}

std::string audio_text(const ffi::Audio& audio) {
  return fmt::format("<Audio {}ch, {}Hz, {:.2f}s, {}>", audio_geometry(audio).channels, audio.sample_rate,
                     audio_duration(audio), dtype_name(tensor_dtype(audio.tensor)));
}

}  // namespace

std::string payload_text(const ffi::Payload& payload) {
  // Tag and union are both read from the unwrapped payload; mixing it with the outer one would
  // read the wrong union member.
  const ffi::Payload& value = unwrap_payload_ref(payload);
  switch (value.tag) {
    case ffi::FFI_PAYLOAD_DATA:
      return utf8::replace_invalid_sequences(text_view(value.u.data));
    case ffi::FFI_PAYLOAD_ARG:
      return utf8::replace_invalid_sequences(text_view(value.u.arg));
    case ffi::FFI_PAYLOAD_SCALAR:
      return scalar_display(value.u.scalar);
    case ffi::FFI_PAYLOAD_TENSOR:
      return fmt::format("<Tensor shape={}>", format_shape(tensor_shape(value.u.tensor)));
    case ffi::FFI_PAYLOAD_IMAGE:
      return image_text(value.u.image);
    case ffi::FFI_PAYLOAD_AUDIO:
      return audio_text(value.u.audio);
    default:
      // Composites, errors and payloads with arguments end up here too, so their contents are not
      // shown.
      return "<Payload>";
  }
}

}  // namespace kestrix
