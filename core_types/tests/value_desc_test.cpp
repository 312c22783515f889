// Value descriptions: conversions to and from checker types, descriptions of payloads, and
// output contracts.

#include "kestrix/core_types/value_desc.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;
using T = PayloadType;
// Stands for an open dimension in the size lists below, which describe() writes as "*".
constexpr std::nullopt_t kOpen = std::nullopt;

ShapeSpec dims(std::initializer_list<std::optional<std::uint64_t>> values) {
  return ShapeDims(values);
}

// "any", "k2[3,*]" (kinds, then the shape when present), "(k1,any)" for a composite.
std::string describe(const ffi::ValueTypeDesc& desc) {
  if (desc.tag == ffi::FFI_DESC_UNCONSTRAINED) return "any";
  if (desc.tag == ffi::FFI_DESC_SINGLE) {
    // Kinds are a bit set, printed as one decimal number: tensor 2 and image 8 together read
    // "k10", and an argument, which has no kind bit, reads "k0".
    std::string text = "k" + std::to_string(desc.u.single.kinds);
    // An absent shape and a shape of no dimensions differ: the first gives "k2", the second
    // "k2[]".
    if (auto shape = desc_dimensions(desc)) {
      text += "[";
      for (std::size_t i = 0; i < shape->size(); ++i) {
        const auto& dim = (*shape)[i];
        // The inner conditional gives a std::string whichever branch is taken, so + joins strings
        // here and does not add to a character pointer.
        text += (i ? "," : "") + (dim.tag == ffi::FFI_SOME ? std::to_string(dim.value) : "*");
        // Helpers may carry expectations: each description passed through here is also checked for
        // a zero size in its open dimensions. A description built on purpose with another size
        // there, as in the DescEqual test, would fail if described.
        if (dim.tag == ffi::FFI_NONE) {
          EXPECT_EQ(dim.value, 0u) << "an open dimension holds 0";
        }
      }
      text += "]";
    }
    return text;
  }
  // Whatever tag is neither of the two above is read as a composite, so a description with an
  // invalid tag must not come here.
  std::string text = "(";
  const auto components = desc_components(desc);
  // Each component is described by the same rules, so nesting shows as nested brackets: bytes, an
  // empty composite and an unconstrained description give "(k1,(),any)".
  for (std::size_t i = 0; i < components.size(); ++i) text += (i ? "," : "") + describe(components[i]);
  return text + ")";
}

// Two layers of optional mean different things: an outer nullopt is a description without a shape,
// an empty vector is a shape of no dimensions, and a nullopt inside the vector is one open
// dimension.
ValueDesc single(PayloadKind kinds, std::optional<std::vector<std::optional<std::uint64_t>>> shape) {
  if (!shape) return ValueDesc::single(kinds, std::nullopt);
  Dimensions list;
  for (const auto& dim : *shape) list.push_back(dim ? known_dimension(*dim) : open_dimension());
  return ValueDesc::single(kinds, std::move(list));
}

// Takes the components by value because it empties them: release() hands each raw description to
// the list, and the composite then takes the list. The tests that compare live allocation counts
// would notice a component left unfreed.
ValueDesc composite_desc(std::vector<ValueDesc> components) {
  Vec<ffi::ValueTypeDesc> list;
  for (auto& component : components) list.push_back(std::move(component).release());
  return ValueDesc::composite(std::move(list));
}

