/*
 * Gets a compiled action ready to run in two stages. load_action verifies and binds an artifact
 * once per registry and shares the result through the registry's cache. instantiate_action then
 * checks that result against one pipeline's plugins and copies it into an ActionInstance that
 * carries a handle to them. The shared LoadedAction is const and knows nothing of the plugins, so
 * instances with different plugins can come from the same one.
 */
#include "kestrix/pipeline/runtime/action_loading.hpp"

#include <fmt/format.h>

#include "kestrix/pipeline/store/open_verified.hpp"
#include "kestrix/support/platform.hpp"

namespace kestrix {

std::expected<std::size_t, std::string> ActionRegistry::cached_count() {
  auto guard = lock_.lock_read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return cache_.size();
}

std::expected<std::shared_ptr<const LoadedAction>, std::string> load_action(ActionRegistry& registry,
                                                                            const ArtifactIdentity& identity,
                                                                            LibraryCache& libraries) {
  // Tested before the lock is taken, so an artifact for another platform costs no wait and never
  // reaches the library loader.
  if (identity.platform() != kPlatform) {
    return std::unexpected(
        fmt::format("Cannot load {} on {}", format_artifact_identity(identity), kPlatform));
  }

  // The write lock is held from the lookup to the insertion, so a second caller asking for the
  // same identity finds the entry instead of binding it again. It also means that loads in one
  // registry run one after another.
  auto guard = registry.lock_.lock_write();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto found = registry.cache_.find(identity); found != registry.cache_.end()) return found->second;

  // Holds the cache's locks until the snapshot is bound.
  auto verified = open_verified(registry.roots_, identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto loaded = bind_action_symbols(identity, std::move(verified->receipt), verified->snapshot, libraries);
  // A failure is not cached: the next call for this identity tries again from the start.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto shared = std::make_shared<const LoadedAction>(std::move(*loaded));
  registry.cache_.emplace(identity, shared);
  return shared;
}

std::expected<void, std::string> check_required_plugins(const PluginRegistry& plugins,
                                                        const std::vector<Requirement>& requirements) {
  for (const Requirement& requirement : requirements) {
    auto found = plugins.entries.find(requirement.name);
    // A plugin that is not loaded is passed on as a null version, which leaves the verdict and its
    // message to check_plugin_requirement. The pointer borrows from the registry's entry.
    const std::string* concrete =
        found == plugins.entries.end() ? nullptr : &found->second.receipt.concrete_version;
    if (auto fits = check_plugin_requirement(requirement, concrete, RequirementCheck::Loading); !fits)
      return fits;
  }
  return {};
}

std::expected<std::shared_ptr<const ActionInstance>, std::string> instantiate_action(
    const LoadedAction& loaded, std::shared_ptr<const PluginRegistry> plugins) {
  if (auto fits = check_required_plugins(*plugins, loaded.receipt.plugins); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  std::optional<PluginHandle> handle;
  // An action whose receipt lists no plugins gets an empty handle.
  if (!loaded.receipt.plugins.empty()) handle.emplace(make_plugin_handle(plugins));
  ActionEntries entries;
  entries.name = loaded.entries.name;
  entries.shapecheck = loaded.entries.shapecheck;
  entries.process = loaded.entries.process;
  entries.plugins = std::move(handle);
  return std::make_shared<const ActionInstance>(ActionInstance{
      .entries = std::move(entries),
      .identity = loaded.identity,
      .receipt = loaded.receipt,
      .snapshot_path = loaded.snapshot_path,
      .library = loaded.library,
      .input_kinds = loaded.input_kinds,
      .output_kinds = loaded.output_kinds,
  });
}

}  // namespace kestrix
