/*
 * Resolves the action references written in a pipeline to artifact identities for the current
 * platform. build_import_table first turns the imports into a table of directly named actions and
 * of namespaces, refusing clashing keys. resolve_action then tries the direct names and otherwise
 * goes by the number of parts in the reference: a bare name is searched for in the action lists of
 * the imported namespaces, two parts go through a namespace key, and three parts spell out the
 * identity. The action lists come from a callback, which for a registry reads prepared catalogs
 * from its roots.
 */
#include "kestrix/pipeline/runtime/resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kestrix/pipeline/runtime/action_loading.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/trusted_root.hpp"
#include "kestrix/support/platform.hpp"

namespace kestrix {
namespace {

// An alias replaces the pack name instead of adding to it: a pack imported under an alias can't be
// reached as `pack.action` unless another import provides that key.
const std::string& namespace_key(const ImportNamespace& space) {
  return space.alias ? *space.alias : space.pack;
}

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// With an error code given, a path that cannot be examined counts as no file instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Every namespace is asked, even after a match, since a second match makes the name ambiguous. An
// action list that cannot be obtained therefore fails the whole lookup, even when another
// namespace declares the action.
std::expected<ArtifactIdentity, std::string> resolve_bare(const ImportTable& table,
                                                          std::string_view reference,
                                                          const ActionListSource& source) {
  std::vector<ArtifactIdentity> candidates;
  for (const ImportNamespace& space : table.namespaces) {
    auto names = source(space.pack, space.version);
    if (!names) return std::unexpected(std::move(names.error()));
    if (std::find(names->begin(), names->end(), reference) == names->end()) continue;
    auto identity = canonical_identity(space.pack, space.version, reference, kPlatform);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // The same pack and version imported under two aliases leads to one identity, which is not an
    // ambiguity.
    if (std::find(candidates.begin(), candidates.end(), *identity) == candidates.end()) {
      candidates.push_back(std::move(*identity));
    }
  }
  if (candidates.empty()) {
    return std::unexpected(fmt::format(
        "Action '{}' is not declared by the imports; import it or use pack/version/action", reference));
  }
  if (candidates.size() > 1) {
    return std::unexpected(fmt::format("Ambiguous action '{}'; qualify it with an import alias", reference));
  }
  return std::move(candidates.front());
}

}  // namespace

std::expected<ImportTable, std::string> build_import_table(const std::vector<ImportDecl>& imports) {
  ImportTable table;
  // Items and namespaces share this one set of keys, so an item named `x` also conflicts with a
  // namespace `x`. The key `emit` is refused for both.
  std::set<std::string, std::less<>> used;
  for (const ImportDecl& declaration : imports) {
    if (const auto* items = std::get_if<ImportDecl::Items>(&declaration.data)) {
      for (const ImportItem& item : items->items) {
        const std::string& key = item.alias ? *item.alias : item.name;
        if (key == "emit" || !used.insert(key).second) {
          return std::unexpected(fmt::format("Conflicting import alias '{}'", key));
        }
        auto identity = canonical_identity(items->pack, items->version, item.name, kPlatform);
        if (!identity) return std::unexpected(std::move(identity.error()));
        table.actions.insert_or_assign(key, std::move(*identity));
      }
    } else {
      const auto& space = std::get<ImportDecl::Namespace>(declaration.data);
      if (auto valid = check_folder_name(space.pack); !valid)
        return std::unexpected(std::move(valid.error()));
      auto version = parse_version_spec(space.version);
      if (!version) return std::unexpected(std::move(version.error()));
      // Must stay the same choice as namespace_key, by which imports_by_alias searches. Two
      // versions of one pack without aliases have the same key and conflict here.
      const std::string& key = space.alias ? *space.alias : space.pack;
      if (key == "emit" || !used.insert(key).second) {
        return std::unexpected(fmt::format(
            "Conflicting import namespace '{}'; use distinct aliases for multiple versions", key));
      }
      table.namespaces.push_back({space.pack, std::move(*version), space.alias});
    }
  }
  return table;
}

// Only a pair of colons becomes a slash: "a::b" gives "a/b", a single colon stays, and ":::" gives
// "/:".
std::string normalize_action_path(std::string_view reference) {
  std::string out;
  out.reserve(reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (reference[i] == ':' && i + 1 < reference.size() && reference[i + 1] == ':') {
      out += '/';
      ++i;
    } else {
      out += reference[i];
    }
  }
  return out;
}

// The pointers lead into `namespaces`, which must neither go away nor grow while they are in use.
std::vector<const ImportNamespace*> imports_by_alias(const std::vector<ImportNamespace>& namespaces,
                                                     std::string_view first_part) {
  std::vector<const ImportNamespace*> found;
  for (const ImportNamespace& space : namespaces) {
    if (namespace_key(space) == first_part) found.push_back(&space);
  }
  return found;
}

// The first root with a usable catalog answers alone; lists from several roots are not merged. A
// root that fails the checks is passed over, but a catalog that passes them and then cannot be
// read ends the search with its error.
std::expected<std::vector<std::string>, std::string> find_prepared_catalog(const ActionRegistry& registry,
                                                                           std::string_view pack,
                                                                           std::string_view version) {
  for (const auto& root : registry.roots()) {
    const std::filesystem::path file = catalog_path(root, pack, version);
    if (!is_trusted_root(root) || !is_file(file) || !is_trusted_below(root, file.lexically_relative(root)))
      continue;
    auto catalog = read_catalog(root, pack, version);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return catalog_actions(*catalog, kPlatform);
  }
  return std::unexpected(
      fmt::format("No prepared catalog for {}/{}; run kestrix prep or install", pack, version));
}

std::expected<ArtifactIdentity, std::string> resolve_action(const ImportTable& table,
                                                            std::string_view reference,
                                                            const ActionListSource& source) {
  // Direct imports are matched against the reference exactly as written, before any splitting, so
  // they take precedence over namespaces.
  if (auto found = table.actions.find(std::string(reference)); found != table.actions.end())
    return found->second;
  const std::string normalized = normalize_action_path(reference);
  // Dots separate only where there is no slash, which keeps versions whole: "pack/1.2/act" has
  // three parts, while "pack.1.2.act" has four and is refused.
  const char separator = normalized.find('/') != std::string::npos ? '/' : '.';
  // The parts are views into `normalized`, which has to live until the switch is done.
  const std::vector<std::string_view> parts = split(normalized, separator);
  switch (parts.size()) {
    case 1:
      return resolve_bare(table, reference, source);
    case 2: {
      auto matches = imports_by_alias(table.namespaces, parts[0]);
      // Keys are unique in a table, so at most one namespace matches.
      if (matches.size() != 1) {
        return std::unexpected(fmt::format(
            "'{}' requires an imported namespace or explicit pack/version/action path", reference));
      }
      // Neither this form nor the three-part one consults `source`, so whether the pack declares
      // the action is not checked here.
      return canonical_identity(matches.front()->pack, matches.front()->version, parts[1], kPlatform);
    }
    case 3:
      return canonical_identity(parts[0], parts[1], parts[2], kPlatform);
    default:
      return std::unexpected(fmt::format("Invalid action path '{}'; use pack/version/action", reference));
  }
}

std::expected<ArtifactIdentity, std::string> resolve_action(const ImportTable& table,
                                                            std::string_view reference,
                                                            const ActionRegistry& registry) {
  // The catalogs are read only when a bare name has to be searched for; `registry` is borrowed
  // just for this call.
  return resolve_action(table, reference, [&registry](std::string_view pack, std::string_view version) {
    return find_prepared_catalog(registry, pack, version);
  });
}

}  // namespace kestrix
