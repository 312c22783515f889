// Listing and cleaning what the two caches hold, through the store alone.

#include "kestrix/pipeline/store/inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../runtime/runtime_support.hpp"
#include "cache_contents.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/platform.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::cache_files;
using testing::cache_paths;
using testing::write_text;

class Inventory : public ::testing::Test {
 protected:
  // Any bytes serve as a binary: nothing here loads one.
  void SetUp() override { write_text(module, std::string(256, 'm')); }

  // Released as the version asked for, or as 1.0.0 for latest.
  ArtifactIdentity put_action(const fs::path& cache, std::string_view pack, std::string_view version,
                              std::string_view action) const {
    return testing::install_action(cache, pack, version, action, module, {},
                                   version == "latest" ? "1.0.0" : version);
  }

  PluginIdentity put_plugin(std::string_view name, std::string_view version,
                            std::string_view concrete_version) const {
    return testing::install_plugin(plugins, name, version, module, concrete_version);
  }

  testing::RuntimeSandbox sandbox;
  const fs::path root = sandbox.actions();
  const fs::path plugins = sandbox.plugins();
  const fs::path module = sandbox.root() / "module.so";
};

TEST_F(Inventory, InstalledActionsComeInIdentityOrderUntilTheFirstFailure) {
  // Byte order of the display texts: "a-b/" before "a/", "1.10.0" before "1.9.0".
  const ArtifactIdentity nine = put_action(root, "a", "1.9.0", "x");
  put_action(root, "a", "1.10.0", "x");
  put_action(root, "a-b", "latest", "x");
  // Neither receipts nor pack folders: skipped.
  write_text(root / "a" / "notes.md", "#");
  write_text(root / "readme.json", "{}");
  write_text(root / ".hidden" / "stray.json", "{}");
  std::vector<std::string> seen;
  const auto collect = [&](const InstalledAction& installed) {
    seen.push_back(format_artifact_identity(installed.identity) + " -> " +
                   installed.receipt.concrete_version);
  };
  const std::string platform = " (" + std::string(kPlatform) + ") -> ";
  ASSERT_TRUE(for_each_installed_action(root, collect).has_value());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a-b/latest/x" + platform + "1.0.0", "a/1.10.0/x" + platform + "1.10.0",
                                      "a/1.9.0/x" + platform + "1.9.0"}));

  // A binary changed after installation ends the walk; the actions before it were handed over.
  seen.clear();
  testing::flip_byte(artifact_path(root, nine));
  auto failed = for_each_installed_action(root, collect);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), read_verified_receipt(root, nine).error());
  EXPECT_EQ(seen.size(), 2u);

  // A missing root holds none; "maintenance" is still taken there.
  seen.clear();
  const fs::path missing = sandbox.root() / "missing";
  EXPECT_TRUE(for_each_installed_action(missing, collect).has_value());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(fs::is_directory(missing / ".locks"));
}

TEST_F(Inventory, CleanRemovesExactlyTheNamedFiles) {
  const ArtifactIdentity x = put_action(root, "a", "latest", "x");
  put_action(root, "b", "1.0.0", "y");
  write_text(documentation_path(artifact_path(root, x)), "# x");
  // Files no receipt names, and what a catalog folder holds besides catalogs, stay.
  write_text(root / "readme.txt", "keep");
  write_text(root / "a" / "notes.txt", "keep");
  write_text(root / "a" / "orphan_action.so", "no receipt");
  write_text(root / "a" / ".catalogs" / "notes.txt", "keep");
  // A snapshot folder holding a folder stays, with that folder; its files go.
  const fs::path odd_snapshot = root / ".objects" / std::string(64, 'a');
  write_text(odd_snapshot / "file.so", "x");
  fs::create_directories(odd_snapshot / "inner");
  // Nothing is followed through a symbolic link: neither a linked pack folder, nor a linked
  // catalog (the link goes, its target stays), nor a linked ".catalogs".
  const fs::path outside = sandbox.root() / "outside";
  const ArtifactIdentity linked = put_action(outside, "c", "1.0.0", "w");
  fs::create_directory_symlink(outside / "c", root / "c");
  fs::create_symlink(catalog_path(outside, "c", "1.0.0"), root / "b" / ".catalogs" / "linked.json");
  fs::create_directory_symlink(outside / "c" / ".catalogs", root / "d");
  const auto outside_before = cache_files(outside);

  auto cleaned = clean_action_cache(root);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  EXPECT_EQ(*cleaned, ActionCacheClean::Cleaned);
  EXPECT_EQ(cache_paths(root), (std::vector<std::string>{
                                   ".objects",
                                   ".objects/" + std::string(64, 'a'),
                                   ".objects/" + std::string(64, 'a') + "/inner",
                                   "a",
                                   "a/.catalogs",
                                   "a/.catalogs/notes.txt",
                                   "a/notes.txt",
                                   "a/orphan_action.so",
                                   "b",
                                   "b/.catalogs",
                                   "c",
                                   "d",
                                   "readme.txt",
                               }));
  EXPECT_TRUE(fs::is_symlink(root / "c"));
  EXPECT_EQ(cache_files(outside), outside_before);
  EXPECT_TRUE(read_verified_receipt(outside, linked).has_value());
  EXPECT_FALSE(fs::is_empty(root / ".locks"));

  // Nothing left to remove; a missing root is an empty cache, and no lock folder is made there.
  EXPECT_EQ(clean_action_cache(root), ActionCacheClean::Cleaned);
  const fs::path missing = sandbox.root() / "missing";
  EXPECT_EQ(clean_action_cache(missing), ActionCacheClean::Missing);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Inventory, CleanOfAMisplacedReceiptRemovesNothing) {
  const ArtifactIdentity x = put_action(root, "a", "1.0.0", "x");
  const fs::path receipt = receipt_path(artifact_path(root, x));
  fs::create_directories(root / "b");
  fs::copy_file(receipt, root / "b" / receipt.filename());
  const auto before = cache_files(root);
  auto failed = clean_action_cache(root);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Receipt path mismatch at " + (root / "b" / receipt.filename()).native());
  EXPECT_EQ(cache_files(root), before);
}

