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
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

// Finding verified action modules in the search roots and loading each identity once per
// registry. Loading never uses the network and always opens the immutable snapshot, never the
// cached binary that a later install may replace.
namespace kestrix {

struct ArtifactIdentityHash {
  std::size_t operator()(const ArtifactIdentity& identity) const noexcept;
};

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
  std::unordered_map<ArtifactIdentity, std::shared_ptr<const LoadedAction>, ArtifactIdentityHash> cache_;
};

// KESTRIX_ACTIONS_PATH (when set, valid and not blank; untrimmed), ~/.kestrix/actions,
// <executable folder>/actions, the executable folder, then for the working folder and its first
// four parents "target/release/actions", "target/release", "target/debug/actions", "target/debug".
std::vector<std::filesystem::path> action_search_roots();

// The registry's loaded action for the identity, loading it on first use: the first root that
// holds the binary or its receipt is used; receipt and binary are verified under the root's
// "maintenance" and identity locks, the snapshot is made, opened and bound. The registry's write
// lock is held for the whole load.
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
