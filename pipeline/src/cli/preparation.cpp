/*
 * Resolves what a pipeline calls and declares, checks that the parts fit together, and then fills
 * the caches. prep_pipeline reads and parses the file and hands the program to prepare_pipeline,
 * which turns called actions into identities, finds the plugin releases and holds the actions'
 * requirements against them before it installs. The PackReleases map is the shared state:
 * resolve_called_actions fills it through ensure_pack_release, and later steps read it with at(),
 * relying on an entry for every identity. Failures travel up as text, and the first one stops the
 * work.
 */
#include "preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "download_progress.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/release/action_install.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/release/plugin_install.hpp"
#include "kestrix/pipeline/runtime/plugins.hpp"
#include "kestrix/pipeline/runtime/resolver.hpp"
#include "kestrix/pipeline/runtime/source_file.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/verifier/action_names.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "kestrix/support/platform.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix::cli {
namespace {

using DeclaredPlugins = std::map<std::string, PluginIdentity>;
using PluginReleases = std::map<std::string, ResolvedRelease, std::less<>>;

// The distinct identities the called actions resolve to, sorted by their display text. Bare
// names read the action lists of the pack releases, which are looked up once each.
std::expected<std::vector<ArtifactIdentity>, std::string> resolve_called_actions(const Program& program,
                                                                                 const ImportTable& table,
                                                                                 const ReleaseSource& source,
                                                                                 PackReleases& releases) {
  // Lets resolve_action ask which actions a pack offers on this platform. It goes through the same
  // release map as the loop below, so a pack consulted for several names is looked up once, and
  // its release stays in the map even when the name turns out to belong to another pack.
  const ActionListSource release_actions =
      [&](std::string_view pack,
          std::string_view version) -> std::expected<std::vector<std::string>, std::string> {
    auto release = ensure_pack_release(source, releases, pack, version);
    if (!release) return std::unexpected(std::move(release.error()));
    return catalog_actions((*release)->catalog, kPlatform);
  };
  std::vector<ArtifactIdentity> identities;
  for (const std::string& name : action_names(program.flows)) {
    auto identity = resolve_action(table, name, release_actions);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // A name can be resolved without its pack's action list being asked for, so the release is
    // ensured here as well. Without this, the at() calls in check_plugin_requirements and
    // prepare_pipeline could throw for a missing key.
    if (auto release = ensure_pack_release(source, releases, identity->pack(), identity->version()); !release)
      return std::unexpected(std::move(release.error()));
    // Different names may resolve to one identity; keeping it once avoids a second metadata check
    // and install, and keeps the action count distinct.
    if (std::find(identities.begin(), identities.end(), *identity) == identities.end())
      identities.push_back(std::move(*identity));
  }
  // The order no longer depends on where the calls stand in the program, which fixes the order of
  // checks and installs and thus which failure is reported first.
  std::sort(identities.begin(), identities.end(), identity_less);
  return identities;
}

// Keyed by plugin name alone, since a requirement is matched by name; the declared version only
// steers the lookup. Every declared plugin has an entry on success, which the install loop in
// prepare_pipeline relies on.
std::expected<PluginReleases, std::string> find_plugin_releases(const DeclaredPlugins& plugins,
                                                                const ReleaseSource& source) {
  PluginReleases releases;
  for (const auto& [name, identity] : plugins) {
    auto release = find_release(source, kPluginsKind, name, identity.version());
    if (!release) return std::unexpected(std::move(release.error()));
    releases.emplace(name, std::move(*release));
  }
  return releases;
}

// Every action's published metadata, checked against the selected plugin releases.
std::expected<void, std::string> check_plugin_requirements(const std::vector<ArtifactIdentity>& identities,
                                                           const PackReleases& pack_releases,
                                                           const PluginReleases& plugin_releases) {
  for (const ArtifactIdentity& identity : identities) {
    // The key uses the version as the identity states it, the same pair resolve_called_actions
    // passed to ensure_pack_release.
    const ResolvedRelease& release = pack_releases.at({identity.pack(), identity.version()});
    auto requirements = fetch_action_metadata(release, identity.action());
    if (!requirements) return std::unexpected(std::move(requirements.error()));
    for (const Requirement& requirement : *requirements) {
      auto selected = plugin_releases.find(requirement.name);
      // Null tells check_plugin_requirement that the pipeline declares no such plugin. Otherwise
      // it gets the concrete version of the release found, not the declared one, which may be a
      // word such as latest.
      const std::string* concrete =
          selected == plugin_releases.end() ? nullptr : &selected->second.catalog.concrete_version;
      if (auto fits = check_plugin_requirement(requirement, concrete, RequirementCheck::Preparation); !fits)
        return fits;
    }
  }
  return {};
}

// The line feed goes between errors only, so two errors give two lines with none trailing.
std::string syntax_errors_text(const std::vector<ParseError>& errors) {
  std::string text;
  for (const ParseError& error : errors) {
    if (!text.empty()) text += '\n';
    text += format_parse_error(error);
  }
  return text;
}

}  // namespace

