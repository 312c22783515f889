#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrix/pipeline/runtime/action_binding.hpp"
#include "kestrix/pipeline/runtime/plugins.hpp"
#include "kestrix/pipeline/runtime/poison_lock.hpp"
#include "kestrix/pipeline/runtime/search_roots.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

// Finding verified action modules in the search roots and loading each identity once per
// registry. Loading never uses the network and always opens the immutable snapshot, never the
// cached binary that a later install may replace.
namespace kestrix {

// The search roots and the actions loaded through them. One per compilation.
class ActionRegistry {
 public:
  explicit ActionRegistry(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}
  ActionRegistry(const ActionRegistry&) = delete;
  ActionRegistry& operator=(const ActionRegistry&) = delete;

  const std::vector<std::filesystem::path>& roots() const noexcept { return roots_; }
  // How many identities are loaded; the poisoned-lock text when a load failed inside the lock.
  std::expected<std::size_t, std::string> cached_count();

  // Exposed so that tests can fail inside it.
  PoisonSharedMutex& lock() noexcept { return lock_; }

 private:
  friend std::expected<std::shared_ptr<const LoadedAction>, std::string> load_action(
      ActionRegistry& registry, const ArtifactIdentity& identity, LibraryCache& libraries);

  std::vector<std::filesystem::path> roots_;
  PoisonSharedMutex lock_;
  std::unordered_map<ArtifactIdentity, std::shared_ptr<const LoadedAction>> cache_;
};

// The registry's loaded action for the identity, loading it on first use: open_verified finds
// and verifies it in the registry's roots, then the snapshot is opened and bound while the
// cache's locks are still held. The registry's write lock is held for the whole load.
std::expected<std::shared_ptr<const LoadedAction>, std::string> load_action(
    ActionRegistry& registry, const ArtifactIdentity& identity,
    LibraryCache& libraries = LibraryCache::process());

// Every requirement names a declared plugin whose installed (concrete) version fits it.
std::expected<void, std::string> check_required_plugins(const PluginRegistry& plugins,
                                                        const std::vector<Requirement>& requirements);

// The pipeline's copy of a loaded action, with a handle to `plugins` when its receipt lists any
// plugin. The registry reference passed in is released when the call returns.
std::expected<std::shared_ptr<const ActionInstance>, std::string> instantiate_action(
    const LoadedAction& loaded, std::shared_ptr<const PluginRegistry> plugins);

}  // namespace kestrix
