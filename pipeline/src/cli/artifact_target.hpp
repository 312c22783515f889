#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kestrix/pipeline/store/identity.hpp"

// What an `install` or `spec` argument names: every action of one pack release, or one action.
namespace kestrix::cli {

// Every action of one pack release; the version is "latest" or a normalised exact version.
struct PackTarget {
  std::string pack;
  std::string version;

  bool operator==(const PackTarget&) const = default;
};

// One action, always for this build's platform.
using ArtifactTarget = std::variant<PackTarget, ArtifactIdentity>;

// "pack/version" or "pack/version/action" ("::" may stand for "/"), or the dotted forms
// "pack.version" and "pack.version.action": the rest after the pack's first "." is a version
// when it reads as one, else it is split at its last "." into version and action.
std::expected<ArtifactTarget, std::string> parse_artifact_target(std::string_view text);

}  // namespace kestrix::cli
