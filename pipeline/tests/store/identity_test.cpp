/*
 * Fixes which names and versions may identify an artifact or a plugin, and how identities are
 * displayed and ordered. Requests pass through name checks and parse_version_spec inside
 * canonical_identity and plugin_identity, which return either a normalised identity or an error
 * text. The tests start with the single checks, go on to the order in which the makers apply them,
 * and end with the types' construction rules and sorting. Error texts matter here, because they
 * quote the refused input with control characters escaped.
 */
#include "kestrix/pipeline/store/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrix/support/platform.hpp"

namespace kestrix {
namespace {

TEST(NameComponent, AcceptsOnlySafeFileNames) {
  // Only "." and ".." are special to the file system; three or more dots make an ordinary file
  // name and pass.
  for (std::string_view good : {"a", "imaging", "A-Z_a.z+0", "...", "....", "x86_64", "1"}) {
    EXPECT_TRUE(is_name_component(good)) << good;
    EXPECT_TRUE(check_name_component(good).has_value()) << good;
  }
  // The explicit length 3 keeps the embedded NUL. Without it the view would end at "a", which is a
  // good name. The list's type is written out because the literals and the string_view have no
  // common type to deduce.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", ".", "..", "a/b", "a\\b", "a b", "a:b", "caf\xc3\xa9",
                                               std::string_view("a\0b", 3), "a*", "~"}) {
    EXPECT_FALSE(is_name_component(bad)) << bad;
  }
  EXPECT_EQ(check_name_component("a/b").error(), "Invalid artifact name component 'a/b'");
  EXPECT_EQ(check_name_component("").error(), "Invalid artifact name component ''");
  // A name from a release or a receipt steers no terminal: its control characters are escapes.
  EXPECT_EQ(check_name_component("\x1b]0;t\x07\x1b[2J").error(),
            R"(Invalid artifact name component '\u{1b}]0;t\u{7}\u{1b}[2J')");
}

// Packs and plugins name folders of a cache root, and listing and cleaning pass over the folders
// whose name begins with "." (".locks", ".objects"): such a name is refused where an identity is
// made, so nothing is ever installed where it could not be listed or cleaned.
TEST(NameComponent, PackAndPluginNamesNeverBeginWithADot) {
  // is_name_component accepts these names, so the refusals below come from the stricter
  // check_folder_name rule, which reports them with the same text.
  for (std::string_view dotted : {".objects", ".locks", ".catalogs", "...", ".x"}) {
    const std::string error = "Invalid artifact name component '" + std::string(dotted) + "'";
    EXPECT_TRUE(is_name_component(dotted)) << dotted;
    EXPECT_EQ(check_folder_name(dotted).error(), error);
    EXPECT_EQ(canonical_identity(dotted, "1.0.0", "x", "linux-x86_64").error(), error);
    EXPECT_EQ(plugin_identity(dotted, "latest").error(), error);
  }
  // Action and platform names are file-name parts inside a pack's folder: a leading dot is harmless.
  EXPECT_TRUE(canonical_identity("p", "1.0.0", ".x", "linux-x86_64").has_value());
  EXPECT_TRUE(check_folder_name("a.b").has_value());
  EXPECT_EQ(check_folder_name("..").error(), "Invalid artifact name component '..'");
}

TEST(VersionSpec, NormalisesRequests) {
  struct Case {
    std::string_view input;
    std::string_view result;
  };
  // A leading v is dropped, while pre-release and build parts are kept as given.
  const Case accepted[] = {
      {"latest", "latest"},
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"v1.2.3-rc.1", "1.2.3-rc.1"},
      {"1.2.3+build.7", "1.2.3+build.7"},
      {"1.2.3-alpha", "1.2.3-alpha"},
  };
  for (const auto& c : accepted) {
    auto spec = parse_version_spec(c.input);
    ASSERT_TRUE(spec.has_value()) << c.input << ": " << spec.error();
    EXPECT_EQ(*spec, c.result);
  }
  // The message quotes the text after one leading "v" was removed.
  const Case refused[] = {
      {"Latest", "'Latest'"},
      {" latest", "' latest'"},
      {"vlatest", "'latest'"},
      {"vv1.2.3", "'v1.2.3'"},
      {"", "''"},
      {"v", "''"},
      {"1.2", "'1.2'"},
      {"1.2.x", "'1.2.x'"},
      {"^1.2.3", "'^1.2.3'"},
      {"V1.2.3", "'V1.2.3'"},
      {"1.0\x1b[2J", R"('1.0\u{1b}[2J')"},
  };
  // The quoted text shows the order of work: the input is compared with "latest" first, and only
  // then is one v removed. So "vlatest" is refused although the message quotes 'latest', and
  // "vv1.2.3" still has a v left to fail on.
  for (const auto& c : refused) {
    auto spec = parse_version_spec(c.input);
    ASSERT_FALSE(spec.has_value()) << c.input;
    EXPECT_TRUE(spec.error().starts_with(std::string("Expected an exact semantic version or latest, got ") +
                                         std::string(c.result) + ": "))
        << spec.error();
    // The message must go on after the colon with a reason. The bound is the length with empty
    // quotes, which matters for "" and "v", where nothing is quoted.
    EXPECT_GT(spec.error().size(),
              std::string_view("Expected an exact semantic version or latest, got '': ").size());
  }
}

