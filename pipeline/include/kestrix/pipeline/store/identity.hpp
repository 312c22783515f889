#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

// Identities of cached actions and plugins, version requests and the name-component rule.
//
// An ArtifactIdentity or PluginIdentity can only be made by canonical_identity or
// plugin_identity, which check every component and normalise the version; every later layer
// can therefore take an identity as valid and canonical without checking it again. The texts
// as a receipt writes them down, still unchecked, are the plain *Fields records.
namespace kestrix {

// The four texts of an action identity as written down (in a receipt), not checked.
struct ArtifactIdentityFields {
  std::string pack;
  std::string version;
  std::string action;
  std::string platform;

  bool operator==(const ArtifactIdentityFields&) const = default;
};

// The three texts of a plugin identity as written down (in a receipt), not checked.
struct PluginIdentityFields {
  std::string name;
  std::string version;
  std::string platform;

  bool operator==(const PluginIdentityFields&) const = default;
};

// An action: pack, requested version ("latest" or an exact version, normalised), action,
// platform; every component a name component.
class ArtifactIdentity {
 public:
  const std::string& pack() const noexcept { return fields_.pack; }
  const std::string& version() const noexcept { return fields_.version; }
  const std::string& action() const noexcept { return fields_.action; }
  const std::string& platform() const noexcept { return fields_.platform; }
  const ArtifactIdentityFields& fields() const noexcept { return fields_; }

  bool operator==(const ArtifactIdentity&) const = default;

 private:
  friend std::expected<ArtifactIdentity, std::string> canonical_identity(std::string_view, std::string_view,
                                                                         std::string_view, std::string_view);
  explicit ArtifactIdentity(ArtifactIdentityFields fields) : fields_(std::move(fields)) {}

  ArtifactIdentityFields fields_;
};

// A runtime plugin: name, requested version (normalised), this build's platform.
class PluginIdentity {
 public:
  const std::string& name() const noexcept { return fields_.name; }
  const std::string& version() const noexcept { return fields_.version; }
  const std::string& platform() const noexcept { return fields_.platform; }
  const PluginIdentityFields& fields() const noexcept { return fields_; }

  bool operator==(const PluginIdentity&) const = default;

 private:
  friend std::expected<PluginIdentity, std::string> plugin_identity(std::string_view, std::string_view);
  explicit PluginIdentity(PluginIdentityFields fields) : fields_(std::move(fields)) {}

  PluginIdentityFields fields_;
};

// Non-empty, only ASCII letters, digits, '+', '-', '.', '_', and neither "." nor "..": usable as
// one folder or file name inside a cache root.
bool is_name_component(std::string_view text);

// Nothing, or "Invalid artifact name component '{}'".
std::expected<void, std::string> check_name_component(std::string_view text);

// A pack's or plugin's name, which names a folder of a cache root: a name component that does not
// begin with "."; otherwise "Invalid artifact name component '{}'".
std::expected<void, std::string> check_folder_name(std::string_view text);

// "latest", or an exact semantic version with one optional leading "v" removed; the result is
// otherwise the text as written.
std::expected<std::string, std::string> parse_version_spec(std::string_view text);

// The only maker of an ArtifactIdentity: checks pack (check_folder_name), action and platform (in
// this order), then normalises the version.
std::expected<ArtifactIdentity, std::string> canonical_identity(std::string_view pack,
                                                                std::string_view version,
                                                                std::string_view action,
                                                                std::string_view platform);

// The only maker of a PluginIdentity: checks the name (check_folder_name), normalises the version; the
// platform is always the one of this build.
std::expected<PluginIdentity, std::string> plugin_identity(std::string_view name, std::string_view version);

// "{pack}/{version}/{action} ({platform})"
std::string format_artifact_identity(const ArtifactIdentity& identity);
// "{name}/{version} ({platform})"
std::string format_plugin_identity(const PluginIdentity& identity);
std::string format_plugin_identity(const PluginIdentityFields& identity);

// Byte order of the display texts.
bool identity_less(const ArtifactIdentity& a, const ArtifactIdentity& b);

}  // namespace kestrix

template <>
struct std::hash<kestrix::ArtifactIdentity> {
  std::size_t operator()(const kestrix::ArtifactIdentity& identity) const noexcept;
};
