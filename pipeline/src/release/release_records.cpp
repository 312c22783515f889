/*
 * Reads the JSON of releases and of metadata into plain records. Each record reader lists its keys
 * as Field entries whose setters write into a local record, runs json::read_record over them and
 * returns the record if that succeeds. Lists are read by passing the reader of one element to
 * json::read_list, and the three public functions wrap such readers in json::read_document to take
 * a whole body.
 */
#include "release_records.hpp"

#include <array>

#include "kestrix/support/json_reader.hpp"

namespace kestrix {
namespace {

using json::bool_into;
using json::Cursor;
using json::Field;
using json::string_into;

std::expected<Asset, std::string> read_asset(Cursor& at) {
  Asset asset;
  // The setters refer to `asset`, so it has to be declared before the fields and stay in place
  // until read_record is done.
  const std::array fields{Field{"name", true, string_into(asset.name)},
                          Field{"browser_download_url", true, string_into(asset.browser_download_url)}};
  if (auto ok = json::read_record(at, "struct Asset", fields, json::Form::ObjectOrArray); !ok)
    return std::unexpected(std::move(ok.error()));
  return asset;
}

std::expected<std::vector<Asset>, std::string> read_assets(Cursor& at) {
  return json::read_list<Asset>(at, read_asset);
}

std::expected<Release, std::string> read_release_value(Cursor& at) {
  Release release;
  // A field's reader reports just success or failure, so the list itself is handed over through
  // the captured `release`. It is moved in only after the whole list was read.
  auto read_asset_list = [&](Cursor& list) -> std::expected<void, std::string> {
    auto assets = read_assets(list);
    if (!assets) return std::unexpected(std::move(assets.error()));
    release.assets = std::move(*assets);
    return {};
  };
  // The flag after the key says whether the key is required. `draft` and `prerelease` may be left
  // out and then keep the false they were initialised with.
  const std::array fields{
      Field{"tag_name", true, string_into(release.tag_name)}, Field{"draft", false, bool_into(release.draft)},
      Field{"prerelease", false, bool_into(release.prerelease)}, Field{"assets", true, read_asset_list}};
  if (auto ok = json::read_record(at, "struct Release", fields, json::Form::ObjectOrArray); !ok)
    return std::unexpected(std::move(ok.error()));
  return release;
}

}  // namespace

std::expected<std::vector<Release>, std::string> read_releases(std::string_view body) {
  return json::read_document<std::vector<Release>>(
      body, [](Cursor& at) { return json::read_list<Release>(at, read_release_value); });
}

std::expected<Release, std::string> read_release(std::string_view body) {
  return json::read_document<Release>(body, read_release_value);
}

std::expected<Metadata, std::string> read_metadata(std::string_view body) {
  return json::read_document<Metadata>(body, [](Cursor& at) -> std::expected<Metadata, std::string> {
    Metadata metadata;
    // Works like read_asset_list above: the list goes into the captured record, and an error is
    // passed on as it came.
    auto read_plugins = [&](Cursor& list_at) -> std::expected<void, std::string> {
      auto list = read_requirements(list_at);
      if (!list) return std::unexpected(std::move(list.error()));
      metadata.plugins = std::move(*list);
      return {};
    };
    const std::array fields{Field{"plugins", true, read_plugins}};
    if (auto ok = json::read_record(at, "struct Metadata", fields, json::Form::ObjectOrArray); !ok)
      return std::unexpected(std::move(ok.error()));
    return metadata;
  });
}

}  // namespace kestrix
