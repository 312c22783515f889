#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kestrix/support/json_reader.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

// Field readers shared by the store's record readers.
namespace kestrix {

// Stores a JSON string into `target`.
inline auto string_into(std::string& target) {
  return [&target](const json::Value& value) -> std::expected<void, std::string> {
    auto text = json::read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    target = std::move(*text);
    return {};
  };
}

// Stores a JSON boolean into `target`.
inline auto bool_into(bool& target) {
  return [&target](const json::Value& value) -> std::expected<void, std::string> {
    auto flag = json::read_bool(value);
    if (!flag) return std::unexpected(std::move(flag.error()));
    target = *flag;
    return {};
  };
}

// {"name", "version"} or ["name", "version"].
std::expected<Requirement, std::string> read_requirement(const json::Value& value);
std::expected<std::vector<Requirement>, std::string> read_requirements(const json::Value& value);

}  // namespace kestrix
