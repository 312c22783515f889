#include "kestrix/pipeline/release/release_records.hpp"

#include <gtest/gtest.h>

#include "kestrix/pipeline/release/interface.hpp"

namespace kestrix {
namespace {

TEST(ReleaseRecords, ReadAPageOfReleases) {
  auto page = read_releases(R"([
  {"url": "https://example", "id": 7, "tag_name": "action_packs/imaging/v1.2.0", "draft": false,
   "prerelease": true, "author": {"login": "x"},
   "assets": [{"name": "checksums.txt", "size": 3, "browser_download_url": "https://dl/1"},
              ["resize_SPEC.md", "https://dl/2"]]},
  {"tag_name": "plugins/opencv/v4.8.0", "assets": []},
  ["plugins/zlib/v1.0.0", true, false, []]
])");
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0], (Release{"action_packs/imaging/v1.2.0",
                                 false,
                                 true,
                                 {{"checksums.txt", "https://dl/1"}, {"resize_SPEC.md", "https://dl/2"}}}));
  EXPECT_EQ((*page)[1], (Release{"plugins/opencv/v4.8.0", false, false, {}}));
  EXPECT_EQ((*page)[2], (Release{"plugins/zlib/v1.0.0", true, false, {}}));

  auto empty = read_releases(" [] \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ReleaseRecords, ReadMetadata) {
  auto metadata =
      read_metadata(R"({"plugins": [{"name": "opencv", "version": "^4.8"}], "description": "x"})");
  ASSERT_TRUE(metadata.has_value()) << metadata.error();
  EXPECT_EQ(metadata->plugins, (std::vector<Requirement>{{"opencv", "^4.8"}}));
  auto none = read_metadata(R"({"plugins": []})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->plugins.empty());
  auto array_form = read_metadata(R"([[["zlib", "1"]]])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->plugins, (std::vector<Requirement>{{"zlib", "1"}}));
}

TEST(ReleaseRecords, RefusalsAreTheReadersMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case releases[] = {
      {"[] []", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"tag_name": "t"}])", "missing field `assets` at line 1 column 18"},
      {R"([{"assets": []}])", "missing field `tag_name` at line 1 column 15"},
      {R"([{"tag_name": "t", "assets": [], "draft": "no"}])",
       "invalid type: string \"no\", expected a boolean at line 1 column 43"},
      {R"([{"tag_name": "t", "draft": null, "assets": []}])",
       "invalid type: null, expected a boolean at line 1 column 29"},
      {R"([{"tag_name": "t", "assets": {}}])", "invalid type: map, expected a sequence at line 1 column 30"},
      {R"([{"tag_name": "t", "tag_name": "u", "assets": []}])",
       "duplicate field `tag_name` at line 1 column 29"},
      {R"([{"tag_name": "t", "assets": [{"name": "a", "browser_download_url": null}]}])",
       "invalid type: null, expected a string at line 1 column 69"},
      {R"([{"tag_name": "t", "assets": [{"name": "a"}]}])",
       "missing field `browser_download_url` at line 1 column 43"},
      {R"([["t", false]])", "invalid length 2, expected struct Release with 4 elements at line 1 column 13"},
      {R"([{"tag_name": "t", "assets": []}, 5])",
       "invalid type: integer `5`, expected struct Release at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : releases) {
    auto result = read_releases(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
  const Case metadata[] = {
      {"{}", "missing field `plugins` at line 1 column 2"},
      {R"({"plugins": [], "plugins": []})", "duplicate field `plugins` at line 1 column 25"},
      {R"({"plugins": [{"name": "x"}]})", "missing field `version` at line 1 column 26"},
      {R"(null)", "invalid type: null, expected struct Metadata at line 1 column 1"},
  };
  for (const auto& c : metadata) {
    auto result = read_metadata(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
  auto single = read_release(R"({"tag_name": "t", "assets": []} {})");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "trailing characters at line 1 column 33");
}

TEST(Repository, IsOwnerSlashName) {
  EXPECT_EQ(validate_repository("a/b").value(), "a/b");
  EXPECT_EQ(validate_repository("Vennoak/Kestrix").value(), "Vennoak/Kestrix");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a", "Repository must be owner/name"},
      {"a/b/c", "Repository must be owner/name"},
      {"", "Repository must be owner/name"},
      {"/b", "Invalid artifact name component ''"},
      {"a/", "Invalid artifact name component ''"},
      {"./b", "Invalid artifact name component '.'"},
      {"a/..", "Invalid artifact name component '..'"},
      {"my org/b", "Invalid artifact name component 'my org'"},
  };
  for (const auto& c : cases) {
    auto result = validate_repository(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kestrix
