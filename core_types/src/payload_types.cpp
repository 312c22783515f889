/*
 * Implements payload types: hashing, comparing and printing them, checking a payload against one,
 * and finding the type a loop over one yields. Nested types live in a ComponentList, whose copies
 * share one reference-counted node that caches a hash and an argument flag. Checking recurses
 * through refusal, which records where a nested mismatch lies so that check_payload_type can
 * prefix the message with it. Nesting can be deep, so printing is a loop, teardown goes through
 * release_tree, and comparing and checking recurse under the stack guard.
 */
#include "kestrix/core_types/payload_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "component_path.hpp"
#include "hash_mix.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/tensor.hpp"
#include "kestrix/support/number_text.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "kestrix/support/tree_release.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix {

using detail::mixed;

namespace {

using Variant = PayloadType::Variant;

// Entry i names bit i of a PayloadKind, as payload_kind_text reads it, so the order here must
// follow the bit positions.
constexpr std::array<std::string_view, 6> kKindNames = {"Bytes", "Tensor", "Composite",
                                                        "Image", "Audio",  "Scalar"};

std::string join_sizes(std::span<const std::uint64_t> sizes) {
  return fmt::format("{}", fmt::join(sizes, ", "));
}

std::string mismatch(const PayloadType& expected, const ffi::Payload& payload) {
  return fmt::format("expected {} but the supplied payload is {}", payload_type_text_for_message(expected),
                     payload_variant_name(payload.tag));
}

// The text of a type that is not CompositeOf.
std::string single_type_text(const PayloadType& type) {
  switch (type.variant) {
    case Variant::Unknown:
    // payload_type_text writes CompositeOf itself, brackets included, so this label only completes
    // the switch.
    case Variant::CompositeOf:
      return "Unknown";
    case Variant::Bytes:
      return "Bytes";
    case Variant::Arg:
      return std::string(arg_kind_text(type.arg));
    case Variant::Scalar:
      return "Scalar";
    case Variant::Tensor:
      return "Tensor" + shape_spec_text(type.spec);
    case Variant::Image:
      return "Image" + shape_spec_text(type.spec);
    case Variant::Audio:
      return "Audio" + shape_spec_text(type.spec);
    case Variant::Composite:
      return "Composite";
  }
  return "Unknown";
}

}  // namespace

// The last copy of a list takes it apart in place (tree_release.hpp): a node is a list, its nested
// nodes the lists of its components. A list some other copy still holds is only let go of.
struct ComponentListShape {
  static ComponentList::Shared* sole(ComponentList& list) noexcept {
    // With a use count of 1 no other copy can see the items, so they may be changed. Null means
    // the list is empty or shared.
    return list.shared_ && list.shared_.use_count() == 1 ? list.shared_.get() : nullptr;
  }
  static ComponentList* last_nested(ComponentList& list) noexcept {
    ComponentList::Shared* shared = sole(list);
    if (shared == nullptr) return nullptr;
    std::vector<PayloadType>& items = shared->items;
    // Components without a list are popped on the way, so the result is always the list of the
    // last remaining item. For [Composite[Bytes], Tensor] the Tensor goes first, then the list
    // holding Bytes is returned.
    while (!items.empty()) {
      ComponentList& last = items.back().components;
      if (last.shared_) return &last;
      items.pop_back();  // holds no list
    }
    return nullptr;
  }
  // Needs a preceding last_nested that returned a list: that call leaves the nested component at
  // the back and proves shared_ is set and unshared.
  static void drop_last_nested(ComponentList& list) noexcept { list.shared_->items.pop_back(); }
  static ComponentList take(ComponentList& list) noexcept {
    ComponentList taken;
    // The swap leaves the source empty, so destroying the component it sat in later has no nested
    // list to descend into.
    taken.shared_.swap(list.shared_);
    return taken;
  }
  static void release(ComponentList& list) noexcept { list.shared_.reset(); }
};

ComponentList::ComponentList(std::vector<PayloadType> components) {
  // An empty list keeps shared_ null, which is why hash() and holds_arg() answer 0 and false
  // without a node.
  if (components.empty()) return;
  // The hash starts from the count and mixes components in order. Both cached values must be ready
  // before the move below empties the vector. Nested lists answer from their own cache, so only
  // this level is walked.
  std::size_t hash = components.size();
  bool holds_arg = false;
  for (const PayloadType& component : components) {
    hash = mixed(hash, payload_type_hash(component));
    holds_arg = holds_arg || payload_type_holds_arg(component);
  }
  shared_ = std::make_shared<Shared>(Shared{std::move(components), hash, holds_arg});
}

