#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/core_types/plugin_handle.hpp"
#include "kestrix/ffi.h"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/library_cache.hpp"
#include "kestrix/pipeline/runtime/poison_lock.hpp"
#include "kestrix/pipeline/runtime/search_roots.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"

// Runtime plugins: native libraries that actions call into through a plugin handle. A pipeline's
// declared plugins are verified and snapshotted when it is compiled; a plugin's library is opened
// only when an action first asks for one of its symbols.
namespace kestrix {

// One verified plugin of a pipeline.
struct PluginEntry {
  PluginIdentity identity;  // as declared; the receipt records the same
  PluginReceipt receipt;
  std::filesystem::path snapshot_path;

  // Guards the library (opened at the first lookup), the symbols found so far and the verified
  // snapshot, held open until its library is. Taken on every lookup, also from worker threads
  // during a run; the library cache's mutex nests inside.
  mutable PoisonMutex mutex;
  mutable std::shared_ptr<const Library> library;
  mutable std::map<std::string, std::uintptr_t> symbols;
  mutable std::optional<Snapshot> snapshot;

  PluginEntry(PluginIdentity identity, PluginReceipt receipt, Snapshot verified)
      : identity(std::move(identity)),
        receipt(std::move(receipt)),
        snapshot_path(verified.path()),
        snapshot(std::move(verified)) {}
};

// The verified plugins of one pipeline by name. The map never changes after load_plugins, so
// finding an entry takes no lock. Shared by the compilation and every plugin handle made on it.
struct PluginRegistry {
  std::map<std::string, PluginEntry, std::less<>> entries;
};

// Name to identity, ordered by name; the first invalid or repeated declaration fails.
std::expected<std::map<std::string, PluginIdentity>, std::string> check_plugin_declarations(
    const std::vector<PluginDecl>& declarations);

// Who checks an action's plugin requirement; it decides only the wording of a failure. Loading
// checks against the plugins the pipeline declares (their receipts' concrete versions) and names
// the pipeline; the preparation checks against the plugin releases it selected.
enum class RequirementCheck { Loading, Preparation };

// One plugin requirement of an action against the concrete version selected for that plugin
// (nullptr: the pipeline declares no plugin of that name): the requirement must be valid, the
// plugin declared, and its version must satisfy the requirement.
std::expected<void, std::string> check_plugin_requirement(const Requirement& requirement,
                                                          const std::string* selected_version,
                                                          RequirementCheck check);

// Verifies every declared plugin (in name order) with open_verified in `roots` and keeps its
// receipt and snapshot. Opens no library.
std::expected<std::shared_ptr<const PluginRegistry>, std::string> load_plugins(
    const std::vector<PluginDecl>& declarations, const std::vector<std::filesystem::path>& roots);

// The symbol callback handed to actions inside every plugin handle. The context is the address
// of a std::shared_ptr<const PluginRegistry> owned by the handle's shared box; both names are
// taken over and released here, whatever the outcome.
extern "C" void plugin_symbol(ffi::FfiResultAddress* result, void* context, ffi::FfiString* plugin_name,
                              ffi::FfiString* symbol_name);

// The same lookup on a registry: the address, or the message given to the action.
std::expected<std::uintptr_t, std::string> lookup_plugin_symbol(const PluginRegistry& registry,
                                                                std::string_view plugin_name,
                                                                std::string_view symbol_name);

// Releases the handle's reference to the registry (the release function of the handle's box).
extern "C" void drop_plugin_context(void* context);

// A new handle (strong count 1) holding one more reference to the registry.
PluginHandle make_plugin_handle(std::shared_ptr<const PluginRegistry> registry);

// "Cannot load plugin {identity}: {why}. Install its required system shared libraries"
std::string plugin_load_error(const PluginIdentity& identity, std::string_view why);
// "Plugin {name} has no symbol '{symbol}': {why}"
std::string plugin_symbol_error(std::string_view name, std::string_view symbol, std::string_view why);

}  // namespace kestrix
