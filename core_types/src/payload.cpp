#include "kestrix/core_types/payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "answer_checks.hpp"
#include "ffi_table_impl.hpp"
#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/core_types/received.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "kestrix/support/tree_release.hpp"
#include "list_walk.hpp"

namespace kestrix {

KESTRIX_DEFINE_VEC_TABLE(ffi::Payload)
KESTRIX_DEFINE_BOX_TABLE(ffi::Payload)

ffi::FfiBox box_payload(Payload payload) {
  // Without memory for the box, the payload is released with `payload`.
  void* memory = detail::ffi_allocate(1, sizeof(ffi::Payload), false);
  const ffi::Payload raw = std::move(payload).release();
  std::memcpy(memory, &raw, sizeof raw);
  return ffi::FfiBox{memory, box_table<ffi::Payload>()};
}

namespace {

constexpr std::array<std::string_view, 10> kColorSpaceNames = {
    "Rgb", "Rgba", "Bgr", "Bgra", "Grayscale", "GrayscaleAlpha", "Ycbcr", "Hsv", "Lab", "Cmyk"};
constexpr std::array<std::uint32_t, 10> kColorSpaceChannels = {3, 4, 3, 4, 1, 2, 3, 3, 3, 4};
constexpr std::array<std::string_view, 10> kChannelLayoutNames = {"Mono",
                                                                  "Stereo",
                                                                  "Stereo2_1",
                                                                  "Quad",
                                                                  "Surround5_1",
                                                                  "Surround7_1",
                                                                  "AmbisonicOrder1",
                                                                  "AmbisonicOrder2",
                                                                  "AmbisonicOrder3",
                                                                  "Custom"};
constexpr std::array<std::uint32_t, 9> kChannelLayoutChannels = {1, 2, 3, 4, 6, 8, 4, 9, 16};
constexpr std::array<std::string_view, 9> kVariantNames = {
    "Data", "Tensor", "Image", "Audio", "Composite", "WithArgs", "Error", "Arg", "Scalar"};

ffi::Payload make_payload(std::uint32_t tag) noexcept {
  ffi::Payload raw{};
  raw.tag = tag;
  return raw;
}

std::expected<void, std::string> validate_string_list(const ffi::FfiVec& list, std::uint64_t strings_per_item,
                                                      std::string_view what) {
  if (!check_text_list(list, strings_per_item))
    return std::unexpected(fmt::format("WithArgs payload holds unreadable {}", what));
  return {};
}

}  // namespace

std::string_view color_space_name(ColorSpace color) noexcept {
  const auto code = static_cast<std::size_t>(color);
  return code < kColorSpaceNames.size() ? kColorSpaceNames[code] : "Unknown";
}

std::string_view channel_layout_name(ChannelLayout layout) noexcept {
  const auto code = static_cast<std::size_t>(layout);
  return code < kChannelLayoutNames.size() ? kChannelLayoutNames[code] : "Unknown";
}

std::string_view audio_layout_name(AudioLayout layout) noexcept {
  return layout == AudioLayout::Planar ? "Planar" : "Interleaved";
}

std::string_view payload_variant_name(std::uint32_t tag) noexcept {
  return tag < kVariantNames.size() ? kVariantNames[tag] : "Unknown";
}

std::uint32_t color_space_channels(ColorSpace color) noexcept {
  const auto code = static_cast<std::size_t>(color);
  return code < kColorSpaceChannels.size() ? kColorSpaceChannels[code] : 0;
}

std::optional<std::uint32_t> channel_layout_channels(ChannelLayout layout) noexcept {
  const auto code = static_cast<std::size_t>(layout);
  if (code < kChannelLayoutChannels.size()) return kChannelLayoutChannels[code];
  return std::nullopt;
}

// ---- Image ----

std::expected<Image, std::string> Image::from_tensor(Tensor tensor, ColorSpace color, bool chw) {
  const std::uint32_t channels = color_space_channels(color);
  const auto shape = tensor.shape();
  if (shape.size() == 2) {
    if (color != ColorSpace::Grayscale) {
      return std::unexpected(
          fmt::format("2D tensor shape {} requires single-channel color space (Grayscale), got {}",
                      format_shape(shape), color_space_name(color)));
    }
  } else if (shape.size() == 3) {
    const std::uint64_t found = image_geometry(shape, chw).channels;
    if (found != channels) {
      return std::unexpected(fmt::format("{} shape {} has {} channels, but color space {} requires {}",
                                         chw ? "CHW" : "HWC", format_shape(shape), found,
                                         color_space_name(color), channels));
    }
  } else {
    return std::unexpected(
        fmt::format("Invalid tensor rank {} for Image (expected 2 or 3 dimensions, got shape {})",
                    shape.size(), format_shape(shape)));
  }
  ffi::Image raw{};
  raw.tensor = std::move(tensor).release();
  raw.color_space = static_cast<std::uint8_t>(color);
  raw.chw = chw ? 1 : 0;
  return Image(raw);
}

Image::Image(Image&& other) noexcept : raw_(other.raw_) {
  other.raw_.tensor = tensor_empty_record();
}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    tensor_destroy(raw_.tensor);
    raw_ = other.raw_;
    other.raw_.tensor = tensor_empty_record();
  }
  return *this;
}

