/*
 * Checks what payload values promise to their users: stable names and channel counts, the shape
 * rules for images and audio, validation of raw records, and the peeling of argument layers.
 * Tensors made by zeros go into the from_tensor factories, which give back either a value or an
 * exact error text. Ownership is tested by reading ffi_live_allocations before and after a block,
 * so whatever was built in between must be gone by the second reading. Raw records are altered by
 * hand where a factory would refuse the state wanted.
 */
#include "kestrix/core_types/payload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "payload_model_support.hpp"
#include "tensor_test_support.hpp"

namespace kestrix {
namespace {

using testing::make;

// Makes a U8 tensor whose buffer has exactly the size its shape needs, for example 12 bytes for
// {2, 2, 3}. Both results are unwrapped with value(), so this helper is only for shapes that the
// tensor code accepts.
Tensor zeros(std::initializer_list<std::uint64_t> shape) {
  return tensor_from_bytes(Vec<std::uint8_t>::zeroed(
                               checked_byte_size(std::vector<std::uint64_t>(shape), DType::U8).value()),
                           Vec<std::uint64_t>(shape), DType::U8)
      .value();
}

// The tables are indexed by the numeric codes of the enumerations, so they fix the numbers as well
// as the names: code 3 must be Bgra with 4 channels. Reordering an enumeration fails here.
TEST(Payload, NamesAndChannelCounts) {
  const char* colors[] = {"Rgb",   "Rgba", "Bgr", "Bgra", "Grayscale", "GrayscaleAlpha",
                          "Ycbcr", "Hsv",  "Lab", "Cmyk"};
  const std::uint32_t color_channels[] = {3, 4, 3, 4, 1, 2, 3, 3, 3, 4};
  for (std::uint8_t code = 0; code < 10; ++code) {
    EXPECT_EQ(color_space_name(static_cast<ColorSpace>(code)), colors[code]);
    EXPECT_EQ(color_space_channels(static_cast<ColorSpace>(code)), color_channels[code]);
  }
  const char* layouts[] = {"Mono",
                           "Stereo",
                           "Stereo2_1",
                           "Quad",
                           "Surround5_1",
                           "Surround7_1",
                           "AmbisonicOrder1",
                           "AmbisonicOrder2",
                           "AmbisonicOrder3",
                           "Custom"};
  // Nine counts stand against ten names, because Custom (code 9) has no fixed count. The loop
  // therefore reads this table only below 9, and Custom is checked on its own afterwards to give
  // an empty optional.
  const std::uint32_t layout_channels[] = {1, 2, 3, 4, 6, 8, 4, 9, 16};
  for (std::uint8_t code = 0; code < 10; ++code) {
    EXPECT_EQ(channel_layout_name(static_cast<ChannelLayout>(code)), layouts[code]);
    if (code < 9) {
      EXPECT_EQ(channel_layout_channels(static_cast<ChannelLayout>(code)), layout_channels[code]);
    }
  }
  EXPECT_EQ(channel_layout_channels(ChannelLayout::Custom), std::nullopt);
  EXPECT_EQ(audio_layout_name(AudioLayout::Planar), "Planar");
  EXPECT_EQ(audio_layout_name(AudioLayout::Interleaved), "Interleaved");
  const char* variants[] = {"Data",     "Tensor", "Image", "Audio", "Composite",
                            "WithArgs", "Error",  "Arg",   "Scalar"};
  for (std::uint32_t tag = 0; tag < 9; ++tag) EXPECT_EQ(payload_variant_name(tag), variants[tag]);
}

// A rank 2 tensor has one channel and takes Grayscale whatever the chw flag says. At rank 3 the
// flag picks the channel dimension, the first when true and the last when false, so {3, 480, 640}
// passes as Rgb with chw but reads as 640 channels without it.
TEST(Payload, ImageFromTensor) {
  struct Case {
    std::initializer_list<std::uint64_t> shape;
    ColorSpace color;
    bool chw;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {{480, 640}, ColorSpace::Grayscale, false, ""},
      {{480, 640}, ColorSpace::Grayscale, true, ""},
      {{480, 640},
       ColorSpace::Rgb,
       false,
       "2D tensor shape [480, 640] requires single-channel color space (Grayscale), got Rgb"},
      {{3, 480, 640}, ColorSpace::Rgb, true, ""},
      {{480, 640, 3}, ColorSpace::Rgb, false, ""},
      {{3, 480, 640},
       ColorSpace::Rgb,
       false,
       "HWC shape [3, 480, 640] has 640 channels, but color space Rgb requires 3"},
      {{3, 4, 4},
       ColorSpace::Rgba,
       true,
       "CHW shape [3, 4, 4] has 3 channels, but color space Rgba requires 4"},
      {{1, 4, 4}, ColorSpace::Grayscale, true, ""},
      {{4, 4, 2}, ColorSpace::GrayscaleAlpha, false, ""},
      {{4, 4, 4}, ColorSpace::Cmyk, false, ""},
      {{4, 4, 1}, ColorSpace::Grayscale, false, ""},
      {{5},
       ColorSpace::Rgb,
       false,
       "Invalid tensor rank 1 for Image (expected 2 or 3 dimensions, got shape [5])"},
      {{1, 2, 3, 4},
       ColorSpace::Rgb,
       true,
       "Invalid tensor rank 4 for Image (expected 2 or 3 dimensions, got shape [1, 2, 3, 4])"},
  };
  // The count covers the refused cases too: from_tensor gets a temporary tensor, and its buffer
  // must be released even when no image comes back.
  const auto before = ffi_live_allocations();
  for (const Case& c : cases) {
    auto image = Image::from_tensor(zeros(c.shape), c.color, c.chw);
    const std::string label = format_shape(std::vector<std::uint64_t>(c.shape));
    if (*c.message == 0) {
      // This has to be an ASSERT, since the lines after it dereference the result.
      ASSERT_TRUE(image.has_value()) << label << ": " << image.error();
      EXPECT_EQ(image->color_space(), c.color);
      // The flag is kept as given, even for the rank 2 case where it has no effect on the channel
      // check.
      EXPECT_EQ(image->chw(), c.chw);
      EXPECT_EQ(format_shape(tensor_shape(image->tensor())), label);
    } else {
      ASSERT_FALSE(image.has_value()) << label;
      EXPECT_EQ(image.error(), c.message);
    }
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(Payload, ImageKeepsTheTensorUnchanged) {
  auto tensor = zeros({2, 2, 3});
  // The address is read before the move, because the tensor hands its buffer over on the next
  // line. The same address with a strong count of 1 shows that the image neither copied the data
  // nor holds a second reference.
  const void* buffer = tensor.raw().buffer.value;
  auto image = Image::from_tensor(std::move(tensor), ColorSpace::Bgr, false).value();
  EXPECT_EQ(image.tensor().buffer.value, buffer);
  EXPECT_EQ(arc_strong_count(image.tensor().buffer), 1u);
}

// Rank 1 counts as one channel and fits Mono or Custom. At rank 2 the channels are the first
// dimension when planar and the last when interleaved, so {1000, 2} is stereo only when
// interleaved. Custom takes the count it finds: {7, 10} planar passes with it but fails as
// AmbisonicOrder2, which needs 9.
TEST(Payload, AudioFromTensor) {
  struct Case {
    std::initializer_list<std::uint64_t> shape;
    std::uint32_t rate;
    ChannelLayout layout;
    bool interleaved;
    const char* message;
  };
  // The first row breaks two rules, a zero rate and rank 3, and expects the rate message, so the
  // rate has to be tested before the rank.
  const Case cases[] = {
      {{2, 2, 2}, 0, ChannelLayout::Stereo, false, "Audio sample rate cannot be 0"},
      {{44100}, 44100, ChannelLayout::Mono, false, ""},
      {{44100}, 44100, ChannelLayout::Custom, true, ""},
      {{44100},
       44100,
       ChannelLayout::Stereo,
       false,
       "1D tensor shape [44100] is mono, but channel layout Stereo expects 2 channels"},
      {{2, 1000}, 48000, ChannelLayout::Stereo, false, ""},
      {{1000, 2}, 48000, ChannelLayout::Stereo, true, ""},
      {{1000, 2},
       48000,
       ChannelLayout::Stereo,
       false,
       "Planar shape [1000, 2] has 1000 channels, but channel layout Stereo expects 2"},
      {{10, 6},
       48000,
       ChannelLayout::Surround7_1,
       true,
       "Interleaved shape [10, 6] has 6 channels, but channel layout Surround7_1 expects 8"},
      {{4, 10}, 8000, ChannelLayout::Quad, false, ""},
      {{4, 10}, 8000, ChannelLayout::AmbisonicOrder1, false, ""},
      {{7, 10}, 8000, ChannelLayout::Custom, false, ""},
      {{7, 10},
       8000,
       ChannelLayout::AmbisonicOrder2,
       false,
       "Planar shape [7, 10] has 7 channels, but channel layout AmbisonicOrder2 expects 9"},
      {{16, 10}, 8000, ChannelLayout::AmbisonicOrder3, false, ""},
      {{10, 1}, 8000, ChannelLayout::Mono, true, ""},
      {{},
       8000,
       ChannelLayout::Mono,
       false,
       "Invalid tensor rank 0 for Audio (expected 1 or 2 dimensions, got shape [])"},
      {{2, 2, 2},
       8000,
       ChannelLayout::Stereo,
       false,
       "Invalid tensor rank 3 for Audio (expected 1 or 2 dimensions, got shape [2, 2, 2])"},
  };
  const auto before = ffi_live_allocations();
  for (const Case& c : cases) {
    auto audio = Audio::from_tensor(zeros(c.shape), c.rate, c.layout, c.interleaved);
    const std::string label = format_shape(std::vector<std::uint64_t>(c.shape));
    if (*c.message == 0) {
      ASSERT_TRUE(audio.has_value()) << label << ": " << audio.error();
      EXPECT_EQ(audio->sample_rate(), c.rate);
      EXPECT_EQ(audio->channel_layout(), c.layout);
      EXPECT_EQ(audio->layout(), c.interleaved ? AudioLayout::Interleaved : AudioLayout::Planar);
    } else {
      ASSERT_FALSE(audio.has_value()) << label;
      EXPECT_EQ(audio.error(), c.message);
    }
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

// Puts one payload of each other variant inside a Composite, so that destroying the outer value
// must reach the parts of all nine kinds.
TEST(Payload, EveryVariantReleasesAllItsParts) {
  const auto before = ffi_live_allocations();
  {
    std::vector<Payload> items;
    items.push_back(Payload::data(Vec<std::uint8_t>{1, 2, 3}));
    items.push_back(Payload::tensor(zeros({2, 3})));
    items.push_back(Payload::image(Image::from_tensor(zeros({4, 4, 3}), ColorSpace::Rgb, false).value()));
    items.push_back(
        Payload::audio(Audio::from_tensor(zeros({2, 8}), 8000, ChannelLayout::Stereo, false).value()));
    items.push_back(Payload::error("boom"));
    items.push_back(Payload::arg("3.5"));
    items.push_back(Payload::scalar(make<float>({2.5f}, {}, DType::F32)));
    Vec<ffi::FfiString> args;
    // release() gives up ownership of the text, so the list and then the WithArgs payload have to
    // free it. A string missed on the way would show in the final count.
    args.push_back(copy_text("x").release());
    Vec<ffi::FfiStringPair> kwargs;
    kwargs.push_back({copy_text("name").release(), copy_text("value").release()});
    items.push_back(
        Payload::with_args(Payload::composite(std::vector<Payload>{}), std::move(args), std::move(kwargs)));
    Payload composite = Payload::composite(std::move(items));
    EXPECT_EQ(composite.tag(), PayloadTag::Composite);
    // Seven plain payloads and the WithArgs one make 8, which puts WithArgs at index 7 below.
    EXPECT_EQ(composite.raw().u.composite.length, 8u);
    EXPECT_TRUE(validate_payload(composite).has_value());
    const auto& nested = static_cast<const ffi::Payload*>(composite.raw().u.composite.data)[7];
    EXPECT_EQ(payload_variant_name(nested.tag), "WithArgs");
    // Shows that the counter does rise while the payloads live. Without this, a counter that stood
    // still would also satisfy the equality after the block.
    EXPECT_GT(ffi_live_allocations(), before);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

// The first two records own no memory and need no cleanup. One has a tag beyond the last variant,
// 8; the other claims 4 bytes behind a null pointer.
TEST(Payload, ValidationRefusesBrokenRecords) {
  ffi::Payload unknown{};
  unknown.tag = 12;
  EXPECT_EQ(validate_payload(unknown).error().message, "Invalid payload variant tag 12");
  ffi::Payload text{};
  text.tag = ffi::FFI_PAYLOAD_ERROR;
  text.u.error = ffi::FfiVec{nullptr, 4, 4, vec_table<std::uint8_t>()};
  EXPECT_EQ(validate_payload(text).error().message, "Error payload holds an unreadable vector");
  Payload image = Payload::image(Image::from_tensor(zeros({4, 4, 3}), ColorSpace::Rgb, false).value());
  // release() moves ownership to the raw record so that a field can be changed, which is why
  // payload_destroy has to be called at the end.
  ffi::Payload raw = std::move(image).release();
  // With offset 1 the last element lies at 1 + 3*12 + 3*3 + 2*1 = 48, one beyond the last valid
  // index, 47.
  raw.u.image.tensor.offset = 1;
  EXPECT_EQ(validate_payload(raw).error().message,
            "Tensor of shape [4, 4, 3] with strides [12, 3, 1] at offset 1 reaches past the end of its "
            "48-byte buffer");
  payload_destroy(raw);
}

// The process's resident memory, in bytes.
std::int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 6 characters long; stoll skips the blanks after it and stops at the unit. The
    // kernel gives the figure in units of 1024 bytes.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A check of an answer of 600,000 tensors fills tables of tens of megabytes; they go back to the
// system when it ends, and the process is no larger for good (kept for the next call, they stayed).
TEST(Payload, ACheckOfManyBlocksKeepsNoLargeTable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow of the pages touched and its quarantine count as resident";
#endif
  std::vector<Payload> items;
  items.reserve(600'000);
  for (int i = 0; i < 600'000; ++i) items.push_back(testing::tensor_payload({1}));
  const Payload composite = Payload::composite(std::move(items));
  // Read after the composite is built, so that the memory of the 600,000 tensors themselves stays
  // out of the difference.
  const std::int64_t before = resident_bytes();
  ASSERT_TRUE(validate_payload(composite.raw()).has_value());
  // The bound is 8 MiB, well below the tens of megabytes that the tables take. A signed difference
  // lets the process shrink as well.
  EXPECT_LT(resident_bytes() - before, std::int64_t{8} << 20);
}

TEST(UnwrapPayload, PeelsEveryLayerAndReleasesItsLists) {
  using namespace testing;
  const auto before = ffi_live_allocations();
  {
    Payload nested = with_args(with_args(tensor_payload({4}), {"a"}, {{"k", "v"}}), {"b", "c"});
    // Looks through both WithArgs layers without taking them off, so nested still owns everything.
    EXPECT_EQ(unwrap_payload_ref(nested).tag, ffi::FFI_PAYLOAD_TENSOR);
    EXPECT_EQ(nested.tag(), PayloadTag::WithArgs) << "the by-reference form changes nothing";
    // This form consumes the payload: the argument lists of both layers are freed and the tensor
    // moves out with its values intact.
    Payload inner = unwrap_payload(std::move(nested));
    ASSERT_EQ(inner.tag(), PayloadTag::Tensor);
    EXPECT_EQ(values_of<std::uint8_t>(inner.raw().u.tensor), values_of<std::uint8_t>(counting({4})));
    // A payload without argument layers comes back as it was.
    EXPECT_EQ(unwrap_payload(bytes_payload("x")).tag(), PayloadTag::Data);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

}  // namespace
}  // namespace kestrix
