#include "kestrix/core_types/value_desc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "component_path.hpp"
#include "desc_lists.hpp"
#include "ffi_table_impl.hpp"
#include "hash_mix.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/received.hpp"
#include "kestrix/core_types/tensor.hpp"
#include "kestrix/support/nesting_bound.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "kestrix/support/tree_release.hpp"
#include "list_pool.hpp"

KESTRIX_DEFINE_VEC_TABLE(kestrix::ffi::ValueTypeDesc)
KESTRIX_DEFINE_VEC_TABLE(kestrix::ffi::PayloadMeta)
KESTRIX_DEFINE_POOLED_VEC_TABLE(kestrix::ffi::ValueTypeDesc)
KESTRIX_DEFINE_POOLED_VEC_TABLE(kestrix::ffi::PayloadMeta)

namespace kestrix {

using detail::mixed;

namespace {

using Variant = PayloadType::Variant;

ffi::ValueTypeDesc make_desc(std::uint32_t tag) noexcept {
  ffi::ValueTypeDesc raw{};
  raw.tag = tag;
  return raw;
}

std::optional<Dimensions> spec_to_dimensions(const ShapeSpec& spec) {
  if (!spec) return std::nullopt;
  auto dims = Dimensions::with_capacity(spec->size());
  for (const auto& dim : *spec) dims.push_back(dim ? known_dimension(*dim) : open_dimension());
  return dims;
}

// The kind bit of a payload that is neither Composite nor Error (Arg has none).
PayloadKind single_kind(std::uint32_t tag) noexcept {
  switch (tag) {
    case ffi::FFI_PAYLOAD_DATA:
      return kind::kBytes;
    case ffi::FFI_PAYLOAD_TENSOR:
      return kind::kTensor;
    case ffi::FFI_PAYLOAD_IMAGE:
      return kind::kImage;
    case ffi::FFI_PAYLOAD_AUDIO:
      return kind::kAudio;
    case ffi::FFI_PAYLOAD_SCALAR:
      return kind::kScalar;
    default:
      return kind::kNone;
  }
}

std::string sizes_text(std::span<const std::uint64_t> sizes) {
  return fmt::format("[{}]", fmt::join(sizes, ", "));
}

// Descriptions and metadata nest as deep as a parameter's type: both are taken apart in place, each
// vector destroyed only once it holds no nested vector, whichever module's table it has. A node of a
// description is a list of components (32 bytes, moved with two stores), not a whole record: the
// records of a deep chain are many.
struct DescListShape {
  static ffi::FfiVec* last_nested(ffi::FfiVec& list) noexcept {
    auto* components = static_cast<ffi::ValueTypeDesc*>(list.data);
    while (list.length != 0) {
      ffi::ValueTypeDesc& last = components[list.length - 1];
      // A composite component is a nested node even when empty: on the way back up its list holds its
      // parent's, which may have no components left by then.
      if (last.tag == ffi::FFI_DESC_COMPOSITE) return &last.u.composite;
      release_flat(last);  // holds no list of components: released in place
      --list.length;
    }
    return nullptr;
  }
  static void drop_last_nested(ffi::FfiVec& list) noexcept { --list.length; }
  static ffi::FfiVec take(ffi::FfiVec& list) noexcept {
    const ffi::FfiVec taken = list;
    list = ffi::FfiVec{reinterpret_cast<void*>(alignof(ffi::ValueTypeDesc)), 0, 0, nullptr};
    return taken;
  }
  static void release(ffi::FfiVec& list) noexcept {
    ElementTraits<ffi::FfiVec>::destroy(list);  // nothing when it has no table
    list = ffi::FfiVec{};
  }
  // A record whose composite list, if any, holds no components.
  static void release_flat(ffi::ValueTypeDesc& desc) noexcept {
    if (desc.tag == ffi::FFI_DESC_SINGLE) {
      if (desc.u.single.shape.tag == ffi::FFI_SOME)
        ElementTraits<ffi::FfiVec>::destroy(desc.u.single.shape.value);
    } else if (desc.tag == ffi::FFI_DESC_COMPOSITE) {
      ElementTraits<ffi::FfiVec>::destroy(desc.u.composite);
    }
    desc = make_desc(ffi::FFI_DESC_UNCONSTRAINED);
  }
};

struct MetaShape {
  static ffi::PayloadMeta* last_nested(ffi::PayloadMeta& meta) noexcept {
    if (meta.tag != ffi::FFI_META_COMPOSITE || meta.u.composite.length == 0) return nullptr;
    return static_cast<ffi::PayloadMeta*>(meta.u.composite.data) + (meta.u.composite.length - 1);
  }
  static void drop_last_nested(ffi::PayloadMeta& meta) noexcept { --meta.u.composite.length; }
  static ffi::PayloadMeta take(ffi::PayloadMeta& meta) noexcept {
    const ffi::PayloadMeta taken = meta;
    meta = ffi::PayloadMeta{};
    return taken;
  }
  static void release(ffi::PayloadMeta& meta) noexcept {
    if (meta.tag == ffi::FFI_META_COMPOSITE) ElementTraits<ffi::FfiVec>::destroy(meta.u.composite);
    meta = ffi::PayloadMeta{};
  }
};

}  // namespace

namespace {

// Releases a list that holds no element any more: storage of the engine's pool goes straight back to
// it (a check releases the copies it hands out list by list, a chain of thousands a call), any other
// through its table.
template <class T>
void release_emptied(ffi::FfiVec& list, detail::PooledBatch& batch) noexcept {
  if (list.table == pooled_vec_table<T>()) {
    if (list.capacity != 0) batch.give(list.data, list.capacity * sizeof(T));
  } else {
    ElementTraits<ffi::FfiVec>::destroy(list);
  }
}

// A list of one element gives it up and is released empty, from the top down: a chain of such lists
// (a Composite of one component nested deep) needs neither a walk back up nor memory. Leaves in
// `current` the first record that is not a Composite (tag `composite`) of one element. In place: most
// records released are not such lists, and take neither a batch nor a copy.
template <class T>
void release_chain(T& current, std::uint32_t composite) noexcept {
  const auto one_element = [composite](const T& record) {
    return record.tag == composite && record.u.composite.length == 1;
  };
  if (!one_element(current)) return;
  detail::PooledBatch batch;
  while (one_element(current)) {
    ffi::FfiVec list = current.u.composite;
    const auto& only = *static_cast<const T*>(list.data);
    // Down a chain only the list moves, not the whole record.
    if (only.tag == composite) {
      current.u.composite = only.u.composite;
    } else {
      current = only;
    }
    list.length = 0;
    release_emptied<T>(list, batch);
  }
}

}  // namespace

// The first list of more components is taken apart in place (release_tree).
void value_desc_destroy(ffi::ValueTypeDesc& desc) noexcept {
  ffi::ValueTypeDesc current = desc;
  desc = make_desc(ffi::FFI_DESC_UNCONSTRAINED);
  release_chain(current, ffi::FFI_DESC_COMPOSITE);
  if (current.tag == ffi::FFI_DESC_COMPOSITE) release_tree<DescListShape>(current.u.composite);
  DescListShape::release_flat(current);
}

void payload_meta_destroy(ffi::PayloadMeta& meta) noexcept {
  ffi::PayloadMeta current = MetaShape::take(meta);
  release_chain(current, ffi::FFI_META_COMPOSITE);
  release_tree<MetaShape>(current);
}

ValueDesc ValueDesc::unconstrained() noexcept {
  return ValueDesc(make_desc(ffi::FFI_DESC_UNCONSTRAINED));
}

ValueDesc ValueDesc::single(PayloadKind kinds, std::optional<Dimensions> shape) noexcept {
  ffi::ValueTypeDesc raw = make_desc(ffi::FFI_DESC_SINGLE);
  raw.u.single.kinds = kinds;
  if (shape) {
    raw.u.single.shape.tag = ffi::FFI_SOME;
    raw.u.single.shape.value = std::move(*shape).release();
  } else {
    raw.u.single.shape.tag = ffi::FFI_NONE;
    raw.u.single.shape.value = Dimensions().release();
  }
  return ValueDesc(raw);
}

ValueDesc ValueDesc::composite(Vec<ffi::ValueTypeDesc> components) noexcept {
  ffi::ValueTypeDesc raw = make_desc(ffi::FFI_DESC_COMPOSITE);
  raw.u.composite = std::move(components).release();
  return ValueDesc(raw);
}

ffi::FfiOptionU64 known_dimension(std::uint64_t size) noexcept {
  ffi::FfiOptionU64 dim{};
  dim.tag = ffi::FFI_SOME;
  dim.value = size;
  return dim;
}

ffi::FfiOptionU64 open_dimension() noexcept {
  ffi::FfiOptionU64 dim{};
  dim.tag = ffi::FFI_NONE;
  dim.value = 0;
  return dim;
}

std::optional<std::span<const ffi::FfiOptionU64>> desc_dimensions(const ffi::ValueTypeDesc& desc) noexcept {
  if (desc.tag != ffi::FFI_DESC_SINGLE || desc.u.single.shape.tag != ffi::FFI_SOME) return std::nullopt;
  const ffi::FfiVec& dims = desc.u.single.shape.value;
  return std::span<const ffi::FfiOptionU64>(static_cast<const ffi::FfiOptionU64*>(dims.data),
                                            static_cast<std::size_t>(dims.length));
}

std::span<const ffi::ValueTypeDesc> desc_components(const ffi::ValueTypeDesc& desc) noexcept {
  return {static_cast<const ffi::ValueTypeDesc*>(desc.u.composite.data),
          static_cast<std::size_t>(desc.u.composite.length)};
}

ValueDesc type_to_desc(const PayloadType& type) {
  switch (type.variant) {
    case Variant::Unknown:
      return ValueDesc::unconstrained();
    case Variant::Bytes:
    case Variant::Arg:
    case Variant::Composite:
      return ValueDesc::single(payload_type_kinds(type), std::nullopt);
    case Variant::Scalar:
      return ValueDesc::single(kind::kScalar, Dimensions());
    case Variant::Tensor:
    case Variant::Image:
    case Variant::Audio:
      return ValueDesc::single(payload_type_kinds(type), spec_to_dimensions(type.spec));
    case Variant::CompositeOf:
      return ValueDesc::composite(types_to_descs(type.components.items()));
  }
  return ValueDesc::unconstrained();
}

PayloadType desc_to_type(const ffi::ValueTypeDesc& desc) {
  if (desc.tag == ffi::FFI_DESC_UNCONSTRAINED) return PayloadType::unknown();
  if (desc.tag != ffi::FFI_DESC_SINGLE) {
    std::vector<PayloadType> components;
    components.reserve(desc.u.composite.length);
    for (const auto& component : desc_components(desc)) {
      components.push_back(with_stack_guard([&component] { return desc_to_type(component); }));
    }
    return PayloadType::composite_of(std::move(components));
  }
  // Built in place: the result's spec is filled directly, never moved in.
  const PayloadKind kinds = desc.u.single.kinds;
  PayloadType type;
  if (kinds == kind::kAudio || kinds == kind::kImage || kinds == kind::kTensor) {
    type.variant = kinds == kind::kAudio   ? Variant::Audio
                   : kinds == kind::kImage ? Variant::Image
                                           : Variant::Tensor;
    if (const auto dims = desc_dimensions(desc)) {
      type.spec.emplace();
      type.spec->reserve(dims->size());
      for (const auto& dim : *dims) {
        type.spec->push_back(dim.tag == ffi::FFI_SOME ? std::optional<std::uint64_t>(dim.value)
                                                      : std::nullopt);
      }
    }
    return type;
  }
  if (kinds & kind::kTensor) {
    type.variant = Variant::Tensor;
  } else if (kinds & kind::kImage) {
    type.variant = Variant::Image;
  } else if (kinds & kind::kAudio) {
    type.variant = Variant::Audio;
  } else if (kinds & kind::kComposite) {
    type.variant = Variant::Composite;
  } else if (kinds & kind::kScalar) {
    type.variant = Variant::Scalar;
  } else if (kinds & kind::kBytes) {
    type.variant = Variant::Bytes;
  }
  return type;
}

ValueDesc payload_to_desc(const ffi::Payload& outer) {
  const ffi::Payload& payload = unwrap_payload_ref(outer);
  switch (payload.tag) {
    case ffi::FFI_PAYLOAD_DATA:
      return ValueDesc::single(kind::kBytes, std::nullopt);
    case ffi::FFI_PAYLOAD_ARG:
      return ValueDesc::single(kind::kNone, std::nullopt);
    case ffi::FFI_PAYLOAD_TENSOR:
    case ffi::FFI_PAYLOAD_IMAGE:
    case ffi::FFI_PAYLOAD_AUDIO:
    case ffi::FFI_PAYLOAD_SCALAR:
      return ValueDesc::single(single_kind(payload.tag),
                               sizes_to_dimensions(tensor_shape(*payload_tensor(payload))));
    case ffi::FFI_PAYLOAD_COMPOSITE: {
      const auto* items = static_cast<const ffi::Payload*>(payload.u.composite.data);
      return ValueDesc::composite(
          payloads_to_descs({items, static_cast<std::size_t>(payload.u.composite.length)}));
    }
    default:
      return ValueDesc::unconstrained();  // Error
  }
}

std::string dimension_list_text(std::span<const ffi::FfiOptionU64> dimensions) {
  std::string text = "[";
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    if (i != 0) text += ", ";
    text += dimensions[i].tag == ffi::FFI_SOME ? fmt::format("{}", dimensions[i].value) : std::string("*");
  }
  return text + "]";
}

