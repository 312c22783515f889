// Compiling pipeline text against fixture modules installed in temporary caches.

#include "kestrix/pipeline/runtime/compile.hpp"

#include <gtest/gtest.h>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "runtime_support.hpp"

namespace kestrix {
namespace {

using testing::install_action;
using testing::install_plugin;
using testing::RuntimeSandbox;

// The search paths come from the environment as it is now, so a RuntimeSandbox must exist before
// the call. A failed compile is recorded and gives an empty Pipeline, after which the calling test
// goes on.
Pipeline compiled(std::string_view source) {
  auto pipeline = compile_pipeline(source, search_paths(read_settings()));
  EXPECT_TRUE(pipeline.has_value()) << (pipeline ? "" : pipeline_error_text(pipeline.error()));
  if (!pipeline) return Pipeline{};
  return std::move(*pipeline);
}

// The counterpart of compiled for sources that must fail. An unexpected success is recorded and
// gives a default error, since there is none to read.
PipelineError compile_error(std::string_view source) {
  auto pipeline = compile_pipeline(source, search_paths(read_settings()));
  EXPECT_FALSE(pipeline.has_value()) << source;
  return pipeline ? PipelineError{} : pipeline.error();
}

std::string arg_text(const Payload& payload) {
  // The tag is checked before the union member is read. A payload of another kind gives a text
  // that names its variant, so the caller's comparison fails with a useful message.
  if (payload.tag() != PayloadTag::Arg) return "not an Arg: " + std::string(payload.variant_name());
  return std::string(text_view(payload.raw().u.arg));
}

// The count covers the whole process and keeps growing from test to test, so the tests take it
// first and compare differences.
std::size_t system_loads() {
  return LibraryCache::process().system_loads();
}

// Installs the usual fixtures into the sandbox's caches.
void install_fixtures(const RuntimeSandbox& sandbox) {
  install_plugin(sandbox.plugins(), "fixture_plugin", "1.0.0", KESTRIX_FIXTURE_PLUGIN);
  install_action(sandbox.actions(), "fx", "1.0.0", "identity", KESTRIX_FIXTURE_ACTION_IDENTITY);
  install_action(sandbox.actions(), "fx", "1.0.0", "echo", KESTRIX_FIXTURE_ACTION_ECHO);
  // Calls into the plugin when it runs, and its receipt says so. A pipeline that uses it must
  // therefore declare fixture_plugin in a version that fits ^1.0; the 1.0.0 installed above does.
  install_action(sandbox.actions(), "fx", "1.0.0", "twice", KESTRIX_FIXTURE_ACTION_PLUGIN_CALL,
                 {{"fixture_plugin", "^1.0"}});
}

TEST(CompilePipeline, SyntaxErrorsAreJoinedIntoOneParseError) {
  RuntimeSandbox sandbox;
  const std::string_view source = "plugin a\nplugin b\n}";
  auto parsed = parse_pipeline(source);
  ASSERT_FALSE(parsed.has_value());
  // At least two errors are needed, or the joining with ", " would not be tested at all.
  ASSERT_GE(parsed.error().size(), 2u);
  std::string joined;
  for (const ParseError& error : parsed.error())
    joined += (joined.empty() ? "" : ", ") + format_parse_error(error);
  EXPECT_EQ(compile_error(source), PipelineError::parse("Syntax error in pipeline: " + joined));
  EXPECT_TRUE(pipeline_error_text(compile_error(source))
                  .starts_with("Parse error: Syntax error in pipeline: Plugin version is required"));
}

TEST(CompilePipeline, ValidationErrorComesUnchangedBeforeAnyFileIsTouched) {
  RuntimeSandbox sandbox;
  // The declared plugin is not installed either, so this source would also fail at the plugin
  // step. Getting the validator's message shows that validation comes first.
  const std::string_view source = "plugin missing/1.0.0\nnothing >> $y >> nothing >> $y";
  auto message = validate_semantics(*parse_pipeline(source));
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(compile_error(source), PipelineError::compile(message.error()));
  // The cache folder would exist if the plugin step had started to work in it; the compile stopped
  // before that.
  EXPECT_FALSE(std::filesystem::exists(sandbox.plugins()));
}

TEST(CompilePipeline, FailureMessagesOfEachStep) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  struct Case {
    std::string source;
    PipelineError expected;
  };
  // Several sources have more than one thing wrong, and the expected text shows which step speaks
  // first: plugins are loaded before the import table is built, and names are looked up last.
  // Importing fx/1.0.0 twice conflicts even though both versions are the same, because both claim
  // the namespace 'fx'.
  const Case cases[] = {
      {"plugin absent/1.0.0\nimport fx/1.0.0/identity\nidentity >> emit",
       PipelineError::action("Verified plugin absent/1.0.0 (linux-x86_64) is missing; run kestrix prep")},
      {"plugin fixture_plugin/1.0.0\nplugin fixture_plugin/1.0.0",
       PipelineError::action(
           "Duplicate plugin declaration 'fixture_plugin'; declare one explicit version per plugin")},
      // The plugin problem is reported before the conflicting import.
      {"plugin absent/1.0.0\nimport fx/1.0.0/identity as x\nimport fx/1.0.0/echo as x",
       PipelineError::action("Verified plugin absent/1.0.0 (linux-x86_64) is missing; run kestrix prep")},
      {"import fx/1.0.0/identity as x\nimport fx/1.0.0/echo as x",
       PipelineError::compile("Conflicting import alias 'x'")},
      {"import fx/1.0.0\nimport fx/1.0.0",
       PipelineError::compile(
           "Conflicting import namespace 'fx'; use distinct aliases for multiple versions")},
      {"nothing >> emit",
       PipelineError::action("Action 'nothing' is not declared by the imports; import it or use "
                             "pack/version/action")},
      {"import fx/1.0.0\nnothing",
       PipelineError::action("Action 'nothing' is not declared by the imports; import "
                             "it or use pack/version/action")},
      {"import other/1.0.0\nnothing",
       PipelineError::action("No prepared catalog for other/1.0.0; run kestrix prep or install")},
      {"zz.identity", PipelineError::action("'zz/identity' requires an imported namespace or explicit "
                                            "pack/version/action path")},
      {"import fx/1.0.0 as f\nf.absent",
       PipelineError::action(
           "Verified binary for fx/1.0.0/absent (linux-x86_64) is missing; run kestrix prep or "
           "install")},
      {"import fx/1.0.0/twice\ntwice",
       PipelineError::action(
           "Required plugin 'fixture_plugin' is undeclared; add plugin fixture_plugin/<version> "
           "to the pipeline")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile_error(c.source), c.expected) << c.source;
  }
}

TEST(CompilePipeline, OnlyEmitNeedsNoCache) {
  RuntimeSandbox sandbox;
  // The sink emit is built in and is not looked up in any cache, so this pipeline has no action to
  // load.
  Pipeline pipeline = compiled("accept Bytes $x\n$x >> emit(\"out\")");
  EXPECT_TRUE(pipeline.actions.empty());
  EXPECT_EQ(pipeline.program.params.size(), 1u);
  // The registry exists even with nothing to load, and its first root is the folder the
  // environment names, although that folder has not been created.
  ASSERT_NE(pipeline.registry, nullptr);
  EXPECT_EQ(pipeline.registry->roots().front(), sandbox.actions());
  EXPECT_FALSE(std::filesystem::exists(sandbox.actions()));
  EXPECT_FALSE(std::filesystem::exists(sandbox.plugins()));
}

TEST(CompilePipeline, EachDistinctNameOnceAndAliasesShareOneLoad) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  const std::size_t loads = system_loads();
  Pipeline pipeline = compiled(
      "from fx/1.0.0 import identity as same, echo\n"
      "import fx/1.0.0 as f\n"
      "accept Bytes $x\n"
      "$x >> echo >> $a\n"
      "$a >> echo >> same >> $b\n"
      "$b >> f.identity >> echo >> emit\n");
  // Five calls before emit use three names: echo, same and f/identity. The three uses of echo
  // share one instance.
  ASSERT_EQ(pipeline.actions.size(), 3u);
  // The two names for identity lead to one module, so three instances need just two libraries,
  // identity and echo. The registry's cache holds the same two.
  EXPECT_EQ(system_loads(), loads + 2);
  EXPECT_EQ(pipeline.registry->cached_count().value(), 2u);
  const ActionInstance& same = *pipeline.actions.at("same");
  // Instances are kept under the name as the pipeline calls it, with the dot of a qualified name
  // turned into a slash.
  const ActionInstance& qualified = *pipeline.actions.at("f/identity");
  EXPECT_NE(&same, &qualified);
  EXPECT_EQ(same.library, qualified.library);
  EXPECT_EQ(same.identity, qualified.identity);
  // The instance reports the action's own name, not the alias it was imported under.
  EXPECT_EQ(same.name(), "identity");
  EXPECT_FALSE(pipeline.actions.contains("emit"));

