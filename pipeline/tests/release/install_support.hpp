#pragma once

// Releases of the fixture modules as the fake release repository serves them.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>

#include "../store/cache_contents.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/support/platform.hpp"
#include "release_server.hpp"

namespace kestrix::testing {

inline constexpr std::string_view kRepository = "o/n";

inline std::string library_suffix() {
  return std::string(kPlatform) + "." + std::string(library_extension(kPlatform));
}

// "{action}_action-{version}-{platform}.{ext}"
inline std::string action_asset(std::string_view action, std::string_view version) {
  return std::string(action) + "_action-" + std::string(version) + "-" + library_suffix();
}

// "{name}_plugin-{version}-{platform}.{ext}"
inline std::string plugin_asset(std::string_view name, std::string_view version) {
  return std::string(name) + "_plugin-" + std::string(version) + "-" + library_suffix();
}

// One action of pack fx: its binary, documentation and metadata.
inline nlohmann::json action_assets(std::string_view action, std::string_view version,
                                    const std::filesystem::path& module,
                                    std::string_view plugins_json = "[]") {
  const std::string name(action);
  return {{{"name", action_asset(action, version)}, {"file", module.native()}},
          {{"name", name + "_SPEC.md"}, {"text", "# " + name + " " + std::string(version)}},
          {{"name", name + "_METADATA.json"}, {"text", "{\"plugins\": " + std::string(plugins_json) + "}"}}};
}

inline nlohmann::json release_of(std::string tag, nlohmann::json assets) {
  return {{"tag_name", std::move(tag)}, {"assets", std::move(assets)}};
}

inline nlohmann::json repository_of(nlohmann::json releases) {
  return {{"repository", kRepository}, {"releases", std::move(releases)}};
}

// The release's asset of that name (which must exist).
inline nlohmann::json& asset_named(nlohmann::json& release, std::string_view name) {
  for (nlohmann::json& asset : release["assets"]) {
    if (asset["name"] == name) return asset;
  }
  throw std::runtime_error("no asset " + std::string(name));
}

// Makes the server send `asset` 128 bytes a second until the file `until` exists, then the rest: a
// download held open for as long as the test needs (minutes for a binary; an asset smaller than
// the minimum rate's 1024 bytes a minute ends within a minute). The rate is several times that
// minimum, so that a server slowed by a busy machine does not fall below it.
inline void trickle_until(nlohmann::json& asset, const std::filesystem::path& until) {
  asset["trickle"] = {{"until", until.native()}, {"interval", 1}, {"bytes", 128}};
}

// Waits until the server was asked `count` times for a path ending in `suffix`; false after 300 s,
// which only detects requests that never come.
inline bool wait_for_requests(const ReleaseServer& server, std::string_view suffix, std::size_t count = 1) {
  // Only detects requests that never come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t asked = 0;
    for (const std::string& path : server.paths()) asked += path.ends_with(suffix);
    if (asked >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A defect of a release and the text the installation must fail with.
struct ReleaseDefect {
  std::string name;
  std::function<void(nlohmann::json&)> apply;
  std::string error;
};

// For each defect: the server serves `installed` and `newer` with that defect, and `install`
// must fail with the defect's text and leave every file under `root` (lock files aside) as it
// was before.
template <class Install>
void expect_failures_keep_the_cache(ReleaseServer& server, const std::filesystem::path& root,
                                    const nlohmann::json& installed, const nlohmann::json& newer,
                                    std::span<const ReleaseDefect> defects, Install&& install) {
  const auto before = cache_files(root);
  for (const ReleaseDefect& defect : defects) {
    nlohmann::json changed = newer;
    defect.apply(changed);
    server.configure(repository_of({installed, changed}));
    std::expected<bool, std::string> result = install();
    ASSERT_FALSE(result.has_value()) << defect.name;
    EXPECT_EQ(result.error(), defect.error) << defect.name;
    EXPECT_EQ(cache_files(root), before) << defect.name;
  }
}

}  // namespace kestrix::testing
