#pragma once

// The cache commands run through the whole command line (argument parser, dispatcher, handler)
// against the fake release repository, in a sandbox where HOME, both cache roots, the working
// folder, the release interface and the repository are all temporary or the fake server.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "../release/install_support.hpp"
#include "../release/release_server.hpp"
#include "cli_test_support.hpp"
#include "kestrix/support/platform.hpp"

namespace kestrix::cli::testing {

using kestrix::testing::action_asset;
using kestrix::testing::action_assets;
using kestrix::testing::asset_named;
using kestrix::testing::cache_paths;
using kestrix::testing::plugin_asset;
using kestrix::testing::read_text;
using kestrix::testing::release_of;
using kestrix::testing::ReleaseServer;
using kestrix::testing::repository_of;
using kestrix::testing::write_text;
using nlohmann::json;

// The fake server, the sandbox pointing at it, and KESTRIX_REPO naming its repository.
class CliSandbox {
 public:
  explicit CliSandbox(const json& releases)
      : server_(repository_of(releases)), sandbox_(server_), repository_("KESTRIX_REPO", "o/n") {}

  ReleaseServer& server() { return server_; }
  void serve(const json& releases) { server_.configure(repository_of(releases)); }
  std::filesystem::path actions() const { return sandbox_.actions(); }
  std::filesystem::path plugins() const { return sandbox_.plugins(); }
  std::filesystem::path root() const { return sandbox_.root(); }

 private:
  ReleaseServer server_;
  kestrix::testing::ReleaseSandbox sandbox_;
  kestrix::testing::ScopedEnv repository_;
};

// "{identity text} -> {concrete}: {status}\n"
inline std::string install_line(std::string_view identity, std::string_view concrete, bool downloaded) {
  return std::string(identity) + " (" + std::string(kPlatform) + ") -> " + std::string(concrete) + ": " +
         (downloaded ? "downloaded and verified" : "checksum verified") + "\n";
}

}  // namespace kestrix::cli::testing
