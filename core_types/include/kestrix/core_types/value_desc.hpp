#pragma once

// Fixed-layout value descriptions exchanged with action modules (ffi::ValueTypeDesc): their
// conversions to and from the checker's PayloadType, the description of a concrete payload,
// and the test of a produced payload against an action's output contract.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/core_types/received.hpp"
#include "kestrix/ffi.h"

namespace kestrix {

// Releases a description's vectors through their own tables. A tag outside 0 to 2 is
// left alone: nothing this engine knows how to release.
void value_desc_destroy(ffi::ValueTypeDesc& desc) noexcept;
void payload_meta_destroy(ffi::PayloadMeta& meta) noexcept;

template <>
struct ElementTraits<ffi::ValueTypeDesc> {
  static constexpr bool kOwnsNothing = false;
  static void destroy(ffi::ValueTypeDesc& desc) noexcept { value_desc_destroy(desc); }
};

template <>
struct ElementTraits<ffi::PayloadMeta> {
  static constexpr bool kOwnsNothing = false;
  static void destroy(ffi::PayloadMeta& meta) noexcept { payload_meta_destroy(meta); }
};

#pragma GCC visibility push(hidden)
template <>
const ffi::FfiVecTable* vec_table<ffi::ValueTypeDesc>() noexcept;
template <>
const ffi::FfiVecTable* vec_table<ffi::PayloadMeta>() noexcept;
template <>
const ffi::FfiVecTable* pooled_vec_table<ffi::ValueTypeDesc>() noexcept;
template <>
const ffi::FfiVecTable* pooled_vec_table<ffi::PayloadMeta>() noexcept;
#pragma GCC visibility pop

using Dimensions = Vec<ffi::FfiOptionU64>;

// An owned description. Move-only.
class ValueDesc {
 public:
  static ValueDesc unconstrained() noexcept;
  // shape: absent, or one dimension per axis (present size or open).
  static ValueDesc single(PayloadKind kinds, std::optional<Dimensions> shape) noexcept;
  static ValueDesc composite(Vec<ffi::ValueTypeDesc> components) noexcept;
  // Takes over a record as it is; release goes through the tables it carries.
  static ValueDesc adopt(ffi::ValueTypeDesc raw) noexcept { return ValueDesc(raw); }

  // Inline: every action call moves descriptions several times.
  ValueDesc(ValueDesc&& other) noexcept : raw_(other.raw_) { other.raw_.tag = ffi::FFI_DESC_UNCONSTRAINED; }
  ValueDesc& operator=(ValueDesc&& other) noexcept {
    if (this != &other) {
      value_desc_destroy(raw_);
      raw_ = other.raw_;
      other.raw_.tag = ffi::FFI_DESC_UNCONSTRAINED;
    }
    return *this;
  }
  ~ValueDesc() {
    if (raw_.tag != ffi::FFI_DESC_UNCONSTRAINED) value_desc_destroy(raw_);
  }

  ffi::ValueTypeDesc release() && noexcept {
    ffi::ValueTypeDesc raw = raw_;
    raw_.tag = ffi::FFI_DESC_UNCONSTRAINED;
    return raw;
  }
  const ffi::ValueTypeDesc& raw() const noexcept { return raw_; }
  operator const ffi::ValueTypeDesc&() const noexcept { return raw_; }

 private:
  explicit ValueDesc(ffi::ValueTypeDesc raw) noexcept : raw_(raw) {}
  ffi::ValueTypeDesc raw_;
};

ffi::FfiOptionU64 known_dimension(std::uint64_t size) noexcept;
ffi::FfiOptionU64 open_dimension() noexcept;

ValueDesc type_to_desc(const PayloadType& type);
// Tags other than 0 and 1 are read as composite; validate a module's description first.
PayloadType desc_to_type(const ffi::ValueTypeDesc& desc);
// WithArgs layers are looked through; shapes are taken as stored.
ValueDesc payload_to_desc(const ffi::Payload& payload);
// Nothing when the payload meets the contract, else the message. Shapes compare as stored.
std::optional<std::string> check_output_contract(const ffi::ValueTypeDesc& contract,
                                                 const ffi::Payload& payload);
// "[2, *]"; "[]" for no dimensions.
std::string dimension_list_text(std::span<const ffi::FfiOptionU64> dimensions);

// Whether two descriptions are equal: the same tags (any tag other than 0 and 1 read as composite),
// kinds, shape presence and dimensions (the size of an open one not looked at), and equal components
// in order. Walks without recursion, however deep the descriptions nest.
bool desc_equal(const ffi::ValueTypeDesc& a, const ffi::ValueTypeDesc& b);
// A hash of a description's content, for tables of descriptions: equal descriptions have equal
// hashes. Walks without recursion.
std::size_t desc_hash(const ffi::ValueTypeDesc& desc);

Vec<ffi::ValueTypeDesc> types_to_descs(std::span<const PayloadType> types);
Vec<ffi::ValueTypeDesc> payloads_to_descs(std::span<const ffi::Payload> payloads);
Dimensions sizes_to_dimensions(std::span<const std::uint64_t> sizes);
std::vector<std::string> sizes_to_texts(std::span<const std::uint64_t> sizes);

// The dimensions of a Single description's shape, or none when the shape is absent.
std::optional<std::span<const ffi::FfiOptionU64>> desc_dimensions(const ffi::ValueTypeDesc& desc) noexcept;
// The components of a Composite description.
std::span<const ffi::ValueTypeDesc> desc_components(const ffi::ValueTypeDesc& desc) noexcept;

// Checks a description from an action module before anything reads it: tags in range and every
// vector readable, at every level, no deeper than kMaxNestingDepth lists of components (a list that
// holds itself is refused too), and no list of components held in two places. Refused for its depth
// alone, it is releasable when it can be released whole (see validate_payload).
std::expected<void, Refusal> validate_value_desc(const ffi::ValueTypeDesc& desc);

}  // namespace kestrix
