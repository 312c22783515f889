// Opening action modules through the library cache and binding their exports.

#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrix/ffi.h"
#include "kestrix/pipeline/runtime/action_binding.hpp"
#include "kestrix/pipeline/runtime/library_cache.hpp"
#include "runtime_support.hpp"

namespace kestrix {
namespace {

using testing::RuntimeSandbox;

// Opens fixture modules through LibraryCache and binds them with bind_action_symbols, checking
// what a bound action holds and the exact text of each refusal. Binding takes an identity, a
// receipt and an opened snapshot: the library comes from a cache, the exports are looked up, and
// the module's plugin list is held against the receipt's. One identity serves all bindings, so a
// case differs by its module, its receipt plugins and its cache. Failures come back as error
// values with text, and a failed binding can leave its library in the cache, which the last test
// relies on.
const ArtifactIdentity kIdentity = canonical_identity("pack", "1.0.0", "act", kPlatform).value();
// The platform is spelled out here, while the identity takes it from kPlatform; the comparisons
// hold only as long as both say the same.
const std::string kMismatch =
    "Plugin metadata does not match action pack/1.0.0/act (linux-x86_64); rebuild or run kestrix prep";

// Takes the identity fields from kIdentity, so receipt and identity agree and the plugin list is
// what a test can make differ.
ArtifactReceipt receipt_with(std::vector<Requirement> plugins) {
  return ArtifactReceipt{std::move(plugins), kIdentity.fields(), "1.0.0", "Vennoak/Kestrix",
                         std::string(64, '0')};
}

// A module file opened as a snapshot is.
Snapshot opened(const std::filesystem::path& path) {
  return Snapshot::open(path).value();
}

void poison(PoisonMutex& mutex) {
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    // Thrown while guard is alive, so the lock is given up by unwinding and the mutex stays
    // poisoned; the catch keeps the exception inside this helper.
    throw std::runtime_error("failure inside the critical section");
  } catch (const std::runtime_error&) {
  }
}

TEST(LibraryCache, OpensOnePathOnceAndComparesPathsAsPaths) {
  RuntimeSandbox sandbox;
  LibraryCache cache;
  const std::filesystem::path path = KESTRIX_FIXTURE_ACTION_IDENTITY;
  auto first = cache.load(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  // std::filesystem::path compares element by element, so == would tell a path with an extra dot
  // element from the plain one. The cache must treat both as one file, shown by the same pointer
  // and a single system load.
  auto again = cache.load(path.parent_path() / "." / path.filename());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(cache.system_loads(), 1u);
  EXPECT_TRUE((*first)->symbol("process").has_value());
  auto missing = (*first)->symbol("no_such_export");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "dlsym failed");
}

TEST(LibraryCache, PoisonedMutexRefusesEveryLaterLoad) {
  RuntimeSandbox sandbox;
  LibraryCache cache;
  poison(cache.mutex());
  auto loaded = cache.load(KESTRIX_FIXTURE_ACTION_IDENTITY);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "poisoned lock: another task failed inside");
  // The refusal comes before any library is opened. The cache is local to this test, so its
  // poisoned lock does not affect loads through another cache.
  EXPECT_EQ(cache.system_loads(), 0u);
}

TEST(BindActionSymbols, BindsEntriesKindsAndMatchingPlugins) {
  RuntimeSandbox sandbox;
  auto plain = bind_action_symbols(kIdentity, receipt_with({}), opened(KESTRIX_FIXTURE_ACTION_IDENTITY));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->name(), "act");
  EXPECT_EQ(plain->identity, kIdentity);
  EXPECT_NE(plain->entries.shapecheck, nullptr);
  EXPECT_NE(plain->entries.process, nullptr);
  EXPECT_FALSE(plain->entries.plugins.has_value());
  EXPECT_EQ(plain->input_kinds, ffi::FFI_KIND_ANY);
  EXPECT_EQ(plain->output_kinds, ffi::FFI_KIND_ANY);
  EXPECT_EQ(plain->snapshot_path, KESTRIX_FIXTURE_ACTION_IDENTITY);

  auto with_plugins = bind_action_symbols(kIdentity, receipt_with({{"fixture_plugin", "^1.0"}}),
                                          opened(KESTRIX_FIXTURE_ACTION_PLUGINS));
  ASSERT_TRUE(with_plugins.has_value()) << with_plugins.error();
  EXPECT_EQ(with_plugins->receipt.plugins, (std::vector<Requirement>{{"fixture_plugin", "^1.0"}}));
}

