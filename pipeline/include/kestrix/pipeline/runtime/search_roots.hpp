#pragma once

#include <filesystem>
#include <vector>

// Where compiled pipelines look for cached actions and plugins, in order. A relative root is
// resolved against the working folder when it is used; no root is checked for existence here.
namespace kestrix {

// KESTRIX_ACTIONS_PATH (when set, valid and not blank; untrimmed), ~/.kestrix/actions,
// <executable folder>/actions, the executable folder, then for the working folder and its first
// four parents "target/release/actions", "target/release", "target/debug/actions", "target/debug".
std::vector<std::filesystem::path> action_search_roots();

// The plugin cache root (no override), then <executable folder>/plugins, then
// "{prefix}target/{release,debug}/plugins" for the prefixes "", "../" up to "../../../../".
std::vector<std::filesystem::path> plugin_search_roots();

}  // namespace kestrix
