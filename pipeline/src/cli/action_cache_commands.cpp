/*
 * Carries out the commands on the action cache: installing an action or a whole pack, listing,
 * clearing and printing an action's documentation. Installing resolves a release source and a
 * target, looks up the release and hands each action to one helper that installs it and prints its
 * line. Listing and clearing need only the cache root. The documentation command asks the cache
 * first and turns to a release only when the cache yields no text. A failed step ends its command
 * with that step's error, and nothing here undoes what was installed or printed before it.
 */
#include "action_cache_commands.hpp"

#include <fmt/format.h>

#include "artifact_target.hpp"
#include "download_progress.hpp"
#include "kestrix/pipeline/release/action_install.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/store/cached_documentation.hpp"
#include "kestrix/pipeline/store/inventory.hpp"
#include "kestrix/support/bytes.hpp"
#include "kestrix/support/platform.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::cli {
namespace {

namespace fs = std::filesystem;

// The flag is the answer of install_action: true words the line as a download, false as a checksum
// check alone.
std::string_view install_status(bool downloaded) {
  return downloaded ? "downloaded and verified" : "checksum verified";
}

// The documentation of `identity`: the cached copy when it verifies (read_cached_documentation);
// otherwise downloaded from the release the receipt names (or the target's release when there is
// no usable receipt).
std::expected<Bytes, std::string> action_documentation(const fs::path& root, const ArtifactIdentity& identity,
                                                       const Settings& settings) {
  // There are two ways to have no text: an error here ends the command without trying a release,
  // while a success with an empty `text` goes on to the lookup below.
  auto cached = read_cached_documentation(root, identity);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // Returning here keeps the release settings unread, so a verified cached copy is enough even
  // when no release source can be resolved.
  if (cached->text) return std::move(*cached->text);
  auto source = release_source(settings);
  if (!source) return std::unexpected(std::move(source.error()));
  // The installed version goes before the one in the target, so that the text describes the
  // installed action. If the target says 2 and the receipt says 2.1.3, the lookup asks for 2.1.3.
  auto release = find_release(*source, kActionPacksKind, identity.pack(),
                              cached->installed_version.value_or(identity.version()));
  if (!release) return std::unexpected(std::move(release.error()));
  return fetch_action_spec(*release, identity.action());
}

}  // namespace

std::expected<void, std::string> install_and_report(std::string_view repository, const fs::path& root,
                                                    const ArtifactIdentity& identity,
                                                    const ResolvedRelease& release, bool force,
                                                    render::Console& console) {
  // Progress is drawn on the error stream, which leaves the output stream with the result lines
  // alone.
  auto downloaded = with_download_progress(
      &console.err, format_artifact_identity(identity), [&](DownloadObserver* observer) {
        return install_action(repository, root, identity, release, force, observer);
      });
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  // Reached only after a successful install. The version shown is the one the release resolved to,
  // which can be more exact than the one in the identity.
  console.out.line(fmt::format("{} -> {}: {}", format_artifact_identity(identity),
                               release.catalog.concrete_version, install_status(*downloaded)));
  return {};
}

CommandResult install_actions(const CliCommand::Install& command, const Root& root, const Settings& settings,
                              render::Console& console) {
  // The source is resolved before the target is parsed, so when both are bad the user sees the
  // source's error.
  auto source = release_source(settings);
  if (!source) return command_failure(std::move(source.error()));
  auto target = parse_artifact_target(command.action);
  if (!target) return command_failure(std::move(target.error()));

  if (const auto* identity = std::get_if<ArtifactIdentity>(&*target)) {
    auto release = find_release(*source, kActionPacksKind, identity->pack(), identity->version());
    if (!release) return command_failure(std::move(release.error()));
    if (auto installed =
            install_and_report(source->repository, root, *identity, *release, command.force, console);
        !installed)
      return command_failure(std::move(installed.error()));
    return {};
  }

  // std::get throws when the variant holds something else, so a further kind of target needs its
  // own branch above this line.
  const auto& pack = std::get<PackTarget>(*target);
  auto release = find_release(*source, kActionPacksKind, pack.pack, pack.version);
  if (!release) return command_failure(std::move(release.error()));
  const std::vector<std::string> actions = catalog_actions(release->catalog, kPlatform);
  // A pack with nothing for this platform is a failure; without this test the loop would run zero
  // times and report success.
  if (actions.empty())
    return command_failure(
        fmt::format("No action assets for {}/{} on {}", pack.pack, pack.version, kPlatform));
  // Every action comes from the one release found above, so the pack cannot end up with mixed
  // versions. The first failure stops the loop, and the actions installed before it stay.
  for (const std::string& action : actions) {
    auto identity = canonical_identity(pack.pack, pack.version, action, kPlatform);
    if (!identity) return command_failure(std::move(identity.error()));
    if (auto installed =
            install_and_report(source->repository, root, *identity, *release, command.force, console);
        !installed)
      return command_failure(std::move(installed.error()));
  }
  return {};
}

CommandResult list_actions(const Root& root, render::Console& console) {
  auto listed = for_each_installed_action(root, [&](const InstalledAction& installed) {
    // The repository text is read from a stored receipt, so its control characters are escaped
    // before they reach the terminal.
    console.out.line(fmt::format("{} -> {} [{}]", format_artifact_identity(installed.identity),
                                 installed.receipt.concrete_version,
                                 text::escape_controls(installed.receipt.repository)));
  });
  if (!listed) return command_failure(std::move(listed.error()));
  return {};
}

CommandResult clean_actions(const Root& root, render::Console& console) {
  auto cleaned = clean_action_cache(root);
  if (!cleaned) return command_failure(std::move(cleaned.error()));
  // A missing cache is a success with its own message, so clearing twice does not fail.
  if (*cleaned == ActionCacheClean::Missing) {
    console.out.line("Cache is empty");
  } else {
    console.out.line(fmt::format("Removed versioned artifacts and catalogs from {}",
                                 text::escape_controls(root.native())));
  }
  return {};
}

CommandResult show_action_spec(const CliCommand::Spec& command, const Root& root, const Settings& settings,
                               render::Console& console) {
  auto target = parse_artifact_target(command.action);
  if (!target) return command_failure(std::move(target.error()));
  const auto* identity = std::get_if<ArtifactIdentity>(&*target);
  // A pack alone parses as a valid target but names no single document, so it is refused here.
  if (identity == nullptr) return command_failure("spec requires pack/version/action");
  auto text = action_documentation(root, *identity, settings);
  if (!text) return command_failure(std::move(text.error()));
  // The view borrows the bytes of `text`, which must stay alive and unchanged until the write
  // below.
  const std::string_view view = as_text(*text);
  // Checked before anything is written, so a document that is not UTF-8 gives an error and no
  // partial output.
  if (auto valid = utf8::check(view); !valid) return command_failure(std::move(valid.error()));
  // Printed as written, lines and tabs included; other control characters cannot reach the terminal.
  console.out.write(text::escape_controls(view, text::Layout::Kept));
  return {};
}

}  // namespace kestrix::cli