Image::~Image() {
  tensor_destroy(raw_.tensor);
}

ffi::Image Image::release() && noexcept {
  ffi::Image raw = raw_;
  raw_.tensor = tensor_empty_record();
  return raw;
}

// ---- Audio ----

std::expected<Audio, std::string> Audio::from_tensor(Tensor tensor, std::uint32_t sample_rate,
                                                     ChannelLayout layout, bool interleaved) {
  if (sample_rate == 0) return std::unexpected(std::string("Audio sample rate cannot be 0"));
  const auto channels = channel_layout_channels(layout);
  const auto shape = tensor.shape();
  if (shape.size() == 1) {
    if (layout != ChannelLayout::Mono && layout != ChannelLayout::Custom) {
      return std::unexpected(
          fmt::format("1D tensor shape {} is mono, but channel layout {} expects {} channels",
                      format_shape(shape), channel_layout_name(layout), channels.value_or(0)));
    }
  } else if (shape.size() == 2) {
    const std::uint64_t found = audio_geometry(shape, interleaved).channels;
    if (channels && found != *channels) {
      return std::unexpected(fmt::format("{} shape {} has {} channels, but channel layout {} expects {}",
                                         interleaved ? "Interleaved" : "Planar", format_shape(shape), found,
                                         channel_layout_name(layout), *channels));
    }
  } else {
    return std::unexpected(
        fmt::format("Invalid tensor rank {} for Audio (expected 1 or 2 dimensions, got shape {})",
                    shape.size(), format_shape(shape)));
  }
  ffi::Audio raw{};
  raw.tensor = std::move(tensor).release();
  raw.sample_rate = sample_rate;
  raw.channel_layout = static_cast<std::uint8_t>(layout);
  raw.interleaved = interleaved ? 1 : 0;
  return Audio(raw);
}

Audio::Audio(Audio&& other) noexcept : raw_(other.raw_) {
  other.raw_.tensor = tensor_empty_record();
}

Audio& Audio::operator=(Audio&& other) noexcept {
  if (this != &other) {
    tensor_destroy(raw_.tensor);
    raw_ = other.raw_;
    other.raw_.tensor = tensor_empty_record();
  }
  return *this;
}

Audio::~Audio() {
  tensor_destroy(raw_.tensor);
}

ffi::Audio Audio::release() && noexcept {
  ffi::Audio raw = raw_;
  raw_.tensor = tensor_empty_record();
  return raw;
}

// ---- Payload ----

Payload Payload::data(Vec<std::uint8_t> bytes) noexcept {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_DATA);
  raw.u.data = std::move(bytes).release();
  return Payload(raw);
}

Payload Payload::tensor(Tensor tensor) noexcept {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_TENSOR);
  raw.u.tensor = std::move(tensor).release();
  return Payload(raw);
}

Payload Payload::image(Image image) noexcept {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_IMAGE);
  raw.u.image = std::move(image).release();
  return Payload(raw);
}

Payload Payload::audio(Audio audio) noexcept {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_AUDIO);
  raw.u.audio = std::move(audio).release();
  return Payload(raw);
}

Payload Payload::composite(Vec<ffi::Payload> items) noexcept {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_COMPOSITE);
  raw.u.composite = std::move(items).release();
  return Payload(raw);
}

