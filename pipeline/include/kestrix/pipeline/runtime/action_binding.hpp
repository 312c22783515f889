#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/pipeline/runtime/library_cache.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"

// An action module opened from its immutable snapshot with its entry points bound.
//
// Exports of an action module (plain C functions, records as in kestrix/ffi.h):
//   shapecheck, get_input_type, get_output_type, process    required, looked up in this order;
//   get_required_plugins                                     optional: absent means no plugins.
// The two type getters and get_required_plugins are called once, when the module is bound.
namespace kestrix {

// One bound action module, shared by an ActionRegistry's cache and its users. Immutable.
struct LoadedAction {
  // What a call reads: the action name, the bound shapecheck and process entries; the plugin
  // handle is always empty here (an ActionInstance carries the pipeline's).
  ActionEntries entries;
  ArtifactIdentity identity;
  ArtifactReceipt receipt;  // verified; lists the plugins the module requires
  std::filesystem::path snapshot_path;
  std::shared_ptr<const Library> library;  // keeps the entries valid
  std::uint8_t input_kinds = 0;            // PayloadKind bits from get_input_type
  std::uint8_t output_kinds = 0;           // PayloadKind bits from get_output_type

  const std::string& name() const noexcept { return entries.name; }
};

// One action as a compiled pipeline uses it: a copy of the LoadedAction (sharing its library)
// whose entries carry a handle to the pipeline's plugins when the receipt lists any plugin.
// Read-only once made; shared between the pipeline's action map and its runs.
struct ActionInstance {
  ActionEntries entries;  // run_action(instance.entries, input) calls it
  ArtifactIdentity identity;
  ArtifactReceipt receipt;
  std::filesystem::path snapshot_path;
  std::shared_ptr<const Library> library;
  std::uint8_t input_kinds = 0;
  std::uint8_t output_kinds = 0;

  const std::string& name() const noexcept { return entries.name; }
  const std::optional<PluginHandle>& plugin_handle() const noexcept { return entries.plugins; }
};

// Opens the snapshot through `libraries` (through its descriptor), binds the exports and checks
// the module's plugin list against the receipt's (same names and version texts, same order).
std::expected<LoadedAction, std::string> bind_action_symbols(
    const ArtifactIdentity& identity, ArtifactReceipt receipt, const Snapshot& snapshot,
    LibraryCache& libraries = LibraryCache::process());

}  // namespace kestrix
