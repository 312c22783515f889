#include "kestrix/support/os/library.hpp"

#include <dlfcn.h>

namespace kestrix {
namespace {

// The loader's failure: its own text tells why (and is not shown), or it has none to give.
std::unexpected<OsError> loader_failure(const char* call) {
  std::string message = call;
  message += ::dlerror() != nullptr ? " failed" : " failed, but system did not report the error";
  return std::unexpected(OsError{{}, std::move(message), std::nullopt});
}

}  // namespace

std::expected<LibraryHandle, OsError> open_library(const std::filesystem::path& path) {
  ::dlerror();  // clear a stale error so that the one read below is this call's
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  return loader_failure("dlopen");
}

std::expected<void*, OsError> library_symbol(LibraryHandle library, const std::string& name) {
  ::dlerror();
  void* address = ::dlsym(library, name.c_str());
  if (address != nullptr) return address;
  return loader_failure("dlsym");
}

}  // namespace kestrix
