/*
 * Splits the payload that an 'each' loop runs over into elements, and joins the results of the
 * iterations back into one payload of the input's variant. iteration_axis decides which axis is
 * walked and how long it is; element_at asks it again for each element before taking a view at the
 * index, and restack stacks the result tensors along a matching axis. Scalars, planes and mono
 * channels produced on the way out are thus what restack accepts on the way back. Nothing is kept
 * between calls: the caller passes the same outer payload each time and hands the results over in
 * iteration order. Refusals travel as text in std::expected.
 */
#include "kestrix/core_types/each_loop.hpp"

#include <fmt/format.h>

#include <vector>

#include "kestrix/core_types/payload_copy.hpp"
#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/core_types/tensor_views.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "parallel_blocks.hpp"

namespace kestrix {

namespace {

std::string variant_name(const ffi::Payload& payload) {
  return std::string(payload_variant_name(payload.tag));
}

// Iteration results, read either from owned payloads or from records.
template <class Results>
const ffi::Payload& result_at(const Results& results, std::size_t i) noexcept {
  // The value_type of a span drops the const of its elements, so a span of const Payload matches
  // here and a span of const ffi::Payload takes the other branch. Either way the reference points
  // into the results, which must outlive it.
  if constexpr (std::is_same_v<typename Results::value_type, Payload>) {
    return results[i].raw();
  } else {
    return results[i];
  }
}

bool tag_in(std::uint32_t tag, std::initializer_list<std::uint32_t> accepted) noexcept {
  for (std::uint32_t candidate : accepted) {
    if (tag == candidate) return true;
  }
  return false;
}

// The tensors of the results, borrowed. The first result of another variant ends the
// collection with a message.
template <class Results>
std::expected<std::vector<const ffi::Tensor*>, std::string> collect_loop_tensors(
    const Results& results, std::initializer_list<std::uint32_t> accepted, std::string_view expected) {
  // Sized in advance, so that the callback for an index writes that index's slot and no other, and
  // the order of the pointers is the iteration order whatever order the indices are visited in.
  std::vector<const ffi::Tensor*> tensors(results.size());
  // One pass over the results both checks and collects them.
  const auto refused = first_failing(results.size(), [&](std::uint64_t i) {
    const ffi::Payload& result = result_at(results, i);
    // The tag is checked before the tensor is asked for. A refused index leaves its slot null,
    // which no caller sees, because the vector is dropped with the refusal below.
    if (!tag_in(result.tag, accepted)) return true;
    tensors[i] = payload_tensor(result);
    return false;
  });
  if (refused) {
    return std::unexpected(
        fmt::format("Cannot restack 'each' loop: iteration {} returned {} but the loop input is {}, so "
                    "every iteration must "
                    "return {}",
                    *refused, variant_name(result_at(results, *refused)), expected, expected));
  }
  return tensors;
}

std::expected<Payload, std::string> audio_payload(Tensor tensor, std::uint32_t rate, ChannelLayout layout,
                                                  bool interleaved) {
  auto audio = Audio::from_tensor(std::move(tensor), rate, layout, interleaved);
  if (!audio) return std::unexpected(std::move(audio.error()));
  return Payload::audio(std::move(*audio));
}

// Joins the results of a loop over audio channels. The results are compared with iteration 0 and
// not with the input, so a body may change the sample rate as long as it does so for each channel:
// two channels resampled from 48000 to 16000 give audio at 16000.
template <class Results>
std::expected<Payload, std::string> restack_audio_channels(const ffi::Audio& input, const Results& results) {
  // Reading index 0 relies on restack having refused an empty list. The tag has to be checked
  // before the reference below is bound to the audio member of the union.
  const ffi::Payload& first = result_at(results, 0);
  if (first.tag != ffi::FFI_PAYLOAD_AUDIO) {
    return std::unexpected(
        fmt::format("Cannot restack 'each' loop: iteration 0 returned {} but the loop input is Audio, so "
                    "every iteration must "
                    "return Audio",
                    variant_name(first)));
  }
  const ffi::Audio& reference = first.u.audio;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ffi::Payload& result = result_at(results, i);
    if (result.tag != ffi::FFI_PAYLOAD_AUDIO) {
      return std::unexpected(
          fmt::format("Cannot restack 'each' loop: iteration {} returned {} but the loop input is Audio, so "
                      "every iteration "
                      "must return Audio",
                      i, variant_name(result)));
    }
    if (result.u.audio.sample_rate != reference.sample_rate) {
      return std::unexpected(
          fmt::format("Cannot restack 'each' loop: iteration {} has sample rate {} but iteration 0 has {}", i,
                      result.u.audio.sample_rate, reference.sample_rate));
    }
    // One flag decides below whether the whole stack is transposed, so results of mixed layouts
    // could not be joined correctly.
    if (result.u.audio.interleaved != reference.interleaved) {
      return std::unexpected(
          fmt::format("Cannot restack 'each' loop: iteration {} has audio layout {} but iteration 0 has {}",
                      i, audio_layout_name(static_cast<AudioLayout>(result.u.audio.interleaved)),
                      audio_layout_name(static_cast<AudioLayout>(reference.interleaved))));
    }
  }
  // The loop above has already refused other variants, so this pass serves to gather the tensors.
  auto tensors = collect_loop_tensors(results, {ffi::FFI_PAYLOAD_AUDIO}, "Audio");
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  auto stacked = tensor_stack(std::span<const ffi::Tensor* const>(*tensors), 0);
  if (!stacked) return std::unexpected(std::move(stacked.error()));
  const bool interleaved = reference.interleaved != 0;
  // Stacking on axis 0 puts the channels first. Two channels of 480 samples stack to [2, 480];
  // interleaved audio keeps its channels last, so the transpose turns that into [480, 2].
  if (interleaved) {
    auto transposed = tensor_transpose(*stacked, 0, 1);
    if (!transposed) return std::unexpected(std::move(transposed.error()));
    stacked = std::move(transposed);
  }

