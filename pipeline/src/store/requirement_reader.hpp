/*
 * Declares readers that take plugin requirements, a single one or a list, from a JSON value, or
 * give an error message.
 */
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kestrix/pipeline/json_reader.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

namespace kestrix {

// {"name", "version"} or ["name", "version"].
std::expected<Requirement, std::string> read_requirement(const json::Value& value);
std::expected<std::vector<Requirement>, std::string> read_requirements(const json::Value& value);

}  // namespace kestrix
