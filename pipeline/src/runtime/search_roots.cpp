#include "kestrix/pipeline/runtime/search_roots.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "kestrix/pipeline/store/paths.hpp"

namespace kestrix {
namespace {

// The folder of the running process's executable (for a Python extension: the interpreter's).
std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// The working folder and its first four parents.
constexpr const char* kParentPrefixes[] = {"", "../", "../../", "../../../", "../../../../"};

}  // namespace

std::vector<std::filesystem::path> action_search_roots(const Settings& settings) {
  std::vector<std::filesystem::path> roots;
  if (settings.actions_path) roots.push_back(*settings.actions_path);
  if (settings.home) roots.push_back(*settings.home / ".kestrix" / "actions");
  if (auto exe = executable_dir()) {
    roots.push_back(*exe / "actions");
    roots.push_back(*exe);
  }
  for (const char* prefix : kParentPrefixes) {
    for (const char* tail :
         {"target/release/actions", "target/release", "target/debug/actions", "target/debug"}) {
      roots.emplace_back(fmt::format("{}{}", prefix, tail));
    }
  }
  return roots;
}

std::vector<std::filesystem::path> plugin_search_roots(const Settings& settings) {
  std::vector<std::filesystem::path> roots;
  roots.push_back(default_plugins_dir(std::nullopt, settings));
  if (auto exe = executable_dir()) roots.push_back(*exe / "plugins");
  for (const char* prefix : kParentPrefixes) {
    for (const char* profile : {"release", "debug"}) {
      roots.emplace_back(fmt::format("{}target/{}/plugins", prefix, profile));
    }
  }
  return roots;
}

}  // namespace kestrix
