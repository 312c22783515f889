#pragma once

#include <filesystem>
#include <vector>

#include "kestrix/pipeline/store/settings.hpp"

// Where compiled pipelines look for cached actions and plugins, in order. A relative root is
// resolved against the working folder when it is used; no root is checked for existence here.
namespace kestrix {

// The settings' actions_path (KESTRIX_ACTIONS_PATH), ~/.kestrix/actions,
// <executable folder>/actions, the executable folder, then for the working folder and its first
// four parents "target/release/actions", "target/release", "target/debug/actions", "target/debug".
std::vector<std::filesystem::path> action_search_roots(const Settings& settings);

// The plugin cache root of the settings (no override), then <executable folder>/plugins, then
// "{prefix}target/{release,debug}/plugins" for the prefixes "", "../" up to "../../../../".
std::vector<std::filesystem::path> plugin_search_roots(const Settings& settings);

}  // namespace kestrix
