/*
 * Resolves variable names to payloads for a run's steps and stores what taps write. A lookup
 * climbs from the innermost ChildScope through its parents to the LockedStore, while an assignment
 * stays in the scope it is given. eval_var_ref builds on the lookup: it feeds the copied value
 * through the bracket groups one after another, each choosing its slicing by the payload's tag.
 * Slicing thus runs after the locks are released, and failures come back as PipelineError values.
 */
#include "scopes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "kestrix/core_types/each_loop.hpp"
#include "kestrix/core_types/payload_copy.hpp"
#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/core_types/tensor_views.hpp"

namespace kestrix {

// The value depends on which constructor made the scope: a stored element is copied, otherwise the
// element at `index_` is taken from the loop input anew on each lookup. The signature has no error
// channel, hence the Error payload.
Payload ChildScope::element_copy() const {
  if (element_) return payload_copy(*element_);
  auto element = iterate_payload(*loop_input_, index_);
  // The loop took this element before the scope was made, so taking it again succeeds.
  return element ? std::move(*element) : Payload::error(element.error());
}

// The copy is made before `guard` is released, so a concurrent assign_local cannot replace the
// value halfway through.
std::optional<Payload> ChildScope::find_local(std::string_view name) const {
  std::shared_lock guard(lock_);
  auto found = locals_.find(name);
  if (found == locals_.end()) return std::nullopt;
  return payload_copy(found->second);
}

void ChildScope::assign_local(std::string_view name, Payload value) {
  std::unique_lock guard(lock_);
  auto found = locals_.find(name);
  if (found != locals_.end()) {
    found->second = std::move(value);
  } else {
    locals_.emplace(std::string(name), std::move(value));
  }
}

std::optional<Payload> scope_lookup(Scope scope, std::string_view name) {
  while (ChildScope* child = scope.as_child()) {
    // The loop name is tested before the locals, so a tap under the loop variable's own name does
    // not change what later lookups through this scope return.
    if (name == child->loop_name()) return child->element_copy();
    if (auto local = child->find_local(name)) return local;
    scope = child->parent();
  }
  LockedStore& store = *scope.store();
  // Deferred, the guard owns nothing until lock() is called, and then unlocks by itself on every
  // return. `shared` is read outside the lock, which works only because the scheduler changes it
  // between waves.
  std::shared_lock guard(store.lock, std::defer_lock);
  if (store.shared) guard.lock();
  auto found = store.variables.find(name);
  if (found == store.variables.end()) return std::nullopt;
  return payload_copy(found->second);
}

void scope_assign(Scope scope, std::string_view name, Payload value) {
  if (ChildScope* child = scope.as_child()) {
    child->assign_local(name, std::move(value));
    return;
  }
  LockedStore& store = *scope.store();
  std::unique_lock guard(store.lock, std::defer_lock);
  if (store.shared) guard.lock();
  auto found = store.variables.find(name);
  if (found != store.variables.end()) {
    found->second = std::move(value);
  } else {
    store.variables.emplace(std::string(name), std::move(value));
    // Only a new name is recorded. A flow waits for a name to exist, so replacing a value cannot
    // change its readiness.
    store.added.emplace_back(name);
  }
}

namespace {

using Items = std::span<const SliceSpec>;

// A payload operation's refusal as the run's Execution error, its text unchanged.
PipelineError payload_operation_error(std::string message) {
  return PipelineError::execution(std::move(message));
}

std::expected<Payload, PipelineError> slice_data(const ffi::FfiVec& data, Items items) {
  if (items.size() != 1)
    return std::unexpected(PipelineError::execution("Bytes support one range slice per bracket group"));
  const auto* range = std::get_if<SliceSpec::Range>(&items[0].data);
  if (range == nullptr) return std::unexpected(PipelineError::execution("Bytes support range slices only"));
  const std::uint64_t length = data.length;
  // Taken as unsigned: a negative end is past the end, a negative start past every end.
  const auto start = static_cast<std::uint64_t>(range->start.value_or(0));
  // An open or too large end becomes the length: with 10 bytes, 2: and 2:50 both give bytes 2 to
  // 9, and 10: gives an empty payload, while 12: fails the test below.
  const auto end = std::min(range->end ? static_cast<std::uint64_t>(*range->end) : length, length);
  if (end < start) {
    return std::unexpected(
        PipelineError::execution(fmt::format("Slice out of bounds for buffer of len {}", length)));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data.data);
  return Payload::data(Vec<std::uint8_t>::copy_of(std::span<const std::uint8_t>(bytes + start, end - start)));
}

// The items applied in order to a view of the tensor.
std::expected<Tensor, PipelineError> slice_tensor(const ffi::Tensor& tensor, Items items) {
  Tensor view = tensor_share(tensor);
  // Ranges and full items move on to the next axis, an index does not: for [1:3, :, 0] the range
  // works on axis 0, the full item passes axis 1 and the index selects on axis 2, where a further
  // item would start too.
  std::uint64_t axis = 0;
  for (const SliceSpec& item : items) {
    std::expected<Tensor, std::string> next = std::unexpected(std::string());
    if (const auto* range = std::get_if<SliceSpec::Range>(&item.data)) {
      const auto shape = view.shape();
      const std::uint64_t size = axis < shape.size() ? shape[axis] : 0;
      next = tensor_slice_axis(view, axis, static_cast<std::uint64_t>(range->start.value_or(0)),
                               range->end ? static_cast<std::uint64_t>(*range->end) : size,
                               static_cast<std::uint64_t>(range->step.value_or(1)));
      ++axis;
    } else if (std::holds_alternative<SliceSpec::Full>(item.data)) {
      ++axis;
      // `next` still holds its initial error here, so falling through to the check below would
      // fail the slice.
      continue;
    } else if (const auto* index = std::get_if<SliceSpec::Index>(&item.data)) {
      next = tensor_select(view, axis, static_cast<std::uint64_t>(index->value));
    } else {
      const auto& named = std::get<SliceSpec::NamedDim>(item.data);
      // The one number is both the axis and the position on it.
      const auto n = static_cast<std::uint64_t>(named.index);
      next = tensor_select(view, n, n);
    }
    if (!next) return std::unexpected(payload_operation_error(std::move(next.error())));
    view = std::move(*next);
  }
  return view;
}

// The default case reads the union as Audio, which is right only because apply_group passes just
// Tensor, Image and Audio payloads. Another tag sent here needs its own case.
std::expected<Payload, PipelineError> slice_tensor_backed(const ffi::Payload& value, Items items,
                                                          std::string_view name) {
  switch (value.tag) {
    case ffi::FFI_PAYLOAD_TENSOR: {
      auto view = slice_tensor(value.u.tensor, items);
      if (!view) return std::unexpected(std::move(view.error()));
      if (view->rank() == 0) return Payload::scalar(std::move(*view));
      return Payload::tensor(std::move(*view));
    }
    case ffi::FFI_PAYLOAD_IMAGE: {
      auto view = slice_tensor(value.u.image.tensor, items);
      if (!view) return std::unexpected(std::move(view.error()));
      auto image = Image::from_tensor(std::move(*view), static_cast<ColorSpace>(value.u.image.color_space),
                                      value.u.image.chw != 0);
      if (!image)
        return std::unexpected(PipelineError::type(fmt::format("Cannot slice {}: {}", name, image.error())));
      return Payload::image(std::move(*image));
    }
    default: {
      const ffi::Audio& audio = value.u.audio;
      auto view = slice_tensor(audio.tensor, items);
      if (!view) return std::unexpected(std::move(view.error()));
      const std::uint64_t rank = view->rank();
      if (rank == 0) return Payload::scalar(std::move(*view));
      // Slicing can change the channel count, so it is derived again from the new shape. It and
      // the rank are read before the view is moved away, because the refusal text needs them
      // afterwards.
      const std::uint64_t channels = audio_geometry(view->shape(), audio.interleaved != 0).channels;
      auto refusal = [&] {
        return PipelineError::type(fmt::format(
            "Cannot slice ${}: the result has rank {} and {} channels, which is not a valid Audio payload",
            name, rank, channels));
      };
      if (channels == 0) return std::unexpected(refusal());
      auto rebuilt = Audio::from_tensor(std::move(*view), audio.sample_rate,
                                        channel_layout_for_count(channels), audio.interleaved != 0);
      if (!rebuilt) return std::unexpected(refusal());
      return Payload::audio(std::move(*rebuilt));
    }
  }
}

// One bracket group applied to the current value.
std::expected<Payload, PipelineError> apply_group(Payload current, Items items, std::string_view name) {
  // Composites use up leading items one at a time: for [1, 0, 2:5], 1 picks a component, 0 picks
  // inside it if that is a composite too, and 2:5 is left for the payload reached.
  while (!items.empty() && unwrap_payload_ref(current).tag == ffi::FFI_PAYLOAD_COMPOSITE) {
    const auto* index = std::get_if<SliceSpec::Index>(&items[0].data);
    if (index == nullptr) {
      return std::unexpected(
          PipelineError::execution(fmt::format("Composite ${} supports integer indexes only", name)));
    }
    if (index->value < 0)
      return std::unexpected(PipelineError::execution("Composite indexes must be nonnegative"));
    const ffi::FfiVec& components = unwrap_payload_ref(current).u.composite;
    const auto position = static_cast<std::uint64_t>(index->value);
    if (position >= components.length) {
      return std::unexpected(PipelineError::execution(fmt::format(
          "Composite index {} out of bounds for {} components in ${}", position, components.length, name)));
    }
    // The component is copied out completely before the assignment releases the composite that
    // `components` points into.
    current = payload_copy(static_cast<const ffi::Payload*>(components.data)[position]);
    items = items.subspan(1);
  }
  if (items.empty()) return current;
  const ffi::Payload& value = unwrap_payload_ref(current);
  switch (value.tag) {
    case ffi::FFI_PAYLOAD_DATA:
      return slice_data(value.u.data, items);
    case ffi::FFI_PAYLOAD_TENSOR:
    case ffi::FFI_PAYLOAD_IMAGE:
    case ffi::FFI_PAYLOAD_AUDIO:
      return slice_tensor_backed(value, items, name);
    case ffi::FFI_PAYLOAD_ARG:
    case ffi::FFI_PAYLOAD_SCALAR:
      return std::unexpected(
          PipelineError::type(fmt::format("Cannot slice ${}: it holds a value, not a payload", name)));
    default:
      return std::unexpected(
          PipelineError::type(fmt::format("Cannot index {}", payload_variant_name(value.tag))));
  }
}

}  // namespace

// Groups apply left to right, and each starts again at axis 0: on a tensor, [2:5][1] selects
// position 1 of the sliced axis 0, whereas [2:5, 1] selects on axis 1. Without groups the
// looked-up copy is returned as it is.
std::expected<Payload, PipelineError> eval_var_ref(const VarRef& ref, Scope scope) {
  std::optional<Payload> value = scope_lookup(scope, ref.name);
  if (!value) {
    return std::unexpected(
        PipelineError::execution(fmt::format("Variable '${}' not found in environment", ref.name)));
  }
  Payload current = std::move(*value);
  for (const auto& group : ref.slices) {
    auto next = apply_group(std::move(current), group, ref.name);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return current;
}

}  // namespace kestrix
