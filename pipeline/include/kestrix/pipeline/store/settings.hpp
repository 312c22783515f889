#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The program's own settings: where the caches are and where releases come from. They are read
// from the environment once at each entry (a run of the command line, a load or from_str of the
// Python module) and passed down, so that nothing below an entry reads the environment and one
// command sees one set of values throughout. The platform facilities keep settings of their own
// (the console's COLUMNS and NO_COLOR, the worker pool's KESTRIX_NUM_THREADS and OMP_NUM_THREADS,
// the HTTPS client's proxies).
//
// The store holds them because it is the lowest layer that gives them a meaning (cache roots,
// and the repository every receipt records); the release client, the runtime and the command
// line all build on it, and it uses no network itself.
namespace kestrix {

inline constexpr std::string_view kDefaultRepository = "Vennoak/Kestrix";
inline constexpr std::string_view kDefaultInterfaceRoot = "https://api.github.com";

struct Settings {
  // HOME when set and not empty, else the home folder that the password database gives for the
  // effective user (none when it has no entry or the entry names none).
  std::optional<std::filesystem::path> home;
  // KESTRIX_ACTIONS_PATH when set, valid UTF-8 and not blank (something besides white space);
  // the value untrimmed.
  std::optional<std::filesystem::path> actions_path;
  // KESTRIX_PLUGINS_PATH when set and not empty; the value untrimmed, not required to be UTF-8.
  std::optional<std::filesystem::path> plugins_path;
  // The release repository before validation: KESTRIX_REPO exactly as set (even empty or blank)
  // when it is valid UTF-8, else "Vennoak/Kestrix".
  std::string repository;
  // The release interface: KESTRIX_API_URL when set and not empty, else "https://api.github.com";
  // one trailing "/" dropped.
  std::string interface_root;

  bool operator==(const Settings&) const = default;
};

// The settings the process's environment gives now.
Settings read_settings();

}  // namespace kestrix
