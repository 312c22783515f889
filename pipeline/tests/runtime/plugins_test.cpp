// Registering a pipeline's runtime plugins and looking their symbols up through a handle.

#include "kestrix/pipeline/runtime/plugins.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "runtime_support.hpp"

namespace kestrix {
namespace {

using testing::install_plugin;
using testing::RuntimeSandbox;

// Most tests here install this same built module, even under names it was not built for such as
// "other": registration checks the receipt and the bytes, and the name inside the library matters
// only once a symbol is looked up.
const std::filesystem::path kPlugin = KESTRIX_FIXTURE_PLUGIN;

// A failed load returns null after recording the failure, because a helper that returns a value
// cannot use ASSERT. Callers therefore check for null before they dereference. The streamed
// error() is evaluated only when the expectation fails, which matters since error() may not be
// called on an expected that holds a value.
std::shared_ptr<const PluginRegistry> load_ok(const std::vector<PluginDecl>& declarations,
                                              const std::vector<std::filesystem::path>& folders) {
  auto registry = load_plugins(declarations, folders);
  EXPECT_TRUE(registry.has_value()) << registry.error();
  return registry ? *registry : nullptr;
}

// An unexpected success gives an empty string, so the caller's comparison with a message fails as
// well, without touching error() on a value.
std::string load_error(const std::vector<PluginDecl>& declarations,
                       const std::vector<std::filesystem::path>& folders) {
  auto registry = load_plugins(declarations, folders);
  EXPECT_FALSE(registry.has_value());
  return registry ? std::string() : registry.error();
}

// Order is the contract here, since an earlier folder wins. Twelve entries are one cache root, one
// folder beside the executable, and five depths of target folder with release before debug. Depth
// d sits at 2 + 2d and 3 + 2d, so index 4 is "../target/release/plugins" and index 11 is the debug
// folder four levels up.
TEST(PluginSearchRoots, CacheRootExecutableFolderThenTargetFolders) {
  RuntimeSandbox sandbox;
  auto folders = plugin_search_roots(read_settings());
  ASSERT_EQ(folders.size(), 12u);
  EXPECT_EQ(folders[0], sandbox.plugins());
  EXPECT_EQ(folders[1].filename(), "plugins");
  // The folder is recognised by the test binary lying next to it, so renaming that binary means
  // changing this string.
  EXPECT_TRUE(std::filesystem::exists(folders[1].parent_path() / "pipeline_runtime_tests"));
  EXPECT_EQ(folders[2], "target/release/plugins");
  EXPECT_EQ(folders[3], "target/debug/plugins");
  EXPECT_EQ(folders[4], "../target/release/plugins");
  EXPECT_EQ(folders[11], "../../../../target/debug/plugins");

  // With the override unset, the settings have to be read again for the first root to move under
  // the home folder.
  testing::ScopedEnv no_override("KESTRIX_PLUGINS_PATH", std::nullopt);
  EXPECT_EQ(plugin_search_roots(read_settings())[0], sandbox.home() / ".kestrix/plugins");
}

// Without a home folder the plugin cache is .kestrix/plugins under the working folder; like the
// target folders, it is skipped when other users can write it.
TEST(PluginSearchRoots, AFolderOthersCanWriteIsSkipped) {
  RuntimeSandbox sandbox;
  testing::ScopedEnv no_override("KESTRIX_PLUGINS_PATH", std::nullopt);
  // No home folder known, not even in the password database.
  Settings homeless = read_settings();
  homeless.home.reset();
  const std::filesystem::path own = sandbox.work() / ".kestrix";
  install_plugin(own / "plugins", "fixture_plugin", "1.0.0", kPlugin);
  // The search names this folder relative to the working folder, so the test relies on the process
  // running in sandbox.work(). Two levels up is the third of the five target depths.
  const std::filesystem::path target = sandbox.work().parent_path().parent_path() / "target";  // ../../target
  install_plugin(target / "debug" / "plugins", "other", "1.0.0", kPlugin);
  const std::vector<PluginDecl> declarations = {{"fixture_plugin", "1.0.0"}, {"other", "1.0.0"}};
  // Both plugins load while the folders are still private. This baseline ties the two failures
  // below to the permission changes and not to a faulty installation.
  ASSERT_NE(load_ok(declarations, plugin_search_roots(homeless)), nullptr);

  using std::filesystem::perm_options;
  using std::filesystem::perms;
  // The write bit goes on the parent of the plugins folder, not on the plugins folder itself, so
  // the test also fixes that the parent is examined.
  std::filesystem::permissions(own, perms::others_write, perm_options::add);
  EXPECT_EQ(load_error(declarations, plugin_search_roots(homeless)),
            "Verified plugin fixture_plugin/1.0.0 (linux-x86_64) is missing; run kestrix prep");
  // The first folder must be private again before the second is opened up. Missing plugins are
  // reported by name order, and fixture_plugin comes before other, so it would otherwise hide the
  // message expected next.
  std::filesystem::permissions(own, perms::others_write, perm_options::remove);
  std::filesystem::permissions(target / "debug", perms::others_write, perm_options::add);
  EXPECT_EQ(load_error(declarations, plugin_search_roots(homeless)),
            "Verified plugin other/1.0.0 (linux-x86_64) is missing; run kestrix prep");
}

TEST(PluginDeclarations, InvalidAndRepeatedDeclarations) {
  RuntimeSandbox sandbox;
  struct Case {
    std::vector<PluginDecl> declarations;
    std::string expected;
  };
  // Repeating a name is an error whether the versions agree or differ. The expected text for a bad
  // version is taken from parse_version_spec itself, so a change of its wording does not break
  // this table.
  const Case cases[] = {
      {{{"bad name", "1.0.0"}}, "Invalid artifact name component 'bad name'"},
      {{{"fixture_plugin", "1.0"}}, parse_version_spec("1.0").error()},
      {{{"fixture_plugin", "1.0.0"}, {"fixture_plugin", "1.0.0"}},
       "Duplicate plugin declaration 'fixture_plugin'; declare one explicit version per plugin"},
      {{{"fixture_plugin", "1.0.0"}, {"fixture_plugin", "latest"}},
       "Duplicate plugin declaration 'fixture_plugin'; declare one explicit version per plugin"},
  };
  for (const Case& c : cases) {
    auto checked = check_plugin_declarations(c.declarations);
    ASSERT_FALSE(checked.has_value()) << c.expected;
    EXPECT_EQ(checked.error(), c.expected);
    // No folders are given, so the message has to come from checking the declarations and not from
    // a search that found nothing.
    EXPECT_EQ(load_error(c.declarations, {}), c.expected);
  }
  // Declared as b then a, yet a comes first: the result is ordered by name, which is what makes
  // the first reported failure predictable. The leading "v" is dropped, so "v1.2.3" and "1.2.3"
  // give one identity.
  auto fine = check_plugin_declarations({{"b", "v1.2.3"}, {"a", "latest"}});
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(fine->begin()->first, "a");
  EXPECT_EQ(fine->at("b"), plugin_identity("b", "1.2.3").value());
}

TEST(LoadPlugins, VerifiesAndSnapshotsWithoutOpening) {
  RuntimeSandbox sandbox;
  // The plugin is installed as "latest" with 1.1.0 as its concrete version; the receipt must still
  // tell which version that was.
  install_plugin(sandbox.plugins(), "fixture_plugin", "latest", kPlugin, "1.1.0");
  // The counter belongs to the cache of the whole process and earlier tests may have raised it, so
  // tests compare it with a value taken beforehand and never with a fixed number.
  const std::size_t loads = LibraryCache::process().system_loads();
  // Nothing was installed in the first folder, so the search has to pass over it and go on to the
  // second.
  auto registry = load_ok({{"fixture_plugin", "latest"}}, {sandbox.root() / "empty", sandbox.plugins()});
  ASSERT_NE(registry, nullptr);
  ASSERT_EQ(registry->entries.size(), 1u);
  const PluginEntry& entry = registry->entries.at("fixture_plugin");
  EXPECT_EQ(entry.receipt.concrete_version, "1.1.0");
  EXPECT_TRUE(entry.snapshot_path.native().starts_with((sandbox.plugins() / ".objects").native()));
  EXPECT_TRUE(std::filesystem::exists(entry.snapshot_path));
  // Registration leaves the library unopened. A null pointer and an unchanged load count together
  // show that no code of the plugin has run yet.
  EXPECT_EQ(entry.library, nullptr);
  EXPECT_EQ(LibraryCache::process().system_loads(), loads);
}

// The steps share one cache folder and depend on their order: it is empty for the first two
// checks, then gets an intact plugin, whose binary is damaged afterwards.
TEST(LoadPlugins, FailureMessages) {
  RuntimeSandbox sandbox;
  const auto cache = sandbox.plugins();
  const std::string id = "fixture_plugin/1.0.0 (linux-x86_64)";

  // Missing everywhere; with two missing plugins the first by name is reported.
  EXPECT_EQ(load_error({{"fixture_plugin", "1.0.0"}}, {cache}),
            "Verified plugin " + id + " is missing; run kestrix prep");
  EXPECT_EQ(load_error({{"b", "1.0.0"}, {"a", "1.0.0"}}, {cache}),
            "Verified plugin a/1.0.0 (linux-x86_64) is missing; run kestrix prep");

  // Only the receipt in the first folder: that folder is chosen and reading its binary fails.
  const std::filesystem::path first = sandbox.root() / "first";
  install_plugin(first, "fixture_plugin", "1.0.0", kPlugin);
  install_plugin(cache, "fixture_plugin", "1.0.0", kPlugin);
  std::filesystem::remove(first / "fixture_plugin" / "fixture_plugin_plugin-1.0.0-linux-x86_64.so");
  // An intact copy waits in the second folder, so a failure here shows that the choice of folder
  // is final once a receipt is found. Only the fixed start and end of the message are compared;
  // the reason in between is left open.
  std::string only_receipt = load_error({{"fixture_plugin", "1.0.0"}}, {first, cache});
  EXPECT_TRUE(only_receipt.starts_with("Missing plugin " + id + ": ")) << only_receipt;
  EXPECT_TRUE(only_receipt.ends_with("; run kestrix prep")) << only_receipt;

  // One byte of the cached binary changed.
  testing::flip_byte(cache / "fixture_plugin" / "fixture_plugin_plugin-1.0.0-linux-x86_64.so");
  EXPECT_EQ(load_error({{"fixture_plugin", "1.0.0"}}, {cache}),
            "Invalid identity or checksum for plugin " + id + "; run kestrix prep");

  // A corrupt snapshot is reported, not replaced.
  const std::filesystem::path second = sandbox.root() / "second";
  install_plugin(second, "fixture_plugin", "1.0.0", kPlugin);
  // This first load creates the snapshot. The installed binary stays intact afterwards, so the
  // next failure can only come from the changed snapshot.
  auto registry = load_ok({{"fixture_plugin", "1.0.0"}}, {second});
  ASSERT_NE(registry, nullptr);
  const std::filesystem::path snapshot = registry->entries.at("fixture_plugin").snapshot_path;
  testing::flip_byte(snapshot);
  EXPECT_EQ(load_error({{"fixture_plugin", "1.0.0"}}, {second}),
            "Corrupt plugin snapshot " + snapshot.native());

  // A folder whose lock folder cannot be made.
  const std::filesystem::path locked = sandbox.root() / "locked";
  install_plugin(locked, "fixture_plugin", "1.0.0", kPlugin);
  // The lock folder may exist after the installation, so it is removed before a regular file takes
  // its name.
  std::filesystem::remove_all(locked / ".locks");
  testing::write_text(locked / ".locks", "a file where the lock folder belongs");
  // A direct attempt to lock supplies the expected text, which keeps the system's own wording out
  // of the test and shows that load_plugins passes the error on unchanged.
  auto lock = lock_cache(locked, kMaintenanceLock, true);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(load_error({{"fixture_plugin", "1.0.0"}}, {locked}), lock.error());
}

// Calls the symbol callback the way an action does, with strings of the engine's own tables.
std::expected<std::uint64_t, std::string> callback_lookup(const PluginHandle& handle, std::string_view plugin,
                                                          std::string_view symbol) {
  // After release() nothing in this function frees the two names: ownership goes to the callback,
  // as it does when an action calls it.
  ffi::FfiString plugin_name = copy_text(plugin).release();
  ffi::FfiString symbol_name = copy_text(symbol).release();
  ffi::FfiResultAddress result{};
  // The context is read out of the handle's shared block, so the handle has to stay alive during
  // the call.
  const auto* shared = static_cast<const ffi::PluginShared*>(handle.raw().shared.value);
  handle.raw().symbol_callback(&result, shared->context, &plugin_name, &symbol_name);
  // The tag decides which union member may be read. An error string is adopted so that it is freed
  // exactly once, and its text is copied before that happens.
  if (result.tag == ffi::FFI_OK) return result.u.address;
  String message = String::adopt(result.u.error);
  return std::unexpected(std::string(text_view(message)));
}

TEST(PluginSymbol, OpensTheLibraryOnceAndCachesEachSymbol) {
  RuntimeSandbox sandbox;
  install_plugin(sandbox.plugins(), "fixture_plugin", "1.0.0", kPlugin);
  auto registry = load_ok({{"fixture_plugin", "1.0.0"}}, {sandbox.plugins()});
  ASSERT_NE(registry, nullptr);
  // Lookups change the entry's library and symbols even though the registry is const, and this
  // reference sees those changes. It stays valid because the test keeps its own pointer to the
  // registry next to the handle.
  const PluginEntry& entry = registry->entries.at("fixture_plugin");
  PluginHandle handle = make_plugin_handle(registry);
  const std::size_t loads = LibraryCache::process().system_loads();

  auto address = callback_lookup(handle, "fixture_plugin", "fixture_plugin_double");
  ASSERT_TRUE(address.has_value()) << address.error();
  // Calling the function proves more than a non-null address would: 21 must come back as 42.
  EXPECT_EQ(reinterpret_cast<std::int32_t (*)(std::int32_t)>(*address)(21), 42);
  EXPECT_EQ(LibraryCache::process().system_loads(), loads + 1);
  EXPECT_NE(entry.library, nullptr);
  EXPECT_EQ(entry.symbols.size(), 1u);

  auto again = callback_lookup(handle, "fixture_plugin", "fixture_plugin_double");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *address);

