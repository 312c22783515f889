// install, list, clean and spec through the command line, against the fake release repository.

#include "action_cache_commands.hpp"

#include <gtest/gtest.h>

#include "cache_test_support.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

namespace kestrix::cli {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Pack fx at `version`: the actions echo and identity, with documentation and metadata.
json fx_release(std::string_view version) {
  json assets = action_assets("echo", version, KESTRIX_FIXTURE_ACTION_ECHO);
  for (json asset : action_assets("identity", version, KESTRIX_FIXTURE_ACTION_IDENTITY))
    assets.push_back(asset);
  return release_of("action_packs/fx/v" + std::string(version), assets);
}

json fx_releases() {
  return {fx_release("1.0.0"), fx_release("1.1.0")};
}

std::string echo_binary(std::string_view version) {
  return "fx/" + action_asset("echo", version);
}

TEST(InstallCommand, PackAndActionTargetsPrintOneLinePerAction) {
  CliSandbox sandbox(fx_releases());
  Outcome pack = run({"install", "fx.latest"});
  EXPECT_EQ(pack.code, 0) << pack.err;
  EXPECT_EQ(pack.out, install_line("fx/latest/echo", "1.1.0", true) +
                          install_line("fx/latest/identity", "1.1.0", true));

  // Again: every cached binary verifies and is kept, unless forced.
  EXPECT_EQ(run({"install", "fx/latest"}).out, install_line("fx/latest/echo", "1.1.0", false) +
                                                   install_line("fx/latest/identity", "1.1.0", false));
  EXPECT_EQ(
      run({"install", "fx::latest", "--force"}).out,
      install_line("fx/latest/echo", "1.1.0", true) + install_line("fx/latest/identity", "1.1.0", true));

  // One action of an exact release, in every spelling; the second and third find it verified.
  EXPECT_EQ(run({"install", "fx.1.0.0.echo"}).out, install_line("fx/1.0.0/echo", "1.0.0", true));
  EXPECT_EQ(run({"install", "fx::v1.0.0::echo"}).out, install_line("fx/1.0.0/echo", "1.0.0", false));
  EXPECT_EQ(run({"install", "fx/1.0.0/echo", "-f"}).out, install_line("fx/1.0.0/echo", "1.0.0", true));
  EXPECT_TRUE(
      read_verified_receipt(sandbox.actions(), *canonical_identity("fx", "1.0.0", "echo", kPlatform)));

  // --path wins over KESTRIX_ACTIONS_PATH.
  const fs::path elsewhere = sandbox.root() / "elsewhere";
  EXPECT_EQ(run({"install", "fx/1.0.0/identity", "--path", elsewhere.native()}).code, 0);
  EXPECT_TRUE(fs::exists(elsewhere / "fx" / action_asset("identity", "1.0.0")));
  EXPECT_FALSE(fs::exists(sandbox.actions() / "fx" / action_asset("identity", "1.0.0")));
}

TEST(InstallCommand, FailuresAndWhatTheyLeave) {
  // A release whose binaries are all for another platform holds no action for this one.
  json foreign = release_of("action_packs/fx/v1.0.0",
                            {{{"name", "echo_action-1.0.0-windows-x86_64.dll"}, {"text", "MZ"}},
                             {{"name", "echo_SPEC.md"}, {"text", "# echo"}}});
  CliSandbox sandbox(json::array({foreign}));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"install", "fx/latest"}, "No action assets for fx/latest on " + std::string(kPlatform)},
      {{"install", "fx.v1.0.0"}, "No action assets for fx/1.0.0 on " + std::string(kPlatform)},
      {{"install", "fx"}, "Invalid target 'fx'; use pack/version or pack/version/action"},
      {{"install", "fx::1.0.0::a::b"},
       "Invalid target 'fx/1.0.0/a/b'; use pack/version or pack/version/action"},
      {{"install", "../1.0.0"}, "Invalid artifact name component '..'"},
      {{"install", "fx/2.0.0/echo"},
       sandbox.server().base() + "/repos/o/n/releases/tags/action_packs%2Ffx%2Fv2.0.0: " +
           sandbox.server().base() + "/repos/o/n/releases/tags/action_packs%2Ffx%2Fv2.0.0: status code 404"},
  };
  for (const Case& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.code, 1) << c.args[1];
    EXPECT_EQ(outcome.out, "") << c.args[1];
    EXPECT_EQ(outcome.err, "Error: " + c.error + "\n") << c.args[1];
  }
  EXPECT_EQ(cache_paths(sandbox.actions()), std::vector<std::string>{});

  // The repository is checked before anything else.
  {
    kestrix::testing::ScopedEnv no_repository("KESTRIX_REPO", "");
    EXPECT_EQ(run({"install", "fx"}).err, "Error: Repository must be owner/name\n");
  }

  // A pack install stops at its first failure; the actions installed before it stay.
  json tampered = fx_release("1.0.0");
  asset_named(tampered, action_asset("identity", "1.0.0"))["tamper"] = true;
  sandbox.serve(json::array({tampered}));
  Outcome partial = run({"install", "fx/1.0.0"});
  EXPECT_EQ(partial.code, 1);
  EXPECT_EQ(partial.out, install_line("fx/1.0.0/echo", "1.0.0", true));
  EXPECT_EQ(partial.err, "Error: Published checksum mismatch for fx/1.0.0/identity (" +
                             std::string(kPlatform) + "); cached binary was preserved\n");
  EXPECT_TRUE(fs::exists(sandbox.actions() / echo_binary("1.0.0")));
  EXPECT_FALSE(fs::exists(sandbox.actions() / "fx" / action_asset("identity", "1.0.0")));
}