ComponentList& ComponentList::operator=(const ComponentList& other) noexcept {
  // The new reference is taken before the old one is dropped, so assigning a list to itself, or
  // one nested inside the list being replaced, still works.
  ComponentList copy(other);
  shared_.swap(copy.shared_);
  return *this;  // the list held before goes with `copy`
}

ComponentList& ComponentList::operator=(ComponentList&& other) noexcept {
  // Taking the list out of `other` first matters when `other` lives inside the tree being
  // replaced, which is only let go when `taken` is destroyed.
  ComponentList taken(std::move(other));
  shared_.swap(taken.shared_);
  return *this;
}

ComponentList::~ComponentList() {
  // A shared or empty list skips this, and destroying shared_ just drops one reference. The sole
  // holder must take the tree apart here, or shared_ptr would destroy nested lists recursively.
  if (ComponentListShape::sole(*this) != nullptr) release_tree<ComponentListShape>(*this);
}

std::size_t ComponentList::hash() const noexcept {
  return shared_ ? shared_->hash : 0;
}

bool ComponentList::holds_arg() const noexcept {
  return shared_ && shared_->holds_arg;
}

bool operator==(const ComponentList& a, const ComponentList& b) {
  // Covers two empty lists as well as two copies of one node, without visiting any component.
  if (a.shared_ == b.shared_) return true;
  // Different hashes prove the lists differ, but equal hashes prove nothing, so the components are
  // still compared below.
  if (a.size() != b.size() || a.hash() != b.hash()) return false;
  // Comparing components calls this operator again for their lists, so the recursion is as deep as
  // the nesting.
  return with_stack_guard([&a, &b] { return std::equal(a.begin(), a.end(), b.begin()); });
}

std::size_t payload_type_hash(const PayloadType& type) noexcept {
  std::size_t hash = mixed(static_cast<std::size_t>(type.variant), static_cast<std::size_t>(type.arg));
  if (type.spec) {
    // A missing spec mixes in nothing, while a rank-0 spec mixes in 1, so the two feed the hash
    // differently.
    hash = mixed(hash, type.spec->size() + 1);
    // Fixed sizes map to odd numbers and an open dimension to 0, which keeps them apart: size 0
    // gives 1, size 3 gives 7.
    for (const auto& dim : *type.spec) hash = mixed(hash, dim ? *dim * 2 + 1 : 0);
  }
  return mixed(hash, type.components.hash());
}

bool payload_type_holds_arg(const PayloadType& type) noexcept {
  return type.variant == Variant::Arg || type.components.holds_arg();
}

ShapeSpec open_spec(std::size_t rank) {
  // Fixes the rank and leaves each size open: rank 2 prints as [rank=2] and matches any two sizes.
  return ShapeDims(rank, std::nullopt);
}

std::string payload_kind_text(PayloadKind kinds) {
  // Checked before the bits are walked, so the full set reads as one word and not as a joined
  // list.
  if (kinds == kind::kAny) return "Any";
  std::string text;
  for (std::size_t bit = 0; bit < kKindNames.size(); ++bit) {
    // Bits 0 and 3 together give "Bytes | Image". Bits past the table are ignored, and if no named
    // bit is set the result is "Unknown".
    if ((kinds & (1u << bit)) == 0) continue;
    if (!text.empty()) text += " | ";
    text += kKindNames[bit];
  }
  return text.empty() ? "Unknown" : text;
}

std::string_view arg_kind_text(ArgKind kind) noexcept {
  switch (kind) {
    case ArgKind::IntArg:
      return "IntArg";
    case ArgKind::FloatArg:
      return "FloatArg";
    case ArgKind::StrArg:
      return "StrArg";
    case ArgKind::BoolArg:
      return "BoolArg";
  }
  return "StrArg";
}

std::string_view arg_kind_description(ArgKind kind) noexcept {
  switch (kind) {
    case ArgKind::IntArg:
      return "an integer";
    case ArgKind::FloatArg:
      return "a float";
    case ArgKind::StrArg:
      return "a string";
    case ArgKind::BoolArg:
      return "a boolean";
  }
  return "a string";
}

