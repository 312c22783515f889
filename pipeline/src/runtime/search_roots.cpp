/*
 * Builds the ordered lists of folders in which actions and plugins may lie, from the settings, the
 * executable's folder and build folders relative to the working folder. Nothing here tests whether
 * a folder exists.
 */
#include "kestrix/pipeline/runtime/search_roots.hpp"

#include <fmt/format.h>

#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/os/places.hpp"

namespace kestrix {
namespace {

// The working folder and its first four parents.
constexpr const char* kParentPrefixes[] = {"", "../", "../../", "../../../", "../../../../"};

}  // namespace

// Unset settings and an unknown executable folder add no entry, so the list may begin with the
// build folders.
std::vector<std::filesystem::path> action_search_roots(const Settings& settings) {
  std::vector<std::filesystem::path> roots;
  if (settings.actions_path) roots.push_back(*settings.actions_path);
  if (settings.home) roots.push_back(*settings.home / ".kestrix" / "actions");
  if (auto exe = executable_folder()) {
    roots.push_back(*exe / "actions");
    roots.push_back(*exe);
  }
  for (const char* prefix : kParentPrefixes) {
    for (const char* tail :
         {"target/release/actions", "target/release", "target/debug/actions", "target/debug"}) {
      // Nearer levels come first: all four tails under "" precede "../target/release/actions", 20
      // entries in all.
      roots.emplace_back(fmt::format("{}{}", prefix, tail));
    }
  }
  return roots;
}

std::vector<std::filesystem::path> plugin_search_roots(const Settings& settings) {
  std::vector<std::filesystem::path> roots;
  roots.push_back(default_plugins_dir(std::nullopt, settings));
  if (auto exe = executable_folder()) roots.push_back(*exe / "plugins");
  for (const char* prefix : kParentPrefixes) {
    for (const char* profile : {"release", "debug"}) {
      // Release precedes debug at each level, which adds ten entries.
      roots.emplace_back(fmt::format("{}target/{}/plugins", prefix, profile));
    }
  }
  return roots;
}

}  // namespace kestrix