  Payload echoed =
      run_action(pipeline.actions.at("echo")->entries,
                 Payload::with_args(Payload::arg("in"), args_to_ffi(std::vector<ffi::FfiString>{}),
                                    kwargs_to_ffi(std::vector<ffi::FfiStringPair>{})));
  EXPECT_EQ(arg_text(echoed), "args=[] kwargs=[]");
}

TEST(CompilePipeline, StopsAtTheFirstNameThatFails) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  const std::size_t loads = system_loads();
  // Calls are resolved from left to right: identity is opened, unknown fails, and echo behind it
  // is not reached.
  EXPECT_EQ(compile_error("import fx/1.0.0\nidentity >> unknown >> echo"),
            PipelineError::action(
                "Action 'unknown' is not declared by the imports; import it or use pack/version/action"));
  EXPECT_EQ(system_loads(), loads + 1);  // identity only: echo was never looked at
}

TEST(CompilePipeline, PluginReachedThroughTheHandleAndRegistryReleasedWithTheLastHolder) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  std::weak_ptr<const PluginRegistry> registry;
  // Declared outside the block so that the cloned handle outlives the pipeline it came from.
  std::optional<PluginHandle> kept;
  {
    Pipeline pipeline = compiled(
        "plugin fixture_plugin/1.0.0\n"
        "import fx/1.0.0/twice\n"
        "import fx/1.0.0/identity\n"
        "identity >> twice >> emit");
    const ActionInstance& twice = *pipeline.actions.at("twice");
    ASSERT_TRUE(twice.plugin_handle().has_value());
    EXPECT_FALSE(pipeline.actions.at("identity")->plugin_handle().has_value());

    Payload out = run_action(twice.entries, Payload::arg("x"));
    EXPECT_EQ(arg_text(out), "plugin returned 42");

    // The handle's context is the registry reference its box holds.
    const auto* shared = static_cast<const ffi::PluginShared*>(twice.plugin_handle()->raw().shared.value);
    // The cast must name exactly the type the handle's box holds, since the context is an untyped
    // pointer. Storing the result in a weak_ptr adds no owner, so the test itself does not keep
    // the registry alive.
    registry = *static_cast<const std::shared_ptr<const PluginRegistry>*>(shared->context);
    EXPECT_EQ(registry.lock()->entries.size(), 1u);
    // The clone is a holder in its own right. When the pipeline is destroyed at the end of the
    // block the registry lives on through it, and it goes when the clone is reset.
    kept.emplace(twice.plugin_handle()->clone());
  }
  EXPECT_FALSE(registry.expired());
  kept.reset();
  EXPECT_TRUE(registry.expired());
}

