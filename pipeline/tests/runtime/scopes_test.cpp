// Variable access: lookups through scopes, taps, and variable references with bracket groups.

#include "scopes.hpp"

#include <gtest/gtest.h>

#include "run_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// The scopes form a chain from inner, with loop variable w, through outer, with loop variable v,
// to the store. A lookup takes the first match on the way outwards.
TEST(Scopes, LookupGoesFromTheLoopVariableThroughLocalsToTheStore) {
  LockedStore store;
  store.variables.emplace("x", text_payload("store x"));
  store.variables.emplace("v", text_payload("store v"));
  ChildScope outer(Scope::root(store), "v", text_payload("element"));
  ChildScope inner(Scope::child(outer), "w", text_payload("inner element"));

  // The store has a v as well, but the loop variable of the outer scope is reached first.
  EXPECT_EQ(text_of(*scope_lookup(Scope::child(inner), "v")), "element");
  // Neither child scope holds x yet, so the lookup falls through to the store.
  EXPECT_EQ(text_of(*scope_lookup(Scope::child(inner), "x")), "store x");
  scope_assign(Scope::child(outer), "x", text_payload("local x"));
  EXPECT_EQ(text_of(*scope_lookup(Scope::child(inner), "x")), "local x");
  // The assignment through the child scope made a local x that hides the store's entry without
  // changing it.
  EXPECT_EQ(text_of(*scope_lookup(Scope::root(store), "x")), "store x");
  // A tap of the loop variable's own name is hidden by the element.
  scope_assign(Scope::child(outer), "v", text_payload("tapped v"));
  EXPECT_EQ(text_of(*scope_lookup(Scope::child(outer), "v")), "element");
  // A missing name gives an empty optional, not an error; eval_var_ref is what turns it into a
  // message.
  EXPECT_FALSE(scope_lookup(Scope::child(inner), "missing").has_value());
  // At the root, an assignment writes to the store itself and replaces the existing value.
  scope_assign(Scope::root(store), "x", text_payload("replaced"));
  EXPECT_EQ(text_of(*scope_lookup(Scope::root(store), "x")), "replaced");
}

// GoogleTest builds a new fixture object for each test, so variables set in one test are not seen
// in another.
class VarRefs : public ::testing::Test {
 protected:
  // The outer vector lists bracket groups and the inner one the entries of a group: {{a, b}}
  // stands for $v[a, b] and {{a}, {b}} for $v[a][b].
  std::expected<Payload, PipelineError> eval(std::string_view name,
                                             std::vector<std::vector<SliceSpec>> slices) {
    return eval_var_ref(VarRef{std::string(name), std::nullopt, std::move(slices)}, Scope::root(store_));
  }
  void set(std::string name, Payload value) {
    // Unlike emplace, this replaces a value already stored under the name.
    store_.variables.insert_or_assign(std::move(name), std::move(value));
  }

  LockedStore store_;
};

SliceSpec index(std::int64_t i) {
  return SliceSpec{SliceSpec::Index{i}};
}
// An omitted bound or step is passed as nullopt, which differs from an explicit 0.
SliceSpec range(std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                std::optional<std::int64_t> step = std::nullopt) {
  return SliceSpec{SliceSpec::Range{start, end, step}};
}
SliceSpec full() {
  return SliceSpec{SliceSpec::Full{}};
}
SliceSpec axis(std::int64_t n) {
  return SliceSpec{SliceSpec::NamedDim{"axis", n}};
}

TEST_F(VarRefs, MissingVariable) {
  EXPECT_EQ(eval("nope", {}).error(), PipelineError::execution("Variable '$nope' not found in environment"));
}

