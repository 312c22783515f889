#include "kestrix/pipeline/cli/dispatcher.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "cli_test_support.hpp"
#include "kestrix/pipeline/cli/entry.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix::cli {
namespace {

using kestrix::testing::ScopedEnv;
using kestrix::testing::TempDir;
using testing::Call;

TEST(CliDispatcher, CacheRootsFromOptionsEnvironmentAndHome) {
  TempDir temp;
  const std::string t = temp.path().native();
  const std::string home = t + "/home";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> home;
    std::optional<std::string> actions_env;
    std::optional<std::string> plugins_env;
    Call expected;
  };
  const Case cases[] = {
      {{"list"}, home, std::nullopt, std::nullopt, {"list", {home + "/.kestrix/actions"}}},
      {{"list"}, home, t + "/a", std::nullopt, {"list", {t + "/a"}}},
      // Blank counts as unset; otherwise the value is used untrimmed.
      {{"list"}, home, "   ", std::nullopt, {"list", {home + "/.kestrix/actions"}}},
      {{"list"}, home, "", std::nullopt, {"list", {home + "/.kestrix/actions"}}},
      {{"list"}, home, " " + t + "/a ", std::nullopt, {"list", {" " + t + "/a "}}},
      {{"list"}, home, t + "/\xFF", std::nullopt, {"list", {home + "/.kestrix/actions"}}},  // not UTF-8
      {{"list", "--path", t + "/p"}, home, t + "/a", std::nullopt, {"list", {t + "/p"}}},
      {{"list"}, std::nullopt, std::nullopt, std::nullopt, {"list", {".kestrix/actions"}}},
      {{"list"}, "", std::nullopt, std::nullopt, {"list", {".kestrix/actions"}}},
      {{"clean", "-p", t + "/p"}, home, t + "/a", std::nullopt, {"clean", {t + "/p"}}},
      {{"clean"}, home, t + "/a", std::nullopt, {"clean", {t + "/a"}}},
      {{"install", "a/latest/b", "-p", t + "/p"}, home, t + "/a", std::nullopt, {"install", {t + "/p"}}},
      // spec has no path option: always from the environment on.
      {{"spec", "a/latest/b"}, home, t + "/a", std::nullopt, {"spec", {t + "/a"}}},
      {{"prep", "p.kest"}, home, t + "/a", t + "/pl", {"prep", {t + "/a", t + "/pl"}}},
      {{"prep", "p.kest", "-p", t + "/p", "--plugins-path", t + "/q"},
       home,
       t + "/a",
       t + "/pl",
       {"prep", {t + "/p", t + "/q"}}},
      // The plugin variable counts when not empty, even when blank.
      {{"prep", "p.kest"},
       home,
       std::nullopt,
       "",
       {"prep", {home + "/.kestrix/actions", home + "/.kestrix/plugins"}}},
      {{"prep", "p.kest"}, home, "  ", " ", {"prep", {home + "/.kestrix/actions", " "}}},
      {{"prep", "p.kest"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"prep", {".kestrix/actions", "./.kestrix/plugins"}}},
      {{"plugins", "install", "n/1.0.0", "--path", t + "/q"},
       home,
       t + "/a",
       t + "/pl",
       {"plugins install", {t + "/q"}}},
      {{"plugins", "install", "n/1.0.0"}, home, t + "/a", t + "/pl", {"plugins install", {t + "/pl"}}},
      {{"plugins", "list"}, home, t + "/a", std::nullopt, {"plugins list", {home + "/.kestrix/plugins"}}},
      {{"plugins", "list", "--path", t + "/q"}, home, t + "/a", t + "/pl", {"plugins list", {t + "/q"}}},
      {{"plugins", "clean"}, home, t + "/a", t + "/pl", {"plugins clean", {t + "/pl"}}},
      // check gets its options as given: absent stays absent whatever the environment holds.
      {{"check", "p.kest"}, home, t + "/a", t + "/pl", {"check", {"<absent>", "<absent>"}}},
      {{"check", "p.kest", "-p", t + "/p", "--plugins-path", t + "/q"},
       home,
       t + "/a",
       t + "/pl",
       {"check", {t + "/p", t + "/q"}}},
      {{"search", "x"}, home, t + "/a", t + "/pl", {"search", {}}},
      {{"plugins", "search", "x"}, home, t + "/a", t + "/pl", {"plugins search", {}}},
  };
  for (const Case& c : cases) {
    ScopedEnv home_env("HOME", c.home);
    ScopedEnv actions_env("KESTRIX_ACTIONS_PATH", c.actions_env);
    ScopedEnv plugins_env("KESTRIX_PLUGINS_PATH", c.plugins_env);
    std::vector<Call> calls;
    const auto outcome = testing::run(c.args, testing::recording_handlers(calls));
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    ASSERT_EQ(calls.size(), 1u) << c.args[0];
    EXPECT_EQ(calls[0], c.expected) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(CliDispatcher, FailedCommandPrintsErrorAfterItsOutputAndGivesOne) {
  Handlers handlers;
  handlers.search = [](const CliCommand::Search& search, Console& console) -> CommandResult {
    console.out.line("first line");
    return std::unexpected(CommandError{"no luck with " + search.query});
  };
  const auto failed = testing::run({"search", "x"}, handlers);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "first line\n");
  EXPECT_EQ(failed.err, "Error: no luck with x\n");
}

bool always_interrupted() {
  return true;
}

// An interrupted command is no failed one: no "Error:" line, the interrupt's own code, whatever
// the handler returned; lines printed before stay.
TEST(CliDispatcher, InterruptedCommandPrintsNoErrorAndGivesItsOwnCode) {
  Handlers handlers;
  handlers.search = [](const CliCommand::Search&, Console& console) -> CommandResult {
    console.out.line("first line");
    if (auto go_on = stop_if_interrupted(); !go_on) return command_failure(std::move(go_on.error()));
    return {};
  };
  ScopedInterruptCheck interrupts(always_interrupted);
  const auto interrupted = testing::run({"search", "x"}, handlers);
  EXPECT_EQ(interrupted.code, kInterruptedExitCode);
  EXPECT_EQ(interrupted.out, "first line\n");
  EXPECT_EQ(interrupted.err, "");
}

TEST(CliDispatcher, CommandWithoutHandlerAnswersWithAnError) {
  TempDir temp;
  ScopedEnv home("HOME", temp.path().native());
  ScopedEnv actions("KESTRIX_ACTIONS_PATH", (temp.path() / "a").native());
  ScopedEnv plugins("KESTRIX_PLUGINS_PATH", (temp.path() / "p").native());
  const auto outcome = testing::run({"plugins", "clean"}, Handlers{});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: the 'plugins clean' command is not available in this build\n");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "p"));
}

}  // namespace
}  // namespace kestrix::cli
