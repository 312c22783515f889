/*
 * Builds an owning Payload from a borrowed ffi::Payload, choosing one case per tag. Bytes go
 * through copy_of and tensors through tensor_share, whether they stand alone or sit inside an
 * image or audio record. Composite payloads and payloads with arguments call payload_copy again
 * for what they hold, so a nested payload is rebuilt node by node.
 */
#include "kestrix/core_types/payload_copy.hpp"

#include <span>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/tensor_views.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {

namespace {

std::span<const std::uint8_t> bytes_of(const ffi::FfiVec& vec) noexcept {
  // The data pointer is not looked at when length is 0, so an empty vector may carry any pointer.
  if (vec.length == 0) return {};
  return {static_cast<const std::uint8_t*>(vec.data), static_cast<std::size_t>(vec.length)};
}

}  // namespace

Payload payload_copy(const ffi::Payload& payload) {
  switch (payload.tag) {
    case ffi::FFI_PAYLOAD_DATA:
      return Payload::data(Vec<std::uint8_t>::copy_of(bytes_of(payload.u.data)));
    case ffi::FFI_PAYLOAD_TENSOR:
      return Payload::tensor(tensor_share(payload.u.tensor));
    case ffi::FFI_PAYLOAD_SCALAR:
      return Payload::scalar(tensor_share(payload.u.scalar));
    case ffi::FFI_PAYLOAD_IMAGE: {
      // The struct copy brings over the plain fields, but its tensor is still the source's. It
      // must be replaced by a released share before adopt, or the new Image would take over a
      // tensor the source still holds.
      ffi::Image raw = payload.u.image;
      raw.tensor = tensor_share(payload.u.image.tensor).release();
      return Payload::image(Image::adopt(raw));
    }
    case ffi::FFI_PAYLOAD_AUDIO: {
      ffi::Audio raw = payload.u.audio;
      raw.tensor = tensor_share(payload.u.audio.tensor).release();
      return Payload::audio(Audio::adopt(raw));
    }
    case ffi::FFI_PAYLOAD_COMPOSITE: {
      const auto* items = static_cast<const ffi::Payload*>(payload.u.composite.data);
      std::vector<Payload> copies;
      copies.reserve(payload.u.composite.length);
      // Composites nest without a limit; each level is entered under the stack guard.
      for (std::uint64_t i = 0; i < payload.u.composite.length; ++i) {
        copies.push_back(with_stack_guard([&] { return payload_copy(items[i]); }));
      }
      return Payload::composite(std::move(copies));
    }
    case ffi::FFI_PAYLOAD_WITH_ARGS: {
      const auto& with_args = payload.u.with_args;
      Payload inner = with_stack_guard(
          [&] { return payload_copy(*static_cast<const ffi::Payload*>(with_args.inner.value)); });
      return Payload::with_args(std::move(inner), args_to_ffi(with_args.args),
                                kwargs_to_ffi(with_args.kwargs));
    }
    case ffi::FFI_PAYLOAD_ERROR:
      return Payload::error(text_view(payload.u.error));
    case ffi::FFI_PAYLOAD_ARG:
      return Payload::arg(text_view(payload.u.arg));
    default:
      // An unknown tag becomes an error payload, not a failure of the whole copy: inside a
      // composite only that item is replaced.
      return Payload::error("Cannot copy a payload of an unknown variant");
  }
}

}  // namespace kestrix
