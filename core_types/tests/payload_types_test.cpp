// The checker's types: texts, argument values, payloads against declared types, and the
// type of an 'each' loop variable.

#include "kestrix/core_types/payload_types.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;
using T = PayloadType;

// Writes a shape of known rank in which an entry is either a size or kOpen. An empty list means
// rank 0, which is not the same as having no shape at all: the first prints as Tensor[rank=0], the
// second as Tensor.
ShapeSpec dims(std::initializer_list<std::optional<std::uint64_t>> values) {
  return ShapeDims(values);
}
// Stands for a dimension that may have whatever size; type texts print it as *.
constexpr std::nullopt_t kOpen = std::nullopt;

// A Composite type's list of components is made once and shared by its copies: a copy has the same
// identity, compares equal at once and has the same hash. A list built anew with equal components is
// equal and hashes alike; a difference anywhere, at any depth, makes the types unequal.
TEST(ComponentList, CopiesShareTheListAndEqualTypesHashAlike) {
  // The nested Composite makes equality and hashing go below the first level.
  const T pair = T::composite_of({T::tensor(dims({2, kOpen})), T::composite_of({T::bytes()})});
  const T copy = pair;
  // Checked first because two null identities would also compare equal on the next line.
  ASSERT_NE(pair.components.identity(), nullptr);
  EXPECT_EQ(copy.components.identity(), pair.components.identity());
  EXPECT_TRUE(copy == pair);
  EXPECT_EQ(payload_type_hash(copy), payload_type_hash(pair));

  const T again = T::composite_of({T::tensor(dims({2, kOpen})), T::composite_of({T::bytes()})});
  // Different identities mean that the equality below has to come from comparing the contents, not
  // from the shortcut for a shared list.
  EXPECT_NE(again.components.identity(), pair.components.identity());
  EXPECT_TRUE(again == pair);
  EXPECT_EQ(payload_type_hash(again), payload_type_hash(pair));

  // Each entry departs from pair in one respect: a dimension, a component one level down, the
  // number of components, an empty list, or no list given.
  const T unequal[] = {
      T::composite_of({T::tensor(dims({3, kOpen})), T::composite_of({T::bytes()})}),
      T::composite_of({T::tensor(dims({2, kOpen})), T::composite_of({T::scalar()})}),
      T::composite_of({T::tensor(dims({2, kOpen}))}),
      T::composite_of({}),
      T::composite(),
  };
  for (const T& other : unequal) EXPECT_FALSE(other == pair) << payload_type_text(other);
  // An empty list has a null identity, so a null here does not mean that the type lacks a
  // component list. The type still prints as Composite[].
  EXPECT_EQ(T::composite_of({}).components.identity(), nullptr);
  EXPECT_EQ(T::composite_of({}).components.size(), 0u);

  // Assigning a copy over a type lets go of its own list; the copy keeps the one it shares.
  T assigned = T::composite_of({T::bytes()});
  assigned = pair;
  EXPECT_EQ(assigned.components.identity(), pair.components.identity());
  EXPECT_EQ(payload_type_text(assigned), "Composite[Tensor[2, *], Composite[Bytes]]");
}

// The last case hides a BoolArg under three Composites, so a search of the direct components alone
// would miss it. The case before it has the same kind of nesting without an argument type and must
// give false.
TEST(ComponentList, KnowsWhetherItHoldsAnArgumentTypeAtAnyDepth) {
  EXPECT_TRUE(payload_type_holds_arg(T::arg_of(ArgKind::IntArg)));
  EXPECT_FALSE(payload_type_holds_arg(T::tensor()));
  EXPECT_FALSE(payload_type_holds_arg(T::composite_of({T::bytes(), T::composite_of({T::tensor()})})));
  EXPECT_TRUE(payload_type_holds_arg(
      T::composite_of({T::bytes(), T::composite_of({T::composite_of({T::arg_of(ArgKind::BoolArg)})})})));
}

