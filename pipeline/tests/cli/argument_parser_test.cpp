/*
 * Checks the way from raw argument strings to typed command records, with the text, stream and
 * exit code of each refusal. The tests of accepted lists and of suggestions go through parse,
 * which matches the strings against cli_definition() and then converts the matches with
 * parse_cli_matches. The outcome test calls run instead, because the streams and exit codes exist
 * only there. The last two tests leave the matcher out: one calls parse_count directly, the other
 * gives parse_cli_matches matches built by hand. The cases stand in tables, and the text streamed
 * into an assertion points to the failing row.
 */
#include "argument_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "cli_test_support.hpp"
#include "definition.hpp"
#include "parse_cli_matches.hpp"

namespace kestrix::cli {
namespace {

using testing::Outcome;
using testing::run;
using C = CliCommand;
using P = PluginCommand;

// Joins the two stages without running a command. The rows list only what a user types after the
// program name, so the name is put in front here, as in argv. Both stages fail with an
// ArgumentError, and a failure to match is returned before any conversion starts.
std::expected<Cli, ArgumentError> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrix");
  auto matches = match_arguments(cli_definition(), args);
  if (!matches) return std::unexpected(matches.error());
  return parse_cli_matches(std::move(*matches));
}

// The whole record is compared, so values the user left out are checked too: a search without a
// limit must carry 5, an omitted path std::nullopt and an omitted force flag false.
TEST(CliParse, ArgumentListsBecomeRecords) {
  struct Case {
    std::vector<std::string> args;
    CliCommand expected;
  };
  // Several rows pin how an option finds its value. "-fp cache" is -f followed by -p with the
  // value "cache"; "-pcache" carries the value in the same word; "--path=a=b" is split at its
  // first "=", which leaves "a=b". After "--" a word is positional even if it begins with "-", so
  // "-x" becomes the query.
  const Case cases[] = {
      {{"search", "blur"}, {C::Search{"blur", 5}}},
      {{"search", "blur", "-l", "0"}, {C::Search{"blur", 0}}},
      {{"search", "blur", "--limit", "+3"}, {C::Search{"blur", 3}}},
      {{"search", "--limit=7", "blur"}, {C::Search{"blur", 7}}},
      {{"search", "-l18446744073709551615", "x"},
       {C::Search{"x", std::numeric_limits<std::uint64_t>::max()}}},
      {{"search", "--", "-x"}, {C::Search{"-x", 5}}},
      {{"plugins", "search", "opencv"}, {C::Plugins{{P::Search{"opencv", 5}}}}},
      {{"plugins", "list", "--path", "cache"}, {C::Plugins{{P::List{"cache"}}}}},
      {{"plugins", "clean"}, {C::Plugins{{P::Clean{std::nullopt}}}}},
      {{"plugins", "install", "opencv-bridge/0.1.0", "-fp", "cache"},
       {C::Plugins{{P::Install{"opencv-bridge/0.1.0", "cache", true}}}}},
      {{"prep", "-f", "--plugins-path", "pp", "p.kest", "-p", "ap"}, {C::Prep{"p.kest", "ap", "pp", true}}},
      {{"prep", "p.kest"}, {C::Prep{"p.kest", std::nullopt, std::nullopt, false}}},
      {{"install", "image_basics/latest"}, {C::Install{"image_basics/latest", std::nullopt, false}}},
      {{"install", "-pcache", "a/latest/b"}, {C::Install{"a/latest/b", "cache", false}}},
      {{"check", "x.kest", "--path=a=b"}, {C::Check{"x.kest", "a=b", std::nullopt}}},
      {{"clean", "-p", "-"}, {C::Clean{"-"}}},  // "-" alone is a value
      {{"check", "--", "-odd.kest"}, {C::Check{"-odd.kest", std::nullopt, std::nullopt}}},
      {{"spec", "base/0.1.2/identity"}, {C::Spec{"base/0.1.2/identity"}}},
      {{"list"}, {C::List{std::nullopt}}},
      // A path is any bytes, exactly as typed.
      {{"clean", "-p", "caf\xE9 dir"}, {C::Clean{"caf\xE9 dir"}}},
  };
  for (const Case& c : cases) {
    // parse takes its list by value, so the program name goes into a copy and c.args[0] is still
    // the subcommand when it labels a failure.
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << c.args[0] << ": " << parsed.error().message;
    EXPECT_EQ(parsed->command, c.expected) << c.args[0] << " " << c.args[1];
  }
}

// The stream on which a row expects its text; the other one must then stay empty.
enum class Stream { Out, Err };

// Help or a version that was asked for is a success: code 0 on the output stream. A refusal is
// code 2 on the error stream, and so is the help shown because no subcommand was given.
TEST(CliParse, OutcomesWithStreamAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    Stream stream;
    std::string_view starts_with;  // the whole output when `exact`
    // When true, nothing may follow the expected text. When false, only the opening is compared,
    // so the rest of a long help text can change without touching the row.
    bool exact = false;
  };
  // Some rows explain each other. "-l -1" has no value, since "-1" in a word of its own is taken
  // for an option, while "--limit=-1" attaches it and gets as far as the number reader, which
  // refuses the sign. In "search x --help --bogus" the help is shown although an unknown option
  // follows it.
  const Case cases[] = {
      // No argument at either level: the help, as a usage error.
      {{},
       2,
       Stream::Err,
       "Kestrix - Data Processing & Tensor Transformation Engine\n\nUsage: kestrix <COMMAND>\n"},
      {{"plugins"}, 2, Stream::Err, "Manage installed runtime plugins\n\nUsage: kestrix plugins <COMMAND>\n"},
      // Help asked for.
      {{"--help"}, 0, Stream::Out, "Kestrix - Data Processing & Tensor Transformation Engine\n"},
      {{"-h"}, 0, Stream::Out, "Kestrix - Data Processing & Tensor Transformation Engine\n"},
      {{"help"}, 0, Stream::Out, "Kestrix - Data Processing & Tensor Transformation Engine\n"},
      {{"help", "prep"}, 0, Stream::Out, "Prepare the actions and plugins declared in a .kest pipeline"},
      {{"help", "plugins", "install"}, 0, Stream::Out, "Download a plugin for this platform"},
      {{"plugins", "help", "list"}, 0, Stream::Out, "List verified installed plugin versions\n"},
      {{"prep", "-h"}, 0, Stream::Out, "Pre-downloads all actions and plugins"},
      {{"search", "x", "--help", "--bogus"}, 0, Stream::Out, "Search the shipped action catalog by name\n"},
      // The version, at the top level only.
      {{"-V"}, 0, Stream::Out, "kestrix 0.2.5\n", true},
      {{"--version"}, 0, Stream::Out, "kestrix 0.2.5\n", true},
      {{"prep", "-V"}, 2, Stream::Err, "error: unexpected argument '-V' found\n"},
      {{"plugins", "--version"}, 2, Stream::Err, "error: unexpected argument '--version' found\n"},
      // Unknown subcommands, options and extra arguments.
      {{"frob"},
       2,
       Stream::Err,
       "error: unrecognized subcommand 'frob'\n\nUsage: kestrix <COMMAND>\n\nFor more information, try "
       "'--help'.\n",
       true},
      {{"help", "frob"}, 2, Stream::Err, "error: unrecognized subcommand 'frob'\n"},
      {{"plugins", "frob"},
       2,
       Stream::Err,
       "error: unrecognized subcommand 'frob'\n\nUsage: kestrix plugins"},
      {{"--frob"}, 2, Stream::Err, "error: unexpected argument '--frob' found\n"},
      {{"search", "x", "-z"}, 2, Stream::Err, "error: unexpected argument '-z' found\n"},
      {{"search", "x", "y"}, 2, Stream::Err, "error: unexpected argument 'y' found\n"},
      {{"--", "search"}, 2, Stream::Err, "error: unexpected argument 'search' found\n"},
      {{"prep"},
       2,
       Stream::Err,
       "error: the following required arguments were not provided:\n  <FILE>\n\nUsage: kestrix prep "
       "[OPTIONS] "
       "<FILE>\n"},
      {{"plugins", "list", "-p", "cache"}, 2, Stream::Err, "error: unexpected argument '-p' found\n"},
      {{"plugins", "clean", "-p", "cache"}, 2, Stream::Err, "error: unexpected argument '-p' found\n"},
      {{"check", "x.kest", "-f"}, 2, Stream::Err, "error: unexpected argument '-f' found\n"},
      {{"prep", "x.kest", "--force=yes"},
       2,
       Stream::Err,
       "error: unexpected value 'yes' for '--force' found; no more were expected\n"},
      {{"search", "\xFF"}, 2, Stream::Err, "error: invalid UTF-8 was detected in one or more arguments\n"},
      // Options never override themselves.
      {{"install", "a", "-p", "x", "--path", "y"},
       2,
       Stream::Err,
       "error: the argument '--path <PATH>' cannot be used multiple times\n"},
      {{"prep", "x.kest", "-f", "--force"},
       2,
       Stream::Err,
       "error: the argument '--force' cannot be used multiple times\n"},
      {{"search", "x", "-l", "1", "--limit", "2"},
       2,
       Stream::Err,
       "error: the argument '--limit <LIMIT>' cannot be used multiple times\n"},
      // Every refusal of a limit, with its reason.
      {{"search", "x", "-l", "x"},
       2,
       Stream::Err,
       "error: invalid value 'x' for '--limit <LIMIT>': invalid digit found in string\n"},
      {{"search", "x", "--limit=-1"},
       2,
       Stream::Err,
       "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string\n"},
      {{"search", "x", "-l", "-1"},
       2,
       Stream::Err,
       "error: a value is required for '--limit <LIMIT>' but none was supplied\n"},
      {{"search", "x", "--limit"},
       2,
       Stream::Err,
       "error: a value is required for '--limit <LIMIT>' but none was supplied\n"},
      {{"search", "x", "-l", ""},
       2,
       Stream::Err,
       "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string\n"},
      {{"search", "x", "--limit="},
       2,
       Stream::Err,
       "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string\n"},
      {{"search", "x", "-l", "18446744073709551616"},
       2,
       Stream::Err,
       "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target "
       "type\n"},
  };
  // The handlers note in calls what they are asked to run. No row is a runnable command, so the
  // list must still be empty after the loop, which shows that a refused command line never reached
  // a handler.
  std::vector<testing::Call> calls;
  const Handlers handlers = testing::recording_handlers(calls);
  for (const Case& c : cases) {
    const Outcome outcome = run(c.args, handlers);
    // The first row has no arguments at all, so args[0] may be read only after the check for an
    // empty list.
    const std::string label = c.args.empty() ? "<none>" : c.args[0] + " ...";
    EXPECT_EQ(outcome.code, c.code) << label;
    const std::string& shown = c.stream == Stream::Out ? outcome.out : outcome.err;
    // Checking this stream as well catches a message that is printed to both streams or to the
    // wrong one.
    const std::string& silent = c.stream == Stream::Out ? outcome.err : outcome.out;
    if (c.exact) {
      EXPECT_EQ(shown, c.starts_with) << label;
    } else {
      EXPECT_TRUE(shown.starts_with(c.starts_with)) << label << "\n" << shown;
    }
    EXPECT_EQ(silent, "") << label;
  }
  // Nothing was run.
  EXPECT_TRUE(calls.empty());
}

