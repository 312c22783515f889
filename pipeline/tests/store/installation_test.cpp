// The store's two sides of one cache entry: an installation writes it under the entry's locks,
// open_verified finds, verifies and snapshots it for a loader under the same locks.

#include "kestrix/pipeline/store/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

using Fetched = std::vector<std::string>;

// An action and a plugin as a release publishes them. Each fetch notes its name ("binary",
// "documentation", "receipt") in `fetched`, so a test sees what the installation kept from the
// cache (it fetches only what the cache does not hold) and when it fetched the rest.
struct InstallationTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path root = dir.path() / "actions";
  std::filesystem::path plugins = dir.path() / "plugins";
  ArtifactIdentity identity = canonical_identity("imaging", "latest", "resize", "linux-x86_64").value();
  PluginIdentity plugin = plugin_identity("opencv", "latest").value();
  Bytes binary = bytes_of(
      "\x7f"
      "ELF resize");
  Bytes documentation = bytes_of("# resize");
  std::string sha = sha256_hex(binary);
  std::string documentation_sha = sha256_hex(documentation);
  ReleaseCatalog action_catalog = catalog("imaging");
  ReleaseCatalog plugin_catalog = catalog("opencv");

  std::mutex fetched_mutex;
  Fetched fetched_names;
  // Runs while the receipt is fetched, between the look and the commit: what another process
  // does meanwhile.
  std::function<void()> meanwhile = [] {};

  ReleaseCatalog catalog(std::string pack) const {
    return {std::move(pack), "latest", "1.4.0", kRepository, {{"resize_action-1.4.0-linux-x86_64.so", sha}}};
  }
  ArtifactReceipt action_receipt() const {
    return {{{"opencv", "^4"}}, identity.fields(), "1.4.0", kRepository, sha};
  }
  PluginReceipt plugin_receipt() const { return {plugin.fields(), "4.8.0", kRepository, sha}; }

  void note(std::string name) {
    const std::lock_guard lock(fetched_mutex);
    fetched_names.push_back(std::move(name));
  }
  // What was fetched since the last call.
  Fetched fetched() {
    const std::lock_guard lock(fetched_mutex);
    return std::exchange(fetched_names, {});
  }
  Fetch<CheckedDownload> download(std::string name, const Bytes& bytes) {
    return [this, name, &bytes] {
      note(name);
      return CheckedDownload{bytes, sha256_hex(bytes)};
    };
  }

  template <class Receipt>
  Fetch<Receipt> fetch_receipt(Receipt receipt) {
    return [this, receipt] {
      note("receipt");
      meanwhile();
      return receipt;
    };
  }

  PublishedAction published_action() {
    return {.binary = {.sha256 = sha, .download = download("binary", binary)},
            .documentation = PublishedFile{.sha256 = documentation_sha,
                                           .download = download("documentation", documentation)},
            .receipt = fetch_receipt(action_receipt()),
            .catalog = action_catalog};
  }
  PublishedPlugin published_plugin() {
    return {.binary = {.sha256 = sha, .download = download("binary", binary)},
            .receipt = fetch_receipt(plugin_receipt()),
            .catalog = plugin_catalog};
  }

  std::expected<bool, std::string> install(bool force = false) {
    return install_cache_entry(root, identity, published_action(), force);
  }
  std::expected<bool, std::string> install_plugin(const std::filesystem::path& into, bool force = false) {
    return install_cache_entry(into, plugin, published_plugin(), force);
  }
};

void expect_installed(const std::expected<bool, std::string>& installed, bool downloaded) {
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, downloaded);
}