  ChannelLayout layout = ChannelLayout::Mono;
  if (stacked->rank() >= 2) {
    const std::uint64_t channels = audio_geometry(stacked->shape(), interleaved).channels;
    // The input's layout stays when its channel count still holds (first-order ambisonics
    // is not Quad); only a changed count derives a new layout.
    layout = channels == audio_geometry(input).channels ? static_cast<ChannelLayout>(input.channel_layout)
                                                        : channel_layout_for_count(channels);
  }
  return audio_payload(std::move(*stacked), reference.sample_rate, layout, interleaved);
}

// Rebuilds a payload of the input's variant from the results; both restack_payload overloads end
// here. Variants and ranks are checked before stacking, so that a message can name the iteration
// at fault.
template <class Results>
std::expected<Payload, std::string> restack(const ffi::Payload& outer, const Results& results) {
  if (results.size() == 0) {
    return std::unexpected(std::string("Cannot restack an 'each' loop that produced no iterations"));
  }
  const ffi::Payload& input = unwrap_payload_ref(outer);
  switch (input.tag) {
    case ffi::FFI_PAYLOAD_TENSOR: {
      const std::uint64_t rank = input.u.tensor.shape.length;
      // Scalar is accepted beside Tensor because element_at hands out the elements of a rank-1
      // tensor as scalars, and a body may return them as they came.
      auto tensors =
          collect_loop_tensors(results, {ffi::FFI_PAYLOAD_TENSOR, ffi::FFI_PAYLOAD_SCALAR}, "Tensor");
      if (!tensors) return std::unexpected(std::move(tensors.error()));
      // Stacking adds one axis, so each result must have one axis fewer than the input: looping
      // over [3, 4, 5] gives rank-2 slices, and 2 + 1 equals 3. Only ranks are compared here, so a
      // body may return slices of another size than it was given.
      const auto misranked = first_failing(
          tensors->size(), [&](std::uint64_t i) { return (*tensors)[i]->shape.length + 1 != rank; });
      if (misranked) {
        return std::unexpected(
            fmt::format("Cannot restack 'each' loop: iteration {} returned a rank-{} value, but iterating "
                        "a rank-{} Tensor "
                        "produces rank-{} slices",
                        *misranked, (*tensors)[*misranked]->shape.length, rank, rank - 1));
      }
      auto stacked = tensor_stack(std::span<const ffi::Tensor* const>(*tensors), 0);
      if (!stacked) return std::unexpected(std::move(stacked.error()));
      return Payload::tensor(std::move(*stacked));
    }
    case ffi::FFI_PAYLOAD_IMAGE: {
      const bool chw = input.u.image.chw != 0;
      auto tensors = collect_loop_tensors(results, {ffi::FFI_PAYLOAD_IMAGE}, "Image");
      if (!tensors) return std::unexpected(std::move(tensors.error()));
      // The planes go back onto the axis that iteration_axis walked: three [H, W] planes of a
      // channels-last image become [H, W, 3]. Channel order and colour space come from the input,
      // since the planes handed out are all marked grayscale and channels-last.
      auto stacked = tensor_stack(std::span<const ffi::Tensor* const>(*tensors), image_channel_axis(chw));
      if (!stacked) return std::unexpected(std::move(stacked.error()));
      auto image =
          Image::from_tensor(std::move(*stacked), static_cast<ColorSpace>(input.u.image.color_space), chw);
      if (!image) return std::unexpected(std::move(image.error()));
      return Payload::image(std::move(*image));
    }
    case ffi::FFI_PAYLOAD_AUDIO: {
      const ffi::Audio& audio = input.u.audio;
      // Rank-1 audio was iterated sample by sample and anything else by channel, so the two cases
      // take different results: single values here, Audio payloads in restack_audio_channels.
      if (audio.tensor.shape.length != 1) return restack_audio_channels(audio, results);
      for (std::size_t i = 0; i < results.size(); ++i) {
        const ffi::Payload& result = result_at(results, i);
        if (!tag_in(result.tag, {ffi::FFI_PAYLOAD_TENSOR, ffi::FFI_PAYLOAD_SCALAR})) {
          return std::unexpected(fmt::format(
              "Cannot restack 'each' loop: iteration {} returned {} but iterating mono Audio produces single "
              "samples, so every iteration must return Tensor or Scalar",
              i, variant_name(result)));
        }
        // Each result has to be a single value, so that N of them stack to a rank-1 tensor of N
        // samples. A Tensor of rank 0 passes as well as a Scalar.
        const std::uint64_t result_rank = payload_tensor(result)->shape.length;
        if (result_rank != 0) {
          return std::unexpected(fmt::format(
              "Cannot restack 'each' loop: iteration {} returned a rank-{} value, but iterating mono Audio "
              "produces single samples",
              i, result_rank));
        }
      }
      auto tensors =
          collect_loop_tensors(results, {ffi::FFI_PAYLOAD_TENSOR, ffi::FFI_PAYLOAD_SCALAR}, "Tensor");
      if (!tensors) return std::unexpected(std::move(tensors.error()));
      auto stacked = tensor_stack(std::span<const ffi::Tensor* const>(*tensors), 0);
      if (!stacked) return std::unexpected(std::move(stacked.error()));
      // Single samples carry no rate, so the rate and the interleaved flag are the input's here,
      // unlike in restack_audio_channels.
      return audio_payload(std::move(*stacked), audio.sample_rate, ChannelLayout::Mono,
                           audio.interleaved != 0);
    }
    default:
      return std::unexpected(fmt::format(
          "Cannot restack 'each' loop over {}: the loop input has no iteration axis", variant_name(input)));
  }
}

}  // namespace

