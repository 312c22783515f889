// The settings as the environment gives them, and the cache roots they lead to.

#include "kestrix/pipeline/store/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "kestrix/pipeline/store/paths.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using testing::ScopedEnv;

// The effective user's home folder in the password database.
std::filesystem::path password_home() {
  // The entry lives in storage owned by the C library, which a later lookup may overwrite, so the
  // folder is copied into a path before returning. No entry, or an entry with a null folder, gives
  // an empty path.
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? std::filesystem::path(entry->pw_dir)
                                                      : std::filesystem::path();
}

// Without HOME (unset or empty), the home folder comes from the password database, as POSIX tools
// take it; only a user without a home folder there gets no home folder at all.
TEST(Settings, HomeWithoutHomeVariableComesFromThePasswordDatabase) {
  // A precondition: with an empty folder here, the comparisons below would say nothing about the
  // fallback.
  ASSERT_FALSE(password_home().empty());
  // The two forms reach the environment differently: nullopt removes HOME, while "" leaves it set
  // to an empty text.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(read_settings().home, password_home());
  }
  // The guards of the loop are gone by now, so this one starts from the HOME the process had
  // before the test.
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(read_settings().home, "/home/someone");
}

// The sources are taken away one after another. Settings are read again in each expectation while
// a guard is active, because a guard changes the environment and not a Settings value read
// earlier.
TEST(CacheRoots, PluginRootTakesOptionThenNonEmptyVariableThenHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv variable("KESTRIX_PLUGINS_PATH", "/from/env");
    EXPECT_EQ(default_plugins_dir(std::filesystem::path("/given"), read_settings()), "/given");
    EXPECT_EQ(default_plugins_dir(std::nullopt, read_settings()), "/from/env");
  }
  {
    // A blank is a value like any other here, whereas the actions variable below treats blank text
    // as unset.
    ScopedEnv variable("KESTRIX_PLUGINS_PATH", " ");
    EXPECT_EQ(default_plugins_dir(std::nullopt, read_settings()),
              " ");  // not trimmed: a folder named by a space
  }
  {
    ScopedEnv variable("KESTRIX_PLUGINS_PATH", "relative/plugins");
    EXPECT_EQ(default_plugins_dir(std::nullopt, read_settings()), "relative/plugins");
  }
  {
    ScopedEnv variable("KESTRIX_PLUGINS_PATH", "");
    EXPECT_EQ(default_plugins_dir(std::nullopt, read_settings()), "/home/someone/.kestrix/plugins");
  }
  // This guard lasts to the end of the test, so the blocks below see no plugin variable, and each
  // HOME guard in them gives "/home/someone" back when its block ends.
  ScopedEnv unset("KESTRIX_PLUGINS_PATH", std::nullopt);
  EXPECT_EQ(default_plugins_dir(std::nullopt, read_settings()), "/home/someone/.kestrix/plugins");
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(default_plugins_dir(std::nullopt, read_settings()), password_home() / ".kestrix/plugins");
  }
  {
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(default_plugins_dir(std::nullopt, read_settings()), password_home() / ".kestrix/plugins");
  }
  // The home folder is cleared by hand because removing HOME alone would bring in the one from the
  // password database, and the relative fallback would not be reached.
  Settings homeless = read_settings();
  homeless.home.reset();
  EXPECT_EQ(default_plugins_dir(std::nullopt, homeless), "./.kestrix/plugins");
}

// A usable value is kept to the last character, trailing space included. Blank text counts as
// unset, and so does a value with the byte 0xFF, which never occurs in UTF-8.
TEST(CacheRoots, ActionRootIgnoresBlankOrNonUnicodeVariable) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> value;
    std::string root;
  };
  const Case cases[] = {
      {"/from/env", "/from/env"},
      {"/from/env ", "/from/env "},  // used untrimmed
      {" \t\n", "/home/someone/.kestrix/actions"},
      {"\xc2\xa0\xe3\x80\x80", "/home/someone/.kestrix/actions"},  // Unicode spaces only
      {"", "/home/someone/.kestrix/actions"},
      {"/bad/\xff", "/home/someone/.kestrix/actions"},
      {std::nullopt, "/home/someone/.kestrix/actions"},
  };
  for (const auto& c : cases) {
    ScopedEnv variable("KESTRIX_ACTIONS_PATH", c.value);
    EXPECT_EQ(default_actions_dir(std::nullopt, read_settings()), c.root) << c.value.value_or("<unset>");
    // The value is already dropped when the settings are read: just the two rows whose root starts
    // with "/from" leave actions_path filled.
    EXPECT_EQ(read_settings().actions_path.has_value(), c.root.starts_with("/from"));
  }
  ScopedEnv variable("KESTRIX_ACTIONS_PATH", "/from/env");
  EXPECT_EQ(default_actions_dir(std::filesystem::path("/given"), read_settings()), "/given");
  // A second guard on the same variable saves "/from/env" and removes it. Guards are destroyed in
  // reverse order, so the earlier state comes back last.
  ScopedEnv no_variable("KESTRIX_ACTIONS_PATH", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(default_actions_dir(std::nullopt, read_settings()), password_home() / ".kestrix" / "actions");
  Settings homeless = read_settings();
  homeless.home.reset();
  // The expected text has no leading "./", unlike the plugin root; the two spellings do not
  // compare equal although they lead to the same kind of place.
  EXPECT_EQ(default_actions_dir(std::nullopt, homeless), ".kestrix/actions");
}

// Only a missing or non-UTF-8 value gives the default; unlike the other variables here, an empty
// or blank one is kept.
TEST(Settings, ReleaseRepository) {
  struct Case {
    std::optional<std::string> value;
    std::string repository;
  };
  const Case cases[] = {
      {std::nullopt, "Vennoak/Kestrix"},
      {"", ""},        // set but empty: used as it is, and refused when validated
      {"   ", "   "},  // likewise untrimmed
      {"someone/fork", "someone/fork"},
      {"caf\xC3\xA9/x", "caf\xC3\xA9/x"},
      {"caf\xE9/x", "Vennoak/Kestrix"},  // not UTF-8: as if unset
  };
  for (const Case& c : cases) {
    ScopedEnv repo("KESTRIX_REPO", c.value);
    EXPECT_EQ(read_settings().repository, c.repository) << c.value.value_or("<unset>");
  }
}

TEST(Settings, InterfaceRootFromTheEnvironment) {
  {
    ScopedEnv unset("KESTRIX_API_URL", std::nullopt);
    EXPECT_EQ(read_settings().interface_root, "https://api.github.com");
  }
  // Empty counts as unset for this variable.
  ScopedEnv empty("KESTRIX_API_URL", "");
  EXPECT_EQ(read_settings().interface_root, "https://api.github.com");
  // One trailing slash is removed, not the whole run: "api//" becomes "api/".
  ScopedEnv set("KESTRIX_API_URL", "http://127.0.0.1:9/api//");
  EXPECT_EQ(read_settings().interface_root, "http://127.0.0.1:9/api/");
}

}  // namespace
}  // namespace kestrix
