#pragma once

// Payloads, images and audio in the fixed layouts of ffi::Payload, ffi::Image and
// ffi::Audio. Inside the engine Image::from_tensor and Audio::from_tensor are the only way
// to build an image or an audio value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/core_types/received.hpp"
#include "kestrix/core_types/tensor.hpp"
#include "kestrix/ffi.h"

namespace kestrix {

enum class ColorSpace : std::uint8_t {
  Rgb = 0,
  Rgba = 1,
  Bgr = 2,
  Bgra = 3,
  Grayscale = 4,
  GrayscaleAlpha = 5,
  Ycbcr = 6,
  Hsv = 7,
  Lab = 8,
  Cmyk = 9
};

enum class ChannelLayout : std::uint8_t {
  Mono = 0,
  Stereo = 1,
  Stereo2_1 = 2,
  Quad = 3,
  Surround5_1 = 4,
  Surround7_1 = 5,
  AmbisonicOrder1 = 6,
  AmbisonicOrder2 = 7,
  AmbisonicOrder3 = 8,
  Custom = 9
};

enum class AudioLayout : std::uint8_t { Planar = 0, Interleaved = 1 };

enum class PayloadTag : std::uint32_t {
  Data = 0,
  Tensor = 1,
  Image = 2,
  Audio = 3,
  Composite = 4,
  WithArgs = 5,
  Error = 6,
  Arg = 7,
  Scalar = 8
};

std::string_view color_space_name(ColorSpace color) noexcept;
std::string_view channel_layout_name(ChannelLayout layout) noexcept;
std::string_view audio_layout_name(AudioLayout layout) noexcept;
// "Data", "Tensor", ... "Scalar"; "Unknown" for a tag outside 0 to 8.
std::string_view payload_variant_name(std::uint32_t tag) noexcept;
std::uint32_t color_space_channels(ColorSpace color) noexcept;
// None for Custom.
std::optional<std::uint32_t> channel_layout_channels(ChannelLayout layout) noexcept;

class Image {
 public:
  // Checks the tensor's rank and channel axis against the colour space. The tensor is taken
  // over and kept unchanged; a failure releases it and returns the message.
  static std::expected<Image, std::string> from_tensor(Tensor tensor, ColorSpace color, bool chw);

  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  ~Image();

  static Image adopt(ffi::Image raw) noexcept { return Image(raw); }
  ffi::Image release() && noexcept;
  const ffi::Image& raw() const noexcept { return raw_; }

  const ffi::Tensor& tensor() const noexcept { return raw_.tensor; }
  ColorSpace color_space() const noexcept { return static_cast<ColorSpace>(raw_.color_space); }
  bool chw() const noexcept { return raw_.chw != 0; }

 private:
  explicit Image(ffi::Image raw) noexcept : raw_(raw) {}
  ffi::Image raw_;
};

class Audio {
 public:
  // Checks the sample rate, rank and channel axis against the layout. The tensor is taken
  // over and kept unchanged; a failure releases it and returns the message.
  static std::expected<Audio, std::string> from_tensor(Tensor tensor, std::uint32_t sample_rate,
                                                       ChannelLayout layout, bool interleaved);

  Audio(Audio&& other) noexcept;
  Audio& operator=(Audio&& other) noexcept;
  ~Audio();

  static Audio adopt(ffi::Audio raw) noexcept { return Audio(raw); }
  ffi::Audio release() && noexcept;
  const ffi::Audio& raw() const noexcept { return raw_; }

  const ffi::Tensor& tensor() const noexcept { return raw_.tensor; }
  std::uint32_t sample_rate() const noexcept { return raw_.sample_rate; }
  ChannelLayout channel_layout() const noexcept { return static_cast<ChannelLayout>(raw_.channel_layout); }
  AudioLayout layout() const noexcept { return static_cast<AudioLayout>(raw_.interleaved); }

