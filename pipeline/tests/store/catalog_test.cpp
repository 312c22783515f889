/*
 * Pins down how release catalogs become JSON, are stored under a cache root, and are read back and
 * checked. Tests build a ReleaseCatalog, hand it to catalog_json or write_catalog, and compare the
 * outcome with golden files, the JSON library's own output or what read_catalog returns. Many
 * refusals are compared by their full error text, so a reworded message or a shifted column fails
 * a test. Tests that touch the disk work in their own TempDir.
 */
#include "kestrix/pipeline/store/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using testing::kSha256OfAbc;
using testing::kSha256OfEmpty;
using testing::read_text;
using testing::temp_files_in;
using testing::TempDir;
using testing::write_text;

const std::filesystem::path kGolden = KESTRIX_GOLDEN_DIR;

// The checksums land in a map, so the order listed here is lost: catalogs come out in byte order
// of the file names, crop_action first, then resize_METADATA.json, resize_SPEC.md and
// resize_action, as capitals sort before small letters. A change here needs the same change in the
// golden catalog.json.
ReleaseCatalog imaging_catalog() {
  return ReleaseCatalog{"imaging",
                        "1.2.0",
                        "1.2.0",
                        "Vennoak/Kestrix",
                        {{"resize_action-1.2.0-linux-x86_64.so", kSha256OfEmpty},
                         {"resize_SPEC.md", kSha256OfEmpty},
                         {"resize_METADATA.json", kSha256OfEmpty},
                         {"crop_action-1.2.0-linux-x86_64.so", kSha256OfAbc}}};
}

TEST(CatalogJson, IsWrittenByteExactAndReadBack) {
  EXPECT_EQ(catalog_json(imaging_catalog()), read_text(kGolden / "catalog.json"));
  ReleaseCatalog empty{"opencv", "4.8.0", "4.8.0", "Vennoak/Kestrix", {}};
  EXPECT_EQ(catalog_json(empty), read_text(kGolden / "catalog_empty.json"));

  TempDir dir;
  ASSERT_TRUE(write_catalog(imaging_catalog(), dir.path()).has_value());
  // Spelled out instead of taken from catalog_path, so that the layout on disk is itself under
  // test.
  std::filesystem::path file = dir.path() / "imaging" / ".catalogs" / "1.2.0.json";
  EXPECT_EQ(read_text(file), read_text(kGolden / "catalog.json"));
  auto read_back = read_catalog(dir.path(), "imaging", "1.2.0");
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(*read_back, imaging_catalog());
  // Four files yield two names: resize appears once although three files carry its prefix, and the
  // names come back sorted.
  EXPECT_EQ(catalog_actions(*read_back, "linux-x86_64"), (std::vector<std::string>{"crop", "resize"}));
  EXPECT_TRUE(temp_files_in(file.parent_path()).empty());

  ASSERT_TRUE(write_catalog(empty, dir.path()).has_value());
  auto empty_back = read_catalog(dir.path(), "opencv", "v4.8.0");
  ASSERT_TRUE(empty_back.has_value()) << empty_back.error();
  EXPECT_TRUE(catalog_actions(*empty_back, "linux-x86_64").empty());
}