// Equal descriptions are equal whichever tables they carry and hash alike; a difference in a tag, a
// kind, a shape's presence, a dimension or a component makes them unequal. An open dimension's size
// is not looked at.
TEST(DescEqual, TellsDescriptionsApartByTheirContent) {
  // Functions rather than finished descriptions, so that each can be built twice and the two
  // results compared with tables of their own.
  const std::vector<std::pair<std::string, std::function<ValueDesc()>>> makers{
      {"unconstrained", [] { return ValueDesc::unconstrained(); }},
      {"tensor without shape", [] { return single(kind::kTensor, std::nullopt); }},
      {"tensor of no dimensions",
       [] { return single(kind::kTensor, std::vector<std::optional<std::uint64_t>>{}); }},
      {"image of no dimensions",
       [] { return single(kind::kImage, std::vector<std::optional<std::uint64_t>>{}); }},
      {"tensor [2]", [] { return single(kind::kTensor, {{2}}); }},
      {"tensor [*]", [] { return single(kind::kTensor, std::vector<std::optional<std::uint64_t>>{kOpen}); }},
      {"tensor [2, 3]",
       [] {
         return single(kind::kTensor, {{2, 3}});
       }},
      {"empty composite", [] { return composite_desc({}); }},
      {"composite of tensor [2]",
       [] {
         std::vector<ValueDesc> one;
         one.push_back(single(kind::kTensor, {{2}}));
         return composite_desc(std::move(one));
       }},
      {"composite of tensor [2] and any",
       [] {
         std::vector<ValueDesc> two;
         two.push_back(single(kind::kTensor, {{2}}));
         two.push_back(ValueDesc::unconstrained());
         return composite_desc(std::move(two));
       }},
  };
  // Each description is compared with all the others in both orders, so a comparison that looks at
  // only one side's fields shows up. Hashes are compared just for equal descriptions, since
  // unequal ones may collide.
  for (std::size_t i = 0; i < makers.size(); ++i) {
    SCOPED_TRACE(makers[i].first);
    const ValueDesc desc = makers[i].second();
    const ValueDesc again = makers[i].second();
    EXPECT_TRUE(desc_equal(desc, again));
    EXPECT_TRUE(desc_equal(desc, desc));
    EXPECT_EQ(desc_hash(desc), desc_hash(again));
    for (std::size_t j = 0; j < makers.size(); ++j) {
      if (j != i) {
        EXPECT_FALSE(desc_equal(desc, makers[j].second())) << makers[j].first;
      }
    }
  }
  // The size an open dimension carries plays no part.
  Dimensions odd;
  // Written out by hand, since the size must be something other than the 0 that describe() expects
  // of an open dimension.
  odd.push_back(ffi::FfiOptionU64{ffi::FFI_NONE, 7});
  const ValueDesc open_seven = ValueDesc::single(kind::kTensor, std::move(odd));
  const ValueDesc open = single(kind::kTensor, std::vector<std::optional<std::uint64_t>>{kOpen});
  EXPECT_TRUE(desc_equal(open_seven, open));
  EXPECT_EQ(desc_hash(open_seven), desc_hash(open));
}

