#pragma once

// The checker's small type system: payload kind sets, argument kinds, shape specs and
// payload types, their texts, and the tests of a concrete payload against a declared type.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/ffi.h"

namespace kestrix {

// A bit set of payload kinds (Bytes 1, Tensor 2, Composite 4, Image 8, Audio 16, Scalar 32).
// It crosses into action modules as a plain byte.
using PayloadKind = std::uint8_t;

namespace kind {
inline constexpr PayloadKind kNone = 0;
inline constexpr PayloadKind kBytes = ffi::FFI_KIND_BYTES;
inline constexpr PayloadKind kTensor = ffi::FFI_KIND_TENSOR;
inline constexpr PayloadKind kComposite = ffi::FFI_KIND_COMPOSITE;
inline constexpr PayloadKind kImage = ffi::FFI_KIND_IMAGE;
inline constexpr PayloadKind kAudio = ffi::FFI_KIND_AUDIO;
inline constexpr PayloadKind kScalar = ffi::FFI_KIND_SCALAR;
inline constexpr PayloadKind kAny = ffi::FFI_KIND_ANY;
}  // namespace kind

enum class ArgKind : std::uint8_t { IntArg = 0, FloatArg = 1, StrArg = 2, BoolArg = 3 };

// Absent: rank and sizes unconstrained. Present: exactly this rank, each dimension a size
// or open (nullopt).
using ShapeDims = std::vector<std::optional<std::uint64_t>>;
using ShapeSpec = std::optional<ShapeDims>;

struct PayloadType;

// The component types of a Composite[...] type. A list is never changed once made and is shared by
// every copy of the type that holds it: a copy takes the same time however deep the type nests, and a
// list's identity stands for its content wherever a walk of a deep type is worth doing once (the check
// describes each distinct type once, however many action calls read it). It keeps a hash of its
// content and whether it holds an argument type at any depth, both worked out when it is made from
// its components' own. The last copy of a deep list takes the nested lists apart in place, needing
// no stack or memory.
class ComponentList {
 public:
  ComponentList() noexcept = default;
  explicit ComponentList(std::vector<PayloadType> components);
  ComponentList(const ComponentList& other) noexcept = default;
  ComponentList(ComponentList&& other) noexcept = default;
  ComponentList& operator=(const ComponentList& other) noexcept;
  ComponentList& operator=(ComponentList&& other) noexcept;
  ~ComponentList();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  const PayloadType* begin() const noexcept;
  const PayloadType* end() const noexcept;
  const PayloadType* data() const noexcept { return begin(); }
  const PayloadType& operator[](std::size_t i) const noexcept;
  const PayloadType& front() const noexcept;
  const PayloadType& back() const noexcept;
  std::span<const PayloadType> items() const noexcept;

  // Shared by every copy of one list; null for a list of no components.
  const void* identity() const noexcept { return shared_.get(); }
  // Equal lists have equal hashes.
  std::size_t hash() const noexcept;
  // Whether some component, at any depth, is an argument type.
  bool holds_arg() const noexcept;

  // Equal components in order; the same list is equal to itself at once.
  friend bool operator==(const ComponentList& a, const ComponentList& b);

 private:
  struct Shared;
  friend struct ComponentListShape;
  std::shared_ptr<Shared> shared_;  // null when empty
};

// The checker's type of a value; an ordinary in-process value. A copy shares the Composite list
// (ComponentList), so it takes the same time however deep the type nests; comparisons recurse under
// the stack guard.
struct PayloadType {
  enum class Variant : std::uint8_t {
    Unknown = 0,
    Bytes = 1,
    Arg = 2,
    Scalar = 3,
    Tensor = 4,
    Image = 5,
    Audio = 6,
    Composite = 7,
    CompositeOf = 8
  };

  Variant variant = Variant::Unknown;
  ArgKind arg = ArgKind::StrArg;  // Arg only
  ShapeSpec spec;                 // Tensor, Image, Audio only
  ComponentList components;       // CompositeOf only

  // Out of line: inlined into every table of types, gcc 12's sanitizer builds warn of the shape's
  // storage as maybe uninitialized.
  PayloadType() noexcept;
  PayloadType(const PayloadType& other);
  PayloadType(PayloadType&& other) noexcept;
  PayloadType& operator=(const PayloadType& other);
  PayloadType& operator=(PayloadType&& other) noexcept;
  ~PayloadType();

