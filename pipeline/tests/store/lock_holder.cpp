// Holds one cache lock in a separate process for the lock tests: prints "locked" once the lock
// is granted, releases it when a line (or end of input) arrives on standard input, then prints
// "released". The test's end, however it ends, closes that input.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "kestrix/pipeline/store/cache_lock.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT NAME shared|exclusive\n", argv[0]);
    return 2;
  }
  auto lock = kestrix::lock_cache(argv[1], argv[2], std::string_view(argv[3]) == "shared");
  if (!lock) {
    std::printf("error %s\n", lock.error().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0 && c != '\n') {
  }
  kestrix::unlock_cache(*lock);
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