// Gives the axis that 'each' walks and its size, which is the number of iterations: a [5, 2]
// tensor gives axis 0 and 5. A size of 0 is not refused here; it is restack that refuses a loop
// without results.
std::expected<IterationAxis, std::string> iteration_axis(const ffi::Payload& outer) {
  const ffi::Payload& input = unwrap_payload_ref(outer);
  // Indexes the shape without a bounds check, so each case below must establish that the axis
  // exists before calling it.
  const auto along = [](const ffi::Tensor& tensor,
                        std::uint64_t axis) -> std::expected<IterationAxis, std::string> {
    return IterationAxis{axis, tensor_shape(tensor)[axis]};
  };
  switch (input.tag) {
    case ffi::FFI_PAYLOAD_DATA:
      return std::unexpected(std::string(
          "Cannot execute 'each' on a Bytes payload; decode it into Tensor, Image, or Audio first"));
    case ffi::FFI_PAYLOAD_TENSOR:
      if (input.u.tensor.shape.length == 0) {
        return std::unexpected(
            std::string("Cannot loop over a scalar value; 'each' requires a rank >= 1 payload"));
      }
      return along(input.u.tensor, 0);
    case ffi::FFI_PAYLOAD_IMAGE: {
      const std::uint64_t rank = input.u.image.tensor.shape.length;
      if (rank < 2) {
        return std::unexpected(
            std::string("Cannot loop over a rank-1 image payload; 'each' requires rank >= 2"));
      }
      const bool chw = input.u.image.chw != 0;
      if (chw) return along(input.u.image.tensor, image_channel_axis(chw));
      if (rank < 3) {
        // A channels-last image keeps its channels on axis 2, which a rank-2 image lacks.
        return std::unexpected(
            fmt::format("Cannot loop over a rank-{} channels-last image payload; 'each' over an HWC image "
                        "requires rank 3",
                        rank));
      }
      return along(input.u.image.tensor, image_channel_axis(chw));
    }
    case ffi::FFI_PAYLOAD_AUDIO: {
      const std::uint64_t rank = input.u.audio.tensor.shape.length;
      if (rank == 0) return std::unexpected(std::string("Cannot loop over a scalar/empty audio payload"));
      // Mono audio has no channel axis, so its samples are the elements; with more axes the
      // channels are, and their axis depends on whether the samples are interleaved.
      if (rank == 1) return along(input.u.audio.tensor, 0);
      return along(input.u.audio.tensor, audio_channel_axis(input.u.audio.interleaved != 0));
    }
    case ffi::FFI_PAYLOAD_COMPOSITE:
      return std::unexpected(std::string("Cannot execute 'each' on a composite payload"));
    case ffi::FFI_PAYLOAD_ERROR:
      // The error text comes from the payload, so its control characters are escaped before it
      // becomes part of another message.
      return std::unexpected(
          fmt::format("Cannot execute 'each' on an error payload: {}",
                      text::escape_controls(text_view(input.u.error), text::Layout::Kept)));
    case ffi::FFI_PAYLOAD_ARG:
      return std::unexpected(
          std::string("Cannot loop over an argument; arguments are plain values, not payloads"));
    case ffi::FFI_PAYLOAD_SCALAR:
      return std::unexpected(
          std::string("Cannot loop over a scalar value; 'each' requires a rank >= 1 payload"));
    default:
      return std::unexpected(
          std::string("Cannot execute 'each' on a non-Tensor/non-Image/non-Audio payload"));
  }
}