// A misspelt subcommand or long option gets the closest word that is valid where it stands; a word
// that is close to nothing there, or close only to a word of another level, gets no tip.
TEST(CliParse, UnknownWordsSuggestTheClosestValidOne) {
  // The message and the suggestion are separate fields of the error, so these rows use parse and
  // see the suggestion before it is worked into the printed tip. The two calls of run after the
  // loop check that printed form.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string suggestion;  // empty: none
  };
  // Each word that gets a tip is one letter away from the valid one or has two neighbouring
  // letters swapped: "serch" lacks an "a", "hlep" swaps "l" and "e". "searching" is three letters
  // longer than "search" and gets none.
  const Case cases[] = {
      {{"serch", "blur"}, "unrecognized subcommand 'serch'", "search"},
      {{"cehck", "p.kest"}, "unrecognized subcommand 'cehck'", "check"},  // two letters swapped
      {{"instal", "a/1.0.0/b"}, "unrecognized subcommand 'instal'", "install"},
      {{"plugin", "list"}, "unrecognized subcommand 'plugin'", "plugins"},
      {{"hlep"}, "unrecognized subcommand 'hlep'", "help"},
      {{"plugins", "instll", "x/1.0.0"}, "unrecognized subcommand 'instll'", "install"},
      {{"help", "plugins", "lst"}, "unrecognized subcommand 'lst'", "list"},
      {{"list", "--pth", "cache"}, "unexpected argument '--pth' found", "--path"},
      {{"prep", "p.kest", "--plugin-path", "x"},
       "unexpected argument '--plugin-path' found",
       "--plugins-path"},
      {{"prep", "p.kest", "--froce"}, "unexpected argument '--froce' found", "--force"},
      {{"search", "x", "--limt=3"}, "unexpected argument '--limt' found", "--limit"},
      {{"--verison"}, "unexpected argument '--verison' found", "--version"},
      {{"search", "x", "--halp"}, "unexpected argument '--halp' found", "--help"},
      // Too far from every valid word.
      {{"frob"}, "unrecognized subcommand 'frob'", ""},
      {{"searching", "x"}, "unrecognized subcommand 'searching'", ""},
      {{"x"}, "unrecognized subcommand 'x'", ""},
      {{"list", "--frob"}, "unexpected argument '--frob' found", ""},
      // Valid only at another level: there is no --version below the top, no --path in search.
      {{"prep", "p.kest", "--verison"}, "unexpected argument '--verison' found", ""},
      {{"search", "x", "--pth"}, "unexpected argument '--pth' found", ""},
      // Short options are single letters: nothing to compare.
      {{"search", "x", "-z"}, "unexpected argument '-z' found", ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.args);
    // error() may be read only when parsing failed, so a row that unexpectedly parses must end the
    // test here.
    ASSERT_FALSE(parsed.has_value()) << c.args[0];
    EXPECT_EQ(parsed.error().message, c.message) << c.args[0];
    EXPECT_EQ(parsed.error().suggestion, c.suggestion) << c.message;
  }
  // The tip stands between the error and the usage line; without one the error reads as before.
  EXPECT_EQ(run({"serch", "blur"}).err,
            "error: unrecognized subcommand 'serch'\n\n  tip: did you mean 'search'?\n\nUsage: kestrix "
            "<COMMAND>\n\nFor more information, try '--help'.\n");
  EXPECT_TRUE(
      run({"list", "--pth", "c"})
          .err.starts_with("error: unexpected argument '--pth' found\n\n  tip: did you mean '--path'?\n\n"
                           "Usage: kestrix list [OPTIONS]\n"));
  // However long the misspelt word, comparing it costs nothing against short valid words.
  EXPECT_EQ(parse({std::string(1 << 20, 's')}).error().suggestion, "");
}

