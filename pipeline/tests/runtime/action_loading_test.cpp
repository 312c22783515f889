// Finding, verifying and loading action modules from the search roots, and making a pipeline's
// instance of one with its plugin handle.

#include "kestrix/pipeline/runtime/action_loading.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <stdexcept>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/pipeline/runtime/resolver.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "runtime_support.hpp"

namespace kestrix {
namespace {

using testing::install_action;
using testing::install_plugin;
using testing::RuntimeSandbox;

// Hands back the maker's expected unopened, so a refused name or version can go straight to
// load_error as a test case.
std::expected<ArtifactIdentity, std::string> identity(std::string_view pack, std::string_view version,
                                                      std::string_view action,
                                                      std::string_view platform = kPlatform) {
  return canonical_identity(pack, version, action, platform);
}

// The first refusal on the way to a loaded action: the identity's maker, then the load.
std::string load_error(ActionRegistry& registry, const std::expected<ArtifactIdentity, std::string>& id) {
  // A refused identity never reaches load_action, so the message compared is the maker's own.
  if (!id) return id.error();
  auto loaded = load_action(registry, *id);
  EXPECT_FALSE(loaded.has_value()) << format_artifact_identity(*id);
  // An unexpected success yields an empty text, because calling error() on an expected that holds
  // a value is undefined; the caller's comparison then fails as well.
  return loaded ? std::string() : loaded.error();
}

TEST(ActionSearchRoots, EnvironmentHomeExecutableThenTargetFolders) {
  RuntimeSandbox sandbox;
  auto roots = action_search_roots(read_settings());
  // One root from the environment, one from the home folder, two beside the executable, then 20
  // target folders: four folders at each of five levels, from the working folder up to its fourth
  // parent.
  ASSERT_EQ(roots.size(), 24u);
  EXPECT_EQ(roots[0], sandbox.actions());
  EXPECT_EQ(roots[1], sandbox.home() / ".kestrix" / "actions");
  EXPECT_EQ(roots[2], roots[3] / "actions");
  // The test program itself must lie in root 3, which shows that this is the folder of the running
  // executable.
  EXPECT_TRUE(std::filesystem::exists(roots[3] / "pipeline_runtime_tests"));
  const char* const expected_tail[] = {"target/release/actions", "target/release", "target/debug/actions",
                                       "target/debug", "../target/release/actions"};
  // Covers roots 4 to 8: the four folders under the working folder and the first one under its
  // parent. Root 23, checked next, is the last folder of the last level: 4 + 4 * 4 + 3.
  for (std::size_t i = 0; i < std::size(expected_tail); ++i) EXPECT_EQ(roots[4 + i], expected_tail[i]);
  EXPECT_EQ(roots[23], "../../../../target/debug");

  {
    // A value of nothing but blanks counts as unset, so 24 roots become 23 and the home folder
    // moves to the front.
    testing::ScopedEnv blank("KESTRIX_ACTIONS_PATH", " \t ");
    EXPECT_EQ(action_search_roots(read_settings()).size(), 23u);
    EXPECT_EQ(action_search_roots(read_settings())[0], sandbox.home() / ".kestrix" / "actions");
  }
  {
    // A value with other characters in it is used untrimmed, since a folder name may really end in
    // a space.
    testing::ScopedEnv spaced("KESTRIX_ACTIONS_PATH", "/some/folder ");
    EXPECT_EQ(action_search_roots(read_settings())[0], "/some/folder ");
  }
  testing::ScopedEnv no_env("KESTRIX_ACTIONS_PATH", std::nullopt);
  Settings homeless = read_settings();
  // HOME is still set when these settings are read, so the home is removed by hand. With neither
  // variable nor home two roots drop out, 24 - 2 = 22.
  homeless.home.reset();
  EXPECT_EQ(action_search_roots(homeless).size(), 22u);
  // Without HOME the home folder comes from the password database.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  // getpwuid gives null for a user without an entry, so the pointer is checked before pw_dir is
  // read.
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(action_search_roots(read_settings())[0],
            std::filesystem::path(entry->pw_dir) / ".kestrix" / "actions");
}

// A target folder under the working folder or one of its parents is used only while it is the
// user's own: one that other users can write, or that belongs to another user, is skipped, so
// nobody can plant a module there for the search to find.
TEST(ActionSearchRoots, AFolderOthersCanWriteIsSkipped) {
  RuntimeSandbox sandbox;
  const std::filesystem::path target = sandbox.work().parent_path() / "target";  // ../target
  // The module goes into a root that is reached through the working folder alone; the sandbox's
  // usual cache stays without it, so a skipped target folder cannot be made up for by another
  // root.
  const auto id = install_action(target / "release" / "actions", "fx", "1.0.0", "identity",
                                 KESTRIX_FIXTURE_ACTION_IDENTITY);
  // A skipped folder is reported as if the module were not there at all, so every refused case
  // expects this one text.
  const std::string missing =
      "Verified binary for fx/1.0.0/identity (linux-x86_64) is missing; run kestrix prep or install";
  using std::filesystem::perms;
  struct Case {
    std::string what;
    std::function<bool()> change;  // false: this user cannot make the case
    bool used;
    // Follows `used` unless a case gives its own value, which works because members are
    // initialised in the order they are declared. The binary and receipt cases override it with
    // true, the catalog case with false.
    bool catalog_used = used;
  };
  const std::filesystem::path pack = target / "release" / "actions" / "fx";
  const std::filesystem::path binary = artifact_path(target / "release" / "actions", id);
  const auto owner = [](const std::filesystem::path& path, uid_t user) {
    // A group of -1 leaves the group as it is, and lchown acts on a link itself rather than on its
    // target. The result is false when this user may not give the file away.
    return ::lchown(path.c_str(), user, static_cast<gid_t>(-1)) == 0;
  };
  // The cases run in order and build on one another: each change first undoes the one before it,
  // so a single thing is wrong at a time. Moving or removing a case would leave an earlier fault
  // in place and let a later case be refused for the wrong reason.
  const Case cases[] = {
      {"made by the user", [] { return true; }, true},
      {"writable by everyone",
       [&] {
         std::filesystem::permissions(target, perms::others_write, std::filesystem::perm_options::add);
         return true;
       },
       false},
      {"writable by a shared group",
       [&] {
         std::filesystem::permissions(target, perms::others_write, std::filesystem::perm_options::remove);
         std::filesystem::permissions(target / "release", perms::group_write,
                                      std::filesystem::perm_options::add);
         // The owner stays the same and the group becomes 65534. Without the right to do that the
         // case is skipped, but the group write bit is already set by then; the next case takes it
         // away again.
         return ::chown((target / "release").c_str(), static_cast<uid_t>(-1), 65534) == 0;
       },
       false},
      {"belonging to another user",
       [&] {
         std::filesystem::permissions(target / "release", perms::group_write,
                                      std::filesystem::perm_options::remove);
         // Just the innermost folder changes hands; target and release still belong to the user,
         // so the check has to look further than the top of the path.
         return ::chown((target / "release" / "actions").c_str(), 65534, static_cast<gid_t>(-1)) == 0;
       },
       false},
      // Inside the user's own target folder, every folder and file on the way to the binary and its
      // receipt must be the user's too.
      {"with a pack folder of another user's",
       [&] { return owner(target / "release" / "actions", ::geteuid()) && owner(pack, 65534); }, false},
      {"with a binary of another user's", [&] { return owner(pack, ::geteuid()) && owner(binary, 65534); },
       false, true},
      {"with a receipt of another user's",
       [&] { return owner(binary, ::geteuid()) && owner(receipt_path(binary), 65534); }, false, true},
      {"with a catalog of another user's",
       [&] {
         // Loading an action does not need the catalog, so the module still loads while the
         // catalog lookup finds nothing. This is the reverse of the two cases above, where the
         // catalog is found and the module is not.
         return owner(receipt_path(binary), ::geteuid()) &&
                owner(catalog_path(target / "release" / "actions", "fx", "1.0.0"), 65534);
       },
       true, false},
  };
  for (const Case& c : cases) {
    if (!c.change()) {
      std::cout << "not run (needs root): " << c.what << "\n";
      continue;
    }
    // The roots are worked out again and the registry is new for each case. The first case loads
    // the module, and a shared registry could answer the later ones from its cache instead of
    // looking at the changed folders.
    ActionRegistry registry(action_search_roots(read_settings()));
    auto loaded = load_action(registry, id);
    if (c.used) {
      // The streamed message is evaluated only when the check fails, so error() is not called on
      // an expected that holds a value.
      EXPECT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error();
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.what;
      EXPECT_EQ(loaded.error(), missing) << c.what;
    }
    EXPECT_EQ(find_prepared_catalog(registry, "fx", "1.0.0").has_value(), c.catalog_used) << c.what;
  }
}

TEST(LoadAction, LoadsOnceAndSharesTheLoadedAction) {
  RuntimeSandbox sandbox;
  const auto id =
      install_action(sandbox.actions(), "fx", "latest", "identity", KESTRIX_FIXTURE_ACTION_IDENTITY);
  ActionRegistry registry(action_search_roots(read_settings()));
  // The counter belongs to the whole process and other tests raise it too, so the test compares
  // against this starting value and not against a fixed number.
  const std::size_t loads = LibraryCache::process().system_loads();
  auto first = load_action(registry, id);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = load_action(registry, id);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The same address, not just equal contents: the registry hands out one shared object, and
  // together with the counter this shows that the second call opened nothing.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(LibraryCache::process().system_loads(), loads + 1);
  EXPECT_EQ(registry.cached_count().value(), 1u);

  const LoadedAction& action = **first;
  EXPECT_EQ(action.name(), "identity");
  // The action was installed and asked for as "latest", while the receipt holds the concrete
  // version behind it.
  EXPECT_EQ(action.receipt.concrete_version, "1.0.0");
  // A loaded action is shared, so it carries no plugin handle; instantiate_action gives one to a
  // pipeline's own instance.
  EXPECT_FALSE(action.entries.plugins.has_value());
  // The snapshot is what was opened, never the cached binary.
  EXPECT_TRUE(action.snapshot_path.native().starts_with(
      std::filesystem::canonical(sandbox.actions() / ".objects").native()));
  EXPECT_EQ(action.library->path(), action.snapshot_path);
}

TEST(LoadAction, FailureMessages) {
  RuntimeSandbox sandbox;
  // One registry serves most of the steps below. This works because a failed load leaves nothing
  // in its cache, so the next step looks at the files again.
  ActionRegistry registry(action_search_roots(read_settings()));
  const std::string kIdText = "fx/1.0.0/identity (linux-x86_64)";

  EXPECT_EQ(load_error(registry, identity("f x", "1.0.0", "identity")),
            "Invalid artifact name component 'f x'");
  // The expected text is taken from the version parser itself, which shows that the maker passes
  // its message on unchanged.
  EXPECT_EQ(load_error(registry, identity("fx", "1.0", "identity")), parse_version_spec("1.0").error());
  // A leading "v" is normalised away by the maker: the load looks for the 1.0.0 files.
  EXPECT_EQ(load_error(registry, identity("fx", "v1.0.0", "identity")),
            "Verified binary for " + kIdText + " is missing; run kestrix prep or install");
  // Nothing is installed at this point, yet the answer is about the platform and not about a
  // missing binary: the platform is checked before the files are.
  EXPECT_EQ(load_error(registry, identity("fx", "1.0.0", "identity", "windows-x86_64")),
            "Cannot load fx/1.0.0/identity (windows-x86_64) on linux-x86_64");
  EXPECT_EQ(load_error(registry, identity("fx", "1.0.0", "identity")),
            "Verified binary for " + kIdText + " is missing; run kestrix prep or install");

  // The earlier root holds only the receipt: it is chosen, and the later complete root is not tried.
  const std::filesystem::path later = sandbox.root() / "later";
  install_action(later, "fx", "1.0.0", "identity", KESTRIX_FIXTURE_ACTION_IDENTITY);
  const auto id =
      install_action(sandbox.actions(), "fx", "1.0.0", "identity", KESTRIX_FIXTURE_ACTION_IDENTITY);
  const std::filesystem::path binary = artifact_path(sandbox.actions(), id);
  const std::filesystem::path kept = sandbox.root() / "kept.so";
  std::filesystem::rename(binary, kept);
  {
    ActionRegistry two_roots({sandbox.actions(), later});
    // The system's own wording stands in the middle of the message, so just its start and end are
    // compared.
    std::string error = load_error(two_roots, id);
    EXPECT_TRUE(error.starts_with("Cannot read " + kIdText + ": ")) << error;
    EXPECT_TRUE(error.ends_with("; run kestrix prep or install")) << error;
  }
  // The binary goes back before the receipt is taken away, so that the next step has exactly one
  // file missing.
  std::filesystem::rename(kept, binary);

  // Receipt missing beside the binary.
  std::filesystem::rename(receipt_path(binary), sandbox.root() / "kept.json");
  {
    std::string error = load_error(registry, id);
    EXPECT_TRUE(error.starts_with(receipt_path(binary).native() + ": ")) << error;
  }
  std::filesystem::rename(sandbox.root() / "kept.json", receipt_path(binary));

  // A corrupt snapshot is reported and left alone.
  auto snapshot = ensure_snapshot(sandbox.actions(), id, *read_file(binary, kMostBinaryBytes),
                                  sha256_hex(*read_file(binary, kMostBinaryBytes)));
  // The snapshot was made by hand from the binary's real bytes and hash, so it lies where a load
  // would look for it. Flipping one byte then leaves a wrong file at the right path, beside a
  // cached binary that is still intact.
  ASSERT_TRUE(snapshot.has_value());
  testing::flip_byte(snapshot->path());
  EXPECT_EQ(load_error(registry, id), "Corrupt immutable snapshot " + snapshot->path().native());

  // Binding errors come through unchanged.
  const auto no_process =
      install_action(sandbox.actions(), "fx", "1.0.0", "no_process", KESTRIX_FIXTURE_ACTION_NO_PROCESS);
  // The module verifies and its library opens; what fails is the lookup of its entry point. The
  // rest of the message holds a path that changes from run to run, so only the start is compared.
  std::string bind_error = load_error(registry, no_process);
  EXPECT_TRUE(bind_error.starts_with("Missing 'process' symbol in '")) << bind_error;
  // None of the failed loads above left an entry behind, not even this one, which got as far as
  // binding.
  EXPECT_EQ(registry.cached_count().value(), 0u);

  // The cache root's lock folder cannot be made.
  const std::filesystem::path locked = sandbox.root() / "locked";
  const auto locked_id = install_action(locked, "fx", "1.0.0", "identity", KESTRIX_FIXTURE_ACTION_IDENTITY);
  std::filesystem::remove_all(locked / ".locks");
  // A plain file now has the name the lock folder needs, so the folder cannot be created. The
  // install had to come first, since the module must be present for the lock to be what fails.
  testing::write_text(locked / ".locks", "a file where the lock folder belongs");
  // Taking the lock directly produces the very message the load should pass on, so the test need
  // not spell out the system's text.
  auto lock = lock_cache(locked, kMaintenanceLock, true);
  ASSERT_FALSE(lock.has_value());
  ActionRegistry locked_registry({locked});
  EXPECT_EQ(load_error(locked_registry, locked_id), lock.error());

  // A load that failed inside the registry's lock poisons the registry.
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock as
    // poisoned; leaving the block normally would not. The exception is swallowed below, since only
    // its effect on the lock matters.
    auto guard = registry.lock().lock_write();
    throw std::runtime_error("failure inside the critical section");
  } catch (const std::runtime_error&) {
  }
  // This step must come last, because the registry answers nothing but this message from here on.
  // The snapshot of this action is still corrupt, yet the lock's error is the one reported.
  EXPECT_EQ(load_error(registry, id), "poisoned lock: another task failed inside");
  EXPECT_EQ(registry.cached_count().error(), "poisoned lock: another task failed inside");
}

TEST(LoadAction, TamperedBinaryIsRefusedAndNothingIsLoaded) {
  RuntimeSandbox sandbox;
  const auto id = install_action(sandbox.actions(), "fx", "1.0.0", "echo", KESTRIX_FIXTURE_ACTION_ECHO);
  testing::flip_byte(artifact_path(sandbox.actions(), id));
  ActionRegistry registry(action_search_roots(read_settings()));
  const std::size_t loads = LibraryCache::process().system_loads();
  EXPECT_EQ(load_error(registry, id),
            "Checksum or provenance verification failed for fx/1.0.0/echo (linux-x86_64)");
  // Opening a library can already run code in it, so the refusal has to come before the system is
  // asked to open the file. An unchanged counter shows that it does.
  EXPECT_EQ(LibraryCache::process().system_loads(), loads);
  EXPECT_EQ(registry.cached_count().value(), 0u);
}

// Another module renamed over the snapshot after it was verified and before the system opens
// it (through the library cache's test seam): the library opened is still the verified one.
TEST(LoadAction, OpensTheVerifiedBytesEvenWhenTheSnapshotIsReplacedMeanwhile) {
  RuntimeSandbox sandbox;
  const auto id =
      install_action(sandbox.actions(), "fx", "1.0.0", "identity", KESTRIX_FIXTURE_ACTION_IDENTITY);
  // A library cache of its own keeps the hook away from the process-wide one that other tests use,
  // and it has not opened this module before, so the load really reaches the hook.
  LibraryCache libraries;
  int swaps = 0;
  libraries.before_open_for_testing([&](const std::filesystem::path& snapshot) {
    const std::filesystem::path planted = sandbox.root() / "planted.so";
    std::filesystem::copy_file(KESTRIX_FIXTURE_ACTION_NO_PROCESS, planted);
    // A rename swaps the file behind the path in one step and leaves the verified file's bytes
    // untouched. Copying over the snapshot would change those bytes instead, which is a different
    // case.
    std::filesystem::rename(planted, snapshot);
    ++swaps;
  });
  ActionRegistry registry(action_search_roots(read_settings()));
  auto loaded = load_action(registry, id, libraries);
  // Without this check the test would also pass if the hook had never run and nothing had been
  // replaced.
  EXPECT_EQ(swaps, 1);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The library still goes by the snapshot's path, although another module lies there by now.
  EXPECT_EQ((*loaded)->library->path(), (*loaded)->snapshot_path);
  // The planted module has no 'process' symbol, so loading it would have failed while binding.
  // Getting the argument back shows that the verified identity module is the one that runs.
  Payload out = run_action((*loaded)->entries, Payload::arg("kept"));
  ASSERT_EQ(out.tag(), PayloadTag::Arg);
  EXPECT_EQ(text_view(out.raw().u.arg), "kept");
}

TEST(CheckRequiredPlugins, UndeclaredUnfitAndInvalidRequirements) {
  RuntimeSandbox sandbox;
  // Declared as "latest" but with the concrete version 1.1.0, and it is the concrete version that
  // the ranges below are held against.
  install_plugin(sandbox.plugins(), "fixture_plugin", "latest", KESTRIX_FIXTURE_PLUGIN, "1.1.0");
  auto plugins = load_plugins({{"fixture_plugin", "latest"}}, {sandbox.plugins()});
  ASSERT_TRUE(plugins.has_value()) << plugins.error();
  struct Case {
    std::vector<Requirement> requirements;
    std::string expected;  // empty: fits
  };
  // With 1.1.0 selected, ">=1.1.0, <1.2" fits because its lower bound is inclusive, while "<1.1.0"
  // does not. A fitting first requirement does not end the check, as the undeclared second one
  // shows. "bad name" is undeclared too but gets the name error, so names are checked before the
  // lookup.
  const Case cases[] = {
      {{{"fixture_plugin", "^1.0"}}, ""},
      {{{"fixture_plugin", ">=1.1.0, <1.2"}}, ""},
      {{{"fixture_plugin", "^1.0"}, {"missing", "^1"}},
       "Required plugin 'missing' is undeclared; add plugin missing/<version> to the pipeline"},
      {{{"fixture_plugin", "<1.1.0"}}, "Plugin fixture_plugin requires <1.1.0, but pipeline selected 1.1.0"},
      {{{"fixture_plugin", "not a range"}},
       validate_plugin_requirement({"fixture_plugin", "not a range"}).error()},
      {{{"bad name", "^1"}}, "Invalid artifact name component 'bad name'"},
  };
  for (const Case& c : cases) {
    auto checked = check_required_plugins(**plugins, c.requirements);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.expected;
      EXPECT_EQ(checked.error(), c.expected);
    }
  }
}

