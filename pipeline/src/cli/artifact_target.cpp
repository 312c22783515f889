/*
 * Turns one typed argument into either a whole pack release or a single action. The text is
 * normalised first and cut at its slashes, and the number of pieces picks the route: one piece
 * gets the dotted reading, two are pack and version, three add an action, and more are refused. A
 * refusal travels up as message text in the unexpected side of the result.
 */
#include "artifact_target.hpp"

#include <fmt/format.h>

#include <vector>

#include "kestrix/pipeline/runtime/resolver.hpp"
#include "kestrix/support/platform.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix::cli {
namespace {

// Empty pieces are kept, so "a//b" counts as three and an empty text gives one empty piece. The
// views point into `text`, which has to outlive them.
std::vector<std::string_view> split_at_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('/', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string invalid_target(std::string_view normalised) {
  return fmt::format("Invalid target '{}'; use pack/version or pack/version/action",
                     text::escape_controls(normalised));
}

std::expected<ArtifactTarget, std::string> action_target(std::string_view pack, std::string_view version,
                                                         std::string_view action) {
  auto identity = canonical_identity(pack, version, action, kPlatform);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return ArtifactTarget(std::move(*identity));
}

std::expected<ArtifactTarget, std::string> pack_target(std::string_view pack, std::string_view version) {
  if (auto valid = check_folder_name(pack); !valid) return std::unexpected(std::move(valid.error()));
  auto normalised = parse_version_spec(version);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  return ArtifactTarget(PackTarget{std::string(pack), std::move(*normalised)});
}

// "pack.version" or "pack.version.action".
std::expected<ArtifactTarget, std::string> dotted_target(std::string_view text) {
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::unexpected(invalid_target(text));
  const std::string_view pack = text.substr(0, first_dot);
  const std::string_view rest = text.substr(first_dot + 1);
  if (auto valid = check_folder_name(pack); !valid) return std::unexpected(std::move(valid.error()));
  // The whole rest is tried as a version first, because a version may hold dots itself. A refusal
  // is dropped, since an action may follow: when "1.2.read" is no version, the last dot gives
  // version "1.2" and action "read".
  if (auto version = parse_version_spec(rest))
    return ArtifactTarget(PackTarget{std::string(pack), std::move(*version)});
  const std::size_t last_dot = rest.rfind('.');
  if (last_dot == std::string_view::npos) return std::unexpected(invalid_target(text));
  return action_target(pack, rest.substr(0, last_dot), rest.substr(last_dot + 1));
}

}  // namespace

std::expected<ArtifactTarget, std::string> parse_artifact_target(std::string_view text) {
  // `parts` holds views into this string, so it has to live until the chosen route has returned.
  const std::string normalised = normalize_action_path(text);
  const std::vector<std::string_view> parts = split_at_slashes(normalised);
  switch (parts.size()) {
    case 1:
      return dotted_target(normalised);
    case 2:
      return pack_target(parts[0], parts[1]);
    case 3:
      return action_target(parts[0], parts[1], parts[2]);
    default:
      return std::unexpected(invalid_target(normalised));
  }
}

}  // namespace kestrix::cli