std::string shape_spec_text(const ShapeSpec& spec) {
  if (!spec) return {};
  // Starts true so that a rank-0 spec prints as [rank=0]. A spec with one fixed size is written
  // out in full, as in [3, *].
  bool all_open = true;
  for (const auto& dim : *spec) all_open = all_open && !dim;
  if (all_open) return fmt::format("[rank={}]", spec->size());
  std::string text = "[";
  for (std::size_t i = 0; i < spec->size(); ++i) {
    if (i != 0) text += ", ";
    text += (*spec)[i] ? fmt::format("{}", *(*spec)[i]) : std::string("*");
  }
  return text + "]";
}

PayloadType::PayloadType() noexcept = default;
PayloadType::PayloadType(const PayloadType& other) = default;
PayloadType::PayloadType(PayloadType&& other) noexcept = default;
PayloadType& PayloadType::operator=(const PayloadType& other) = default;
PayloadType& PayloadType::operator=(PayloadType&& other) noexcept = default;
PayloadType::~PayloadType() = default;

bool operator==(const PayloadType& a, const PayloadType& b) {
  // Components come last, since they are the part that may need a deep walk.
  return a.variant == b.variant && a.arg == b.arg && a.spec == b.spec && a.components == b.components;
}

// Written iteratively: a Composite list may nest as deep as the parser accepts.
std::string payload_type_text(const PayloadType& type) {
  // A list whose closing bracket is not written yet; next is the index of the component to write
  // next.
  struct OpenList {
    const PayloadType* list;
    std::size_t next;
  };
  std::vector<OpenList> open;
  std::string text;
  const PayloadType* current = &type;
  while (current != nullptr) {
    if (current->variant == Variant::CompositeOf) {
      text += "Composite[";
      open.push_back({current, 0});
    } else {
      text += single_type_text(*current);
    }
    current = nullptr;
    // Closes finished lists until one has a component left. In Composite[Bytes,
    // Composite[Scalar]], both lists are finished after Scalar, so two brackets are added, the
    // stack empties and current stays null, which ends the outer loop.
    while (current == nullptr && !open.empty()) {
      OpenList& innermost = open.back();
      if (innermost.next < innermost.list->components.size()) {
        if (innermost.next != 0) text += ", ";
        // The reference into `open` is not used after this, so the push_back in the next round may
        // move the elements.
        current = &innermost.list->components[innermost.next++];
      } else {
        text += "]";
        open.pop_back();
      }
    }
  }
  return text;
}

std::string shortened_type_text(std::string text) {
  // The cut below subtracts the kept length from the size, so kShortenedTypeTextKept must not
  // exceed kWholeTypeTextLength, or the position would wrap around.
  if (text.size() <= kWholeTypeTextLength) return text;
  // Type texts are ASCII: any cut falls between characters.
  return text.substr(0, kShortenedTypeTextKept)
      .append(kShortenedTypeTextGap)
      .append(text, text.size() - kShortenedTypeTextKept);
}

std::string payload_type_text_for_message(const PayloadType& type) {
  return shortened_type_text(payload_type_text(type));
}

PayloadKind payload_type_kinds(const PayloadType& type) noexcept {
  switch (type.variant) {
    case Variant::Unknown:
      return kind::kAny;
    case Variant::Bytes:
      return kind::kBytes;
    case Variant::Arg:
      // Arguments have no kind bit of their own, so an Arg type matches no kind, in contrast to
      // Unknown, which admits them all.
      return kind::kNone;
    case Variant::Scalar:
      return kind::kScalar;
    case Variant::Tensor:
      return kind::kTensor;
    case Variant::Image:
      return kind::kImage;
    case Variant::Audio:
      return kind::kAudio;
    case Variant::Composite:
    case Variant::CompositeOf:
      return kind::kComposite;
  }
  return kind::kNone;
}

