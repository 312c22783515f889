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
