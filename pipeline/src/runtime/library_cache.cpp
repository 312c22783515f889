#include "kestrix/pipeline/runtime/library_cache.hpp"

#include <dlfcn.h>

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
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::string key = path_key(path);
  if (auto found = libraries_.find(key); found != libraries_.end()) return found->second;

  ++system_loads_;
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (::dlerror() != nullptr) return std::unexpected(std::string("dlopen failed"));
    return std::unexpected(std::string("dlopen failed, but system did not report the error"));
  }
  auto library = std::make_shared<const Library>(handle, path);
  libraries_.emplace(std::move(key), library);
  return library;
}

std::expected<std::shared_ptr<const Library>, std::string> load_library(const std::filesystem::path& path) {
  return LibraryCache::process().load(path);
}

}  // namespace kestrix
