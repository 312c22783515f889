#pragma once

// Test harness for loading and running pipelines: a sandbox that points HOME, the two cache
// variables and the working folder at fresh temporary folders, and installers that put a built
// fixture module into a cache exactly as an installation leaves it (binary at its cache path,
// immutable snapshot, receipt, release catalog), through the store's own installation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "kestrix/support/platform.hpp"
#include "test_support.hpp"

namespace kestrix::testing {

inline constexpr std::string_view kTestRepository = "Vennoak/Kestrix";

// Moves the working folder for its lifetime.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::create_directories(to);
    std::filesystem::current_path(to);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
  ~ScopedWorkingDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }

 private:
  std::filesystem::path old_;
};

// Everything the runtime reads or writes lands under one temporary folder:
// home/ (HOME), actions/ (KESTRIX_ACTIONS_PATH), plugins/ (KESTRIX_PLUGINS_PATH), work/ (the
// working folder, deep enough that its four parents stay inside the sandbox).
class RuntimeSandbox {
 public:
  RuntimeSandbox()
      : home_env_("HOME", (dir_.path() / "home").native()),
        actions_env_("KESTRIX_ACTIONS_PATH", (dir_.path() / "actions").native()),
        plugins_env_("KESTRIX_PLUGINS_PATH", (dir_.path() / "plugins").native()),
        working_(work()) {}

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path actions() const { return dir_.path() / "actions"; }
  std::filesystem::path plugins() const { return dir_.path() / "plugins"; }
  std::filesystem::path work() const { return dir_.path() / "w1/w2/w3/w4/work"; }

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv actions_env_;
  ScopedEnv plugins_env_;
  ScopedWorkingDir working_;
};

// Installs `module` as the action pack/version/action under `root` through the store's
// installation, as a release install leaves it. The version may be "latest"; the release is
// `concrete_version`. The pack's catalog gains the action.
inline ArtifactIdentity install_action(const std::filesystem::path& root, std::string_view pack,
                                       std::string_view version, std::string_view action,
                                       const std::filesystem::path& module,
                                       std::vector<Requirement> plugins = {},
                                       std::string_view concrete_version = "1.0.0") {
  const ArtifactIdentity identity = canonical_identity(pack, version, action, kPlatform).value();
  const ArtifactIdentity concrete = canonical_identity(pack, concrete_version, action, kPlatform).value();
  auto bytes = read_file(module, kMostBinaryBytes);
  EXPECT_TRUE(bytes.has_value()) << module << ": " << bytes.error().message;
  const std::string sha = sha256_hex(*bytes);

  ReleaseCatalog catalog{
      std::string(pack), identity.version(), std::string(concrete_version), std::string(kTestRepository), {}};
  if (std::filesystem::exists(catalog_path(root, pack, identity.version()))) {
    auto existing = read_catalog(root, pack, identity.version());
    EXPECT_TRUE(existing.has_value()) << existing.error();
    if (existing) catalog = std::move(*existing);
  }
  catalog.checksums[artifact_asset_name(concrete)] = sha;

  const auto download = [&] { return CheckedDownload{*bytes, sha}; };
  const auto receipt = [&] {
    return ArtifactReceipt{std::move(plugins), identity.fields(), std::string(concrete_version),
                           std::string(kTestRepository), sha};
  };
  auto installed = install_cache_entry(root, identity,
                                       {.binary = {.sha256 = sha, .download = download},
                                        .documentation = std::nullopt,
                                        .receipt = receipt,
                                        .catalog = catalog},
                                       /*force=*/true);
  EXPECT_TRUE(installed.has_value()) << installed.error();
  return identity;
}

// Installs `module` as the plugin name/version under `root`, released as `concrete_version`.
inline PluginIdentity install_plugin(const std::filesystem::path& root, std::string_view name,
                                     std::string_view version, const std::filesystem::path& module,
                                     std::string_view concrete_version = "1.0.0") {
  const PluginIdentity identity = plugin_identity(name, version).value();
  const PluginIdentity concrete = plugin_identity(name, concrete_version).value();
  auto bytes = read_file(module, kMostBinaryBytes);
  EXPECT_TRUE(bytes.has_value()) << module << ": " << bytes.error().message;
  const std::string sha = sha256_hex(*bytes);

  const ReleaseCatalog catalog{std::string(name),
                               identity.version(),
                               std::string(concrete_version),
                               std::string(kTestRepository),
                               {{plugin_asset_name(concrete), sha}}};
  const auto download = [&] { return CheckedDownload{*bytes, sha}; };
  const auto receipt = [&] {
    return PluginReceipt{identity.fields(), std::string(concrete_version), std::string(kTestRepository), sha};
  };
  auto installed = install_cache_entry(
      root, identity,
      {.binary = {.sha256 = sha, .download = download}, .receipt = receipt, .catalog = catalog},
      /*force=*/true);
  EXPECT_TRUE(installed.has_value()) << installed.error();
  return identity;
}

// Changes one byte of a file in place.
inline void flip_byte(const std::filesystem::path& path, std::size_t offset = 64) {
  auto bytes = read_file(path, kMostBinaryBytes);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  ASSERT_LT(offset, bytes->size());
  (*bytes)[offset] ^= 0xff;
  ASSERT_TRUE(write_atomically(path, *bytes).has_value());
}

}  // namespace kestrix::testing
