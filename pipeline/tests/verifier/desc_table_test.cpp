// The descriptions a shape report's rows point at: each distinct one kept once, told apart from any
// other that differs in a kind, a dimension, a shape or a component, however deep it nests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/pipeline/verifier/shape_report.hpp"

namespace kestrix {
namespace {

ValueDesc single_of(PayloadKind kinds, std::vector<ffi::FfiOptionU64> dimensions) {
  Dimensions shape;
  for (const ffi::FfiOptionU64& dimension : dimensions) shape.push_back(dimension);
  return ValueDesc::single(kinds, std::move(shape));
}

ValueDesc composite_of(std::vector<ValueDesc> components) {
  Vec<ffi::ValueTypeDesc> raw;
  for (ValueDesc& component : components) raw.push_back(std::move(component).release());
  return ValueDesc::composite(std::move(raw));
}

// A Composite of one component, `depth` levels around a tensor of the given size.
ValueDesc nested(std::size_t depth, std::uint64_t size) {
  ValueDesc desc = single_of(kind::kTensor, {known_dimension(size)});
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<ValueDesc> components;
    components.push_back(std::move(desc));
    desc = composite_of(std::move(components));
  }
  return desc;
}

TEST(DescTable, EqualDescriptionsShareAnIdAndAnyDifferenceGivesAnother) {
  // Each maker is called twice: both descriptions it makes are equal, and unequal to every other's.
  const std::vector<std::pair<std::string, ValueDesc (*)()>> makers{
      {"unconstrained", [] { return ValueDesc::unconstrained(); }},
      {"tensor without shape", [] { return ValueDesc::single(kind::kTensor, std::nullopt); }},
      {"tensor of no dimensions", [] { return single_of(kind::kTensor, {}); }},
      {"image of no dimensions", [] { return single_of(kind::kImage, {}); }},
      {"tensor or image", [] { return single_of(kind::kTensor | kind::kImage, {}); }},
      {"tensor [2]", [] { return single_of(kind::kTensor, {known_dimension(2)}); }},
      {"tensor [*]", [] { return single_of(kind::kTensor, {open_dimension()}); }},
      {"tensor [2, 3]",
       [] {
         return single_of(kind::kTensor, {known_dimension(2), known_dimension(3)});
       }},
      {"tensor [23]", [] { return single_of(kind::kTensor, {known_dimension(23)}); }},
      {"empty composite", [] { return composite_of({}); }},
      {"composite of one tensor [2]", [] { return nested(1, 2); }},
      {"composite of two",
       [] {
         std::vector<ValueDesc> two;
         two.push_back(nested(0, 2));
         two.push_back(ValueDesc::unconstrained());
         return composite_of(std::move(two));
       }},
      {"2,000 deep around tensor [2]", [] { return nested(2'000, 2); }},
      {"2,000 deep around tensor [3]", [] { return nested(2'000, 3); }},
      {"1,999 deep around tensor [2]", [] { return nested(1'999, 2); }},
  };
  DescTable table;
  std::vector<DescId> ids;
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    const DescId id = table.add(make());
    EXPECT_EQ(table.add(make()), id);
    for (const DescId other : ids) EXPECT_NE(id, other);
    ids.push_back(id);
  }
  EXPECT_EQ(table.size(), makers.size());
}

}  // namespace
}  // namespace kestrix

namespace kestrix {
namespace {

// A Composite nested `depth` levels around a tensor of size 2.
PayloadType nested_type(std::size_t depth) {
  PayloadType type = PayloadType::tensor(ShapeDims{2});
  for (std::size_t i = 0; i < depth; ++i) type = PayloadType::composite_of({std::move(type)});
  return type;
}

// A type read by many calls is described once: its copies share its lists, by whose identity the
// table finds it again. An equal type made apart is described once more and finds the same id. The
// type of a description made from a type is that type, lists and all, and an equal description found
// again by content has the same id.
TEST(DescTable, ATypeIsDescribedOnceHoweverManyCallsReadIt) {
  DescTable table;
  const PayloadType deep = nested_type(2'000);
  const DescId id = table.describe(deep);
  for (int call = 0; call < 1'000; ++call) {
    const PayloadType copy = deep;  // what each flow reading the variable holds
    EXPECT_EQ(table.describe(copy), id);
  }
  EXPECT_EQ(table.composites_described(), 1u);
  EXPECT_TRUE(desc_equal(table[id], type_to_desc(deep)));

  EXPECT_EQ(table.describe(nested_type(2'000)), id);
  EXPECT_EQ(table.composites_described(), 2u);
  EXPECT_EQ(table.size(), 1u);

  EXPECT_EQ(table.type(id).components.identity(), deep.components.identity());
  EXPECT_EQ(table.add(type_to_desc(deep)), id);
  EXPECT_EQ(table.add(type_to_desc(deep), id), id);
  const DescId other = table.add(type_to_desc(nested_type(1'999)), id);
  EXPECT_NE(other, id);
  EXPECT_TRUE(table.type(other) == nested_type(1'999));

  // Shallow types are described as they come, and found by content.
  const DescId tensor = table.describe(PayloadType::tensor(ShapeDims{2, 3}));
  EXPECT_EQ(table.describe(PayloadType::tensor(ShapeDims{2, 3})), tensor);
  EXPECT_EQ(table.describe(PayloadType::composite_of({})), table.add(ValueDesc::composite({})));
  EXPECT_EQ(table.composites_described(), 2u);
  // An argument type does not come back from its description: Unknown.
  const DescId arg = table.describe(PayloadType::arg_of(ArgKind::IntArg));
  EXPECT_EQ(payload_type_text(table.type(arg)), "Unknown");
}

}  // namespace
}  // namespace kestrix