namespace {

bool is_composite_desc(const ffi::ValueTypeDesc& desc) noexcept {
  return desc.tag != ffi::FFI_DESC_UNCONSTRAINED && desc.tag != ffi::FFI_DESC_SINGLE;
}

// Visits each record before its components, components in order, until `visit` answers false. The
// first component is taken next at once: a deep chain needs no list of pending records, and a
// description without a composite of several components (every call's contract, as a rule) none at
// all.
template <class Visit>
bool visit_records(const ffi::ValueTypeDesc& desc, Visit visit) {
  std::vector<const ffi::ValueTypeDesc*> pending;
  const ffi::ValueTypeDesc* current = &desc;
  for (;;) {
    while (current != nullptr) {
      if (!visit(*current)) return false;
      if (!is_composite_desc(*current)) break;
      const auto components = desc_components(*current);
      for (std::size_t i = components.size(); i-- > 1;) pending.push_back(&components[i]);
      current = components.empty() ? nullptr : &components[0];
    }
    if (pending.empty()) return true;
    current = pending.back();
    pending.pop_back();
  }
}

// A record's own part of a hash: its tag, kinds and dimensions, or its number of components.
std::size_t record_hash(std::size_t hash, const ffi::ValueTypeDesc& desc) noexcept {
  if (desc.tag == ffi::FFI_DESC_UNCONSTRAINED) return mixed(hash, 1);
  if (is_composite_desc(desc)) return mixed(mixed(hash, 2), desc.u.composite.length);
  hash = mixed(mixed(hash, 3), desc.u.single.kinds);
  if (const auto dimensions = desc_dimensions(desc)) {
    hash = mixed(hash, dimensions->size() + 1);
    for (const auto& dim : *dimensions) hash = mixed(hash, dim.tag == ffi::FFI_SOME ? dim.value * 2 + 1 : 0);
  }
  return hash;
}

bool same_dimension(const ffi::FfiOptionU64& a, const ffi::FfiOptionU64& b) noexcept {
  const bool known = a.tag == ffi::FFI_SOME;
  return known == (b.tag == ffi::FFI_SOME) && (!known || a.value == b.value);
}

// Whether two records agree in all but their components.
bool same_record(const ffi::ValueTypeDesc& a, const ffi::ValueTypeDesc& b) noexcept {
  if (a.tag == ffi::FFI_DESC_UNCONSTRAINED || b.tag == ffi::FFI_DESC_UNCONSTRAINED) return a.tag == b.tag;
  const bool composite = is_composite_desc(a);
  if (composite != is_composite_desc(b)) return false;
  if (composite) return a.u.composite.length == b.u.composite.length;
  if (a.u.single.kinds != b.u.single.kinds) return false;
  const auto a_dims = desc_dimensions(a);
  const auto b_dims = desc_dimensions(b);
  if (a_dims.has_value() != b_dims.has_value()) return false;
  return !a_dims ||
         std::equal(a_dims->begin(), a_dims->end(), b_dims->begin(), b_dims->end(), same_dimension);
}

}  // namespace

