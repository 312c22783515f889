#include "kestrix/core_types/action_call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "answer_checks.hpp"
#include "desc_lists.hpp"
#include "ffi_table_impl.hpp"
#include "kestrix/core_types/received.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "list_pool.hpp"

namespace kestrix {

namespace {

ffi::PayloadMeta make_meta(std::uint32_t tag) noexcept {
  ffi::PayloadMeta meta{};
  meta.tag = tag;
  return meta;
}

ffi::PayloadMeta payload_meta(const ffi::Payload& outer) {
  const ffi::Payload& payload = unwrap_payload_ref(outer);
  switch (payload.tag) {
    case ffi::FFI_PAYLOAD_TENSOR:
    case ffi::FFI_PAYLOAD_SCALAR: {
      ffi::PayloadMeta meta = make_meta(ffi::FFI_META_TENSOR);
      meta.u.dtype = payload_tensor(payload)->dtype;
      return meta;
    }
    case ffi::FFI_PAYLOAD_IMAGE: {
      ffi::PayloadMeta meta = make_meta(ffi::FFI_META_IMAGE);
      meta.u.image.dtype = payload.u.image.tensor.dtype;
      meta.u.image.color_space = payload.u.image.color_space;
      meta.u.image.chw = payload.u.image.chw;
      return meta;
    }
    case ffi::FFI_PAYLOAD_AUDIO: {
      ffi::PayloadMeta meta = make_meta(ffi::FFI_META_AUDIO);
      meta.u.audio.dtype = payload.u.audio.tensor.dtype;
      meta.u.audio.sample_rate = payload.u.audio.sample_rate;
      meta.u.audio.interleaved = payload.u.audio.interleaved;
      meta.u.audio.channel_layout = payload.u.audio.channel_layout;
      return meta;
    }
    case ffi::FFI_PAYLOAD_COMPOSITE: {
      const ffi::FfiVec& items = payload.u.composite;
      auto metas = Vec<ffi::PayloadMeta>::with_capacity(items.length);
      const auto* elements = static_cast<const ffi::Payload*>(items.data);
      // Values nest as deep as a module makes them: each level is entered under the stack guard.
      for (std::uint64_t i = 0; i < items.length; ++i) {
        metas.push_back(with_stack_guard([&] { return payload_meta(elements[i]); }));
      }
      ffi::PayloadMeta meta = make_meta(ffi::FFI_META_COMPOSITE);
      meta.u.composite = std::move(metas).release();
      return meta;
    }
    default:
      return make_meta(ffi::FFI_META_NONE);
  }
}

// Whether a list of reasons can be read, each reason too.
std::expected<void, std::string> readable_reasons(const ffi::FfiVec& list) {
  auto readable = check_text_list(list, 1);
  if (!readable) {
    if (!readable.error().item) return std::unexpected(std::string("unreadable list of reasons"));
    return std::unexpected(fmt::format("unreadable reason {}", *readable.error().item));
  }
  return {};
}

std::span<const ffi::FfiString> strings_of(const ffi::FfiVec& list) noexcept {
  return {static_cast<const ffi::FfiString*>(list.data), static_cast<std::size_t>(list.length)};
}

}  // namespace

// ---- Descriptor ----

Descriptor::Descriptor(ValueDesc desc, ffi::PayloadMeta meta) noexcept {
  raw_.desc = std::move(desc).release();
  raw_.meta = meta;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    descriptor_destroy(raw_);
    raw_ = other.raw_;
    clear(other.raw_);
  }
  return *this;
}

void descriptor_destroy(ffi::PayloadDescriptor& descriptor) noexcept {
  value_desc_destroy(descriptor.desc);
  payload_meta_destroy(descriptor.meta);
}

Descriptor payload_descriptor(const ffi::Payload& payload) {
  // In this order: the description is released if the metadata finds no memory.
  ValueDesc desc = payload_to_desc(payload);
  return Descriptor(std::move(desc), payload_meta(payload));
}

Vec<ffi::PayloadMeta> descs_to_empty_metas(std::span<const ffi::ValueTypeDesc> descs) {
  auto metas = Vec<ffi::PayloadMeta>::with_capacity(descs.size());
  for (const auto& desc : descs) {
    if (desc.tag == ffi::FFI_DESC_COMPOSITE) {
      ffi::PayloadMeta meta = make_meta(ffi::FFI_META_COMPOSITE);
      meta.u.composite =
          with_stack_guard([&desc] { return descs_to_empty_metas(desc_components(desc)).release(); });
      metas.push_back(meta);
    } else {
      metas.push_back(make_meta(ffi::FFI_META_NONE));
    }
  }
  return metas;
}

