#include "kestrix/support/os/library.hpp"

#include <dlfcn.h>

namespace kestrix {

std::expected<LibraryHandle, std::string> open_library(const std::filesystem::path& path) {
  ::dlerror();  // clear a stale error so that the one read below is this call's
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  if (::dlerror() != nullptr) return std::unexpected(std::string("dlopen failed"));
  return std::unexpected(std::string("dlopen failed, but system did not report the error"));
}

std::expected<void*, std::string> library_symbol(LibraryHandle library, const std::string& name) {
  ::dlerror();
  void* address = ::dlsym(library, name.c_str());
  if (address != nullptr) return address;
  if (::dlerror() != nullptr) return std::unexpected(std::string("dlsym failed"));
  return std::unexpected(std::string("dlsym failed, but system did not report the error"));
}

}  // namespace kestrix
