// Installing actions from the fake release repository into a temporary action cache.

#include "kestrix/pipeline/release/action_install.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "install_support.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/inventory.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "release_records.hpp"
#include "release_server.hpp"

namespace kestrix {
namespace {

using nlohmann::json;
using testing::action_asset;
using testing::action_assets;
using testing::asset_named;
using testing::kRepository;
using testing::release_of;
using testing::ReleaseSandbox;
using testing::ReleaseServer;
using testing::repository_of;

// Builds one "echo" release of pack fx. Passing another fixture module for another version gives
// the two releases different binary bytes, which the upgrade checks depend on.
json echo_release(std::string_view version, const char* module) {
  return release_of("action_packs/fx/v" + std::string(version), action_assets("echo", version, module));
}

// Resolves against whatever the server is configured to serve at the time of the call, so a test
// that calls configure must resolve again afterwards to see the new release. A failed lookup is
// recorded as a test failure and yields an empty release, which avoids dereferencing an error.
ResolvedRelease resolved(std::string_view version) {
  auto release = find_release(testing::served(kRepository), kActionPacksKind, "fx", version);
  EXPECT_TRUE(release.has_value()) << release.error();
  return release ? std::move(*release) : ResolvedRelease{};
}

// The result is dereferenced unchecked, so the arguments must form an identity that
// canonical_identity accepts.
ArtifactIdentity identity_of(std::string_view version, std::string_view action = "echo") {
  return *canonical_identity("fx", version, action, kPlatform);
}

// Reduces each requested path to its last component, in the order the server lists them. Comparing
// the whole list therefore checks which assets were asked for, how often, and in what order.
std::vector<std::string> asset_requests(const ReleaseServer& server) {
  std::vector<std::string> names;
  for (const std::string& path : server.paths()) names.push_back(path.substr(path.rfind('/') + 1));
  return names;
}

std::string file_text(const std::filesystem::path& path) {
  return testing::read_text(path);
}

// Takes one cache through four installations in a row: into an empty cache, repeated, forced, and
// after a newer release appeared. Each step starts from the files the previous one left, so the
// steps can't be reordered.
TEST(InstallAction, DownloadsOnceKeepsTheVerifiedCopyAndDownloadsAgainWhenForced) {
  ReleaseServer server(repository_of({echo_release("1.0.0", KESTRIX_FIXTURE_ACTION_ECHO)}));
  ReleaseSandbox sandbox(server);
  const ResolvedRelease release = resolved("latest");
  const ArtifactIdentity identity = identity_of("latest");
  // The release names its asset by the concrete version, 1.0.0, while the cached file carries the
  // requested one, "latest". Requests are compared with this name, files with the path below.
  const std::string binary_name = action_asset("echo", "1.0.0");
  const std::filesystem::path binary = sandbox.actions() / "fx" / action_asset("echo", "latest");
  // Bytes and digest come from the fixture on disk, so the expectations don't lean on what the
  // server sent or listed.
  const Bytes module = *read_file(KESTRIX_FIXTURE_ACTION_ECHO, kMostBinaryBytes);
  const std::string digest = sha256_hex(module);

  // Resolving the release above has already made requests; they are dropped so that the list holds
  // the installation's own.
  server.clear_requests();
  auto first = install_action(kRepository, sandbox.actions(), identity, release, false);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The returned flag tells whether a binary was newly installed: true here, false when the cached
  // one is kept.
  EXPECT_TRUE(*first);
  EXPECT_EQ(asset_requests(server),
            (std::vector<std::string>{binary_name, "echo_SPEC.md", "echo_METADATA.json"}));

  // Everything an installation leaves: binary (named with the requested version), documentation,
  // receipt, snapshot, and the catalogs of the request and of its concrete version.
  EXPECT_EQ(*read_file(binary, kMostBinaryBytes), module);
  EXPECT_EQ(file_text(documentation_path(binary)), "# echo 1.0.0");
  auto receipt = read_action_receipt(receipt_path(binary));
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  // The receipt keeps the requested identity, "latest", apart from the concrete version it stood
  // for, "1.0.0".
  EXPECT_EQ(*receipt, (ArtifactReceipt{{}, identity.fields(), "1.0.0", std::string(kRepository), digest}));
  // The snapshot is found by the digest of its content together with the requested file name, and
  // holds a second copy of the module.
  EXPECT_EQ(
      *read_file(snapshot_path(sandbox.actions(), digest, action_asset("echo", "latest")), kMostBinaryBytes),
      module);
  // The two catalogs may differ in requested_version alone, so the expectation is the resolved
  // catalog with that one field replaced.
  for (const std::string version : {"latest", "1.0.0"}) {
    auto catalog = read_catalog(sandbox.actions(), "fx", version);
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    ReleaseCatalog expected = release.catalog;
    expected.requested_version = version;
    EXPECT_EQ(*catalog, expected);
  }
  EXPECT_TRUE(read_verified_receipt(sandbox.actions(), identity).has_value());

  // Again: the cached binary and documentation are kept, only the metadata is fetched, and the
  // binary file is not rewritten.
  const auto written = std::filesystem::last_write_time(binary);
  // Clearing again separates this run from the first, whose binary and documentation requests
  // would otherwise still be in the list.
  server.clear_requests();
  auto second = install_action(kRepository, sandbox.actions(), identity, release, false);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_EQ(asset_requests(server), (std::vector<std::string>{"echo_METADATA.json"}));
  EXPECT_EQ(std::filesystem::last_write_time(binary), written);

  server.clear_requests();
  // The same release and identity as before, but the force argument makes a matching cached binary
  // count for nothing: the three assets are requested afresh and the result is true again.
  auto forced = install_action(kRepository, sandbox.actions(), identity, release, true);
  ASSERT_TRUE(forced.has_value()) << forced.error();
  EXPECT_TRUE(*forced);
  EXPECT_EQ(asset_requests(server),
            (std::vector<std::string>{binary_name, "echo_SPEC.md", "echo_METADATA.json"}));

  // A newer release replaces the binary kept under "latest".
  server.configure(repository_of({echo_release("1.0.0", KESTRIX_FIXTURE_ACTION_ECHO),
                                  echo_release("1.1.0", KESTRIX_FIXTURE_ACTION_IDENTITY)}));
  // Not forced, and the identity is still "latest". It is the newly resolved release, now 1.1.0
  // with different module bytes, that makes the cached binary out of date.
  auto newer = install_action(kRepository, sandbox.actions(), identity, resolved("latest"), false);
  ASSERT_TRUE(newer.has_value()) << newer.error();
  EXPECT_TRUE(*newer);
  EXPECT_EQ(*read_file(binary, kMostBinaryBytes),
            *read_file(KESTRIX_FIXTURE_ACTION_IDENTITY, kMostBinaryBytes));
  EXPECT_EQ(read_action_receipt(receipt_path(binary))->concrete_version, "1.1.0");
}

// What an installation of fx/latest/echo from release 1.0.0 leaves, every file of it in place
// and agreeing with the others.
void expect_whole_installation(const std::filesystem::path& root, const ResolvedRelease& release) {
  // The identity, module and version are fixed here, so a caller must have installed echo 1.0.0 as
  // "latest". A failed ASSERT leaves this helper only; the calling test goes on.
  const ArtifactIdentity identity = identity_of("latest");
  const std::filesystem::path binary = root / "fx" / action_asset("echo", "latest");
  const Bytes module = *read_file(KESTRIX_FIXTURE_ACTION_ECHO, kMostBinaryBytes);
  const std::string digest = sha256_hex(module);
  EXPECT_EQ(*read_file(binary, kMostBinaryBytes), module);
  EXPECT_EQ(file_text(documentation_path(binary)), "# echo 1.0.0");
  auto verified = read_verified_receipt(root, identity);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->receipt,
            (ArtifactReceipt{{}, identity.fields(), "1.0.0", std::string(kRepository), digest}));
  EXPECT_EQ(*read_file(snapshot_path(root, digest, action_asset("echo", "latest")), kMostBinaryBytes),
            module);
  auto catalog = read_catalog(root, "fx", "latest");
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  // Equality holds without adjusting any field because the callers resolve the release as
  // "latest", the same version this catalog is read under.
  EXPECT_EQ(*catalog, release.catalog);
}

// No lock is held while an installation downloads: two installations of one identity download
// side by side, and both end with one whole installation whichever commits last.
TEST(InstallAction, TwoInstallationsOfOneIdentityAtOnceLeaveOneWholeInstallation) {
  testing::Watchdog watchdog;
  json release = echo_release("1.0.0", KESTRIX_FIXTURE_ACTION_ECHO);
  ReleaseServer server(repository_of({release}));
  ReleaseSandbox sandbox(server);
  const ArtifactIdentity identity = identity_of("latest");
  const std::string binary_name = action_asset("echo", "1.0.0");
  // Both passes share one sandbox, so the second starts with what the first left in the cache.
  for (const bool installed_before : {false, true}) {
    SCOPED_TRACE(installed_before ? "over an installation" : "into an empty cache");
    const std::filesystem::path flag = sandbox.root() / "release";
    // The flag left by the first pass would let the second pass's download through at once, and
    // the two installations might no longer overlap.
    std::filesystem::remove(flag);
    if (installed_before) {
      // The previous pass left the server with the held release, and its flag is gone by now.
      // Without going back to the plain release, this preparing installation could meet a download
      // that is held up.
      server.configure(repository_of({release}));
      ASSERT_TRUE(install_action(kRepository, sandbox.actions(), identity, resolved("latest"), false));
    }
    // Works on a copy, so that the plain release stays available for the preparing installation of
    // the next pass. The server holds back the binary in this copy until the flag file exists.
    json held = release;
    testing::trickle_until(asset_named(held, binary_name), flag);
    server.configure(repository_of({held}));
    const ResolvedRelease found = resolved("latest");
    server.clear_requests();
    // Forced both, so that both download the binary; before the fix the second waited for the
    // first one's locks and never asked for it.
    auto first = std::async(std::launch::async, [&] {
      return install_action(kRepository, sandbox.actions(), identity, found, true);
    });
    auto second = std::async(std::launch::async, [&] {
      return install_action(kRepository, sandbox.actions(), identity, found, true);
    });
    // Two requests for the binary can be seen before the flag exists only if neither installation
    // waits for the other to finish. The result is stored and checked after the flag is written: a
    // future from std::async blocks in its destructor, so leaving the test early would wait on
    // downloads that are still held.
    const bool both_downloading = testing::wait_for_requests(server, binary_name, 2);
    testing::write_text(flag, "");
    EXPECT_TRUE(both_downloading);
    // Both were forced, so both must report a newly installed binary, including the one that
    // commits second over the other's files.
    for (auto* installing : {&first, &second}) {
      auto installed = installing->get();
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_TRUE(*installed);
    }
    expect_whole_installation(sandbox.actions(), found);
  }
}

// A kept file that another process removes (here a clean of the whole cache) while the
// installation downloads the rest is found missing at the commit, downloaded, and installed.
TEST(InstallAction, AKeptFileRemovedDuringTheDownloadsIsDownloadedToo) {
  testing::Watchdog watchdog;
  json release = echo_release("1.0.0", KESTRIX_FIXTURE_ACTION_ECHO);
  ReleaseServer server(repository_of({release}));
  ReleaseSandbox sandbox(server);
  const ArtifactIdentity identity = identity_of("latest");
  // This installation runs before any asset is held. It puts the binary and documentation in
  // place, so that the next one plans to keep them and asks for the metadata alone.
  ASSERT_TRUE(install_action(kRepository, sandbox.actions(), identity, resolved("latest"), false));

  const std::filesystem::path flag = sandbox.root() / "release";
  // Holding the metadata pauses the second installation between its decision to keep the cached
  // files and its commit, which is the gap in which the clean must fall.
  testing::trickle_until(asset_named(release, "echo_METADATA.json"), flag);
  server.configure(repository_of({release}));
  const ResolvedRelease found = resolved("latest");
  server.clear_requests();
  auto installing = std::async(std::launch::async, [&] {
    return install_action(kRepository, sandbox.actions(), identity, found, false);
  });
  // Once this request has arrived, the installation is inside its download, and the clean may
  // start.
  ASSERT_TRUE(testing::wait_for_requests(server, "echo_METADATA.json"));
  // The cleaning thread publishes its kernel thread id here so that comes_to_wait can watch that
  // very thread. It is atomic because one thread writes it while another reads it.
  std::atomic<pid_t> cleaner = 0;
  auto cleaning = std::async(std::launch::async, [&] {
    cleaner = ::gettid();
    return clean_action_cache(sandbox.actions());
  });
  // The download holds no lock: the clean ends without ever waiting for one.
  const bool clean_waited = testing::comes_to_wait(cleaning, cleaner);
  // The flag is written before the outcome is checked, so the held metadata download can end
  // whether or not the clean had to wait.
  testing::write_text(flag, "");
  EXPECT_FALSE(clean_waited) << "clean waited for the installation's download";
  ASSERT_TRUE(cleaning.get().has_value());

  auto installed = installing.get();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_TRUE(*installed);  // the binary it meant to keep was gone
  // The order tells the story: the metadata comes first, as for a cached binary, then the two
  // files found missing. The metadata already fetched is not requested a second time.
  EXPECT_EQ(asset_requests(server),
            (std::vector<std::string>{"echo_METADATA.json", action_asset("echo", "1.0.0"), "echo_SPEC.md"}));
  expect_whole_installation(sandbox.actions(), found);
}

// Version 1.0.0 is installed soundly first. Each defect then spoils a 1.1.0 release that would
// otherwise replace it, and the message must name the fault.
TEST(InstallAction, AFailedDownloadOrCheckLeavesTheCacheAsItWas) {
  ReleaseServer server(repository_of({echo_release("1.0.0", KESTRIX_FIXTURE_ACTION_ECHO)}));
  ReleaseSandbox sandbox(server);
  const ArtifactIdentity identity = identity_of("latest");
  ASSERT_TRUE(
      install_action(kRepository, sandbox.actions(), identity, resolved("latest"), false).has_value());

  // The defects spoil the asset of version 1.1.0, but the identity asked for is "latest". That is
  // why some messages name the asset file and others the formatted identity.
  const std::string binary = action_asset("echo", "1.1.0");
  const std::string shown = format_artifact_identity(identity);
  // The defects cover the binary, the documentation and the metadata in turn. A fresh installation
  // requests the metadata last, so a fault found there must still keep an already downloaded
  // binary out of the cache.
  const testing::ReleaseDefect defects[] = {
      {"tampered binary", [&](json& r) { asset_named(r, binary)["tamper"] = true; },
       "Published checksum mismatch for " + shown + "; cached binary was preserved"},
      {"binary not among the assets", [&](json& r) { asset_named(r, binary)["unpublished"] = true; },
       "Release asset " + binary + " is missing"},
      {"binary not in the checksums", [&](json& r) { asset_named(r, binary)["unlisted"] = true; },
       "Requested action " + shown + " is absent from release 1.1.0"},
      {"binary download fails", [&](json& r) { asset_named(r, binary)["url"] = "{base}/gone"; },
       server.base() + "/gone: " + server.base() + "/gone: status code 404"},
      {"tampered documentation", [&](json& r) { asset_named(r, "echo_SPEC.md")["tamper"] = true; },
       "Specification checksum mismatch for " + shown},
      {"documentation not among the assets",
       [&](json& r) { asset_named(r, "echo_SPEC.md")["unpublished"] = true; }, "Missing specification asset"},
      {"metadata not in the checksums",
       [&](json& r) { asset_named(r, "echo_METADATA.json")["unlisted"] = true; },
       "Release fx/1.1.0 is missing required checksummed metadata echo_METADATA.json; rebuild and publish "
       "the "
       "action with the current SDK"},
      {"metadata not among the assets",
       [&](json& r) { asset_named(r, "echo_METADATA.json")["unpublished"] = true; },
       "Missing action metadata asset"},
      {"tampered metadata", [&](json& r) { asset_named(r, "echo_METADATA.json")["tamper"] = true; },
       "Action metadata checksum mismatch for echo"},
      {"malformed metadata", [&](json& r) { asset_named(r, "echo_METADATA.json")["text"] = "{}"; },
       "missing field `plugins` at line 1 column 2"},
      {"bad plugin name",
       [&](json& r) {
         // The expected error is about the name and not about a checksum, so this text gets past
         // the digest check and is refused for what it says. The bad requirement below works the
         // same way.
         asset_named(r, "echo_METADATA.json")["text"] = R"({"plugins": [{"name": "a b", "version": "1"}]})";
       },
       "Invalid artifact name component 'a b'"},
      {"bad plugin requirement",
       [&](json& r) {
         asset_named(r, "echo_METADATA.json")["text"] = R"({"plugins": [{"name": "p", "version": "abc"}]})";
       },
       validate_plugin_requirement({"p", "abc"}).error()},
  };
  // The callback resolves "latest" each time it runs, so every attempt sees the release the server
  // offers at that moment and not one resolved earlier.
  testing::expect_failures_keep_the_cache(
      server, sandbox.actions(), echo_release("1.0.0", KESTRIX_FIXTURE_ACTION_ECHO),
      echo_release("1.1.0", KESTRIX_FIXTURE_ACTION_IDENTITY), defects,
      [&] { return install_action(kRepository, sandbox.actions(), identity, resolved("latest"), false); });
}

// No release server is set up: the release is written by hand, and each refusal must come from
// comparing the identity with the release.
TEST(InstallAction, AReleaseThatIsNotTheOneAskedForIsRefusedBeforeAnyLock) {
  testing::RuntimeSandbox sandbox;
  ResolvedRelease release;
  // This catalog agrees with the identity for 1.4.0 that each case starts from, but the release
  // has no assets. An unchanged pair therefore passes every comparison and fails at the asset
  // lookup, as the last case shows, before the placeholder digest "x" matters.
  release.catalog = {
      "fx", "1.4.0", "1.4.0", std::string(kRepository), {{action_asset("echo", "1.4.0"), "x"}}};
  struct Case {
    std::string name;
    std::function<void(ResolvedRelease&, ArtifactIdentity&)> change;
    std::string error;
  };
  // The version rule is tested before the identity rule. Asking for 1.3.0 breaks both and reports
  // this message. Asking for "latest" is satisfied by the concrete 1.4.0, so it gets past this
  // rule and fails on the catalog's requested version instead.
  const std::string versions = "Concrete release does not match the requested version";
  const std::string mismatch = "Installation identity/release mismatch";
  const Case cases[] = {
      {"another exact version", [](ResolvedRelease&, ArtifactIdentity& i) { i = identity_of("1.3.0"); },
       versions},
      {"concrete latest",
       [](ResolvedRelease& r, ArtifactIdentity&) { r.catalog.concrete_version = "latest"; }, versions},
      {"concrete with a v",
       [](ResolvedRelease& r, ArtifactIdentity&) { r.catalog.concrete_version = "v1.4.0"; }, versions},
      {"concrete no version",
       [](ResolvedRelease& r, ArtifactIdentity&) { r.catalog.concrete_version = "1.4"; },
       parse_version_spec("1.4").error()},
      {"another pack", [](ResolvedRelease& r, ArtifactIdentity&) { r.catalog.pack = "other"; }, mismatch},
      {"another request", [](ResolvedRelease&, ArtifactIdentity& i) { i = identity_of("latest"); }, mismatch},
      {"another repository", [](ResolvedRelease& r, ArtifactIdentity&) { r.catalog.repository = "o/m"; },
       mismatch},
      {"action not released", [](ResolvedRelease&, ArtifactIdentity& i) { i = identity_of("1.4.0", "crop"); },
       "Requested action fx/1.4.0/crop (" + std::string(kPlatform) + ") is absent from release 1.4.0"},
      {"binary not among the assets", [](ResolvedRelease&, ArtifactIdentity&) {},
       "Release asset " + action_asset("echo", "1.4.0") + " is missing"},
  };
  for (const Case& c : cases) {
    // Each case changes fresh copies, so one case's fault can't carry over and hide the next.
    ResolvedRelease changed = release;
    ArtifactIdentity identity = identity_of("1.4.0");
    c.change(changed, identity);
    auto installed = install_action(kRepository, sandbox.actions(), identity, changed, false);
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    // The action cache directory must not even have been created, which shows that the refusal
    // came before anything was written there.
    EXPECT_FALSE(std::filesystem::exists(sandbox.actions())) << c.name;
  }
}

TEST(FetchActionAssets, DocumentationAndMetadataAreChecked) {
  json release = echo_release("1.0.0", KESTRIX_FIXTURE_ACTION_ECHO);
  // Adds three more actions to the same release, each with its own assets and a plugin requirement
  // in its metadata. Each then gets one fault in its documentation, named after the action, while
  // "echo" stays intact.
  for (const std::string action : {"unlisted", "absent", "altered"}) {
    for (json asset :
         action_assets(action, "1.0.0", KESTRIX_FIXTURE_ACTION_ECHO, R"([{"name": "p", "version": "^2"}])"))
      release["assets"].push_back(asset);
  }
  asset_named(release, "unlisted_SPEC.md")["unlisted"] = true;
  asset_named(release, "absent_SPEC.md")["unpublished"] = true;
  asset_named(release, "altered_SPEC.md")["tamper"] = true;
  // The faults must be in place before this line, because the server is set up from the release as
  // it stands here.
  ReleaseServer server(repository_of({release}));
  ReleaseSandbox sandbox(server);
  const ResolvedRelease found = resolved("1.0.0");

  auto spec = fetch_action_spec(found, "echo");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(std::string(spec->begin(), spec->end()), "# echo 1.0.0");
  // These messages carry no identity, unlike those of install_action. The name with slashes is
  // refused as a name and not reported as a missing checksum.
  const std::pair<std::string, std::string> spec_failures[] = {
      {"unlisted", "Specification has no published checksum"},
      {"absent", "Specification is absent from release"},
      {"altered", "Specification checksum mismatch"},
      {"not/a/name", "Invalid artifact name component 'not/a/name'"},
  };
  for (const auto& [action, error] : spec_failures) {
    auto failed = fetch_action_spec(found, action);
    ASSERT_FALSE(failed.has_value()) << action;
    EXPECT_EQ(failed.error(), error);
  }
  // The tampered documentation of "altered" doesn't affect its metadata: each asset is checked
  // against its own digest, so this fetch succeeds and returns the requirement as published.
  auto plugins = fetch_action_metadata(found, "altered");
  ASSERT_TRUE(plugins.has_value()) << plugins.error();
  EXPECT_EQ(*plugins, (std::vector<Requirement>{{"p", "^2"}}));
  // The metadata fetch applies the same rule for names as the documentation fetch does.
  EXPECT_EQ(fetch_action_metadata(found, "..").error(), "Invalid artifact name component '..'");
}

}  // namespace
}  // namespace kestrix