bool check_arg_value(ArgKind kind, std::string_view argument) {
  // Surrounding white space does not count for numbers and booleans. Booleans are matched exactly
  // after that: " 1 " passes, "True" does not.
  const std::string_view trimmed = text::trim_white_space(argument);
  switch (kind) {
    case ArgKind::IntArg:
      return text::read_integer(trimmed).has_value();
    case ArgKind::FloatArg:
      return text::read_float(trimmed).has_value();
    case ArgKind::StrArg:
      return true;
    case ArgKind::BoolArg:
      return trimmed == "true" || trimmed == "false" || trimmed == "1" || trimmed == "0";
  }
  return false;
}

std::optional<std::string> match_shape_spec(std::string_view label, const ShapeSpec& spec,
                                            std::span<const std::uint64_t> sizes) {
  if (!spec) return std::nullopt;
  // Ranks are compared first because the loop below indexes the spec by the positions of the
  // sizes.
  if (spec->size() != sizes.size()) {
    return fmt::format("{} expects rank {} (shape {}) but the supplied payload has rank {} (shape [{}])",
                       label, spec->size(), shape_spec_text(spec), sizes.size(), join_sizes(sizes));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto& dim = (*spec)[i];
    // An open dimension takes any size. Spec [*, 3] against [7, 4] passes index 0, then reports
    // that dimension 1 should be 3 but is 4.
    if (dim && *dim != sizes[i]) {
      return fmt::format("{} expects dimension {} to be {} but the supplied payload has {} (shape [{}])",
                         label, i, *dim, sizes[i], join_sizes(sizes));
    }
  }
  return std::nullopt;
}

