// 'each' loops: iteration axes, elements as views, restacking, and round trips that give
// back the loop input for tensors, images and audio.

#include "kestrix/core_types/each_loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/payload_copy.hpp"
#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/core_types/tensor_views.hpp"
#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// Gathers the elements by asking for the axis count first and then taking index 0 up to count - 1,
// so element k of the result is iteration k. An element that fails is reported and skipped, which
// leaves the returned list shorter than the axis.
std::vector<Payload> iterate_all(const ffi::Payload& input) {
  auto axis = iteration_axis(input);
  EXPECT_TRUE(axis.has_value()) << axis.error();
  std::vector<Payload> elements;
  // A failed EXPECT does not end the function, and the fatal ASSERT form cannot be used in a
  // function that returns a value. The test of axis in the loop condition therefore keeps a
  // missing axis from being dereferenced; the result is then an empty list.
  for (std::uint64_t i = 0; axis && i < axis->count; ++i) {
    auto element = iterate_payload(input, i);
    EXPECT_TRUE(element.has_value()) << element.error();
    if (element) elements.push_back(std::move(*element));
  }
  return elements;
}

// The payload is unwrapped first, so one wrapped with arguments gives the shape of the tensor
// inside. The tensor pointer is dereferenced unchecked: pass only payloads that hold a tensor.
std::vector<std::uint64_t> shape_of(const ffi::Payload& payload) {
  return to_vector(tensor_shape(*payload_tensor(unwrap_payload_ref(payload))));
}

// Has the same precondition as shape_of. For a view it gives the view's own elements, not the
// whole buffer: a row of a [4, 3] tensor gives three values.
std::vector<std::uint8_t> bytes_of_payload(const ffi::Payload& payload) {
  return values_of<std::uint8_t>(*payload_tensor(unwrap_payload_ref(payload)));
}

// A payload built as a module might hand it over, bypassing the constructors' checks.
Payload raw_payload(std::uint32_t tag, Tensor tensor, std::uint8_t flag) {
  // Value initialization zeroes the fields that neither branch sets, such as the channel layout of
  // audio. Any tag other than image takes the audio branch, so callers must pass one of these two
  // tags.
  ffi::Payload raw{};
  raw.tag = tag;
  if (tag == ffi::FFI_PAYLOAD_IMAGE) {
    // release() gives up the tensor's ownership to the raw struct, and adopt() below passes it on
    // to the returned Payload, so the buffer keeps a single owner throughout.
    raw.u.image.tensor = std::move(tensor).release();
    raw.u.image.color_space = static_cast<std::uint8_t>(ColorSpace::Grayscale);
    // The one flag parameter means channels-first for an image and interleaved for audio.
    raw.u.image.chw = flag;
  } else {
    raw.u.audio.tensor = std::move(tensor).release();
    raw.u.audio.sample_rate = 8000;
    raw.u.audio.interleaved = flag;
  }
  return Payload::adopt(raw);
}

