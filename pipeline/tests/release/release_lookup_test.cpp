// Finding releases in the fake release repository.

#include "kestrix/pipeline/release/release_lookup.hpp"

#include <gtest/gtest.h>

#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "release_records.hpp"
#include "release_server.hpp"

namespace kestrix {
namespace {

using nlohmann::json;
using testing::ReleaseSandbox;
using testing::ReleaseServer;

// Checks how find_release turns a kind, name and version into one release, and how many requests
// that costs. "latest" walks the paged listing and picks the greatest stable version, while an
// exact version is fetched directly by its tag; both then read that release's checksums.txt. The
// helpers describe releases as JSON for the fake server, and its log of paths is compared in
// order, so an extra or missing request fails the test. The last test needs no server: it checks
// the formed URLs and the source made from settings.
constexpr std::string_view kRepository = "o/n";

// A release with one text asset, "{tag}.txt", whose content is the tag.
json release(std::string tag, bool draft = false, bool prerelease = false) {
  // The tag doubles as the asset's content, so the checksum in a resolved catalog reveals which
  // tag was chosen.
  return {{"tag_name", tag},
          {"draft", draft},
          {"prerelease", prerelease},
          {"assets", {{{"name", "notes.txt"}, {"text", tag}}}}};
}

// Routes map a request path to a fixed answer, for replies that a release list cannot express. By
// default there are none.
json repository(json releases, json routes = json::object()) {
  return {{"repository", kRepository}, {"releases", std::move(releases)}, {"routes", std::move(routes)}};
}

// Pages count from 1. The query belongs to the path, as the server's log is compared with this
// text.
std::string page_path(int page) {
  return "/repos/o/n/releases?per_page=100&page=" + std::to_string(page);
}

// For lookups that must succeed. A failure is recorded, and the caller carries on with an empty
// result.
ResolvedRelease found(std::string_view name, std::string_view version,
                      std::string_view kind = kActionPacksKind) {
  auto resolved = find_release(testing::served(kRepository), kind, name, version);
  EXPECT_TRUE(resolved.has_value()) << name << " " << version << ": " << resolved.error();
  return resolved ? std::move(*resolved) : ResolvedRelease{};
}

TEST(FindRelease, LatestIsTheGreatestStableVersionOverAllPages) {
  // 150 releases: the greatest stable version of pack p is on the second page, behind drafts,
  // pre-releases, other names and kinds, and tags that are no stable version.
  json releases = json::array();
  // The list index serves as major version, which keeps the tags distinct and the versions high,
  // up to 149.0.0. Matching the wrong pack name would thus beat every version of p.
  auto others = [&](int count) {
    for (int i = 0; i < count; ++i)
      releases.push_back(release("action_packs/other/v" + std::to_string(releases.size()) + ".0.0"));
  };
  // Fills indexes 0 to 94. With p 1.2.0 at 95 and four more, page one holds exactly 100 releases
  // and offers 1.2.0 as a tempting early answer.
  others(95);
  releases.push_back(release("action_packs/p/v1.2.0"));
  others(4);
  // These start page two at index 100. The first seven each break one rule, among them a leading
  // zero in v01.0.0. Of the last two, 1.10.0 must beat 1.9.9, which holds when the parts are
  // compared as numbers but not as text.
  for (json r :
       {release("action_packs/p/v9.0.0", true), release("action_packs/p/v8.0.0", false, true),
        release("action_packs/p2/v7.0.0"), release("plugins/p/v6.0.0"), release("action_packs/p/vnext"),
        release("action_packs/p/v5.0.0-rc.1"), release("action_packs/p/v01.0.0"),
        release("action_packs/p/v1.10.0"), release("action_packs/p/v1.9.9")})
    releases.push_back(r);
  others(41);
  // The same version again, later: the first listed stays.
  releases.push_back(release("action_packs/p/v1.10.0"));
  // 95 + 1 + 4 + 9 + 41 + 1 = 151, so page two holds 51 releases and, not being full, ends the
  // listing.
  ASSERT_EQ(releases.size(), 151u);

  ReleaseServer server(repository(releases));
  ReleaseSandbox sandbox(server);
  ResolvedRelease resolved = found("p", "latest");
  EXPECT_EQ(resolved.catalog.pack, "p");
  EXPECT_EQ(resolved.catalog.requested_version, "latest");
  EXPECT_EQ(resolved.catalog.concrete_version, "1.10.0");
  EXPECT_EQ(resolved.catalog.repository, kRepository);
  ASSERT_EQ(resolved.catalog.checksums.size(), 1u);
  EXPECT_EQ(resolved.catalog.checksums.at("notes.txt"),
            sha256_hex(std::string_view("action_packs/p/v1.10.0")));
  // Finds the index of the first 1.10.0, which is 107; the duplicate is at 150. Both have the same
  // tag and content, so only the index in the asset URL tells them apart.
  std::size_t first = 0;
  for (const json& r : releases) {
    if (r["tag_name"] == "action_packs/p/v1.10.0") break;
    ++first;
  }
  EXPECT_EQ(resolved.assets.at("notes.txt"),
            server.base() + "/assets/" + std::to_string(first) + "/notes.txt");
  // Only the chosen release's checksums are fetched, and no third page is requested.
  EXPECT_EQ(server.paths(),
            (std::vector<std::string>{page_path(1), page_path(2),
                                      "/assets/" + std::to_string(first) + "/checksums.txt"}));
}

TEST(FindRelease, AFullPageCostsOneMoreRequest) {
  json releases = json::array();
  // Exactly 100 releases fill one page, so the lookup cannot tell that the listing is over until
  // page two comes back empty.
  for (int i = 0; i < 100; ++i) releases.push_back(release("plugins/z/v1.0." + std::to_string(i)));
  ReleaseServer server(repository(releases));
  ReleaseSandbox sandbox(server);
  ResolvedRelease resolved = found("z", "latest", kPluginsKind);
  EXPECT_EQ(resolved.catalog.concrete_version, "1.0.99");
  EXPECT_EQ(server.paths(),
            (std::vector<std::string>{page_path(1), page_path(2), "/assets/99/checksums.txt"}));
}

TEST(FindRelease, AnExactVersionIsFetchedByItsTag) {
  ReleaseServer server(repository(
      {release("action_packs/p/v1.2.3+build.7"), release("action_packs/p/v2.0.0-rc.1", false, true)}));
  ReleaseSandbox sandbox(server);
  // The leading v is accepted in a request but dropped from the recorded versions; the tag
  // supplies its own.
  ResolvedRelease built = found("p", "v1.2.3+build.7");
  EXPECT_EQ(built.catalog.requested_version, "1.2.3+build.7");
  EXPECT_EQ(built.catalog.concrete_version, "1.2.3+build.7");
  // A pre-release may be asked for by its version.
  ResolvedRelease candidate = found("p", "2.0.0-rc.1");
  EXPECT_EQ(candidate.catalog.concrete_version, "2.0.0-rc.1");
  // No listing page is requested. The tag is one path segment, so its slashes become %2F and the
  // plus sign %2B.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{
                                "/repos/o/n/releases/tags/action_packs%2Fp%2Fv1.2.3%2Bbuild.7",
                                "/assets/0/checksums.txt",
                                "/repos/o/n/releases/tags/action_packs%2Fp%2Fv2.0.0-rc.1",
                                "/assets/1/checksums.txt",
                            }));
}