TEST(CompilePipeline, TwoActionsShareOnePluginRegistryAndOpenThePluginOnce) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  // The same fixture module under a second name. It is a separate action with a snapshot of its
  // own, so it is opened as a library of its own.
  install_action(sandbox.actions(), "fx", "1.0.0", "again", KESTRIX_FIXTURE_ACTION_PLUGIN_CALL,
                 {{"fixture_plugin", "^1.0"}});
  const std::size_t loads = system_loads();
  Pipeline pipeline =
      compiled("plugin fixture_plugin/1.0.0\nimport fx/1.0.0 as f\nf.twice >> f.again >> emit");
  EXPECT_EQ(system_loads(), loads + 2);  // the two action snapshots; the plugin is not opened yet
  auto context = [](const ActionInstance& instance) {
    return static_cast<const ffi::PluginShared*>(instance.plugin_handle()->raw().shared.value)->context;
  };
  const ActionInstance& twice = *pipeline.actions.at("f/twice");
  const ActionInstance& again = *pipeline.actions.at("f/again");
  // Compares the registries the contexts point to and not the contexts themselves, because two
  // handles may each hold their own reference to the same registry.
  EXPECT_EQ(static_cast<const std::shared_ptr<const PluginRegistry>*>(context(twice))->get(),
            static_cast<const std::shared_ptr<const PluginRegistry>*>(context(again))->get());
  EXPECT_EQ(arg_text(run_action(twice.entries, Payload::arg("x"))), "plugin returned 42");
  EXPECT_EQ(arg_text(run_action(again.entries, Payload::arg("x"))), "plugin returned 42");
  // The first call into the plugin opened it and the second found it open: two action libraries
  // plus one plugin make three.
  EXPECT_EQ(system_loads(), loads + 3);
}

