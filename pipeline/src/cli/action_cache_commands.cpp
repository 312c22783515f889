#include "kestrix/pipeline/cli/action_cache_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cache_folders.hpp"
#include "kestrix/pipeline/cli/artifact_target.hpp"
#include "kestrix/pipeline/release/action_install.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/os_error.hpp"
#include "kestrix/support/platform.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::cli {
namespace {

namespace fs = std::filesystem;

std::string_view install_status(bool downloaded) {
  return downloaded ? "downloaded and verified" : "checksum verified";
}

// The receipts of one pack folder.
std::expected<void, std::string> collect_pack_receipts(const fs::path& root, const fs::path& pack_folder,
                                                       std::vector<InstalledReceipt>& found) {
  auto entries = list_folder(pack_folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderEntry& entry : *entries) {
    if (!entry.is_file() || entry.path.extension() != ".json") continue;
    auto receipt = read_action_receipt(entry.path);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    const auto& fields = receipt->identity;
    auto identity = canonical_identity(fields.pack, fields.version, fields.action, fields.platform);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (receipt_path(artifact_path(root, *identity)) != entry.path)
      return std::unexpected(fmt::format("Receipt path mismatch at {}", entry.path.native()));
    found.push_back({std::move(*identity), std::move(*receipt)});
  }
  return {};
}

// Every "*.json" file in the ".catalogs" folder of each folder of the root.
std::expected<void, std::string> remove_catalogs(const fs::path& root) {
  auto entries = list_folder(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderEntry& entry : *entries) {
    const fs::path catalogs = entry.path / ".catalogs";
    if (!entry.is_folder() || !is_real_folder(catalogs)) continue;
    auto catalog_files = list_folder(catalogs);
    if (!catalog_files) return std::unexpected(std::move(catalog_files.error()));
    for (const FolderEntry& file : *catalog_files) {
      if (file.is_folder() || file.path.extension() != ".json") continue;
      if (auto removed = remove_if_present(file.path); !removed) return removed;
    }
  }
  return {};
}

bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// Every file of every snapshot folder under ".objects"; a file the system refuses to remove for
// want of permission stays, with its folder. Folders left empty go.
std::expected<void, std::string> remove_snapshots(const fs::path& root) {
  const fs::path objects = root / ".objects";
  if (!is_real_folder(objects)) return {};
  auto snapshots = list_folder(objects);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  for (const FolderEntry& snapshot : *snapshots) {
    if (!snapshot.is_folder()) continue;
    auto files = list_folder(snapshot.path);
    if (!files) return std::unexpected(std::move(files.error()));
    bool emptied = true;
    for (const FolderEntry& file : *files) {
      if (file.is_folder()) {
        emptied = false;
        continue;
      }
      if (std::error_code error = remove_entry(file.path); error) {
        if (!is_permission_denied(error)) return std::unexpected(os_error_text(error));
        emptied = false;
      }
    }
    if (!emptied) continue;
    if (std::error_code error = remove_entry(snapshot.path); error)
      return std::unexpected(os_error_text(error));
  }
  return {};
}

// The documentation of `identity`: the cached copy when its receipt, binary and the release's
// catalog all verify; otherwise downloaded from the release the receipt names (or the target's
// release when there is no usable receipt). The locks are held only while the cache is read.
std::expected<Bytes, std::string> action_documentation(const fs::path& root,
                                                       const ArtifactIdentity& identity) {
  std::optional<std::string> installed_version;
  {
    auto locks = lock_artifact(root, identity);
    if (!locks) return std::unexpected(std::move(locks.error()));
    if (auto verified = read_verified_receipt(root, identity)) {
      const ArtifactReceipt& receipt = verified->receipt;
      installed_version = receipt.concrete_version;
      auto catalog = read_catalog(root, receipt.identity.pack, receipt.concrete_version);
      if (catalog && catalog->repository == receipt.repository) {
        if (auto text = read_verified_spec(artifact_path(root, identity), identity.action(), *catalog))
          return *text;
      }
    }
  }
  auto repository = validate_repository(release_repository());
  if (!repository) return std::unexpected(std::move(repository.error()));
  auto release = find_release(*repository, kActionPacksKind, identity.pack(),
                              installed_version.value_or(identity.version()));
  if (!release) return std::unexpected(std::move(release.error()));
  return fetch_action_spec(*release, identity.action());
}

}  // namespace

std::expected<void, std::string> install_and_report(std::string_view repository, const fs::path& root,
                                                    const ArtifactIdentity& identity,
                                                    const ResolvedRelease& release, bool force,
                                                    Console& console) {
  auto downloaded = install_action(repository, root, identity, release, force);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  console.out.line(fmt::format("{} -> {}: {}", format_artifact_identity(identity),
                               release.catalog.concrete_version, install_status(*downloaded)));
  return {};
}

