#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrix/pipeline/runtime/poison_lock.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/library.hpp"

// Native libraries (action modules and runtime plugins), opened from a verified snapshot or by
// path, and keyed by path. A library is opened at most once per process: the process-wide cache keeps one
// reference to every library it opened, and libraries are never unloaded, so an address taken from one stays
// valid until exit.
namespace kestrix {

class Library {
 public:
  Library(LibraryHandle handle, std::filesystem::path path, FileDescriptor opened_through = {}) noexcept
      : handle_(handle), path_(std::move(path)), opened_through_(std::move(opened_through)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The export's address, or library_symbol's error.
  std::expected<void*, std::string> symbol(const std::string& name) const;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  LibraryHandle handle_;
  std::filesystem::path path_;
  // The descriptor the library was opened through (/proc/self/fd/N), held as long as the
  // library: the dynamic loader knows the library by that name, and a later, different file
  // behind the same descriptor number would otherwise be taken for it.
  FileDescriptor opened_through_;
};

class LibraryCache {
 public:
  // The cache of this process, created on first use and never destroyed.
  static LibraryCache& process();

  LibraryCache() = default;
  LibraryCache(const LibraryCache&) = delete;
  LibraryCache& operator=(const LibraryCache&) = delete;

  // The library at `path`, opened with open_library unless this cache opened the same path
  // before. Errors: open_library's, or the poisoned-lock text. The mutex is held across the load and nothing
  // else is locked meanwhile: it is always the innermost lock.
  std::expected<std::shared_ptr<const Library>, std::string> load(const std::filesystem::path& path);

  // The same for a snapshot, keyed by its canonical path but opened through its descriptor, so
  // the library is exactly the bytes that were verified through that descriptor.
  std::expected<std::shared_ptr<const Library>, std::string> load(const Snapshot& snapshot);

  // Test seam: called with the key path just before the system is asked to open a library.
  void before_open_for_testing(std::function<void(const std::filesystem::path&)> hook);

  // How many times this cache has asked the system to open a library.
  std::size_t system_loads() const noexcept { return system_loads_.load(); }

  // Exposed so that tests can fail inside it.
  PoisonMutex& mutex() noexcept { return mutex_; }

 private:
  // Opens `open_path` unless `key` is cached; `opened_through` goes to the new library.
  std::expected<std::shared_ptr<const Library>, std::string> load(const std::filesystem::path& key,
                                                                  const std::filesystem::path& open_path,
                                                                  FileDescriptor opened_through);

  PoisonMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Library>> libraries_;
  std::atomic<std::size_t> system_loads_ = 0;
  std::function<void(const std::filesystem::path&)> before_open_;
};

// LibraryCache::process().load(path) / load(snapshot).
std::expected<std::shared_ptr<const Library>, std::string> load_library(const std::filesystem::path& path);
std::expected<std::shared_ptr<const Library>, std::string> load_library(const Snapshot& snapshot);

}  // namespace kestrix
