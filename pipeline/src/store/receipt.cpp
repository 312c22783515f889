/*
 * Writes install receipts as JSON, parses them back, and checks an artifact's or plugin's binary
 * against its receipt. The read_verified functions run the whole chain: work out the binary's
 * path, parse the receipt that belongs to it, open and hash the binary, then compare identity,
 * version and digest. They return the receipt with the very descriptor that was hashed, so a
 * caller need not open the path again. The comparison takes a digest as text, which lets bytes
 * held in memory go through the same rules. Failures travel up as message strings, and the first
 * one ends the chain.
 */
#include "kestrix/pipeline/store/receipt.hpp"

#include <fmt/format.h>

#include <array>

#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/bytes.hpp"
#include "kestrix/support/json_reader.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/semver.hpp"
#include "pretty_json.hpp"
#include "record_fields.hpp"

namespace kestrix {
namespace {

using json::Cursor;
using json::Field;

// Keeps the open file next to the digest taken through it, so that a caller can compare the digest
// first and move the binary out afterwards.
struct HashedBinary {
  VerifiedBinary binary;
  std::string sha256;
};

// The binary at `path`, open, with its digest taken in blocks.
std::expected<HashedBinary, std::string> open_and_hash(std::filesystem::path path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error().message));
  // Hashes through the descriptor just opened. Opening the path a second time could reach another
  // file if it had been replaced in between.
  auto sha256 = sha256_hex_of_file(*file, path, kMostBinaryBytes);
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  // The path is moved only here because the hashing above still needs it.
  return HashedBinary{{std::move(*file), std::move(path)}, std::move(*sha256)};
}

}  // namespace

// The field readers write straight into the local requirement, so it must outlive the read_record
// call. Name stands before version, which is also their order in the array form.
std::expected<Requirement, std::string> read_requirement(Cursor& at) {
  Requirement requirement;
  const std::array fields{Field{"name", true, string_into(requirement.name)},
                          Field{"version", true, string_into(requirement.version)}};
  if (auto ok = json::read_record(at, "struct Requirement", fields, json::Form::ObjectOrArray); !ok)
    return std::unexpected(std::move(ok.error()));
  return requirement;
}

std::expected<std::vector<Requirement>, std::string> read_requirements(Cursor& at) {
  return json::read_list<Requirement>(at, read_requirement);
}