Payload Payload::composite(std::vector<Payload> items) {
  auto list = Vec<ffi::Payload>::with_capacity(items.size());
  for (Payload& item : items) list.push_back(std::move(item).release());
  return composite(std::move(list));
}

Payload Payload::with_args(Payload inner, Vec<ffi::FfiString> args, Vec<ffi::FfiStringPair> kwargs) {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_WITH_ARGS);
  raw.u.with_args.inner = box_payload(std::move(inner));
  raw.u.with_args.args = std::move(args).release();
  raw.u.with_args.kwargs = std::move(kwargs).release();
  return Payload(raw);
}

Payload peel_args_layer(Payload payload) {
  if (payload.tag() != PayloadTag::WithArgs) return payload;
  ffi::Payload layer = std::move(payload).release();
  ffi::PayloadWithArgs& with_args = layer.u.with_args;
  ffi::Payload inner;
  std::memcpy(&inner, with_args.inner.value, sizeof inner);
  // The inner payload was moved out: free the box storage without destroying it.
  with_args.inner.table->destroy(with_args.inner.value, 1, 1);
  ElementTraits<ffi::FfiVec>::destroy(with_args.args);
  ElementTraits<ffi::FfiVec>::destroy(with_args.kwargs);
  return Payload::adopt(inner);
}

Payload Payload::error(std::string_view message) {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_ERROR);
  raw.u.error = copy_text(message).release();
  return Payload(raw);
}

Payload Payload::arg(std::string_view text) {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_ARG);
  raw.u.arg = copy_text(text).release();
  return Payload(raw);
}

Payload Payload::scalar(Tensor tensor) noexcept {
  ffi::Payload raw = make_payload(ffi::FFI_PAYLOAD_SCALAR);
  raw.u.scalar = std::move(tensor).release();
  return Payload(raw);
}

void payload_empty_record(ffi::Payload& raw) noexcept {
  // Only the tag and the Data vector are read from a record that holds nothing.
  raw.tag = ffi::FFI_PAYLOAD_DATA;
  raw.u.data = ffi::FfiVec{reinterpret_cast<void*>(1), 0, 0, nullptr};
}

namespace {

bool nests(const ffi::Payload& payload) noexcept {
  return payload.tag == ffi::FFI_PAYLOAD_COMPOSITE || payload.tag == ffi::FFI_PAYLOAD_WITH_ARGS;
}

// Releases a payload that holds no nested payload: a Composite list whose elements are gone, a
// WithArgs layer whose box is gone, or any other variant.
void release_flat(ffi::Payload& payload) noexcept {
  switch (payload.tag) {
    case ffi::FFI_PAYLOAD_TENSOR:
      tensor_destroy(payload.u.tensor);
      break;
    case ffi::FFI_PAYLOAD_IMAGE:
      tensor_destroy(payload.u.image.tensor);
      break;
    case ffi::FFI_PAYLOAD_AUDIO:
      tensor_destroy(payload.u.audio.tensor);
      break;
    case ffi::FFI_PAYLOAD_SCALAR:
      tensor_destroy(payload.u.scalar);
      break;
    case ffi::FFI_PAYLOAD_WITH_ARGS:
      box_release(payload.u.with_args.inner);
      ElementTraits<ffi::FfiVec>::destroy(payload.u.with_args.args);
      ElementTraits<ffi::FfiVec>::destroy(payload.u.with_args.kwargs);
      break;
    case ffi::FFI_PAYLOAD_DATA:
    case ffi::FFI_PAYLOAD_COMPOSITE:
    case ffi::FFI_PAYLOAD_ERROR:
    case ffi::FFI_PAYLOAD_ARG:
      ElementTraits<ffi::FfiVec>::destroy(payload.u.data);
      break;
    default:
      break;  // an unknown variant: nothing this engine knows how to release
  }
  payload_empty_record(payload);
}

// A payload's nested payloads are a Composite's elements and a WithArgs layer's inner payload. The
// walk takes them out of the lists and boxes it releases, whichever module's tables those have, so
// no table's destroy is ever handed a list that still holds a nested payload: a module's own
// release may well recurse.
struct PayloadShape {
  static ffi::Payload* last_nested(ffi::Payload& node) noexcept {
    if (node.tag == ffi::FFI_PAYLOAD_WITH_ARGS)
      return static_cast<ffi::Payload*>(node.u.with_args.inner.value);
    if (node.tag != ffi::FFI_PAYLOAD_COMPOSITE) return nullptr;
    ffi::FfiVec& items = node.u.composite;
    auto* elements = static_cast<ffi::Payload*>(items.data);
    while (items.length != 0) {
      ffi::Payload& last = elements[items.length - 1];
      if (nests(last)) return &last;
      release_flat(last);
      --items.length;
    }
    return nullptr;
  }
  static void drop_last_nested(ffi::Payload& node) noexcept {
    if (node.tag == ffi::FFI_PAYLOAD_WITH_ARGS) {
      // The inner payload was taken out: free the box storage without destroying it.
      ffi::FfiBox& inner = node.u.with_args.inner;
      inner.table->destroy(inner.value, 1, 1);
      inner = ffi::FfiBox{nullptr, nullptr};
    } else {
      --node.u.composite.length;
    }
  }
  static ffi::Payload take(ffi::Payload& node) noexcept {
    const ffi::Payload taken = node;
    payload_empty_record(node);
    return taken;
  }
  static void release(ffi::Payload& node) noexcept { release_flat(node); }
};

}  // namespace