// Names a release chooses (a line of its checksum manifest, a plugin its metadata requires) reach
// the messages with their control characters written as escapes: no escape sequence of a hostile
// server reaches the terminal.
TEST(InstallCommand, ControlCharactersOfReleaseNamesAreEscaped) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
  const std::string shown = R"(\u{1b}]0;owned\u{7}\u{1b}[2J)";
  const json requirement = json::array({{{"name", hostile}, {"version", "1"}}});
  struct Case {
    std::string defect;
    std::function<void(json&)> apply;
    std::string error;
  };
  const Case cases[] = {
      {"manifest name",
       [&](json& r) {
         r["assets"].push_back({{"name", hostile}, {"text", "x"}});
       },
       "Invalid artifact name component '" + shown + "'"},
      {"requirement name",
       [&](json& r) {
         asset_named(r, "echo_METADATA.json")["text"] = json{{"plugins", requirement}}.dump();
       },
       "Invalid artifact name component '" + shown + "'"},
      {"requirement version",
       [&](json& r) {
         asset_named(r, "echo_METADATA.json")["text"] =
             json{{"plugins", {{{"name", "p"}, {"version", "1" + hostile}}}}}.dump();
       },
       "Invalid plugin requirement p/1" + shown +
           ": unexpected character '\\x1b' after major version number"},
  };
  for (const Case& c : cases) {
    json release = fx_release("1.0.0");
    c.apply(release);
    CliSandbox sandbox(json::array({release}));
    Outcome outcome = run({"install", "fx/1.0.0/echo"});
    EXPECT_EQ(outcome.code, 1) << c.defect;
    EXPECT_EQ(outcome.err, "Error: " + c.error + "\n") << c.defect;
    EXPECT_EQ((outcome.out + outcome.err).find_first_of("\x1b\x07"), std::string::npos) << c.defect;
  }
}

// Actions written straight into the cache (no server needed to list or clean them), released as
// the version asked for, or as 1.0.0 for latest.
ArtifactIdentity put_action(const fs::path& root, std::string_view pack, std::string_view version,
                            std::string_view action) {
  return kestrix::testing::install_action(root, pack, version, action, KESTRIX_FIXTURE_ACTION_ECHO, {},
                                          version == "latest" ? "1.0.0" : version);
}

class CacheCommands : public ::testing::Test {
 protected:
  kestrix::testing::RuntimeSandbox sandbox;
  const fs::path root = sandbox.actions();
};