// The identity is flattened into the top level, where parse_action_receipt looks for its keys.
// ordered_json keeps insertion order, so moving an assignment changes the written text.
std::string action_receipt_json(const ArtifactReceipt& receipt) {
  // Made an array explicitly so that a receipt without plugins is written as []; a
  // default-constructed value would come out as null.
  nlohmann::ordered_json plugins = nlohmann::ordered_json::array();
  for (const Requirement& requirement : receipt.plugins) {
    nlohmann::ordered_json entry;
    entry["name"] = requirement.name;
    entry["version"] = requirement.version;
    plugins.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["plugins"] = std::move(plugins);
  out["pack"] = receipt.identity.pack;
  out["version"] = receipt.identity.version;
  out["action"] = receipt.identity.action;
  out["platform"] = receipt.identity.platform;
  out["concrete_version"] = receipt.concrete_version;
  out["repository"] = receipt.repository;
  out["sha256"] = receipt.sha256;
  return pretty_json(out);
}

// Same flat layout as the action receipt, without a plugin list and with name in place of pack and
// action; parse_plugin_receipt reads it back.
std::string plugin_receipt_json(const PluginReceipt& receipt) {
  nlohmann::ordered_json out;
  out["name"] = receipt.identity.name;
  out["version"] = receipt.identity.version;
  out["platform"] = receipt.identity.platform;
  out["concrete_version"] = receipt.concrete_version;
  out["repository"] = receipt.repository;
  out["sha256"] = receipt.sha256;
  return pretty_json(out);
}

// Parses one whole document into a receipt. It checks the shape of the record only: whether
// versions, names and digest make sense is left to verify_receipt_sha256.
std::expected<ArtifactReceipt, std::string> parse_action_receipt(std::string_view text) {
  return json::read_document<ArtifactReceipt>(
      text, [](Cursor& at) -> std::expected<ArtifactReceipt, std::string> {
        ArtifactReceipt receipt;
        // Adapts the list reader to a field reader. The list is stored once it has been read in
        // full; on an error receipt.plugins stays empty and the message goes up unchanged.
        auto read_plugins = [&](Cursor& list_at) -> std::expected<void, std::string> {
          auto list = read_requirements(list_at);
          if (!list) return std::unexpected(std::move(list.error()));
          receipt.plugins = std::move(*list);
          return {};
        };
        // Missing keys are reported in this order: the receipt's own fields, then the identity's.
        const std::array fields{Field{"plugins", true, read_plugins},
                                Field{"concrete_version", true, string_into(receipt.concrete_version)},
                                Field{"repository", true, string_into(receipt.repository)},
                                Field{"sha256", true, string_into(receipt.sha256)},
                                Field{"pack", true, string_into(receipt.identity.pack)},
                                Field{"version", true, string_into(receipt.identity.version)},
                                Field{"action", true, string_into(receipt.identity.action)},
                                Field{"platform", true, string_into(receipt.identity.platform)}};
        // Unlike a single requirement, a receipt is accepted in object form only.
        if (auto ok = json::read_record(at, "struct ArtifactReceipt", fields, json::Form::ObjectOnly); !ok)
          return std::unexpected(std::move(ok.error()));
        return receipt;
      });
}

// Counterpart of plugin_receipt_json. As with action receipts, the values are taken as text and
// judged later, by verify_plugin_receipt_sha256.
std::expected<PluginReceipt, std::string> parse_plugin_receipt(std::string_view text) {
  return json::read_document<PluginReceipt>(
      text, [](Cursor& at) -> std::expected<PluginReceipt, std::string> {
        PluginReceipt receipt;
        const std::array fields{Field{"concrete_version", true, string_into(receipt.concrete_version)},
                                Field{"repository", true, string_into(receipt.repository)},
                                Field{"sha256", true, string_into(receipt.sha256)},
                                Field{"name", true, string_into(receipt.identity.name)},
                                Field{"version", true, string_into(receipt.identity.version)},
                                Field{"platform", true, string_into(receipt.identity.platform)}};
        if (auto ok = json::read_record(at, "struct PluginReceipt", fields, json::Form::ObjectOnly); !ok)
          return std::unexpected(std::move(ok.error()));
        return receipt;
      });
}

namespace {

// Shared by both receipt kinds, with the parser passed in. The two failures get different
// messages: an unreadable file comes with advice to run prep or install, while a file that was
// read but does not parse is reported as invalid metadata. Paths are escaped since they may hold
// control characters.
template <class Receipt, class Parse>
std::expected<Receipt, std::string> read_receipt_file(const std::filesystem::path& path, Parse&& parse) {
  auto bytes = read_file(path, kMostReceiptBytes);
  if (!bytes)
    return std::unexpected(fmt::format("{}: {}; run kestrix prep or install",
                                       text::escape_controls(path.native()), bytes.error().message));
  auto receipt = parse(as_text(*bytes));
  if (!receipt)
    return std::unexpected(
        fmt::format("Invalid metadata at {}: {}", text::escape_controls(path.native()), receipt.error()));
  // Dereferencing a named expected gives an lvalue, so without the move the receipt would be
  // copied.
  return std::move(*receipt);
}

}  // namespace

std::expected<ArtifactReceipt, std::string> read_action_receipt(const std::filesystem::path& path) {
  return read_receipt_file<ArtifactReceipt>(path, parse_action_receipt);
}

std::expected<PluginReceipt, std::string> read_plugin_receipt(const std::filesystem::path& path) {
  return read_receipt_file<PluginReceipt>(path, parse_plugin_receipt);
}

// The version here is a semver requirement, not a concrete version. The parsed form is dropped;
// parsing serves only to find out whether the text is valid.
std::expected<void, std::string> validate_plugin_requirement(const Requirement& requirement) {
  // The name is checked first, so the message below can print it as it stands, while the version
  // still needs escaping.
  if (auto ok = check_name_component(requirement.name); !ok) return ok;
  if (auto req = semver::parse_requirement(requirement.version); !req)
    return std::unexpected(fmt::format("Invalid plugin requirement {}/{}: {}", requirement.name,
                                       text::escape_controls(requirement.version), req.error()));
  return {};
}

// Compares a receipt with what was asked for and with the digest of the binary. The cheap text
// checks come first and the digest last, so a checksum message means that identity and version
// already matched.
std::expected<void, std::string> verify_receipt_sha256(const ArtifactReceipt& receipt,
                                                       const ArtifactIdentity& requested,
                                                       std::string_view binary_sha256) {
  for (const Requirement& requirement : receipt.plugins) {
    if (auto ok = validate_plugin_requirement(requirement); !ok) return ok;
  }
  auto mismatch = [&] {
    return std::unexpected(
        fmt::format("Receipt identity does not match requested {}", format_artifact_identity(requested)));
  };
  // The identity holds the version as requested, so a receipt for "latest" has "latest" there and
  // the real number in concrete_version.
  if (receipt.identity != requested.fields()) return mismatch();
  // A concrete version must name one release, and "latest" does not, so it is refused before
  // parsing.
  if (receipt.concrete_version == "latest") return mismatch();
  auto concrete = parse_version_spec(receipt.concrete_version);
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  // Only the spelling that parsing gives back is accepted; a version that parsing would rewrite is
  // a mismatch.
  if (*concrete != receipt.concrete_version) return mismatch();
  // A request for "latest" takes whichever concrete version the receipt names. A request for 1.2.0
  // needs concrete_version to be 1.2.0 too, so a receipt with 1.2.1 is refused.
  if (requested.version() != "latest" && requested.version() != receipt.concrete_version) return mismatch();

  // An empty repository fails even when the digests agree, as the receipt then does not say where
  // the binary came from. Digests are compared as text, so the case of the hex digits matters.
  if (receipt.repository.empty() || binary_sha256 != receipt.sha256)
    return std::unexpected(fmt::format("Checksum or provenance verification failed for {}",
                                       format_artifact_identity(requested)));
  return {};
}

// For a binary already in memory: hashes it and applies the same rules as for a file.
std::expected<void, std::string> verify_receipt(const ArtifactReceipt& receipt,
                                                const ArtifactIdentity& requested,
                                                std::span<const std::uint8_t> bytes) {
  return verify_receipt_sha256(receipt, requested, sha256_hex(bytes));
}

// Follows verify_receipt_sha256, but the requested identity arrives as plain fields, so its own
// parts are checked before the receipt is compared with them.
std::expected<void, std::string> verify_plugin_receipt_sha256(const PluginReceipt& receipt,
                                                              const PluginIdentityFields& requested,
                                                              std::string_view binary_sha256) {
  auto invalid = [&] {
    return std::unexpected(fmt::format("Invalid identity or checksum for plugin {}; run kestrix prep",
                                       format_plugin_identity(requested)));
  };
  // The message of a bad component is returned as it is, since it concerns the request and not the
  // receipt.
  for (std::string_view component : {requested.name, requested.platform}) {
    if (auto ok = check_name_component(component); !ok) return ok;
  }
  auto version = parse_version_spec(requested.version);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != requested.version) return invalid();
  // From here the requested version is known to be in its parsed spelling, so plain string
  // comparison is enough.
  if (receipt.identity != requested) return invalid();
  if (receipt.concrete_version == "latest") return invalid();
  auto concrete = parse_version_spec(receipt.concrete_version);
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  if (*concrete != receipt.concrete_version) return invalid();
  // "latest" leaves the concrete version open; with an exact request the two must be equal.
  if (requested.version != "latest" && requested.version != receipt.concrete_version) return invalid();
  if (receipt.repository.empty() || binary_sha256 != receipt.sha256) return invalid();
  return {};
}