TEST_F(VarRefs, CompositeIndexing) {
  std::vector<Payload> items;
  items.push_back(text_payload("a"));
  items.push_back(tensor_payload({0, 1, 2, 3, 4, 5}, {6}));
  items.push_back(text_payload("c"));
  set("c", Payload::composite(std::move(items)));

  EXPECT_EQ(text_of(*eval("c", {{index(0)}})), "a");
  // Three components allow the indexes 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(eval("c", {{index(3)}}).error(),
            PipelineError::execution("Composite index 3 out of bounds for 3 components in $c"));
  // Negative indexes do not count from the end.
  EXPECT_EQ(eval("c", {{index(-1)}}).error(),
            PipelineError::execution("Composite indexes must be nonnegative"));
  // Even a range that covers a single component is refused.
  EXPECT_EQ(eval("c", {{range(0, 1)}}).error(),
            PipelineError::execution("Composite $c supports integer indexes only"));
  // Within one group the first entry picks the component and the rest apply to that component, so
  // [1, 0:4] equals [1][0:4].
  EXPECT_EQ(values_of(*eval("c", {{index(1), range(0, 4)}})),
            values_of(*eval("c", {{index(1)}, {range(0, 4)}})));
  EXPECT_EQ(values_of(*eval("c", {{index(1), range(0, 4)}})), (std::vector<float>{0, 1, 2, 3}));
}

TEST_F(VarRefs, ByteRanges) {
  set("d", text_payload("0123456789"));
  // The end is exclusive: bytes 2, 3 and 4 are kept.
  EXPECT_EQ(text_of(*eval("d", {{range(2, 5)}})), "234");
  EXPECT_EQ(text_of(*eval("d", {{range(5, std::nullopt)}})), "56789");
  // An end beyond the 10 bytes is cut back to the length.
  EXPECT_EQ(text_of(*eval("d", {{range(std::nullopt, 20)}})), "0123456789");
  // A negative end does not count from the back either; the slice runs to the end of the buffer.
  EXPECT_EQ(text_of(*eval("d", {{range(2, -1)}})), "23456789");
  // A start after the end is an error, not an empty result.
  EXPECT_EQ(eval("d", {{range(6, 3)}}).error(),
            PipelineError::execution("Slice out of bounds for buffer of len 10"));
  // A negative start is refused, unlike a negative end.
  EXPECT_EQ(eval("d", {{range(-1, std::nullopt)}}).error(),
            PipelineError::execution("Slice out of bounds for buffer of len 10"));
  // A single index is not treated as a range of one byte, and the full slice below is refused as
  // well.
  EXPECT_EQ(eval("d", {{index(1)}}).error(), PipelineError::execution("Bytes support range slices only"));
  EXPECT_EQ(eval("d", {{full()}}).error(), PipelineError::execution("Bytes support range slices only"));
  EXPECT_EQ(eval("d", {{range(1, 2), range(3, 4)}}).error(),
            PipelineError::execution("Bytes support one range slice per bracket group"));
}

