// prep through the command line against the fake release repository: what it asks, what it
// installs and what a pipeline finds offline afterwards.

#include "preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cache_test_support.hpp"
#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/pipeline/store/paths.hpp"

namespace kestrix::cli {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Pack fx 1.0.0: echo, identity and twice (which needs fixture_plugin ^1.0); pack gx 1.0.0:
// echo; fixture_plugin 1.0.0 and spare 1.0.0.
json releases() {
  // The assets of all three actions go into one array and so into one release, which is why prep
  // is expected to look fx up once, not once per action.
  json fx = action_assets("echo", "1.0.0", KESTRIX_FIXTURE_ACTION_ECHO);
  for (json asset : action_assets("identity", "1.0.0", KESTRIX_FIXTURE_ACTION_IDENTITY)) fx.push_back(asset);
  for (json asset : action_assets("twice", "1.0.0", KESTRIX_FIXTURE_ACTION_PLUGIN_CALL,
                                  R"([{"name": "fixture_plugin", "version": "^1.0"}])"))
    fx.push_back(asset);
  // The action of gx is published as "other", though its binary is the echo fixture, so a bare
  // echo in a pipeline can only come from fx.
  return {release_of("action_packs/fx/v1.0.0", fx),
          release_of("action_packs/gx/v1.0.0", action_assets("other", "1.0.0", KESTRIX_FIXTURE_ACTION_ECHO)),
          release_of("plugins/fixture_plugin/v1.0.0",
                     {{{"name", plugin_asset("fixture_plugin", "1.0.0")}, {"file", KESTRIX_FIXTURE_PLUGIN}}}),
          release_of("plugins/spare/v1.0.0",
                     {{{"name", plugin_asset("spare", "1.0.0")}, {"file", KESTRIX_FIXTURE_PLUGIN}}})};
}

// How often each request target was asked for, by its last part.
std::size_t requests_ending(const ReleaseServer& server, std::string_view end) {
  // Targets are compared as the server recorded them, still percent-encoded, so callers write a
  // tag's slashes as %2F. A leading slash in the ending keeps a longer file name from matching.
  const auto paths = server.paths();
  return static_cast<std::size_t>(std::count_if(
      paths.begin(), paths.end(), [&](const std::string& path) { return path.ends_with(end); }));
}

// The file name is fixed, so a second call in the same sandbox replaces the first pipeline.
fs::path write_pipeline(const CliSandbox& sandbox, std::string_view text) {
  const fs::path file = sandbox.root() / "pipeline.kest";
  write_text(file, text);
  return file;
}

std::string summary(const CliSandbox& sandbox, int actions, int plugins) {
  std::string text = "Pipeline ready: " + std::to_string(actions) + " verified action(s), " +
                     std::to_string(plugins) + " verified plugin(s)\nActions: " + sandbox.actions().native() +
                     "\n";
  // The actions folder is printed even for zero actions, the plugins folder only when at least one
  // plugin was verified.
  if (plugins != 0) text += "Plugins: " + sandbox.plugins().native() + "\n";
  return text;
}

TEST(Prep, OneLookupPerReleaseThenEverythingLoadsOffline) {
  CliSandbox sandbox(releases());
  // Three actions of fx through a namespace (bare names search gx too), one through an item
  // import under two names, and a declared plugin that only twice needs plus one nobody needs.
  const fs::path file = write_pipeline(sandbox,
                                       "plugin fixture_plugin/1.0.0\n"
                                       "plugin spare/latest\n"
                                       "import gx/1.0.0\n"
                                       "import fx/1.0.0 as f\n"
                                       "from fx/1.0.0 import identity as same, identity as again\n"
                                       "accept Bytes $x\n"
                                       "$x >> echo >> same >> again >> emit(\"a\")\n"
                                       "$x >> f.twice >> emit(\"b\")\n");
  // Drops whatever was recorded before, so the counts below belong to this prep alone.
  sandbox.server().clear_requests();
  Outcome prepared = run({"prep", file.native()});
  ASSERT_EQ(prepared.code, 0) << prepared.err;
  // The three actions are echo, identity and twice: same and again are two names for one identity
  // binary and count once. Both declared plugins count, spare included, although no action needs
  // it.
  EXPECT_EQ(prepared.out, summary(sandbox, 3, 2));

  ReleaseServer& server = sandbox.server();
  for (std::string_view tag :
       {"action_packs%2Ffx%2Fv1.0.0", "action_packs%2Fgx%2Fv1.0.0", "plugins%2Ffixture_plugin%2Fv1.0.0"})
    EXPECT_EQ(requests_ending(server, tag), 1u) << tag;
  EXPECT_EQ(requests_ending(server, "checksums.txt"), 4u);  // fx, gx and both plugins
  // Metadata: once checked and once more while installing; the unused pack's never.
  for (std::string_view metadata : {"/echo_METADATA.json", "/identity_METADATA.json", "/twice_METADATA.json"})
    EXPECT_EQ(requests_ending(server, metadata), 2u) << metadata;
  EXPECT_EQ(requests_ending(server, "/other_METADATA.json"), 0u);
  // Even a pack that gives no action leaves its catalog in the cache, and spare's is stored under
  // "latest", the version the pipeline text names.
  EXPECT_TRUE(fs::exists(catalog_path(sandbox.actions(), "gx", "1.0.0")));
  EXPECT_TRUE(fs::exists(catalog_path(sandbox.plugins(), "spare", "latest")));

  // Again, and again forced: the same counts; forced, every binary is downloaded once more.
  server.clear_requests();
  EXPECT_EQ(run({"prep", file.native()}).out, summary(sandbox, 3, 2));
  // The requests are not cleared between the two runs. As the unforced one downloads no echo
  // binary, the single download counted after --force comes from the forced run.
  EXPECT_EQ(requests_ending(server, action_asset("echo", "1.0.0")), 0u);
  EXPECT_EQ(run({"prep", file.native(), "--force"}).out, summary(sandbox, 3, 2));
  EXPECT_EQ(requests_ending(server, action_asset("echo", "1.0.0")), 1u);
  EXPECT_EQ(requests_ending(server, plugin_asset("spare", "1.0.0")), 1u);

  // With the server gone, compiling can succeed only from what prep left in the two caches.
  sandbox.server().stop();
  auto pipeline = compile_pipeline(read_text(file), search_paths(read_settings()));
  ASSERT_TRUE(pipeline.has_value()) << pipeline_error_text(pipeline.error());
  // The compiled pipeline counts names rather than binaries, so identity appears twice here and
  // the total is 4 where prep reported 3.
  EXPECT_EQ(pipeline->actions.size(), 4u);  // echo, same, again, f/twice
}

TEST(Prep, APipelineWithoutActionsOrPluginsAsksNothing) {
  CliSandbox sandbox(releases());
  const fs::path file = write_pipeline(sandbox, "accept Bytes $x\n$x >> emit(\"out\")\n");
  sandbox.server().clear_requests();
  const fs::path actions = sandbox.root() / "a";
  const fs::path plugins = sandbox.root() / "p";
  // Both folders are given on the command line. The expected output names the actions folder
  // passed with -p and leaves the plugins folder out, because no plugin was verified.
  Outcome prepared = run({"prep", file.native(), "-p", actions.native(), "--plugins-path", plugins.native()});
  EXPECT_EQ(prepared.code, 0) << prepared.err;
  EXPECT_EQ(prepared.out, "Pipeline ready: 0 verified action(s), 0 verified plugin(s)\nActions: " +
                              actions.native() + "\n");
  EXPECT_EQ(sandbox.server().paths(), std::vector<std::string>{});
}

TEST(Prep, TheSelectedPluginReleaseMustSatisfyEveryRequirement) {
  json served = releases();
  // With 2.0.0 published beside 1.0.0, "latest" selects 2.0.0, while twice asks for ^1.0, which
  // accepts 1.0 and later but nothing from 2.0.0 on. The plugin's own declaration is valid; only
  // the two together fail.
  served.push_back(
      release_of("plugins/fixture_plugin/v2.0.0",
                 {{{"name", plugin_asset("fixture_plugin", "2.0.0")}, {"file", KESTRIX_FIXTURE_PLUGIN}}}));
  CliSandbox sandbox(served);
  const fs::path file =
      write_pipeline(sandbox, "plugin fixture_plugin/latest\nimport fx/1.0.0/twice\ntwice >> emit\n");
  Outcome failed = run({"prep", file.native()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "Error: Plugin fixture_plugin requires ^1.0, but selected 2.0.0\n");
  // Both caches must still be empty: the requirement has to be checked before anything is
  // installed, so a refused pipeline leaves nothing half prepared.
  EXPECT_EQ(cache_paths(sandbox.actions()), std::vector<std::string>{});
  EXPECT_EQ(cache_paths(sandbox.plugins()), std::vector<std::string>{});
}

TEST(Prep, EnsurePackReleaseCachesOnlyWhatWasFound) {
  CliSandbox sandbox(releases());
  PackReleases cache;
  // The caller owns the cache and passes it to each call, so a release found once can be reused
  // for as long as that object lives.
  auto first = ensure_pack_release(kestrix::testing::served("o/n"), cache, "fx", "1.0.0");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto again = ensure_pack_release(kestrix::testing::served("o/n"), cache, "fx", "1.0.0");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ((*first)->catalog.concrete_version, "1.0.0");
  // One request after two successful calls shows that the second was answered from the cache.
  EXPECT_EQ(requests_ending(sandbox.server(), "action_packs%2Ffx%2Fv1.0.0"), 1u);

  EXPECT_FALSE(ensure_pack_release(kestrix::testing::served("o/n"), cache, "fx", "9.0.0").has_value());
  EXPECT_FALSE(ensure_pack_release(kestrix::testing::served("o/n"), cache, "fx", "9.0.0").has_value());
  // A failed lookup is not remembered: each of the two calls asks the server again, so a release
  // published in the meantime could still be found.
  EXPECT_EQ(requests_ending(sandbox.server(), "action_packs%2Ffx%2Fv9.0.0"), 2u);
  // The one entry is fx 1.0.0; the failures for 9.0.0 must not leave an empty entry behind.
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace kestrix::cli
