#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

// Readying one pipeline for offline use: every called action resolved against the release
// repository, every plugin requirement checked against the declared plugins, and only then the
// plugins, the actions and the pack catalogs written into the caches.
namespace kestrix::cli {

// The pack releases of one preparation by (pack, version as requested), each looked up once.
using PackReleases = std::map<std::pair<std::string, std::string>, ResolvedRelease>;

struct PreparationCounts {
  std::size_t actions = 0;  // distinct action identities
  std::size_t plugins = 0;  // declared plugins

  bool operator==(const PreparationCounts&) const = default;
};

// The release of pack/version from the cache, asking the repository the first time; a failed
// lookup is returned unchanged and nothing is cached.
std::expected<const ResolvedRelease*, std::string> ensure_pack_release(const ReleaseSource& source,
                                                                       PackReleases& releases,
                                                                       std::string_view pack,
                                                                       std::string_view version);

// Resolves, checks, then installs: every lookup and every metadata check comes before the first
// file is written, so a pipeline that fails them leaves both caches as they were. The first
// failure is returned as its text. The installs' downloads show their progress on `progress` where
// it redraws lines (download_progress.hpp); without it nowhere.
std::expected<PreparationCounts, std::string> prepare_pipeline(
    const Program& program, const ReleaseSource& source, const std::filesystem::path& actions_root,
    const std::filesystem::path& plugins_root, bool force, render::OutputStream* progress = nullptr);

// `prep`: reads and parses the file (its syntax errors joined by line feeds), validates the
// repository of the settings, prepares the pipeline and prints the summary.
CommandResult prep_pipeline(const CliCommand::Prep& command, const Root& actions_root,
                            const Root& plugins_root, const Settings& settings, render::Console& console);

}  // namespace kestrix::cli
