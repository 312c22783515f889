/*
 * Checks receipts, the JSON records kept beside cached binaries, from text through to verified
 * files. Golden files fix the written bytes, and the parser has to turn them back into an equal
 * receipt or report a problem with its line and column. Verification then compares a receipt with
 * the requested identity and with the SHA-256 digest of the binary. The last tests join these
 * steps on disk, where one call reads the receipt and its binary and verifies them together. The
 * verification tables start from a valid receipt, so each expected error can be traced to the
 * change a case makes.
 */
#include "kestrix/pipeline/store/receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cache_entry_kind.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using store_detail::ActionKind;
using store_detail::PluginKind;
using testing::kSha256OfAbc;
using testing::kSha256OfEmpty;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::filesystem::path kGolden = KESTRIX_GOLDEN_DIR;

// These values have to stay in step with action_receipt.json, which is compared byte for byte. The
// identity asks for latest while the concrete version records 1.4.0. The requirements are not in
// alphabetical order, so the equality check after parsing also shows that their order survives.
ArtifactReceipt golden_action_receipt() {
  return ArtifactReceipt{{{"opencv", "^4.8"}, {"onnx-runtime", ">=1.16, <2"}},
                         {"imaging", "latest", "resize", "linux-x86_64"},
                         "1.4.0",
                         "Vennoak/Kestrix",
                         kSha256OfAbc};
}

// Covers the empty requirement list and an exact version, where the identity and the concrete
// version are both 2.0.1. The escaping test also uses it as its starting point.
ArtifactReceipt golden_receipt_without_plugins() {
  return ArtifactReceipt{
      {}, {"audio", "2.0.1", "gain", "linux-x86_64"}, "2.0.1", "Vennoak/Kestrix", kSha256OfEmpty};
}

PluginReceipt golden_plugin_receipt() {
  return PluginReceipt{{"opencv", "latest", "linux-x86_64"}, "4.8.0", "Vennoak/Kestrix", kSha256OfAbc};
}

TEST(ReceiptJson, IsWrittenByteExactAndReadBack) {
  struct Case {
    std::string file;
    ArtifactReceipt receipt;
  };
  const Case cases[] = {{"action_receipt.json", golden_action_receipt()},
                        {"action_receipt_no_plugins.json", golden_receipt_without_plugins()}};
  // Each golden is used in both directions: the writer has to produce it exactly, and the parser
  // has to turn it back into the same receipt. A change to spacing or field order therefore fails
  // the first check even if the parser still accepts the text.
  for (const auto& c : cases) {
    std::string golden = read_text(kGolden / c.file);
    // Stops here if the golden has no content, so that a bad file is reported by name rather than
    // as a long text difference.
    ASSERT_FALSE(golden.empty()) << c.file;
    EXPECT_EQ(action_receipt_json(c.receipt), golden) << c.file;
    auto parsed = parse_action_receipt(golden);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.receipt);
  }
  std::string plugin_golden = read_text(kGolden / "plugin_receipt.json");
  EXPECT_EQ(plugin_receipt_json(golden_plugin_receipt()), plugin_golden);
  auto plugin = parse_plugin_receipt(plugin_golden);
  ASSERT_TRUE(plugin.has_value()) << plugin.error();
  EXPECT_EQ(*plugin, golden_plugin_receipt());
}

TEST(ReceiptJson, EscapesOnlyWhatJsonRequires) {
  ArtifactReceipt receipt = golden_receipt_without_plugins();
  // The bytes c3 a9 are one accented letter in UTF-8. The quote, backslash and tab must be escaped
  // in JSON, while that letter and the slash may stand as they are.
  receipt.repository = "quote\" back\\ tab\t caf\xc3\xa9 /";
  std::string text = action_receipt_json(receipt);
  // The expected text is joined from three literals because a raw string would keep \xc3 as four
  // characters. The raw parts hold the JSON escapes literally, and the ordinary middle part
  // supplies the two UTF-8 bytes.
  EXPECT_NE(text.find(R"("repository": "quote\" back\\ tab\t caf)"
                      "\xc3\xa9"
                      R"( /")"),
            std::string::npos)
      << text;
  auto parsed = parse_action_receipt(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->repository, receipt.repository);
}