Descriptor desc_to_descriptor(ValueDesc desc) {
  ffi::PayloadMeta meta = make_meta(ffi::FFI_META_NONE);
  if (desc.raw().tag == ffi::FFI_DESC_COMPOSITE) {
    meta.tag = ffi::FFI_META_COMPOSITE;
    meta.u.composite = descs_to_empty_metas(desc_components(desc.raw())).release();
  }
  return Descriptor(std::move(desc), meta);
}

// ---- DescriptorImage ----

namespace {

// A record of the image holding no list of its own yet: a composite an empty list, a shape an empty
// one (desc_to_descriptor's records are the same).
ffi::ValueTypeDesc shell_record(const ffi::ValueTypeDesc& source) noexcept {
  ffi::ValueTypeDesc record{};
  record.tag = source.tag;
  if (source.tag == ffi::FFI_DESC_SINGLE) {
    record.u.single.kinds = source.u.single.kinds;
    record.u.single.shape.tag = source.u.single.shape.tag;
    record.u.single.shape.value = Dimensions().release();
  } else if (source.tag != ffi::FFI_DESC_UNCONSTRAINED) {
    record.u.composite = Vec<ffi::ValueTypeDesc>().release();
  }
  return record;
}

ffi::PayloadMeta shell_meta(const ffi::ValueTypeDesc& source) noexcept {
  if (source.tag != ffi::FFI_DESC_COMPOSITE) return make_meta(ffi::FFI_META_NONE);
  ffi::PayloadMeta meta = make_meta(ffi::FFI_META_COMPOSITE);
  meta.u.composite = Vec<ffi::PayloadMeta>().release();
  return meta;
}

}  // namespace

