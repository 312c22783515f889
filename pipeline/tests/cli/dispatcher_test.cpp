/*
 * Tests the way from command-line arguments to a handler and back to exit code and error text. The
 * first tests use recording handlers to see which cache roots arrive, or that a refused root keeps
 * the handler from being called. The later ones install handlers that fail, throw or get
 * interrupted, and compare what is printed. Environment variables, the working folder and the
 * interrupt check are process-wide, so the scoped objects setting them must be alive while
 * testing::run executes.
 */
#include "kestrix/pipeline/cli/dispatcher.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <new>

#include "../runtime/runtime_support.hpp"
#include "cli_test_support.hpp"
#include "kestrix/pipeline/cli/entry.hpp"
#include "kestrix/support/interrupt.hpp"
#include "test_support.hpp"

namespace kestrix::cli {
namespace {

using kestrix::testing::ScopedEnv;
using kestrix::testing::TempDir;
using testing::Call;

// An option wins over the environment variable, and the variable over the folder below home. With
// HOME at t/home and the actions variable at t/a, "list --path t/p" gets t/p, plain "list" gets
// t/a, and without the variable it gets t/home/.kestrix/actions.
TEST(CliDispatcher, CacheRootsFromOptionsEnvironmentAndHome) {
  TempDir temp;
  const std::string t = temp.path().native();
  const std::string home = t + "/home";
  // Copied into a string at once, because getpwuid returns storage that later calls may overwrite.
  const std::string password_home = ::getpwuid(::geteuid())->pw_dir;
  // The three optional values are HOME, the actions variable and the plugins variable, in that
  // order; nullopt means unset, which differs from an empty string.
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
      // No HOME: the password database's home folder.
      {{"list"}, std::nullopt, std::nullopt, std::nullopt, {"list", {password_home + "/.kestrix/actions"}}},
      {{"list"}, "", std::nullopt, std::nullopt, {"list", {password_home + "/.kestrix/actions"}}},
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
       {"prep", {password_home + "/.kestrix/actions", password_home + "/.kestrix/plugins"}}},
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
    // Each row sets all three variables, including those it wants unset, so that values from the
    // shell running the tests cannot change the expected roots.
    ScopedEnv home_env("HOME", c.home);
    ScopedEnv actions_env("KESTRIX_ACTIONS_PATH", c.actions_env);
    ScopedEnv plugins_env("KESTRIX_PLUGINS_PATH", c.plugins_env);
    std::vector<Call> calls;
    const auto outcome = testing::run(c.args, testing::recording_handlers(calls));
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // Stops the test before calls[0] is read from an empty vector.
    ASSERT_EQ(calls.size(), 1u) << c.args[0];
    EXPECT_EQ(calls[0], c.expected) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

// A cache root below the working folder is used only while every folder of it that exists is the
// user's own and writable by nobody else (what is missing, the command creates as the user's own).
TEST(CliDispatcher, ARelativeCacheRootOthersControlIsRefused) {
  TempDir temp;
  // The relative paths below resolve against the temporary folder, so this comes before the
  // folders are created. Being declared after temp, it is also destroyed before it.
  kestrix::testing::ScopedWorkingDir work(temp.path());
  ScopedEnv home("HOME", (temp.path() / "home").native());
  using std::filesystem::perms;
  std::filesystem::create_directories("shared/cache");
  // The write bit goes to the parent only. "shared/cache" is then refused because of a folder
  // above it, not because of its own permissions.
  std::filesystem::permissions("shared", perms::others_write, std::filesystem::perm_options::add);
  std::filesystem::create_directories("mine");
  // Removed explicitly, since the umask of the test run may leave new folders writable by the
  // group.
  std::filesystem::permissions("mine", perms::group_write | perms::others_write,
                               std::filesystem::perm_options::remove);
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // empty: accepted
  };
  std::vector<Case> cases = {
      {{"list", "--path", "mine"}, ""},
      {{"list", "--path", "mine/not-yet"}, ""},
      {{"list", "--path", "shared/cache"}, "shared/cache"},
      {{"clean", "-p", "shared"}, "shared"},
      {{"prep", "p.kest", "-p", "mine", "--plugins-path", "shared/p"}, "shared/p"},
      {{"plugins", "clean", "--path", "./shared"}, "./shared"},
      {{"plugins", "list", "--path", temp.path().native() + "/shared"}, ""},  // absolute: the user's choice
  };
  // Giving a folder to another user normally needs root, so this case is added only then. The
  // folder is writable by neither group nor others, which leaves its owner as the only ground for
  // refusal.
  if (::geteuid() == 0) {
    std::filesystem::create_directories("theirs");
    std::filesystem::permissions("theirs", perms::group_write | perms::others_write,
                                 std::filesystem::perm_options::remove);
    // A group of -1 leaves the group unchanged.
    ASSERT_EQ(::chown("theirs", 65534, static_cast<gid_t>(-1)), 0);
    // "theirs/actions" does not exist, so the refusal has to come from the existing folder above
    // it.
    cases.push_back({{"install", "a/latest/b", "--path", "theirs/actions"}, "theirs/actions"});
  }
  for (const Case& c : cases) {
    std::vector<Call> calls;
    const auto outcome = testing::run(c.args, testing::recording_handlers(calls));
    if (c.refused.empty()) {
      EXPECT_EQ(outcome.code, 0) << outcome.err;
      EXPECT_EQ(calls.size(), 1u) << c.args[0];
    } else {
      EXPECT_EQ(outcome.code, 1) << c.args[0];
      // The message repeats the root as typed: "./shared" keeps its "./". For prep it names the
      // plugins root, because "mine" passes.
      EXPECT_EQ(outcome.err,
                "Error: Refusing cache root " + c.refused +
                    ": below the working folder it must be your own and writable by nobody else\n");
      // The refusal comes before the handler is called, so a command such as clean never starts on
      // a refused root.
      EXPECT_TRUE(calls.empty()) << c.args[0];
    }
  }
}

// The handler's error message goes to the error stream after "Error: ", while the line it printed
// earlier stays in the normal output.
TEST(CliDispatcher, FailedCommandPrintsErrorAfterItsOutputAndGivesOne) {
  Handlers handlers;
  handlers.search = [](const CliCommand::Search& search, render::Console& console) -> CommandResult {
    console.out.line("first line");
    return std::unexpected(CommandError{"no luck with " + search.query});
  };
  const auto failed = testing::run({"search", "x"}, handlers);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "first line\n");
  EXPECT_EQ(failed.err, "Error: no luck with x\n");
}