TEST(InstantiateAction, HandleOnlyWhenTheReceiptListsPluginsAndItReachesThePlugin) {
  RuntimeSandbox sandbox;
  install_plugin(sandbox.plugins(), "fixture_plugin", "1.0.0", KESTRIX_FIXTURE_PLUGIN);
  const auto plain = install_action(sandbox.actions(), "fx", "1.0.0", "echo", KESTRIX_FIXTURE_ACTION_ECHO);
  const auto calling = install_action(sandbox.actions(), "fx", "1.0.0", "plugin_call",
                                      KESTRIX_FIXTURE_ACTION_PLUGIN_CALL, {{"fixture_plugin", "^1.0"}});
  auto plugins = load_plugins({{"fixture_plugin", "1.0.0"}}, {sandbox.plugins()});
  ASSERT_TRUE(plugins.has_value()) << plugins.error();
  // A weak reference sees when the last owner lets go without being an owner itself.
  std::weak_ptr<const PluginRegistry> watch = *plugins;
  ActionRegistry registry(action_search_roots(read_settings()));

  auto plain_loaded = load_action(registry, plain);
  ASSERT_TRUE(plain_loaded.has_value()) << plain_loaded.error();
  // The registry is passed in here as well, but an action whose receipt lists no plugins gets no
  // handle and keeps no reference. The expiry check below depends on this, as this instance is
  // still alive then.
  auto plain_instance = instantiate_action(**plain_loaded, *plugins);
  ASSERT_TRUE(plain_instance.has_value()) << plain_instance.error();
  EXPECT_FALSE((*plain_instance)->plugin_handle().has_value());
  EXPECT_EQ((*plain_instance)->library, (*plain_loaded)->library);

  auto calling_loaded = load_action(registry, calling);
  ASSERT_TRUE(calling_loaded.has_value()) << calling_loaded.error();
  // Moving gives up the test's own reference, so that afterwards the instance is the one left
  // holding the registry.
  auto instance = instantiate_action(**calling_loaded, std::move(*plugins));
  ASSERT_TRUE(instance.has_value()) << instance.error();
  ASSERT_TRUE((*instance)->plugin_handle().has_value());
  // The handle went to the instance; the loaded action, which other pipelines may share, stays
  // without one.
  EXPECT_FALSE((*calling_loaded)->entries.plugins.has_value());

  Payload out = run_action((*instance)->entries, Payload::arg("x"));
  ASSERT_EQ(out.tag(), PayloadTag::Arg);
  EXPECT_EQ(text_view(out.raw().u.arg), "plugin returned 42");

  // The handle alone keeps the plugin registry alive.
  EXPECT_FALSE(watch.expired());
  // Destroying the instance releases its handle and with it the last reference to the registry.
  instance->reset();
  EXPECT_TRUE(watch.expired());

  // Undeclared plugin: the instance is refused.
  auto empty = load_plugins({}, {});
  ASSERT_TRUE(empty.has_value());
  // The requirement comes from the receipt, so an action that loaded without trouble can still be
  // refused when a pipeline declares no plugins.
  auto refused = instantiate_action(**calling_loaded, *empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      "Required plugin 'fixture_plugin' is undeclared; add plugin fixture_plugin/<version> to the pipeline");
}

}  // namespace
}  // namespace kestrix