TEST(CanonicalIdentity, ChecksComponentsInOrderThenTheVersion) {
  auto identity = canonical_identity("imaging", "v1.2.0", "resize", "windows-x86_64");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->fields(), (ArtifactIdentityFields{"imaging", "1.2.0", "resize", "windows-x86_64"}));
  EXPECT_EQ(format_artifact_identity(*identity), "imaging/1.2.0/resize (windows-x86_64)");

  struct Case {
    std::string_view pack, version, action, platform, error;
  };
  // Rows with two bad parts show which is reported first: the pack before the version, the pack
  // before the action, and the action before the platform. The version is looked at once the names
  // have passed.
  const Case refused[] = {
      {"a/b", "bad", "resize", "linux-x86_64", "Invalid artifact name component 'a/b'"},
      {"..", "1.0.0", "a b", "linux-x86_64", "Invalid artifact name component '..'"},
      {"imaging", "1.0.0", "a b", "", "Invalid artifact name component 'a b'"},
      {"imaging", "1.0.0", "resize", "", "Invalid artifact name component ''"},
      {"caf\xc3\xa9", "1.0.0", "resize", "linux", "Invalid artifact name component 'caf\xc3\xa9'"},
  };
  for (const auto& c : refused) {
    auto result = canonical_identity(c.pack, c.version, c.action, c.platform);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  auto bad_version = canonical_identity("imaging", "1.2", "resize", "linux-x86_64");
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_TRUE(bad_version.error().starts_with("Expected an exact semantic version or latest, got '1.2': "));
}

TEST(PluginIdentity, AlwaysCarriesThisBuildsPlatform) {
  auto identity = plugin_identity("opencv", "v4.8.0");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->fields(), (PluginIdentityFields{"opencv", "4.8.0", std::string(kPlatform)}));
  // Written as a literal beside kPlatform, so this test passes only in a build for linux-x86_64.
  EXPECT_EQ(identity->platform(), "linux-x86_64");
  EXPECT_EQ(format_plugin_identity(*identity), "opencv/4.8.0 (linux-x86_64)");
  EXPECT_EQ(plugin_identity("open cv", "latest").error(), "Invalid artifact name component 'open cv'");
  EXPECT_FALSE(plugin_identity("opencv", "4.8").has_value());
}

// An identity exists only through its maker, so no layer after it meets an invalid or
// non-canonical one: what verification and loading once refused is refused (or normalised) here.
TEST(Identities, OnlyTheirMakersBuildThem) {
  // Checked at compile time: giving either type a public constructor for these arguments stops the
  // build here, before a test runs.
  static_assert(!std::is_default_constructible_v<ArtifactIdentity>);
  static_assert(!std::is_constructible_v<ArtifactIdentity, ArtifactIdentityFields>);
  static_assert(
      !std::is_constructible_v<ArtifactIdentity, std::string, std::string, std::string, std::string>);
  static_assert(!std::is_default_constructible_v<PluginIdentity>);
  static_assert(!std::is_constructible_v<PluginIdentity, PluginIdentityFields>);
  static_assert(!std::is_constructible_v<PluginIdentity, std::string, std::string, std::string>);

  EXPECT_EQ(canonical_identity("imaging", "latest", "re size", "linux-x86_64").error(),
            "Invalid artifact name component 're size'");
  EXPECT_EQ(canonical_identity("imaging", "v1.4.0", "resize", "linux-x86_64")->version(), "1.4.0");
  EXPECT_EQ(plugin_identity("open cv", "latest").error(), "Invalid artifact name component 'open cv'");
  EXPECT_EQ(
      plugin_identity("opencv", "4.8").error(),
      "Expected an exact semantic version or latest, got '4.8': unexpected end of input after minor version "
      "number");
  EXPECT_EQ(plugin_identity("opencv", "v4.8.0")->version(), "4.8.0");
}

TEST(IdentityOrder, IsTheByteOrderOfDisplayTexts) {
  // value() throws if the identity is refused, so a bad sample cannot slip into the list
  // unnoticed.
  auto id = [](std::string_view pack, std::string_view version) {
    return canonical_identity(pack, version, "x", "p").value();
  };
  // Sorting field by field would give another order. "a-b/" comes before "a/" because "-" (0x2d)
  // is below "/" (0x2f), 1.10.0 comes before 1.9.0 because "1" is below "9", and capital B
  // precedes both small letters. Versions are therefore not in release order, and callers must not
  // take the last one as the newest.
  std::vector<ArtifactIdentity> list = {id("a", "1.0.0"), id("a-b", "1.0.0"), id("b", "1.9.0"),
                                        id("b", "1.10.0"), id("B", "9.0.0")};
  std::sort(list.begin(), list.end(), identity_less);
  std::vector<std::string> shown;
  for (const auto& identity : list) shown.push_back(format_artifact_identity(identity));
  EXPECT_EQ(shown, (std::vector<std::string>{"B/9.0.0/x (p)", "a-b/1.0.0/x (p)", "a/1.0.0/x (p)",
                                             "b/1.10.0/x (p)", "b/1.9.0/x (p)"}));
  ArtifactIdentity same = id("a", "1.0.0");
  // std::sort requires a strict order, in which no element is less than itself; a less-or-equal
  // comparison would make the sort undefined.
  EXPECT_FALSE(identity_less(same, same));
}

}  // namespace
}  // namespace kestrix
