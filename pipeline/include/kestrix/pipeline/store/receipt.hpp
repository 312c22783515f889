#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/support/json_reader.hpp"
#include "kestrix/support/os/files.hpp"

// Receipts: the JSON file beside every cached binary that says which identity it was installed
// for, from which release and repository, and its SHA-256. Nothing in a cache is used before
// its receipt and binary have been verified against each other.
namespace kestrix {

// A runtime plugin an action needs: a plugin name and a semantic-version requirement.
struct Requirement {
  std::string name;
  std::string version;

  bool operator==(const Requirement&) const = default;
};

// {"name", "version"} or ["name", "version"]; also read by the metadata asset's reader.
std::expected<Requirement, std::string> read_requirement(json::Cursor& at);
std::expected<std::vector<Requirement>, std::string> read_requirements(json::Cursor& at);

struct ArtifactReceipt {
  std::vector<Requirement> plugins;
  ArtifactIdentityFields identity;  // the requested identity, written as four plain keys
  std::string concrete_version;
  std::string repository;
  std::string sha256;

  bool operator==(const ArtifactReceipt&) const = default;
};

struct PluginReceipt {
  PluginIdentityFields identity;  // written as three plain keys
  std::string concrete_version;
  std::string repository;
  std::string sha256;

  bool operator==(const PluginReceipt&) const = default;
};

// A verified binary, held open so that its snapshot is made from the very file that was
// verified, even when something renames another file over the path in the meantime.
struct VerifiedBinary {
  FileDescriptor file;
  std::filesystem::path path;
};

struct VerifiedReceipt {
  ArtifactReceipt receipt;
  VerifiedBinary binary;
};

struct VerifiedPluginReceipt {
  PluginReceipt receipt;
  VerifiedBinary binary;
};

// Pretty JSON, two spaces of indentation, keys in field order, no final newline.
std::string action_receipt_json(const ArtifactReceipt& receipt);
std::string plugin_receipt_json(const PluginReceipt& receipt);

// The JSON reader's message on failure ("... at line L column C"). Fields are not checked.
std::expected<ArtifactReceipt, std::string> parse_action_receipt(std::string_view text);
std::expected<PluginReceipt, std::string> parse_plugin_receipt(std::string_view text);

// Whole file read and parsed; "{path}: {io}; run kestrix prep or install" (a file larger than
// kMostReceiptBytes among them) or "Invalid metadata at {path}: {reader error}".
std::expected<ArtifactReceipt, std::string> read_action_receipt(const std::filesystem::path& path);
std::expected<PluginReceipt, std::string> read_plugin_receipt(const std::filesystem::path& path);

// The name is a name component and the version a semantic-version requirement.
std::expected<void, std::string> validate_plugin_requirement(const Requirement& requirement);

// The receipt records `requested`, a concrete release that fits it, a repository, and the
// digest of the binary: `binary_sha256` (sha256_hex), or that of `bytes` held in memory. The
// requested identity is valid and canonical by construction.
std::expected<void, std::string> verify_receipt_sha256(const ArtifactReceipt& receipt,
                                                       const ArtifactIdentity& requested,
                                                       std::string_view binary_sha256);
std::expected<void, std::string> verify_receipt(const ArtifactReceipt& receipt,
                                                const ArtifactIdentity& requested,
                                                std::span<const std::uint8_t> bytes);
std::expected<void, std::string> verify_plugin_receipt(const PluginReceipt& receipt,
                                                       const PluginIdentity& requested,
                                                       std::span<const std::uint8_t> bytes);
// The same for a requested identity as a receipt writes it down (the plugin listing asks for
// each receipt's own fields): its name and platform must be name components
// ("Invalid artifact name component '{}'") and its version canonical before anything else.
std::expected<void, std::string> verify_plugin_receipt_sha256(const PluginReceipt& receipt,
                                                              const PluginIdentityFields& requested,
                                                              std::string_view binary_sha256);
std::expected<void, std::string> verify_plugin_receipt(const PluginReceipt& receipt,
                                                       const PluginIdentityFields& requested,
                                                       std::span<const std::uint8_t> bytes);

// Reads the receipt of `requested` under `root`, hashes its binary in blocks (a binary larger
// than kMostBinaryBytes is refused unread) and verifies one against the other; the binary is
// handed back open. The caller holds "maintenance" and the identity lock.
std::expected<VerifiedReceipt, std::string> read_verified_receipt(const std::filesystem::path& root,
                                                                  const ArtifactIdentity& requested);
std::expected<VerifiedPluginReceipt, std::string> read_verified_plugin_receipt(
    const std::filesystem::path& root, const PluginIdentity& requested);
// The same at the paths the unchecked fields name; verify_plugin_receipt checks them.
std::expected<VerifiedPluginReceipt, std::string> read_verified_plugin_receipt(
    const std::filesystem::path& root, const PluginIdentityFields& requested);

}  // namespace kestrix