namespace {

// check_payload_type without the path prefix: a refusal inside a Composite list leaves the
// component indices in `path`, innermost first (see at_component_path).
std::optional<std::string> refusal(const PayloadType& expected, const ffi::Payload& outer,
                                   std::vector<std::size_t>& path) {
  // Done on each recursive call, so references inside a composite are unwrapped like the outermost
  // one.
  const ffi::Payload& payload = unwrap_payload_ref(outer);
  const auto tag = payload.tag;
  switch (expected.variant) {
    case Variant::Unknown:
      return std::nullopt;
    case Variant::Bytes:
      if (tag == ffi::FFI_PAYLOAD_DATA) return std::nullopt;
      return mismatch(expected, payload);
    case Variant::Arg: {
      if (tag != ffi::FFI_PAYLOAD_ARG) return mismatch(expected, payload);
      // The text may end up quoted in the message, so invalid UTF-8 is replaced first, and the
      // check sees the same text the message shows.
      const std::string text = utf8::replace_invalid_sequences(text_view(payload.u.arg));
      if (check_arg_value(expected.arg, text)) return std::nullopt;
      return fmt::format("{} expects {} but got '{}'", payload_type_text(expected),
                         arg_kind_description(expected.arg), text);
    }
    case Variant::Scalar: {
      if (tag == ffi::FFI_PAYLOAD_TENSOR) {
        // A rank-0 tensor also counts as a scalar, while a payload tagged as scalar is still held
        // to rank 0 below.
        if (payload.u.tensor.shape.length == 0) return std::nullopt;
        return mismatch(expected, payload);
      }
      if (tag == ffi::FFI_PAYLOAD_SCALAR) {
        if (payload.u.scalar.shape.length == 0) return std::nullopt;
        return fmt::format("Scalar must be rank 0, but the supplied payload has rank {}",
                           payload.u.scalar.shape.length);
      }
      return mismatch(expected, payload);
    }
    case Variant::Tensor:
      if (tag != ffi::FFI_PAYLOAD_TENSOR) return mismatch(expected, payload);
      return match_shape_spec("Tensor", expected.spec, tensor_shape(payload.u.tensor));
    case Variant::Image: {
      if (tag != ffi::FFI_PAYLOAD_IMAGE) return mismatch(expected, payload);
      const auto shape = tensor_shape(payload.u.image.tensor);
      if (shape.size() == 3 && payload.u.image.chw != 0) {
        // Image specs are matched in height, width, channels order, so a chw shape [3, 480, 640]
        // is compared as [480, 640, 3]. A mismatch message shows the reordered sizes too.
        const std::array<std::uint64_t, 3> hwc = {shape[1], shape[2], shape[0]};
        return match_shape_spec("Image", expected.spec, hwc);
      }
      return match_shape_spec("Image", expected.spec, shape);
    }
    case Variant::Audio: {
      if (tag != ffi::FFI_PAYLOAD_AUDIO) return mismatch(expected, payload);
      const auto shape = tensor_shape(payload.u.audio.tensor);
      // Tested apart from the spec, since match_shape_spec accepts any rank when no spec is given.
      if (shape.size() != 1 && shape.size() != 2) {
        return fmt::format("Audio must be rank 1 or 2, but the supplied payload has rank {}", shape.size());
      }
      if (shape.size() == 2 && payload.u.audio.interleaved != 0) {
        // Audio specs put channels first, so an interleaved [48000, 2] is compared as [2, 48000].
        const std::array<std::uint64_t, 2> planar = {shape[1], shape[0]};
        return match_shape_spec("Audio", expected.spec, planar);
      }
      return match_shape_spec("Audio", expected.spec, shape);
    }
    case Variant::Composite:
      if (tag == ffi::FFI_PAYLOAD_COMPOSITE) return std::nullopt;
      return mismatch(expected, payload);
    case Variant::CompositeOf: {
      if (tag != ffi::FFI_PAYLOAD_COMPOSITE) return mismatch(expected, payload);
      const ffi::FfiVec& items = payload.u.composite;
      // Equal lengths are needed before the loop, which bounds itself by the expected components
      // while reading elements[i].
      if (items.length != expected.components.size()) {
        return fmt::format("Composite expects {} components, got {}", expected.components.size(),
                           items.length);
      }
      const auto* elements = static_cast<const ffi::Payload*>(items.data);
      for (std::size_t i = 0; i < expected.components.size(); ++i) {
        auto message = with_stack_guard([&] { return refusal(expected.components[i], elements[i], path); });
        if (message) {
          // Indices are added as the recursion unwinds. A mismatch in component 2 of component 0
          // leaves {2, 0}, the innermost first. The first refusal ends the search, so the path
          // describes one place only.
          path.push_back(i);
          return message;
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_payload_type(const PayloadType& expected, const ffi::Payload& payload) {
  std::vector<std::size_t> path;
  auto message = refusal(expected, payload, path);
  // The path is filled only on a refusal, so it is not needed when there is no message.
  if (!message) return std::nullopt;
  return at_component_path(path, "Composite component {}: ", *message);
}

std::expected<PayloadType, std::string> loop_element_type(const PayloadType& iterated) {
  // Builds the error result; an empty reason leaves out the colon and what follows it.
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(
        reason.empty()
            ? fmt::format("cannot iterate {}", payload_type_text_for_message(iterated))
            : fmt::format("cannot iterate {}: {}", payload_type_text_for_message(iterated), reason));
  };
  constexpr std::string_view kAmbiguous =
      "its rank is not known, so the type of the loop variable is ambiguous";
  constexpr std::string_view kRankZero = "a rank-0 value has no dimension to iterate";
  switch (iterated.variant) {
    case Variant::Tensor: {
      if (!iterated.spec) return refuse(kAmbiguous);
      const ShapeDims& dims = *iterated.spec;
      if (dims.empty()) return refuse(kRankZero);
      if (dims.size() == 1) return PayloadType::scalar();
      // The first dimension is the one iterated and the others keep their sizes: [8, 3, *] yields
      // a tensor [3, *], while [8] yields scalars.
      return PayloadType::tensor(ShapeDims(dims.begin() + 1, dims.end()));
    }
    case Variant::Image: {
      if (!iterated.spec) return refuse(kAmbiguous);
      const std::size_t rank = iterated.spec->size();
      if (rank < 2) return refuse("'each' needs rank >= 2 to iterate one channel at a time");
      // Only the rank carries over: a rank-3 image yields rank-2 images with open sizes, even if
      // the spec had fixed ones.
      return PayloadType::image(open_spec(rank - 1));
    }
    case Variant::Audio: {
      if (!iterated.spec) return refuse(kAmbiguous);
      const std::size_t rank = iterated.spec->size();
      if (rank == 0) return refuse(kRankZero);
      if (rank == 1) return PayloadType::scalar();
      // Iterating rank 2 gives rank-1 audio of open length, so a fixed sample count in the spec is
      // not passed on.
      return PayloadType::audio(open_spec(1));
    }
    default:
      // Composites land here too, even when their component types are known, as do bytes, scalars,
      // arguments and Unknown.
      return refuse("");
  }
}

}  // namespace kestrix
