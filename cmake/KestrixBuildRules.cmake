# The build rules every target shares: the compiler warnings (kestrix_options), the sanitizer
# builds, and the helper that adds a test program.
add_library(kestrix_options INTERFACE)
target_compile_options(kestrix_options INTERFACE -Wall -Wextra)
# g++ 12 takes its own std::string's copies, once inlined at -O2, for copies that may overlap (its
# bug 105329): a warning about the library, on lines such as "<" + name + ">", and nothing of ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kestrix_options INTERFACE -Wno-restrict)
endif()
if(KESTRIX_WERROR)
  target_compile_options(kestrix_options INTERFACE -Werror)
endif()

if(KESTRIX_SANITIZE AND KESTRIX_TSAN)
  message(FATAL_ERROR "KESTRIX_SANITIZE and KESTRIX_TSAN cannot be combined")
endif()
if(KESTRIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# For every test run under ThreadSanitizer, C++ and Python alike. The long history lets the other
# side of a report (often a task object written long before a worker runs it) be restored and
# matched against the suppressions.
set(KESTRIX_TSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp:history_size=7")

# Adds a GoogleTest executable linked against the given libraries and registers its tests with CTest.
# Every test can include the helpers the targets' tests share (support/tests/test_support.hpp);
# INCLUDES names the private header folders of the target under test (its src folder).
function(kestrix_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/support/tests ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrix_options GTest::gtest GTest::gtest_main)
  # Listing a program's tests takes a moment; the time-out only detects one that hangs, also under a
  # sanitizer on a busy machine.
  if(KESTRIX_TSAN)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600
      PROPERTIES ENVIRONMENT "TSAN_OPTIONS=${KESTRIX_TSAN_OPTIONS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600)
  endif()
endfunction()
