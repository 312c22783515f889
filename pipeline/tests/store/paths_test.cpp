/*
 * Pins the names and locations derived from an identity by comparing them with literal strings. An
 * identity gives a binary path, and the receipt and documentation paths are that path with an
 * ending appended. The second test goes the other way and recovers action names from the asset
 * names in a checksum map.
 */
#include "kestrix/pipeline/store/paths.hpp"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(CachePaths, DeriveFromTheIdentityAsGiven) {
  const std::filesystem::path root = "/cache/root";
  const ArtifactIdentity latest = canonical_identity("imaging", "latest", "resize", "windows-x86_64").value();
  std::filesystem::path binary = artifact_path(root, latest);
  EXPECT_EQ(binary, "/cache/root/imaging/resize_action-latest-windows-x86_64.dll");
  EXPECT_EQ(receipt_path(binary), "/cache/root/imaging/resize_action-latest-windows-x86_64.dll.json");
  EXPECT_EQ(documentation_path(binary),
            "/cache/root/imaging/resize_action-latest-windows-x86_64.dll.SPEC.md");
  const ArtifactIdentity concrete =
      canonical_identity("imaging", "1.2.0", "resize", "windows-x86_64").value();
  EXPECT_EQ(artifact_asset_name(concrete), "resize_action-1.2.0-windows-x86_64.dll");

  struct Case {
    std::string_view platform, name;
  };
  // The platform text picks the extension by an exact, case-sensitive form: darwin-arm64 gives
  // .dylib, while a bare darwin, Windows-x86_64 with a capital and win all fall back to .so.
  const Case cases[] = {
      {"linux-x86_64", "resize_action-1.2.0-linux-x86_64.so"},
      {"darwin-arm64", "resize_action-1.2.0-darwin-arm64.dylib"},
      {"darwin", "resize_action-1.2.0-darwin.so"},
      {"Windows-x86_64", "resize_action-1.2.0-Windows-x86_64.so"},
      {"win", "resize_action-1.2.0-win.so"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifact_asset_name(canonical_identity("imaging", "1.2.0", "resize", c.platform).value()),
              c.name);
  }

  // No platform is passed here, so plugin_identity itself supplies the linux-x86_64 seen in the
  // expected names.
  const PluginIdentity plugin = plugin_identity("opencv", "4.8.0").value();
  EXPECT_EQ(plugin_asset_name(plugin), "opencv_plugin-4.8.0-linux-x86_64.so");
  EXPECT_EQ(plugin_path("plugins", plugin), "plugins/opencv/opencv_plugin-4.8.0-linux-x86_64.so");
  EXPECT_EQ(receipt_path(plugin_path("plugins", plugin)),
            "plugins/opencv/opencv_plugin-4.8.0-linux-x86_64.so.json");
  EXPECT_EQ(catalog_path(root, "imaging", "latest"), "/cache/root/imaging/.catalogs/latest.json");
  EXPECT_EQ(catalog_path(root, "imaging", "1.2.0"), "/cache/root/imaging/.catalogs/1.2.0.json");
}

TEST(CachePaths, CatalogActionsKeepOnlyThisReleasesBinaries) {
  const std::map<std::string, std::string> checksums = {
      {"resize_action-1.2.0-windows-x86_64.dll", "1"},
      {"resize_SPEC.md", "2"},
      {"resize_METADATA.json", "3"},
      {"crop_action-1.2.0-windows-x86_64.dll", "4"},
      {"blur_action-1.1.0-windows-x86_64.dll", "5"},
      {"crop_action-1.2.0-linux-x86_64.so", "6"},
      {"_action-1.2.0-windows-x86_64.dll", "7"},
  };
  // The empty name comes from _action-1.2.0-windows-x86_64.dll, where nothing precedes _action,
  // and it is kept. The blur entry drops out for its version 1.1.0, and the linux crop entry for
  // its platform and extension.
  EXPECT_EQ(catalog_actions("1.2.0", checksums, "windows-x86_64"),
            (std::vector<std::string>{"", "crop", "resize"}));
  EXPECT_EQ(catalog_actions("1.2.0", checksums, "linux-x86_64"), (std::vector<std::string>{"crop"}));
  EXPECT_TRUE(catalog_actions("1.3.0", checksums, "windows-x86_64").empty());
  EXPECT_EQ(strip_suffix_names(checksums, ".md"), (std::vector<std::string>{"resize_SPEC"}));
}

}  // namespace
}  // namespace kestrix