// Texts that need escaping come out as the JSON writer, which writes the receipts, writes them.
TEST(CatalogJson, TextsAreEscapedAsTheJsonWriterEscapesThem) {
  // These versions are not semantic versions, which write_catalog refuses, so the test calls
  // catalog_json directly; it formats without validating. The repository ends in bytes that are
  // not UTF-8.
  const ReleaseCatalog odd{"p\"q\\r",
                           "1.0.0\n",
                           "\x01\x1f\x7f",
                           "caf\xc3\xa9/\xff\xfe",
                           {{"a\tb", "\xe2\x80\xa8"}, {"\b\f\r", ""}, {"plain", kSha256OfAbc}}};
  // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys and put
  // checksums first. The files go in as the map yields them.
  nlohmann::ordered_json checksums = nlohmann::ordered_json::object();
  for (const auto& [name, digest] : odd.checksums) checksums[name] = digest;
  const nlohmann::ordered_json expected = {{"pack", odd.pack},
                                           {"requested_version", odd.requested_version},
                                           {"concrete_version", odd.concrete_version},
                                           {"repository", odd.repository},
                                           {"checksums", checksums}};
  // Valid non-ASCII text stays unescaped and invalid bytes become U+FFFD. The default strict
  // handler would throw on the repository's last two bytes.
  EXPECT_EQ(catalog_json(odd),
            expected.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TEST(CatalogJson, ReaderTakesTheArrayFormExtrasAndRepeatedFileNames) {
  auto from_array = parse_catalog(R"(["p", "1.0.0", "1.0.0", "o/r", {"a": "1"}])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, (ReleaseCatalog{"p", "1.0.0", "1.0.0", "o/r", {{"a", "1"}}}));

  // Unknown fields are skipped and known ones may come in any order. A file name repeated inside
  // checksums is no error: the later value wins, so "a" ends as "2". A repeated top-level field is
  // refused, as the table below shows.
  auto extras = parse_catalog(
      R"({"note": [1], "checksums": {"a": "1", "a": "2"}, "repository": "o/r", "concrete_version": "1.0.0", "requested_version": "1.0.0", "pack": "p"})");
  ASSERT_TRUE(extras.has_value()) << extras.error();
  EXPECT_EQ(extras->checksums, (std::map<std::string, std::string>{{"a", "2"}}));

  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and mark where reading stopped. A missing field is noticed at the closing
  // brace, character 13 of the first text; a duplicate at the end of the second key, character 20;
  // a wrong type at the value itself, such as the integer at 21. With several fields missing, the
  // first in the array form's order is named.
  const Case cases[] = {
      {R"({"pack": "p"})", "missing field `requested_version` at line 1 column 13"},
      {R"({"pack": "p", "requested_version": "1", "concrete_version": "1", "repository": "r"})",
       "missing field `checksums` at line 1 column 83"},
      {R"({"pack": "p", "pack": "p"})", "duplicate field `pack` at line 1 column 20"},
      {R"({"checksums": {"a": 1}})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"checksums": ["a"]})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"(["p", "1.0.0", "1.0.0", "o/r"])",
       "invalid length 4, expected struct ReleaseCatalog with 5 elements at line 1 column 30"},
      {R"(true)", "invalid type: boolean `true`, expected struct ReleaseCatalog at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto result = parse_catalog(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// A catalog requested as latest produces two files: one under latest, and one under 1.2.0 whose
// requested_version is changed to 1.2.0 as well. That is why the second equals the golden file
// byte for byte.
TEST(WriteCatalog, LatestIsAccompaniedByItsConcreteCatalog) {
  TempDir dir;
  ReleaseCatalog latest = imaging_catalog();
  latest.requested_version = "latest";
  ASSERT_TRUE(write_catalog(latest, dir.path()).has_value());
  EXPECT_EQ(read_text(catalog_path(dir.path(), "imaging", "1.2.0")), read_text(kGolden / "catalog.json"));
  auto latest_back = read_catalog(dir.path(), "imaging", "latest");
  ASSERT_TRUE(latest_back.has_value()) << latest_back.error();
  EXPECT_EQ(*latest_back, latest);
  auto concrete_back = read_catalog(dir.path(), "imaging", "1.2.0");
  ASSERT_TRUE(concrete_back.has_value()) << concrete_back.error();
  EXPECT_EQ(*concrete_back, imaging_catalog());
}

// A catalog is written in one pass over its checksums: 300,000 files fit well inside a CPU-time
// limit that a search of the written names for every new one (minutes of work) would exceed.
TEST(WriteCatalog, ALargeCatalogIsWrittenInOnePass) {
  TempDir dir;
  ReleaseCatalog large{"large", "1.0.0", "1.0.0", "Vennoak/Kestrix", {}};
  // Counting from 1,000,000 keeps the numbers seven digits long, so byte order matches numeric
  // order and each new name belongs at the map's end. The end() hint is then right and insertion
  // takes amortised constant time.
  for (int i = 0; i < 300'000; ++i) {
    std::string name = "tool" + std::to_string(1'000'000 + i) + "_action-1.0.0-linux-x86_64.so";
    large.checksums.emplace_hint(large.checksums.end(), std::move(name), kSha256OfAbc);
  }
  // The limits are set in a child because an ordinary process cannot raise a hard limit again, so
  // the tests that follow would be bound by it too.
  auto written = testing::answer_in_child(
      [&]() -> std::string {
        struct rlimit cpu {};
        // 20 seconds of CPU time. Going over ends the child by a signal, so the expected answer
        // "written" never arrives.
        cpu.rlim_cur = cpu.rlim_max = 20;
        struct rlimit no_core {};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) return "no limit";
        auto result = write_catalog(large, dir.path());
        return result ? "written" : result.error();
      },
      std::chrono::seconds(300));
  EXPECT_EQ(written, "written");
  auto read_back = read_catalog(dir.path(), "large", "1.0.0");
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(*read_back, large);
}

TEST(WriteCatalog, RefusesBeforeWritingAnything) {
  TempDir dir;
  struct Case {
    ReleaseCatalog catalog;
    std::string error;
  };
  // Each row breaks one check. In the last, latest is a valid request, so the error quotes the
  // concrete version, "one".
  const Case cases[] = {
      {{"a/b", "1.0.0", "1.0.0", "o/r", {}}, "Invalid artifact name component 'a/b'"},
      {{"p", "1.0", "1.0.0", "o/r", {}},
       "Expected an exact semantic version or latest, got '1.0': unexpected end of input after minor version "
       "number"},
      {{"p", "latest", "latest", "o/r", {}}, "A catalog must identify a concrete release"},
      {{"p", "latest", "one", "o/r", {}},
       "Expected an exact semantic version or latest, got 'one': unexpected character 'o' while parsing "
       "major version number"},
  };
  for (const auto& c : cases) {
    auto result = write_catalog(c.catalog, dir.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // The refusals come before even the pack's folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "p"));
}

// The concrete catalog is written before the latest one, so a failure in between leaves a readable
// exact version, not a latest entry without its partner.
TEST(WriteCatalog, ConcreteCatalogStaysWhenTheLatestOneFails) {
  TempDir dir;
  ASSERT_TRUE(write_catalog(imaging_catalog(), dir.path()).has_value());
  // The latest catalog's place is taken by a folder: its write fails after the concrete one.
  std::filesystem::path latest_file = catalog_path(dir.path(), "imaging", "latest");
  // A file cannot be renamed over a folder, so the write fails at its last step, when its
  // temporary file already exists.
  write_text(latest_file / "blocker", "x");
  ReleaseCatalog latest = imaging_catalog();
  latest.requested_version = "latest";
  latest.concrete_version = "1.3.0";
  auto result = write_catalog(latest, dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("failed to persist temporary file: ")) << result.error();
  EXPECT_TRUE(std::filesystem::exists(catalog_path(dir.path(), "imaging", "1.3.0")));
  EXPECT_EQ(read_text(catalog_path(dir.path(), "imaging", "1.2.0")), read_text(kGolden / "catalog.json"));
  EXPECT_TRUE(temp_files_in(latest_file.parent_path()).empty());
}

TEST(ReadCatalog, ChecksTheCatalogAgainstTheRequest) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  // Goes round the checks of write_catalog, so a catalog can be put under a version it does not
  // match.
  auto write_raw = [&](std::string_view version, const ReleaseCatalog& catalog) {
    write_text(catalog_path(root, "imaging", version), catalog_json(catalog));
  };
  ReleaseCatalog base = imaging_catalog();

  // No catalog exists yet, so these errors show that name and version are checked before the file
  // is looked for.
  EXPECT_EQ(read_catalog(root, "im/aging", "1.2.0").error(), "Invalid artifact name component 'im/aging'");
  EXPECT_TRUE(read_catalog(root, "imaging", "1.2").error().starts_with("Expected an exact semantic version"));
  auto missing = read_catalog(root, "imaging", "1.2.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), catalog_path(root, "imaging", "1.2.0").native() +
                                 ": No such file or directory; run kestrix prep or install");

  write_text(catalog_path(root, "imaging", "1.2.0"), "{\"pack\": \"imaging\"}");
  EXPECT_EQ(read_catalog(root, "imaging", "1.2.0").error(),
            "Invalid metadata at " + catalog_path(root, "imaging", "1.2.0").native() +
                ": missing field `requested_version` at line 1 column 19");

  struct Case {
    std::string what;
    std::string file_version;
    ReleaseCatalog catalog;
    std::string request;
    std::string error;  // empty: reads
  };
  auto with = [&](auto change) {
    ReleaseCatalog c = base;
    change(c);
    return c;
  };
  // To be accepted, a catalog must name the requested pack and version, once a leading v is
  // dropped from the request, and its concrete version must be exact, canonical and equal to an
  // exact request. A concrete "v1.2.0" parses but is not canonical, hence "Invalid catalog"; "1.2"
  // does not parse, so the parser's message comes back instead.
  const std::vector<Case> cases = {
      {"exact", "1.2.0", base, "1.2.0", ""},
      {"v request", "1.2.0", base, "v1.2.0", ""},
      {"latest", "latest", with([](auto& c) { c.requested_version = "latest"; }), "latest", ""},
      {"copied by hand", "latest", base, "latest", "Invalid catalog for imaging/latest"},
      {"other pack", "1.2.0", with([](auto& c) { c.pack = "audio"; }), "1.2.0",
       "Invalid catalog for imaging/1.2.0"},
      {"concrete with a v", "1.2.0", with([](auto& c) { c.concrete_version = "v1.2.0"; }), "1.2.0",
       "Invalid catalog for imaging/1.2.0"},
      {"concrete latest", "latest", with([](auto& c) {
         c.requested_version = "latest";
         c.concrete_version = "latest";
       }),
       "latest", "Invalid catalog for imaging/latest"},
      {"concrete malformed", "1.2.0", with([](auto& c) { c.concrete_version = "1.2"; }), "1.2.0",
       "Expected an exact semantic version or latest, got '1.2': unexpected end of input after minor version "
       "number"},
      {"other concrete", "1.2.0", with([](auto& c) { c.concrete_version = "1.3.0"; }), "1.2.0",
       "Invalid catalog for imaging/1.2.0"},
  };
  for (const auto& c : cases) {
    write_raw(c.file_version, c.catalog);
    auto result = read_catalog(root, "imaging", c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
      EXPECT_EQ(*result, c.catalog) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }

  // Written without a cross-check, refused on reading.
  ReleaseCatalog mismatched = with([](auto& c) { c.concrete_version = "1.3.0"; });
  ASSERT_TRUE(write_catalog(mismatched, root).has_value());
  EXPECT_EQ(read_catalog(root, "imaging", "1.2.0").error(), "Invalid catalog for imaging/1.2.0");
}

// Catalog work waits for a clean (exclusive "maintenance") and for other users of the same catalog.
TEST(CatalogLocks, ReadAndWriteWaitForTheirLocks) {
  testing::Watchdog watchdog;
  TempDir dir;
  ASSERT_TRUE(write_catalog(imaging_catalog(), dir.path()).has_value());
  // Each lock is tried against a read and a write. The second name carries the version without its
  // v, so the reader asking for v1.2.0 must normalise the request before choosing its lock.
  for (std::string_view held_name : {"maintenance", "catalog-imaging-1.2.0"}) {
    for (bool writing : {false, true}) {
      auto held = lock_cache(dir.path(), held_name, false);
      ASSERT_TRUE(held.has_value()) << held.error();
      std::atomic<bool> finished = false;
      // Zero means the worker has not reported its thread id yet, so the loop below cannot ask
      // about it.
      std::atomic<pid_t> worker_id = 0;
      std::thread worker([&] {
        worker_id = ::gettid();
        if (writing) {
          EXPECT_TRUE(write_catalog(imaging_catalog(), dir.path()).has_value());
        } else {
          EXPECT_TRUE(read_catalog(dir.path(), "imaging", "v1.2.0").has_value());
        }
        finished = true;
      });
      // It comes to wait for the held lock, or (wrongly) to its end.
      while (!finished && (worker_id == 0 || !testing::pausing_thread(worker_id)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_FALSE(finished) << held_name << (writing ? " write" : " read");
      // Must come before the join: the worker is waiting for this lock, and joining first would
      // hang.
      unlock_cache(*held);
      worker.join();
      EXPECT_TRUE(finished);
    }
  }
}

}  // namespace
}  // namespace kestrix
