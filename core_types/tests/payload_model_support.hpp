/*
 * Builds small payloads for tests from shapes and literals. Most tensor content comes from
 * counting, which fills a buffer with a fixed byte pattern, so equal shapes and types give equal
 * data. The builders call value() on checked results, so a shape or layout that is refused throws
 * at once in the test that asked for it.
 */
#pragma once

// Payload builders shared by the checker, description, call and loop tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kestrix/core_types/payload.hpp"
#include "tensor_test_support.hpp"

namespace kestrix::testing {

// An empty shape gives 1, the single element of a scalar, and a 0 on any axis gives 0.
inline std::uint64_t count_of(std::initializer_list<std::uint64_t> shape) {
  std::uint64_t count = 1;
  for (auto size : shape) count *= size;
  return count;
}

// A U8 tensor whose elements are 0, 1, 2, ... (mod 256).
inline Tensor counting(std::initializer_list<std::uint64_t> shape, DType dtype = DType::U8) {
  std::vector<std::uint8_t> bytes(count_of(shape) * dtype_size(dtype));
  // The pattern runs over bytes, not elements: 1, 8, 15 and so on, modulo 256, so byte 36 is 253
  // and byte 37 is 4. With F32, four such bytes form one float.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return tensor_from_bytes(bytes_of(bytes), shape_of(shape), dtype).value();
}

inline Payload tensor_payload(std::initializer_list<std::uint64_t> shape) {
  return Payload::tensor(counting(shape));
}

inline Payload scalar_payload(float value) {
  // The empty shape makes a tensor of rank 0 with one element.
  return Payload::scalar(f32({value}, {}));
}

inline Payload image_payload(std::initializer_list<std::uint64_t> shape, ColorSpace color, bool chw) {
  return Payload::image(Image::from_tensor(counting(shape), color, chw).value());
}

inline Payload audio_payload(std::initializer_list<std::uint64_t> shape, ChannelLayout layout,
                             bool interleaved, std::uint32_t rate = 48000) {
  return Payload::audio(Audio::from_tensor(counting(shape, DType::F32), rate, layout, interleaved).value());
}

inline Payload bytes_payload(const std::string& text) {
  return Payload::data(copy_text(text));
}

inline Vec<ffi::FfiString> texts(std::initializer_list<std::string_view> values) {
  Vec<ffi::FfiString> list;
  // The list takes over each released string and must free it.
  for (auto value : values) list.push_back(copy_text(value).release());
  return list;
}

inline Vec<ffi::FfiStringPair> pairs(
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  Vec<ffi::FfiStringPair> list;
  for (auto [name, value] : values) list.push_back({copy_text(name).release(), copy_text(value).release()});
  return list;
}

inline Payload with_args(Payload inner, std::initializer_list<std::string_view> args,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> kwargs = {}) {
  return Payload::with_args(std::move(inner), texts(args), pairs(kwargs));
}

inline Payload composite_of(std::vector<Payload> items) {
  return Payload::composite(std::move(items));
}

template <class... P>
Payload composite(P&&... items) {
  // Items are forwarded one by one, in argument order, so temporaries are moved in. An initializer
  // list would hold them as const and force copies.
  std::vector<Payload> list;
  (list.push_back(std::forward<P>(items)), ...);
  return Payload::composite(std::move(list));
}

inline std::string error_text(const Payload& payload) {
  // Reads the error member of the union, so the payload must be an error. The text is copied and
  // may outlive it.
  return std::string(text_view(payload.raw().u.error));
}

}  // namespace kestrix::testing
