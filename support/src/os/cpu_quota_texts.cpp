// What the cgroup files of /proc and of the cgroup file system say, read as text.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "kestrix/support/number_text.hpp"
#include "kestrix/support/os/cpu_quota.hpp"

namespace kestrix {
namespace {

// The next field of `text` up to `separator` (all of it where there is none), taken off `text`.
std::string_view take_field(std::string_view& text, char separator) noexcept {
  const std::size_t end = text.find(separator);
  const std::string_view field = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return field;
}

bool lists(std::string_view list, std::string_view item) noexcept {
  while (!list.empty()) {
    if (take_field(list, ',') == item) return true;
  }
  return false;
}

std::string_view without_line_end(std::string_view text) noexcept {
  return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

}  // namespace

std::optional<CpuCgroup> find_cpu_cgroup(std::string_view proc_cgroup) noexcept {
  // "<hierarchy id>:<controllers>:<path>", one line per hierarchy; a path may hold ':'.
  std::optional<CpuCgroup> unified;
  while (!proc_cgroup.empty()) {
    std::string_view line = take_field(proc_cgroup, '\n');
    const std::string_view id = take_field(line, ':');
    const std::string_view controllers = take_field(line, ':');
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !line.starts_with('/'))
      continue;
    if (lists(controllers, "cpu")) return CpuCgroup{.unified = false, .path = line};
    if (id == "0" && controllers.empty() && !unified) unified = CpuCgroup{.unified = true, .path = line};
  }
  return unified;
}

namespace {

// A path of mountinfo, where the kernel writes a space, tab, newline and backslash as "\ooo".
std::string unescaped(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto octal = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '7'; };
    if (text[at] == '\\' && at + 3 < text.size() && octal(at + 1) && octal(at + 2) && octal(at + 3)) {
      plain += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 + (text[at + 3] - '0'));
      at += 3;
    } else {
      plain += text[at];
    }
  }
  return plain;
}

struct MountFields {
  std::string_view root;
  std::string_view mount_point;
  std::string_view type;
  std::string_view super_options;
};

std::optional<MountFields> mount_fields(std::string_view line) noexcept {
  // "<id> <parent id> <major:minor> <root> <mount point> <options> [<optional field>...] - <type>
  // <source> <super options>"
  std::string_view fields[6];
  for (std::string_view& field : fields) {
    if (line.empty()) return std::nullopt;
    field = take_field(line, ' ');
  }
  while (!line.empty() && take_field(line, ' ') != "-") {
  }
  const std::string_view type = take_field(line, ' ');
  take_field(line, ' ');  // the source
  const MountFields mount{
      .root = fields[3], .mount_point = fields[4], .type = type, .super_options = take_field(line, ' ')};
  if (mount.type.empty() || mount.super_options.empty() || !mount.root.starts_with('/') ||
      !mount.mount_point.starts_with('/'))
    return std::nullopt;
  return mount;
}

// The path of `cgroup` below `root` ("" for the root itself), where the root is it or one of its
// ancestors.
std::optional<std::string_view> below_root(std::string_view cgroup, std::string_view root) noexcept {
  if (root == "/") return cgroup.substr(1);
  if (!cgroup.starts_with(root)) return std::nullopt;
  const std::string_view rest = cgroup.substr(root.size());
  if (rest.empty()) return rest;
  if (!rest.starts_with('/')) return std::nullopt;  // "/a/bc" is not below "/a/b"
  return rest.substr(1);
}

// How many levels a mount's root lies above the cgroup namespace's root, where the kernel writes
// the way up to it ("/..", "/../.."); 0 for a root within the namespace, and for one beside its root
// ("/../a"), which holds no cgroup of the namespace.
std::size_t levels_above_namespace(std::string_view root) noexcept {
  std::size_t levels = 0;
  while (root.starts_with("/..") && (root.size() == 3 || root[3] == '/')) {
    root.remove_prefix(3);
    ++levels;
  }
  return root.empty() ? levels : 0;
}

}  // namespace

void CgroupMountSearch::take(std::string_view line) {
  const std::optional<MountFields> mount = mount_fields(line);
  if (!mount) return;
  // A mount at the same point hides those before it.
  std::erase_if(candidates_,
                [&](const Candidate& candidate) { return candidate.mount_point == mount->mount_point; });
  const bool serves = cgroup_.unified ? mount->type == "cgroup2"
                                      : mount->type == "cgroup" && lists(mount->super_options, "cpu");
  if (!serves || candidates_.size() == kMostCandidates) return;
  const std::string root = unescaped(mount->root);
  // Above the namespace's root the cgroup's path starts at that root.
  const std::size_t levels = levels_above_namespace(root);
  const std::optional<std::string_view> below =
      levels > 0 ? std::optional(cgroup_.path.substr(1)) : below_root(cgroup_.path, root);
  if (!below) return;
  candidates_.push_back(Candidate{.mount_point = std::string(mount->mount_point),
                                  .folder = {.mount_point = unescaped(mount->mount_point),
                                             .below = std::string(*below),
                                             .root_length = root.size(),
                                             .levels_above_namespace = levels}});
}

