#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/settings.hpp"

// The commands on the action cache: install, list, clean and spec.
namespace kestrix::cli {

// Installs one action of `release` and prints "{identity} -> {concrete version}: {status}".
std::expected<void, std::string> install_and_report(std::string_view repository,
                                                    const std::filesystem::path& root,
                                                    const ArtifactIdentity& identity,
                                                    const ResolvedRelease& release, bool force,
                                                    render::Console& console);

CommandResult install_actions(const CliCommand::Install& command, const Root& root, const Settings& settings,
                              render::Console& console);
// Every installed action, verified, as "{identity} -> {concrete version} [{repository}]" in
// identity order; the lines of the actions verified before a failure stay printed.
CommandResult list_actions(const Root& root, render::Console& console);
// "Cache is empty" for a missing root, else what clean_action_cache removes.
CommandResult clean_actions(const Root& root, render::Console& console);
CommandResult show_action_spec(const CliCommand::Spec& command, const Root& root, const Settings& settings,
                               render::Console& console);

}  // namespace kestrix::cli