// The bits are Bytes 1, Tensor 2, Composite 4, Image 8, Audio 16 and Scalar 32, so 36 is 4 + 32.
// Exactly 63 reads as Any. Adding the unnamed bit 64 gives 127, which lists the six names instead,
// and a mask with no named bit is Unknown.
TEST(PayloadKindText, NamesTheSetBitsInOrder) {
  const std::pair<PayloadKind, const char*> cases[] = {
      {63, "Any"},
      {0, "Unknown"},
      {64, "Unknown"},
      {128, "Unknown"},
      {36, "Composite | Scalar"},
      {2, "Tensor"},
      {10, "Tensor | Image"},
      {127, "Bytes | Tensor | Composite | Image | Audio | Scalar"},
      {1 | 16, "Bytes | Audio"},
  };
  for (const auto& [kinds, text] : cases) EXPECT_EQ(payload_kind_text(kinds), text) << int(kinds);
}

// A missing shape prints nothing after the name, open_spec(2) prints just its rank, and a shape
// with at least one fixed size prints its dimensions with * for the open ones. Composite and
// Composite[] also stay distinct: the second promises zero components.
TEST(PayloadTypeText, WritesSpecsAndComponents) {
  const std::pair<PayloadType, const char*> cases[] = {
      {T::unknown(), "Unknown"},
      {T::bytes(), "Bytes"},
      {T::arg_of(ArgKind::IntArg), "IntArg"},
      {T::arg_of(ArgKind::FloatArg), "FloatArg"},
      {T::arg_of(ArgKind::StrArg), "StrArg"},
      {T::arg_of(ArgKind::BoolArg), "BoolArg"},
      {T::scalar(), "Scalar"},
      {T::tensor(), "Tensor"},
      {T::tensor(open_spec(2)), "Tensor[rank=2]"},
      {T::tensor(dims({})), "Tensor[rank=0]"},
      {T::image(dims({224, 224, 3})), "Image[224, 224, 3]"},
      {T::audio(dims({2, kOpen})), "Audio[2, *]"},
      {T::composite(), "Composite"},
      {T::composite_of({T::tensor(open_spec(2)), T::bytes()}), "Composite[Tensor[rank=2], Bytes]"},
      {T::composite_of({}), "Composite[]"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(payload_type_text(type), text);
  EXPECT_EQ(shape_spec_text(std::nullopt), "");
}

// Unknown maps to the full set, 63. Argument types have no bit of their own and give 0, and
// listing components does not change the bit of a Composite.
TEST(PayloadTypeKinds, MapsEachVariant) {
  EXPECT_EQ(payload_type_kinds(T::unknown()), 63);
  EXPECT_EQ(payload_type_kinds(T::bytes()), 1);
  EXPECT_EQ(payload_type_kinds(T::arg_of(ArgKind::IntArg)), 0);
  EXPECT_EQ(payload_type_kinds(T::scalar()), 32);
  EXPECT_EQ(payload_type_kinds(T::tensor()), 2);
  EXPECT_EQ(payload_type_kinds(T::image()), 8);
  EXPECT_EQ(payload_type_kinds(T::audio()), 16);
  EXPECT_EQ(payload_type_kinds(T::composite()), 4);
  EXPECT_EQ(payload_type_kinds(T::composite_of({})), 4);
}

// The trimmed characters include the no-break space, the ideographic space and the paragraph
// separator, which take several bytes each in UTF-8, so trimming byte by byte with an ASCII test
// would not be enough.
TEST(CheckArgValue, ReadsEachKindAfterTrimmingUnicodeWhiteSpace) {
  struct Case {
    ArgKind kind;
    std::string text;
    bool accepted;
  };
  // IntArg must fit a signed 64-bit integer: 9223372036854775807 passes and one more fails.
  // FloatArg may lack digits on one side of the point but not on both, and 1e400 passes although
  // it is beyond the range of a double, so only the form counts. BoolArg is case-sensitive, and
  // StrArg takes even an empty text.
  const Case cases[] = {
      {ArgKind::IntArg, " -42 ", true},
      {ArgKind::IntArg, "+7", true},
      {ArgKind::IntArg, "-9223372036854775808", true},
      {ArgKind::IntArg, "9223372036854775807", true},
      {ArgKind::IntArg, "9223372036854775808", false},
      {ArgKind::IntArg, "4.0", false},
      {ArgKind::IntArg, "1e3", false},
      {ArgKind::IntArg, "+", false},
      {ArgKind::IntArg, "-", false},
      {ArgKind::IntArg, "", false},
      {ArgKind::IntArg, "+-1", false},
      {ArgKind::IntArg, "1 2", false},
      {ArgKind::IntArg, "\u00a0\u300012\u2029", true},
      {ArgKind::FloatArg, "1.", true},
      {ArgKind::FloatArg, ".5", true},
      {ArgKind::FloatArg, "-inf", true},
      {ArgKind::FloatArg, "NaN", true},
      {ArgKind::FloatArg, "+Infinity", true},
      {ArgKind::FloatArg, "2E-3", true},
      {ArgKind::FloatArg, "1e400", true},
      {ArgKind::FloatArg, "42", true},
      {ArgKind::FloatArg, ".", false},
      {ArgKind::FloatArg, "1e", false},
      {ArgKind::FloatArg, "0x10", false},
      {ArgKind::FloatArg, "1_000", false},
      {ArgKind::FloatArg, "infinit", false},
      {ArgKind::FloatArg, "", false},
      {ArgKind::BoolArg, "true", true},
      {ArgKind::BoolArg, " 0 ", true},
      {ArgKind::BoolArg, "1", true},
      {ArgKind::BoolArg, "True", false},
      {ArgKind::BoolArg, "yes", false},
      {ArgKind::StrArg, "", true},
      {ArgKind::StrArg, "anything at all", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_arg_value(c.kind, c.text), c.accepted) << arg_kind_text(c.kind) << " '" << c.text << "'";
  }
}

// Messages are compared whole, so their wording is part of the contract. A WithArgs payload is
// judged by what it wraps.
TEST(CheckPayloadType, AcceptsOrRefusesWithExactMessages) {
  struct Case {
    PayloadType type;
    std::function<Payload()> payload;
    // No value means that the payload is accepted.
    std::optional<std::string> message;
  };
  // Scalar and Tensor are not symmetric: a rank 0 Tensor payload satisfies Scalar, but a Scalar
  // payload does not satisfy Tensor. Unknown lets even an Error payload through, which Composite
  // refuses. For a Composite with listed components the count must match, and an error inside
  // gains one "Composite component N:" prefix per level, outermost first.
  const Case cases[] = {
      {T::unknown(), [] { return Payload::error("boom"); }, std::nullopt},
      {T::bytes(), [] { return bytes_payload("ab"); }, std::nullopt},
      {T::bytes(), [] { return tensor_payload({2}); }, "expected Bytes but the supplied payload is Tensor"},
      {T::arg_of(ArgKind::IntArg), [] { return Payload::arg(" 12 "); }, std::nullopt},
      {T::arg_of(ArgKind::IntArg), [] { return Payload::arg(" abc "); },
       "IntArg expects an integer but got ' abc '"},
      {T::arg_of(ArgKind::FloatArg), [] { return Payload::arg("x"); },
       "FloatArg expects a float but got 'x'"},
      {T::arg_of(ArgKind::BoolArg), [] { return Payload::arg("yes"); },
       "BoolArg expects a boolean but got 'yes'"},
      {T::arg_of(ArgKind::IntArg),
       [] {
         // The value is not valid UTF-8, so the message shows U+FFFD in place of the bad byte. The
         // literals are split to keep the digit 1 out of the hex escape.
         return Payload::arg(
             "\xff"
             "1");
       },
       "IntArg expects an integer but got '\xef\xbf\xbd"
       "1'"},
      {T::arg_of(ArgKind::IntArg), [] { return bytes_payload("12"); },
       "expected IntArg but the supplied payload is Data"},
      {T::scalar(), [] { return Payload::tensor(f32({1}, {})); }, std::nullopt},
      {T::scalar(), [] { return scalar_payload(2); }, std::nullopt},
      {T::scalar(), [] { return tensor_payload({3}); }, "expected Scalar but the supplied payload is Tensor"},
      {T::scalar(), [] { return Payload::scalar(counting({2})); },
       "Scalar must be rank 0, but the supplied payload has rank 1"},
      {T::scalar(), [] { return bytes_payload(""); }, "expected Scalar but the supplied payload is Data"},
      {T::tensor(), [] { return scalar_payload(1); }, "expected Tensor but the supplied payload is Scalar"},
      {T::tensor(open_spec(2)),
       [] {
         // A wrong rank is reported as such, with no dimension compared, since positions would not
         // correspond.
         return tensor_payload({2, 3, 4});
       },
       "Tensor expects rank 2 (shape [rank=2]) but the supplied payload has rank 3 (shape [2, 3, 4])"},
      {T::tensor(dims({2, kOpen})),
       [] {
         // Dimension 0 is fixed at 2 and gets 3; dimension 1 is open, so the 5 is no part of the
         // complaint.
         return tensor_payload({3, 5});
       },
       "Tensor expects dimension 0 to be 2 but the supplied payload has 3 (shape [3, 5])"},
      {T::tensor(dims({kOpen, 4})),
       [] {
         return tensor_payload({9, 4});
       },
       std::nullopt},
      {T::tensor(), [] { return with_args(tensor_payload({2}), {"x"}); }, std::nullopt},
      {T::image(dims({224, 224, 3})),
       [] {
         // Image types are written as height, width, channels. A channel-first tensor {3, 224,
         // 224} is therefore reordered to [224, 224, 3] before the comparison.
         return image_payload({3, 224, 224}, ColorSpace::Rgb, true);
       },
       std::nullopt},
      {T::image(dims({224, 224, 1})),
       [] {
         // The message gives the reordered shape too, so dimension 2 is the channel count and not
         // the stored width.
         return image_payload({3, 224, 224}, ColorSpace::Rgb, true);
       },
       "Image expects dimension 2 to be 1 but the supplied payload has 3 (shape [224, 224, 3])"},
      {T::image(open_spec(2)),
       [] {
         // A rank 2 image keeps its rank: no channel dimension of 1 is added for the check.
         return image_payload({4, 5}, ColorSpace::Grayscale, false);
       },
       std::nullopt},
      {T::image(),
       [] {
         return tensor_payload({4, 5});
       },
       "expected Image but the supplied payload is Tensor"},
      {T::audio(dims({2, kOpen})),
       [] {
         // Audio types put channels first, so interleaved {48000, 2} is compared as [2, 48000].
         // The planar case that follows already has that order.
         return audio_payload({48000, 2}, ChannelLayout::Stereo, true);
       },
       std::nullopt},
      {T::audio(dims({2, kOpen})),
       [] {
         return audio_payload({2, 48000}, ChannelLayout::Stereo, false);
       },
       std::nullopt},
      {T::audio(dims({1, kOpen})),
       [] {
         // Stored as 10 frames of 2 channels, compared and reported as [2, 10].
         return audio_payload({10, 2}, ChannelLayout::Stereo, true);
       },
       "Audio expects dimension 0 to be 1 but the supplied payload has 2 (shape [2, 10])"},
      {T::audio(), [] { return Payload::arg("x"); }, "expected Audio but the supplied payload is Arg"},
      {T::composite(), [] { return composite(tensor_payload({1})); }, std::nullopt},
      {T::composite(), [] { return Payload::error("e"); },
       "expected Composite but the supplied payload is Error"},
      {T::composite_of({}), [] { return composite_of({}); }, std::nullopt},
      {T::composite_of({T::tensor(), T::bytes()}),
       [] { return composite(tensor_payload({1}), bytes_payload("a"), bytes_payload("b")); },
       "Composite expects 2 components, got 3"},
      {T::composite_of({T::tensor(), T::bytes()}),
       [] { return composite(tensor_payload({1}), tensor_payload({1})); },
       "Composite component 1: expected Bytes but the supplied payload is Tensor"},
      {T::composite_of({T::bytes(), T::composite_of({T::arg_of(ArgKind::IntArg)})}),
       [] { return composite(bytes_payload("a"), composite(Payload::arg("z"))); },
       "Composite component 1: Composite component 0: IntArg expects an integer but got 'z'"},
      {T::composite_of({T::bytes()}), [] { return bytes_payload("a"); },
       "expected Composite[Bytes] but the supplied payload is Data"},
  };
  for (const auto& c : cases) {
    Payload payload = c.payload();
    EXPECT_EQ(check_payload_type(c.type, payload), c.message) << payload_type_text(c.type);
  }
}

TEST(CheckPayloadType, AudioOfAnotherRankIsRefused) {
  // Built as a module might hand it over: the constructor would refuse rank 3.
  ffi::Payload raw{};
  raw.tag = ffi::FFI_PAYLOAD_AUDIO;
  // release() passes the tensor to the raw record, and adopt below passes it on to audio, which
  // then frees it. The raw record must not be destroyed as well.
  raw.u.audio.tensor = counting({2, 2, 2}).release();
  raw.u.audio.sample_rate = 8000;
  Payload audio = Payload::adopt(raw);
  // The checker has to test the rank itself, because an adopted record has not gone through
  // Audio::from_tensor.
  EXPECT_EQ(check_payload_type(T::audio(), audio),
            "Audio must be rank 1 or 2, but the supplied payload has rank 3");
}

// A Tensor loses its first dimension, so {4, 3, 2} gives {3, 2} and {5} gives Scalar. Images and
// audio are iterated by channel, and the result keeps only the reduced rank: Image[224, 224, 3]
// gives an image of rank 2 with open sizes. Without a known rank there is no answer, as the result
// might be a Scalar or something larger.
TEST(LoopElementType, DropsTheIteratedAxis) {
  // The second member holds a type when the loop is allowed and the exact error text when it is
  // not.
  const std::pair<PayloadType, std::variant<PayloadType, std::string>> cases[] = {
      {T::tensor(dims({4, 3, 2})), T::tensor(dims({3, 2}))},
      {T::tensor(dims({kOpen, 3})), T::tensor(dims({3}))},
      {T::tensor(dims({5})), T::scalar()},
      {T::tensor(dims({})),
       std::string("cannot iterate Tensor[rank=0]: a rank-0 value has no dimension to iterate")},
      {T::tensor(),
       std::string("cannot iterate Tensor: its rank is not known, so the type of the loop variable is "
                   "ambiguous")},
      {T::image(dims({224, 224, 3})), T::image(open_spec(2))},
      {T::image(dims({4, 4})), T::image(open_spec(1))},
      {T::image(dims({4})),
       std::string("cannot iterate Image[4]: 'each' needs rank >= 2 to iterate one channel at a time")},
      {T::image(dims({})),
       std::string("cannot iterate Image[rank=0]: 'each' needs rank >= 2 to iterate one channel at a time")},
      {T::image(),
       std::string("cannot iterate Image: its rank is not known, so the type of the loop variable is "
                   "ambiguous")},
      {T::audio(dims({2, 48000})), T::audio(open_spec(1))},
      {T::audio(dims({100})), T::scalar()},
      {T::audio(dims({})),
       std::string("cannot iterate Audio[rank=0]: a rank-0 value has no dimension to iterate")},
      {T::audio(),
       std::string("cannot iterate Audio: its rank is not known, so the type of the loop variable is "
                   "ambiguous")},
      {T::composite(), std::string("cannot iterate Composite")},
      {T::composite_of({T::bytes()}), std::string("cannot iterate Composite[Bytes]")},
      {T::unknown(), std::string("cannot iterate Unknown")},
      {T::bytes(), std::string("cannot iterate Bytes")},
      {T::scalar(), std::string("cannot iterate Scalar")},
      {T::arg_of(ArgKind::StrArg), std::string("cannot iterate StrArg")},
  };
  for (const auto& [type, expected] : cases) {
    auto element = loop_element_type(type);
    // The alternative held picks the branch, and the ASSERT in each one guards the access to the
    // value or the error that follows.
    if (std::holds_alternative<PayloadType>(expected)) {
      ASSERT_TRUE(element.has_value()) << payload_type_text(type) << ": " << element.error();
      EXPECT_EQ(*element, std::get<PayloadType>(expected)) << payload_type_text(type);
    } else {
      ASSERT_FALSE(element.has_value()) << payload_type_text(type);
      EXPECT_EQ(element.error(), std::get<std::string>(expected));
    }
  }
}

}  // namespace
}  // namespace kestrix
