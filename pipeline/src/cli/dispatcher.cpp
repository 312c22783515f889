/*
 * Routes a parsed command to the handler in its slot of Handlers. run_command visits the command
 * variant and hands the plugin commands on to run_plugin_command, which visits the nested one; the
 * branches pass the slot, the command's display name and the handler's arguments to call(). Cache
 * roots travel as expected values up to that point, so a refused root ends the command as a
 * CommandError before the handler is entered.
 */
#include "kestrix/pipeline/cli/dispatcher.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/trusted_root.hpp"
#include "kestrix/support/overloaded.hpp"

namespace kestrix::cli {
namespace {

// A cache root of the command line, refused when it lies below the working folder without being
// the user's own (trusted_cache_root).
using CheckedRoot = std::expected<Root, std::string>;

// The folder that gets checked is the one default_actions_dir settles on from the optional path
// and the settings. A refusal stays a value here; call() turns it into the command's error.
CheckedRoot actions_root(const std::optional<std::filesystem::path>& path, const Settings& settings) {
  return trusted_cache_root(default_actions_dir(path, settings));
}

CheckedRoot plugins_root(const std::optional<std::filesystem::path>& path, const Settings& settings) {
  return trusted_cache_root(default_plugins_dir(path, settings));
}

// References and const are stripped first, since a forwarding parameter deduces an lvalue argument
// as a reference type, which would not compare equal to CheckedRoot.
template <class Argument>
constexpr bool kIsCheckedRoot = std::is_same_v<std::remove_cvref_t<Argument>, CheckedRoot>;

// Null means nothing to refuse: an accepted root or an argument of another type. Otherwise the
// pointer leads into the argument itself, so it is good only while that argument lives.
template <class Argument>
const std::string* refusal(const Argument& argument) {
  if constexpr (kIsCheckedRoot<Argument>) return argument ? nullptr : &argument.error();
  return nullptr;
}

// The argument itself, or the accepted root.
template <class Argument>
decltype(auto) unchecked(Argument&& argument) {
  // Dereferencing needs an accepted root; call() ensures that by returning on a refusal first. The
  // result is a reference into the expected, not a copy.
  if constexpr (kIsCheckedRoot<Argument>) {
    return static_cast<const Root&>(*argument);
  } else {
    return std::forward<Argument>(argument);
  }
}

// Runs the handler with the arguments, the cache roots among them once they are all accepted.
template <class Handler, class... Arguments>
CommandResult call(const Handler& handler, std::string_view command, Arguments&&... arguments) {
  // An empty slot is answered before refusals are looked at, so this message wins even over a
  // refused root.
  if (!handler) {
    return std::unexpected(
        CommandError{fmt::format("the '{}' command is not available in this build", command)});
  }
  // The fold runs left to right and keeps the first refusal: if prep has both roots refused, the
  // error is about the actions root, which it passes first.
  const std::string* refused = nullptr;
  ((refused = refused != nullptr ? refused : refusal(arguments)), ...);
  if (refused != nullptr) return std::unexpected(CommandError{*refused});
  return handler(unchecked(std::forward<Arguments>(arguments))...);
}

CommandResult run_plugin_command(const PluginCommand& command, const Settings& settings,
                                 render::Console& console, const Handlers& handlers) {
  using P = PluginCommand;
  return std::visit(
      Overloaded{
          [&](const P::Search& search) {
            return call(handlers.plugins_search, "plugins search", search, console);
          },
          [&](const P::Install& install) {
            return call(handlers.plugins_install, "plugins install", install,
                        plugins_root(install.path, settings), settings, console);
          },
          [&](const P::List& list) {
            return call(handlers.plugins_list, "plugins list", plugins_root(list.path, settings), console);
          },
          [&](const P::Clean& clean) {
            return call(handlers.plugins_clean, "plugins clean", plugins_root(clean.path, settings), console);
          },
      },
      command.value);
}

}  // namespace

// The command is held by value for the whole call, so the records are passed on as references into
// it.
CommandResult run_command(CliCommand command, const Settings& settings, render::Console& console,
                          const Handlers& handlers) {
  using C = CliCommand;
  return std::visit(
      Overloaded{
          [&](const C::Plugins& plugins) {
            return run_plugin_command(plugins.command, settings, console, handlers);
          },
          [&](const C::Prep& prep) {
            return call(handlers.prep, "prep", prep, actions_root(prep.path, settings),
                        plugins_root(prep.plugins_path, settings), settings, console);
          },
          [&](const C::Clean& clean) {
            return call(handlers.clean, "clean", actions_root(clean.path, settings), console);
          },
          [&](const C::Spec& spec) {
            // The spec command has no path of its own, hence the nullopt.
            return call(handlers.spec, "spec", spec, actions_root(std::nullopt, settings), settings, console);
          },
          [&](const C::Search& search) { return call(handlers.search, "search", search, console); },
          [&](const C::List& list) {
            return call(handlers.list, "list", actions_root(list.path, settings), console);
          },
          [&](const C::Install& install) {
            return call(handlers.install, "install", install, actions_root(install.path, settings), settings,
                        console);
          },
          [&](const C::Check& check) { return call(handlers.check, "check", check, settings, console); },
      },
      command.value);
}

}  // namespace kestrix::cli
