#pragma once

// One call of an action module: the records handed to its shapecheck and process entries
// (descriptor, arguments, prepared state with the plugin handle slot) and run_action, the
// one function through which the runtime calls an action. Nothing a module hands back is
// read before it is checked, and nothing it hands back is released with the engine's
// allocator.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/plugin_handle.hpp"
#include "kestrix/core_types/value_desc.hpp"
#include "kestrix/ffi.h"

namespace kestrix {

void descriptor_destroy(ffi::PayloadDescriptor& descriptor) noexcept;

// What shapecheck is told about its input. Move-only; owns its description and metadata.
class Descriptor {
 public:
  Descriptor(ValueDesc desc, ffi::PayloadMeta meta) noexcept;
  Descriptor(Descriptor&& other) noexcept : raw_(other.raw_) { clear(other.raw_); }
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor() {
    if (raw_.desc.tag != ffi::FFI_DESC_UNCONSTRAINED || raw_.meta.tag == ffi::FFI_META_COMPOSITE)
      descriptor_destroy(raw_);
  }

  // Inline, like the moves: every action call hands one descriptor over.
  ffi::PayloadDescriptor release() && noexcept {
    ffi::PayloadDescriptor raw = raw_;
    clear(raw_);
    return raw;
  }
  const ffi::PayloadDescriptor& raw() const noexcept { return raw_; }

 private:
  // What a moved-from descriptor holds: an unconstrained description without metadata.
  static void clear(ffi::PayloadDescriptor& raw) noexcept {
    raw.desc.tag = ffi::FFI_DESC_UNCONSTRAINED;
    raw.meta.tag = ffi::FFI_META_NONE;
  }
  ffi::PayloadDescriptor raw_;
};

// The descriptor of a payload with its run-time metadata (WithArgs looked through).
Descriptor payload_descriptor(const ffi::Payload& payload);
// The descriptor of a description alone (the check command's input), without run-time data.
Descriptor desc_to_descriptor(ValueDesc desc);

// desc_to_descriptor of a description that many calls hand over (the check's, for each distinct
// type), laid out once: a copy allocates each list and copies its bytes in one pass over a flat
// image, instead of a walk of the description and its metadata.
class DescriptorImage {
 public:
  explicit DescriptorImage(const ffi::ValueTypeDesc& desc);
  DescriptorImage(DescriptorImage&&) noexcept = default;
  DescriptorImage& operator=(DescriptorImage&&) noexcept = default;

  // A new descriptor equal to desc_to_descriptor of a copy of the description: every list in storage
  // of its own, pooled (pooled_vec_table).
  Descriptor copy() const;
  // The lists a copy allocates.
  std::size_t lists() const noexcept { return lists_.size(); }

 private:
  // The holder of the root lists: the descriptor itself.
  static constexpr std::uint64_t kRoot = UINT64_MAX;
  // A list's elements in the image, and where its data address goes in a copy: at byte `field` of
  // list `holder` (an earlier list), or of the descriptor.
  struct List {
    std::uint64_t start;  // byte offset in image_
    std::uint64_t bytes;
    std::uint64_t holder;
    std::uint64_t field;
  };

  ffi::PayloadDescriptor root_{};
  std::vector<std::uint64_t> image_;  // the elements of every list, each list from a word's start
  std::vector<List> lists_;           // in order: a list's holder comes before it
};
Vec<ffi::PayloadMeta> descs_to_empty_metas(std::span<const ffi::ValueTypeDesc> descs);

// The argument texts of one call, in order, owned until they are handed over.
struct ArgumentTexts {
  Vec<ffi::FfiString> positional;
  Vec<ffi::FfiStringPair> named;