// The array of types is still alive at the last count, so only what type_to_desc allocates can
// upset it, and those results are temporaries gone after each comparison. A composite of unknown
// components becomes a single description of kind 4, whereas one known to have none becomes an
// empty composite, "()".
TEST(TypeToDesc, DescribesEveryVariant) {
  const auto before = ffi_live_allocations();
  const std::pair<PayloadType, const char*> cases[] = {
      {T::unknown(), "any"},
      {T::bytes(), "k1"},
      {T::arg_of(ArgKind::IntArg), "k0"},
      {T::scalar(), "k32[]"},
      {T::tensor(), "k2"},
      {T::tensor(dims({3, kOpen})), "k2[3,*]"},
      {T::image(dims({224, 224, 3})), "k8[224,224,3]"},
      {T::audio(open_spec(2)), "k16[*,*]"},
      {T::composite(), "k4"},
      {T::composite_of({T::bytes(), T::composite_of({}), T::unknown()}), "(k1,(),any)"},
  };
  for (const auto& [type, text] : cases)
    EXPECT_EQ(describe(type_to_desc(type)), text) << payload_type_text(type);
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(DescToType, ReadsKindsAndShapes) {
  const auto before = ffi_live_allocations();
  std::vector<std::pair<ValueDesc, PayloadType>> cases;
  cases.emplace_back(ValueDesc::unconstrained(), T::unknown());
  cases.emplace_back(single(2, {{3, kOpen}}), T::tensor(dims({3, kOpen})));
  cases.emplace_back(single(8, {{4, 4}}), T::image(dims({4, 4})));
  cases.emplace_back(single(16, std::nullopt), T::audio());
  // Kinds 10 is 2 | 8, tensor or image. A type names one kind, so tensor is expected, and the
  // shape [3,*] is dropped because it was given for a choice of kinds.
  cases.emplace_back(single(10, {{3, kOpen}}), T::tensor());
  // Kinds 24 is 8 | 16, image or audio: image is expected, again without the shape.
  cases.emplace_back(single(24, {{3}}), T::image());
  cases.emplace_back(single(48, std::nullopt), T::audio());
  // Kinds 36 is 4 | 32, composite or scalar: composite is expected.
  cases.emplace_back(single(36, std::nullopt), T::composite());
  cases.emplace_back(single(32, {{}}), T::scalar());
  // Kinds 33 is 1 | 32: scalar is expected over bytes.
  cases.emplace_back(single(33, {{}}), T::scalar());
  cases.emplace_back(single(1, std::nullopt), T::bytes());
  cases.emplace_back(single(0, std::nullopt), T::unknown());
  // 64 lies above the kind bits used here, 1 to 32, and gives the unknown type just as no bits at
  // all do.
  cases.emplace_back(single(64, std::nullopt), T::unknown());
  // 63 sets all six bits from 1 to 32, and tensor comes before the rest.
  cases.emplace_back(single(63, {{1}}), T::tensor());
  cases.emplace_back(composite_desc({}), T::composite_of({}));
  {
    std::vector<ValueDesc> parts;
    parts.push_back(single(1, std::nullopt));
    parts.push_back(ValueDesc::unconstrained());
    cases.emplace_back(composite_desc(std::move(parts)), T::composite_of({T::bytes(), T::unknown()}));
  }
  for (const auto& [desc, type] : cases) EXPECT_EQ(desc_to_type(desc), type) << describe(desc);
  // The descriptions own counted allocations, so they have to go before the count is compared.
  cases.clear();
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(DescToType, RoundTripsEveryTypeButArguments) {
  const PayloadType types[] = {T::unknown(),
                               T::bytes(),
                               T::scalar(),
                               T::tensor(dims({2, kOpen})),
                               T::image(open_spec(3)),
                               T::audio(),
                               T::composite(),
                               T::composite_of({T::tensor(), T::composite_of({T::bytes()})})};
  for (const auto& type : types) EXPECT_EQ(desc_to_type(type_to_desc(type)), type) << payload_type_text(type);
  // An argument is described as "k0", without a kind bit, so nothing is left to tell it from an
  // unknown type on the way back.
  EXPECT_EQ(desc_to_type(type_to_desc(T::arg_of(ArgKind::IntArg))), T::unknown());
}

// Payloads are built inside the loop and die with each comparison, which lets the final count
// match the first although the array is still alive.
TEST(PayloadToDesc, DescribesShapesAsStored) {
  const auto before = ffi_live_allocations();
  const std::pair<std::function<Payload()>, const char*> cases[] = {
      {[] { return bytes_payload("abc"); }, "k1"},
      {[] {
         return tensor_payload({2, 3});
       },
       "k2[2,3]"},
      {[] {
         // The attached argument leaves no mark on the description, and the dimensions keep their
         // stored order.
         return with_args(image_payload({3, 4, 5}, ColorSpace::Rgb, true), {"a"});
       },
       "k8[3,4,5]"},
      {[] {
         return audio_payload({100, 2}, ChannelLayout::Stereo, true);
       },
       "k16[100,2]"},
      {[] { return scalar_payload(1.5f); }, "k32[]"},
      {[] { return Payload::error("e"); }, "any"},
      {[] { return Payload::arg("1"); }, "k0"},
      {[] { return composite(bytes_payload("a"), composite(), Payload::error("x")); }, "(k1,(),any)"},
  };
  for (const auto& [make, text] : cases) EXPECT_EQ(describe(payload_to_desc(make())), text);
  EXPECT_EQ(ffi_live_allocations(), before);
}

// Three open dimensions are written out one by one, with no shorthand for "any shape of rank 3".
// Sizes are turned into text as they are, a 0 included.
TEST(DimensionListText, HasNoRankForm) {
  EXPECT_EQ(dimension_list_text({}), "[]");
  const ffi::FfiOptionU64 open3[] = {open_dimension(), open_dimension(), open_dimension()};
  EXPECT_EQ(dimension_list_text(open3), "[*, *, *]");
  const ffi::FfiOptionU64 mixed[] = {known_dimension(2), open_dimension()};
  EXPECT_EQ(dimension_list_text(mixed), "[2, *]");
  const std::uint64_t sizes[] = {7, 0, 12};
  EXPECT_EQ(sizes_to_texts(sizes), (std::vector<std::string>{"7", "0", "12"}));
}

TEST(CheckOutputContract, ComparesKindsShapesAndComponents) {
  const auto before = ffi_live_allocations();
  // Contract and payload are made afresh for each case and freed at the end of its round, so the
  // array itself holds nothing that is counted.
  struct Case {
    std::function<ValueDesc()> contract;
    std::function<Payload()> payload;
    // Empty when the payload meets the contract, otherwise the exact text expected.
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {[] { return ValueDesc::unconstrained(); }, [] { return Payload::error("x"); }, std::nullopt},
      {[] {
         return single(2, {{2, kOpen}});
       },
       [] {
         return tensor_payload({2, 7});
       },
       std::nullopt},
      {[] {
         return single(2, {{2, kOpen}});
       },
       [] {
         return tensor_payload({3, 7});
       },
       "Expected shape [2, *], produced [3, 7]"},
      {[] {
         // The leading 2 fits, but the ranks differ: an open dimension accepts whatever size is
         // there, not a missing dimension.
         return single(2, {{2, kOpen}});
       },
       [] { return tensor_payload({2}); }, "Expected shape [2, *], produced [2]"},
      {[] { return single(2, std::nullopt); },
       [] {
         // A contract without a shape accepts a tensor of rank 3 as it would one of another rank.
         return tensor_payload({9, 9, 9});
       },
       std::nullopt},
      {[] { return single(3, {{5}}); }, [] { return bytes_payload("abc"); }, std::nullopt},
      {[] { return single(10, std::nullopt); }, [] { return bytes_payload("abc"); },
       "Expected Tensor | Image, produced Bytes"},
      {[] { return single(2, std::nullopt); }, [] { return Payload::arg("1"); },
       "Expected Tensor, produced Unknown"},
      {[] { return single(2, std::nullopt); }, [] { return Payload::error("x"); },
       "Expected non-Composite payload"},
      {[] { return single(63, std::nullopt); }, [] { return composite(); }, "Expected non-Composite payload"},
      {[] {
         return single(8, {{3, 4, 5}});
       },
       [] {
         return with_args(image_payload({3, 4, 5}, ColorSpace::Rgb, true), {});
       },
       std::nullopt},
      {[] {
         // The same sizes in another order do not match: shapes are compared position by position,
         // and 4 against 3 already fails.
         return single(8, {{4, 5, 3}});
       },
       [] {
         return image_payload({3, 4, 5}, ColorSpace::Rgb, true);
       },
       "Expected shape [4, 5, 3], produced [3, 4, 5]"},
      {[] { return single(32, {{}}); }, [] { return scalar_payload(1); }, std::nullopt},
      {[] { return composite_desc({}); }, [] { return tensor_payload({1}); }, "Expected Composite payload"},
      {[] { return composite_desc({}); }, [] { return composite(bytes_payload("a")); },
       "Expected 0 components, produced 1"},
      {[] {
         // Component 0 is a tensor and passes; component 1 holds bytes, so the message carries the
         // index 1, counted from 0.
         std::vector<ValueDesc> parts;
         parts.push_back(single(2, std::nullopt));
         parts.push_back(single(2, std::nullopt));
         return composite_desc(std::move(parts));
       },
       [] { return composite(tensor_payload({1}), bytes_payload("a")); },
       "Component 1: Expected Tensor, produced Bytes"},
      {[] {
         // Each level of nesting puts its own "Component" prefix before the message from the level
         // below, so the text reads as a path from the outside in.
         std::vector<ValueDesc> inner;
         inner.push_back(single(2, {{4}}));
         std::vector<ValueDesc> parts;
         parts.push_back(composite_desc(std::move(inner)));
         return composite_desc(std::move(parts));
       },
       [] { return composite(composite(tensor_payload({5}))); },
       "Component 0: Component 0: Expected shape [4], produced [5]"},
  };
  for (const auto& c : cases) {
    ValueDesc contract = c.contract();
    Payload payload = c.payload();
    // The description is only built if the expectation fails, as the streamed text is not
    // evaluated otherwise.
    EXPECT_EQ(check_output_contract(contract, payload), c.message) << describe(contract);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(ValidateValueDesc, RefusesTagsOutOfRangeAndUnreadableLists) {
  EXPECT_TRUE(validate_value_desc(single(2, {{1, kOpen}})).has_value());
  EXPECT_TRUE(validate_value_desc(composite_desc({})).has_value());

  // A plain struct rather than a ValueDesc: it owns nothing, so the invalid tag never reaches a
  // destructor.
  ffi::ValueTypeDesc bad_tag{};
  bad_tag.tag = 3;
  EXPECT_EQ(validate_value_desc(bad_tag).error().message, "invalid description tag 3");

  ffi::ValueTypeDesc bad_presence{};
  bad_presence.tag = ffi::FFI_DESC_SINGLE;
  bad_presence.u.single.shape.tag = 2;
  EXPECT_EQ(validate_value_desc(bad_presence).error().message, "invalid shape presence tag 2");

  ValueDesc bad_dim = single(2, {{1}});
  // Points into the table bad_dim owns, so the writes below change the description itself; the
  // pointer is good only while bad_dim lives.
  auto* dim = static_cast<ffi::FfiOptionU64*>(bad_dim.raw().u.single.shape.value.data);
  dim->tag = 9;
  EXPECT_EQ(validate_value_desc(bad_dim).error().message, "invalid dimension presence tag 9");
  // Puts the valid tag back, so that bad_dim is destroyed in the state it was built in.
  dim->tag = ffi::FFI_SOME;

  ffi::ValueTypeDesc no_table{};
  no_table.tag = ffi::FFI_DESC_COMPOSITE;
  // The data pointer is not null but cannot be read, and both numbers are 0. An empty composite
  // alone is accepted above, so being empty is not what gets this one refused.
  no_table.u.composite = ffi::FfiVec{reinterpret_cast<void*>(8), 0, 0, nullptr};
  EXPECT_EQ(validate_value_desc(no_table).error().message, "unreadable component vector");

  std::vector<ValueDesc> parts;
  parts.push_back(ValueDesc::unconstrained());
  ValueDesc nested = composite_desc(std::move(parts));
  // Damages the component and leaves the outer tag valid, which shows that validation goes down
  // into components. Unlike a contract message, the error names no component index.
  static_cast<ffi::ValueTypeDesc*>(nested.raw().u.composite.data)->tag = 7;
  EXPECT_EQ(validate_value_desc(nested).error().message, "invalid description tag 7");
  // Restores the unconstrained tag before nested, which owns this component, is destroyed.
  static_cast<ffi::ValueTypeDesc*>(nested.raw().u.composite.data)->tag = 0;
}

}  // namespace
}  // namespace kestrix
