#pragma once

#include <expected>
#include <string>
#include <string_view>

// Identities of cached actions and plugins, version requests and the name-component rule.
namespace kestrix {

// An action: pack, requested version ("latest" or an exact version), action, platform.
struct ArtifactIdentity {
  std::string pack;
  std::string version;
  std::string action;
  std::string platform;

  bool operator==(const ArtifactIdentity&) const = default;
};

// A runtime plugin: name, requested version, platform.
struct PluginIdentity {
  std::string name;
  std::string version;
  std::string platform;

  bool operator==(const PluginIdentity&) const = default;
};

// Non-empty, only ASCII letters, digits, '+', '-', '.', '_', and neither "." nor "..": usable as
// one folder or file name inside a cache root.
bool is_name_component(std::string_view text);

// Nothing, or "Invalid artifact name component '{}'".
std::expected<void, std::string> check_name_component(std::string_view text);

// "latest", or an exact semantic version with one optional leading "v" removed; the result is
// otherwise the text as written.
std::expected<std::string, std::string> parse_version_spec(std::string_view text);

std::expected<ArtifactIdentity, std::string> canonical_identity(std::string_view pack,
                                                                std::string_view version,
                                                                std::string_view action,
                                                                std::string_view platform);

// The platform is always the one of this build.
std::expected<PluginIdentity, std::string> plugin_identity(std::string_view name, std::string_view version);

// "{pack}/{version}/{action} ({platform})"
std::string format_artifact_identity(const ArtifactIdentity& identity);
// "{name}/{version} ({platform})"
std::string format_plugin_identity(const PluginIdentity& identity);

// Byte order of the display texts.
bool identity_less(const ArtifactIdentity& a, const ArtifactIdentity& b);

}  // namespace kestrix