DescriptorImage::DescriptorImage(const ffi::ValueTypeDesc& desc) {
  root_.desc = shell_record(desc);
  root_.meta = shell_meta(desc);
  // The record at byte `at` of list `list`, or of the root descriptor. Found again after every list
  // added: the image moves as it grows.
  const auto holder = [this](std::uint64_t list, std::uint64_t at) {
    return (list == kRoot ? reinterpret_cast<std::uint8_t*>(&root_)
                          : reinterpret_cast<std::uint8_t*>(image_.data()) + lists_[list].start) +
           at;
  };
  const auto desc_record = [&](std::uint64_t list, std::uint64_t at) -> ffi::ValueTypeDesc& {
    return *reinterpret_cast<ffi::ValueTypeDesc*>(holder(list, at));
  };
  const auto meta_record = [&](std::uint64_t list, std::uint64_t at) -> ffi::PayloadMeta& {
    return *reinterpret_cast<ffi::PayloadMeta*>(holder(list, at));
  };
  // A list of `count` elements of `size` bytes, zeroed, whose data address lies at byte `field` of
  // list `held_by`: its index.
  const auto add_list = [this](std::uint64_t count, std::size_t size, std::uint64_t held_by,
                               std::uint64_t field) {
    const std::uint64_t start = image_.size() * sizeof(std::uint64_t);
    const std::uint64_t bytes = count * size;
    image_.resize(image_.size() + (bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    lists_.push_back(List{start, bytes, held_by, field});
    return lists_.size() - 1;
  };
  const auto elements = [this](std::uint64_t list) {
    return reinterpret_cast<std::uint8_t*>(image_.data()) + lists_[list].start;
  };
  struct Pending {
    std::uint64_t desc_list;  // the list that holds the description's record, or kRoot
    std::uint64_t desc_at;    // the record's byte offset in it
    std::uint64_t meta_list;
    std::uint64_t meta_at;
    const ffi::ValueTypeDesc* source;
  };
  std::vector<Pending> pending{
      {kRoot, offsetof(ffi::PayloadDescriptor, desc), kRoot, offsetof(ffi::PayloadDescriptor, meta), &desc}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const ffi::ValueTypeDesc& source = *next.source;
    if (source.tag == ffi::FFI_DESC_SINGLE) {
      const auto dimensions = desc_dimensions(source);
      if (!dimensions || dimensions->empty()) continue;
      const std::uint64_t count = dimensions->size();
      const std::uint64_t list =
          add_list(count, sizeof(ffi::FfiOptionU64), next.desc_list,
                   next.desc_at + offsetof(ffi::ValueTypeDesc, u.single.shape.value.data));
      std::memcpy(elements(list), dimensions->data(), dimensions->size_bytes());
      desc_record(next.desc_list, next.desc_at).u.single.shape.value =
          ffi::FfiVec{nullptr, count, count, pooled_vec_table<ffi::FfiOptionU64>()};
      continue;
    }
    if (source.tag != ffi::FFI_DESC_COMPOSITE) continue;
    const auto components = desc_components(source);
    if (components.empty()) continue;
    const std::uint64_t count = components.size();
    const std::uint64_t descs = add_list(count, sizeof(ffi::ValueTypeDesc), next.desc_list,
                                         next.desc_at + offsetof(ffi::ValueTypeDesc, u.composite.data));
    const std::uint64_t metas = add_list(count, sizeof(ffi::PayloadMeta), next.meta_list,
                                         next.meta_at + offsetof(ffi::PayloadMeta, u.composite.data));
    for (std::uint64_t i = 0; i < count; ++i) {
      const ffi::ValueTypeDesc component = shell_record(components[i]);
      const ffi::PayloadMeta meta = shell_meta(components[i]);
      std::memcpy(elements(descs) + i * sizeof component, &component, sizeof component);
      std::memcpy(elements(metas) + i * sizeof meta, &meta, sizeof meta);
    }
    desc_record(next.desc_list, next.desc_at).u.composite =
        ffi::FfiVec{nullptr, count, count, pooled_vec_table<ffi::ValueTypeDesc>()};
    meta_record(next.meta_list, next.meta_at).u.composite =
        ffi::FfiVec{nullptr, count, count, pooled_vec_table<ffi::PayloadMeta>()};
    for (std::uint64_t i = count; i-- > 0;) {
      pending.push_back(
          {descs, i * sizeof(ffi::ValueTypeDesc), metas, i * sizeof(ffi::PayloadMeta), &components[i]});
    }
  }
}

namespace {

// A list's bytes. Most lists of a description are one record or one dimension long: copied in place,
// not by a call.
void copy_list(std::uint8_t* to, const std::uint8_t* from, std::uint64_t bytes) noexcept {
  switch (bytes) {
    case sizeof(ffi::ValueTypeDesc):
      std::memcpy(to, from, sizeof(ffi::ValueTypeDesc));
      return;
    case sizeof(ffi::PayloadMeta):
      std::memcpy(to, from, sizeof(ffi::PayloadMeta));
      return;
    case sizeof(ffi::FfiOptionU64):
      std::memcpy(to, from, sizeof(ffi::FfiOptionU64));
      return;
    default:
      std::memcpy(to, from, bytes);
  }
}

}  // namespace

Descriptor DescriptorImage::copy() const {
  ffi::PayloadDescriptor raw = root_;
  // Each list in an allocation of its own, after the list whose record holds it: a module that keeps
  // one list keeps that list alone. The storage is pooled: inside a ListPoolScope (a check's), the
  // lists of one call, released, are the next call's.
  const auto placed = std::make_unique_for_overwrite<std::uint8_t*[]>(lists_.size());
  const auto* image = reinterpret_cast<const std::uint8_t*>(image_.data());
  std::size_t made = 0;
  detail::PooledBatch batch;
  try {
    for (; made < lists_.size(); ++made) {
      const List& list = lists_[made];
      auto* storage = static_cast<std::uint8_t*>(batch.take(list.bytes));
      copy_list(storage, image + list.start, list.bytes);
      std::uint8_t* holder =
          list.holder == kRoot ? reinterpret_cast<std::uint8_t*>(&raw) : placed[list.holder];
      std::memcpy(holder + list.field, &storage, sizeof storage);
      placed[made] = storage;
    }
  } catch (const std::bad_alloc&) {
    // Nothing has been handed out: the lists made so far go as plain storage.
    for (std::size_t i = 0; i < made; ++i) batch.give(placed[i], lists_[i].bytes);
    throw;
  }
  return Descriptor(ValueDesc::adopt(raw.desc), raw.meta);
}

// ---- Arguments ----

// Each text is copied, and room made for it, before the list takes it: without memory, nothing
// copied is lost.
void ArgumentTexts::add_positional(std::string_view text) {
  String copy = copy_text(text);
  positional.make_room(1);
  positional.push_back(std::move(copy).release());
}

void ArgumentTexts::add_named(std::string_view name, std::string_view text) {
  String name_copy = copy_text(name);
  String text_copy = copy_text(text);
  named.make_room(1);
  named.push_back(ffi::FfiStringPair{std::move(name_copy).release(), std::move(text_copy).release()});
}

ffi::ActionArgs ArgumentTexts::release() && noexcept {
  ffi::ActionArgs args{};
  args.args = std::move(positional).release();
  args.kwargs = std::move(named).release();
  return args;
}

Vec<ffi::FfiString> args_to_ffi(std::span<const ffi::FfiString> args) {
  ArgumentTexts texts{Vec<ffi::FfiString>::with_capacity(args.size()), {}};
  for (const auto& arg : args) texts.add_positional(text_view(arg));
  return std::move(texts.positional);
}

Vec<ffi::FfiStringPair> kwargs_to_ffi(std::span<const ffi::FfiStringPair> kwargs) {
  ArgumentTexts texts{{}, Vec<ffi::FfiStringPair>::with_capacity(kwargs.size())};
  for (const auto& pair : kwargs) texts.add_named(text_view(pair.first), text_view(pair.second));
  return std::move(texts.named);
}

Vec<ffi::FfiString> args_to_ffi(const ffi::FfiVec& args) {
  return args_to_ffi(strings_of(args));
}

Vec<ffi::FfiStringPair> kwargs_to_ffi(const ffi::FfiVec& kwargs) {
  return kwargs_to_ffi(std::span<const ffi::FfiStringPair>(
      static_cast<const ffi::FfiStringPair*>(kwargs.data), static_cast<std::size_t>(kwargs.length)));
}

// ---- Shape-check results ----

namespace {

// A description's refusal, prefixed with what it is in the answer.
Refusal refused_desc(std::string_view what, Refusal refusal) {
  refusal.message = fmt::format("{}: {}", what, refusal.message);
  return refusal;
}

// The rest of a Ready answer's records: the plugin slot.
std::expected<void, std::string> validate_plugin_slot(const ffi::FfiOptionPluginHandle& slot) {
  if (slot.tag == ffi::FFI_NONE) return {};
  if (slot.tag != ffi::FFI_SOME) return std::unexpected(fmt::format("invalid plugin slot tag {}", slot.tag));
  if (slot.value.shared.value == nullptr || slot.value.shared.table == nullptr) {
    return std::unexpected(std::string("unreadable plugin handle in the plugin slot"));
  }
  return {};
}

// The refusal of an answer's description, named as what it is in the answer; the rest of the answer
// names its own.
std::expected<void, Refusal> answer_checked(std::string_view what,
                                            std::expected<void, detail::ReceivedFault>&& checked) {
  if (checked) [[likely]]
    return {};
  if (checked.error().in_rest) return std::unexpected(std::move(checked.error().refusal));
  return std::unexpected(refused_desc(what, std::move(checked.error().refusal)));
}

}  // namespace

// The blocks of an answer are owned together, the description's and those beside it: one block that
// a reason and the description both hold would be released twice.
std::expected<void, Refusal> validate_shapecheck_result(const ffi::ShapecheckResult& result) {
  switch (result.tag) {
    case ffi::FFI_SHAPECHECK_INVALID:
      if (!vec_readable(result.u.invalid, 1)) return std::unexpected(Refusal{"unreadable message"});
      return {};
    case ffi::FFI_SHAPECHECK_DEFERRED: {
      const ffi::FfiVec& reasons = result.u.deferred.reasons;
      const auto readable = readable_reasons(reasons);
      return answer_checked("output description",
                            detail::check_desc_received(
                                result.u.deferred.output,
                                [&](detail::OwnedStorage& storage) -> std::expected<void, std::string> {
                                  if (!readable) return readable;
                                  if (!storage.own_text_list(reasons, 1) || !storage.ranges_apart())
                                    return std::unexpected(std::string("a reason is held in two places"));
                                  return {};
                                }));
    }
    case ffi::FFI_SHAPECHECK_READY: {
      const ffi::FfiOptionPluginHandle& slot = result.u.ready.state.plugin_slot;
      // Every call's answer is checked, and as a rule leaves the slot empty.
      if (slot.tag == ffi::FFI_NONE)
        return answer_checked("output contract", detail::check_desc_received(result.u.ready.contract));
      return answer_checked(
          "output contract",
          detail::check_desc_received(result.u.ready.contract,
                                      [&](detail::OwnedStorage& storage) -> std::expected<void, std::string> {
                                        if (auto valid = validate_plugin_slot(slot); !valid) return valid;
                                        if (!storage.hold(slot.value.shared, sizeof(ffi::PluginShared)) ||
                                            !storage.ranges_apart())
                                          return std::unexpected(std::string(detail::kHeldTwice));
                                        return {};
                                      }));
    }
    default:
      return std::unexpected(Refusal{fmt::format("unknown tag {}", result.tag)});
  }
}

void shapecheck_result_destroy(ffi::ShapecheckResult& result) noexcept {
  switch (result.tag) {
    case ffi::FFI_SHAPECHECK_INVALID:
      ElementTraits<ffi::FfiVec>::destroy(result.u.invalid);
      break;
    case ffi::FFI_SHAPECHECK_DEFERRED:
      value_desc_destroy(result.u.deferred.output);
      ElementTraits<ffi::FfiVec>::destroy(result.u.deferred.reasons);
      break;
    case ffi::FFI_SHAPECHECK_READY: {
      value_desc_destroy(result.u.ready.contract);
      ffi::FfiOptionPluginHandle& slot = result.u.ready.state.plugin_slot;
      if (slot.tag == ffi::FFI_SOME) arc_release(slot.value.shared);
      slot.tag = ffi::FFI_NONE;
      break;
    }
    default:
      return;  // unknown: nothing in it can be trusted
  }
  result.tag = ffi::FFI_SHAPECHECK_INVALID;
  result.u.invalid = String().release();
}

// ---- The call ----

std::string format_reasons(std::span<const ffi::FfiString> reasons) {
  std::string list = "[";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i != 0) list += ", ";
    text::append_quoted(list, text_view(reasons[i]));
  }
  return list + "]";
}

