// Installing runtime plugins from the fake release repository into a temporary plugin cache.

#include "kestrix/pipeline/release/plugin_install.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "install_support.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "release_server.hpp"

namespace kestrix {
namespace {

using nlohmann::json;
using testing::asset_named;
using testing::kRepository;
using testing::plugin_asset;
using testing::release_of;
using testing::ReleaseSandbox;
using testing::ReleaseServer;
using testing::repository_of;

// Drives install_plugin through success, reuse, forcing and refusal, and checks the result against
// the cache files, the receipt, the catalogs and the server's log of request paths. plugin_release
// describes a release as JSON, the server serves it, resolved looks it up, and install_plugin gets
// that lookup result together with the identity that was asked for. The requested version and the
// concrete one stay apart throughout: a request for "latest" may resolve to 1.0.0. The last test
// needs no server and builds its lookup result by hand.
json plugin_release(std::string_view version, const char* module) {
  return release_of("plugins/fixture_plugin/v" + std::string(version),
                    {{{"name", plugin_asset("fixture_plugin", version)}, {"file", module}},
                     {{"name", "NOTICE.txt"}, {"text", "fixture"}}});
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed lookup the test goes
// on with an empty release, its failure already recorded. The error is read only when the
// expectation fails.
ResolvedRelease resolved(std::string_view version) {
  auto release = find_release(testing::served(kRepository), kPluginsKind, "fixture_plugin", version);
  EXPECT_TRUE(release.has_value()) << release.error();
  return release ? std::move(*release) : ResolvedRelease{};
}

// Takes the concrete version, since that is the name the server publishes the binary under. With
// "latest" the count would stay zero. Each comparison adds 0 or 1.
std::size_t binary_requests(const ReleaseServer& server, std::string_view version) {
  std::size_t count = 0;
  for (const std::string& path : server.paths())
    count += path.ends_with(plugin_asset("fixture_plugin", version));
  return count;
}

TEST(InstallPlugin, DownloadsOnceKeepsTheVerifiedCopyAndDownloadsAgainWhenForced) {
  ReleaseServer server(repository_of({plugin_release("1.0.0", KESTRIX_FIXTURE_PLUGIN)}));
  ReleaseSandbox sandbox(server);
  const ResolvedRelease release = resolved("latest");
  const PluginIdentity identity = *plugin_identity("fixture_plugin", "latest");
  // The cached file carries the requested version, "latest", although the downloaded asset is
  // named after 1.0.0.
  const std::filesystem::path binary =
      sandbox.plugins() / "fixture_plugin" / plugin_asset("fixture_plugin", "latest");
  // The fixture's own bytes are the reference for both the cached binary and the checksum in the
  // receipt.
  const Bytes module = *read_file(KESTRIX_FIXTURE_PLUGIN, kMostBinaryBytes);

  auto first = install_plugin(kRepository, sandbox.plugins(), identity, release, false);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The value tells whether a binary was installed: true here, false when the cached copy was
  // kept.
  EXPECT_TRUE(*first);
  EXPECT_EQ(*read_file(binary, kMostBinaryBytes), module);
  auto receipt = read_plugin_receipt(receipt_path(binary));
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  // The receipt joins the two versions: identity.fields() comes from the request for "latest",
  // while "1.0.0" records what that resolved to.
  EXPECT_EQ(*receipt,
            (PluginReceipt{identity.fields(), "1.0.0", std::string(kRepository), sha256_hex(module)}));
  EXPECT_TRUE(read_verified_plugin_receipt(sandbox.plugins(), identity).has_value());
  // One installation leaves the catalog readable under both versions, "latest" and "1.0.0".
  EXPECT_EQ(read_catalog(sandbox.plugins(), "fixture_plugin", "latest")->checksums,
            release.catalog.checksums);
  EXPECT_TRUE(read_catalog(sandbox.plugins(), "fixture_plugin", "1.0.0").has_value());
  EXPECT_EQ(binary_requests(server, "1.0.0"), 1u);

  auto second = install_plugin(kRepository, sandbox.plugins(), identity, release, false);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(*second);
  // The count is still 1, so the second call was answered from the cache without fetching the
  // binary again.
  EXPECT_EQ(binary_requests(server, "1.0.0"), 1u);

  // Only the last argument differs from the second call. Forcing skips the reuse of a valid copy,
  // so the count rises to 2.
  auto forced = install_plugin(kRepository, sandbox.plugins(), identity, release, true);
  ASSERT_TRUE(forced.has_value()) << forced.error();
  EXPECT_TRUE(*forced);
  EXPECT_EQ(binary_requests(server, "1.0.0"), 2u);
}

TEST(InstallPlugin, AFailedDownloadOrCheckLeavesTheCacheAsItWas) {
  ReleaseServer server(repository_of({plugin_release("1.0.0", KESTRIX_FIXTURE_PLUGIN)}));
  ReleaseSandbox sandbox(server);
  const PluginIdentity identity = *plugin_identity("fixture_plugin", "latest");
  // The cache must hold a working 1.0.0 first; otherwise there would be no earlier state for the
  // failures to preserve.
  ASSERT_TRUE(
      install_plugin(kRepository, sandbox.plugins(), identity, resolved("latest"), false).has_value());

  // Names the asset of the newer release. The defects change that one alone, and asset_named
  // throws if the name does not match.
  const std::string binary = plugin_asset("fixture_plugin", "1.1.0");
  // Each defect must leave the lookup intact, because resolved expects success, and break only the
  // installation. The asset has to be in both the asset list and the checksums; absence from
  // either gives the same text. The mismatch text names the identity, which still says "latest",
  // not 1.1.0.
  const testing::ReleaseDefect defects[] = {
      {"tampered binary", [&](json& r) { asset_named(r, binary)["tamper"] = true; },
       "Plugin checksum mismatch for " + format_plugin_identity(identity) +
           "; cached artifact was preserved"},
      {"binary not among the assets", [&](json& r) { asset_named(r, binary)["unpublished"] = true; },
       "Plugin asset " + binary + " is missing"},
      {"binary not in the checksums", [&](json& r) { asset_named(r, binary)["unlisted"] = true; },
       "Plugin asset " + binary + " is missing"},
      {"binary download fails", [&](json& r) { asset_named(r, binary)["url"] = "{base}/gone"; },
       server.base() + "/gone: " + server.base() + "/gone: status code 404"},
  };
  // The lookup sits inside the callback so that it runs after each reconfiguration and finds
  // 1.1.0. A release resolved once beforehand would not contain the defect. The newer release
  // takes its binary from a different fixture module than the cached one.
  testing::expect_failures_keep_the_cache(
      server, sandbox.plugins(), plugin_release("1.0.0", KESTRIX_FIXTURE_PLUGIN),
      plugin_release("1.1.0", KESTRIX_FIXTURE_ACTION_ECHO), defects,
      [&] { return install_plugin(kRepository, sandbox.plugins(), identity, resolved("latest"), false); });
}

TEST(InstallPlugin, AReleaseThatIsNotTheOneAskedForIsRefusedBeforeAnyLock) {
  testing::RuntimeSandbox sandbox;
  ResolvedRelease release;
  // The baseline is consistent for z 1.4.0 and lists a checksum, but its asset map stays empty.
  // The unchanged last case therefore passes the identity checks and stops at the missing asset.
  release.catalog = {"z", "1.4.0", "1.4.0", std::string(kRepository), {{plugin_asset("z", "1.4.0"), "x"}}};
  const std::string mismatch = "Plugin installation identity/release mismatch";
  struct Case {
    std::string name;
    std::function<void(ResolvedRelease&, PluginIdentity&)> change;
    std::string error;
  };
  // Each change breaks one agreement between identity, catalog and repository. "1.4" is no full
  // version and yields the parser's own error, whereas "v1.4.0" gets the mismatch text.
  const Case cases[] = {
      {"another name", [](ResolvedRelease& r, PluginIdentity&) { r.catalog.pack = "y"; }, mismatch},
      {"another request", [](ResolvedRelease&, PluginIdentity& i) { i = *plugin_identity("z", "latest"); },
       mismatch},
      {"another repository", [](ResolvedRelease& r, PluginIdentity&) { r.catalog.repository = "o/m"; },
       mismatch},
      {"concrete latest",
       [](ResolvedRelease& r, PluginIdentity& i) {
         // Request and concrete version agree here, yet "latest" is refused as a concrete version.
         r.catalog.requested_version = r.catalog.concrete_version = "latest";
         i = *plugin_identity("z", "latest");
       },
       mismatch},
      {"concrete no version", [](ResolvedRelease& r, PluginIdentity&) { r.catalog.concrete_version = "1.4"; },
       parse_version_spec("1.4").error()},
      {"concrete with a v",
       [](ResolvedRelease& r, PluginIdentity&) { r.catalog.concrete_version = "v1.4.0"; }, mismatch},
      {"another exact version",
       [](ResolvedRelease& r, PluginIdentity& i) {
         // Identity and catalog both ask for 1.3.0, so only the concrete 1.4.0 disagrees: an exact
         // request must resolve to itself.
         i = *plugin_identity("z", "1.3.0");
         r.catalog.requested_version = "1.3.0";
       },
       mismatch},
      {"binary not among the assets", [](ResolvedRelease&, PluginIdentity&) {},
       "Plugin asset " + plugin_asset("z", "1.4.0") + " is missing"},
  };
  for (const Case& c : cases) {
    // Changes go to a fresh copy, so that no case inherits the defect of an earlier one.
    ResolvedRelease changed = release;
    PluginIdentity identity = *plugin_identity("z", "1.4.0");
    c.change(changed, identity);
    auto installed = install_plugin(kRepository, sandbox.plugins(), identity, changed, false);
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    // Even the plugin directory must not appear, which shows that the refusal comes before
    // anything is written there.
    EXPECT_FALSE(std::filesystem::exists(sandbox.plugins())) << c.name;
  }
}

}  // namespace
}  // namespace kestrix