// An interrupt check that reports an interrupt from the first time it is asked.
bool always_interrupted() {
  return true;
}

// Running out of memory anywhere on a command's way fails the command like any other fault:
// its output stays, one error line follows, code 1. An interrupt seen before still wins.
TEST(CliDispatcher, ACommandThatRunsOutOfMemoryFails) {
  Handlers handlers;
  handlers.search = [](const CliCommand::Search&, render::Console& console) -> CommandResult {
    console.out.line("first line");
    throw std::bad_alloc();
  };
  const auto failed = testing::run({"search", "x"}, handlers);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "first line\n");
  EXPECT_EQ(failed.err, "Error: not enough memory\n");

  // Installed only after the first run, which would otherwise end with the interrupt code instead
  // of 1.
  CommandScope interrupts(always_interrupted);
  handlers.search = [](const CliCommand::Search&, render::Console&) -> CommandResult {
    (void)stop_if_interrupted();
    // The handler drops the answer of its look at the check and throws anyway. The run must still
    // end with the interrupt code and without the memory error line.
    throw std::bad_alloc();
  };
  const auto interrupted = testing::run({"search", "x"}, handlers);
  EXPECT_EQ(interrupted.code, kInterruptedExitCode);
  EXPECT_EQ(interrupted.err, "");
}

// Shared between the handler below, which raises it in the middle of its work, and
// has_interrupt_arrived, which the interrupt check reads.
bool interrupt_arrived = false;

bool has_interrupt_arrived() {
  return interrupt_arrived;
}

// An interrupted command is no failed one: no "Error:" line, the interrupt's own code, whatever
// the handler returned; lines printed before the interrupt stay and nothing after it is shown, also
// when it arrives after the work's last look at the check, just before the report.
TEST(CliDispatcher, InterruptedCommandPrintsNothingMoreAndGivesItsOwnCode) {
  // With true, the flag is up before stop_if_interrupted, so the handler returns a failure. With
  // false, that look passes, the flag goes up afterwards and the handler returns success. Both
  // rounds must end alike.
  for (const bool seen_by_the_work : {true, false}) {
    Handlers handlers;
    handlers.search = [seen_by_the_work](const CliCommand::Search&,
                                         render::Console& console) -> CommandResult {
      console.out.line("first line");
      if (seen_by_the_work) interrupt_arrived = true;
      if (auto go_on = stop_if_interrupted(); !go_on) return command_failure(std::move(go_on.error()));
      interrupt_arrived = true;  // the signal, between the work's last look and the report
      // Reached only in the second round. The expected output lacks this line although the handler
      // wrote it.
      console.out.line("report");
      return {};
    };
    // The previous round leaves the flag raised, which would make the second round stop at its
    // first look.
    interrupt_arrived = false;
    CommandScope interrupts(has_interrupt_arrived);
    const auto interrupted = testing::run({"search", "x"}, handlers);
    EXPECT_EQ(interrupted.code, kInterruptedExitCode) << seen_by_the_work;
    EXPECT_EQ(interrupted.out, "first line\n") << seen_by_the_work;
    EXPECT_EQ(interrupted.err, "") << seen_by_the_work;
  }
}

// With an empty Handlers the command name in the error has to come from the dispatcher. HOME and
// both cache variables point into the temporary folder, which keeps the test away from the user's
// real caches.
TEST(CliDispatcher, CommandWithoutHandlerAnswersWithAnError) {
  TempDir temp;
  ScopedEnv home("HOME", temp.path().native());
  ScopedEnv actions("KESTRIX_ACTIONS_PATH", (temp.path() / "a").native());
  ScopedEnv plugins("KESTRIX_PLUGINS_PATH", (temp.path() / "p").native());
  const auto outcome = testing::run({"plugins", "clean"}, Handlers{});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: the 'plugins clean' command is not available in this build\n");
  // The failed command must not have created its cache root either.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "p"));
}

}  // namespace
}  // namespace kestrix::cli