TEST(FindRelease, FailuresOfTheLookup) {
  json renamed = release("action_packs/p/v3.1.0");
  json no_manifest = release("action_packs/p/v4.0.0");
  // Makes the server leave out the checksums it otherwise provides for a release.
  no_manifest["checksums"] = false;
  json lost_manifest = release("action_packs/p/v4.1.0");
  // Lists the manifest as an asset but points it at a path that answers 404, so the failure comes
  // from the download, not from a missing entry.
  lost_manifest["assets"].push_back({{"name", "checksums.txt"}, {"url", "{base}/gone"}});
  json bad_manifest = release("action_packs/p/v4.2.0");
  bad_manifest["assets"].push_back({{"name", "checksums.txt"}, {"text", "no-white-space"}});
  // Ends in "v", so that appending a version completes the encoded tag. It serves both the routes
  // and the expected errors.
  const std::string tags = "/repos/o/n/releases/tags/action_packs%2Fp%2Fv";
  // The routes give answers that a correct listing would not: a release tagged 3.1.1 for a request
  // of 3.1.0, an array where one release is due, and an object where a list is due.
  ReleaseServer server(
      repository({release("action_packs/p/v3.0.0", true), no_manifest, lost_manifest, bad_manifest,
                  release("action_packs/q/v1.0.0-rc.1"), release("action_packs/q/v2.0.0", false, true)},
                 {{tags + "3.1.0", {{"body", R"({"tag_name": "action_packs/p/v3.1.1", "assets": []})"}}},
                  {tags + "5.0.0", {{"body", "[]"}}},
                  {"/repos/o/bad/releases?per_page=100&page=1", {{"body", "{}"}}}}));
  ReleaseSandbox sandbox(server);
  const std::string base = server.base();
  struct Case {
    std::string repository;
    std::string name;
    std::string version;
    std::string error;
  };
  // Pack q has a version with a pre-release suffix and a plain version flagged as pre-release;
  // neither counts as stable. Draft 3.0.0 is refused although its tag fits. Where a parser rejects
  // the input, the expected text comes from calling that parser, so its error must arrive
  // unchanged.
  const Case cases[] = {
      {"o/n", "a/b", "latest", "Invalid artifact name component 'a/b'"},
      {"o/n", "p", "1.2", parse_version_spec("1.2").error()},
      {"o/n", "q", "latest", "No stable released version of q"},
      {"o/n", "absent", "latest", "No stable released version of absent"},
      {"o/n", "p", "9.9.9", base + tags + "9.9.9: " + base + tags + "9.9.9: status code 404"},
      {"o/n", "p", "3.0.0", "Release does not match p/3.0.0"},
      {"o/n", "p", "3.1.0", "Release does not match p/3.1.0"},
      {"o/n", "p", "4.0.0", "Release p/4.0.0 has no checksums.txt"},
      {"o/n", "p", "4.1.0", base + "/gone: " + base + "/gone: status code 404"},
      {"o/n", "p", "4.2.0", "Malformed checksum line"},
      {"o/n", "p", "5.0.0", read_release("[]").error()},
      {"o/bad", "p", "latest", read_releases("{}").error()},
  };
  for (const Case& c : cases) {
    // The repository comes from the case, because the malformed listing is served under o/bad.
    auto resolved = find_release(testing::served(c.repository), kActionPacksKind, c.name, c.version);
    ASSERT_FALSE(resolved.has_value()) << c.name << " " << c.version;
    EXPECT_EQ(resolved.error(), c.error);
  }
}