std::expected<std::vector<InstalledReceipt>, std::string> list_action_receipts(const fs::path& root) {
  std::vector<InstalledReceipt> found;
  if (!root_exists(root)) return found;
  auto entries = list_folder(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderEntry& entry : *entries) {
    if (!entry.is_folder() || entry.name().starts_with('.')) continue;
    if (auto collected = collect_pack_receipts(root, entry.path, found); !collected)
      return std::unexpected(std::move(collected.error()));
  }
  std::sort(found.begin(), found.end(), [](const InstalledReceipt& a, const InstalledReceipt& b) {
    return identity_less(a.identity, b.identity);
  });
  return found;
}

std::optional<Bytes> read_verified_spec(const fs::path& binary, std::string_view action,
                                        const ReleaseCatalog& catalog) {
  auto bytes = read_file(documentation_path(binary));
  if (!bytes) return std::nullopt;
  auto published = catalog.checksums.find(fmt::format("{}_SPEC.md", action));
  if (published == catalog.checksums.end() || sha256_hex(*bytes) != published->second) return std::nullopt;
  return std::move(*bytes);
}

CommandResult install_actions(const CliCommand::Install& command, const Root& root, Console& console) {
  auto repository = validate_repository(release_repository());
  if (!repository) return command_failure(std::move(repository.error()));
  auto target = parse_artifact_target(command.action);
  if (!target) return command_failure(std::move(target.error()));

  if (const auto* identity = std::get_if<ArtifactIdentity>(&*target)) {
    auto release = find_release(*repository, kActionPacksKind, identity->pack(), identity->version());
    if (!release) return command_failure(std::move(release.error()));
    if (auto installed = install_and_report(*repository, root, *identity, *release, command.force, console);
        !installed)
      return command_failure(std::move(installed.error()));
    return {};
  }

  const auto& pack = std::get<PackTarget>(*target);
  auto release = find_release(*repository, kActionPacksKind, pack.pack, pack.version);
  if (!release) return command_failure(std::move(release.error()));
  const std::vector<std::string> actions = catalog_actions(release->catalog, kPlatform);
  if (actions.empty())
    return command_failure(
        fmt::format("No action assets for {}/{} on {}", pack.pack, pack.version, kPlatform));
  for (const std::string& action : actions) {
    auto identity = canonical_identity(pack.pack, pack.version, action, kPlatform);
    if (!identity) return command_failure(std::move(identity.error()));
    if (auto installed = install_and_report(*repository, root, *identity, *release, command.force, console);
        !installed)
      return command_failure(std::move(installed.error()));
  }
  return {};
}

CommandResult list_actions(const Root& root, Console& console) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return command_failure(std::move(maintenance.error()));
  auto receipts = list_action_receipts(root);
  if (!receipts) return command_failure(std::move(receipts.error()));
  for (const InstalledReceipt& installed : *receipts) {
    const std::string shown = format_artifact_identity(installed.identity);
    auto identity_lock = lock_cache(root, shown, false);
    if (!identity_lock) return command_failure(std::move(identity_lock.error()));
    auto verified = read_verified_receipt(root, installed.identity);
    if (!verified) return command_failure(std::move(verified.error()));
    console.out.line(fmt::format("{} -> {} [{}]", shown, verified->receipt.concrete_version,
                                 verified->receipt.repository));
  }
  return {};
}

CommandResult clean_actions(const Root& root, Console& console) {
  if (!root_exists(root)) {
    console.out.line("Cache is empty");
    return {};
  }
  auto maintenance = lock_cache(root, kMaintenanceLock, false);
  if (!maintenance) return command_failure(std::move(maintenance.error()));
  auto receipts = list_action_receipts(root);
  if (!receipts) return command_failure(std::move(receipts.error()));
  for (const InstalledReceipt& installed : *receipts) {
    const fs::path binary = artifact_path(root, installed.identity);
    for (const fs::path& file : {binary, receipt_path(binary), documentation_path(binary)}) {
      if (auto removed = remove_if_present(file); !removed)
        return command_failure(std::move(removed.error()));
    }
  }
  if (auto removed = remove_catalogs(root); !removed) return command_failure(std::move(removed.error()));
  if (auto removed = remove_snapshots(root); !removed) return command_failure(std::move(removed.error()));
  console.out.line(fmt::format("Removed versioned artifacts and catalogs from {}", root.native()));
  return {};
}

CommandResult show_action_spec(const CliCommand::Spec& command, const Root& root, Console& console) {
  auto target = parse_artifact_target(command.action);
  if (!target) return command_failure(std::move(target.error()));
  const auto* identity = std::get_if<ArtifactIdentity>(&*target);
  if (identity == nullptr) return command_failure("spec requires pack/version/action");
  auto text = action_documentation(root, *identity);
  if (!text) return command_failure(std::move(text.error()));
  const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  if (auto valid = utf8::check(view); !valid) return command_failure(std::move(valid.error()));
  console.out.write(view);
  return {};
}

}  // namespace kestrix::cli