// The returned pointer refers to the entry inside the map. Later lookups do not disturb it,
// because std::map leaves its elements in place on insertion, but it must not outlive the map or
// the erasure of that entry.
std::expected<const ResolvedRelease*, std::string> ensure_pack_release(const ReleaseSource& source,
                                                                       PackReleases& releases,
                                                                       std::string_view pack,
                                                                       std::string_view version) {
  // The version is kept as requested, so latest and the concrete version it stands for are two
  // keys, with a lookup each.
  std::pair<std::string, std::string> key{pack, version};
  if (auto cached = releases.find(key); cached != releases.end()) return &cached->second;
  auto release = find_release(source, kActionPacksKind, pack, version);
  if (!release) return std::unexpected(std::move(release.error()));
  return &releases.emplace(std::move(key), std::move(*release)).first->second;
}

std::expected<PreparationCounts, std::string> prepare_pipeline(const Program& program,
                                                               const ReleaseSource& source,
                                                               const std::filesystem::path& actions_root,
                                                               const std::filesystem::path& plugins_root,
                                                               bool force, render::OutputStream* progress) {
  // The checks that need only the program come first, so a pipeline that is wrong in itself is
  // refused before any release is looked up.
  if (auto valid = validate_semantics(program); !valid)
    return std::unexpected(pipeline_error_text(PipelineError::compile(std::move(valid.error()))));
  auto plugins = check_plugin_declarations(program.plugins);
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  auto table = build_import_table(program.imports);
  if (!table) return std::unexpected(std::move(table.error()));

  // Everything is looked up and checked before the first file is written.
  PackReleases pack_releases;
  // This call also fills pack_releases, so it must run before the requirement check and the
  // installs that read the map.
  auto identities = resolve_called_actions(program, *table, source, pack_releases);
  if (!identities) return std::unexpected(std::move(identities.error()));
  auto plugin_releases = find_plugin_releases(*plugins, source);
  if (!plugin_releases) return std::unexpected(std::move(plugin_releases.error()));
  if (auto checked = check_plugin_requirements(*identities, pack_releases, *plugin_releases); !checked)
    return std::unexpected(std::move(checked.error()));

  // The installer's result value is ignored here: whether a plugin was downloaded or was already
  // present makes no difference to preparation, only an error does.
  for (const auto& [name, identity] : *plugins) {
    auto installed =
        with_download_progress(progress, format_plugin_identity(identity), [&](DownloadObserver* observer) {
          return install_plugin(source.repository, plugins_root, identity, plugin_releases->at(name), force,
                                observer);
        });
    if (!installed) return std::unexpected(std::move(installed.error()));
  }
  for (const ArtifactIdentity& identity : *identities) {
    const ResolvedRelease& release = pack_releases.at({identity.pack(), identity.version()});
    auto installed =
        with_download_progress(progress, format_artifact_identity(identity), [&](DownloadObserver* observer) {
          return install_action(source.repository, actions_root, identity, release, force, observer);
        });
    // An error here ends the preparation without undoing the installs before it, and the catalog
    // loop below is not reached.
    if (!installed) return std::unexpected(std::move(installed.error()));
  }
  // Also the releases that only answered a bare name's search: offline resolution reads them all.
  for (const auto& [key, release] : pack_releases) {
    if (auto written = write_catalog(release.catalog, actions_root); !written)
      return std::unexpected(std::move(written.error()));
  }
  // Both counts cover everything made ready, not just what was downloaded: a pipeline that calls
  // one action three times counts it once.
  return PreparationCounts{identities->size(), plugins->size()};
}

// The file is read and parsed before the settings are looked at, so a syntax error is reported
// ahead of a bad repository setting. Progress goes to console.err, which leaves the summary alone
// on console.out.
CommandResult prep_pipeline(const CliCommand::Prep& command, const Root& actions_root,
                            const Root& plugins_root, const Settings& settings, render::Console& console) {
  auto text = read_pipeline_file(command.file);
  if (!text) return command_failure(std::move(text.error().message));
  auto program = parse_pipeline(*text);
  if (!program) return command_failure(syntax_errors_text(program.error()));
  auto source = release_source(settings);
  if (!source) return command_failure(std::move(source.error()));

  auto counts = prepare_pipeline(*program, *source, actions_root, plugins_root, command.force, &console.err);
  if (!counts) return command_failure(std::move(counts.error()));
  console.out.line(fmt::format("Pipeline ready: {} verified action(s), {} verified plugin(s)",
                               counts->actions, counts->plugins));
  console.out.line(fmt::format("Actions: {}", text::escape_controls(actions_root.native())));
  // Without declared plugins nothing was installed under the plugins root, so its path is left
  // out.
  if (counts->plugins != 0)
    console.out.line(fmt::format("Plugins: {}", text::escape_controls(plugins_root.native())));
  return {};
}

}  // namespace kestrix::cli