// Values nest as deep as an action module makes them. A list none of whose elements nests is
// released through its table, which releases the elements in order; a chain of lists of one element
// each (a value nested deep) is taken apart from the top down; anything else is taken apart in place
// (release_tree). None of these recurses, and none takes memory.
void payload_destroy(ffi::Payload& payload) noexcept {
  if (!nests(payload)) return release_flat(payload);
  ffi::Payload current = PayloadShape::take(payload);
  while (current.tag == ffi::FFI_PAYLOAD_COMPOSITE && current.u.composite.length == 1) {
    auto& only = *static_cast<ffi::Payload*>(current.u.composite.data);
    if (!nests(only)) break;
    const ffi::Payload next = PayloadShape::take(only);
    current.u.composite.length = 0;
    release_flat(current);
    current = next;
  }
  if (current.tag == ffi::FFI_PAYLOAD_COMPOSITE) {
    const auto* elements = static_cast<const ffi::Payload*>(current.u.composite.data);
    if (std::none_of(elements, elements + current.u.composite.length, nests)) return release_flat(current);
  }
  release_tree<PayloadShape>(current);
}

namespace {

// payload_make_owned; with `hand`, every buffer of the payload is handed to an action module too
// (hand_to_module), in the same walk, in a module's lists as well: they may hold the engine's buffers.
void make_owned(ffi::Payload& payload, bool hand) {
  switch (payload.tag) {
    case ffi::FFI_PAYLOAD_TENSOR:
    case ffi::FFI_PAYLOAD_IMAGE:
    case ffi::FFI_PAYLOAD_AUDIO:
    case ffi::FFI_PAYLOAD_SCALAR: {
      auto& tensor = *const_cast<ffi::Tensor*>(payload_tensor(payload));
      tensor_make_owned(tensor);
      if (hand) hand_to_module(tensor.buffer);
      return;
    }
    case ffi::FFI_PAYLOAD_COMPOSITE: {
      // A module's list borrows nothing.
      if (!hand && payload.u.composite.table != vec_table<ffi::Payload>()) return;
      auto* items = static_cast<ffi::Payload*>(payload.u.composite.data);
      for (std::uint64_t i = 0; i < payload.u.composite.length; ++i) {
        with_stack_guard([&] { make_owned(items[i], hand); });
      }
      return;
    }
    case ffi::FFI_PAYLOAD_WITH_ARGS:
      with_stack_guard(
          [&] { make_owned(*static_cast<ffi::Payload*>(payload.u.with_args.inner.value), hand); });
      return;
    default:
      return;
  }
}

}  // namespace

void payload_make_owned(ffi::Payload& payload) {
  make_owned(payload, false);
}

void Payload::make_owned() {
  payload_make_owned(raw_);
}

void Payload::hand_to_module() {
  kestrix::make_owned(raw_, true);
}

