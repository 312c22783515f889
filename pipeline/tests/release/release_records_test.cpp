/*
 * Checks how JSON text about releases becomes typed records, and how bad input is refused with an
 * exact message and position. Each reader gives either a value or an error string, so the tests
 * first assert which of the two came back and then look inside it. Small literals pin the accepted
 * shapes and the wording of refusals. A larger test builds answers of about 100 MB in child
 * processes whose address space is capped, so a reader that stores too much shows up as a wrong
 * outcome. The last test covers the owner/name form of a repository.
 */
#include "release_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

// Both spellings of a record are mixed on one page: an object with named members, and an array
// whose items are taken by position (tag name, draft, prerelease, assets). The first release also
// carries members that no record keeps, such as "id" and "author", and the second leaves out both
// flags, which then read as false.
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

  // Whitespace on either side of the value is accepted; a second value after it is not, as the
  // refusals below show.
  auto empty = read_releases(" [] \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ReleaseRecords, ReadMetadata) {
  auto metadata =
      read_metadata(R"({"plugins": [{"name": "opencv", "version": "^4.8"}], "description": "x"})");
  ASSERT_TRUE(metadata.has_value()) << metadata.error();
  EXPECT_EQ(metadata->plugins, (std::vector<Requirement>{{"opencv", "^4.8"}}));
  // An empty list is a valid answer, whereas leaving "plugins" out altogether is refused in the
  // next test.
  auto none = read_metadata(R"({"plugins": []})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->plugins.empty());
  // From the outside in: the first array is the metadata record, its single item is the plugin
  // list, and that list's single item is a requirement given as name and version.
  auto array_form = read_metadata(R"([[["zlib", "1"]]])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->plugins, (std::vector<Requirement>{{"zlib", "1"}}));
}

TEST(ReleaseRecords, RefusalsAreTheReadersMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The columns count from 1 and follow the kind of refusal. A wrong type points at the first
  // character of the value, a missing field at the closing brace of its object, a wrong length at
  // the closing bracket, and a duplicate at the last character of the repeated key. In
  // `[{"tag_name": "t"}]` the brace that ends the object is character 18, hence column 18 for the
  // missing `assets`. Empty input gives column 0.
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
  // The same position rules hold here: the second "plugins" key spans columns 17 to 25, so the
  // duplicate is reported at 25.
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
  // The single-release reader must also consume the whole text: the first object ends at column
  // 31, and the extra brace stands at 33.
  auto single = read_release(R"({"tag_name": "t", "assets": []} {})");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "trailing characters at line 1 column 33");
}

// An answer of 100 MB is read within 400 MB of memory, itself included, however it is made up:
// members no record names (here nested small values, which a tree of every value would store at
// tens of bytes per byte) are stepped over, what a record keeps costs about what it holds, and a
// long list of items that are no records (two bytes each, where a record takes tens) has no room
// made for it before its first item is refused.
TEST(ReleaseRecords, AHundredMegabyteAnswerIsReadWithin400MB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  constexpr std::size_t kAnswerBytes = 100'000'000;
  constexpr std::uint64_t kPeakBytes = 400'000'000;
  // `head`, `unit` repeated to about kAnswerBytes, `last` and `tail`; units end in a comma.
  auto answer = [](std::string_view head, std::string_view unit, std::string_view last,
                   std::string_view tail) {
    std::string text;
    // The loop below stops before the text reaches kAnswerBytes, so this reservation covers
    // everything appended. Without it the string would regrow, holding the old and the new buffer
    // at once and using up part of the allowance meant for the reader.
    text.reserve(kAnswerBytes + head.size() + last.size() + tail.size());
    text += head;
    while (text.size() + unit.size() < kAnswerBytes) text += unit;
    text += last;
    text += tail;
    return text;
  };
  // Eight values in 27 bytes, counting the arrays and the object. The trailing comma means that a
  // caller has to close the list with one more item, which is why `last` starts with a 0 in the
  // cases that use it.
  constexpr std::string_view kFiller = R"([0,{},[null,true,"x",1.5]],)";
  // Turns either outcome into one string, so that a child can hand it back and a single comparison
  // covers both counts and refusals.
  auto count_or_error = [](const auto& result, auto count) {
    return result ? std::to_string(count(*result)) : result.error();
  };
  struct Case {
    std::string name;
    // Called in the child after the limit is set, so the memory for building the answer counts
    // towards the limit as well.
    std::function<std::string()> read;
    std::string expected;
  };
  const Case cases[] = {
      {"a page of releases, each with 1 MB of reactions",
       [&] {
         std::string release = R"({"tag_name":"action_packs/p/v1.0.0","assets":[],"reactions":[)";
         while (release.size() < kAnswerBytes / 100) release += kFiller;
         release += "0]},";
         // Each release is slightly over 1,000,000 bytes, so 99 copies fit below kAnswerBytes. The
         // last one is added without its comma, which makes 100.
         std::string page = answer("[", release, release.substr(0, release.size() - 1), "]");
         return count_or_error(read_releases(page), [](const auto& list) { return list.size(); });
       },
       "100"},
      {"a release with an uploader of 100 MB",
       [&] {
         // The big member stands between the tag name and the assets, so the reader has to step
         // over it correctly to find the asset behind it.
         return count_or_error(read_release(answer(R"({"tag_name":"t","uploader":{"log":[)", kFiller, "0]},",
                                                   R"("assets":[{"name":"a","browser_download_url":"u"}]})")),
                               [](const Release& release) { return release.assets.size(); });
       },
       "1"},
      {"a release of 2.5 million assets, 97 MB",
       [&] {
         constexpr std::string_view kAsset = R"({"name":"","browser_download_url":""})";
         std::string release = R"({"tag_name":"t","assets":[)";
         release.reserve(2'500'000 * (kAsset.size() + 1) + 2);
         for (int i = 0; i < 2'500'000; ++i) (release += kAsset) += ',';
         // Overwrites the comma after the final asset, since JSON allows none before a closing
         // bracket.
         release.back() = ']';
         release += '}';
         return count_or_error(read_release(release), [](const Release& r) { return r.assets.size(); });
       },
       "2500000"},
      {"metadata with 100 MB of notes",
       [&] {
         return count_or_error(read_metadata(answer(R"({"notes":[)", kFiller, "0],",
                                                    R"("plugins":[{"name":"zlib","version":"^1"}]})")),
                               [](const Metadata& metadata) { return metadata.plugins.size(); });
       },
       "1"},
      {"a catalog with 100 MB of notes",
       [&] {
         // The catalog parser is held to the same bound, with the members it needs placed after
         // the notes.
         return count_or_error(
             parse_catalog(answer(R"({"notes":[)", kFiller, "0],",
                                  R"("pack":"p","requested_version":"1.0.0","concrete_version":"1.0.0",)"
                                  R"("repository":"o/n","checksums":{"a":"b"}})")),
             [](const ReleaseCatalog& catalog) { return catalog.checksums.size(); });
       },
       "1"},
      {"a tag answer whose assets are 100 MB of tiny items",
       [&] {
         // Nearly 50 million items of two bytes each. The text before them is 26 characters long,
         // so the refusal at column 27 shows that the very first item ended the reading.
         return count_or_error(read_release(answer(R"({"tag_name":"t","assets":[)", "0,", "0", "]}")),
                               [](const Release& release) { return release.assets.size(); });
       },
       "invalid type: integer `0`, expected struct Asset at line 1 column 27"},
      {"a page of 100 MB of tiny items",
       [&] {
         return count_or_error(read_releases(answer("[", "0,", "0", "]")),
                               [](const auto& list) { return list.size(); });
       },
       "invalid type: integer `0`, expected struct Release at line 1 column 2"},
      {"metadata whose plugins are 100 MB of tiny items",
       [&] {
         return count_or_error(read_metadata(answer(R"({"plugins":[)", "0,", "0", "]}")),
                               [](const Metadata& metadata) { return metadata.plugins.size(); });
       },
       "invalid type: integer `0`, expected struct Requirement at line 1 column 13"},
      {"a receipt with 100 MB of notes",
       [&] {
         return count_or_error(parse_action_receipt(answer(
                                   R"({"notes":[)", kFiller, "0],",
                                   R"("plugins":[["zlib","^1"]],"pack":"p","version":"1.0.0","action":"a",)"
                                   R"("platform":"linux-x86_64","concrete_version":"1.0.0",)"
                                   R"("repository":"o/n","sha256":""})")),
                               [](const ArtifactReceipt& receipt) { return receipt.plugins.size(); });
       },
       "1"},
  };
  for (const Case& c : cases) {
    // An ordinary process cannot raise a hard limit again once it is lowered, so each case gets
    // its own child and the test process keeps its own limits.
    auto outcome = testing::answer_in_child(
        [&] {
          struct rlimit memory {};
          // RLIMIT_AS counts all mapped address space, including what the child already has at the
          // start, so that is added to the allowance. With a VmSize of 50,000 KiB the limit would
          // be 51,200,000 + 400,000,000 = 451,200,000 bytes.
          memory.rlim_cur = memory.rlim_max = testing::process_status_kib("VmSize") * 1024 + kPeakBytes;
          // This text equals none of the expected outcomes, so a case fails when the limit could
          // not be set instead of passing without one.
          if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("no limit");
          return c.read();
        },
        std::chrono::seconds(300));
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

TEST(Repository, IsOwnerSlashName) {
  // The accepted text comes back unchanged, upper-case letters included.
  EXPECT_EQ(validate_repository("a/b").value(), "a/b");
  EXPECT_EQ(validate_repository("Vennoak/Kestrix").value(), "Vennoak/Kestrix");
  struct Case {
    std::string text;
    std::string error;
  };
  // The number of slashes decides first: empty text has none and gets the general message, while
  // "/b" has one and is refused for its empty first component. With exactly one slash, the message
  // quotes the component at fault.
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