std::size_t desc_hash(const ffi::ValueTypeDesc& desc) {
  std::size_t hash = 0;
  visit_records(desc, [&hash](const ffi::ValueTypeDesc& record) {
    hash = record_hash(hash, record);
    return true;
  });
  return hash;
}

bool desc_equal(const ffi::ValueTypeDesc& a, const ffi::ValueTypeDesc& b) {
  std::vector<std::pair<const ffi::ValueTypeDesc*, const ffi::ValueTypeDesc*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [left, right] = pending.back();
    pending.pop_back();
    // A list of one component is followed down at once: a deep chain needs no list of pending pairs.
    for (;;) {
      if (left == right) break;  // the very same record
      if (!same_record(*left, *right)) return false;
      if (!is_composite_desc(*left)) break;
      const auto left_components = desc_components(*left);
      const auto right_components = desc_components(*right);
      if (left_components.data() == right_components.data() || left_components.empty()) break;
      for (std::size_t i = left_components.size(); i-- > 1;) {
        pending.emplace_back(&left_components[i], &right_components[i]);
      }
      left = &left_components[0];
      right = &right_components[0];
    }
  }
  return true;
}

namespace {

// check_output_contract without the path prefix: a failure inside a composite leaves the
// component indices in `path`, innermost first (see at_component_path).
std::optional<std::string> contract_failure(const ffi::ValueTypeDesc& contract, const ffi::Payload& outer,
                                            std::vector<std::size_t>& path) {
  const ffi::Payload& payload = unwrap_payload_ref(outer);
  if (contract.tag == ffi::FFI_DESC_UNCONSTRAINED) return std::nullopt;
  if (contract.tag == ffi::FFI_DESC_SINGLE) {
    if (payload.tag == ffi::FFI_PAYLOAD_COMPOSITE || payload.tag == ffi::FFI_PAYLOAD_ERROR) {
      return std::string("Expected non-Composite payload");
    }
    const PayloadKind produced = single_kind(payload.tag);
    if ((contract.u.single.kinds & produced) == 0) {
      return fmt::format("Expected {}, produced {}", payload_kind_text(contract.u.single.kinds),
                         payload_kind_text(produced));
    }
    const auto expected = desc_dimensions(contract);
    const ffi::Tensor* tensor = payload_tensor(payload);
    if (!expected || tensor == nullptr) return std::nullopt;
    const auto sizes = tensor_shape(*tensor);
    bool fits = expected->size() == sizes.size();
    for (std::size_t i = 0; fits && i < sizes.size(); ++i) {
      fits = (*expected)[i].tag != ffi::FFI_SOME || (*expected)[i].value == sizes[i];
    }
    if (fits) return std::nullopt;
    return fmt::format("Expected shape {}, produced {}", dimension_list_text(*expected), sizes_text(sizes));
  }
  if (payload.tag != ffi::FFI_PAYLOAD_COMPOSITE) return std::string("Expected Composite payload");
  const auto components = desc_components(contract);
  if (components.size() != payload.u.composite.length) {
    return fmt::format("Expected {} components, produced {}", components.size(), payload.u.composite.length);
  }
  const auto* items = static_cast<const ffi::Payload*>(payload.u.composite.data);
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto message = with_stack_guard([&] { return contract_failure(components[i], items[i], path); });
    if (message) {
      path.push_back(i);
      return message;
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads the payload directly instead of describing it first: no allocation on the path of
// every action call.
std::optional<std::string> check_output_contract(const ffi::ValueTypeDesc& contract,
                                                 const ffi::Payload& payload) {
  std::vector<std::size_t> path;
  auto message = contract_failure(contract, payload, path);
  if (!message) return std::nullopt;
  return at_component_path(path, "Component {}: ", *message);
}

Vec<ffi::ValueTypeDesc> types_to_descs(std::span<const PayloadType> types) {
  auto descs = Vec<ffi::ValueTypeDesc>::with_capacity(types.size());
  for (const auto& type : types) {
    descs.push_back(with_stack_guard([&type] { return type_to_desc(type).release(); }));
  }
  return descs;
}

Vec<ffi::ValueTypeDesc> payloads_to_descs(std::span<const ffi::Payload> payloads) {
  auto descs = Vec<ffi::ValueTypeDesc>::with_capacity(payloads.size());
  for (const auto& payload : payloads) {
    descs.push_back(with_stack_guard([&payload] { return payload_to_desc(payload).release(); }));
  }
  return descs;
}

Dimensions sizes_to_dimensions(std::span<const std::uint64_t> sizes) {
  auto dims = Dimensions::uninitialized(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) dims[i] = known_dimension(sizes[i]);
  return dims;
}

std::vector<std::string> sizes_to_texts(std::span<const std::uint64_t> sizes) {
  std::vector<std::string> texts;
  texts.reserve(sizes.size());
  for (std::uint64_t size : sizes) texts.push_back(fmt::format("{}", size));
  return texts;
}

namespace {

// The checks of one record, not of its components.
std::expected<void, std::string> validate_record(const ffi::ValueTypeDesc& desc) {
  switch (desc.tag) {
    case ffi::FFI_DESC_UNCONSTRAINED:
      return {};
    case ffi::FFI_DESC_SINGLE: {
      const ffi::FfiOptionVec& shape = desc.u.single.shape;
      if (shape.tag == ffi::FFI_NONE) return {};
      if (shape.tag != ffi::FFI_SOME) {
        return std::unexpected(fmt::format("invalid shape presence tag {}", shape.tag));
      }
      if (!vec_readable(shape.value, sizeof(ffi::FfiOptionU64)))
        return std::unexpected(std::string("unreadable shape vector"));
      const auto dims = desc_dimensions(desc);
      for (const auto& dim : *dims) {
        if (dim.tag != ffi::FFI_SOME && dim.tag != ffi::FFI_NONE) {
          return std::unexpected(fmt::format("invalid dimension presence tag {}", dim.tag));
        }
      }
      return {};
    }
    case ffi::FFI_DESC_COMPOSITE:
      if (!vec_readable(desc.u.composite, sizeof(ffi::ValueTypeDesc)))
        return std::unexpected(std::string("unreadable component vector"));
      return {};
    default:
      return std::unexpected(fmt::format("invalid description tag {}", desc.tag));
  }
}

}  // namespace

std::span<const ffi::ValueTypeDesc> detail::DescLists::nested(const ffi::ValueTypeDesc& desc) noexcept {
  return is_composite_desc(desc) ? desc_components(desc) : std::span<const ffi::ValueTypeDesc>();
}

std::expected<void, std::string> detail::DescLists::check(const ffi::ValueTypeDesc& desc) {
  return validate_record(desc);
}

bool detail::DescLists::own(const ffi::ValueTypeDesc& desc, OwnedStorage& storage) {
  if (desc.tag == ffi::FFI_DESC_SINGLE)
    return desc.u.single.shape.tag != ffi::FFI_SOME ||
           storage.own(desc.u.single.shape.value, sizeof(ffi::FfiOptionU64));
  // A list of components is the walk's to enter; one of none may still own a block.
  return desc.tag != ffi::FFI_DESC_COMPOSITE || desc.u.composite.length != 0 ||
         storage.own(desc.u.composite, sizeof(ffi::ValueTypeDesc));
}

std::expected<void, Refusal> validate_value_desc(const ffi::ValueTypeDesc& desc) {
  if (auto checked = detail::check_desc_received(desc); !checked)
    return std::unexpected(std::move(checked.error().refusal));
  return {};
}

}  // namespace kestrix
