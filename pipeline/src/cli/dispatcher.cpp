#include "kestrix/pipeline/cli/dispatcher.hpp"

#include <fmt/format.h>

#include <utility>

#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/overloaded.hpp"

namespace kestrix::cli {
namespace {

template <class Handler, class... Arguments>
CommandResult call(const Handler& handler, std::string_view command, Arguments&&... arguments) {
  if (!handler) {
    return std::unexpected(
        CommandError{fmt::format("the '{}' command is not available in this build", command)});
  }
  return handler(std::forward<Arguments>(arguments)...);
}

CommandResult run_plugin_command(const PluginCommand& command, const Settings& settings, Console& console,
                                 const Handlers& handlers) {
  using P = PluginCommand;
  return std::visit(Overloaded{
                        [&](const P::Search& search) {
                          return call(handlers.plugins_search, "plugins search", search, console);
                        },
                        [&](const P::Install& install) {
                          return call(handlers.plugins_install, "plugins install", install,
                                      default_plugins_dir(install.path, settings), settings, console);
                        },
                        [&](const P::List& list) {
                          return call(handlers.plugins_list, "plugins list",
                                      default_plugins_dir(list.path, settings), console);
                        },
                        [&](const P::Clean& clean) {
                          return call(handlers.plugins_clean, "plugins clean",
                                      default_plugins_dir(clean.path, settings), console);
                        },
                    },
                    command.value);
}

}  // namespace

CommandResult run_command(CliCommand command, const Settings& settings, Console& console,
                          const Handlers& handlers) {
  using C = CliCommand;
  return std::visit(
      Overloaded{
          [&](const C::Plugins& plugins) {
            return run_plugin_command(plugins.command, settings, console, handlers);
          },
          [&](const C::Prep& prep) {
            return call(handlers.prep, "prep", prep, default_actions_dir(prep.path, settings),
                        default_plugins_dir(prep.plugins_path, settings), settings, console);
          },
          [&](const C::Clean& clean) {
            return call(handlers.clean, "clean", default_actions_dir(clean.path, settings), console);
          },
          [&](const C::Spec& spec) {
            return call(handlers.spec, "spec", spec, default_actions_dir(std::nullopt, settings), settings,
                        console);
          },
          [&](const C::Search& search) { return call(handlers.search, "search", search, console); },
          [&](const C::List& list) {
            return call(handlers.list, "list", default_actions_dir(list.path, settings), console);
          },
          [&](const C::Install& install) {
            return call(handlers.install, "install", install, default_actions_dir(install.path, settings),
                        settings, console);
          },
          [&](const C::Check& check) { return call(handlers.check, "check", check, settings, console); },
      },
      command.value);
}

}  // namespace kestrix::cli