namespace {

// The element at `index`, its view taken by `select` (tensor_select or tensor_select_borrowed).
template <class Select>
std::expected<Payload, std::string> element_at(const ffi::Payload& outer, std::uint64_t index,
                                               Select select) {
  // Asked for each element, so that elements are taken from exactly the payloads iteration_axis
  // accepts and the axis is known to exist. The index is not compared with the axis size here; it
  // goes to `select` as it is.
  auto axis = iteration_axis(outer);
  if (!axis) return std::unexpected(std::move(axis.error()));
  const ffi::Payload& input = unwrap_payload_ref(outer);
  switch (input.tag) {
    case ffi::FFI_PAYLOAD_TENSOR: {
      auto view = select(input.u.tensor, axis->axis, index);
      if (!view) return std::unexpected(std::move(view.error()));
      // Selecting removes the walked axis: index 2 of a [4] tensor leaves rank 0 and becomes a
      // Scalar, while index 2 of a [4, 2] tensor stays a Tensor of shape [2].
      if (view->rank() == 0) return Payload::scalar(std::move(*view));
      return Payload::tensor(std::move(*view));
    }
    case ffi::FFI_PAYLOAD_IMAGE: {
      auto view = select(input.u.image.tensor, axis->axis, index);
      if (!view) return std::unexpected(std::move(view.error()));
      // The plane has lost its channel axis, so it is marked grayscale and not channels-first,
      // whatever the input's order was.
      auto plane = Image::from_tensor(std::move(*view), ColorSpace::Grayscale, false);
      if (!plane) return std::unexpected(fmt::format("Cannot iterate this image payload: {}", plane.error()));
      return Payload::image(std::move(*plane));
    }
    case ffi::FFI_PAYLOAD_AUDIO: {
      const ffi::Audio& audio = input.u.audio;
      auto view = select(audio.tensor, axis->axis, index);
      if (!view) return std::unexpected(std::move(view.error()));
      if (view->rank() == 0) return Payload::scalar(std::move(*view));
      // A single channel is mono, but it keeps the interleaved flag of the input:
      // restack_audio_channels reads that flag from iteration 0 to decide whether the channels go
      // last again.
      auto channel = Audio::from_tensor(std::move(*view), audio.sample_rate, ChannelLayout::Mono,
                                        audio.interleaved != 0);
      if (!channel)
        return std::unexpected(fmt::format("Cannot iterate this audio payload: {}", channel.error()));
      return Payload::audio(std::move(*channel));
    }
    // Not reached with the variants above handled, since iteration_axis has refused the others.
    default:
      return std::unexpected(
          std::string("Cannot execute 'each' on a non-Tensor/non-Image/non-Audio payload"));
  }
}

}  // namespace