TEST_F(CacheCommands, ListPrintsVerifiedReceiptsInIdentityOrder) {
  // Byte order of the display texts: "a-b/" before "a/", "1.10.0" before "1.9.0".
  put_action(root, "a", "1.9.0", "x");
  put_action(root, "a", "1.10.0", "x");
  put_action(root, "a-b", "latest", "x");
  // Neither receipts nor pack folders: skipped.
  write_text(root / "a" / "notes.md", "#");
  write_text(root / "readme.json", "{}");
  write_text(root / ".hidden" / "stray.json", "{}");
  const std::string platform = " (" + std::string(kPlatform) + ") -> ";
  Outcome listed = run({"list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "a-b/latest/x" + platform + "1.0.0 [Vennoak/Kestrix]\n" + "a/1.10.0/x" + platform +
                            "1.10.0 [Vennoak/Kestrix]\n" + "a/1.9.0/x" + platform +
                            "1.9.0 [Vennoak/Kestrix]\n");
  EXPECT_EQ(run({"list", "-p", root.native()}).out, listed.out);

  // A missing root lists nothing; the shared maintenance lock is still taken there.
  const fs::path missing = sandbox.root() / "missing";
  Outcome empty = run({"list", "--path", missing.native()});
  EXPECT_EQ(std::tie(empty.code, empty.out, empty.err), std::make_tuple(0, std::string(), std::string()));
  EXPECT_TRUE(fs::is_directory(missing / ".locks"));
}

TEST_F(CacheCommands, ListPrintsNothingWhenAReceiptIsMisplacedOrFailsToVerify) {
  const ArtifactIdentity x = put_action(root, "a", "1.0.0", "x");
  const fs::path binary = artifact_path(root, x);

  // A receipt copied into another pack folder: the listing fails before any line.
  const fs::path copy = root / "b" / receipt_path(binary).filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file(receipt_path(binary), copy);
  Outcome misplaced = run({"list"});
  EXPECT_EQ(misplaced.code, 1);
  EXPECT_EQ(misplaced.out, "");
  EXPECT_EQ(misplaced.err, "Error: Receipt path mismatch at " + copy.native() + "\n");
  fs::remove(copy);

  // A binary changed after installation: its receipt no longer verifies.
  kestrix::testing::flip_byte(binary);
  Outcome tampered = run({"list"});
  EXPECT_EQ(tampered.code, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_EQ(tampered.err, "Error: " + read_verified_receipt(root, x).error() + "\n");
}

// What clean removes and keeps: inventory_test.cpp.
TEST_F(CacheCommands, CleanSaysWhatItCleanedOrWhyItFailed) {
  const ArtifactIdentity x = put_action(root, "a", "latest", "x");
  const fs::path receipt = receipt_path(artifact_path(root, x));
  fs::create_directories(root / "b");
  fs::copy_file(receipt, root / "b" / receipt.filename());
  Outcome failed = run({"clean"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err,
            "Error: Receipt path mismatch at " + (root / "b" / receipt.filename()).native() + "\n");
  fs::remove(root / "b" / receipt.filename());

  Outcome cleaned = run({"clean"});
  EXPECT_EQ(cleaned.code, 0) << cleaned.err;
  EXPECT_EQ(cleaned.out, "Removed versioned artifacts and catalogs from " + root.native() + "\n");
  EXPECT_FALSE(fs::exists(artifact_path(root, x)));

  // Nothing left to remove; a missing root is an empty cache, and no lock folder is made there.
  EXPECT_EQ(run({"clean"}).code, 0);
  const fs::path missing = sandbox.root() / "missing";
  Outcome empty = run({"clean", "--path", missing.native()});
  EXPECT_EQ(std::tie(empty.code, empty.out), std::make_tuple(0, std::string("Cache is empty\n")));
  EXPECT_FALSE(fs::exists(missing));
}

TEST(SpecCommand, VerifiedLocalCopyFirstElseDownloaded) {
  json releases = fx_releases();
  releases[1]["assets"].push_back(
      {{"name", "bad_action-1.1.0-" + kestrix::testing::library_suffix()}, {"text", "x"}});
  releases[1]["assets"].push_back({{"name", "bad_SPEC.md"}, {"base64", "/w=="}});
  CliSandbox sandbox(releases);
  ASSERT_EQ(run({"install", "fx/1.0.0/echo"}).code, 0);
  const fs::path documentation = documentation_path(sandbox.actions() / echo_binary("1.0.0"));

  // Installed and verified: read from the cache, no request made.
  sandbox.server().clear_requests();
  Outcome local = run({"spec", "fx/1.0.0/echo"});
  EXPECT_EQ(std::tie(local.code, local.out), std::make_tuple(0, std::string("# echo 1.0.0")));
  EXPECT_EQ(sandbox.server().paths(), std::vector<std::string>{});

  // Changed by hand: the release's text is downloaded and printed; the file stays as it is.
  write_text(documentation, "# changed");
  EXPECT_EQ(run({"spec", "fx::1.0.0::echo"}).out, "# echo 1.0.0");
  EXPECT_EQ(read_text(documentation), "# changed");
  EXPECT_FALSE(sandbox.server().paths().empty());

  // Not installed: the requested release's text, latest meaning the greatest stable one.
  EXPECT_EQ(run({"spec", "fx.latest.identity"}).out, "# identity 1.1.0");

  struct Case {
    std::string argument;
    std::string error;
  };
  const Case failures[] = {
      {"fx/latest", "spec requires pack/version/action"},
      {"fx", "Invalid target 'fx'; use pack/version or pack/version/action"},
      {"fx/latest/missing", "Specification has no published checksum"},
      {"fx/latest/bad", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : failures) {
    Outcome failed = run({"spec", c.argument});
    EXPECT_EQ(std::tie(failed.code, failed.out, failed.err),
              std::make_tuple(1, std::string(), "Error: " + c.error + "\n"))
        << c.argument;
  }
}

}  // namespace
}  // namespace kestrix::cli
