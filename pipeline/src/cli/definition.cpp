/*
 * Describes the whole command line as constexpr data: tables of arguments and commands that nest
 * from the root through its subcommands to those of plugins. Small helper functions make the
 * arguments that several commands share, so ids, letters and kinds stay equal while the help text
 * varies. A table must be declared before the one that refers to it, which is why the leaves come
 * first and the root last. Nothing is parsed or run here; callers start from cli_definition and
 * reach every other entry through it.
 */
#include "definition.hpp"

namespace kestrix::cli {
namespace {

// This is help text only and does not set the default directory. The prep, clean and list tables
// spell out similar defaults in their own strings, so a changed default has to be edited there
// too.
constexpr std::string_view kActionPathHelp =
    "Custom action cache directory (defaults to KESTRIX_ACTIONS_PATH or ~/.kestrix/actions)";
constexpr std::string_view kPluginPathHelp =
    "Plugin cache directory (defaults to KESTRIX_PLUGINS_PATH or ~/.kestrix/plugins)";
constexpr std::string_view kPipelineFileHelp = "Path to the .kest pipeline definition file";

// It has neither a short nor a long name, unlike the options below. Designated initialisers must
// follow the member order of ArgumentSpec, and members left out keep their defaults.
constexpr ArgumentSpec pipeline_file() {
  return {.id = "file",
          .value_name = "FILE",
          .kind = ValueKind::Path,
          .required = true,
          .help = kPipelineFileHelp};
}
// -p, --path: a cache root (of actions or, under plugins install, of plugins).
constexpr ArgumentSpec path_option(std::string_view help) {
  // The id is "path" whichever cache is meant, so the code that handles a command has to know
  // which root it received. The help text is passed in because that is the only part that differs.
  return {.id = "path", .short_name = 'p', .long_name = "path", .value_name = "PATH", .help = help};
}
constexpr ArgumentSpec plugins_path(std::string_view help) {
  // Has its own id beside "path", so that prep and check can take an action root and a plugin root
  // in the same call. It has no short letter.
  return {.id = "plugins_path", .long_name = "plugins-path", .value_name = "PLUGINS_PATH", .help = help};
}
constexpr ArgumentSpec force(std::string_view help) {
  // Shared by prep, install and plugins install, which differ only in the help they pass.
  return {.id = "force",
          .short_name = 'f',
          .long_name = "force",
          .value_name = "FORCE",
          .kind = ValueKind::Flag,
          .help = help};
}
constexpr ArgumentSpec query(std::string_view help) {
  // Both search commands use this, so the search text has the id "query" in each of them.
  return {.id = "query", .value_name = "QUERY", .kind = ValueKind::Text, .required = true, .help = help};
}
constexpr ArgumentSpec limit(std::string_view help) {
  // The default is written as text, like a value typed by the user, although the kind is Count.
  // The help of the top-level search repeats the number 5, so the two must be changed together.
  return {.id = "limit",
          .short_name = 'l',
          .long_name = "limit",
          .value_name = "LIMIT",
          .kind = ValueKind::Count,
          .default_value = "5",
          .help = help};
}

// kestrix plugins ...

constexpr ArgumentSpec kPluginSearchArguments[] = {
    query("Name or part of a name (e.g. opencv or bridge)"),
    limit("Maximum number of results"),
};
// Name and version form one argument joined by a slash, not two. The kind is plain Text, so this
// table does not enforce that form.
constexpr ArgumentSpec kPluginInstallArguments[] = {
    {.id = "plugin",
     .value_name = "PLUGIN",
     .kind = ValueKind::Text,
     .required = true,
     .help = "Plugin name and explicit version (e.g. opencv-bridge/0.1.0)"},
    path_option(kPluginPathHelp),
    force("Download again even if cached bytes match the published checksum"),
};
// list and clean of plugins have the long form only.
constexpr ArgumentSpec kPluginCacheArguments[] = {
    {.id = "path", .long_name = "path", .value_name = "PATH", .help = kPluginPathHelp},
};

// Names such as search, install, list and clean also exist at the top level; nesting keeps them
// apart, so "kestrix plugins list" and "kestrix list" are different commands. Long texts are built
// from adjacent literals that join without a separator, so each piece needs its own space or line
// feed at the break.
constexpr CommandSpec kPluginSubcommands[] = {
    {.name = "search",
     .summary = "Search known runtime plugins by name",
     .long_description =
         "Search the shipped plugin catalog by name. Search works offline and prints installable "
         "paths with explicit latest versions.",
     .closing_text = "Example: kestrix plugins search opencv --limit 5",
     .arguments = kPluginSearchArguments},
    {.name = "install",
     .summary = "Install a runtime plugin with an explicit version or latest",
     .long_description =
         "Download a plugin for this platform and verify its published checksum. Supply "
         "name/version or name/latest; versions are never inferred. This installs the Kestrix "
         "plugin, while external libraries such as OpenCV must be installed separately. Use prep "
         "to install all dependencies declared in a pipeline.",
     .closing_text = "Examples:\n  kestrix plugins install opencv-bridge/0.1.0\n  kestrix plugins install "
                     "opencv-bridge/latest --path ./plugins_cache",
     .arguments = kPluginInstallArguments},
    {.name = "list",
     .summary = "List verified installed plugin versions",
     .arguments = kPluginCacheArguments},
    {.name = "clean",
     .summary = "Remove cached plugins and catalogs; loaded pipelines keep their handles",
     .arguments = kPluginCacheArguments},
};

// kestrix ...

constexpr ArgumentSpec kPrepArguments[] = {
    pipeline_file(),
    path_option(kActionPathHelp),
    plugins_path("Custom plugin cache directory (defaults to KESTRIX_PLUGINS_PATH or ~/.kestrix/plugins)"),
    force("Force re-download of required actions and plugins"),
};
constexpr ArgumentSpec kCleanArguments[] = {
    path_option(
        "Custom action cache directory to clean (defaults to KESTRIX_ACTIONS_PATH or ~/.kestrix/actions)"),
};
// Unlike install, spec takes no path option, so its only input is the action path.
constexpr ArgumentSpec kSpecArguments[] = {
    {.id = "action",
     .value_name = "ACTION",
     .kind = ValueKind::Text,
     .required = true,
     .help = "Full action path '<package>/<version>/<action>' (e.g. image_basics/latest/color_adjust or "
             "base/0.1.2/identity)"},
};
// The default in this help text is a copy of the one set in limit and does not follow it.
constexpr ArgumentSpec kSearchArguments[] = {
    query("Search query (e.g. color, blur, resample, gain)"),
    limit("Maximum number of results to return (default: 5)"),
};
constexpr ArgumentSpec kListArguments[] = {
    path_option(
        "Custom action cache directory to inspect (defaults to KESTRIX_ACTIONS_PATH or ~/.kestrix/actions)"),
};
// Uses the same id as spec's argument, but the help here also allows a pack path without an action
// name. Both forms arrive as the same Text value.
constexpr ArgumentSpec kInstallArguments[] = {
    {.id = "action",
     .value_name = "ACTION",
     .kind = ValueKind::Text,
     .required = true,
     .help = "Full action or pack path (e.g. image_basics/latest/color_adjust, audio_basics/latest)"},
    path_option(kActionPathHelp),
    force("Force re-download even if action is already installed"),
};
// The same inputs as prep apart from force: the file and both cache roots.
constexpr ArgumentSpec kCheckArguments[] = {
    pipeline_file(),
    path_option(kActionPathHelp),
    plugins_path(kPluginPathHelp),
};

// plugins is the only entry here with subcommands of its own, and it has no arguments; the others
// are leaves with an argument table. It therefore repeats the two settings of the root for a call
// that names no subcommand.
constexpr CommandSpec kSubcommands[] = {
    {.name = "plugins",
     .summary = "Manage installed runtime plugins",
     .closing_text =
         "Discover plugins with kestrix plugins search <query>.\nInstall all pipeline dependencies "
         "with kestrix prep <file>.\nPlugins are separate from actions and external system libraries.",
     .subcommands = kPluginSubcommands,
     .subcommand_required = true,
     .help_when_empty = true},
    {.name = "prep",
     .summary =
         "Pre-downloads all actions and plugins required by a .kest pipeline ahead of time for offline "
         "execution",
     .long_description =
         "Prepare the actions and plugins declared in a .kest pipeline for offline use. Verify "
         "published checksums and check that declared plugin versions satisfy action "
         "requirements. Each latest declaration is resolved again; exact versions remain "
         "installed alongside it. External system libraries are loaded during execution, not "
         "preparation.",
     .arguments = kPrepArguments},
    {.name = "clean",
     .summary = "Cleans and removes all cached action binaries from the action path",
     .arguments = kCleanArguments},
    {.name = "spec",
     .summary = "Views the raw SPEC.md documentation for a specified action",
     .arguments = kSpecArguments},
    {.name = "search", .summary = "Search the shipped action catalog by name", .arguments = kSearchArguments},
    {.name = "list",
     .summary = "Lists all action paths installed locally in the action cache",
     .arguments = kListArguments},
    {.name = "install",
     .summary = "Installs a specific action binary into the local action cache",
     .arguments = kInstallArguments},
    {.name = "check",
     .summary = "Check syntax, variables, prepared dependencies, types, and shapes",
     .long_description = "Check a pipeline using prepared local action and plugin artifacts without network "
                         "requests. Verify dependency versions and binary checksums, then check types and "
                         "shapes. Shape checking does not load external plugin libraries such as OpenCV. Run "
                         "prep first to populate the caches.",
     .arguments = kCheckArguments},
};

// The root is the only command with a version. KESTRIX_VERSION has to be usable in a constant
// expression, otherwise this definition does not compile.
constexpr CommandSpec kKestrix = {
    .name = "kestrix",
    .summary = "Kestrix - Data Processing & Tensor Transformation Engine",
    .subcommands = kSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
    .version = KESTRIX_VERSION,
};

}  // namespace

// The reference is to a constant with static storage, so it stays valid for the whole run and can
// be used even during the initialisation of other globals.
const CommandSpec& cli_definition() {
  return kKestrix;
}

}  // namespace kestrix::cli