  static PayloadType unknown() { return {}; }
  static PayloadType bytes() { return make(Variant::Bytes); }
  static PayloadType arg_of(ArgKind kind) {
    PayloadType type = make(Variant::Arg);
    type.arg = kind;
    return type;
  }
  static PayloadType scalar() { return make(Variant::Scalar); }
  static PayloadType tensor(ShapeSpec spec = std::nullopt) {
    return with_spec(Variant::Tensor, std::move(spec));
  }
  static PayloadType image(ShapeSpec spec = std::nullopt) {
    return with_spec(Variant::Image, std::move(spec));
  }
  static PayloadType audio(ShapeSpec spec = std::nullopt) {
    return with_spec(Variant::Audio, std::move(spec));
  }
  static PayloadType composite() { return make(Variant::Composite); }
  static PayloadType composite_of(std::vector<PayloadType> components) {
    PayloadType type = make(Variant::CompositeOf);
    type.components = ComponentList(std::move(components));
    return type;
  }

  friend bool operator==(const PayloadType& a, const PayloadType& b);

 private:
  static PayloadType make(Variant variant) {
    PayloadType type;
    type.variant = variant;
    return type;
  }
  // The spec is copied in place only when present (moving a disengaged optional vector
  // upsets GCC 12's uninitialised-use analysis under the sanitizers).
  static PayloadType with_spec(Variant variant, const ShapeSpec& spec) {
    PayloadType type = make(variant);
    if (spec) type.spec.emplace(*spec);
    return type;
  }
};

struct ComponentList::Shared {
  std::vector<PayloadType> items;
  std::size_t hash;
  bool holds_arg;
};

inline std::size_t ComponentList::size() const noexcept {
  return shared_ ? shared_->items.size() : 0;
}

inline const PayloadType* ComponentList::begin() const noexcept {
  return shared_ ? shared_->items.data() : nullptr;
}

inline const PayloadType* ComponentList::end() const noexcept {
  return begin() + size();
}

inline const PayloadType& ComponentList::operator[](std::size_t i) const noexcept {
  return begin()[i];
}

inline const PayloadType& ComponentList::front() const noexcept {
  return *begin();
}

inline const PayloadType& ComponentList::back() const noexcept {
  return end()[-1];
}

inline std::span<const PayloadType> ComponentList::items() const noexcept {
  return {begin(), size()};
}

// A hash of the type's content, taken in time for its own shape and the number of its components,
// whatever their depth: equal types have equal hashes.
std::size_t payload_type_hash(const PayloadType& type) noexcept;
// Whether the type is an argument type or holds one among its components, at any depth; in constant
// time.
bool payload_type_holds_arg(const PayloadType& type) noexcept;

// A spec of `rank` open dimensions (what rank=N in an annotation gives).
ShapeSpec open_spec(std::size_t rank);

// "Any" for all six kinds, "Unknown" for none of them, else the names joined by " | ".
std::string payload_kind_text(PayloadKind kinds);
// "IntArg", "FloatArg", "StrArg", "BoolArg".
std::string_view arg_kind_text(ArgKind kind) noexcept;
// "an integer", "a float", "a string", "a boolean".
std::string_view arg_kind_description(ArgKind kind) noexcept;
// Empty when absent; "[rank=N]" when every dimension is open; else "[224, *, 3]".
std::string shape_spec_text(const ShapeSpec& spec);
std::string payload_type_text(const PayloadType& type);
// A type text longer than kWholeTypeTextLength characters is shortened to its first and last
// kShortenedTypeTextKept characters with kShortenedTypeTextGap between them: no written type is
// that long, only a generated one, whose text would otherwise fill a message or a report.
inline constexpr std::size_t kShortenedTypeTextKept = 500;
inline constexpr std::string_view kShortenedTypeTextGap = "...";
inline constexpr std::size_t kWholeTypeTextLength = 2 * kShortenedTypeTextKept + kShortenedTypeTextGap.size();
std::string shortened_type_text(std::string text);
// payload_type_text for a message, shortened.
std::string payload_type_text_for_message(const PayloadType& type);
PayloadKind payload_type_kinds(const PayloadType& type) noexcept;

// True when the text, trimmed of Unicode white space at both ends, reads as that kind.
bool check_arg_value(ArgKind kind, std::string_view text);
// Nothing when the sizes fit the shape spec, else the message (label: "Tensor", "Image" or "Audio").
std::optional<std::string> match_shape_spec(std::string_view label, const ShapeSpec& spec,
                                            std::span<const std::uint64_t> sizes);
// Nothing when the payload fits the type, else the message. WithArgs layers are looked through.
std::optional<std::string> check_payload_type(const PayloadType& expected, const ffi::Payload& payload);
// The static type of the loop variable of an 'each' over a value of this type.
std::expected<PayloadType, std::string> loop_element_type(const PayloadType& iterated);

}  // namespace kestrix
