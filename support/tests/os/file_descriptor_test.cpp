#include "kestrix/support/os/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrix {
namespace {

TEST(StandardDescriptors, ClosedStandardDescriptorsGetDevNull) {
  // In a child, since it closes its own standard descriptors.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    const int kept = ::dup(STDOUT_FILENO);                 // lands on 0: the lowest free descriptor
    const int above = ::fcntl(STDOUT_FILENO, F_DUPFD, 3);  // the lowest free one above 2
    ::close(above);
    open_closed_standard_descriptors();
    struct stat null_file {};
    struct stat error_file {};
    const bool ok = kept == STDIN_FILENO && ::stat("/dev/null", &null_file) == 0 &&
                    ::fstat(STDERR_FILENO, &error_file) == 0 && error_file.st_rdev == null_file.st_rdev &&
                    ::fcntl(above, F_GETFD) == -1;  // the probe above them was closed again
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kestrix
