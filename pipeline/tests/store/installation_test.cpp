// The store's two sides of one cached artifact: an installation writes it under the artifact's
// locks, open_verified finds, verifies and snapshots it for a loader under the same locks.

#include "kestrix/pipeline/store/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "cache_contents.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/open_verified.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::Watchdog;

// Only detects work that waits for ever.
constexpr auto kGoesOnWithin = 300s;
const std::string kRepository = "Vennoak/Kestrix";

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

struct InstallationTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path root = dir.path() / "actions";
  ArtifactIdentity identity = canonical_identity("imaging", "latest", "resize", "linux-x86_64").value();
  PluginIdentity plugin = plugin_identity("opencv", "latest").value();
  Bytes binary = bytes_of(
      "\x7f"
      "ELF resize");
  Bytes documentation = bytes_of("# resize");
  std::string sha = sha256_hex(binary);
  std::string documentation_sha = sha256_hex(documentation);
  ActionInstallation installation{root, identity};

  ReleaseCatalog catalog(std::string pack) const {
    return {std::move(pack), "latest", "1.4.0", kRepository, {{"resize_action-1.4.0-linux-x86_64.so", sha}}};
  }
  // Downloaded files, or with `kept` nothing downloaded: the cached copies are kept.
  ActionFiles action_files(bool kept = false) const {
    ActionFiles files{.receipt = {{{"opencv", "^4"}}, identity.fields(), "1.4.0", kRepository, sha},
                      .binary = std::nullopt,
                      .documentation_sha256 = documentation_sha,
                      .documentation = std::nullopt,
                      .catalog = catalog("imaging")};
    if (!kept) {
      files.binary = binary;
      files.documentation = documentation;
    }
    return files;
  }
  PluginFiles plugin_files(bool kept = false) const {
    PluginFiles files{.receipt = {plugin.fields(), "4.8.0", kRepository, sha},
                      .binary = std::nullopt,
                      .catalog = catalog("opencv")};
    if (!kept) files.binary = binary;
    return files;
  }
};

void expect_written(const std::expected<CommitOutcome, std::string>& committed) {
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(*committed, CommitOutcome::Written);
}

TEST_F(InstallationTest, CommitWritesEveryFileAndAKeptBinaryStaysUntouched) {
  auto nothing = installation.look({.binary = sha, .documentation = documentation_sha});
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_FALSE(nothing->binary);
  EXPECT_FALSE(nothing->documentation);
  expect_written(installation.commit(action_files()));
  const std::filesystem::path path = artifact_path(root, identity);
  EXPECT_EQ(installation.binary_path(), path);
  EXPECT_EQ(read_text(path),
            "\x7f"
            "ELF resize");
  EXPECT_EQ(read_text(documentation_path(path)), "# resize");
  EXPECT_EQ(read_action_receipt(receipt_path(path)).value(), action_files().receipt);
  EXPECT_TRUE(std::filesystem::exists(root / ".objects" / sha / "resize_action-latest-linux-x86_64.so"));
  EXPECT_EQ(read_catalog(root, "imaging", "latest").value(), catalog("imaging"));
  EXPECT_EQ(read_catalog(root, "imaging", "1.4.0")->requested_version, "1.4.0");

  // The look sees each file by its published digest.
  const std::string other = sha256_hex(std::string_view("other"));
  const std::pair<PublishedDigests, CachedFiles> looks[] = {
      {{.binary = sha, .documentation = documentation_sha}, {.binary = true, .documentation = true}},
      {{.binary = sha, .documentation = std::nullopt}, {.binary = true, .documentation = false}},
      {{.binary = other, .documentation = other}, {.binary = false, .documentation = false}},
      {{.binary = other, .documentation = documentation_sha}, {.binary = false, .documentation = true}},
  };
  for (const auto& [digests, expected] : looks) {
    auto cached = installation.look(digests);
    ASSERT_TRUE(cached.has_value()) << cached.error();
    EXPECT_EQ(cached->binary, expected.binary) << digests.binary;
    EXPECT_EQ(cached->documentation, expected.documentation) << digests.binary;
  }

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  expect_written(installation.commit(action_files(true)));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a kept binary is not rewritten
  EXPECT_EQ(read_text(documentation_path(path)), "# resize");

  const PluginInstallation plugin_installation(dir.path() / "plugins", plugin);
  EXPECT_FALSE(plugin_installation.look({.binary = sha, .documentation = std::nullopt})->binary);
  expect_written(plugin_installation.commit(plugin_files()));
  const std::filesystem::path plugin_binary = plugin_path(dir.path() / "plugins", plugin);
  EXPECT_EQ(read_text(plugin_binary),
            "\x7f"
            "ELF resize");
  EXPECT_EQ(read_plugin_receipt(receipt_path(plugin_binary)).value(), plugin_files().receipt);
  EXPECT_TRUE(plugin_installation.look({.binary = sha, .documentation = std::nullopt})->binary);
  expect_written(plugin_installation.commit(plugin_files(true)));
}

