// An action and the plugin it needs, installed from the fake release repository, then compiled
// and run by the runtime with the server gone.

#include <gtest/gtest.h>

#include "install_support.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/pipeline/release/action_install.hpp"
#include "kestrix/pipeline/release/plugin_install.hpp"
#include "kestrix/pipeline/runtime/run.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "release_server.hpp"

namespace kestrix {
namespace {

using testing::kRepository;

// Follows one plugin and one action from published release to executed pipeline. Both are looked
// up and installed while the server runs; then the server is stopped, and compiling and running
// have to work from the sandbox's caches. The action's metadata asks for the plugin as "^1.0",
// which the installed 1.0.0 satisfies. The final text is checked only after every earlier stage
// has succeeded.
TEST(ReleaseEndToEnd, InstalledActionRunsOffline) {
  testing::ReleaseServer server(testing::repository_of(
      {testing::release_of(
           "plugins/fixture_plugin/v1.0.0",
           {{{"name", testing::plugin_asset("fixture_plugin", "1.0.0")}, {"file", KESTRIX_FIXTURE_PLUGIN}}}),
       testing::release_of("action_packs/fx/v1.0.0",
                           testing::action_assets("twice", "1.0.0", KESTRIX_FIXTURE_ACTION_PLUGIN_CALL,
                                                  R"([{"name": "fixture_plugin", "version": "^1.0"}])"))}));
  testing::ReleaseSandbox sandbox(server);

  auto plugin_release = find_release(testing::served(kRepository), kPluginsKind, "fixture_plugin", "1.0.0");
  ASSERT_TRUE(plugin_release.has_value()) << plugin_release.error();
  // Installed under the exact version 1.0.0, the same one the pipeline source names in its plugin
  // line.
  auto installed_plugin = install_plugin(kRepository, sandbox.plugins(),
                                         *plugin_identity("fixture_plugin", "1.0.0"), *plugin_release, false);
  ASSERT_TRUE(installed_plugin.has_value()) << installed_plugin.error();

  auto pack_release = find_release(testing::served(kRepository), kActionPacksKind, "fx", "1.0.0");
  ASSERT_TRUE(pack_release.has_value()) << pack_release.error();
  // The pack is released as a whole, so the identity adds the action's name and the platform to
  // pick one binary from it.
  const ArtifactIdentity twice = *canonical_identity("fx", "1.0.0", "twice", kPlatform);
  auto installed = install_action(kRepository, sandbox.actions(), twice, *pack_release, false);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The metadata's requirements are recorded in the receipt.
  EXPECT_EQ(read_action_receipt(receipt_path(artifact_path(sandbox.actions(), twice)))->plugins,
            (std::vector<Requirement>{{"fixture_plugin", "^1.0"}}));

  // Stopping must come after both installations and before compilation; a later stop would let a
  // compile-time download go unnoticed.
  server.stop();
  // The source declares the plugin, imports the action and sends the input $x through twice to the
  // output "out". Search paths come from the settings, not from the paths used for installing.
  auto pipeline = compile_pipeline(
      "plugin fixture_plugin/1.0.0\nimport fx/1.0.0/twice\n"
      "accept Bytes $x\n$x >> twice >> emit(\"out\")",
      search_paths(read_settings()));
  ASSERT_TRUE(pipeline.has_value()) << pipeline_error_text(pipeline.error());
  std::vector<Payload> inputs;
  inputs.push_back(Payload::data(Vec<std::uint8_t>::copy_of(std::vector<std::uint8_t>{1, 2, 3})));
  auto outputs = run_pipeline(*pipeline, std::move(inputs));
  ASSERT_TRUE(outputs.has_value()) << pipeline_error_text(outputs.error());
  // Expects the run to yield exactly one output, matching the single emit.
  auto out = take_single_output(std::move(*outputs));
  ASSERT_TRUE(out.has_value()) << pipeline_error_text(out.error());
  // The tag is asserted first because the next line reads the arg member of the payload, which is
  // meaningful only for this tag.
  ASSERT_EQ(out->tag(), PayloadTag::Arg);
  EXPECT_EQ(text_view(out->raw().u.arg), "plugin returned 42");
}

}  // namespace
}  // namespace kestrix