// Pins which texts count as a number. One leading "+" and leading zeros are accepted, so "007" is
// 7. A minus sign is refused even in "-0", and spaces are not skipped at either end. A sign with
// no digits is an invalid digit; only a text without characters gets the reason for an empty
// string.
TEST(CliParse, CountReader) {
  struct Case {
    std::string_view text;
    // Holds either outcome, so a single EXPECT_EQ compares value with value or reason with reason,
    // and a number never equals a refusal.
    std::expected<std::uint64_t, std::string_view> expected;
  };
  // These three reasons also end the messages for a bad --limit in OutcomesWithStreamAndExitCode,
  // so a change of wording has to be made in both tests.
  const std::string_view digit = "invalid digit found in string";
  const std::string_view empty = "cannot parse integer from empty string";
  const std::string_view large = "number too large to fit in target type";
  // The largest accepted number is 2^64 - 1, and one more is too large. Nineteen nines still fit
  // in 64 bits and a twentieth does not, so the long row overflows before its "x" is read, while
  // "9x..." is refused at its second character.
  const Case cases[] = {
      {"0", 0},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"", std::unexpected(empty)},
      {"+", std::unexpected(digit)},
      {"-", std::unexpected(digit)},
      {"++3", std::unexpected(digit)},
      {"-0", std::unexpected(digit)},
      {"1.5", std::unexpected(digit)},
      {" 5", std::unexpected(digit)},
      {"5 ", std::unexpected(digit)},
      {"\u0663", std::unexpected(digit)},  // ARABIC-INDIC DIGIT THREE
      {"18446744073709551616", std::unexpected(large)},
      // The digits are read in order: the overflow comes before the letter.
      {"99999999999999999999x", std::unexpected(large)},
      {"9x9999999999999999999", std::unexpected(digit)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_count(c.text), c.expected) << c.text;
}