const ffi::Tensor* payload_tensor(const ffi::Payload& payload) noexcept {
  switch (payload.tag) {
    case ffi::FFI_PAYLOAD_TENSOR:
      return &payload.u.tensor;
    case ffi::FFI_PAYLOAD_IMAGE:
      return &payload.u.image.tensor;
    case ffi::FFI_PAYLOAD_AUDIO:
      return &payload.u.audio.tensor;
    case ffi::FFI_PAYLOAD_SCALAR:
      return &payload.u.scalar;
    default:
      return nullptr;
  }
}

namespace {

// One record's own parts, without its nested payloads.
std::expected<void, std::string> validate_record(const ffi::Payload& payload) {
  switch (payload.tag) {
    case ffi::FFI_PAYLOAD_DATA:
    case ffi::FFI_PAYLOAD_ERROR:
    case ffi::FFI_PAYLOAD_ARG:
      if (!vec_readable(payload.u.data, 1)) {
        return std::unexpected(
            fmt::format("{} payload holds an unreadable vector", payload_variant_name(payload.tag)));
      }
      return {};
    case ffi::FFI_PAYLOAD_TENSOR:
    case ffi::FFI_PAYLOAD_IMAGE:
    case ffi::FFI_PAYLOAD_AUDIO:
    case ffi::FFI_PAYLOAD_SCALAR:
      return validate_tensor(*payload_tensor(payload));
    case ffi::FFI_PAYLOAD_COMPOSITE:
      if (!vec_readable(payload.u.composite, sizeof(ffi::Payload)))
        return std::unexpected(std::string("Composite payload holds an unreadable vector"));
      return {};
    case ffi::FFI_PAYLOAD_WITH_ARGS: {
      const ffi::PayloadWithArgs& with_args = payload.u.with_args;
      if (with_args.inner.value == nullptr || with_args.inner.table == nullptr) {
        return std::unexpected(std::string("WithArgs payload has no inner payload"));
      }
      if (auto valid = validate_string_list(with_args.args, 1, "arguments"); !valid) return valid;
      return validate_string_list(with_args.kwargs, 2, "named arguments");
    }
    default:
      return std::unexpected(fmt::format("Invalid payload variant tag {}", payload.tag));
  }
}

// The nested payloads of a record that passed validate_record: a Composite's elements or a
// WithArgs layer's inner payload, none for any other variant.
std::span<const ffi::Payload> nested_payloads(const ffi::Payload& record) noexcept {
  if (record.tag == ffi::FFI_PAYLOAD_COMPOSITE) {
    return {static_cast<const ffi::Payload*>(record.u.composite.data),
            static_cast<std::size_t>(record.u.composite.length)};
  }
  if (record.tag == ffi::FFI_PAYLOAD_WITH_ARGS)
    return {static_cast<const ffi::Payload*>(record.u.with_args.inner.value), 1};
  return {};
}

struct PayloadLists {
  using Record = ffi::Payload;
  static std::span<const ffi::Payload> nested(const ffi::Payload& record) noexcept {
    return nested_payloads(record);
  }
  static std::uint64_t nested_bytes(const ffi::Payload& record) noexcept {
    if (record.tag == ffi::FFI_PAYLOAD_COMPOSITE) return record.u.composite.capacity * sizeof(ffi::Payload);
    return sizeof(ffi::Payload);  // a WithArgs layer's box
  }
  static std::expected<void, std::string> check(const ffi::Payload& record) {
    return validate_record(record);
  }
  static bool own(const ffi::Payload& record, detail::OwnedStorage& storage) {
    switch (record.tag) {
      case ffi::FFI_PAYLOAD_DATA:
      case ffi::FFI_PAYLOAD_ERROR:
      case ffi::FFI_PAYLOAD_ARG:
        return storage.own(record.u.data, 1);
      case ffi::FFI_PAYLOAD_COMPOSITE:
        // A list of elements is the walk's to enter; one of none may still own a block.
        return record.u.composite.length != 0 || storage.own(record.u.composite, sizeof(ffi::Payload));
      case ffi::FFI_PAYLOAD_WITH_ARGS: {
        // The box is the walk's to enter.
        const ffi::PayloadWithArgs& with_args = record.u.with_args;
        return storage.own_text_list(with_args.args, 1) && storage.own_text_list(with_args.kwargs, 2);
      }
      default: {
        const ffi::Tensor& tensor = *payload_tensor(record);
        return storage.hold_buffer(tensor.buffer) && storage.own(tensor.shape, sizeof(std::uint64_t)) &&
               storage.own(tensor.strides, sizeof(std::uint64_t));
      }
    }
  }
};

// A single tensor under the model of OwnedStorage, told apart without a table: its buffer's record,
// the buffer's bytes, its shape and its strides are one range each (a block it does not own an empty
// one), none of which may overlap another; and its buffer holder is a reference the module holds.
// Of one record, no two of these ranges are the engine's but the buffer's record and bytes, which
// never overlap.
std::expected<void, detail::WalkFault::Kind> single_tensor_owned(const ffi::Tensor& tensor) noexcept {
  using detail::OwnedStorage;
  struct Span {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
  };
  const auto span = [](const void* start, std::uint64_t bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    return Span{at, at + bytes};
  };
  const auto vec_span = [&](const ffi::FfiVec& vec, std::uint64_t element_size) {
    return OwnedStorage::owns_block(vec) ? span(vec.data, vec.capacity * element_size) : Span{};
  };
  const auto overlap = [](Span one, Span other) { return one.start < other.end && other.start < one.end; };
  Span holder;
  Span bytes;
  if (!buffer_is_borrowed(tensor.buffer)) {
    holder = span(tensor.buffer.value, sizeof(ffi::FfiVec));
    const auto& vec = *static_cast<const ffi::FfiVec*>(tensor.buffer.value);
    if (vec.capacity != 0 && vec.data != nullptr) bytes = span(vec.data, vec.capacity);
  }
  const Span shape = vec_span(tensor.shape, sizeof(std::uint64_t));
  const Span strides = vec_span(tensor.strides, sizeof(std::uint64_t));
  if (overlap(holder, bytes) | overlap(holder, shape) | overlap(holder, strides) | overlap(bytes, shape) |
      overlap(bytes, strides) | overlap(shape, strides))
    return std::unexpected(detail::WalkFault::HeldTwice);
  if (!OwnedStorage::holders_within(tensor.buffer, 1))
    return std::unexpected(detail::WalkFault::HeldBeyondCount);
  return {};
}

Refusal ownership_refusal(detail::WalkFault::Kind kind) {
  if (kind == detail::WalkFault::HeldBeyondCount)
    return Refusal{"a buffer is held in more places than it counts references"};
  return Refusal{std::string(detail::kHeldTwice)};
}

}  // namespace