std::expected<void, std::string> verify_plugin_receipt(const PluginReceipt& receipt,
                                                       const PluginIdentityFields& requested,
                                                       std::span<const std::uint8_t> bytes) {
  return verify_plugin_receipt_sha256(receipt, requested, sha256_hex(bytes));
}

// Order matters: the receipt path is derived before the binary's path is moved away, and a missing
// or malformed receipt ends the call before the binary is hashed.
std::expected<VerifiedReceipt, std::string> read_verified_receipt(const std::filesystem::path& root,
                                                                  const ArtifactIdentity& requested) {
  std::filesystem::path binary = artifact_path(root, requested);
  auto receipt = read_action_receipt(receipt_path(binary));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto hashed = open_and_hash(std::move(binary));
  if (!hashed)
    return std::unexpected(fmt::format("Cannot read {}: {}; run kestrix prep or install",
                                       format_artifact_identity(requested), hashed.error()));
  // The binary is moved into the result only after this check, so a failed comparison closes the
  // file and hands out nothing.
  if (auto ok = verify_receipt_sha256(*receipt, requested, hashed->sha256); !ok)
    return std::unexpected(std::move(ok.error()));
  return VerifiedReceipt{std::move(*receipt), std::move(hashed->binary)};
}

std::expected<void, std::string> verify_plugin_receipt(const PluginReceipt& receipt,
                                                       const PluginIdentity& requested,
                                                       std::span<const std::uint8_t> bytes) {
  return verify_plugin_receipt(receipt, requested.fields(), bytes);
}

// Unwraps the identity type and leaves the work to the overload that takes plain fields.
std::expected<VerifiedPluginReceipt, std::string> read_verified_plugin_receipt(
    const std::filesystem::path& root, const PluginIdentity& requested) {
  return read_verified_plugin_receipt(root, requested.fields());
}

// Same sequence as read_verified_receipt, with plugin paths and messages. The requested fields are
// used to build the path before verify_plugin_receipt_sha256 checks them.
std::expected<VerifiedPluginReceipt, std::string> read_verified_plugin_receipt(
    const std::filesystem::path& root, const PluginIdentityFields& requested) {
  std::filesystem::path binary = plugin_path(root, requested);
  auto receipt = read_plugin_receipt(receipt_path(binary));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto hashed = open_and_hash(std::move(binary));
  if (!hashed)
    return std::unexpected(fmt::format("Missing plugin {}: {}; run kestrix prep",
                                       format_plugin_identity(requested), hashed.error()));
  if (auto ok = verify_plugin_receipt_sha256(*receipt, requested, hashed->sha256); !ok)
    return std::unexpected(std::move(ok.error()));
  return VerifiedPluginReceipt{std::move(*receipt), std::move(hashed->binary)};
}

}  // namespace kestrix
