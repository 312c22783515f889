#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/store/receipt.hpp"

// Records delivered by the release interface and by an action's metadata asset. Readers take the
// body text and return the record or the JSON reader's message, unchanged.
namespace kestrix {

struct Asset {
  std::string name;
  std::string browser_download_url;

  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string tag_name;
  bool draft = false;       // absent key: false
  bool prerelease = false;  // absent key: false
  std::vector<Asset> assets;

  bool operator==(const Release&) const = default;
};

struct Metadata {
  std::vector<Requirement> plugins;

  bool operator==(const Metadata&) const = default;
};

// One page of releases: a JSON array of Release.
std::expected<std::vector<Release>, std::string> read_releases(std::string_view body);
std::expected<Release, std::string> read_release(std::string_view body);
std::expected<Metadata, std::string> read_metadata(std::string_view body);

}  // namespace kestrix
