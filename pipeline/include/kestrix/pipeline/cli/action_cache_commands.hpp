#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/cli/dispatcher.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/files.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

// The commands on the action cache: install, list, clean and spec.
namespace kestrix::cli {

// A receipt found in the action cache, at the path its own identity names.
struct InstalledReceipt {
  ArtifactIdentity identity;
  ArtifactReceipt receipt;
};

// Installs one action of `release` and prints "{identity} -> {concrete version}: {status}".
std::expected<void, std::string> install_and_report(std::string_view repository,
                                                    const std::filesystem::path& root,
                                                    const ArtifactIdentity& identity,
                                                    const ResolvedRelease& release, bool force,
                                                    Console& console);

// Every receipt in the pack folders of `root` (folders whose name starts with "." and symbolic
// links are passed over), sorted by identity; a receipt stored anywhere but at its own
// identity's path ends the listing with "Receipt path mismatch at {path}". A missing root holds
// none. The caller holds "maintenance".
std::expected<std::vector<InstalledReceipt>, std::string> list_action_receipts(
    const std::filesystem::path& root);

// The cached documentation beside `binary` when its digest is the one `catalog` publishes for
// "{action}_SPEC.md"; nothing otherwise.
std::optional<Bytes> read_verified_spec(const std::filesystem::path& binary, std::string_view action,
                                        const ReleaseCatalog& catalog);

CommandResult install_actions(const CliCommand::Install& command, const Root& root, Console& console);
CommandResult list_actions(const Root& root, Console& console);
CommandResult clean_actions(const Root& root, Console& console);
CommandResult show_action_spec(const CliCommand::Spec& command, const Root& root, Console& console);

}  // namespace kestrix::cli
