// plugins install, list and clean through the command line, against the fake release repository.

#include "plugin_cache_commands.hpp"

#include <gtest/gtest.h>

#include "cache_test_support.hpp"
#include "kestrix/pipeline/store/paths.hpp"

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
