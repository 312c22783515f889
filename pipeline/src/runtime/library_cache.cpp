#include "kestrix/pipeline/runtime/library_cache.hpp"

#include <optional>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/support/os/library.hpp"
#include "kestrix/support/os/threads.hpp"

namespace kestrix {
namespace {

// Paths compare as paths: "a//b" and "a/./b" are one library.
std::string path_key(const std::filesystem::path& path) {
  return path.lexically_normal().native();
}

// A fork copies the cache as it is: its lock is taken just before, so that no other thread is
// halfway through a load, and given back in both processes after. The lock is the innermost one
// (see load), so its holder never waits for the forking thread; it is taken before the containers'
// heap is closed, since a load may make containers.
std::optional<PoisonMutex::Guard> g_held_over_fork;

void hold_over_fork() {
  if (auto guard = LibraryCache::process().mutex().lock()) g_held_over_fork.emplace(std::move(*guard));
}

void release_after_fork() {
  g_held_over_fork.reset();
}

}  // namespace

std::expected<void*, std::string> Library::symbol(const std::string& name) const {
  auto address = library_symbol(handle_, name);
  if (!address) return std::unexpected(std::move(address.error().message));
  return *address;
}

LibraryCache& LibraryCache::process() {
  // Leaked on purpose: libraries outlive every static destructor that might still call into them.
  // An atomic rather than a static's guard, which a fork could leave held by a thread the child
  // lacks; of two threads making it at once, one cache is kept.
  static std::atomic<LibraryCache*> cache{nullptr};
  if (LibraryCache* made = cache.load(std::memory_order_acquire)) return *made;
  auto made = std::make_unique<LibraryCache>();
  LibraryCache* expected = nullptr;
  if (!cache.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *expected;
  // Registered after the containers' handlers, so that a fork runs this one first.
  hold_containers_over_forks();
  register_fork_handlers(hold_over_fork, release_after_fork, release_after_fork);
  return *made.release();
}

std::expected<std::shared_ptr<const Library>, std::string> LibraryCache::load(
    const std::filesystem::path& path) {
  return load(path, path, FileDescriptor());
}

std::expected<std::shared_ptr<const Library>, std::string> LibraryCache::load(const Snapshot& snapshot) {
  // A descriptor of its own, kept by the library for good (see Library::opened_through_).
  auto own = duplicate_descriptor(snapshot.file());
  if (!own) return std::unexpected(std::move(own.error().message));
  std::filesystem::path open_path = descriptor_path(*own);
  return load(snapshot.path(), open_path, std::move(*own));
}

std::expected<std::shared_ptr<const Library>, std::string> LibraryCache::load(
    const std::filesystem::path& key, const std::filesystem::path& open_path, FileDescriptor opened_through) {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::string key_text = path_key(key);
  if (auto found = libraries_.find(key_text); found != libraries_.end()) return found->second;

  if (before_open_) before_open_(key);
  ++system_loads_;
  auto handle = open_library(open_path);
  if (!handle) return std::unexpected(std::move(handle.error().message));
  auto library = std::make_shared<const Library>(*handle, key, std::move(opened_through));
  libraries_.emplace(std::move(key_text), library);
  return library;
}

void LibraryCache::before_open_for_testing(std::function<void(const std::filesystem::path&)> hook) {
  auto guard = mutex_.lock();
  if (guard) before_open_ = std::move(hook);
}

std::expected<std::shared_ptr<const Library>, std::string> load_library(const std::filesystem::path& path) {
  return LibraryCache::process().load(path);
}

std::expected<std::shared_ptr<const Library>, std::string> load_library(const Snapshot& snapshot) {
  return LibraryCache::process().load(snapshot);
}

}  // namespace kestrix