TEST_F(InstallationTest, WritesEveryFileAndKeepsWhatTheCacheHolds) {
  // An empty cache holds nothing: every file is downloaded.
  expect_installed(install(), true);
  EXPECT_EQ(fetched(), (Fetched{"binary", "documentation", "receipt"}));
  const std::filesystem::path path = artifact_path(root, identity);
  EXPECT_EQ(read_text(path),
            "\x7f"
            "ELF resize");
  EXPECT_EQ(read_text(documentation_path(path)), "# resize");
  EXPECT_EQ(read_action_receipt(receipt_path(path)).value(), action_receipt());
  EXPECT_TRUE(std::filesystem::exists(root / ".objects" / sha / "resize_action-latest-linux-x86_64.so"));
  EXPECT_EQ(read_catalog(root, "imaging", "latest").value(), action_catalog);
  EXPECT_EQ(read_catalog(root, "imaging", "1.4.0")->requested_version, "1.4.0");

  // The look sees each file by its published digest: only what it does not see is downloaded.
  // (The receipt's fetch fails here, so that nothing is written.)
  const std::string other = sha256_hex(std::string_view("other"));
  struct Look {
    std::string binary;
    std::optional<std::string> documentation;
    Fetched downloaded;
  };
  const Look looks[] = {
      {sha, documentation_sha, {}},
      {sha, std::nullopt, {}},
      {other, other, {"binary", "documentation"}},
      {other, documentation_sha, {"binary"}},
  };
  for (const Look& look : looks) {
    PublishedAction published = published_action();
    published.binary.sha256 = look.binary;
    if (look.documentation) {
      published.documentation->sha256 = *look.documentation;
    } else {
      published.documentation.reset();
    }
    published.receipt = [] { return std::unexpected("looked"); };
    auto looked = install_cache_entry(root, identity, published, false);
    ASSERT_FALSE(looked.has_value()) << look.binary;
    EXPECT_EQ(looked.error(), "looked");
    EXPECT_EQ(fetched(), look.downloaded) << look.binary;
  }

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  expect_installed(install(), false);
  EXPECT_EQ(fetched(), Fetched{"receipt"});
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a kept binary is not rewritten
  EXPECT_EQ(read_text(documentation_path(path)), "# resize");

  expect_installed(install_plugin(plugins), true);
  EXPECT_EQ(fetched(), (Fetched{"binary", "receipt"}));
  const std::filesystem::path plugin_binary = plugin_path(plugins, plugin);
  EXPECT_EQ(read_text(plugin_binary),
            "\x7f"
            "ELF resize");
  EXPECT_EQ(read_plugin_receipt(receipt_path(plugin_binary)).value(), plugin_receipt());
  expect_installed(install_plugin(plugins), false);
  EXPECT_EQ(fetched(), Fetched{"receipt"});
}

