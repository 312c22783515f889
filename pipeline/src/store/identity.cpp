/*
 * Checks and normalises the names that identify cached actions and plugins, and gives identities
 * their text form, order and hash. The two factories, canonical_identity and plugin_identity, pass
 * each text they are given through these checks before building an identity, so its parts can
 * serve as path components. The text form also names the locks of cache entries, so two identities
 * with the same text share a lock.
 */
#include "kestrix/pipeline/store/identity.hpp"

#include <fmt/format.h>

#include "kestrix/support/platform.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/semver.hpp"

namespace kestrix {

// Separators are not in the allowed set, and "." and ".." are refused by name, so a component
// cannot lead out of its folder. Other names with dots, such as ".hidden" or "a..b", pass.
bool is_name_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::expected<void, std::string> check_name_component(std::string_view text) {
  if (!is_name_component(text))
    return std::unexpected(fmt::format("Invalid artifact name component '{}'", text::escape_controls(text)));
  return {};
}

std::expected<void, std::string> check_folder_name(std::string_view text) {
  // Listing and cleaning pass over folders whose name begins with "." (".locks", ".objects"), so
  // a pack or plugin stored under such a name could never be listed or cleaned.
  if (text.starts_with('.'))
    return std::unexpected(fmt::format("Invalid artifact name component '{}'", text));
  return check_name_component(text);
}

// One leading "v" is dropped, so "v1.2.3" gives "1.2.3", while "vv1.2.3" fails. "latest" is
// recognised only as written: "vlatest" is parsed as a version and refused.
std::expected<std::string, std::string> parse_version_spec(std::string_view text) {
  if (text == "latest") return std::string(text);
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  auto version = semver::parse_version(rest);
  if (!version)
    return std::unexpected(fmt::format("Expected an exact semantic version or latest, got '{}': {}",
                                       text::escape_controls(rest), version.error()));
  return std::string(rest);
}

std::expected<ArtifactIdentity, std::string> canonical_identity(std::string_view pack,
                                                                std::string_view version,
                                                                std::string_view action,
                                                                std::string_view platform) {
  if (auto ok = check_folder_name(pack); !ok) return std::unexpected(std::move(ok.error()));
  // Action and platform get the looser check, which lets a name begin with a dot.
  for (std::string_view component : {action, platform}) {
    if (auto ok = check_name_component(component); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto normalised = parse_version_spec(version);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  return ArtifactIdentity(ArtifactIdentityFields{std::string(pack), std::move(*normalised),
                                                 std::string(action), std::string(platform)});
}

std::expected<PluginIdentity, std::string> plugin_identity(std::string_view name, std::string_view version) {
  if (auto ok = check_folder_name(name); !ok) return std::unexpected(std::move(ok.error()));
  auto normalised = parse_version_spec(version);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  // The platform is not a parameter: a plugin identity made here is for the platform this program
  // was built for.
  return PluginIdentity(
      PluginIdentityFields{std::string(name), std::move(*normalised), std::string(kPlatform)});
}

std::string format_artifact_identity(const ArtifactIdentity& identity) {
  return fmt::format("{}/{}/{} ({})", identity.pack(), identity.version(), identity.action(),
                     identity.platform());
}

std::string format_plugin_identity(const PluginIdentityFields& identity) {
  return fmt::format("{}/{} ({})", identity.name, identity.version, identity.platform);
}

std::string format_plugin_identity(const PluginIdentity& identity) {
  return format_plugin_identity(identity.fields());
}

// The order is that of the text, not of version numbers: for the same pack, 1.10.0 comes before
// 1.9.0. The separators count too, so pack "a-b" comes before pack "a", because "-" sorts before
// "/".
bool identity_less(const ArtifactIdentity& a, const ArtifactIdentity& b) {
  // std::string compares as unsigned bytes, shorter prefix first.
  return format_artifact_identity(a) < format_artifact_identity(b);
}

}  // namespace kestrix

std::size_t std::hash<kestrix::ArtifactIdentity>::operator()(
    const kestrix::ArtifactIdentity& identity) const noexcept {
  std::size_t seed = 0;
  for (const std::string* part :
       {&identity.pack(), &identity.version(), &identity.action(), &identity.platform()}) {
    // The running seed is mixed into each step, so the order of the parts matters and swapping two
    // of them normally gives another hash.
    seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
