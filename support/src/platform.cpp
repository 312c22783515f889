/*
 * Maps a platform name's prefix to its dynamic library suffix, "so" when none fits.
 */
#include "kestrix/support/platform.hpp"

namespace kestrix {

std::string_view library_extension(std::string_view platform) {
  if (platform.starts_with("windows-")) return "dll";
  if (platform.starts_with("darwin-")) return "dylib";
  return "so";
}

}  // namespace kestrix
