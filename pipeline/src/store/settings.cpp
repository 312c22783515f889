#include "kestrix/pipeline/store/settings.hpp"

#include <cstdlib>

#include "kestrix/support/os/places.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix {
namespace {

// The variable's value when it is set and not empty.
std::optional<std::string_view> non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> actions_path(const char* value) {
  if (value == nullptr || !utf8::is_valid(value) || text::trim_white_space(value).empty())
    return std::nullopt;
  return std::filesystem::path(value);
}

std::string repository(const char* value) {
  if (value != nullptr && utf8::is_valid(value)) return value;
  return std::string(kDefaultRepository);
}

std::string interface_root(std::optional<std::string_view> value) {
  std::string root(value.value_or(kDefaultInterfaceRoot));
  if (root.ends_with('/')) root.pop_back();
  return root;
}

}  // namespace

Settings read_settings() {
  Settings settings;
  settings.home = home_folder();
  settings.actions_path = actions_path(std::getenv("KESTRIX_ACTIONS_PATH"));
  if (auto plugins = non_empty_variable("KESTRIX_PLUGINS_PATH"))
    settings.plugins_path = std::filesystem::path(*plugins);
  settings.repository = repository(std::getenv("KESTRIX_REPO"));
  settings.interface_root = interface_root(non_empty_variable("KESTRIX_API_URL"));
  return settings;
}

}  // namespace kestrix
