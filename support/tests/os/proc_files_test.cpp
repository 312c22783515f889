// Files of /proc read without waiting: only a regular file of the process file system opens. (What
// a mount over such a file does to the reads is in threads_test.cpp.)

#include "kestrix/support/os/proc_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kestrix {
namespace {

TEST(ProcFiles, OnlyARegularFileOfTheProcessFileSystemOpens) {
  const std::optional<FileDescriptor> load = open_proc_file("loadavg");
  ASSERT_TRUE(load.has_value());
  // Read from its start each time, as much as the buffer holds.
  char buffer[4];
  for (int time = 0; time < 2; ++time) EXPECT_EQ(read_proc_file(load->get(), buffer).value_or("").size(), 4u);
  EXPECT_FALSE(open_proc_file("sys").has_value());  // a folder
  EXPECT_FALSE(open_proc_file("no such file").has_value());
}

}  // namespace
}  // namespace kestrix