std::optional<CgroupFolder> CgroupMountSearch::found() const {
  const auto best = std::min_element(
      candidates_.begin(), candidates_.end(), [](const Candidate& one, const Candidate& other) {
        return std::pair(one.folder.levels_above_namespace, one.folder.root_length) <
               std::pair(other.folder.levels_above_namespace, other.folder.root_length);
      });
  if (best == candidates_.end()) return std::nullopt;
  return best->folder;
}

namespace {

// A quota over its period in processors, rounded up; nothing where either is not positive.
std::optional<int> processors_of(std::optional<std::int64_t> quota,
                                 std::optional<std::int64_t> period) noexcept {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(whole, INT_MAX));
}

}  // namespace

std::optional<int> processors_of_cpu_max(std::string_view text) noexcept {
  text = without_line_end(text);
  const std::string_view quota = take_field(text, ' ');
  return processors_of(text::read_integer(quota), text::read_integer(text));
}

std::optional<int> processors_of_cfs_quota(std::string_view quota, std::string_view period) noexcept {
  return processors_of(text::read_integer(without_line_end(quota)),
                       text::read_integer(without_line_end(period)));
}

namespace {

// The processors the quota of the walk's current folder allows. A file that fills its buffer may
// hold more than its kind ever does: no quota of a file that makes no sense.
std::optional<int> folder_quota(bool unified, CgroupFolders& folders) noexcept {
  const auto text = [&](const char* name, std::span<char> buffer) -> std::optional<std::string_view> {
    const std::optional<std::string_view> read = folders.read(name, buffer);
    if (!read || read->size() >= buffer.size()) return std::nullopt;
    return read;
  };
  if (unified) {
    char buffer[64];
    const std::optional<std::string_view> max = text("cpu.max", buffer);
    return max ? processors_of_cpu_max(*max) : std::nullopt;
  }
  char quota_buffer[32];
  char period_buffer[32];
  const std::optional<std::string_view> quota = text("cpu.cfs_quota_us", quota_buffer);
  const std::optional<std::string_view> period =
      quota ? text("cpu.cfs_period_us", period_buffer) : std::nullopt;
  return period ? processors_of_cfs_quota(*quota, *period) : std::nullopt;
}

std::optional<int> tighter(std::optional<int> one, std::optional<int> other) noexcept {
  if (!one) return other;
  if (!other) return one;
  return std::min(*one, *other);
}

}  // namespace

std::optional<int> binding_cpu_quota(bool unified, std::string_view below, CgroupFolders& folders) noexcept {
  std::optional<int> tightest = folder_quota(unified, folders);
  while (!below.empty()) {
    const std::string_view name = take_field(below, '/');
    if (name.empty()) continue;
    if (name == "." || name == ".." || !folders.enter(name)) return std::nullopt;
    tightest = tighter(tightest, folder_quota(unified, folders));
  }
  return tightest;
}

namespace {

struct NamespaceRootSearch {
  std::size_t levels = 0;
  std::string_view rest;  // `below` as "a/b", "" for the namespace's root
  int process = 0;
  CgroupTree& tree;
  CgroupSearchBudget budget{kMostCgroupSearchCost};
  std::string path{};  // of the tree's current folder, from the mount point
};

// Searches below the tree's current folder, `depth` levels below the mount point (at least one
// above the namespace root's depth); true where found, with the path of `rest` in the root in
// `search.path`. Recursive, as deep as `levels`.
bool search_folder(NamespaceRootSearch& search, std::size_t depth) {
  const std::optional<std::vector<std::string>> names = search.tree.subfolders(search.budget);
  if (!names) return false;
  const bool at_the_roots_parent = depth + 1 == search.levels;
  std::string candidate;
  for (const std::string& name : *names) {
    if (search.budget.left() == 0) return false;
    if (at_the_roots_parent) {
      candidate = name;
      if (!search.rest.empty()) (candidate += '/') += search.rest;
      if (!search.tree.lists_process(candidate, search.process, search.budget)) continue;
      // The path is not empty: the namespace's root is below the mount point.
      if (!search.path.empty()) search.path += '/';
      search.path += candidate;
      return true;
    }
    if (!search.tree.enter(name, search.budget)) continue;
    const std::size_t length = search.path.size();
    if (!search.path.empty()) search.path += '/';
    search.path += name;
    const bool found = search_folder(search, depth + 1);
    search.tree.leave();
    if (found) return true;
    search.path.resize(length);
  }
  return false;
}

}  // namespace

std::optional<std::string> find_cgroup_below_namespace_root(std::size_t levels, std::string_view below,
                                                            int process, CgroupTree& tree) {
  if (levels == 0 || levels > kMostCgroupLevelsSearched) return std::nullopt;
  std::string rest;
  while (!below.empty()) {
    const std::string_view name = take_field(below, '/');
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::nullopt;
    if (!rest.empty()) rest += '/';
    rest += name;
  }
  NamespaceRootSearch search{.levels = levels, .rest = rest, .process = process, .tree = tree};
  if (!search_folder(search, 0)) return std::nullopt;
  return std::move(search.path);
}

}  // namespace kestrix
