/*
 * Runs the command line inside the test process and captures what it did. run passes the arguments
 * to run_cli_main with a console in memory and returns the exit code and both texts.
 * recording_handlers supplies handlers that do no work but append a Call to the test's vector, so
 * a test can hand them to run and then compare which command was reached and with which roots.
 * That vector is held by reference and must outlive the handlers.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/pipeline/cli/dispatcher.hpp"
#include "kestrix/pipeline/cli/entry.hpp"
#include "kestrix/pipeline/render/console.hpp"

namespace kestrix::cli::testing {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// run_cli_main on "kestrix" followed by `args`, into memory streams.
inline Outcome run(std::vector<std::string> args, const Handlers& handlers = default_handlers(),
                   std::size_t width = render::kDefaultConsoleWidth, bool styles = false) {
  args.insert(args.begin(), "kestrix");
  render::Console console = render::Console::memory(width, styles);
  const int code = run_cli_main(std::move(args), console, handlers);
  // Outcome keeps its own strings because the console ends with this call.
  return {code, console.out.text(), console.err.text()};
}

// One handler call: which handler, and the cache roots it was given (for check: its two options,
// "<absent>" when not given).
struct Call {
  std::string handler;
  std::vector<std::filesystem::path> roots;
  bool operator==(const Call&) const = default;
};

// The marker keeps an option that was not given distinct from one given as an empty path.
inline std::filesystem::path option_or_absent(const OptionalPath& path) {
  return path.value_or("<absent>");
}

// Handlers that succeed silently and record each call.
inline Handlers recording_handlers(std::vector<Call>& calls) {
  // The handlers below capture record by value, since it ends with this function; each copy still
  // refers to the same calls vector. The default CommandResult counts as success.
  auto record = [&calls](std::string name, std::vector<std::filesystem::path> roots = {}) {
    calls.push_back({std::move(name), std::move(roots)});
    return CommandResult{};
  };
  return Handlers{
      .plugins_search = [=](const auto&, render::Console&) { return record("plugins search"); },
      .plugins_install = [=](const auto&, const Root& root, const Settings&,
                             render::Console&) { return record("plugins install", {root}); },
      .plugins_list = [=](const Root& root, render::Console&) { return record("plugins list", {root}); },
      .plugins_clean = [=](const Root& root, render::Console&) { return record("plugins clean", {root}); },
      .prep =
          [=](const auto&, const Root& actions, const Root& plugins, const Settings&, render::Console&) {
            return record("prep", {actions, plugins});
          },
      .clean = [=](const Root& root, render::Console&) { return record("clean", {root}); },
      .spec = [=](const auto&, const Root& root, const Settings&,
                  render::Console&) { return record("spec", {root}); },
      .search = [=](const auto&, render::Console&) { return record("search"); },
      .list = [=](const Root& root, render::Console&) { return record("list", {root}); },
      .install = [=](const auto&, const Root& root, const Settings&,
                     render::Console&) { return record("install", {root}); },
      .check =
          [=](const CliCommand::Check& check, const Settings&, render::Console&) {
            return record("check", {option_or_absent(check.path), option_or_absent(check.plugins_path)});
          },
  };
}

}  // namespace kestrix::cli::testing