// No lock is held between the look and the commit, so another process may replace or remove a
// file the installation meant to keep. The commit reads every kept file again under the locks:
// one that no longer has its digest makes it write nothing; the installation then fetches what
// the first round did not (what it had kept, not the receipt nor a download it has) and commits
// again.
TEST_F(InstallationTest, AKeptFileThatChangedSinceTheLookIsNotCommittedButDownloaded) {
  const std::filesystem::path path = artifact_path(root, identity);
  struct Case {
    std::string name;
    std::filesystem::path changed;  // replaced by other bytes, or removed
    bool remove;
    bool of_plugin;
    bool binary_cached;  // else removed before the installation, which downloads it first
    Fetched fetches;
  };
  const Fetched kept_both = {"receipt", "binary", "documentation"};
  const Case cases[] = {
      {"binary replaced", path, false, false, true, kept_both},
      {"binary removed", path, true, false, true, kept_both},
      {"documentation replaced", documentation_path(path), false, false, true, kept_both},
      {"documentation removed", documentation_path(path), true, false, true, kept_both},
      {"documentation replaced after a download",
       documentation_path(path),
       false,
       false,
       false,
       {"binary", "receipt", "documentation"}},
      {"plugin binary replaced", plugin_path(plugins, plugin), false, true, true, {"receipt", "binary"}},
      {"plugin binary removed", plugin_path(plugins, plugin), true, true, true, {"receipt", "binary"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(plugins);
    expect_installed(install(), true);
    expect_installed(install_plugin(plugins), true);
    if (!c.binary_cached) std::filesystem::remove(path);
    fetched();
    const std::filesystem::path& cache = c.of_plugin ? plugins : root;
    // Another process changes the file while the receipt is fetched, between the look and the
    // commit; the cache as it was then must be the cache the second round begins with.
    std::optional<std::map<std::string, std::string>> changed;
    std::optional<std::map<std::string, std::string>> at_second_round;
    meanwhile = [&] {
      if (c.remove) {
        std::filesystem::remove(c.changed);
      } else {
        testing::write_text(c.changed, "replaced");
      }
      changed = testing::cache_files(cache);
    };
    auto second_round = [&](Fetch<CheckedDownload> download) -> Fetch<CheckedDownload> {
      return [&, download] {
        if (changed && !at_second_round) at_second_round = testing::cache_files(cache);
        return download();
      };
    };
    std::expected<bool, std::string> installed;
    if (c.of_plugin) {
      PublishedPlugin published = published_plugin();
      published.binary.download = second_round(published.binary.download);
      installed = install_cache_entry(plugins, plugin, published, false);
    } else {
      PublishedAction published = published_action();
      published.binary.download = second_round(published.binary.download);
      published.documentation->download = second_round(published.documentation->download);
      installed = install_cache_entry(root, identity, published, false);
    }
    meanwhile = [] {};
    expect_installed(installed, true);
    EXPECT_EQ(fetched(), c.fetches) << c.name;
    ASSERT_TRUE(at_second_round.has_value()) << c.name;
    EXPECT_EQ(*at_second_round, changed) << c.name;
    EXPECT_EQ(read_text(c.changed), c.changed == documentation_path(path) ? "# resize"
                                                                          : "\x7f"
                                                                            "ELF resize")
        << c.name;
  }
}

// Another user who can write in the cache root may plant a link where the store creates a folder
// (".objects", a pack's folder, its ".catalogs", a plugin's folder): nothing is ever written
// through it, and the installation is refused.
TEST_F(InstallationTest, NothingIsWrittenThroughALinkedFolder) {
  const std::filesystem::path outside = dir.path() / "outside";
  const std::vector<std::filesystem::path> links = {root / ".objects", root / "imaging",
                                                    root / "imaging" / ".catalogs", plugins / "opencv"};
  for (const std::filesystem::path& link : links) {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(plugins);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(outside, link);
    auto installed = link.parent_path() == plugins ? install_plugin(plugins, true) : install(true);
    ASSERT_FALSE(installed.has_value()) << link;
    EXPECT_EQ(installed.error(), "Refusing folder " + link.native() + ": it is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << link;
  }
}

TEST_F(InstallationTest, RefusedReceiptsWriteNothing) {
  PublishedAction other = published_action();
  other.receipt = [this] {
    ArtifactReceipt receipt = action_receipt();
    receipt.identity.action = "crop";
    return receipt;
  };
  auto refused = install_cache_entry(root, identity, other, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Receipt identity does not match requested imaging/latest/resize (linux-x86_64)");

  // The plugin receipt is checked against the digest of the binary that was downloaded.
  const Bytes tampered = bytes_of("tampered");
  PublishedPlugin changed = published_plugin();
  changed.binary.download = download("binary", tampered);
  auto refused_plugin = install_cache_entry(root, plugin, changed, true);
  ASSERT_FALSE(refused_plugin.has_value());
  EXPECT_EQ(refused_plugin.error(),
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

  expect_installed(install(), true);
  expect_installed(install_plugin(root), true);
  const std::vector<std::filesystem::path> roots = {dir.path() / "empty", root};

  auto action = open_verified(roots, identity);
  ASSERT_TRUE(action.has_value()) << action.error();
  EXPECT_EQ(action->root, root);
  EXPECT_EQ(action->receipt, action_receipt());
  EXPECT_EQ(action->snapshot.path(),
            std::filesystem::canonical(root / ".objects" / sha / "resize_action-latest-linux-x86_64.so"));
  auto opened_plugin = open_verified(roots, plugin);
  ASSERT_TRUE(opened_plugin.has_value()) << opened_plugin.error();
  EXPECT_EQ(opened_plugin->receipt, plugin_receipt());
  EXPECT_EQ(opened_plugin->snapshot.path().filename(), "opencv_plugin-latest-linux-x86_64.so");
}

// A loader holds the cache entry's locks until it has bound the snapshot; an installation holds them
// while it looks and while it commits: neither sees the other half-way. Between its look and its
// commit (while it fetches) an installation holds nothing.
TEST_F(InstallationTest, ReaderAndInstallerExcludeEachOther) {
  Watchdog watchdog;
  expect_installed(install(), true);
  const std::vector<std::filesystem::path> roots = {root};

  std::optional opened{open_verified(roots, identity)};
  ASSERT_TRUE(opened->has_value()) << opened->error();
  std::atomic<pid_t> looker = 0;
  std::atomic<pid_t> committer = 0;
  auto looking = std::async(std::launch::async, [&] {
    looker = ::gettid();
    return install();
  });
  auto committing = std::async(std::launch::async, [&] {  // no look
    committer = ::gettid();
    return install(true);
  });
  EXPECT_TRUE(testing::comes_to_wait(looking, looker));
  EXPECT_TRUE(testing::comes_to_wait(committing, committer));
  opened.reset();                          // releases the locks
  expect_installed(looking.get(), false);  // it kept the binary its look saw
  expect_installed(committing.get(), true);

  // Between the look and the commit, a reader goes on at once.
  bool reader_went_on = false;
  meanwhile = [&] {
    auto reading = std::async(std::launch::async, [&] { return open_verified(roots, identity); });
    reader_went_on =
        reading.wait_for(kGoesOnWithin) == std::future_status::ready && reading.get().has_value();
  };
  expect_installed(install(), false);
  EXPECT_TRUE(reader_went_on);
  meanwhile = [] {};

  // Another identity of the same cache is not held up.
  opened.emplace(open_verified(roots, identity));
  ASSERT_TRUE(opened->has_value()) << opened->error();
  const ArtifactIdentity crop = canonical_identity("imaging", "latest", "crop", "linux-x86_64").value();
  PublishedAction of_crop = published_action();
  of_crop.receipt = [&] { return ArtifactReceipt{{}, crop.fields(), "1.4.0", kRepository, sha}; };
  auto other =
      std::async(std::launch::async, [&] { return install_cache_entry(root, crop, of_crop, false); });
  EXPECT_EQ(other.wait_for(kGoesOnWithin), std::future_status::ready);
  expect_installed(other.get(), true);
}

}  // namespace
}  // namespace kestrix
