#include "kestrix/pipeline/runtime/plugins.hpp"

#include <fmt/format.h>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "search_roots.hpp"

namespace kestrix {
namespace {

using SharedRegistry = std::shared_ptr<const PluginRegistry>;

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Verifies one plugin in `folder` and makes its snapshot, under the folder's locks.
std::expected<std::filesystem::path, std::string> verify_plugin(const std::filesystem::path& folder,
                                                                const PluginIdentity& identity,
                                                                PluginReceipt& receipt_out) {
  auto maintenance = lock_cache(folder, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto own = lock_cache(folder, format_plugin_identity(identity), false);
  if (!own) return std::unexpected(std::move(own.error()));
  auto verified = read_verified_plugin_receipt(folder, identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto snapshot = ensure_plugin_snapshot(folder, identity, verified->bytes, verified->receipt.sha256);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  receipt_out = std::move(verified->receipt);
  unlock_cache(*own);
  unlock_cache(*maintenance);
  return snapshot;
}

void fail(ffi::FfiResultAddress* result, const std::string& message) {
  result->tag = ffi::FFI_ERR;
  result->u.error = copy_text(message).release();
}

void release_text(ffi::FfiString* text) {
  if (text != nullptr && text->table != nullptr) text->table->destroy(text);
}

}  // namespace

std::vector<std::filesystem::path> plugin_search_dirs() {
  std::vector<std::filesystem::path> folders;
  folders.push_back(default_plugins_dir(std::nullopt));
  if (auto exe = runtime_detail::executable_dir()) folders.push_back(*exe / "plugins");
  for (const char* prefix : runtime_detail::kParentPrefixes) {
    for (const char* profile : {"release", "debug"}) {
      folders.emplace_back(fmt::format("{}target/{}/plugins", prefix, profile));
    }
  }
  return folders;
}

std::expected<std::map<std::string, PluginIdentity>, std::string> check_plugin_declarations(
    const std::vector<PluginDecl>& declarations) {
  std::map<std::string, PluginIdentity> identities;
  for (const PluginDecl& declaration : declarations) {
    auto identity = plugin_identity(declaration.name, declaration.version);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (!identities.emplace(declaration.name, std::move(*identity)).second) {
      return std::unexpected(fmt::format(
          "Duplicate plugin declaration '{}'; declare one explicit version per plugin", declaration.name));
    }
  }
  return identities;
}

std::expected<SharedRegistry, std::string> load_plugins(const std::vector<PluginDecl>& declarations,
                                                        const std::vector<std::filesystem::path>& folders) {
  auto identities = check_plugin_declarations(declarations);
  if (!identities) return std::unexpected(std::move(identities.error()));
  auto registry = std::make_shared<PluginRegistry>();
  for (const auto& [name, identity] : *identities) {
    const std::filesystem::path* chosen = nullptr;
    for (const auto& folder : folders) {
      std::filesystem::path binary = plugin_path(folder, identity);
      if (path_exists(binary) || path_exists(receipt_path(binary))) {
        chosen = &folder;
        break;
      }
    }
    if (chosen == nullptr) {
      return std::unexpected(
          fmt::format("Verified plugin {} is missing; run kestrix prep", format_plugin_identity(identity)));
    }
    PluginReceipt receipt;
    auto snapshot = verify_plugin(*chosen, identity, receipt);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    registry->entries.try_emplace(name, std::move(receipt), std::move(*snapshot));
  }
  return registry;
}

std::expected<std::uintptr_t, std::string> lookup_plugin_symbol(const PluginRegistry& registry,
                                                                std::string_view plugin_name,
                                                                std::string_view symbol_name) {
  if (symbol_name.empty() || symbol_name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid plugin symbol"));
  }
  auto found = registry.entries.find(plugin_name);
  if (found == registry.entries.end()) {
    return std::unexpected(fmt::format("Plugin '{}' is not declared", plugin_name));
  }
  const PluginEntry& entry = found->second;
  auto guard = entry.mutex.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));

  std::string symbol(symbol_name);
  if (auto cached = entry.symbols.find(symbol); cached != entry.symbols.end()) return cached->second;
  if (entry.library == nullptr) {
    auto library = load_library(entry.snapshot_path);
    if (!library) return std::unexpected(plugin_load_error(entry.receipt.identity, library.error()));
    entry.library = std::move(*library);
  }
  auto address = entry.library->symbol(symbol);
  if (!address) return std::unexpected(plugin_symbol_error(plugin_name, symbol_name, address.error()));
  auto value = reinterpret_cast<std::uintptr_t>(*address);
  entry.symbols.emplace(std::move(symbol), value);
  return value;
}

extern "C" void plugin_symbol(ffi::FfiResultAddress* result, void* context, ffi::FfiString* plugin_name,
                              ffi::FfiString* symbol_name) {
  const auto& registry = *static_cast<const SharedRegistry*>(context);
  auto address = lookup_plugin_symbol(*registry, text_view(*plugin_name), text_view(*symbol_name));
  release_text(plugin_name);
  release_text(symbol_name);
  if (!address) return fail(result, address.error());
  result->tag = ffi::FFI_OK;
  result->u.address = *address;
}

extern "C" void drop_plugin_context(void* context) {
  std::unique_ptr<SharedRegistry> reference(static_cast<SharedRegistry*>(context));
}

PluginHandle make_plugin_handle(SharedRegistry registry) {
  auto reference = std::make_unique<SharedRegistry>(std::move(registry));
  return plugin_handle_new(reference.release(), &drop_plugin_context, &plugin_symbol);
}

std::string plugin_load_error(const PluginIdentity& identity, std::string_view why) {
  return fmt::format("Cannot load plugin {}: {}. Install its required system shared libraries",
                     format_plugin_identity(identity), why);
}

std::string plugin_symbol_error(std::string_view name, std::string_view symbol, std::string_view why) {
  return fmt::format("Plugin {} has no symbol '{}': {}", name, symbol, why);
}

}  // namespace kestrix