namespace {

// validate_payload; with `take`, a payload that passes is taken from the module too: every holder it
// holds of a buffer handed to the module is the engine's again (take_from_module), as the check met
// it. Stops one level past the bound: a value that nests deeper is refused whatever lies below, and a
// list that holds itself nests deeper than any bound. Each list is entered once, so a list held in
// two places neither multiplies the walk nor is released twice. Only a value refused for its depth
// is walked whole again, to tell whether it can be released.
std::expected<void, Refusal> check_payload(ffi::Payload& payload, bool take) {
  // Every call's answer is checked, and is as a rule a single tensor: checked as one, at once.
  if (auto* tensor = const_cast<ffi::Tensor*>(payload_tensor(payload))) {
    if (auto valid = validate_tensor(*tensor); !valid)
      return std::unexpected(Refusal{std::move(valid.error())});
    if (auto owned = single_tensor_owned(*tensor); !owned)
      return std::unexpected(ownership_refusal(owned.error()));
    if (take) take_from_module(tensor->buffer);
    return {};
  }
  detail::OwnedStorage storage;
  if (auto checked = detail::check_received<PayloadLists>(payload, "value", detail::NothingElse{}, storage);
      !checked)
    return std::unexpected(std::move(checked.error().refusal));
  if (take) storage.take_handed();
  return {};
}

}  // namespace

std::expected<void, Refusal> detail::take_answer(ffi::Payload& answer) {
  return check_payload(answer, true);
}

std::expected<void, Refusal> validate_payload(const ffi::Payload& payload) {
  return check_payload(const_cast<ffi::Payload&>(payload), false);
}

