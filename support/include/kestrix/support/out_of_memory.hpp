#pragma once

// Memory can run out at any allocation, deep inside any layer. A command's entry turns that into
// a failed command, "not enough memory"; where a step reads something it can name (a file, a
// server's answer, a pipeline it checks), the step turns it into an error of its own that names
// it, so that the command fails as it fails for any other reason.

#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrix {

// "not enough memory while {doing}", such as "not enough memory while reading {path}".
inline std::string not_enough_memory_while(std::string_view doing) {
  return "not enough memory while " + std::string(doing);
}

// Runs `step`, which returns a std::expected whose error can be made from a text; running out
// of memory in it ends it with the error not_enough_memory_while(doing), the memory it took
// given back on the way out.
template <class Step>
std::invoke_result_t<Step> or_not_enough_memory(std::string_view doing, Step&& step) {
  using Error = typename std::invoke_result_t<Step>::error_type;
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{not_enough_memory_while(doing)});
  }
}

}  // namespace kestrix
