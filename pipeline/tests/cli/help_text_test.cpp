// Help screens: which texts each form shows, their order, wrapping and styles.

#include <gtest/gtest.h>

#include <sstream>

#include "cli_test_support.hpp"
#include "definition.hpp"

namespace kestrix::cli {
namespace {

using testing::run;

// Used wherever a test searches for a whole phrase: at 80 columns the phrase could be broken
// across two lines and the search would miss it.
constexpr std::size_t kNoWrapping = 1000;

// Runs the arguments with the default handlers and returns standard output. The exit code is
// checked with EXPECT, so a failing command is reported and its text still comes back for the
// caller's own checks.
std::string help_of(std::vector<std::string> args, std::size_t width = kNoWrapping, bool styles = false) {
  auto outcome = run(std::move(args), default_handlers(), width, styles);
  EXPECT_EQ(outcome.code, 0);
  return outcome.out;
}

// Every command's path below the top, the top included.
std::vector<std::vector<std::string>> every_command_path() {
  // The inner braces are one empty path, not an empty list, so the loops over the paths also visit
  // the program without a subcommand.
  std::vector<std::vector<std::string>> paths{{}};
  for (const CommandSpec& command : cli_definition().subcommands) {
    paths.push_back({std::string(command.name)});
    // Two levels are walked, such as {"plugins"} and {"plugins", "install"}; commands nested
    // deeper would need another loop to be covered.
    for (const CommandSpec& sub : command.subcommands)
      paths.push_back({std::string(command.name), std::string(sub.name)});
  }
  return paths;
}

TEST(CliHelp, TopLevelListsTheSubcommandsInDefinitionOrder) {
  const std::string help = help_of({"--help"});
  std::size_t previous = 0;
  for (std::string_view name :
       {"plugins", "prep", "clean", "spec", "search", "list", "install", "check", "help"}) {
    // The newline and indent tie the match to the start of a row, and the trailing space keeps a
    // name from matching a longer one that begins with it.
    const std::size_t at = help.find("\n  " + std::string(name) + " ");
    // This must stop the test: npos is the largest value, so it would pass the order check below
    // and then make each later name fail.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    previous = at;
  }
  EXPECT_NE(help.find("-V, --version  Print version"), std::string::npos);
}

TEST(CliHelp, ShortFormShowsTheSummaryLongFormTheDescriptionBothTheSameArguments) {
  for (const auto& path : every_command_path()) {
    std::vector<std::string> short_args = path;
    short_args.push_back("-h");
    std::vector<std::string> long_args = path;
    long_args.push_back("--help");
    const std::string short_help = help_of(short_args);
    const std::string long_help = help_of(long_args);
    // The help subcommand gives the long form.
    std::vector<std::string> help_args{"help"};
    help_args.insert(help_args.end(), path.begin(), path.end());
    EXPECT_EQ(help_of(help_args), long_help);

    // Follows the path down the definition, one level for each name. The inner loop keeps
    // iterating the list it began with even after command is reassigned, so it needs no break.
    const CommandSpec* command = &cli_definition();
    for (const std::string& name : path) {
      for (const CommandSpec& sub : command->subcommands) {
        if (sub.name == name) command = &sub;
      }
    }
    const std::string label = path.empty() ? "kestrix" : path.back();
    EXPECT_TRUE(short_help.starts_with(std::string(command->summary) + "\n\n")) << label;
    // A command without a long description shows its summary in the long form too.
    const std::string_view about =
        command->long_description.empty() ? command->summary : command->long_description;
    EXPECT_TRUE(long_help.starts_with(std::string(about) + "\n\n")) << label;
    for (const ArgumentSpec& argument : command->arguments) {
      EXPECT_NE(short_help.find(argument.help), std::string::npos) << label << " " << argument.id;
      EXPECT_NE(long_help.find(argument.help), std::string::npos) << label << " " << argument.id;
    }
    // The closing text must be the very last thing in both forms, so nothing may be printed after
    // it.
    if (!command->closing_text.empty()) {
      const std::string closing = "\n" + std::string(command->closing_text) + "\n";
      EXPECT_TRUE(short_help.ends_with(closing)) << label;
      EXPECT_TRUE(long_help.ends_with(closing)) << label;
    }
  }
}

TEST(CliHelp, PluginInstallEndsWithItsExamples) {
  const std::string examples =
      "\nExamples:\n  kestrix plugins install opencv-bridge/0.1.0\n  kestrix plugins install "
      "opencv-bridge/latest "
      "--path ./plugins_cache\n";
  // The longer example takes 69 columns with its indent, so a width of 80 leaves it on one line
  // and the exact text can be compared.
  EXPECT_TRUE(help_of({"plugins", "install", "-h"}, 80).ends_with(examples));
  EXPECT_TRUE(help_of({"plugins", "install", "--help"}, 80).ends_with(examples));
}

TEST(CliHelp, ArgumentLinesShowFormsValueNamesAndDefaults) {
  const std::string prep = help_of({"prep", "-h"});
  EXPECT_NE(prep.find("Usage: kestrix prep [OPTIONS] <FILE>\n"), std::string::npos);
  EXPECT_NE(prep.find("  <FILE>  Path to the .kest pipeline definition file\n"), std::string::npos);
  EXPECT_NE(prep.find("  -p, --path <PATH>  "), std::string::npos);
  // Six spaces stand where "  -p, " would be, so options without a short form line up with those
  // that have one.
  EXPECT_NE(prep.find("      --plugins-path <PLUGINS_PATH>  Custom plugin cache directory"),
            std::string::npos);
  EXPECT_NE(prep.find("  -f, --force  "), std::string::npos);
  // The search is case-sensitive, so the "--force" in the same text does not match.
  EXPECT_EQ(prep.find("FORCE"), std::string::npos);  // a flag shows no value name
  // The parser notes a default only where the help text does not already name it.
  const std::string search = help_of({"search", "-h"});
  EXPECT_NE(search.find("Maximum number of results to return (default: 5)\n"), std::string::npos) << search;
  EXPECT_EQ(search.find("[default: 5]"), std::string::npos) << search;
  EXPECT_NE(help_of({"plugins", "search", "-h"}).find("Maximum number of results [default: 5]\n"),
            std::string::npos);
  const std::string list = help_of({"plugins", "list", "-h"});
  EXPECT_NE(list.find("      --path <PATH>  Plugin cache directory"), std::string::npos);
  // Here --path has no short form, unlike the one of prep above.
  EXPECT_EQ(list.find("-p,"), std::string::npos);
}

TEST(CliHelp, LinesFitTheConsoleWidth) {
  for (std::size_t width : {50u, 80u, 120u}) {
    for (const auto& path : every_command_path()) {
      for (const char* form : {"-h", "--help"}) {
        std::vector<std::string> args = path;
        args.push_back(form);
        std::istringstream lines(help_of(args, width));
        for (std::string line; std::getline(lines, line);) {
          // size() counts bytes, which equals columns only while the help texts are plain ASCII.
          EXPECT_LE(line.size(), width) << line;
        }
      }
    }
  }
  // Narrow enough, the help texts move below their labels.
  const std::string narrow = help_of({"prep", "-h"}, 50);
  // On one line the label (35 columns), a gap of two and this text (29) would need 66 columns,
  // more than the 50 given.
  EXPECT_NE(narrow.find("\n      --plugins-path <PLUGINS_PATH>\n          Custom plugin cache directory"),
            std::string::npos)
      << narrow;
}

TEST(CliHelp, StylesOnlyWhenAllowed) {
  const std::string plain = help_of({"--help"}, 80, false);
  const std::string styled = help_of({"--help"}, 80, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(styled.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos);
  // Calls run directly because help_of expects exit code 0 and returns only standard output, while
  // the error goes to standard error.
  const auto error = run({"frob"}, default_handlers(), 80, true);
  EXPECT_TRUE(error.err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand 'frob'"))
      << error.err;
}

}  // namespace
}  // namespace kestrix::cli