namespace {

// A block of a record: where it starts and the table that releases it. A module may release a block
// of its input and make one of its own at the same address; that one has its own table.
struct Part {
  const void* start = nullptr;
  const void* table = nullptr;
  bool operator==(const Part&) const = default;
};

// The blocks a record that passed its check holds itself (for a tensor, its buffer holder's value
// too); a record's nested payloads are the walk's.
template <class Note>
void note_blocks(const ffi::Payload& record, Note&& note) {
  const auto vec = [&](const ffi::FfiVec& list) { note(Part{list.data, list.table}); };
  switch (record.tag) {
    case ffi::FFI_PAYLOAD_DATA:
    case ffi::FFI_PAYLOAD_ERROR:
    case ffi::FFI_PAYLOAD_ARG:
      return vec(record.u.data);
    case ffi::FFI_PAYLOAD_COMPOSITE:
      return vec(record.u.composite);
    case ffi::FFI_PAYLOAD_WITH_ARGS: {
      const ffi::PayloadWithArgs& with_args = record.u.with_args;
      note(Part{with_args.inner.value, with_args.inner.table});
      vec(with_args.args);
      vec(with_args.kwargs);
      const auto* args = static_cast<const ffi::FfiString*>(with_args.args.data);
      for (std::uint64_t i = 0; i < with_args.args.length; ++i) vec(args[i]);
      const auto* texts = static_cast<const ffi::FfiString*>(with_args.kwargs.data);
      for (std::uint64_t i = 0; i < with_args.kwargs.length * 2; ++i) vec(texts[i]);
      return;
    }
    default: {
      const ffi::Tensor& tensor = *payload_tensor(record);
      note(Part{tensor.buffer.value, tensor.buffer.table});
      vec(*static_cast<const ffi::FfiVec*>(tensor.buffer.value));
      vec(tensor.shape);
      vec(tensor.strides);
    }
  }
}

}  // namespace

void detail::release_handed_parts(const ffi::Payload& handed, const ffi::Payload& answer) noexcept {
  const ffi::Tensor* const tensor = payload_tensor(handed);
  const bool bytes = handed.tag == ffi::FFI_PAYLOAD_DATA || handed.tag == ffi::FFI_PAYLOAD_ERROR ||
                     handed.tag == ffi::FFI_PAYLOAD_ARG;
  if (tensor == nullptr && !bytes) return;
  const auto owned = [](const ffi::FfiVec& vec) {
    return OwnedStorage::owns_block(vec) ? Part{vec.data, vec.table} : Part{};
  };
  // The parts: a tensor's buffer holder, shape and strides, or a Data's bytes.
  std::array<Part, 3> parts{};
  if (tensor != nullptr) {
    parts = {Part{tensor->buffer.value, tensor->buffer.table}, owned(tensor->shape), owned(tensor->strides)};
  } else {
    parts[0] = owned(handed.u.data);
  }
  std::array<bool, 3> held{};
  try {
    AddressSet entered;
    bool passed = false;
    walk_records<PayloadLists>(
        answer,
        [&](const ffi::Payload& record, std::size_t) {
          passed = PayloadLists::check(record).has_value();
          if (passed) {
            note_blocks(record, [&](const Part& part) {
              for (std::size_t i = 0; i < parts.size(); ++i)
                held[i] = held[i] || (part == parts[i] && part.start != nullptr);
            });
          }
          return true;
        },
        [&](const ffi::Payload&, std::span<const ffi::Payload> list) {
          return passed && entered.add_block(list.data()) ? Enter::Into : Enter::Past;
        });
  } catch (const std::bad_alloc&) {
    return;
  }
  if (tensor == nullptr) {
    if (held[0]) {
      ffi::FfiVec data = handed.u.data;
      ElementTraits<ffi::FfiVec>::destroy(data);
    }
    return;
  }
  // The buffer: one of the module's references, where it still holds any.
  if (held[0]) {
    ffi::FfiArc holder = tensor->buffer;
    if (module_references(holder) != 0) arc_release(holder);
  }
  if (held[1]) {
    ffi::FfiVec shape = tensor->shape;
    ElementTraits<ffi::FfiVec>::destroy(shape);
  }
  if (held[2]) {
    ffi::FfiVec strides = tensor->strides;
    ElementTraits<ffi::FfiVec>::destroy(strides);
  }
}

}  // namespace kestrix