  // Not exported: asked again each time, nothing stored, the library not reopened.
  for (int i = 0; i < 2; ++i) {
    auto missing = callback_lookup(handle, "fixture_plugin", "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Plugin fixture_plugin has no symbol 'nope': dlsym failed");
  }
  EXPECT_EQ(entry.symbols.size(), 1u);
  EXPECT_EQ(LibraryCache::process().system_loads(), loads + 1);
}

// The plugin's library is opened at the first lookup, long after registration verified it; a
// module renamed over its snapshot meanwhile is not what gets opened.
TEST(PluginSymbol, OpensTheVerifiedBytesEvenWhenTheSnapshotIsReplacedMeanwhile) {
  RuntimeSandbox sandbox;
  install_plugin(sandbox.plugins(), "fixture_plugin", "1.0.0", kPlugin);
  auto registry = load_ok({{"fixture_plugin", "1.0.0"}}, {sandbox.plugins()});
  ASSERT_NE(registry, nullptr);
  const PluginEntry& entry = registry->entries.at("fixture_plugin");
  const std::filesystem::path planted = sandbox.root() / "planted.so";
  // A real library is planted, not junk, so opening it by mistake would not be caught by a failing
  // dlopen.
  std::filesystem::copy_file(KESTRIX_FIXTURE_ACTION_IDENTITY, planted);
  // rename puts another file under the snapshot's name and leaves the old file itself unchanged,
  // so whatever already has the old one open keeps its bytes. Writing into the snapshot would
  // change those bytes too.
  std::filesystem::rename(planted, entry.snapshot_path);

  auto address = lookup_plugin_symbol(*registry, "fixture_plugin", "fixture_plugin_double");
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(reinterpret_cast<std::int32_t (*)(std::int32_t)>(*address)(21), 42);
  // The library still reports the snapshot's path, although another file now lies there.
  EXPECT_EQ(entry.library->path(), entry.snapshot_path);
}

TEST(PluginSymbol, FailureMessages) {
  RuntimeSandbox sandbox;
  install_plugin(sandbox.plugins(), "fixture_plugin", "1.0.0", kPlugin);
  // A "plugin" that verifies but is no library.
  const std::filesystem::path text = sandbox.root() / "text.so";
  testing::write_text(text, "not a library");
  // The receipt is made for the text file itself, so registration succeeds and the fault shows
  // only when the library is opened.
  install_plugin(sandbox.plugins(), "broken", "1.0.0", text);
  auto registry = load_ok({{"fixture_plugin", "1.0.0"}, {"broken", "1.0.0"}}, {sandbox.plugins()});
  ASSERT_NE(registry, nullptr);
  PluginHandle handle = make_plugin_handle(registry);

  // The symbol is checked before the plugin's name: an undeclared plugin with a bad symbol gives
  // the symbol's message, and only the valid "f" gets as far as the declaration check.
  EXPECT_EQ(callback_lookup(handle, "fixture_plugin", "").error(), "Invalid plugin symbol");
  EXPECT_EQ(callback_lookup(handle, "undeclared", "").error(), "Invalid plugin symbol");
  // The explicit length of 3 keeps the zero byte inside the view; without it the view would end
  // after "a". dlsym takes a zero-terminated string and would likewise look for "a" alone.
  EXPECT_EQ(callback_lookup(handle, "undeclared", std::string_view("a\0b", 3)).error(),
            "Invalid plugin symbol");
  EXPECT_EQ(callback_lookup(handle, "undeclared", "f").error(), "Plugin 'undeclared' is not declared");

  // Names an action cannot have meant: no data for their length, or a length past their capacity.
  // Neither is read, and neither is released: their tables cannot be trusted. A readable name beside
  // one is released as usual.
  static const char kNames[] = "fixture_plugin_double";
  // These strings point into a static array, or nowhere, while carrying a real table. Releasing
  // one would hand memory to the allocator that never came from it.
  const auto name = [](std::uint64_t length, std::uint64_t capacity, bool data = true) {
    return ffi::FfiString{data ? const_cast<char*>(kNames) : nullptr, length, capacity,
                          vec_table<std::uint8_t>()};
  };
  // In order: length 3 without data, length 1000 over a capacity of 4, and length 4 over a
  // capacity of 0.
  const ffi::FfiString unreadable[] = {name(3, 3, false), name(1000, 4), name(4, 0)};
  const auto* shared = static_cast<const ffi::PluginShared*>(handle.raw().shared.value);
  for (const ffi::FfiString& broken : unreadable) {
    // Every unreadable string is tried in both positions beside a readable one, which makes six
    // calls. They go to the callback directly because callback_lookup can build only well-formed
    // names.
    for (const bool broken_symbol : {false, true}) {
      ffi::FfiString plugin_name = broken_symbol ? copy_text("fixture_plugin").release() : broken;
      ffi::FfiString symbol_name = broken_symbol ? broken : copy_text("fixture_plugin_double").release();
      ffi::FfiResultAddress result{};
      handle.raw().symbol_callback(&result, shared->context, &plugin_name, &symbol_name);
      ASSERT_EQ(result.tag, ffi::FFI_ERR);
      const String message = String::adopt(result.u.error);
      EXPECT_EQ(text_view(message), "Invalid plugin symbol") << broken.length << " " << broken_symbol;
    }
  }

  // An unloadable library is retried at every lookup.
  const std::size_t loads = LibraryCache::process().system_loads();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        callback_lookup(handle, "broken", "f").error(),
        "Cannot load plugin broken/1.0.0 (linux-x86_64): dlopen failed. Install its required system shared "
        "libraries");
  }
  // The counter includes failed attempts, so two lookups of the broken library add 2 while the
  // entry's library stays null.
  EXPECT_EQ(LibraryCache::process().system_loads(), loads + 2);
  EXPECT_EQ(registry->entries.at("broken").library, nullptr);

  // A lookup that failed inside the entry's lock poisons that entry only.
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock. Later
    // lookups of fixture_plugin fail from here on, so this step has to stay at the end of the
    // test.
    auto guard = registry->entries.at("fixture_plugin").mutex.lock();
    throw std::runtime_error("failure inside the critical section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(callback_lookup(handle, "fixture_plugin", "fixture_plugin_double").error(),
            "poisoned lock: another task failed inside");
  // Only the first 19 characters, "Cannot load plugin ", are compared: enough to show that the
  // other entry still gives its own error and not the poisoned one.
  EXPECT_EQ(callback_lookup(handle, "broken", "f").error().substr(0, 19), "Cannot load plugin ");
}

TEST(PluginHandle, HoldsTheRegistryUntilTheLastHolderGoes) {
  RuntimeSandbox sandbox;
  install_plugin(sandbox.plugins(), "fixture_plugin", "1.0.0", kPlugin);
  auto registry = load_ok({{"fixture_plugin", "1.0.0"}}, {sandbox.plugins()});
  ASSERT_NE(registry, nullptr);
  std::weak_ptr<const PluginRegistry> watch = registry;
  // The registry is moved in, not copied. A pointer left in this test would keep it alive and the
  // final check could not hold.
  PluginHandle handle = make_plugin_handle(std::move(registry));
  // An optional lets the test destroy the clone at a chosen moment with reset().
  std::optional<PluginHandle> clone(handle.clone());
  EXPECT_EQ(handle.strong_count(), 2u);
  { PluginHandle gone = std::move(handle); }
  // The original handle was moved into the block above and ended there, so the clone is now the
  // one remaining holder.
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(callback_lookup(*clone, "fixture_plugin", "fixture_plugin_double").has_value());
  clone.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kestrix