 private:
  explicit Audio(ffi::Audio raw) noexcept : raw_(raw) {}
  ffi::Audio raw_;
};

// Releases every part of a payload record, each through its own table, and leaves the record
// holding nothing (payload_empty_record).
void payload_destroy(ffi::Payload& payload) noexcept;

// Payloads as container elements: vectors of payloads (Composite) and the box of a WithArgs
// payload. Hidden like every table of the engine (ffi_containers.hpp).
#pragma GCC visibility push(hidden)
template <>
struct ElementTraits<ffi::Payload> {
  static constexpr bool kOwnsNothing = false;
  static void destroy(ffi::Payload& payload) noexcept { payload_destroy(payload); }
};
template <>
const ffi::FfiVecTable* vec_table<ffi::Payload>() noexcept;
template <>
const ffi::FfiBoxTable* box_table<ffi::Payload>() noexcept;
#pragma GCC visibility pop

// Replaces every borrowed part of a payload (see borrow_buffer) with parts of its own, so that
// it may outlive what it was viewed from and be handed to an action module.
void payload_make_owned(ffi::Payload& payload);

// Makes the record one that holds nothing (what a moved-from payload holds): empty Data without
// a table. The bytes past the Data vector are left as they were.
void payload_empty_record(ffi::Payload& raw) noexcept;

// An owned payload. Move-only; releasing it releases every part through its own table.
class Payload {
 public:
  static Payload data(Vec<std::uint8_t> bytes) noexcept;
  static Payload tensor(Tensor tensor) noexcept;
  static Payload image(Image image) noexcept;
  static Payload audio(Audio audio) noexcept;
  static Payload composite(Vec<ffi::Payload> items) noexcept;
  static Payload composite(std::vector<Payload> items);
  static Payload with_args(Payload inner, Vec<ffi::FfiString> args, Vec<ffi::FfiStringPair> kwargs);
  static Payload error(std::string_view message);
  static Payload arg(std::string_view text);
  // A rank-0 tensor.
  static Payload scalar(Tensor tensor) noexcept;

  // Moves and the release of a moved-from payload are inline: payloads pass through every step.
  Payload(Payload&& other) noexcept : raw_(other.raw_) { clear(other.raw_); }
  Payload& operator=(Payload&& other) noexcept {
    if (this != &other) {
      if (!holds_nothing(raw_)) payload_destroy(raw_);
      raw_ = other.raw_;
      clear(other.raw_);
    }
    return *this;
  }
  ~Payload() {
    if (!holds_nothing(raw_)) payload_destroy(raw_);
  }

  // Takes over a record as it is (the engine's own, or one from a module: release goes
  // through the tables it carries either way).
  static Payload adopt(ffi::Payload raw) noexcept { return Payload(raw); }
  ffi::Payload release() && noexcept {
    ffi::Payload raw = raw_;
    clear(raw_);
    return raw;
  }
  const ffi::Payload& raw() const noexcept { return raw_; }
  operator const ffi::Payload&() const noexcept { return raw_; }

  PayloadTag tag() const noexcept { return static_cast<PayloadTag>(raw_.tag); }
  // See payload_make_owned.
  void make_owned();
  // make_owned, and hands every buffer of the payload to an action module in the same walk: the
  // module's references to them are counted apart from the engine's from here on (see
  // hand_to_module). May throw std::bad_alloc.
  void hand_to_module();
  std::string_view variant_name() const noexcept { return payload_variant_name(raw_.tag); }

 private:
  explicit Payload(ffi::Payload raw) noexcept : raw_(raw) {}
  static void clear(ffi::Payload& raw) noexcept { payload_empty_record(raw); }
  static bool holds_nothing(const ffi::Payload& raw) noexcept {
    return raw.tag == ffi::FFI_PAYLOAD_DATA && raw.u.data.table == nullptr;
  }

  ffi::Payload raw_;
};

// Boxes a payload (taken over) with the engine's box table.
ffi::FfiBox box_payload(Payload payload);

// The tensor a payload carries (Tensor, Image, Audio, Scalar), if any.
const ffi::Tensor* payload_tensor(const ffi::Payload& payload) noexcept;

// The innermost payload that is not WithArgs, without taking anything over. Inline: every
// action call and every reader of an argument-carrying stream looks through the layers.
inline const ffi::Payload& unwrap_payload_ref(const ffi::Payload& payload) noexcept {
  const ffi::Payload* current = &payload;
  while (current->tag == ffi::FFI_PAYLOAD_WITH_ARGS) {
    current = static_cast<const ffi::Payload*>(current->u.with_args.inner.value);
  }
  return *current;
}
// Drops one WithArgs layer (its argument lists are released); any other payload is returned as it is.
Payload peel_args_layer(Payload payload);
// The innermost payload that is not WithArgs; the layers and their argument lists are released.
inline Payload unwrap_payload(Payload payload) {
  while (payload.tag() == PayloadTag::WithArgs) payload = peel_args_layer(std::move(payload));
  return payload;
}

// Checks a payload from outside the engine before anything reads it: a known variant, every
// tensor valid (validate_tensor), every text and list readable, at every level; that it nests no
// deeper than kMaxNestingDepth (Composite lists and WithArgs layers around its deepest part); and
// that no list (a Composite's, a WithArgs layer's box) is held in two places. A value that nests
// deeper is refused as soon as the walk passes the bound, and one whose list holds itself as soon as
// the walk meets the list again; the walk enters each list once. Only a value refused for its depth
// alone may be releasable: when every record of it can be read and no list of it is held twice.
std::expected<void, Refusal> validate_payload(const ffi::Payload& payload);

}  // namespace kestrix