  // Copies of the texts, added at the end.
  void add_positional(std::string_view text);
  void add_named(std::string_view name, std::string_view text);
  bool empty() const noexcept { return positional.empty() && named.empty(); }
  ffi::ActionArgs release() && noexcept;
};

// Copies of the argument texts, each string of exactly its length.
Vec<ffi::FfiString> args_to_ffi(std::span<const ffi::FfiString> args);
Vec<ffi::FfiStringPair> kwargs_to_ffi(std::span<const ffi::FfiStringPair> kwargs);
Vec<ffi::FfiString> args_to_ffi(const ffi::FfiVec& args);
Vec<ffi::FfiStringPair> kwargs_to_ffi(const ffi::FfiVec& kwargs);

// Checks a result that a shapecheck entry wrote before anything reads it: a known tag, and
// every description, text, list and plugin slot in it readable. A result refused only for the
// depth of its description, which can be released whole, is releasable.
std::expected<void, Refusal> validate_shapecheck_result(const ffi::ShapecheckResult& result);
// Releases a result that passed validate_shapecheck_result, each part through its own table
// (for Ready: the contract and a handle left in the plugin slot; the action's own state
// bytes are the action's). A result with an unknown tag is left alone.
void shapecheck_result_destroy(ffi::ShapecheckResult& result) noexcept;

// The fields of an action instance that a call reads: its name, its bound entries and, when
// it requires plugins, its plugin handle.
struct ActionEntries {
  std::string name;
  ffi::kx_shapecheck_fn shapecheck = nullptr;
  ffi::kx_process_fn process = nullptr;
  std::optional<PluginHandle> plugins;
};

// The loaded actions a pipeline calls, by the name as written in the call. The runtime and the
// check command hand their loaded actions over through it; it is only read, and may be shared by
// concurrent runs.
class ActionLookup {
 public:
  virtual ~ActionLookup() = default;
  virtual const ActionEntries* find(const std::string& name) const = 0;
};

// An ActionLookup over entries it owns (tests, benchmarks, stand-alone runs).
class ActionEntriesMap final : public ActionLookup {
 public:
  // An entry of the same name is replaced.
  void add(ActionEntries entries);
  const ActionEntries* find(const std::string& name) const override;

 private:
  std::unordered_map<std::string, ActionEntries> entries_;
};

// Calls a shapecheck entry with the descriptor and the arguments (both handed over to the module)
// and checks what it wrote into `result`. A result that fails the check is reported by the text
// "Action '{}' returned an invalid shape check result: {}" and is not released, since nothing in it
// can be trusted; unless it is refused only for the depth of a description that can be released
// whole, and then it is released, as a refused value is. The arguments stay the caller's until the
// call, so that whichever of the two is made last may find no memory without losing the other.
std::expected<void, std::string> call_shapecheck(ffi::ShapecheckResult& result, std::string_view name,
                                                 ffi::kx_shapecheck_fn shapecheck, Descriptor descriptor,
                                                 ArgumentTexts&& args);

// Calls an action once: shapecheck on a description of the input and copies of its
// arguments, then (when Ready) process on the input without its WithArgs layers, and the
// output is checked against the contract. The input is always consumed; when the prepared state
// takes a plugin handle, it gets a fresh holder of `plugins`. Every failure is an Error payload.
Payload run_action(std::string_view name, ffi::kx_shapecheck_fn shapecheck, ffi::kx_process_fn process,
                   Payload&& input, const PluginHandle* plugins);
// The same with a handle of the caller's, released when the call is over.
Payload run_action(std::string_view name, ffi::kx_shapecheck_fn shapecheck, ffi::kx_process_fn process,
                   Payload input, std::optional<PluginHandle> handle);
// The same for an action instance.
inline Payload run_action(const ActionEntries& action, Payload&& input) {
  return run_action(action.name, action.shapecheck, action.process, std::move(input),
                    action.plugins ? &*action.plugins : nullptr);
}

// "[\"a\", \"b\"]": each reason quoted as text::quote writes it.
std::string format_reasons(std::span<const ffi::FfiString> reasons);

}  // namespace kestrix