TEST(FindRelease, AListingThatNeverEndsIsCutOff) {
  json releases = json::array();
  for (int i = 0; i < 100; ++i) releases.push_back(release("action_packs/p/v1.0." + std::to_string(i)));
  json config = repository(releases);
  // The page number is ignored, so every page comes back full and none signals the end.
  config["ignore_page"] = true;
  ReleaseServer server(config);
  ReleaseSandbox sandbox(server);
  LookupLimits limits;
  // A limit of 3 keeps the test short. The third full page is the last one requested, and the
  // lookup fails although it has already seen stable versions of p.
  limits.max_release_pages = 3;
  auto resolved = find_release(testing::served(kRepository), kActionPacksKind, "p", "latest", limits);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "Release listing of o/n goes on past 3 pages of 100 releases");
  // No checksums request follows: a listing that was cut off yields no release, not the best one
  // so far.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{page_path(1), page_path(2), page_path(3)}));
}

// Where the root comes from: settings_test.cpp.
TEST(InterfaceUrls, FormedFromTheSource) {
  EXPECT_EQ(release_page_url({"https://api.github.com", "o/n"}, 7),
            "https://api.github.com/repos/o/n/releases?per_page=100&page=7");
  // The root is used as given, so its trailing slash stays and doubles the next one. Both plus
  // signs of the version are encoded.
  EXPECT_EQ(release_tag_url({"http://127.0.0.1:9/api/", "o/n"}, "plugins", "z", "1.0.0+a+b"),
            "http://127.0.0.1:9/api//repos/o/n/releases/tags/plugins%2Fz%2Fv1.0.0%2Ba%2Bb");

  // The settings' repository is validated before it becomes a source.
  Settings settings;
  settings.interface_root = "http://127.0.0.1:9";
  settings.repository = "someone/fork";
  auto source = release_source(settings);
  ASSERT_TRUE(source.has_value()) << source.error();
  // Compares both fields at once, showing that root and repository pass from the settings
  // unchanged.
  EXPECT_EQ(std::tie(source->interface_root, source->repository),
            std::make_tuple(std::string("http://127.0.0.1:9"), std::string("someone/fork")));
  settings.repository = "";
  EXPECT_EQ(release_source(settings).error(), "Repository must be owner/name");
}

}  // namespace
}  // namespace kestrix
