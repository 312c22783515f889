#include "kestrix/pipeline/runtime/library_cache.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace kestrix {
namespace {

// Paths compare as paths: "a//b" and "a/./b" are one library.
std::string path_key(const std::filesystem::path& path) {
  return path.lexically_normal().native();
}

}  // namespace

std::expected<void*, std::string> Library::symbol(const std::string& name) const {
  ::dlerror();  // clear a stale error so that the one read below is this lookup's
  void* address = ::dlsym(handle_, name.c_str());
  if (address != nullptr) return address;
  if (::dlerror() != nullptr) return std::unexpected(std::string("dlsym failed"));
  return std::unexpected(std::string("dlsym failed, but system did not report the error"));
}

LibraryCache& LibraryCache::process() {
  // Leaked on purpose: libraries outlive every static destructor that might still call into them.
  static LibraryCache* const cache = std::make_unique<LibraryCache>().release();
  return *cache;
}

std::expected<std::shared_ptr<const Library>, std::string> LibraryCache::load(
    const std::filesystem::path& path) {
  return load(path, path, FileDescriptor());
}

std::expected<std::shared_ptr<const Library>, std::string> LibraryCache::load(const Snapshot& snapshot) {
  // A descriptor of its own, kept by the library for good (see Library::opened_through_).
  FileDescriptor own(::fcntl(snapshot.file().get(), F_DUPFD_CLOEXEC, 0));
  if (!own.is_open()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::filesystem::path open_path = "/proc/self/fd/" + std::to_string(own.get());
  return load(snapshot.path(), open_path, std::move(own));
}

std::expected<std::shared_ptr<const Library>, std::string> LibraryCache::load(
    const std::filesystem::path& key, const std::filesystem::path& open_path, FileDescriptor opened_through) {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::string key_text = path_key(key);
  if (auto found = libraries_.find(key_text); found != libraries_.end()) return found->second;

  if (before_open_) before_open_(key);
  ++system_loads_;
  ::dlerror();
  void* handle = ::dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (::dlerror() != nullptr) return std::unexpected(std::string("dlopen failed"));
    return std::unexpected(std::string("dlopen failed, but system did not report the error"));
  }
  auto library = std::make_shared<const Library>(handle, key, std::move(opened_through));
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