TEST_F(VarRefs, TensorSlicesAndSelections) {
  set("t", Payload::tensor(iota_tensor({4, 3})));
  // An index removes its dimension, so {4, 3} becomes {3}. Row r, column c of this tensor holds 3
  // * r + c, which explains the values below.
  EXPECT_EQ(shape_of(*eval("t", {{index(0)}})), (std::vector<std::uint64_t>{3}));
  auto scalar = eval("t", {{index(2), index(1)}});
  ASSERT_TRUE(scalar.has_value());
  // Indexing both dimensions leaves rank 0, which is returned as a Scalar instead of a Tensor.
  EXPECT_EQ(scalar->tag(), PayloadTag::Scalar);
  EXPECT_EQ(values_of(*scalar), (std::vector<float>{7}));
  EXPECT_EQ(values_of(*eval("t", {{full(), index(1)}})), (std::vector<float>{1, 4, 7, 10}));
  EXPECT_EQ(values_of(*eval("t", {{range(std::nullopt, std::nullopt), index(1)}})),
            (std::vector<float>{1, 4, 7, 10}));
  EXPECT_EQ(shape_of(*eval("t", {{range(1, 3)}})), (std::vector<std::uint64_t>{2, 3}));
  // The step of 2 keeps rows 0 and 2, and the index takes column 0 of each.
  EXPECT_EQ(values_of(*eval("t", {{range(0, std::nullopt, 2), index(0)}})), (std::vector<float>{0, 6}));
  // In a second group the index applies to the result of the first. Of the remaining rows 0 and 2,
  // position 1 is row 2, hence 6, 7, 8 and not a column.
  EXPECT_EQ(values_of(*eval("t", {{range(0, std::nullopt, 2)}, {index(1)}})), (std::vector<float>{6, 7, 8}));
  // For this tensor the named form selects the same elements as [:, 1] above.
  EXPECT_EQ(values_of(*eval("t", {{axis(1)}})), (std::vector<float>{1, 4, 7, 10}));
  // The tensor operations' own refusals come through unchanged.
  auto refused = eval("t", {{index(9)}});
  // Row 9 of 4 does not exist. Only the kind is compared, since the text belongs to the tensor
  // operation.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PipelineError::Kind::Execution);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST_F(VarRefs, AudioAndImageAreRebuilt) {
  set("a", audio_payload(iota_tensor({2, 1000}), 48000, ChannelLayout::Stereo, false));
  auto mono = eval("a", {{index(0)}});
  ASSERT_TRUE(mono.has_value());
  ASSERT_EQ(mono->tag(), PayloadTag::Audio);
  // Dropping the channel dimension leaves 1000 samples, so the layout changes from stereo to mono
  // while the sample rate is kept.
  EXPECT_EQ(mono->raw().u.audio.channel_layout, static_cast<std::uint8_t>(ChannelLayout::Mono));
  EXPECT_EQ(mono->raw().u.audio.sample_rate, 48000u);
  // With no dimension left there is nothing to rebuild as audio, so the result is a plain Scalar.
  EXPECT_EQ(eval("a", {{index(0), index(0)}})->tag(), PayloadTag::Scalar);
  // A range keeps its dimension: {2, 1000} becomes {1, 1000} and then {1, 10}. One channel in that
  // form also counts as mono.
  auto three = eval("a", {{range(0, 1)}, {full(), range(0, 10)}});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->raw().u.audio.channel_layout, static_cast<std::uint8_t>(ChannelLayout::Mono));

  set("i", image_payload(iota_tensor({4, 5, 3}), ColorSpace::Rgb, false));
  auto top = eval("i", {{range(0, 2)}});
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->tag(), PayloadTag::Image);
  // Cutting the height from 4 to 2 keeps all three dimensions, so the result is still an image.
  EXPECT_EQ(shape_of(*top), (std::vector<std::uint64_t>{2, 5, 3}));
  // An index removes the height and leaves {5, 3}, which cannot be rebuilt as an RGB image; that
  // is a type error rather than a silent change to a tensor.
  auto row = eval("i", {{index(0)}});
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind, PipelineError::Kind::Type);
  EXPECT_TRUE(row.error().message.starts_with("Cannot slice i: ")) << row.error().message;
}

TEST_F(VarRefs, ValuesCannotBeSliced) {
  set("s", Payload::scalar(f32_tensor({3}, {})));
  set("g", Payload::arg("text"));
  set("e", Payload::error("bad"));
  // A Scalar is refused even though a tensor lies behind it.
  EXPECT_EQ(eval("s", {{index(0)}}).error(),
            PipelineError::type("Cannot slice $s: it holds a value, not a payload"));
  EXPECT_EQ(eval("g", {{range(0, 1)}}).error(),
            PipelineError::type("Cannot slice $g: it holds a value, not a payload"));
  // An Error payload has its own refusal, which does not name the variable.
  EXPECT_EQ(eval("e", {{index(0)}}).error(), PipelineError::type("Cannot index Error"));
  // Without bracket groups every kind comes back as stored.
  EXPECT_EQ(text_of(*eval("e", {})), "Error: bad");
}

}  // namespace
}  // namespace kestrix
