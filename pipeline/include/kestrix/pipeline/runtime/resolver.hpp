#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/store/identity.hpp"

// The import table of a pipeline and the resolution of called names to action identities. The
// same resolution serves offline compilation (prepared catalogs) and the preparation (releases);
// only the source of a pack's action names differs.
namespace kestrix {

class ActionRegistry;

struct ImportNamespace {
  std::string pack;
  std::string version;  // "latest" or an exact version without a leading "v"
  std::optional<std::string> alias;

  bool operator==(const ImportNamespace&) const = default;
};

struct ImportTable {
  std::vector<ImportNamespace> namespaces;                    // source order
  std::unordered_map<std::string, ArtifactIdentity> actions;  // item alias (or name) -> identity
};

// Given a pack and a version: the action names its release holds for this platform.
using ActionListSource = std::function<std::expected<std::vector<std::string>, std::string>(
    std::string_view pack, std::string_view version)>;

std::expected<ImportTable, std::string> build_import_table(const std::vector<ImportDecl>& imports);

// Every "::" replaced by "/", scanning from the left without overlaps.
std::string normalize_action_path(std::string_view reference);

// The namespaces whose key (alias, or pack without alias) equals `first_part`, in table order.
std::vector<const ImportNamespace*> imports_by_alias(const std::vector<ImportNamespace>& namespaces,
                                                     std::string_view first_part);

// The actions of the first prepared catalog of pack and version over the registry's roots.
std::expected<std::vector<std::string>, std::string> find_prepared_catalog(const ActionRegistry& registry,
                                                                           std::string_view pack,
                                                                           std::string_view version);

std::expected<ArtifactIdentity, std::string> resolve_action(const ImportTable& table,
                                                            std::string_view reference,
                                                            const ActionListSource& source);
// Offline: bare names are looked up in the prepared catalogs of the registry's roots.
std::expected<ArtifactIdentity, std::string> resolve_action(const ImportTable& table,
                                                            std::string_view reference,
                                                            const ActionRegistry& registry);

}  // namespace kestrix
