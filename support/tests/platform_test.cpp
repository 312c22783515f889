/*
 * Pins the platform name this build reports and checks that a shared library's extension follows
 * from the platform name, for other systems' names too.
 */
#include "kestrix/support/platform.hpp"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(Platform, BuildPlatformIsLinux) {
  EXPECT_EQ(kPlatform, "linux-x86_64");
}

TEST(Platform, LibraryExtensionByPlatformPrefix) {
  EXPECT_EQ(library_extension("windows-x86_64"), "dll");
  EXPECT_EQ(library_extension("darwin-arm64"), "dylib");
  EXPECT_EQ(library_extension("linux-x86_64"), "so");
  EXPECT_EQ(library_extension(kPlatform), "so");
}

}  // namespace
}  // namespace kestrix