TEST(CompilePipeline, DeclaredPluginNobodyNeedsIsVerifiedButNeverOpened) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  const std::size_t loads = system_loads();
  Pipeline pipeline = compiled("plugin fixture_plugin/1.0.0\nimport fx/1.0.0/identity\nidentity >> emit");
  // The one library opened is identity's. The plugin's would be opened on a first call, and no
  // action here makes one.
  EXPECT_EQ(system_loads(), loads + 1);
  // Verifying the plugin leaves its snapshot folder behind, which is the sign that the declaration
  // was acted on although nothing uses it.
  EXPECT_TRUE(std::filesystem::exists(sandbox.plugins() / ".objects"));
}

TEST(CompilePipeline, TwoPipelinesUsingOneActionOpenItsLibraryOnce) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  const std::string_view source = "import fx/1.0.0/echo\necho >> emit";
  const std::size_t loads = system_loads();
  Pipeline first = compiled(source);
  Pipeline second = compiled(source);
  EXPECT_EQ(system_loads(), loads + 1);
  // The two pipelines have separate registries, so neither can find the other's loaded action
  // there. That the library is still shared is the work of the process-wide library cache.
  EXPECT_NE(first.registry, second.registry);
  EXPECT_NE(first.actions.at("echo"), second.actions.at("echo"));
  EXPECT_EQ(first.actions.at("echo")->library, second.actions.at("echo")->library);
}

TEST(CompilePipeline, SearchesOnlyThePathsItIsGiven) {
  RuntimeSandbox sandbox;
  const std::filesystem::path actions = sandbox.root() / "other-actions";
  const std::filesystem::path plugins = sandbox.root() / "other-plugins";
  install_plugin(plugins, "fixture_plugin", "1.0.0", KESTRIX_FIXTURE_PLUGIN);
  install_action(actions, "fx", "1.0.0", "twice", KESTRIX_FIXTURE_ACTION_PLUGIN_CALL,
                 {{"fixture_plugin", "^1.0"}});
  const std::string_view source = "plugin fixture_plugin/1.0.0\nimport fx/1.0.0/twice\ntwice >> emit";

  // The environment names the sandbox's own (empty) caches, which hold neither.
  EXPECT_EQ(compile_error(source),
            PipelineError::action(
                "Verified plugin fixture_plugin/1.0.0 (linux-x86_64) is missing; run kestrix prep"));
  // The same source that just failed now compiles, with nothing changed but the paths passed in.
  auto pipeline = compile_pipeline(source, SearchPaths{{actions}, {plugins}});
  ASSERT_TRUE(pipeline.has_value()) << pipeline_error_text(pipeline.error());
  EXPECT_EQ(pipeline->registry->roots(), std::vector<std::filesystem::path>{actions});
  EXPECT_EQ(arg_text(run_action(pipeline->actions.at("twice")->entries, Payload::arg("x"))),
            "plugin returned 42");
  // An empty list of plugin roots is taken as it is: there is no falling back to the environment
  // or the home folder, so the plugin counts as missing.
  EXPECT_EQ(compile_pipeline(source, SearchPaths{{actions}, {}}).error(),
            PipelineError::action(
                "Verified plugin fixture_plugin/1.0.0 (linux-x86_64) is missing; run kestrix prep"));
}

