// Listing and cleaning what the two caches hold, through the store alone.

#include "kestrix/pipeline/store/inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

TEST_F(Inventory, PluginCleanRemovesOnlyPluginFiles) {
  put_plugin("fixture_plugin", "latest", "1.1.0");
  put_plugin("fixture_plugin", "1.0.0", "1.0.0");
  const PluginIdentity other = put_plugin("other", "2.0.0", "2.0.0");
  // Around the plugins: files directly under the root, folders that are not a plugin's (a name
  // that is no name component, or content an installation does not write, which stays with its
  // folder while the plugin's own files go), a link to a folder, a folder holding only a
  // temporary file of the store's, and an empty folder: the last two go.
  write_text(plugins / "notes.txt", "keep");
  write_text(plugins / "Documents" / "letter.txt", "keep");
  write_text(plugins / "my plugin" / "my plugin_plugin-1.0.0-x.so", "keep");
  write_text(plugins / "other" / ".catalogs" / "notes.txt", "keep");
  write_text(plugins / "half" / "half_plugin-1.0.0-x.so.json", "{}");
  write_text(plugins / "half" / "half_plugin-1.0.0-x.so", "keep");
  fs::create_directories(plugins / "half" / "sub");
  write_text(plugins / "left" / ".tmpA1b2c3", "partial");
  fs::create_directories(plugins / "empty");
  const fs::path outside = sandbox.root() / "outside";
  write_text(outside / "outside_plugin-1.0.0-x.so", "keep");
  fs::create_directory_symlink(outside, plugins / "outside");

  auto cleaned = clean_plugin_cache(plugins);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  std::sort(cleaned->begin(), cleaned->end(),
            [](const KeptFolder& a, const KeptFolder& b) { return a.path < b.path; });
  const std::string foreign = "it holds files that are not the plugin's own: ";
  EXPECT_EQ(*cleaned, (std::vector<KeptFolder>{{plugins / "Documents", foreign + "letter.txt"},
                                               {plugins / "half", foreign + "sub"},
                                               {plugins / "my plugin", "its name is not a plugin name"},
                                               {plugins / "other", foreign + ".catalogs/notes.txt"}}));
  const std::vector<std::string> kept = cache_paths(plugins);
  EXPECT_FALSE(fs::exists(plugin_path(plugins, other)));
  const std::vector<std::string> expected{
      "Documents",
      "Documents/letter.txt",
      "half",
      "half/sub",
      "my plugin",
      "my plugin/my plugin_plugin-1.0.0-x.so",
      "notes.txt",
      "other",
      "other/.catalogs",
      "other/.catalogs/notes.txt",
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

// What only looks like a plugin's stays, with its folder: a user's draft beside nothing else, a
// name with the plugin prefix but no version and platform, and one foreign file beside a plugin.
TEST_F(Inventory, PluginCleanKeepsWhatOnlyLooksLikeAPlugin) {
  const PluginIdentity installed = put_plugin("p", "1.0.0", "1.0.0");
  write_text(plugins / "p" / "notes.txt", "keep");
  write_text(plugins / "draft" / ".tmp-draft", "keep");
  write_text(plugins / "x" / "x_plugin-notes.so", "keep");
  // Names that do parse, versions with "-" and platforms of other systems included: they go.
  for (std::string_view name :
       {"y_plugin-latest-linux-x86_64.so", "y_plugin-1.2.3-rc.1-linux-x86_64.so.json",
        "y_plugin-2.0.0-windows-x86_64.dll", "y_plugin-2.0.0-darwin-arm64.dylib", ".tmpQ9z8Y7"})
    write_text(plugins / "y" / std::string(name), "x");
  // Names that do not: no platform has these extensions, a "v" the store never writes, no platform.
  for (std::string_view name : {"z_plugin-1.0.0-windows-x86_64.dylib", "z_plugin-v1.0.0-linux-x86_64.so",
                                "z_plugin-1.0.0.so", "z_plugin-1.0.0-.so.json", ".tmp12345"})
    write_text(plugins / "z" / std::string(name), "keep");

  auto cleaned = clean_plugin_cache(plugins);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  std::sort(cleaned->begin(), cleaned->end(),
            [](const KeptFolder& a, const KeptFolder& b) { return a.path < b.path; });
  const std::string foreign = "it holds files that are not the plugin's own: ";
  EXPECT_EQ(*cleaned,
            (std::vector<KeptFolder>{
                {plugins / "draft", foreign + ".tmp-draft"},
                {plugins / "p", foreign + "notes.txt"},
                {plugins / "x", foreign + "x_plugin-notes.so"},
                {plugins / "z",
                 foreign + ".tmp12345, z_plugin-1.0.0-.so.json, z_plugin-1.0.0-windows-x86_64.dylib, "
                           "z_plugin-1.0.0.so, z_plugin-v1.0.0-linux-x86_64.so"}}));
  std::vector<std::string> left;
  for (const std::string& path : cache_paths(plugins)) {
    if (!path.starts_with(".objects")) left.push_back(path);
  }
  EXPECT_EQ(left, (std::vector<std::string>{
                      "draft", "draft/.tmp-draft", "p", "p/notes.txt", "x", "x/x_plugin-notes.so", "z",
                      "z/.tmp12345", "z/z_plugin-1.0.0-.so.json", "z/z_plugin-1.0.0-windows-x86_64.dylib",
                      "z/z_plugin-1.0.0.so", "z/z_plugin-v1.0.0-linux-x86_64.so"}));
  EXPECT_FALSE(fs::exists(plugin_path(plugins, installed)));
}

// Links planted where cleaning expects folders (a snapshot folder, a pack's ".catalogs", a plugin's
// folder) lead outside the cache: cleaning leaves them alone and every file they lead to stays.
TEST_F(Inventory, CleaningNeverEntersALink) {
  const fs::path outside = sandbox.root() / "outside";
  for (std::string_view name : {"a.json", "b.so", "c_plugin-1.0.0-linux-x86_64.so", ".tmpAAAAAA"})
    write_text(outside / std::string(name), "outside");
  put_action(root, "a", "1.0.0", "x");
  put_plugin("p", "1.0.0", "1.0.0");
  fs::create_directories(root / ".objects");
  fs::create_directory_symlink(outside, root / ".objects" / std::string(64, 'c'));
  fs::create_directories(root / "b");
  fs::create_directory_symlink(outside, root / "b" / ".catalogs");
  fs::create_directory_symlink(outside, plugins / "c");
  fs::create_directories(plugins / "d");
  fs::create_directory_symlink(outside, plugins / "d" / ".catalogs");
  const auto before = cache_files(outside);

  ASSERT_TRUE(clean_action_cache(root).has_value());
  auto kept = clean_plugin_cache(plugins);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(
      *kept,
      (std::vector<KeptFolder>{{plugins / "d", "it holds files that are not the plugin's own: .catalogs"}}));
  EXPECT_EQ(cache_files(outside), before);
  for (const fs::path& link :
       {root / ".objects" / std::string(64, 'c'), root / "b" / ".catalogs", plugins / "c"})
    EXPECT_TRUE(fs::is_symlink(link)) << link;
}

// Someone who can write in the cache root swaps a snapshot folder for a link to an outside folder
// and back, over and over, while cleaning runs: walking through folder descriptors never enters
// the link, so no outside file is ever removed.
TEST_F(Inventory, CleaningWhileAFolderIsSwappedForALinkRemovesNothingOutside) {
  constexpr int kFiles = 200;
  const fs::path outside = sandbox.root() / "outside";
  const fs::path swapped = root / ".objects" / std::string(64, 'd');
  const fs::path aside = root / ".objects" / "aside";
  for (int i = 0; i < kFiles; ++i) write_text(outside / std::to_string(i), "outside");
  std::atomic<bool> stop = false;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kFiles; ++i) write_text(swapped / std::to_string(i), "cache");
    std::thread swapper([&] {
      std::error_code ignored;  // cleaning may have removed the folder meanwhile
      while (!stop) {
        fs::rename(swapped, aside, ignored);
        fs::create_directory_symlink(outside, swapped, ignored);
        fs::remove(swapped, ignored);
        fs::rename(aside, swapped, ignored);
      }
    });
    auto cleaned = clean_action_cache(root);
    stop = true;
    swapper.join();
    stop = false;
    EXPECT_TRUE(cleaned.has_value() || !cleaned.error().empty());
    ASSERT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), kFiles)
        << "round " << round;
    fs::remove_all(root / ".objects");
  }
}

}  // namespace
}  // namespace kestrix