// Shares element_at with iterate_payload_borrowed, so both accept the same inputs and give the
// same messages; they differ only in the function that takes the view.
std::expected<Payload, std::string> iterate_payload(const ffi::Payload& input, std::uint64_t index) {
  return element_at(input, index, [](const ffi::Tensor& tensor, std::uint64_t axis, std::uint64_t at) {
    return tensor_select(tensor, axis, at);
  });
}

std::expected<Payload, std::string> iterate_payload_borrowed(const ffi::Payload& input, std::uint64_t index) {
  return element_at(input, index, [](const ffi::Tensor& tensor, std::uint64_t axis, std::uint64_t at) {
    return tensor_select_borrowed(tensor, axis, at);
  });
}

// Makes a payload over the same bytes for a loop to take its elements from. The buffer is lent
// through a block that keeps its own reference to the lender and never grants exclusive access, so
// no holder of it can take the bytes over. The shape and strides are borrowed without any
// reference: the outer payload's record must outlive the result.
Payload iteration_source(const ffi::Payload& outer) {
  const ffi::Payload& input = unwrap_payload_ref(outer);
  const ffi::Tensor* tensor = payload_tensor(input);
  if (tensor == nullptr) return payload_copy(input);
  // A plain copy of the record that still names the input's buffer and lists and owns none of
  // them. All three are replaced before adopt makes the copy an owner; adopting it sooner would
  // release what belongs to the input. If lending the buffer throws, nothing has been taken yet.
  ffi::Payload source = input;
  // The const_cast is sound because the tensor lies in the local, non-const copy.
  ffi::Tensor& view = *const_cast<ffi::Tensor*>(payload_tensor(source));
  view.buffer = lend_buffer(tensor->buffer);
  view.shape = borrow_sizes(tensor_shape(*tensor));
  view.strides = borrow_sizes(tensor_strides(*tensor));
  return Payload::adopt(source);
}

// The two overloads differ in how the results are held, as owned payloads or as plain records;
// result_at hides the difference from restack.
std::expected<Payload, std::string> restack_payload(const ffi::Payload& input,
                                                    std::span<const Payload> results) {
  return restack(input, results);
}

std::expected<Payload, std::string> restack_payload(const ffi::Payload& input,
                                                    std::span<const ffi::Payload> results) {
  return restack(input, results);
}

}  // namespace kestrix
