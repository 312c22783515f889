#include "kestrix/pipeline/runtime/action_loading.hpp"

#include <fmt/format.h>

#include <functional>

#include "kestrix/support/platform.hpp"
#include "kestrix/support/semver.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "search_roots.hpp"

namespace kestrix {
namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Receipt check, snapshot and binding under the root's locks; the caller holds the registry's.
std::expected<LoadedAction, std::string> load_from_root(const std::filesystem::path& root,
                                                        const ArtifactIdentity& identity,
                                                        LibraryCache& libraries) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto own = lock_cache(root, format_artifact_identity(identity), false);
  if (!own) return std::unexpected(std::move(own.error()));
  auto verified = read_verified_receipt(root, identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto snapshot = ensure_snapshot(root, identity, verified->bytes, verified->receipt.sha256);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto bound = bind_action_symbols(identity, std::move(verified->receipt), *snapshot, libraries);
  unlock_cache(*own);
  unlock_cache(*maintenance);
  return bound;
}

}  // namespace

std::size_t ArtifactIdentityHash::operator()(const ArtifactIdentity& identity) const noexcept {
  std::size_t seed = 0;
  for (const std::string* part : {&identity.pack, &identity.version, &identity.action, &identity.platform}) {
    seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::expected<std::size_t, std::string> ActionRegistry::cached_count() {
  auto guard = lock_.lock_read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return cache_.size();
}

std::vector<std::filesystem::path> action_search_roots() {
  std::vector<std::filesystem::path> roots;
  if (auto from_env = actions_path_from_env()) roots.push_back(*from_env);
  if (auto home = home_dir()) roots.push_back(*home / ".kestrix" / "actions");
  if (auto exe = runtime_detail::executable_dir()) {
    roots.push_back(*exe / "actions");
    roots.push_back(*exe);
  }
  for (const char* prefix : runtime_detail::kParentPrefixes) {
    for (const char* tail :
         {"target/release/actions", "target/release", "target/debug/actions", "target/debug"}) {
      roots.emplace_back(fmt::format("{}{}", prefix, tail));
    }
  }
  return roots;
}

std::expected<std::shared_ptr<const LoadedAction>, std::string> load_action(ActionRegistry& registry,
                                                                            const ArtifactIdentity& identity,
                                                                            LibraryCache& libraries) {
  auto canonical = canonical_identity(identity.pack, identity.version, identity.action, identity.platform);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (*canonical != identity) return std::unexpected(std::string("Noncanonical action identity"));
  if (identity.platform != kPlatform) {
    return std::unexpected(
        fmt::format("Cannot load {} on {}", format_artifact_identity(identity), kPlatform));
  }

  auto guard = registry.lock_.lock_write();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto found = registry.cache_.find(identity); found != registry.cache_.end()) return found->second;

  const std::filesystem::path* chosen = nullptr;
  for (const auto& root : registry.roots_) {
    std::filesystem::path binary = artifact_path(root, identity);
    if (path_exists(binary) || path_exists(receipt_path(binary))) {
      chosen = &root;
      break;
    }
  }
  if (chosen == nullptr) {
    return std::unexpected(fmt::format("Verified binary for {} is missing; run kestrix prep or install",
                                       format_artifact_identity(identity)));
  }
  auto loaded = load_from_root(*chosen, identity, libraries);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto shared = std::make_shared<const LoadedAction>(std::move(*loaded));
  registry.cache_.emplace(identity, shared);
  return shared;
}

std::expected<void, std::string> check_required_plugins(const PluginRegistry& plugins,
                                                        const std::vector<Requirement>& requirements) {
  for (const Requirement& requirement : requirements) {
    if (auto valid = validate_plugin_requirement(requirement); !valid) return valid;
    auto found = plugins.entries.find(requirement.name);
    if (found == plugins.entries.end()) {
      return std::unexpected(
          fmt::format("Required plugin '{}' is undeclared; add plugin {}/<version> to the pipeline",
                      requirement.name, requirement.name));
    }
    auto wanted = semver::parse_requirement(requirement.version);
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    const std::string& concrete_text = found->second.receipt.concrete_version;
    auto concrete = semver::parse_version(concrete_text);
    if (!concrete) return std::unexpected(std::move(concrete.error()));
    if (!wanted->matches(*concrete)) {
      return std::unexpected(fmt::format("Plugin {} requires {}, but pipeline selected {}", requirement.name,
                                         requirement.version, concrete_text));
    }
  }
  return {};
}

std::expected<std::shared_ptr<const ActionInstance>, std::string> instantiate_action(
    const LoadedAction& loaded, std::shared_ptr<const PluginRegistry> plugins) {
  if (auto fits = check_required_plugins(*plugins, loaded.receipt.plugins); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  std::optional<PluginHandle> handle;
  if (!loaded.receipt.plugins.empty()) handle.emplace(make_plugin_handle(plugins));
  return std::make_shared<const ActionInstance>(ActionInstance{
      .entries = {.name = loaded.entries.name,
                  .shapecheck = loaded.entries.shapecheck,
                  .process = loaded.entries.process,
                  .plugins = std::move(handle)},
      .identity = loaded.identity,
      .receipt = loaded.receipt,
      .snapshot_path = loaded.snapshot_path,
      .library = loaded.library,
      .input_kinds = loaded.input_kinds,
      .output_kinds = loaded.output_kinds,
  });
}

}  // namespace kestrix