TEST_F(Inventory, CleanKeepsASnapshotItMayNotRemove) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const ArtifactIdentity x = put_action(root, "a", "1.0.0", "x");
  const std::string digest = read_action_receipt(receipt_path(artifact_path(root, x)))->sha256;
  write_text(root / ".objects" / std::string(64, 'b') / "other.so", "x");
  const fs::path locked = root / ".objects" / digest;
  fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);
  auto cleaned = clean_action_cache(root);
  fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(cleaned.has_value()) << cleaned.error();
  EXPECT_FALSE(fs::is_empty(locked));
  EXPECT_FALSE(fs::exists(root / ".objects" / std::string(64, 'b')));
  EXPECT_FALSE(fs::exists(artifact_path(root, x)));
}

TEST_F(Inventory, InstalledPluginsAllVerifiedInIdentityOrder) {
  EXPECT_TRUE(list_installed_plugins(plugins)->empty());
  const PluginIdentity fixture = put_plugin("fixture_plugin", "1.0.0", "1.0.0");
  put_plugin("fixture_plugin", "latest", "1.1.0");
  put_plugin("other", "2.0.0", "2.0.0");
  auto listed = list_installed_plugins(plugins);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> seen;
  for (const InstalledPlugin& plugin : *listed)
    seen.push_back(format_plugin_identity(plugin.identity) + " -> " + plugin.receipt.concrete_version);
  const std::string platform = " (" + std::string(kPlatform) + ") -> ";
  EXPECT_EQ(seen, (std::vector<std::string>{"fixture_plugin/1.0.0" + platform + "1.0.0",
                                            "fixture_plugin/latest" + platform + "1.1.0",
                                            "other/2.0.0" + platform + "2.0.0"}));

  // A receipt copied under another plugin's folder: none is listed.
  const fs::path receipt = receipt_path(plugin_path(plugins, fixture));
  fs::copy_file(receipt, plugins / "other" / receipt.filename());
  EXPECT_EQ(list_installed_plugins(plugins).error(), "Plugin receipt is stored under the wrong identity");
}

TEST_F(Inventory, PluginCleanRemovesOnlyPluginFolders) {
  put_plugin("fixture_plugin", "latest", "1.1.0");
  put_plugin("fixture_plugin", "1.0.0", "1.0.0");
  const PluginIdentity other = put_plugin("other", "2.0.0", "2.0.0");
  // Around the plugins: files directly under the root, a folder that is not a plugin's (a
  // name that is no name component, or content an installation does not write), a link to a
  // folder, and an empty folder, which goes.
  write_text(plugins / "notes.txt", "keep");
  write_text(plugins / "Documents" / "letter.txt", "keep");
  write_text(plugins / "my plugin" / "my plugin_plugin-1.0.0-x.so", "keep");
  write_text(plugins / "other" / ".catalogs" / "notes.txt", "keep");
  write_text(plugins / "half" / "half_plugin-1.0.0-x.so.json", "{}");
  write_text(plugins / "half" / "half_plugin-1.0.0-x.so", "keep");
  fs::create_directories(plugins / "half" / "sub");
  write_text(plugins / "left" / ".tmpA1b2", "partial");
  fs::create_directories(plugins / "empty");
  const fs::path outside = sandbox.root() / "outside";
  write_text(outside / "outside_plugin-1.0.0-x.so", "keep");
  fs::create_directory_symlink(outside, plugins / "outside");

  auto cleaned = clean_plugin_cache(plugins);
  EXPECT_TRUE(cleaned.has_value()) << cleaned.error();
  const std::vector<std::string> kept = cache_paths(plugins);
  const std::string other_asset = plugin_asset_name(other);
  const std::vector<std::string> expected{
      "Documents",
      "Documents/letter.txt",
      "half",
      "half/half_plugin-1.0.0-x.so",
      "half/half_plugin-1.0.0-x.so.json",
      "half/sub",
      "my plugin",
      "my plugin/my plugin_plugin-1.0.0-x.so",
      "notes.txt",
      "other",
      "other/.catalogs",
      "other/.catalogs/2.0.0.json",
      "other/.catalogs/notes.txt",
      "other/" + other_asset,
      "other/" + other_asset + ".json",
      "outside",
  };
  // Snapshots stay; everything else of fixture_plugin and of "left" and "empty" is gone.
  std::vector<std::string> without_snapshots;
  for (const std::string& path : kept) {
    if (!path.starts_with(".objects")) without_snapshots.push_back(path);
  }
  EXPECT_EQ(without_snapshots, expected);
  EXPECT_FALSE(fs::is_empty(plugins / ".objects"));
  EXPECT_TRUE(fs::exists(outside / "outside_plugin-1.0.0-x.so"));
  EXPECT_FALSE(fs::is_empty(plugins / ".locks"));

  // A missing root is accepted; its lock folder is made.
  EXPECT_TRUE(clean_plugin_cache(sandbox.root() / "missing").has_value());
}

}  // namespace
}  // namespace kestrix