TEST(ReceiptJson, ReaderAcceptsExtrasAndTheArrayFormOfRequirements) {
  // The unknown key is skipped along with its nested value, the fields come in a different order
  // from the struct, and an empty repository is accepted. A requirement may be an object, again
  // with extra keys, or a two-element array read as name and then version.
  auto parsed = parse_action_receipt(R"({
  "// comment": {"anything": [1, 2, null]},
  "sha256": "x", "platform": "p", "action": "a", "version": "latest", "pack": "k",
  "repository": "", "concrete_version": "latest",
  "plugins": [["opencv", "^4"], {"version": "1", "name": "zlib", "note": true}]
}
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->plugins, (std::vector<Requirement>{{"opencv", "^4"}, {"zlib", "1"}}));
  EXPECT_EQ(parsed->identity, (ArtifactIdentityFields{"k", "latest", "a", "p"}));
  EXPECT_EQ(parsed->concrete_version, "latest");  // checked by verification, not by reading
}

TEST(ReceiptJson, ReaderRefusals) {
  struct Case {
    // The two parsers return different receipt types, so one table can hold both only through a
    // common signature. The wrappers below drop the parsed value and pass on the error text.
    std::function<std::expected<void, std::string>(std::string_view)> parse;
    std::string text;
    std::string error;
  };
  auto action = [](std::string_view text) -> std::expected<void, std::string> {
    auto r = parse_action_receipt(text);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto plugin = [](std::string_view text) -> std::expected<void, std::string> {
    auto r = parse_plugin_receipt(text);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // A complete receipt apart from plugins, so the first case has just one field missing. With the
  // braces added the text is 128 characters long, and the error points at the closing brace in
  // column 128.
  const std::string all_but_plugins =
      R"("pack": "k", "version": "1.0.0", "action": "a", "platform": "p", "concrete_version": "1.0.0", "repository": "r", "sha256": "s")";
  // The expected messages also fix which fault is reported first and where. Of several missing
  // fields, plugins comes before concrete_version, and both come before pack, whatever the order
  // in the text. A missing field is placed at the closing brace, but a duplicate at the end of the
  // repeated key: in the second line of the pack case, one space and six characters give column 7.
  // A receipt may not be written as an array, although a requirement may.
  const Case cases[] = {
      {action, "{" + all_but_plugins + "}", "missing field `plugins` at line 1 column 128"},
      {action, R"({"pack": "k"})", "missing field `plugins` at line 1 column 13"},
      {action, R"({"plugins": [], "pack": "k"})", "missing field `concrete_version` at line 1 column 28"},
      {action,
       R"({"plugins": [], "concrete_version": "1", "repository": "r", "sha256": "s", "platform": "p"})",
       "missing field `pack` at line 1 column 91"},
      {action, R"({"plugins": [], "pack": "a",
 "pack": "b"})",
       "duplicate field `pack` at line 2 column 7"},
      {action, R"({"plugins": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {action, R"({"plugins": [5]})",
       "invalid type: integer `5`, expected struct Requirement at line 1 column 14"},
      {action, R"({"plugins": [{"name": "x"}]})", "missing field `version` at line 1 column 26"},
      {action, R"({"plugins": [["x"]]})",
       "invalid length 1, expected struct Requirement with 2 elements at line 1 column 18"},
      {action, R"({"plugins": [["x", "1", "2"]]})", "trailing characters at line 1 column 25"},
      {action, R"({"plugins": [], "sha256": null})",
       "invalid type: null, expected a string at line 1 column 27"},
      {action, R"([[], "k", "1.0.0", "a", "p", "1.0.0", "r", "s"])",
       "invalid type: sequence, expected struct ArtifactReceipt at line 1 column 1"},
      {action, "{\"plugins\": []} x", "trailing characters at line 1 column 17"},
      {action, "", "EOF while parsing a value at line 1 column 0"},
      {plugin, R"({"name": "n"})", "missing field `concrete_version` at line 1 column 13"},
      {plugin, R"({"concrete_version": "1", "repository": "r", "sha256": "s", "version": "1"})",
       "missing field `name` at line 1 column 75"},
      {plugin, R"({"concrete_version": "1", "concrete_version": "1"})",
       "duplicate field `concrete_version` at line 1 column 44"},
      {plugin, R"(["n", "1", "p", "1", "r", "s"])",
       "invalid type: sequence, expected struct PluginReceipt at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto result = c.parse(c.text);
    // The error may be read only when there is no value, so an input that is wrongly accepted has
    // to end the test here. The input text is printed to identify the case.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(ReceiptFiles, ReadingReportsThePathAndAHint) {
  TempDir dir;
  // This binary is never created, so the test shows that reading and writing a receipt do not
  // depend on the binary being there.
  std::filesystem::path binary = dir.path() / "imaging" / "resize_action-latest-linux-x86_64.so";
  auto missing = read_action_receipt(receipt_path(binary));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            receipt_path(binary).native() + ": No such file or directory; run kestrix prep or install");

  // The text is valid JSON but lacks fields. Since plugins is present, concrete_version is the one
  // named, at the closing brace in column 15, and the parser's message is wrapped with the path.
  write_text(receipt_path(binary), "{\"plugins\": []}");
  auto invalid = read_action_receipt(receipt_path(binary));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "Invalid metadata at " + receipt_path(binary).native() +
                                 ": missing field `concrete_version` at line 1 column 15");

  // An invalid receipt is already at this path, so the write has to replace it completely. The
  // bytes on disk are then compared with the same golden as the in-memory writer.
  ASSERT_TRUE(ActionKind::write_receipt(dir.path(), binary, golden_action_receipt()).has_value());
  EXPECT_EQ(read_text(receipt_path(binary)), read_text(kGolden / "action_receipt.json"));
  auto read_back = read_action_receipt(receipt_path(binary));
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(*read_back, golden_action_receipt());

  // A trailing newline added by an editor is accepted.
  write_text(receipt_path(binary), read_text(kGolden / "action_receipt.json") + "\n");
  EXPECT_TRUE(read_action_receipt(receipt_path(binary)).has_value());

  std::filesystem::path plugin_binary = dir.path() / "opencv" / "opencv_plugin-latest-linux-x86_64.so";
  // Nothing in this test creates the opencv directory, so write_receipt has to manage without it
  // being prepared.
  ASSERT_TRUE(PluginKind::write_receipt(dir.path(), plugin_binary, golden_plugin_receipt()).has_value());
  auto plugin = read_plugin_receipt(receipt_path(plugin_binary));
  ASSERT_TRUE(plugin.has_value()) << plugin.error();
  EXPECT_EQ(*plugin, golden_plugin_receipt());
}

