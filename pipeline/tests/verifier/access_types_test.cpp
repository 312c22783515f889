// Static types of variable accesses and of each results, as tables of cases.

#include "access_types.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"

namespace kestrix {
namespace {

// Sizes below 0 are open dimensions.
ShapeDims dims(std::initializer_list<std::int64_t> sizes) {
  // For example, {-1, 3} becomes an open dimension followed by 3. An empty list gives a shape of
  // rank 0, which the tables below keep apart from a type with no shape at all.
  ShapeDims out;
  for (std::int64_t size : sizes) {
    out.push_back(size < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(size)));
  }
  return out;
}

// The reference as the grammar reads it.
VarRef ref(std::string_view text) {
  // A reference standing alone is a complete pipeline: one flow whose first step is the variable
  // source, from which the reference is taken below.
  auto program = parse_pipeline(text);
  // A text that does not parse is recorded as a failure and an empty reference goes back, so the
  // remaining rows of the table still run.
  if (!program) {
    ADD_FAILURE() << text << ": " << format_parse_error(program.error().back());
    return {};
  }
  // Text that parses into another kind of first step makes std::get throw, so a wrong row cannot
  // pass unnoticed.
  return std::get<Step::VarSource>(program->flows.at(0).steps.at(0).data).var_ref;
}

// Types and refusals are brought into one text form, so a table can list both in the same column.
std::string outcome(const std::expected<PayloadType, std::string>& result) {
  return result ? payload_type_text(*result) : "refused: " + result.error();
}

struct AccessCase {
  PayloadType type;
  const char* reference;
  const char* expected;  // the type's text, or "refused: " and the message
};

void expect_cases(const std::vector<AccessCase>& cases) {
  for (const AccessCase& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells which type and reference failed.
    SCOPED_TRACE(payload_type_text(c.type) + " " + c.reference);
    EXPECT_EQ(outcome(infer_access_type(c.type, ref(c.reference))), c.expected);
  }
}

// An index removes the dimension it meets, while a range keeps it with a new size and moves on to
// the next. In Tensor[4, 5], [1:3, 0] turns 4 into 2 and removes 5, giving Tensor[2]. Once the
// last dimension is removed the value is a Scalar, and a further index is refused as one; a range
// with no dimension left to meet is refused for its axis instead.
TEST(InferAccessType, TensorIndexesAndGroups) {
  // Sizes 4 and 5 differ so that a result shows which dimension was kept, and so that index 4 is
  // refused in the first place but accepted in the second.
  const PayloadType t = PayloadType::tensor(dims({4, 5}));
  expect_cases({
      {t, "$v", "Tensor[4, 5]"},
      {t, "$v.rate", "Tensor[4, 5]"},  // a field plays no part
      {t, "$v[0]", "Tensor[5]"},
      {t, "$v[3, 4]", "Scalar"},
      {t, "$v[0, 0, 0]", "refused: Cannot index a scalar or argument value"},
      {t, "$v[0][0]", "Scalar"},
      {t, "$v[0][0][0]", "refused: Cannot index a scalar or argument value"},
      {t, "$v[:, 1]", "Tensor[4]"},
      // Every group starts again at the first dimension.
      {t, "$v[0][1:3]", "Tensor[2]"},
      {t, "$v[1:3, 0]", "Tensor[2]"},
      {t, "$v[4]", "refused: Tensor index 4 out of bounds"},
      {t, "$v[0, 5]", "refused: Tensor index 5 out of bounds"},
      {t, "$v[-1]", "refused: Tensor indexes must be nonnegative"},
      {t, "$v[:, :, :]", "refused: Tensor slice axis out of bounds"},
      {t, "$v[0][0:1, 0:1]", "refused: Tensor slice axis out of bounds"},
      // A named dimension is resolved at run time; the rest of its group is skipped.
      {t, "$v[dim=1]", "Unknown"},
      {t, "$v[axis=0, 9, -4]", "Unknown"},
      {t, "$v[dim=0][7]", "Unknown"},
      {PayloadType::tensor(dims({})), "$v[0]", "refused: Tensor slice axis out of bounds"},
      // An open dimension accepts any index and stays open under a range.
      {PayloadType::tensor(dims({-1, 3})), "$v[100000]", "Tensor[3]"},
      {PayloadType::tensor(dims({-1, 3})), "$v[2:8, 1:]", "Tensor[*, 2]"},
      {PayloadType::tensor(dims({-1, 3})), "$v[-1]", "refused: Tensor indexes must be nonnegative"},
      // Without a shape nothing is known.
      {PayloadType::tensor(), "$v[0]", "Unknown"},
      {PayloadType::tensor(), "$v[0:2][1]", "Unknown"},
  });
}

// A range has (end - start) / step elements, rounded up. For size 10, 2:8:3 gives 6 / 3 = 2, and
// 1::4 gives 9 / 4, so 3, for the elements 1, 5 and 9. The end is cut to the size before it is
// compared with the start: 12:20 becomes 12:10 and is refused, while 10: is 10:10 and gives an
// empty dimension.
TEST(InferAccessType, TensorRangeArithmetic) {
  // With a single dimension, a further item in the group would normally be refused; that [-3:, 7,
  // 7] is accepted shows that the rest of the group is not looked at once a negative part is met.
  const PayloadType t = PayloadType::tensor(dims({10}));
  expect_cases({
      {t, "$v[2:8:3]", "Tensor[2]"},
      {t, "$v[2:]", "Tensor[8]"},
      {t, "$v[:20]", "Tensor[10]"},  // an end past the size stops at the size
      {t, "$v[:]", "Tensor[10]"},
      {t, "$v[3:3]", "Tensor[0]"},
      {t, "$v[10:]", "Tensor[0]"},
      {t, "$v[7:3]", "refused: Tensor slice start exceeds end"},
      {t, "$v[12:]", "refused: Tensor slice start exceeds end"},
      {t, "$v[12:20]", "refused: Tensor slice start exceeds end"},
      // Steps below 2 count as 1.
      {t, "$v[::0]", "Tensor[10]"},
      {t, "$v[::1]", "Tensor[10]"},
      {t, "$v[::2]", "Tensor[5]"},
      {t, "$v[1::4]", "Tensor[3]"},
      {t, "$v[0:10:9]", "Tensor[2]"},
      // A negative part counts from the end, known only at run time: no shape, the group's rest skipped.
      {t, "$v[-3:]", "Tensor"},
      {t, "$v[:-1]", "Tensor"},
      {t, "$v[::-1]", "Tensor"},
      {t, "$v[-3:, 7, 7]", "Tensor"},
      {t, "$v[-3:][0]", "Unknown"},
  });
}

// Each kind has its own rule for a bracket group. Unknown accepts anything, Scalar and argument
// types refuse any group, Bytes wants a group of exactly one range, and Image and Audio keep their
// kind but lose their shape.
TEST(InferAccessType, OtherKinds) {
  // The components have no shape, so the rows for this type show which component is chosen and
  // nothing more. The count of 2 is known, so index 2 is refused, whereas a composite with unknown
  // components answers Unknown to any index that is not negative.
  const PayloadType pair = PayloadType::composite_of({PayloadType::tensor(), PayloadType::image()});
  // In [0, 1] the 0 chooses Tensor[4, 5] and the 1 then removes its first dimension, leaving
  // Tensor[5]. Bytes judges the whole group, so [1, 0:2] is refused although one range is left
  // after choosing the component, and [1][0:2] is accepted.
  const PayloadType nested =
      PayloadType::composite_of({PayloadType::tensor(dims({4, 5})), PayloadType::bytes()});
  expect_cases({
      {PayloadType::unknown(), "$v[0][-3:, dim=2]", "Unknown"},
      {PayloadType::scalar(), "$v[0]", "refused: Cannot index a scalar or argument value"},
      {PayloadType::arg_of(ArgKind::IntArg), "$v[0:1]", "refused: Cannot index a scalar or argument value"},
      {PayloadType::bytes(), "$v[0:4]", "Bytes"},
      {PayloadType::bytes(), "$v[-9:400]", "Bytes"},  // the bounds play no part
      {PayloadType::bytes(), "$v[0:4][1:2]", "Bytes"},
      {PayloadType::bytes(), "$v[0]", "refused: Bytes support one range slice per bracket group"},
      {PayloadType::bytes(), "$v[0:2, 3:4]", "refused: Bytes support one range slice per bracket group"},
      {PayloadType::bytes(), "$v[dim=0]", "refused: Bytes support one range slice per bracket group"},
      // Images and audio slice by their layout at run time.
      {PayloadType::image(dims({224, 224, 3})), "$v[0]", "Image"},
      {PayloadType::image(dims({224, 224, 3})), "$v[0:10, 5][-1]", "Image"},
      {PayloadType::audio(dims({2, 48000})), "$v[dim=1]", "Audio"},
      {PayloadType::composite(), "$v[0]", "Unknown"},
      {PayloadType::composite(), "$v[0][0]", "Unknown"},
      {PayloadType::composite(), "$v[-1]", "refused: Composite indexes must be nonnegative"},
      {PayloadType::composite(), "$v[0:1]", "refused: Composite supports integer indexes only"},
      {pair, "$v[1]", "Image"},
      {pair, "$v[0]", "Tensor"},
      {pair, "$v[2]", "refused: Composite index 2 out of bounds for 2 components"},
      {pair, "$v[-1]", "refused: Composite indexes must be nonnegative"},
      {pair, "$v[0:1]", "refused: Composite supports integer indexes only"},
      {pair, "$v[dim=0]", "refused: Composite supports integer indexes only"},
      // A component selected, the rest of the group goes on from the first dimension.
      {nested, "$v[0, 1]", "Tensor[5]"},
      {nested, "$v[0][1]", "Tensor[5]"},
      {nested, "$v[0, 1, 1]", "Scalar"},
      {nested, "$v[1][0:2]", "Bytes"},
      {nested, "$v[1, 0:2]", "refused: Bytes support one range slice per bracket group"},
      {PayloadType::composite_of({}), "$v[0]", "refused: Composite index 0 out of bounds for 0 components"},
  });
}

// The grammar writes a lone ":" as a range; a whole-axis item in a tree built otherwise behaves alike.
TEST(InferAccessType, WholeAxisItem) {
  // One group with two items, the same as [:, 1]: the whole axis keeps 4 and the index removes 5.
  VarRef whole{"v", std::nullopt, {{SliceSpec{SliceSpec::Full{}}, SliceSpec{SliceSpec::Index{1}}}}};
  EXPECT_EQ(outcome(infer_access_type(PayloadType::tensor(dims({4, 5})), whole)), "Tensor[4]");
  // Bytes accepts a range item, and a whole-axis item is a different alternative, so even a lone
  // one is refused.
  VarRef alone{"v", std::nullopt, {{SliceSpec{SliceSpec::Full{}}}}};
  EXPECT_EQ(outcome(infer_access_type(PayloadType::bytes(), alone)),
            "refused: Bytes support one range slice per bracket group");
}

// For a tensor input the result is the input's first dimension followed by the body's shape: [8,
// 3] with a body of [16] gives [8, 16]. A scalar body counts as rank 0 and adds nothing, and a
// body without a known shape leaves the result without one.
TEST(EachResultType, StacksTheBodyBelowTheLoopInput) {
  struct Case {
    PayloadType input;
    PayloadType body;
    const char* expected;
  };
  // The text shows "rank=" when every dimension is open and "*" when only some are. Image and
  // audio inputs keep just the rank, one more than the body's: a body of [224, 224] gives rank 3.
  // Bytes, Unknown and composite inputs come back as they are, whatever the body leaves.
  const Case cases[] = {
      {PayloadType::tensor(dims({8, 3})), PayloadType::tensor(dims({16})), "Tensor[8, 16]"},
      {PayloadType::tensor(dims({8, 3})), PayloadType::scalar(), "Tensor[8]"},
      {PayloadType::tensor(dims({8, 3})), PayloadType::image(dims({2, -1})), "Tensor[8, 2, *]"},
      {PayloadType::tensor(dims({8, 3})), PayloadType::tensor(), "Tensor"},
      {PayloadType::tensor(dims({8, 3})), PayloadType::unknown(), "Tensor"},
      {PayloadType::tensor(dims({8, 3})), PayloadType::bytes(), "Tensor"},
      {PayloadType::tensor(dims({-1, 3})), PayloadType::scalar(), "Tensor[rank=1]"},
      {PayloadType::tensor(), PayloadType::tensor(dims({16})), "Tensor[*, 16]"},
      {PayloadType::tensor(dims({})), PayloadType::scalar(), "Tensor[rank=1]"},
      {PayloadType::image(dims({224, 224, 3})), PayloadType::image(dims({224, 224})), "Image[rank=3]"},
      {PayloadType::image(dims({224, 224, 3})), PayloadType::scalar(), "Image[rank=1]"},
      {PayloadType::image(), PayloadType::tensor(dims({4, 4, 4})), "Image[rank=4]"},
      {PayloadType::image(dims({224, 224, 3})), PayloadType::unknown(), "Image"},
      {PayloadType::audio(dims({2, 48000})), PayloadType::audio(dims({-1})), "Audio[rank=2]"},
      {PayloadType::audio(dims({2, 48000})), PayloadType::composite(), "Audio"},
      {PayloadType::bytes(), PayloadType::tensor(dims({3})), "Bytes"},
      {PayloadType::unknown(), PayloadType::tensor(dims({3})), "Unknown"},
      {PayloadType::composite_of({PayloadType::tensor(), PayloadType::bytes()}), PayloadType::scalar(),
       "Composite[Tensor, Bytes]"},
  };
  for (const Case& c : cases) {
    // Both types are traced, since several rows share the same input and differ only in the body.
    SCOPED_TRACE(payload_type_text(c.input) + " with " + payload_type_text(c.body));
    EXPECT_EQ(payload_type_text(each_result_type(c.input, c.body)), c.expected);
  }
}

}  // namespace
}  // namespace kestrix
