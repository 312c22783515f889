/*
 * Two stateless structs act as compile-time policies: under the same member names, each supplies
 * the types and store functions of one kind of cache entry. The installing templates take one of
 * them as their Kind parameter, so the choice is made while compiling, without a base class or
 * virtual calls. A member that such a template uses must therefore exist in both structs with
 * matching parameters, and a change to one usually needs its counterpart in the other.
 */
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "kestrix/support/os/files.hpp"

// What differs between a cached action and a cached plugin, so that finding, verifying and
// installing are written once for both.
namespace kestrix::store_detail {

// The kind that may carry documentation, which is kept at a path derived from binary_path.
struct ActionKind {
  using Identity = ArtifactIdentity;
  using Receipt = ArtifactReceipt;
  using Published = PublishedAction;

  // An action's documentation, when its release publishes one.
  static const PublishedFile* documentation(const Published& published) {
    // The pointer refers into `published`, so it is valid only while that object lives; null means
    // there is no documentation to look for or fetch.
    return published.documentation ? &*published.documentation : nullptr;
  }

  static std::filesystem::path binary_path(const std::filesystem::path& root, const Identity& identity) {
    return artifact_path(root, identity);
  }
  static std::string missing(const Identity& identity) {
    return fmt::format("Verified binary for {} is missing; run kestrix prep or install",
                       format_artifact_identity(identity));
  }
  static auto read_verified(const std::filesystem::path& root, const Identity& identity) {
    return read_verified_receipt(root, identity);
  }
  // The installer passes the receipt's digest as `sha256`, and `source` is either downloaded bytes
  // or a kept binary held open.
  static auto snapshot(const std::filesystem::path& root, const Identity& identity,
                       const SnapshotSource& source, std::string_view sha256) {
    return ensure_snapshot(root, identity, source, sha256);
  }
  // The one writer of receipts: below the root, never through a link.
  static auto write_receipt(const std::filesystem::path& root, const std::filesystem::path& binary,
                            const Receipt& receipt) {
    // The receipt's place is derived from the binary's path, so the two move together.
    return write_atomically_below(root, receipt_path(binary), action_receipt_json(receipt));
  }
};

// Its documentation is always null, so the installer's steps for documentation are skipped without
// a separate code path.
struct PluginKind {
  using Identity = PluginIdentity;
  using Receipt = PluginReceipt;
  using Published = PublishedPlugin;

  // A plugin has no documentation.
  static const PublishedFile* documentation(const Published&) { return nullptr; }

  static std::filesystem::path binary_path(const std::filesystem::path& root, const Identity& identity) {
    return plugin_path(root, identity);
  }
  static std::string missing(const Identity& identity) {
    return fmt::format("Verified plugin {} is missing; run kestrix prep", format_plugin_identity(identity));
  }
  static auto read_verified(const std::filesystem::path& root, const Identity& identity) {
    return read_verified_plugin_receipt(root, identity);
  }
  static auto snapshot(const std::filesystem::path& root, const Identity& identity,
                       const SnapshotSource& source, std::string_view sha256) {
    return ensure_plugin_snapshot(root, identity, source, sha256);
  }
  static auto write_receipt(const std::filesystem::path& root, const std::filesystem::path& binary,
                            const Receipt& receipt) {
    return write_atomically_below(root, receipt_path(binary), plugin_receipt_json(receipt));
  }
};

}  // namespace kestrix::store_detail