TEST(Requirements, AreValidatedForForm) {
  // A caret range, a comma-separated pair of bounds and a bare star are all accepted. The failures
  // below show that the name and the version are both checked, each with its own message.
  EXPECT_TRUE(validate_plugin_requirement({"opencv", "^4.8"}).has_value());
  EXPECT_TRUE(validate_plugin_requirement({"opencv", ">=1.16, <2"}).has_value());
  EXPECT_TRUE(validate_plugin_requirement({"opencv", "*"}).has_value());
  EXPECT_EQ(validate_plugin_requirement({"open cv", "^4"}).error(),
            "Invalid artifact name component 'open cv'");
  auto bad = validate_plugin_requirement({"opencv", "abc"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error(),
      "Invalid plugin requirement opencv/abc: unexpected character 'a' while parsing major version number");
}

// Each case changes a valid receipt, request or binary and expects one message.
TEST(VerifyReceipt, EveryCheckInOrder) {
  const Bytes binary = {'b', 'i', 'n'};
  const std::string digest = sha256_hex(binary);
  const ArtifactIdentity latest = canonical_identity("imaging", "latest", "resize", "linux-x86_64").value();
  const ArtifactIdentity exact = canonical_identity("imaging", "1.4.0", "resize", "linux-x86_64").value();
  // Builds a new receipt on each call, so a case can edit its copy freely. The identity says
  // latest and the concrete version is 1.4.0, which is valid because a latest request accepts an
  // exact concrete version.
  auto valid = [&] {
    return ArtifactReceipt{{{"opencv", "^4.8"}}, latest.fields(), "1.4.0", "Vennoak/Kestrix", digest};
  };
  // The mismatch messages name what was requested, not what the receipt holds. A receipt for audio
  // therefore still gives the imaging text.
  const std::string mismatch_latest =
      "Receipt identity does not match requested imaging/latest/resize (linux-x86_64)";
  const std::string mismatch_exact =
      "Receipt identity does not match requested imaging/1.4.0/resize (linux-x86_64)";
  const std::string checksum =
      "Checksum or provenance verification failed for imaging/latest/resize (linux-x86_64)";

  struct Case {
    std::string what;
    std::function<void(ArtifactReceipt&, ArtifactIdentity&, Bytes&)> change;
    std::string error;  // empty: verifies
  };
  // An exact request is not met by a receipt stored under latest, even though its concrete version
  // is the same 1.4.0. The malformed 1.4 reports its parse error, while latest and v1.4.0 count as
  // identity mismatches.
  const std::vector<Case> cases = {
      {"valid latest", [](auto&, auto&, auto&) {}, ""},
      {"valid exact",
       [&](ArtifactReceipt& r, ArtifactIdentity& q, Bytes&) {
         // The receipt and the request have to change together, because verification compares the
         // version in both.
         r.identity = exact.fields();
         q = exact;
       },
       ""},
      {"latest receipt, exact request", [&](auto&, ArtifactIdentity& q, auto&) { q = exact; },
       mismatch_exact},
      {"bad requirement version",
       [](ArtifactReceipt& r, auto&, auto&) {
         r.plugins.push_back({"zlib", "abc"});
       },
       "Invalid plugin requirement zlib/abc: unexpected character 'a' while parsing major version number"},
      {"bad requirement name",
       [](ArtifactReceipt& r, auto&, auto&) {
         // Placed before the valid opencv entry, while the bad version above goes after it, so a
         // check of one fixed position would miss one of the two.
         r.plugins.insert(r.plugins.begin(), {"a/b", "1"});
       },
       "Invalid artifact name component 'a/b'"},
      {"other pack", [](ArtifactReceipt& r, auto&, auto&) { r.identity.pack = "audio"; }, mismatch_latest},
      {"other platform", [](ArtifactReceipt& r, auto&, auto&) { r.identity.platform = "windows-x86_64"; },
       mismatch_latest},
      {"concrete latest", [](ArtifactReceipt& r, auto&, auto&) { r.concrete_version = "latest"; },
       mismatch_latest},
      {"concrete with a v", [](ArtifactReceipt& r, auto&, auto&) { r.concrete_version = "v1.4.0"; },
       mismatch_latest},
      {"concrete malformed", [](ArtifactReceipt& r, auto&, auto&) { r.concrete_version = "1.4"; },
       "Expected an exact semantic version or latest, got '1.4': unexpected end of input after minor version "
       "number"},
      {"exact request, other concrete",
       [&](ArtifactReceipt& r, ArtifactIdentity& q, auto&) {
         // The identity now matches the request, which leaves the concrete version as the only
         // difference: 1.5.0 against the requested 1.4.0.
         r.identity = exact.fields();
         q = exact;
         r.concrete_version = "1.5.0";
       },
       mismatch_exact},
      {"no repository", [](ArtifactReceipt& r, auto&, auto&) { r.repository.clear(); }, checksum},
      {"one byte longer", [](auto&, auto&, Bytes& b) { b.push_back('!'); }, checksum},
      {"upper-case digest",
       [](ArtifactReceipt& r, auto&, auto&) {
         // The digest keeps its value as a hexadecimal number, but the comparison is on the text,
         // so a receipt has to store it in lower case. The cast is there because toupper is
         // undefined for negative char values.
         for (char& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       checksum},
  };
  for (const auto& c : cases) {
    // Each case gets its own receipt, request and bytes, so a change cannot reach later cases. The
    // digest in the receipt was taken from the unchanged binary, which is why editing the bytes
    // alone breaks the match.
    ArtifactReceipt receipt = valid();
    ArtifactIdentity requested = latest;
    Bytes bytes = binary;
    c.change(receipt, requested, bytes);
    auto result = verify_receipt(receipt, requested, bytes);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

TEST(VerifyPluginReceipt, EveryCheckInOrder) {
  const Bytes binary = {'p', 'l', 'g'};
  const PluginIdentity latest = plugin_identity("opencv", "latest").value();
  const PluginIdentity exact = plugin_identity("opencv", "4.8.0").value();
  auto valid = [&] { return PluginReceipt{latest.fields(), "4.8.0", "Vennoak/Kestrix", sha256_hex(binary)}; };
  // Unlike actions, plugins share one message for a wrong identity, an empty repository and a
  // wrong digest. Only the malformed version has its own text.
  const std::string invalid =
      "Invalid identity or checksum for plugin opencv/latest (linux-x86_64); run kestrix prep";

  struct Case {
    std::string what;
    std::function<void(PluginReceipt&, PluginIdentity&, Bytes&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, ""},
      {"valid exact",
       [&](PluginReceipt& r, PluginIdentity& q, auto&) {
         // The request and the receipt's version move to 4.8.0 together, and the concrete version
         // is already 4.8.0, so the three agree.
         q = exact;
         r.identity.version = "4.8.0";
       },
       ""},
      {"other name", [](PluginReceipt& r, auto&, auto&) { r.identity.name = "zlib"; }, invalid},
      {"concrete latest", [](PluginReceipt& r, auto&, auto&) { r.concrete_version = "latest"; }, invalid},
      {"concrete with a v", [](PluginReceipt& r, auto&, auto&) { r.concrete_version = "v4.8.0"; }, invalid},
      {"concrete malformed", [](PluginReceipt& r, auto&, auto&) { r.concrete_version = "four"; },
       "Expected an exact semantic version or latest, got 'four': unexpected character 'f' while parsing "
       "major version number"},
      {"exact request, other concrete",
       [&](PluginReceipt& r, PluginIdentity& q, auto&) {
         q = exact;
         r.identity.version = "4.8.0";
         // Name, version and platform still match the request, so the refusal comes from 4.9.0
         // differing from the exact 4.8.0.
         r.concrete_version = "4.9.0";
       },
       "Invalid identity or checksum for plugin opencv/4.8.0 (linux-x86_64); run kestrix prep"},
      {"no repository", [](PluginReceipt& r, auto&, auto&) { r.repository.clear(); }, invalid},
      {"changed binary", [](auto&, auto&, Bytes& b) { b[0] = 'P'; }, invalid},
  };
  // Runs the same way as the action table: fresh copies, one change, then either success or the
  // exact message, with an empty error text meaning success.
  for (const auto& c : cases) {
    PluginReceipt receipt = valid();
    PluginIdentity requested = latest;
    Bytes bytes = binary;
    c.change(receipt, requested, bytes);
    auto result = verify_plugin_receipt(receipt, requested, bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

TEST(ReadVerifiedReceipt, ReadsReceiptAndBinaryTogether) {
  TempDir dir;
  const ArtifactIdentity requested =
      canonical_identity("imaging", "latest", "resize", "linux-x86_64").value();
  std::filesystem::path binary = artifact_path(dir.path(), requested);

  // Neither file exists yet, and the error names the receipt's path, so the receipt is the first
  // to be reported missing.
  auto no_receipt = read_verified_receipt(dir.path(), requested);
  ASSERT_FALSE(no_receipt.has_value());
  EXPECT_EQ(no_receipt.error(),
            receipt_path(binary).native() + ": No such file or directory; run kestrix prep or install");

  const std::string content = "binary content";
  ArtifactReceipt receipt{
      {}, requested.fields(), "1.4.0", "Vennoak/Kestrix", sha256_hex(std::string_view(content))};
  // Only the receipt is written, with the digest of content that is not on disk yet. The failure
  // now concerns the binary and names the identity instead of a path.
  ASSERT_TRUE(ActionKind::write_receipt(dir.path(), binary, receipt).has_value());
  auto no_binary = read_verified_receipt(dir.path(), requested);
  ASSERT_FALSE(no_binary.has_value());
  EXPECT_EQ(no_binary.error(),
            "Cannot read imaging/latest/resize (linux-x86_64): No such file or directory; run kestrix prep "
            "or install");

  write_text(binary, content);
  auto verified = read_verified_receipt(dir.path(), requested);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->receipt, receipt);
  // The binary that was verified, held open.
  EXPECT_EQ(verified->binary.path, binary);
  // Reads through the open descriptor rather than the path, which shows that the returned file
  // gives the content the digest was checked against.
  EXPECT_EQ(read_text(descriptor_path(verified->binary.file)), content);

  // The receipt stays as it was, so its digest covers 14 bytes while the file now has 15. The call
  // has to read the binary again and refuse it.
  write_text(binary, content + "!");
  auto longer = read_verified_receipt(dir.path(), requested);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(),
            "Checksum or provenance verification failed for imaging/latest/resize (linux-x86_64)");
}

TEST(ReadVerifiedReceipt, PluginsToo) {
  TempDir dir;
  const PluginIdentity requested = plugin_identity("opencv", "4.8.0").value();
  std::filesystem::path binary = plugin_path(dir.path(), requested);
  // The request is exact, so the identity version and the concrete version both have to be 4.8.0.
  // The digest is that of the two bytes written to the binary further down.
  PluginReceipt receipt{requested.fields(), "4.8.0", "Vennoak/Kestrix", sha256_hex(std::string_view("so"))};
  ASSERT_TRUE(PluginKind::write_receipt(dir.path(), binary, receipt).has_value());
  // The receipt is present and the binary is not, which for a plugin is reported as missing rather
  // than as unreadable.
  auto missing = read_verified_plugin_receipt(dir.path(), requested);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Missing plugin opencv/4.8.0 (linux-x86_64): No such file or directory; run kestrix prep");
  write_text(binary, "so");
  auto verified = read_verified_plugin_receipt(dir.path(), requested);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->receipt, receipt);
  // Changes the content after a successful check, so a second call succeeds only if it relies on
  // the earlier result. It has to fail on the digest.
  write_text(binary, "other");
  auto changed = read_verified_plugin_receipt(dir.path(), requested);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(),
            "Invalid identity or checksum for plugin opencv/4.8.0 (linux-x86_64); run kestrix prep");
}

}  // namespace
}  // namespace kestrix