// No lock is held between the look and the commit, so another process may replace or remove a
// file the installation meant to keep. The commit reads every kept file again under the locks:
// one that no longer has its digest makes it write nothing and say so.
TEST_F(InstallationTest, AKeptFileThatChangedSinceTheLookIsNotCommitted) {
  const std::filesystem::path path = artifact_path(root, identity);
  const std::filesystem::path plugins = dir.path() / "plugins";
  const PluginInstallation plugin_installation(plugins, plugin);
  struct Case {
    std::string name;
    std::filesystem::path changed;  // replaced by other bytes, or removed
    bool remove;
    bool of_plugin;
  };
  const Case cases[] = {
      {"binary replaced", path, false, false},
      {"binary removed", path, true, false},
      {"documentation replaced", documentation_path(path), false, false},
      {"documentation removed", documentation_path(path), true, false},
      {"plugin binary replaced", plugin_path(plugins, plugin), false, true},
      {"plugin binary removed", plugin_path(plugins, plugin), true, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(plugins);
    expect_written(installation.commit(action_files()));
    expect_written(plugin_installation.commit(plugin_files()));
    if (c.remove) {
      std::filesystem::remove(c.changed);
    } else {
      testing::write_text(c.changed, "replaced");
    }
    const auto before = testing::cache_files(c.of_plugin ? plugins : root);
    auto committed = c.of_plugin ? plugin_installation.commit(plugin_files(true))
                                 : installation.commit(action_files(true));
    ASSERT_TRUE(committed.has_value()) << c.name << ": " << committed.error();
    EXPECT_EQ(*committed, CommitOutcome::CacheChanged) << c.name;
    EXPECT_EQ(testing::cache_files(c.of_plugin ? plugins : root), before) << c.name;
  }
}

// Another user who can write in the cache root may plant a link where the store creates a folder
// (".objects", a pack's folder, its ".catalogs", a plugin's folder): nothing is ever written
// through it, and the commit is refused.
TEST_F(InstallationTest, NothingIsWrittenThroughALinkedFolder) {
  const std::filesystem::path outside = dir.path() / "outside";
  const std::filesystem::path plugins = dir.path() / "plugins";
  const std::vector<std::filesystem::path> links = {root / ".objects", root / "imaging",
                                                    root / "imaging" / ".catalogs", plugins / "opencv"};
  for (const std::filesystem::path& link : links) {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(plugins);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(outside, link);
    auto committed = link.parent_path() == plugins
                         ? PluginInstallation(plugins, plugin).commit(plugin_files())
                         : installation.commit(action_files());
    ASSERT_FALSE(committed.has_value()) << link;
    EXPECT_EQ(committed.error(), "Refusing folder " + link.native() + ": it is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << link;
  }
}

TEST_F(InstallationTest, RefusedReceiptsWriteNothing) {
  ActionFiles other = action_files();
  other.receipt.identity.action = "crop";
  auto committed = installation.commit(other);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(),
            "Receipt identity does not match requested imaging/latest/resize (linux-x86_64)");

  PluginFiles changed = plugin_files();
  const Bytes tampered = bytes_of("tampered");
  changed.binary = tampered;
  auto refused = PluginInstallation(root, plugin).commit(changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Invalid identity or checksum for plugin opencv/latest (linux-x86_64); run kestrix prep");

  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    written.push_back(entry.path().filename());
  EXPECT_EQ(written, std::vector<std::string>{".locks"});
}

TEST_F(InstallationTest, OpenVerifiedReadsWhatWasInstalledInTheFirstRootHoldingIt) {
  auto missing = open_verified(std::vector{root}, identity);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error(),
      "Verified binary for imaging/latest/resize (linux-x86_64) is missing; run kestrix prep or install");
  auto missing_plugin = open_verified(std::vector{root}, plugin);
  ASSERT_FALSE(missing_plugin.has_value());
  EXPECT_EQ(missing_plugin.error(),
            "Verified plugin opencv/latest (linux-x86_64) is missing; run kestrix prep");

  expect_written(installation.commit(action_files()));
  expect_written(PluginInstallation(root, plugin).commit(plugin_files()));
  const std::vector<std::filesystem::path> roots = {dir.path() / "empty", root};

  auto action = open_verified(roots, identity);
  ASSERT_TRUE(action.has_value()) << action.error();
  EXPECT_EQ(action->root, root);
  EXPECT_EQ(action->receipt, action_files().receipt);
  EXPECT_EQ(action->snapshot.path(),
            std::filesystem::canonical(root / ".objects" / sha / "resize_action-latest-linux-x86_64.so"));
  auto opened_plugin = open_verified(roots, plugin);
  ASSERT_TRUE(opened_plugin.has_value()) << opened_plugin.error();
  EXPECT_EQ(opened_plugin->receipt, plugin_files().receipt);
  EXPECT_EQ(opened_plugin->snapshot.path().filename(), "opencv_plugin-latest-linux-x86_64.so");
}

// A loader holds the artifact's locks until it has bound the snapshot; an installation holds them
// while it looks and while it commits: neither sees the other half-way. Between its look and its
// commit (while it downloads) an installation holds nothing.
TEST_F(InstallationTest, ReaderAndInstallerExcludeEachOther) {
  Watchdog watchdog;
  expect_written(installation.commit(action_files()));
  const std::vector<std::filesystem::path> roots = {root};

  std::optional opened{open_verified(roots, identity)};
  ASSERT_TRUE(opened->has_value()) << opened->error();
  std::atomic<pid_t> looker = 0;
  std::atomic<pid_t> committer = 0;
  auto looking = std::async(std::launch::async, [&] {
    looker = ::gettid();
    return installation.look({.binary = sha, .documentation = std::nullopt});
  });
  auto committing = std::async(std::launch::async, [&] {
    committer = ::gettid();
    return installation.commit(action_files(true));
  });
  EXPECT_TRUE(testing::comes_to_wait(looking, looker));
  EXPECT_TRUE(testing::comes_to_wait(committing, committer));
  opened.reset();  // releases the locks
  auto looked = looking.get();
  ASSERT_TRUE(looked.has_value()) << looked.error();
  EXPECT_TRUE(looked->binary);
  expect_written(committing.get());

  // After a look, a reader goes on at once.
  ASSERT_TRUE(installation.look({.binary = sha, .documentation = std::nullopt}).has_value());
  auto reading = std::async(std::launch::async, [&] { return open_verified(roots, identity); });
  ASSERT_EQ(reading.wait_for(kGoesOnWithin), std::future_status::ready);
  EXPECT_TRUE(reading.get().has_value());

  // Another identity of the same cache is not held up.
  opened.emplace(open_verified(roots, identity));
  ASSERT_TRUE(opened->has_value()) << opened->error();
  const ArtifactIdentity crop = canonical_identity("imaging", "latest", "crop", "linux-x86_64").value();
  auto other = std::async(std::launch::async, [&] {
    return ActionInstallation(root, crop).look({.binary = sha, .documentation = {}});
  });
  EXPECT_EQ(other.wait_for(kGoesOnWithin), std::future_status::ready);
  EXPECT_TRUE(other.get().has_value());
}

}  // namespace
}  // namespace kestrix
