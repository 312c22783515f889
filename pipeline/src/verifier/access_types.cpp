/*
 * Works out statically what type an indexed or sliced variable has, and what an each step yields.
 * infer_access_type feeds the items of each bracket group one by one to access, which picks the
 * rule by the type reached so far and rewrites that type in place. A cursor marks the tensor axis
 * the next item applies to and starts at 0 in each group. Accesses that cannot be judged before
 * run time widen the type, and definite errors come back as messages.
 */
#include "access_types.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>

namespace kestrix {
namespace {

using Variant = PayloadType::Variant;
using Refusal = std::unexpected<std::string>;

// What the rest of a bracket group does after one item.
enum class Next { Item, Group };

// Rounds up without adding step - 1 to count first, which could overflow. The step must not be
// zero.
std::size_t ceil_div(std::uint64_t count, std::uint64_t step) {
  return count / step + (count % step != 0 ? 1 : 0);
}

// An index removes its axis, and the next one slides into its place, so the cursor stays put: [4,
// 8, 3] indexed by 2 at cursor 0 becomes [8, 3] with the cursor on 8. An axis of unknown size
// takes any nonnegative index.
std::expected<Next, std::string> index_tensor(ShapeDims& dims, std::size_t cursor, std::int64_t index) {
  if (index < 0) return Refusal("Tensor indexes must be nonnegative");
  const auto position = static_cast<std::uint64_t>(index);
  if (dims[cursor] && position >= *dims[cursor])
    return Refusal(fmt::format("Tensor index {} out of bounds", index));
  dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(cursor));
  return Next::Item;
}

// A range keeps its axis and moves the cursor on. With size 10, 1:5 leaves 4 elements, and 1:10
// with step 2 leaves ceil(9 / 2) = 5. An axis of unknown size stays unknown.
std::expected<Next, std::string> range_tensor(PayloadType& type, std::size_t& cursor,
                                              const SliceSpec::Range& range) {
  const auto negative = [](const std::optional<std::int64_t>& part) { return part && *part < 0; };
  if (negative(range.start) || negative(range.end) || negative(range.step)) {
    // Counting from the end needs the size at run time.
    type = PayloadType::tensor();
    // The shape is gone, so the rest of the group has no axes left to be checked against.
    return Next::Group;
  }
  std::optional<std::uint64_t>& dim = (*type.spec)[cursor];
  if (dim) {
    const std::uint64_t size = *dim;
    // An end past the size is cut to the size, but a start is not: on size 3, 5:9 becomes start 5
    // and end 3 and is refused.
    const std::uint64_t end = range.end ? std::min(static_cast<std::uint64_t>(*range.end), size) : size;
    const std::uint64_t start = range.start ? static_cast<std::uint64_t>(*range.start) : 0;
    if (end < start) return Refusal("Tensor slice start exceeds end");
    // A missing step, 0 and 1 all count as 1, so ceil_div does not divide by zero.
    const std::uint64_t step = range.step && *range.step >= 2 ? static_cast<std::uint64_t>(*range.step) : 1;
    dim = ceil_div(end - start, step);
  }
  ++cursor;
  return Next::Item;
}

std::expected<Next, std::string> access_tensor(PayloadType& type, std::size_t& cursor,
                                               const SliceSpec& item) {
  // Without a known shape, the result may be a scalar or a smaller tensor, hence unknown.
  if (!type.spec) {
    type = PayloadType::unknown();
    return Next::Item;
  }
  ShapeDims& dims = *type.spec;
  if (cursor >= dims.size()) return Refusal("Tensor slice axis out of bounds");
  if (const auto* index = std::get_if<SliceSpec::Index>(&item.data)) {
    auto next = index_tensor(dims, cursor, index->value);
    // Once the last axis is indexed away the tensor is a scalar, so a further item is refused by
    // access. The assignment ends the life of dims, so it must come last.
    if (next && dims.empty()) type = PayloadType::scalar();
    return next;
  }
  if (const auto* range = std::get_if<SliceSpec::Range>(&item.data))
    return range_tensor(type, cursor, *range);
  if (std::holds_alternative<SliceSpec::Full>(item.data)) {
    ++cursor;
    return Next::Item;
  }
  // A named dimension picks its axis at run time.
  type = PayloadType::unknown();
  return Next::Group;
}

// The Composite variant gives unknown for any nonnegative index, while the other one has a
// component list to check the position against.
std::expected<Next, std::string> access_composite(PayloadType& type, const SliceSpec& item) {
  const auto* index = std::get_if<SliceSpec::Index>(&item.data);
  if (index == nullptr) return Refusal("Composite supports integer indexes only");
  if (index->value < 0) return Refusal("Composite indexes must be nonnegative");
  if (type.variant == Variant::Composite) {
    type = PayloadType::unknown();
    return Next::Item;
  }
  const auto position = static_cast<std::uint64_t>(index->value);
  if (position >= type.components.size()) {
    return Refusal(fmt::format("Composite index {} out of bounds for {} components", index->value,
                               type.components.size()));
  }
  // The component lives inside type, so it is copied out before type is overwritten.
  PayloadType component = type.components[position];  // shares its own components
  type = std::move(component);
  return Next::Item;
}

// Dispatches on the current type, which an earlier item of the same group may have changed. An
// unknown type lets everything through and stays unknown.
std::expected<Next, std::string> access(PayloadType& type, std::size_t& cursor,
                                        std::span<const SliceSpec> group, const SliceSpec& item) {
  switch (type.variant) {
    case Variant::Unknown:
      return Next::Item;
    case Variant::Bytes:
      // The test is on the size of the whole group, so two ranges in one group are refused, while
      // two groups of one range each are accepted.
      if (group.size() == 1 && std::holds_alternative<SliceSpec::Range>(item.data)) return Next::Item;
      return Refusal("Bytes support one range slice per bracket group");
    case Variant::Arg:
    case Variant::Scalar:
      return Refusal("Cannot index a scalar or argument value");
    case Variant::Tensor:
      return access_tensor(type, cursor, item);
    case Variant::Image:
    case Variant::Audio:
      // How an image or audio value slices depends on its layout, known only at run time.
      type.spec.reset();
      return Next::Item;
    case Variant::Composite:
    case Variant::CompositeOf:
      return access_composite(type, item);
  }
  return Next::Item;
}

// The dimensions a body result contributes below the leading one, or none when it has no known shape.
std::optional<ShapeDims> stackable_dims(const PayloadType& body) {
  // Empty dimensions and none differ: a scalar adds no axes but has a known shape, whereas a
  // tensor without a spec gives none.
  switch (body.variant) {
    case Variant::Scalar:
      return ShapeDims{};
    case Variant::Tensor:
    case Variant::Image:
    case Variant::Audio:
      return body.spec;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The type is taken by value and carried from group to group, so each group works on the result of
// the one before it.
std::expected<PayloadType, std::string> infer_access_type(PayloadType type, const VarRef& ref) {
  for (const std::vector<SliceSpec>& group : ref.slices) {
    std::size_t cursor = 0;
    for (const SliceSpec& item : group) {
      auto next = access(type, cursor, group, item);
      if (!next) return std::unexpected(std::move(next.error()));
      // Leaves this group only; the next group goes on with the widened type.
      if (*next == Next::Group) break;
    }
  }
  return type;
}

// The leading dimension comes from the input and the rest from the body: input [4, 16] with body
// [8, 3] gives [4, 8, 3], and with a scalar body [4].
PayloadType each_result_type(const PayloadType& input, const PayloadType& body) {
  const std::optional<ShapeDims> below = stackable_dims(body);
  switch (input.variant) {
    case Variant::Tensor: {
      if (!below) return PayloadType::tensor();
      ShapeDims dims;
      dims.reserve(below->size() + 1);
      // The leading size stays open when the input's shape is unknown or has no axes.
      dims.push_back(input.spec && !input.spec->empty() ? input.spec->front() : std::nullopt);
      dims.insert(dims.end(), below->begin(), below->end());
      return PayloadType::tensor(std::move(dims));
    }
    case Variant::Image:
      // Only the number of axes is passed on here, one more than the body has; the body's sizes
      // are not.
      return below ? PayloadType::image(open_spec(below->size() + 1)) : PayloadType::image();
    case Variant::Audio:
      return below ? PayloadType::audio(open_spec(below->size() + 1)) : PayloadType::audio();
    default:
      return input;
  }
}

}  // namespace kestrix