TEST(CompilePasses, RunOneByOneWithStructuredErrors) {
  RuntimeSandbox sandbox;
  install_fixtures(sandbox);
  const SearchPaths paths = search_paths(read_settings());

  // Parsing keeps every syntax error; compile flattens the same list.
  auto broken = parse_pipeline("plugin a\nplugin b\n}");
  ASSERT_FALSE(broken.has_value());
  EXPECT_GE(broken.error().size(), 2u);
  // The message text is built from the whole list by the same function for both, so the two ways
  // of compiling cannot differ in wording.
  EXPECT_EQ(syntax_error(broken.error()), compile_error("plugin a\nplugin b\n}"));

  // The passes after validation, in the check command's order: imports before plugins.
  const std::string_view source = "import fx/1.0.0\nidentity >> unknown >> echo >> emit";
  auto program = parse_pipeline(source);
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(validate_semantics(*program).has_value());
  auto imports = build_import_table(program->imports);
  ASSERT_TRUE(imports.has_value()) << imports.error();
  // The source declares no plugins, but loading the actions needs a registry all the same, so an
  // empty one is made.
  auto plugins = load_plugins(program->plugins, paths.plugin_roots);
  ASSERT_TRUE(plugins.has_value()) << plugins.error();
  ActionRegistry registry(paths.action_roots);
  auto actions = load_called_actions(program->flows, *imports, registry, *plugins);
  ASSERT_FALSE(actions.has_value());
  // The error keeps the failing name apart from the message, so a caller can point at the call.
  // The full compile passes on the message alone, as the last comparison shows.
  EXPECT_EQ(actions.error(),
            (ActionLoadError{
                "unknown",
                "Action 'unknown' is not declared by the imports; import it or use pack/version/action"}));
  EXPECT_EQ(registry.cached_count().value(), 1u);  // identity only: echo was never looked at
  EXPECT_EQ(compile_error(source), PipelineError::action(actions.error().message));

  auto fine = parse_pipeline("import fx/1.0.0\nidentity >> echo >> identity >> emit");
  ASSERT_TRUE(fine.has_value());
  // Uses the registry of the failed run, in which identity is already cached; echo is new to it.
  auto loaded = load_called_actions(fine->flows, *build_import_table(fine->imports), registry, *plugins);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // Four calls give two entries: identity appears twice but is kept once, and emit is not an
  // action to load.
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at("echo")->name(), "echo");
}

TEST(CompilePipeline, TamperedCachedBinaryIsRefusedAndNotLoaded) {
  RuntimeSandbox sandbox;
  const auto id = install_action(sandbox.actions(), "fx", "1.0.0", "echo", KESTRIX_FIXTURE_ACTION_ECHO);
  // Changes one byte at offset 1000, after the install recorded the checksum, so the file no
  // longer matches its receipt.
  testing::flip_byte(artifact_path(sandbox.actions(), id), 1000);
  const std::size_t loads = system_loads();
  EXPECT_EQ(
      compile_error("import fx/1.0.0/echo\necho >> emit"),
      PipelineError::action("Checksum or provenance verification failed for fx/1.0.0/echo (linux-x86_64)"));
  // The checksum is compared before the system opens the file, so the changed module is not loaded
  // even briefly.
  EXPECT_EQ(system_loads(), loads);
}

}  // namespace
}  // namespace kestrix