TEST(IterationAxis, FollowsTheLayoutOfEachVariant) {
  // The input is a function so that its payload is built when its case runs and released before
  // the next one. The expected value holds either the axis and count or the exact error text.
  struct Case {
    std::function<Payload()> input;
    std::variant<IterationAxis, std::string> expected;
  };
  const Case cases[] = {
      {[] {
         return tensor_payload({4, 3});
       },
       IterationAxis{0, 4}},
      {[] {
         // A zero-length axis is still an axis: the loop is legal and runs no iterations.
         // Restacking its empty result list is what gets refused, as RefusesResultsThatDoNotFit
         // shows.
         return tensor_payload({0, 3});
       },
       IterationAxis{0, 0}},
      {[] { return with_args(tensor_payload({6}), {"x"}); }, IterationAxis{0, 6}},
      {[] { return Payload::tensor(f32({1}, {})); },
       std::string("Cannot loop over a scalar value; 'each' requires a rank >= 1 payload")},
      {[] { return scalar_payload(1); },
       std::string("Cannot loop over a scalar value; 'each' requires a rank >= 1 payload")},
      {[] {
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       IterationAxis{0, 3}},
      {[] {
         // With channels last, the channels are on axis 2, so [4, 5, 3] gives three iterations, as
         // many as the channels-first [3, 4, 5] gives along axis 0.
         return image_payload({4, 5, 3}, ColorSpace::Rgb, false);
       },
       IterationAxis{2, 3}},
      {[] {
         // A rank-2 image flagged channels-first reports an axis of 4, though its elements would
         // be rank-1 images that cannot be built. The axis query does not check the elements;
         // iterate_payload reports that failure, as the next test shows.
         return image_payload({4, 5}, ColorSpace::Grayscale, true);
       },
       IterationAxis{0, 4}},
      {[] {
         return image_payload({4, 5}, ColorSpace::Grayscale, false);
       },
       std::string("Cannot loop over a rank-2 channels-last image payload; 'each' over an HWC image requires "
                   "rank 3")},
      {[] { return raw_payload(ffi::FFI_PAYLOAD_IMAGE, counting({5}), 1); },
       std::string("Cannot loop over a rank-1 image payload; 'each' requires rank >= 2")},
      {[] { return audio_payload({100}, ChannelLayout::Mono, false); }, IterationAxis{0, 100}},
      {[] {
         return audio_payload({2, 100}, ChannelLayout::Stereo, false);
       },
       IterationAxis{0, 2}},
      {[] {
         // Interleaved audio is laid out as samples by channels, so [100, 2] iterates over axis 1
         // with two channels, while planar [2, 100] iterates over axis 0.
         return audio_payload({100, 2}, ChannelLayout::Stereo, true);
       },
       IterationAxis{1, 2}},
      {[] { return raw_payload(ffi::FFI_PAYLOAD_AUDIO, counting({}), 0); },
       std::string("Cannot loop over a scalar/empty audio payload")},
      {[] { return bytes_payload("ab"); },
       std::string("Cannot execute 'each' on a Bytes payload; decode it into Tensor, Image, or Audio first")},
      {[] { return composite(tensor_payload({1})); },
       std::string("Cannot execute 'each' on a composite payload")},
      {[] { return Payload::error("it broke"); },
       std::string("Cannot execute 'each' on an error payload: it broke")},
      {[] { return Payload::arg("3"); },
       std::string("Cannot loop over an argument; arguments are plain values, not payloads")},
  };
  for (const auto& c : cases) {
    Payload input = c.input();
    auto axis = iteration_axis(input);
    if (std::holds_alternative<IterationAxis>(c.expected)) {
      // An ASSERT leaves the whole test, so the cases after the first one that fails here are not
      // run.
      ASSERT_TRUE(axis.has_value()) << axis.error();
      EXPECT_EQ(axis->axis, std::get<IterationAxis>(c.expected).axis);
      EXPECT_EQ(axis->count, std::get<IterationAxis>(c.expected).count);
    } else {
      ASSERT_FALSE(axis.has_value());
      EXPECT_EQ(axis.error(), std::get<std::string>(c.expected));
      // Index 0 is asked for even where there is no axis. The exact message matters: the refusal
      // has to be the one about the payload, not a complaint about bounds.
      auto element = iterate_payload(input, 0);
      ASSERT_FALSE(element.has_value());
      EXPECT_EQ(element.error(), std::get<std::string>(c.expected)) << "iterate_payload refuses alike";
    }
  }
}

TEST(IteratePayload, ElementsAreViewsOfTheRightVariant) {
  Payload tensor = tensor_payload({4, 3});
  {
    auto row = iterate_payload(tensor, 2).value();
    ASSERT_EQ(row.tag(), PayloadTag::Tensor);
    EXPECT_EQ(shape_of(row), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(row.raw().u.tensor.buffer.value, tensor.raw().u.tensor.buffer.value) << "shares the buffer";
    // Two holders: the input and the row. An owned element counts on the shared buffer, unlike the
    // borrowed ones tested further down.
    EXPECT_EQ(arc_strong_count(tensor.raw().u.tensor.buffer), 2u);
    const auto all = bytes_of_payload(tensor);
    // Row 2 of a [4, 3] tensor starts at 2 * 3 = 6 and has three elements, hence the range from 6
    // up to but not including 9.
    EXPECT_EQ(bytes_of_payload(row), std::vector<std::uint8_t>(all.begin() + 6, all.begin() + 9));
  }
  // The index equal to the length is the first one out of range; valid indices here are 0 to 3.
  EXPECT_EQ(iterate_payload(tensor, 4).error(), "Index 4 out of bounds for axis 0 of length 4");
  // Taking an element removes the iterated axis, so a rank-1 tensor gives rank-0 elements, and
  // these carry the Scalar tag instead of Tensor.
  EXPECT_EQ(iterate_payload(tensor_payload({5}), 1).value().tag(), PayloadTag::Scalar);

  Payload image = image_payload({3, 4, 5}, ColorSpace::Rgb, true);
  auto plane = iterate_payload(image, 1).value();
  ASSERT_EQ(plane.tag(), PayloadTag::Image);
  // One plane of an Rgb image is no longer Rgb. It becomes a rank-2 Grayscale image, and the
  // channels-first flag is cleared since no channel axis is left.
  EXPECT_EQ(plane.raw().u.image.color_space, static_cast<std::uint8_t>(ColorSpace::Grayscale));
  EXPECT_EQ(plane.raw().u.image.chw, 0);
  EXPECT_EQ(shape_of(plane), (std::vector<std::uint64_t>{4, 5}));

  // The axis exists, with four rows, but removing it from [4, 5] leaves [5], which is too small a
  // rank for an image. A valid axis thus does not promise that an element can be made.
  EXPECT_EQ(
      iterate_payload(image_payload({4, 5}, ColorSpace::Grayscale, true), 0).error(),
      "Cannot iterate this image payload: Invalid tensor rank 1 for Image (expected 2 or 3 dimensions, got "
      "shape [5])");

  // A single sample of mono audio is a Scalar, not Audio, so it has no sample rate to hand back.
  // Restacking has to take the rate from the loop input.
  EXPECT_EQ(iterate_payload(audio_payload({100}, ChannelLayout::Mono, false), 7).value().tag(),
            PayloadTag::Scalar);
  // Channel 1 of an interleaved [100, 2] input has 100 samples. Its layout becomes Mono, while the
  // rate and the interleaved flag are kept from the input, even though the flag no longer
  // describes a second axis.
  auto channel = iterate_payload(audio_payload({100, 2}, ChannelLayout::Stereo, true, 22050), 1).value();
  ASSERT_EQ(channel.tag(), PayloadTag::Audio);
  EXPECT_EQ(shape_of(channel), (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(channel.raw().u.audio.channel_layout, static_cast<std::uint8_t>(ChannelLayout::Mono));
  EXPECT_EQ(channel.raw().u.audio.interleaved, 1);
  EXPECT_EQ(channel.raw().u.audio.sample_rate, 22050u);
}

// Does not unwrap arguments, unlike shape_of. The reference points into the payload, so it must
// not be used after the payload is gone or has been replaced.
const ffi::Tensor& tensor_of(const Payload& payload) {
  return *payload_tensor(payload.raw());
}

// A borrowed element is the same view as an owned one, for every layout; a copy of it and the
// element made owned hold the buffer as an owned element does.
TEST(IteratePayload, BorrowedElementsAreTheSameViewsAsOwnedOnes) {
  struct Case {
    const char* label;
    std::function<Payload()> input;
    std::uint64_t index;
  };
  const Case cases[] = {
      {"tensor rows",
       [] {
         return tensor_payload({4, 3});
       },
       2},
      {"tensor elements", [] { return tensor_payload({5}); }, 4},
      {"planes of a CHW image",
       [] {
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       1},
      {"channels of an HWC image",
       [] {
         return image_payload({4, 5, 3}, ColorSpace::Rgb, false);
       },
       2},
      {"samples of mono audio", [] { return audio_payload({100}, ChannelLayout::Mono, false); }, 7},
      {"channels of planar audio",
       [] {
         return audio_payload({2, 50}, ChannelLayout::Stereo, false);
       },
       1},
      {"channels of interleaved audio",
       [] {
         return audio_payload({50, 2}, ChannelLayout::Stereo, true);
       },
       0},
  };
  // Taken before any input is built. Input, elements and copy all go out of scope at the end of
  // each pass, so the count after the loop shows a leak from any layout.
  const auto before = ffi_live_allocations();
  for (const Case& c : cases) {
    Payload input = c.input();
    Payload owned = iterate_payload(input, c.index).value();
    // The borrowed element leans on the input, which must outlive it. Declaring it after the input
    // ensures this, because locals are destroyed in reverse order.
    Payload borrowed = iterate_payload_borrowed(input, c.index).value();
    // Compares an element with the owned one captured from the enclosing pass. The buffer's table
    // is left out here, and is checked below just for the copy and for the element once made
    // owned.
    const auto same_view = [&](const Payload& element, std::string_view what) {
      EXPECT_EQ(element.tag(), owned.tag()) << c.label << what;
      const ffi::Tensor& view = tensor_of(element);
      const ffi::Tensor& expected = tensor_of(owned);
      // Equal values mean the same buffer block, so an element that copied the bytes would fail
      // here even if its contents matched.
      EXPECT_EQ(view.buffer.value, expected.buffer.value) << c.label << what;
      EXPECT_EQ(view.offset, expected.offset) << c.label << what;
      EXPECT_EQ(view.dtype, expected.dtype) << c.label << what;
      EXPECT_EQ(to_vector(tensor_shape(view)), to_vector(tensor_shape(expected))) << c.label << what;
      EXPECT_EQ(to_vector(tensor_strides(view)), to_vector(tensor_strides(expected))) << c.label << what;
      EXPECT_EQ(bytes_of_payload(element), bytes_of_payload(owned)) << c.label << what;
      if (owned.tag() == PayloadTag::Image) {
        EXPECT_EQ(element.raw().u.image.color_space, owned.raw().u.image.color_space) << c.label << what;
      }
      if (owned.tag() == PayloadTag::Audio) {
        EXPECT_EQ(element.raw().u.audio.sample_rate, owned.raw().u.audio.sample_rate) << c.label << what;
        EXPECT_EQ(element.raw().u.audio.interleaved, owned.raw().u.audio.interleaved) << c.label << what;
      }
    };
    same_view(borrowed, "");
    // The copy is taken while the element is still borrowed. Calling make_owned first would test
    // the copying of an owned element instead.
    Payload copy = payload_copy(borrowed);
    same_view(copy, " (copy)");
    EXPECT_EQ(tensor_of(copy).buffer.table, tensor_of(owned).buffer.table) << c.label;
    borrowed.make_owned();
    same_view(borrowed, " (made owned)");
    EXPECT_EQ(tensor_of(borrowed).buffer.table, tensor_of(owned).buffer.table) << c.label;
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

// Rows, and elements of rows, borrow the input: taking and releasing them allocates nothing and
// leaves the buffer's count alone. Whatever is made from one owns a holder and sizes of its own.
TEST(IteratePayload, BorrowedRowsTakeNothingFromTheInput) {
  Payload input = tensor_payload({4, 3});
  // A reference into the input, not a copy of the holder, so the counts read through it are not
  // raised by the test itself.
  const ffi::FfiArc& buffer = tensor_of(input).buffer;
  const auto before = ffi_live_allocations();
  {
    Payload row = iterate_payload_borrowed(input, 2).value();
    // Borrows from a row that is itself borrowed. Row 2, element 1 is flat position 2 * 3 + 1 = 7,
    // whose value in the test data is the 50 expected below.
    Payload element = iterate_payload_borrowed(row, 1).value();
    EXPECT_EQ(element.tag(), PayloadTag::Scalar);
    EXPECT_EQ(bytes_of_payload(element), std::vector<std::uint8_t>{50});
    EXPECT_EQ(ffi_live_allocations(), before);
    EXPECT_EQ(arc_strong_count(buffer), 1u);
    EXPECT_EQ(arc_strong_count(tensor_of(row).buffer), 1u) << "a borrowed holder reads the lender's count";

    Payload copy = payload_copy(row);
    // The input and the copy. The row the copy was made from still adds nothing, and make_owned on
    // the element then brings the count to three.
    EXPECT_EQ(arc_strong_count(buffer), 2u);
    element.make_owned();
    EXPECT_EQ(arc_strong_count(buffer), 3u);

    // Growing a borrowed size list copies it first; the input's sizes stay as they are.
    ffi::Tensor view = tensor_select_borrowed(tensor_of(input), 0, 0).value().release();
    auto sizes = Vec<std::uint64_t>::adopt(view.shape);
    // The size list now belongs to the adopting Vec. An empty list takes its place in the view, so
    // that tensor_destroy does not release the same list a second time.
    view.shape = Vec<std::uint64_t>().release();
    tensor_destroy(view);
    sizes.push_back(9);
    EXPECT_EQ(to_vector(sizes.span()), (std::vector<std::uint64_t>{3, 9}));
    EXPECT_EQ(to_vector(tensor_shape(tensor_of(input))), (std::vector<std::uint64_t>{4, 3}));
  }
  // The copy and the element made owned are released at the end of the block, which takes the
  // count from three back to the input alone.
  EXPECT_EQ(arc_strong_count(buffer), 1u);
  EXPECT_EQ(ffi_live_allocations(), before);
}

// A thread's stand-in for the loop input holds the input's buffer once; elements borrowed from it
// and made owned count on the stand-in, which lets the buffer go when its last holder does.
TEST(IterationSource, ElementsCountOnTheStandInNotOnTheInput) {
  Payload input = tensor_payload({4, 3});
  const ffi::FfiArc& buffer = tensor_of(input).buffer;
  const auto before = ffi_live_allocations();
  {
    Payload source = iteration_source(input);
    EXPECT_EQ(arc_strong_count(buffer), 2u);
    EXPECT_NE(tensor_of(source).buffer.value, buffer.value) << "a block of its own";
    EXPECT_EQ(static_cast<const ffi::FfiVec*>(tensor_of(source).buffer.value)->data,
              static_cast<const ffi::FfiVec*>(buffer.value)->data);
    EXPECT_EQ(to_vector(tensor_shape(tensor_of(source))), (std::vector<std::uint64_t>{4, 3}));

    Payload row = iterate_payload_borrowed(source, 3).value();
    EXPECT_EQ(bytes_of_payload(row), bytes_of_payload(iterate_payload(input, 3).value()));
    row.make_owned();
    Payload copy = payload_copy(row);
    EXPECT_EQ(arc_strong_count(buffer), 2u) << "the input's count is touched once";
    EXPECT_EQ(arc_strong_count(tensor_of(source).buffer), 3u);
    EXPECT_EQ(tensor_of(row).buffer.table, tensor_of(source).buffer.table);

    // No one may write through a lent holder: the bytes are the input's too.
    EXPECT_EQ(tensor_of(row).buffer.table->exclusive_access(&tensor_of(row).buffer), nullptr);
    source = Payload::data(Vec<std::uint8_t>());
    EXPECT_EQ(tensor_of(row).buffer.table->exclusive_access(&tensor_of(row).buffer), nullptr);
    EXPECT_EQ(arc_strong_count(buffer), 2u) << "the elements keep the stand-in";
  }
  EXPECT_EQ(arc_strong_count(buffer), 1u);
  EXPECT_EQ(ffi_live_allocations(), before);
}

// Iterating and restacking unchanged elements gives back the input: variant, shape,
// metadata and every element in its place.
void expect_round_trip(const Payload& input, std::string_view label) {
  // The input was built by the caller before this point, so it is part of the baseline and does
  // not count as a leak.
  const auto before = ffi_live_allocations();
  {
    std::vector<Payload> elements = iterate_all(input);
    auto restacked = restack_payload(input, elements);
    // Inside this helper an ASSERT returns from the helper alone, so the calling test goes on to
    // its remaining inputs.
    ASSERT_TRUE(restacked.has_value()) << label << ": " << restacked.error();
    // The input is unwrapped but the result is not: for an input with arguments, the tag check
    // expects the plain inner variant back, without the wrapper.
    const ffi::Payload& in = unwrap_payload_ref(input);
    const ffi::Payload& out = restacked->raw();
    EXPECT_EQ(out.tag, in.tag) << label;
    EXPECT_EQ(shape_of(out), shape_of(in)) << label;
    EXPECT_EQ(bytes_of_payload(out), bytes_of_payload(in)) << label;
    if (in.tag == ffi::FFI_PAYLOAD_IMAGE) {
      EXPECT_EQ(out.u.image.color_space, in.u.image.color_space) << label;
      EXPECT_EQ(out.u.image.chw, in.u.image.chw) << label;
    }
    if (in.tag == ffi::FFI_PAYLOAD_AUDIO) {
      EXPECT_EQ(out.u.audio.sample_rate, in.u.audio.sample_rate) << label;
      EXPECT_EQ(out.u.audio.channel_layout, in.u.audio.channel_layout) << label;
      EXPECT_EQ(out.u.audio.interleaved, in.u.audio.interleaved) << label;
    }
    EXPECT_EQ(payload_tensor(out)->dtype, payload_tensor(in)->dtype) << label;
  }
  EXPECT_EQ(ffi_live_allocations(), before) << label << ": everything collected and stacked was released";
}

TEST(RestackPayload, RoundTripsGiveBackTheInput) {
  expect_round_trip(tensor_payload({4, 3}), "tensor [4, 3]");
  expect_round_trip(tensor_payload({5}), "tensor [5] of scalars");
  expect_round_trip(tensor_payload({2, 3, 4}), "tensor [2, 3, 4]");
  expect_round_trip(with_args(tensor_payload({3, 2}), {"a"}), "tensor inside WithArgs");
  expect_round_trip(image_payload({3, 4, 5}, ColorSpace::Rgb, true), "CHW image");
  expect_round_trip(image_payload({4, 5, 3}, ColorSpace::Rgb, false), "HWC image");
  // With all three sizes equal to 4, stacking along the wrong axis would still give the right
  // shape. The comparison of the values is what catches it here.
  expect_round_trip(image_payload({4, 4, 4}, ColorSpace::Cmyk, false), "HWC CMYK image");
  expect_round_trip(image_payload({1, 4, 4}, ColorSpace::Grayscale, true), "CHW grayscale image");
  // The elements are bare scalars, so the 44100 rate can come back only from the loop input.
  expect_round_trip(audio_payload({100}, ChannelLayout::Mono, false, 44100), "mono audio");
  expect_round_trip(audio_payload({2, 100}, ChannelLayout::Stereo, false), "planar stereo audio");
  expect_round_trip(audio_payload({100, 2}, ChannelLayout::Stereo, true), "interleaved stereo audio");
  // Four channels would give Quad if the layout were derived from the count, as the changed-count
  // test below shows. With the count unchanged, the input's own layout has to be kept.
  expect_round_trip(audio_payload({4, 10}, ChannelLayout::AmbisonicOrder1, false), "first-order ambisonics");
  expect_round_trip(audio_payload({10, 4}, ChannelLayout::Quad, true), "interleaved quad");
  expect_round_trip(audio_payload({5, 10}, ChannelLayout::Custom, false), "five custom channels");
  expect_round_trip(audio_payload({10, 2}, ChannelLayout::Custom, true), "two custom channels");
}

TEST(RestackPayload, InterleavedAudioComesBackAsATransposedView) {
  Payload input = audio_payload({100, 2}, ChannelLayout::Stereo, true);
  auto restacked = restack_payload(input, iterate_all(input)).value();
  // Strides are in bytes with 4 bytes a sample. The two results are stacked one after the other,
  // 100 * 4 = 400 bytes apart, and the axes are then swapped to give [100, 2]. Samples packed in
  // interleaved order would have strides 8 and 4.
  EXPECT_EQ(to_vector(tensor_strides(restacked.raw().u.audio.tensor)), (std::vector<std::uint64_t>{4, 400}));
}

TEST(RestackPayload, AChangedChannelCountDerivesTheLayout) {
  const std::pair<std::uint64_t, ChannelLayout> cases[] = {
      {1, ChannelLayout::Mono},
      {3, ChannelLayout::Stereo2_1},
      {4, ChannelLayout::Quad},
      {5, ChannelLayout::Custom},
      {6, ChannelLayout::Surround5_1},
      {8, ChannelLayout::Surround7_1},
      {9, ChannelLayout::AmbisonicOrder2},
      {16, ChannelLayout::AmbisonicOrder3},
      {17, ChannelLayout::Custom},
  };
  // The input has two channels and no case below uses two, so every case changes the count and the
  // input's Stereo layout cannot be carried over.
  Payload input = audio_payload({2, 10}, ChannelLayout::Stereo, false);
  for (const auto& [channels, layout] : cases) {
    std::vector<Payload> results;
    for (std::uint64_t i = 0; i < channels; ++i)
      results.push_back(audio_payload({10}, ChannelLayout::Mono, false));
    auto restacked = restack_payload(input, results);
    ASSERT_TRUE(restacked.has_value()) << restacked.error();
    EXPECT_EQ(restacked->raw().u.audio.channel_layout, static_cast<std::uint8_t>(layout)) << channels;
  }
  // Asked of the function directly, because restacking refuses an empty result list and so never
  // gets as far as a layout for zero channels.
  EXPECT_EQ(channel_layout_for_count(0), ChannelLayout::Custom);
}

TEST(RestackPayload, RefusesResultsThatDoNotFit) {
  struct Case {
    std::function<Payload()> input;
    std::function<std::vector<Payload>()> results;
    std::string message;
  };
  // Turns a row of makers into one function that builds the result list. The comma fold calls them
  // from left to right, so the n-th maker gives the result of iteration n, counted from zero;
  // without makers the list is empty.
  auto list = [](auto... makers) {
    return [=] {
      std::vector<Payload> results;
      (results.push_back(makers()), ...);
      return results;
    };
  };
  // Shapes are kept as vectors: the lambdas outlive the braced lists they are made from.
  auto tensor_of = [](const std::vector<std::uint64_t>& shape) {
    // One zero byte for each element, as the dtype is U8. The values do not matter here, since the
    // refusals depend on variant, shape and metadata.
    std::vector<std::uint8_t> bytes(element_count(shape));
    return tensor_from_bytes(bytes_of(bytes), Vec<std::uint64_t>::copy_of(shape), DType::U8).value();
  };
  auto t = [=](std::vector<std::uint64_t> shape) {
    return [=] { return Payload::tensor(tensor_of(shape)); };
  };
  // Every channel has ten samples, so results made by this differ in nothing but the sample rate
  // and the interleaved flag.
  auto mono = [](std::uint32_t rate, bool interleaved) {
    return [=] { return audio_payload({10}, ChannelLayout::Mono, interleaved, rate); };
  };
  auto gray = [=](std::vector<std::uint64_t> shape) {
    return [=] {
      return Payload::image(Image::from_tensor(tensor_of(shape), ColorSpace::Grayscale, false).value());
    };
  };
  const Case cases[] = {
      {[] {
         return tensor_payload({0, 3});
       },
       list(), "Cannot restack an 'each' loop that produced no iterations"},
      {[] {
         // Two results for an input of four rows are not refused for their number. The complaint
         // is about [3, 1], whose rank is not the input's rank less one.
         return tensor_payload({4, 3});
       },
       list(t({3}), t({3, 1})),
       "Cannot restack 'each' loop: iteration 1 returned a rank-2 value, but iterating a rank-2 Tensor "
       "produces "
       "rank-1 slices"},
      {[] {
         return tensor_payload({2, 3});
       },
       list(t({3}), gray({2, 2})),
       "Cannot restack 'each' loop: iteration 1 returned Image but the loop input is Tensor, so every "
       "iteration "
       "must return Tensor"},
      {[] {
         // Both results have the right variant and rank, so they pass the checks made per
         // iteration, and it is the stacking that refuses the differing lengths.
         return tensor_payload({2, 3});
       },
       list(t({3}), t({4})), "All tensors in stack must have identical shape and dtype"},
      {[] {
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       list([] {
         // Wrapped arguments are looked through on the loop input but not on a result: the wrapper
         // counts as a variant of its own, even around a fitting image.
         return with_args(image_payload({4, 5}, ColorSpace::Grayscale, false), {});
       }),
       "Cannot restack 'each' loop: iteration 0 returned WithArgs but the loop input is Image, so every "
       "iteration "
       "must return Image"},
      {[] {
         // No single iteration is blamed here. The three [2, 2, 1] images stack to [3, 2, 2, 1],
         // and the rank is refused when the whole image is built.
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       list(gray({2, 2, 1}), gray({2, 2, 1}), gray({2, 2, 1})),
       "Invalid tensor rank 4 for Image (expected 2 or 3 dimensions, got shape [3, 2, 2, 1])"},
      {[] {
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       list(gray({4, 5}), gray({4, 4}), gray({4, 5})),
       "All tensors in stack must have identical shape and dtype"},
      {[] {
         // Two planes stack without trouble to [2, 4, 5]. The failure comes from the color space,
         // which is taken from the input and needs three channels.
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       list(gray({4, 5}), gray({4, 5})),
       "CHW shape [2, 4, 5] has 2 channels, but color space Rgb requires 3"},
      {[] { return audio_payload({3}, ChannelLayout::Mono, false); }, list(t({}), t({2})),
       "Cannot restack 'each' loop: iteration 1 returned a rank-1 value, but iterating mono Audio produces "
       "single "
       "samples"},
      {[] { return audio_payload({3}, ChannelLayout::Mono, false); },
       list(t({}), [] { return bytes_payload("x"); }),
       "Cannot restack 'each' loop: iteration 1 returned Data but iterating mono Audio produces single "
       "samples, so "
       "every iteration must return Tensor or Scalar"},
      {[] {
         return audio_payload({2, 10}, ChannelLayout::Stereo, false);
       },
       list(t({10}), mono(8000, false)),
       "Cannot restack 'each' loop: iteration 0 returned Tensor but the loop input is Audio, so every "
       "iteration must "
       "return Audio"},
      {[] {
         return audio_payload({2, 10}, ChannelLayout::Stereo, false);
       },
       list(mono(8000, false), t({10})),
       "Cannot restack 'each' loop: iteration 1 returned Tensor but the loop input is Audio, so every "
       "iteration must "
       "return Audio"},
      {[] {
         // Results are compared with iteration 0, not with the loop input, so a body may change
         // the rate as long as every channel changes to the same one.
         return audio_payload({2, 10}, ChannelLayout::Stereo, false);
       },
       list(mono(44100, false), mono(48000, false)),
       "Cannot restack 'each' loop: iteration 1 has sample rate 48000 but iteration 0 has 44100"},
      {[] {
         return audio_payload({2, 10}, ChannelLayout::Stereo, false);
       },
       list(mono(8000, false), mono(8000, true)),
       "Cannot restack 'each' loop: iteration 1 has audio layout Interleaved but iteration 0 has Planar"},
      {[] { return bytes_payload("x"); }, list(t({1})),
       "Cannot restack 'each' loop over Data: the loop input has no iteration axis"},
      {[] { return composite(); }, list(t({1})),
       "Cannot restack 'each' loop over Composite: the loop input has no iteration axis"},
      {[] { return Payload::error("e"); }, list(t({1})),
       "Cannot restack 'each' loop over Error: the loop input has no iteration axis"},
      {[] { return Payload::arg("a"); }, list(t({1})),
       "Cannot restack 'each' loop over Arg: the loop input has no iteration axis"},
      {[] { return scalar_payload(1); }, list(t({1})),
       "Cannot restack 'each' loop over Scalar: the loop input has no iteration axis"},
  };
  const auto before = ffi_live_allocations();
  for (const auto& c : cases) {
    Payload input = c.input();
    std::vector<Payload> results = c.results();
    auto restacked = restack_payload(input, results);
    ASSERT_FALSE(restacked.has_value()) << c.message;
    EXPECT_EQ(restacked.error(), c.message);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(RestackPayload, LongResultListsReportTheFirstFailureInIndexOrder) {
  // Long enough that the checks are spread over the pool; the first failure still wins, and every
  // variant is checked before any rank.
  const Payload input = tensor_payload({20000, 2});
  // Builds a full, fitting result list and then spoils chosen places: images have the wrong
  // variant, and [1, 2] matrices have the right variant but rank 2 where rows have rank 1.
  auto results_with = [&](std::initializer_list<std::size_t> images,
                          std::initializer_list<std::size_t> matrices) {
    std::vector<Payload> results = iterate_all(input);
    for (std::size_t i : images) results[i] = image_payload({2, 2}, ColorSpace::Grayscale, false);
    for (std::size_t i : matrices) results[i] = tensor_payload({1, 2});
    return results;
  };
  const auto before = ffi_live_allocations();
  // The indices are given out of order on purpose of the check: 7001 is the lowest, so it must be
  // named whichever part of the list is examined first.
  EXPECT_EQ(
      restack_payload(input, results_with({15000, 7001, 19999}, {})).error(),
      "Cannot restack 'each' loop: iteration 7001 returned Image but the loop input is Tensor, so every "
      "iteration must return Tensor");
  EXPECT_EQ(
      restack_payload(input, results_with({}, {12000, 9001})).error(),
      "Cannot restack 'each' loop: iteration 9001 returned a rank-2 value, but iterating a rank-2 Tensor "
      "produces rank-1 slices");
  // The wrong rank at 5 comes long before the wrong variant at 18000, yet the variant is reported.
  // A single pass checking both for each result would name iteration 5 instead.
  EXPECT_EQ(
      restack_payload(input, results_with({18000}, {5})).error(),
      "Cannot restack 'each' loop: iteration 18000 returned Image but the loop input is Tensor, so every "
      "iteration must return Tensor");
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(EachLoop, IterationsRunOnManyThreadsOverOneInput) {
  Payload input = tensor_payload({64, 16});
  constexpr int kThreads = 8;
  std::vector<Payload> results;
  // Fills every slot before the threads start, so they assign to existing elements and the vector
  // never grows, and so never moves its storage, while they run.
  for (int i = 0; i < 64; ++i) results.push_back(Payload::arg(""));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads may
    // still be starting. The rest is captured by reference, which holds because the threads are
    // joined before those locals go away.
    threads.emplace_back([&, t] {
      // Thread 3 takes 3, 11, 19 and so on up to 59. No index belongs to two threads, so the
      // writes to the results need no lock.
      for (std::uint64_t i = t; i < 64; i += kThreads) results[i] = iterate_payload(input, i).value();
    });
  }
  // The results may be read only after every thread is joined. Their order follows the index and
  // not the order of finishing, so the restacked values must equal the input's.
  for (auto& thread : threads) thread.join();
  auto restacked = restack_payload(input, results).value();
  EXPECT_EQ(bytes_of_payload(restacked), bytes_of_payload(input));
}

}  // namespace
}  // namespace kestrix
