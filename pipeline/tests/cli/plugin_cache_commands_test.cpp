// plugins install, list and clean through the command line, against the fake release repository.

#include "plugin_cache_commands.hpp"

#include <gtest/gtest.h>

#include "cache_test_support.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

namespace kestrix::cli {
namespace {

using namespace testing;
namespace fs = std::filesystem;

json plugin_release(std::string_view name, std::string_view version) {
  return release_of("plugins/" + std::string(name) + "/v" + std::string(version),
                    {{{"name", plugin_asset(name, version)}, {"file", KESTRIX_FIXTURE_PLUGIN}}});
}

json plugin_releases() {
  return {plugin_release("fixture_plugin", "1.0.0"), plugin_release("fixture_plugin", "1.1.0"),
          plugin_release("other", "2.0.0")};
}

TEST(PluginCommands, InstallListAndClean) {
  CliSandbox sandbox(plugin_releases());
  const fs::path root = sandbox.plugins();
  EXPECT_EQ(run({"plugins", "list"}).out, "No plugins installed in " + root.native() + "\n");

  EXPECT_EQ(run({"plugins", "install", "fixture_plugin/latest"}).out,
            install_line("fixture_plugin/latest", "1.1.0", true));
  EXPECT_EQ(run({"plugins", "install", "fixture_plugin/latest"}).out,
            install_line("fixture_plugin/latest", "1.1.0", false));
  EXPECT_EQ(run({"plugins", "install", "fixture_plugin/latest", "--force"}).out,
            install_line("fixture_plugin/latest", "1.1.0", true));
  EXPECT_EQ(run({"plugins", "install", "fixture_plugin/v1.0.0"}).out,
            install_line("fixture_plugin/1.0.0", "1.0.0", true));
  EXPECT_EQ(run({"plugins", "install", "other/2.0.0"}).out, install_line("other/2.0.0", "2.0.0", true));

  // Sorted by the whole line; the binaries beside the receipts are not listed.
  const std::string platform(kPlatform);
  Outcome listed = run({"plugins", "list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "fixture_plugin/1.0.0 (" + platform + ") -> 1.0.0 [o/n]\n" +
                            "fixture_plugin/latest (" + platform + ") -> 1.1.0 [o/n]\n" + "other/2.0.0 (" +
                            platform + ") -> 2.0.0 [o/n]\n");

  // Which folders go and which stay: inventory_test.cpp.
  Outcome cleaned = run({"plugins", "clean"});
  EXPECT_EQ(cleaned.code, 0) << cleaned.err;
  EXPECT_EQ(cleaned.out, "Removed cached plugins from " + root.native() + "\n");
  EXPECT_FALSE(fs::exists(root / "fixture_plugin"));
  EXPECT_FALSE(fs::is_empty(root / ".objects"));

  // A missing root is accepted.
  const fs::path missing = sandbox.root() / "missing";
  EXPECT_EQ(run({"plugins", "clean", "--path", missing.native()}).out,
            "Removed cached plugins from " + missing.native() + "\n");
}

// A plugin's folder that holds a file of the user's: the plugin's own files go, so it is no longer
// installed or listed; the file and its folder stay, and standard error says so.
TEST(PluginCommands, CleanSaysWhichFoldersItKeeps) {
  CliSandbox sandbox(plugin_releases());
  const fs::path root = sandbox.plugins();
  ASSERT_EQ(run({"plugins", "install", "fixture_plugin/1.0.0"}).code, 0);
  write_text(root / "fixture_plugin" / "notes.txt", "mine");
  Outcome cleaned = run({"plugins", "clean"});
  EXPECT_EQ(std::tie(cleaned.code, cleaned.out, cleaned.err),
            std::make_tuple(0, "Removed cached plugins from " + root.native() + "\n",
                            "Kept " + (root / "fixture_plugin").native() +
                                ": it holds files that are not the plugin's own: notes.txt\n"));
  EXPECT_EQ(read_text(root / "fixture_plugin" / "notes.txt"), "mine");
  EXPECT_EQ(run({"plugins", "list"}).out, "No plugins installed in " + root.native() + "\n");
}

TEST(PluginCommands, ListPrintsNothingUnlessEveryReceiptIsInPlaceAndVerifies) {
  CliSandbox sandbox(plugin_releases());
  const fs::path root = sandbox.plugins();
  ASSERT_EQ(run({"plugins", "install", "fixture_plugin/1.0.0"}).code, 0);
  ASSERT_EQ(run({"plugins", "install", "other/2.0.0"}).code, 0);
  const PluginIdentity fixture = *plugin_identity("fixture_plugin", "1.0.0");

  // A receipt copied under another plugin's folder.
  const fs::path receipt = receipt_path(plugin_path(root, fixture));
  const fs::path copy = root / "other" / receipt.filename();
  fs::copy_file(receipt, copy);
  Outcome misplaced = run({"plugins", "list"});
  EXPECT_EQ(std::tie(misplaced.code, misplaced.out, misplaced.err),
            std::make_tuple(1, std::string(),
                            std::string("Error: Plugin receipt is stored under the wrong identity\n")));
  fs::remove(copy);

  // A binary changed after installation.
  kestrix::testing::flip_byte(plugin_path(root, fixture));
  Outcome tampered = run({"plugins", "list"});
  EXPECT_EQ(tampered.code, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_EQ(tampered.err, "Error: " + read_verified_plugin_receipt(root, fixture).error() + "\n");
}

// Both listings take a receipt's own fields for its path, its lock and the identity asked for, and
// leave their checks to the verifying reader: a receipt of another platform at its own path is
// listed by both, and one with a "v"-prefixed version at its own path by neither, before any line
// is printed (the action listing normalises the version for the path it expects, so it reports the
// path; the plugin listing asks the reader, which refuses the identity).
TEST(PluginCommands, ListTakesEachReceiptsOwnFieldsAsTheActionListDoes) {
  CliSandbox sandbox(plugin_releases());
  const std::string bytes = "listing verifies a binary but never loads it";
  const std::string sha = sha256_hex(bytes);
  const auto put_plugin = [&](const PluginIdentityFields& fields) {
    const fs::path binary = plugin_path(sandbox.plugins(), fields);
    write_text(binary, bytes);
    write_text(receipt_path(binary), plugin_receipt_json({fields, "1.0.0", "o/n", sha}));
    return receipt_path(binary);
  };
  const auto put_action = [&](const ArtifactIdentityFields& fields) {
    const fs::path binary = sandbox.actions() / fields.pack /
                            (fields.action + "_action-" + fields.version + "-" + fields.platform + "." +
                             std::string(library_extension(fields.platform)));
    write_text(binary, bytes);
    write_text(receipt_path(binary), action_receipt_json({{}, fields, "1.0.0", "o/n", sha}));
    return receipt_path(binary);
  };

  const fs::path windows_plugin = put_plugin({"x", "1.0.0", "windows-x86_64"});
  const fs::path windows_action = put_action({"fx", "1.0.0", "echo", "windows-x86_64"});
  EXPECT_TRUE(windows_plugin.native().ends_with(".dll.json"));
  Outcome plugins = run({"plugins", "list"});
  EXPECT_EQ(std::tie(plugins.code, plugins.out, plugins.err),
            std::make_tuple(0, std::string("x/1.0.0 (windows-x86_64) -> 1.0.0 [o/n]\n"), std::string()));
  Outcome actions = run({"list"});
  EXPECT_EQ(
      std::tie(actions.code, actions.out, actions.err),
      std::make_tuple(0, std::string("fx/1.0.0/echo (windows-x86_64) -> 1.0.0 [o/n]\n"), std::string()));

  put_plugin({"x", "v1.0.0", std::string(kPlatform)});
  const fs::path prefixed_action = put_action({"fx", "v1.0.0", "echo", std::string(kPlatform)});
  plugins = run({"plugins", "list"});
  EXPECT_EQ(std::tie(plugins.code, plugins.out, plugins.err),
            std::make_tuple(1, std::string(),
                            "Error: Invalid identity or checksum for plugin x/v1.0.0 (" +
                                std::string(kPlatform) + "); run kestrix prep\n"));
  actions = run({"list"});
  EXPECT_EQ(std::tie(actions.code, actions.out, actions.err),
            std::make_tuple(1, std::string(),
                            "Error: Receipt path mismatch at " + prefixed_action.native() + "\n"));
}

// Every cache command takes "maintenance" first: with ".locks" a link to a folder outside the
// cache, each is refused and nothing appears in that folder.
TEST(CacheCommandLocks, ALinkedLockFolderIsRefusedAndNothingIsCreatedAtItsTarget) {
  CliSandbox sandbox(plugin_releases());
  const fs::path outside = sandbox.root() / "outside";
  fs::create_directories(outside);
  for (const fs::path& root : {sandbox.actions(), sandbox.plugins()}) {
    fs::create_directories(root);
    fs::create_directory_symlink(outside, root / ".locks");
  }
  const std::vector<std::vector<std::string>> commands = {{"list"},
                                                          {"clean"},
                                                          {"plugins", "list"},
                                                          {"plugins", "clean"},
                                                          {"plugins", "install", "fixture_plugin/1.0.0"}};
  for (const auto& command : commands) {
    Outcome refused = run(command);
    EXPECT_EQ(refused.code, 1) << command.back();
    EXPECT_TRUE(refused.err.starts_with("Error: Refusing lock folder ")) << refused.err;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(PluginCommands, InstallFailures) {
  CliSandbox sandbox(plugin_releases());
  struct Case {
    std::string argument;
    std::string error;
  };
  const Case cases[] = {
      {"fixture_plugin", "Plugin version is required; use name/version or name/latest"},
      {"fixture_plugin/1.0", parse_version_spec("1.0").error()},
      {"fixture_plugin/latest/x", parse_version_spec("latest/x").error()},
      {"../latest", "Invalid artifact name component '..'"},
      {"missing/latest", "No stable released version of missing"},
  };
  for (const Case& c : cases) {
    Outcome failed = run({"plugins", "install", c.argument});
    EXPECT_EQ(failed.code, 1) << c.argument;
    EXPECT_EQ(failed.out, "") << c.argument;
    EXPECT_EQ(failed.err, "Error: " + c.error + "\n") << c.argument;
  }
  EXPECT_EQ(cache_paths(sandbox.plugins()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrix::cli
