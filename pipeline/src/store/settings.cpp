/*
 * Collects the store's settings from environment variables, with a fallback where one exists. Each
 * variable has its own rule for what counts as unset, and read_settings applies them in one pass.
 */
#include "kestrix/pipeline/store/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix {
namespace {

// The variable's value when it is set and not empty.
std::optional<std::string_view> non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  // The view points into the environment, so callers copy it at once.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// HOME, else, as POSIX tools do without it, the home folder of the effective user's entry in the
// password database.
std::optional<std::filesystem::path> home_folder() {
  if (auto home = non_empty_variable("HOME")) return std::filesystem::path(*home);
  std::vector<char> buffer(16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // The call returns its error instead of setting errno. The buffer doubles from 16384 bytes up
    // to 1048576; if that is still too small, the lookup gives nothing.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0')
      return std::nullopt;
    // pw_dir points into the buffer, so the path has to copy it before the buffer goes.
    return std::filesystem::path(entry.pw_dir);
  }
}

// A value of white space alone counts as unset, but an accepted one keeps its surrounding spaces.
std::optional<std::filesystem::path> actions_path(const char* value) {
  if (value == nullptr || !utf8::is_valid(value) || text::trim_white_space(value).empty())
    return std::nullopt;
  return std::filesystem::path(value);
}

// An empty value is kept as it is; the default stands in for an unset or non-UTF-8 one.
std::string repository(const char* value) {
  if (value != nullptr && utf8::is_valid(value)) return value;
  return std::string(kDefaultRepository);
}

// Drops one trailing slash, so "host/api/" becomes "host/api".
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
