// The import table and the resolution of called names to action identities.

#include "kestrix/pipeline/runtime/resolver.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kestrix/pipeline/runtime/action_loading.hpp"
#include "runtime_support.hpp"

namespace kestrix {
namespace {

using testing::install_action;
using testing::RuntimeSandbox;

ImportDecl items(std::string pack, std::string version, std::vector<ImportItem> list) {
  return ImportDecl{ImportDecl::Items{std::move(pack), std::move(version), std::move(list)}};
}
ImportDecl space(std::string pack, std::string version, std::optional<std::string> alias = std::nullopt) {
  return ImportDecl{ImportDecl::Namespace{std::move(pack), std::move(version), std::move(alias)}};
}
// value() throws when a part is invalid, so this suits only names and versions known to be good.
ArtifactIdentity id(std::string_view pack, std::string_view version, std::string_view action) {
  return canonical_identity(pack, version, action, kPlatform).value();
}

// A source with fixed lists that records what it was asked.
struct FakeSource {
  std::map<std::string, std::vector<std::string>> lists;  // "pack/version" -> names
  // A key is recorded before it is looked up, so requests that end in an error appear here too.
  std::vector<std::string> asked;
  ActionListSource source() {
    // The returned source points back at this object, which must outlive it. Changes to the lists
    // show up in later calls, and a test below relies on that by erasing one.
    return [this](std::string_view pack,
                  std::string_view version) -> std::expected<std::vector<std::string>, std::string> {
      std::string key = std::string(pack) + "/" + std::string(version);
      asked.push_back(key);
      auto found = lists.find(key);
      // A missing key is an error and not an empty list: "the pack could not be listed" must stay
      // distinct from "the pack has no such action".
      if (found == lists.end()) return std::unexpected("no list for " + key);
      return found->second;
    };
  }
};

TEST(ImportTable, BuildsItemsAndNamespaces) {
  RuntimeSandbox sandbox;
  // Pack q is imported twice without conflict because the names it is reached by differ: "q" for
  // the first and "ql" for the second.
  auto table = build_import_table({items("p", "1.0.0", {{"resize", std::nullopt}, {"crop", "c"}}),
                                   space("q", "v2.0.0"), space("q", "latest", "ql")});
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->actions.at("resize"), id("p", "1.0.0", "resize"));
  EXPECT_EQ(table->actions.at("c"), id("p", "1.0.0", "crop"));
  // An alias replaces the original name, so the action imported as "c" cannot be called as "crop".
  EXPECT_FALSE(table->actions.contains("crop"));
  ASSERT_EQ(table->namespaces.size(), 2u);
  // Namespaces keep the order of their declarations, and "v2.0.0" is stored without its "v".
  EXPECT_EQ(table->namespaces[0], (ImportNamespace{"q", "2.0.0", std::nullopt}));
  EXPECT_EQ(table->namespaces[1], (ImportNamespace{"q", "latest", "ql"}));
}

TEST(ImportTable, FailureMessages) {
  RuntimeSandbox sandbox;
  const std::string kNamespace = "'; use distinct aliases for multiple versions";
  struct Case {
    std::vector<ImportDecl> imports;
    std::string expected;
  };
  // The name "emit" is refused as an alias, as an item's own name and as a namespace alias. Items
  // and namespaces share one set of names, and the declaration that comes second is the one
  // reported: the two cases with "r" are the same pair in both orders and give different messages.
  const Case cases[] = {
      {{items("p", "1.0.0", {{"resize", "emit"}})}, "Conflicting import alias 'emit'"},
      {{items("p", "1.0.0", {{"emit", std::nullopt}})}, "Conflicting import alias 'emit'"},
      {{items("p", "1.0.0", {{"a", std::nullopt}, {"b", "a"}})}, "Conflicting import alias 'a'"},
      {{space("p", "1.0.0"), space("p", "2.0.0")}, "Conflicting import namespace 'p" + kNamespace},
      {{space("p", "1.0.0", "emit")}, "Conflicting import namespace 'emit" + kNamespace},
      {{items("p", "1.0.0", {{"x", "r"}}), space("q", "1.0.0", "r")},
       "Conflicting import namespace 'r" + kNamespace},
      {{space("q", "1.0.0", "r"), items("p", "1.0.0", {{"x", "r"}})}, "Conflicting import alias 'r'"},
      {{space("p q", "1.0.0")}, "Invalid artifact name component 'p q'"},
      {{space("..", "1.0.0")}, "Invalid artifact name component '..'"},
      {{space("p", "1.0")}, parse_version_spec("1.0").error()},
      {{items("p", "1.0.0", {{"bad/name", std::nullopt}})}, "Invalid artifact name component 'bad/name'"},
      {{items("p", "one", {{"a", std::nullopt}})}, parse_version_spec("one").error()},
  };
  for (const Case& c : cases) {
    auto table = build_import_table(c.imports);
    ASSERT_FALSE(table.has_value()) << c.expected;
    EXPECT_EQ(table.error(), c.expected);
  }
  // Three versions of one pack are accepted, since they are reached as a, b and p.
  EXPECT_TRUE(build_import_table({space("p", "1.0.0", "a"), space("p", "2.0.0", "b"), space("p", "3.0.0")}));
}

// Pairs are consumed from the left without overlap. In "a:::b" the first two colons become a slash
// and the third stays, giving "a/:b"; four colons are two pairs and give "a//b", with an empty
// part in the middle. A single colon is left alone.
TEST(NormalizeActionPath, ReplacesDoubleColonsFromTheLeft) {
  RuntimeSandbox sandbox;
  EXPECT_EQ(normalize_action_path("a::b::c"), "a/b/c");
  EXPECT_EQ(normalize_action_path("a:::b"), "a/:b");
  EXPECT_EQ(normalize_action_path("a::::b"), "a//b");
  EXPECT_EQ(normalize_action_path("a:b"), "a:b");
}

TEST(ResolveAction, FormsOfReferences) {
  RuntimeSandbox sandbox;
  auto table = build_import_table({items("p", "1.0.0", {{"resize", std::nullopt}, {"crop", "c"}}),
                                   space("img", "v2.0.0", "a"), space("aud", "latest")});
  ASSERT_TRUE(table.has_value()) << table.error();
  // The keys carry the normalized version: the import says "v2.0.0" but the source is asked for
  // "img/2.0.0". Both lists contain "sharpen" to make that name ambiguous.
  FakeSource fake{{{"img/2.0.0", {"blur", "sharpen"}}, {"aud/latest", {"gain", "sharpen"}}}, {}};

  struct Case {
    std::string reference;
    std::expected<ArtifactIdentity, std::string> expected;
  };
  // A qualified name is not checked against the lists: "a::anything" resolves although no list has
  // it. A full path such as "x/1.0.0/y" needs no import at all. Dots can separate a namespace from
  // an action, but a version has dots of its own, so "p.1.0.0.resize" falls into too many parts.
  // "p//resize" does have three parts, and fails on its empty version.
  const Case cases[] = {
      {"resize", id("p", "1.0.0", "resize")},
      {"c", id("p", "1.0.0", "crop")},
      {"blur", id("img", "2.0.0", "blur")},
      {"gain", id("aud", "latest", "gain")},
      {"a::anything", id("img", "2.0.0", "anything")},
      {"a/anything", id("img", "2.0.0", "anything")},
      {"a.anything", id("img", "2.0.0", "anything")},
      {"aud::gain", id("aud", "latest", "gain")},
      {"x/1.0.0/y", id("x", "1.0.0", "y")},
      {"x::v1.0.0::y", id("x", "1.0.0", "y")},
      {"sharpen", std::unexpected("Ambiguous action 'sharpen'; qualify it with an import alias")},
      {"nothing",
       std::unexpected(
           "Action 'nothing' is not declared by the imports; import it or use pack/version/action")},
      {"zz::blur",
       std::unexpected("'zz::blur' requires an imported namespace or explicit pack/version/action path")},
      {"p.1.0.0.resize", std::unexpected("Invalid action path 'p.1.0.0.resize'; use pack/version/action")},
      {"a/b/c/d", std::unexpected("Invalid action path 'a/b/c/d'; use pack/version/action")},
      {"p//resize", std::unexpected(parse_version_spec("").error())},
      {"p/1.0.0/", std::unexpected("Invalid artifact name component ''")},
      {"a::bad name", std::unexpected("Invalid artifact name component 'bad name'")},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_action(*table, c.reference, fake.source());
    // Comparing the whole expected covers both outcomes, so a success where an error was due also
    // fails, and the reference tells which case it was.
    EXPECT_EQ(resolved, c.expected) << c.reference;
  }
}

TEST(ResolveAction, ItemsNeedNoListAndBareNamesAskEveryNamespace) {
  RuntimeSandbox sandbox;
  // Aliases a and b name the same pack and version, while c names another version of that pack.
  auto table =
      build_import_table({items("p", "1.0.0", {{"resize", std::nullopt}}), space("img", "1.0.0", "a"),
                          space("img", "1.0.0", "b"), space("img", "2.0.0", "c")});
  ASSERT_TRUE(table.has_value()) << table.error();
  FakeSource fake{{{"img/1.0.0", {"blur", "only_one"}}, {"img/2.0.0", {"blur"}}}, {}};
  EXPECT_TRUE(resolve_action(*table, "resize", fake.source()).has_value());
  // An imported item is found in the table itself, so the source must not have been asked.
  EXPECT_TRUE(fake.asked.empty());
  // Two namespaces of one pack and version give one identity; another version makes it ambiguous.
  EXPECT_EQ(resolve_action(*table, "only_one", fake.source()), id("img", "1.0.0", "only_one"));
  // "blur" is listed by both versions and so gives two different identities, whereas "only_one"
  // gave the same identity twice and was accepted.
  EXPECT_EQ(resolve_action(*table, "blur", fake.source()).error(),
            "Ambiguous action 'blur'; qualify it with an import alias");
  // A source error ends the resolution even when another namespace lists the name.
  fake.lists.erase("img/2.0.0");
  EXPECT_EQ(resolve_action(*table, "only_one", fake.source()).error(), "no list for img/2.0.0");
}

TEST(FindPreparedCatalog, FirstRootWithTheCatalogFile) {
  RuntimeSandbox sandbox;
  const std::filesystem::path first = sandbox.root() / "first";
  // Installed as "v1.0.0" and looked up as "1.0.0": both spellings have to lead to one catalog.
  install_action(first, "img", "v1.0.0", "blur", KESTRIX_FIXTURE_ACTION_IDENTITY);
  install_action(sandbox.actions(), "img", "1.0.0", "blur", KESTRIX_FIXTURE_ACTION_IDENTITY);
  install_action(sandbox.actions(), "img", "1.0.0", "sharpen", KESTRIX_FIXTURE_ACTION_ECHO);
  // The first root was never created and has to be passed over without an error.
  ActionRegistry registry({sandbox.root() / "none", first, sandbox.actions()});
  auto names = find_prepared_catalog(registry, "img", "1.0.0");
  ASSERT_TRUE(names.has_value()) << names.error();
  // The last root also offers "sharpen". Its absence here shows that the first catalog found is
  // used alone and that catalogs are not merged.
  EXPECT_EQ(*names, std::vector<std::string>{"blur"});

  EXPECT_EQ(find_prepared_catalog(registry, "img", "2.0.0").error(),
            "No prepared catalog for img/2.0.0; run kestrix prep or install");

  // An unreadable catalog in the first root that has one is reported; later roots are not tried.
  testing::write_text(catalog_path(first, "img", "1.0.0"), "{ not json");
  auto broken = find_prepared_catalog(registry, "img", "1.0.0");
  ASSERT_FALSE(broken.has_value());
  // Only the position's beginning is compared, so the test does not depend on the column or on the
  // rest of the parser's wording.
  EXPECT_TRUE(broken.error().find("at line 1 column") != std::string::npos) << broken.error();

  // Offline resolution reads the catalogs of the registry's roots; a leading "v" is dropped.
  ActionRegistry later({sandbox.actions()});
  auto table = build_import_table({space("img", "v1.0.0")});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(resolve_action(*table, "sharpen", later), id("img", "1.0.0", "sharpen"));
  ActionRegistry nowhere({sandbox.root() / "none"});
  // A bare name cannot be resolved without the catalog, and the catalog's own error comes back in
  // place of "not declared by the imports", which would hide the missing preparation.
  EXPECT_EQ(resolve_action(*table, "sharpen", nowhere).error(),
            "No prepared catalog for img/1.0.0; run kestrix prep or install");
}

}  // namespace
}  // namespace kestrix