TEST(BindActionSymbols, FailureMessages) {
  RuntimeSandbox sandbox;
  const std::filesystem::path not_a_library = sandbox.root() / "not_a_library.so";
  testing::write_text(not_a_library, "this is text, not a shared library");
  LibraryCache poisoned;
  poison(poisoned.mutex());

  struct Case {
    std::string label;
    std::filesystem::path module;
    std::vector<Requirement> receipt_plugins;
    std::string expected;
    // Null stands for LibraryCache::process(); only the poisoned case brings its own.
    LibraryCache* cache = nullptr;
  };
  // Held as std::string because a macro that expands to a string literal cannot be joined to
  // another literal with +.
  const std::string no_process = KESTRIX_FIXTURE_ACTION_NO_PROCESS;
  const std::string no_input = KESTRIX_FIXTURE_ACTION_NO_INPUT_TYPE;
  const std::string no_output = KESTRIX_FIXTURE_ACTION_NO_OUTPUT_TYPE;
  // The table also fixes the order of checks: a module with neither shapecheck nor process reports
  // shapecheck. Plugin lists must agree in text and order, with no version matching: ^1 does not
  // stand for ^1.0.
  const Case cases[] = {
      {"not a library",
       not_a_library,
       {},
       "Failed to dlopen 'act' (" + not_a_library.native() + "): dlopen failed"},
      {"poisoned cache",
       KESTRIX_FIXTURE_ACTION_IDENTITY,
       {},
       std::string("Failed to dlopen 'act' (") + KESTRIX_FIXTURE_ACTION_IDENTITY +
           "): poisoned lock: another task failed inside",
       &poisoned},
      {"no shapecheck",
       KESTRIX_FIXTURE_ACTION_NO_SHAPECHECK,
       {},
       "Missing mandatory shapecheck export: dlsym failed"},
      {"neither shapecheck nor process",
       KESTRIX_FIXTURE_ACTION_NO_SHAPECHECK_NO_PROCESS,
       {},
       "Missing mandatory shapecheck export: dlsym failed"},
      {"no input type", no_input, {}, "Missing 'get_input_type' symbol in '" + no_input + "': dlsym failed"},
      {"no output type",
       no_output,
       {},
       "Missing 'get_output_type' symbol in '" + no_output + "': dlsym failed"},
      {"no process", no_process, {}, "Missing 'process' symbol in '" + no_process + "': dlsym failed"},
      {"receipt lists a plugin the module does not",
       KESTRIX_FIXTURE_ACTION_IDENTITY,
       {{"fixture_plugin", "^1.0"}},
       kMismatch},
      {"module lists a plugin the receipt does not", KESTRIX_FIXTURE_ACTION_PLUGINS, {}, kMismatch},
      {"same plugin, other version text",
       KESTRIX_FIXTURE_ACTION_PLUGINS,
       {{"fixture_plugin", "^1"}},
       kMismatch},
      {"same two plugins, other order",
       KESTRIX_FIXTURE_ACTION_PLUGIN_PAIR,
       {{"other_plugin", "^2"}, {"fixture_plugin", "^1.0"}},
       kMismatch},
      // A plugin list that cannot be read is refused before anything reads its texts.
      {"a text of the plugin list has a length but no data",
       KESTRIX_FIXTURE_ACTION_UNREADABLE_PLUGINS,
       {{"p", "p"}, {"p", "???"}},
       "Action pack/1.0.0/act (linux-x86_64) returned an unreadable plugin list (unreadable text in pair "
       "1); rebuild it"},
      {"get_required_plugins writes nothing",
       KESTRIX_FIXTURE_ACTION_UNWRITTEN_PLUGINS,
       {},
       "Action pack/1.0.0/act (linux-x86_64) returned an unreadable plugin list (unreadable list); rebuild "
       "it"},
  };
  for (const Case& c : cases) {
    LibraryCache& cache = c.cache != nullptr ? *c.cache : LibraryCache::process();
    auto bound = bind_action_symbols(kIdentity, receipt_with(c.receipt_plugins), opened(c.module), cache);
    // A case that binds has no error to read, so the test stops here; a wrong text is only
    // recorded and the loop goes on.
    ASSERT_FALSE(bound.has_value()) << c.label;
    EXPECT_EQ(bound.error(), c.expected) << c.label;
  }
  // The pair in the receipt's own order binds.
  auto pair =
      bind_action_symbols(kIdentity, receipt_with({{"fixture_plugin", "^1.0"}, {"other_plugin", "^2"}}),
                          opened(KESTRIX_FIXTURE_ACTION_PLUGIN_PAIR));
  EXPECT_TRUE(pair.has_value()) << pair.error();
}

TEST(BindActionSymbols, MissingProcessIsFoundBeforeTheTypeGettersRun) {
  RuntimeSandbox sandbox;
  auto bound = bind_action_symbols(kIdentity, receipt_with({}), opened(KESTRIX_FIXTURE_ACTION_NO_PROCESS));
  ASSERT_FALSE(bound.has_value());
  // The failed binding left the library in the cache; ask the module how often it was asked.
  auto library = load_library(KESTRIX_FIXTURE_ACTION_NO_PROCESS);
  ASSERT_TRUE(library.has_value()) << library.error();
  // The count lives in the loaded module, so it tells something only if the cache returns the
  // library that binding used; 0 means the lookup of process failed before a type getter was
  // called.
  auto counter = (*library)->symbol("fixture_type_getter_calls");
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(reinterpret_cast<std::int64_t (*)()>(*counter)(), 0);
}

}  // namespace
}  // namespace kestrix