void ActionEntriesMap::add(ActionEntries entries) {
  std::string name = entries.name;
  entries_.insert_or_assign(std::move(name), std::move(entries));
}

const ActionEntries* ActionEntriesMap::find(const std::string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

std::expected<void, std::string> call_shapecheck(ffi::ShapecheckResult& result, std::string_view name,
                                                 ffi::kx_shapecheck_fn shapecheck, Descriptor descriptor,
                                                 ArgumentTexts&& texts) {
  ffi::PayloadDescriptor raw = std::move(descriptor).release();
  ffi::ActionArgs args = std::move(texts).release();
  std::memset(&result, 0, sizeof result);
  shapecheck(&result, &raw, &args);
  if (auto valid = validate_shapecheck_result(result); !valid) {
    // Refused only for the depth of a description that can be released whole: released now, as a
    // refused value is, each part through its own table.
    if (valid.error().releasable) shapecheck_result_destroy(result);
    return std::unexpected(
        fmt::format("Action '{}' returned an invalid shape check result: {}", name, valid.error().message));
  }
  return {};
}

namespace {

bool engine_text(const ffi::FfiString& text) noexcept {
  return text.table == vec_table<std::uint8_t>();
}

bool engine_texts(const ffi::FfiVec& list) noexcept {
  if (list.table != vec_table<ffi::FfiString>()) return false;
  const auto texts = strings_of(list);
  return std::all_of(texts.begin(), texts.end(), engine_text);
}

bool engine_text_pairs(const ffi::FfiVec& list) noexcept {
  if (list.table != vec_table<ffi::FfiStringPair>()) return false;
  const auto* pairs = static_cast<const ffi::FfiStringPair*>(list.data);
  return std::all_of(pairs, pairs + list.length, [](const ffi::FfiStringPair& pair) {
    return engine_text(pair.first) && engine_text(pair.second);
  });
}

// The arguments for the module: the outermost layer's lists (only those are passed on). The layer
// is released unread once the module has them, so lists wholly in the engine's own tables are
// taken out of it rather than copied; others are copied, so a module receives the engine's tables
// either way. The copies are made first: without memory for them, the layer is still whole.
ArgumentTexts outer_args(Payload& input) {
  ArgumentTexts texts;
  if (input.tag() != PayloadTag::WithArgs) return texts;
  const ffi::PayloadWithArgs& with_args = input.raw().u.with_args;
  const bool take_listed = engine_texts(with_args.args);
  const bool take_named = engine_text_pairs(with_args.kwargs);
  if (!take_listed) texts.positional = args_to_ffi(with_args.args);
  if (!take_named) texts.named = kwargs_to_ffi(with_args.kwargs);
  if (take_listed || take_named) {
    ffi::Payload layer = std::move(input).release();
    if (take_listed) {
      texts.positional =
          Vec<ffi::FfiString>::adopt(std::exchange(layer.u.with_args.args, Vec<ffi::FfiString>().release()));
    }
    if (take_named) {
      texts.named = Vec<ffi::FfiStringPair>::adopt(
          std::exchange(layer.u.with_args.kwargs, Vec<ffi::FfiStringPair>().release()));
    }
    input = Payload::adopt(layer);
  }
  return texts;
}

}  // namespace

Payload run_action(std::string_view name, ffi::kx_shapecheck_fn shapecheck, ffi::kx_process_fn process,
                   Payload&& input, const PluginHandle* plugins) {
  // The module owns what it is handed: nothing borrowed from a loop's input crosses over, and its
  // references to every buffer handed are counted apart from the engine's.
  input.hand_to_module();
  ArgumentTexts args = outer_args(input);

  // Written in place: the record is large, and a copy per call shows in chains of small calls.
  ffi::ShapecheckResult result;
  if (auto checked = call_shapecheck(result, name, shapecheck, payload_descriptor(input), std::move(args));
      !checked) {
    Payload consumed = std::move(input);
    return Payload::error(std::move(checked.error()));
  }
  if (result.tag == ffi::FFI_SHAPECHECK_INVALID) {
    Payload consumed = std::move(input);
    // The action's own string becomes the message, released later through its own table.
    ffi::Payload error{};
    error.tag = ffi::FFI_PAYLOAD_ERROR;
    error.u.error = result.u.invalid;
    return Payload::adopt(error);
  }

  if (result.tag == ffi::FFI_SHAPECHECK_DEFERRED) {
    Payload consumed = std::move(input);
    ValueDesc output = ValueDesc::adopt(result.u.deferred.output);
    const auto reasons = Vec<ffi::FfiString>::adopt(result.u.deferred.reasons);
    return Payload::error(
        fmt::format("Action '{}' could not prepare execution: {}", name, format_reasons(reasons.span())));
  }

  ValueDesc contract = ValueDesc::adopt(result.u.ready.contract);
  ffi::PreparedState& state = result.u.ready.state;
  if (state.plugin_slot.tag == ffi::FFI_SOME) {
    ffi::FfiArc& left = state.plugin_slot.value.shared;
    left.table->destroy(left.value, 0);
  }
  if (plugins != nullptr && plugins->raw().shared.table != nullptr) {
    state.plugin_slot.tag = ffi::FFI_SOME;
    state.plugin_slot.value = plugins->clone().release();
  } else {
    state.plugin_slot.tag = ffi::FFI_NONE;
  }

  ffi::Payload peeled = unwrap_payload(std::move(input)).release();
  const ffi::Payload handed = peeled;
  ffi::Payload output_raw;
  std::memset(&output_raw, 0, sizeof output_raw);
  output_raw.tag = ffi::FFI_PAYLOAD_COUNT;  // a process entry that writes nothing is caught below
  process(&output_raw, &peeled, &state);

  const auto valid = detail::take_answer(output_raw);
  if (!valid) {
    // A payload whose records cannot all be read, or that holds a block twice, is left as it is:
    // releasing it would follow them. What it holds of the engine's input goes back all the same.
    if (valid.error().releasable) {
      payload_destroy(output_raw);
    } else {
      detail::release_handed_parts(handed, output_raw);
    }
    return Payload::error(
        fmt::format("Action '{}' returned an invalid payload: {}", name, valid.error().message));
  }
  Payload output = Payload::adopt(output_raw);
  if (output.tag() == PayloadTag::Error) return output;
  if (auto mismatch = check_output_contract(contract, output)) {
    return Payload::error(fmt::format("Action '{}' shape contract mismatch: {}", name, *mismatch));
  }
  return output;
}

Payload run_action(std::string_view name, ffi::kx_shapecheck_fn shapecheck, ffi::kx_process_fn process,
                   Payload input, std::optional<PluginHandle> handle) {
  return run_action(name, shapecheck, process, std::move(input), handle ? &*handle : nullptr);
}

}  // namespace kestrix