// The wording tells which stage refused: the matcher says "unrecognized subcommand 'bogus'", the
// conversion "the subcommand 'bogus' wasn't recognized".
TEST(CliParse, ConversionGuards) {
  // Matches that the definition never produces: the conversion still refuses them.
  auto with_subcommand = [](std::string name, ArgumentMatches inner) {
    // Builds one level of the command tree around inner. Two nested calls give a path such as
    // plugins, then bogus.
    ArgumentMatches top;
    top.subcommand_name = std::move(name);
    top.subcommand = std::make_unique<ArgumentMatches>(std::move(inner));
    return top;
  };
  auto values = [](std::initializer_list<std::pair<const std::string, ArgumentValue>> list) {
    ArgumentMatches matches;
    // The elements of an initializer list are const, so the pairs are copied into the container,
    // not moved.
    matches.values = {list.begin(), list.end()};
    return matches;
  };
  struct Case {
    ArgumentMatches matches;
    ArgumentErrorKind kind;
    std::string message;
  };
  // Filled by push_back, since a braced list would copy every Case, and with it its matches, while
  // push_back can move a temporary in.
  std::vector<Case> cases;
  cases.push_back({ArgumentMatches{}, ArgumentErrorKind::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  // Naming plugins is not enough: the level below it must name a subcommand too, and its absence
  // gives the same message as at the top.
  cases.push_back({with_subcommand("plugins", ArgumentMatches{}), ArgumentErrorKind::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  cases.push_back({with_subcommand("bogus", ArgumentMatches{}), ArgumentErrorKind::InvalidSubcommand,
                   "the subcommand 'bogus' wasn't recognized"});
  cases.push_back({with_subcommand("plugins", with_subcommand("bogus", ArgumentMatches{})),
                   ArgumentErrorKind::InvalidSubcommand, "the subcommand 'bogus' wasn't recognized"});
  // Adds a row in which a top-level command lacks the argument id. It appends to cases through a
  // reference, so its calls have to come before the loop.
  auto missing = [&](std::string command, ArgumentMatches matches, std::string_view id) {
    cases.push_back({with_subcommand(std::move(command), std::move(matches)),
                     ArgumentErrorKind::MissingRequiredArgument,
                     fmt::format("the following required argument was not provided: {}", id)});
  };
  missing("prep", values({{"force", false}}), "file");
  missing("spec", ArgumentMatches{}, "action");
  // The types are spelled out so that ArgumentValue receives a std::uint64_t and a std::string; a
  // bare 5 would be an int and a bare "x" a character array.
  missing("search", values({{"limit", std::uint64_t{5}}}), "query");
  // A missing limit is an error here, although "search blur" parses to a limit of 5: the default
  // is filled in by the matching stage, not by the conversion.
  missing("search", values({{"query", std::string("x")}}), "limit");
  // The same holds for flags. "install" without -f parses to false because the matches already
  // contain that value; without an entry the conversion refuses.
  missing("install", values({{"action", std::string("a")}}), "force");
  missing("check", ArgumentMatches{}, "file");
  // Written out because the helper missing wraps only one level, and this command lies two levels
  // down.
  cases.push_back({with_subcommand("plugins", with_subcommand("install", values({{"force", true}}))),
                   ArgumentErrorKind::MissingRequiredArgument,
                   "the following required argument was not provided: plugin"});
  // Not const, because the conversion consumes c.matches. The kind and the message are separate
  // members and stay usable after the move.
  for (Case& c : cases) {
    auto parsed = parse_cli_matches(std::move(c.matches));
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.message;
    EXPECT_EQ(parsed.error().message, c.message);
    // Even these refusals carry the exit code of an ordinary usage error.
    EXPECT_EQ(parsed.error().exit_code(), 2);
  }
}

}  // namespace
}  // namespace kestrix::cli
