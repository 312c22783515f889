// The CPU quota over the texts that tell it: the cgroup a /proc/<pid>/cgroup text names, its folder
// by the lines of mountinfo, the quota files, the search for a cgroup namespace's root and the walk
// down a hierarchy that finds the binding quota; and the quota of a real cgroup seen from a cgroup
// namespace. (The quota of a real cgroup sizing the worker pool is in core_types' tests.)

#include "kestrix/support/os/cpu_quota.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fresh_run.hpp"
#include "quota_cgroups.hpp"

namespace kestrix {
namespace {

TEST(CpuQuota, TheCgroupOfTheCpuController) {
  struct Case {
    const char* text;
    std::optional<bool> unified;  // nothing where no cgroup is found
    const char* path;
  };
  const Case cases[] = {
      // A hybrid machine: the controller is on v1, shared with cpuacct, and the v2 line says nothing of it.
      {"12:pids:/user.slice\n4:cpu,cpuacct:/docker/abc\n2:cpuset:/\n0::/docker/abc\n", false, "/docker/abc"},
      {"0::/\n1:cpu:/a/b", false, "/a/b"},
      {"3:cpuacct,cpu,net_cls:/\n", false, "/"},
      // Only v2.
      {"0::/\n", true, "/"},
      {"0::/user.slice/user-0.slice/session-3.scope\n", true, "/user.slice/user-0.slice/session-3.scope"},
      // v1 hierarchies without the cpu controller leave it to v2.
      {"2:cpuacct:/a\n3:cpuset:/b\n5:name=cpu:/c\n0::/d\n", true, "/d"},
      // A cgroup's name may hold ':'.
      {"1:cpu:/a:b\n", false, "/a:b"},
      // Nothing to go by.
      {"", std::nullopt, ""},
      {"2:cpuacct:/a\n", std::nullopt, ""},
      {"1:cpu\n", std::nullopt, ""},
      {"1:cpu:relative\n", std::nullopt, ""},
      {"x:cpu:/a\n:cpu:/b\n", std::nullopt, ""},
      {"1::/a\n", std::nullopt, ""},  // a v2 line has hierarchy 0
      {"garbage\n\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<CpuCgroup> found = find_cpu_cgroup(c.text);
    ASSERT_EQ(found.has_value(), c.unified.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->unified, *c.unified) << c.text;
    EXPECT_EQ(found->path, c.path) << c.text;
  }
}

std::optional<CgroupFolder> search(CpuCgroup cgroup, std::string_view mountinfo) {
  CgroupMountSearch search(cgroup);
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    search.take(mountinfo.substr(0, end));
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
  }
  return search.found();
}

constexpr const char* kHostV1 =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CpuQuota, TheFolderOfTheCgroupByTheMounts) {
  struct Case {
    const char* name;
    CpuCgroup cgroup;
    std::string mountinfo;
    std::optional<std::string> mount_point;  // nothing where no mount serves
    const char* below;
    std::size_t levels_above_namespace = 0;
  };
  const Case cases[] = {
      {"v1 beside other controllers", {false, "/a/b"}, kHostV1, "/sys/fs/cgroup/cpu", "a/b"},
      {"v1 at the root", {false, "/"}, kHostV1, "/sys/fs/cgroup/cpu", ""},
      {"v2 in the same machine", {true, "/x"}, kHostV1, "/sys/fs/cgroup/unified", "x"},
      {"v1 shared with cpuacct, with optional fields",
       {false, "/user.slice/a"},
       "25 22 0:21 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev shared:9 master:2 - cgroup cgroup "
       "rw,cpu,cpuacct\n",
       "/sys/fs/cgroup/cpu,cpuacct",
       "user.slice/a"},
      {"v2 only",
       {true, "/"},
       "29 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       "/sys/fs/cgroup",
       ""},
      // A container's mount shows its own cgroup as the root.
      {"a container's cgroup as the mount's root",
       {false, "/docker/abc"},
       "801 790 0:29 /docker/abc /sys/fs/cgroup/cpu ro,nosuid master:12 - cgroup cgroup rw,cpu,cpuacct\n",
       "/sys/fs/cgroup/cpu",
       ""},
      {"a cgroup nested in the container's",
       {true, "/kubepods/pod1/c1/inner"},
       "801 790 0:29 /kubepods/pod1/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup",
       "inner"},
      // Of two mounts of the hierarchy the one that shows more ancestors, whatever their order.
      {"the mount with the higher root",
       {false, "/docker/abc/x"},
       "40 31 0:29 /docker/abc /mnt/inner rw - cgroup cgroup rw,cpu\n"
       "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "41 31 0:29 /docker /mnt/middle rw - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/cpu",
       "docker/abc/x"},
      // A mount at the same point hides the earlier ones, as a bind mount of a container's cgroup
      // over the host's hierarchy does.
      {"a mount covered by a later one",
       {false, "/kq/c1/inner"},
       "51 50 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "66 51 0:29 /kq/c1 /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/cpu",
       "inner"},
      {"a mount covered by another file system, beside one that is not",
       {false, "/x/y"},
       "51 50 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "52 50 0:29 /x /mnt/x rw - cgroup cgroup rw,cpu\n"
       "66 51 0:40 / /sys/fs/cgroup/cpu rw - tmpfs tmpfs rw\n",
       "/mnt/x",
       "y"},
      {"a mount covered by another file system",
       {true, "/"},
       "29 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
       "66 29 0:40 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n",
       std::nullopt,
       ""},
      {"paths with a space and a backslash",
       {false, "/my group\\x/y"},
       "32 31 0:29 /my\\040group\\134x /sys/fs/my\\040cgroups rw - cgroup cgroup rw,cpu\n",
       "/sys/fs/my cgroups",
       "y"},
      // No mount reaches the cgroup.
      {"a root beside the cgroup",
       {false, "/docker/abcd"},
       "32 31 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       std::nullopt,
       ""},
      {"a root below the cgroup",
       {false, "/docker"},
       "32 31 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       std::nullopt,
       ""},
      // A mount made outside the cgroup namespace, whose root lies above the namespace's.
      {"a root one level above the cgroup namespace's",
       {true, "/"},
       "29 22 0:26 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup",
       "",
       1},
      {"a root two levels above, of a cgroup below the namespace's root",
       {false, "/a/b"},
       "32 31 0:29 /../.. /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/cpu",
       "a/b",
       2},
      {"a mount within the namespace before one above it, whatever their order",
       {false, "/a"},
       "40 31 0:29 /.. /host/cpu rw - cgroup cgroup rw,cpu\n"
       "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "41 31 0:29 /../.. /host/cpu2 rw - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/cpu",
       "a"},
      {"of mounts above the namespace, the nearest",
       {false, "/a"},
       "41 31 0:29 /../.. /host/cpu2 rw - cgroup cgroup rw,cpu\n"
       "40 31 0:29 /.. /host/cpu rw - cgroup cgroup rw,cpu\n",
       "/host/cpu",
       "a",
       1},
      // A root beside the namespace's holds none of its cgroups; "..." is a folder's name.
      {"a root beside the cgroup namespace's",
       {true, "/"},
       "29 22 0:26 /../x /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       std::nullopt,
       ""},
      {"a root beside, of a cgroup below the namespace's root",
       {true, "/x"},
       "29 22 0:26 /../x /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       std::nullopt,
       ""},
      {"a root named with three dots",
       {true, "/.../a"},
       "29 22 0:26 /... /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup",
       "a"},
      {"a root of \"/..\" and more dots",
       {true, "/"},
       "29 22 0:26 /..../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       std::nullopt,
       ""},
      {"v1 without the cpu controller",
       {false, "/"},
       "33 31 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
       "34 31 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
       "35 31 0:32 / /sys/fs/cgroup/cpu rw - tmpfs cgroup rw,cpu\n",
       std::nullopt,
       ""},
      {"v1's cgroup on v2's mount",
       {false, "/"},
       "41 31 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       std::nullopt,
       ""},
      {"malformed lines",
       {false, "/"},
       "32 31 0:29 / /sys/fs/cgroup/cpu rw cgroup cgroup rw,cpu\n"
       "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup\n"
       "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup\n"
       "32 31 0:29 relative /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "32 31 / /sys/fs/cgroup/cpu - cgroup cgroup rw,cpu\n"
       "\n"
       "garbage",
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    const std::optional<CgroupFolder> found = search(c.cgroup, c.mountinfo);
    ASSERT_EQ(found.has_value(), c.mount_point.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->mount_point, *c.mount_point) << c.name;
    EXPECT_EQ(found->below, c.below) << c.name;
    EXPECT_EQ(found->levels_above_namespace, c.levels_above_namespace) << c.name;
  }
}

TEST(CpuQuota, TheProcessorsOfAQuotaFile) {
  struct Case {
    const char* text;
    std::optional<int> processors;
  };
  const Case cpu_max[] = {
      {"200000 100000\n", 2},
      {"200000 100000", 2},
      {"150000 100000\n", 2},  // rounded up
      {"100001 100000\n", 2},
      {"100000 100000\n", 1},
      {"1000 100000\n", 1},
      {"50000 1000000\n", 1},
      {"400000 100000\n", 4},
      {"9223372036854775807 1\n", INT_MAX},
      {"max 100000\n", std::nullopt},
      {"max\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"-200000 100000\n", std::nullopt},
      {"200000 0\n", std::nullopt},
      {"200000 -100000\n", std::nullopt},
      {"99999999999999999999 100000\n", std::nullopt},
      {"200000\n", std::nullopt},
      {"200000  100000\n", std::nullopt},
      {"200000 100000 1\n", std::nullopt},
      {"200000 100000\n\n", std::nullopt},
      {"2e5 1e5\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const Case& c : cpu_max)
    EXPECT_EQ(processors_of_cpu_max(c.text), c.processors) << '"' << c.text << '"';

  struct CfsCase {
    const char* quota;
    const char* period;
    std::optional<int> processors;
  };
  const CfsCase cfs[] = {
      {"200000\n", "100000\n", 2},
      {"250000\n", "100000\n", 3},
      {"50000\n", "100000\n", 1},
      {"-1\n", "100000\n", std::nullopt},
      {"0\n", "100000\n", std::nullopt},
      {"-2\n", "100000\n", std::nullopt},
      {"200000\n", "0\n", std::nullopt},
      {"200000\n", "\n", std::nullopt},
      {"max\n", "100000\n", std::nullopt},
      {"200000 \n", "100000\n", std::nullopt},
      {"99999999999999999999\n", "100000\n", std::nullopt},
  };
  for (const CfsCase& c : cfs) {
    EXPECT_EQ(processors_of_cfs_quota(c.quota, c.period), c.processors)
        << '"' << c.quota << "\" / \"" << c.period << '"';
  }
}

// A hierarchy of folders in memory: per folder ("" for the mount point, then "a", "a/b"), its files.
class FoldersInMemory final : public CgroupFolders {
 public:
  explicit FoldersInMemory(std::map<std::string, std::map<std::string, std::string>> folders)
      : folders_(std::move(folders)) {}

  bool enter(std::string_view name) noexcept override {
    std::string child = current_.empty() ? std::string(name) : current_ + "/" + std::string(name);
    if (!folders_.contains(child)) return false;
    current_ = std::move(child);
    return true;
  }

  std::optional<std::string_view> read(const char* name, std::span<char> buffer) noexcept override {
    const auto& files = folders_.at(current_);
    const auto file = files.find(name);
    if (file == files.end()) return std::nullopt;
    const std::size_t size = std::min(file->second.size(), buffer.size());
    std::copy_n(file->second.data(), size, buffer.data());
    return std::string_view(buffer.data(), size);
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> folders_;
  std::string current_;
};

TEST(CpuQuota, TheQuotaThatBindsOnTheWayDownToTheCgroup) {
  using Folders = std::map<std::string, std::map<std::string, std::string>>;
  const auto v2 = [](const char* max) { return std::map<std::string, std::string>{{"cpu.max", max}}; };
  const auto v1 = [](const char* quota, const char* period) {
    return std::map<std::string, std::string>{{"cpu.cfs_quota_us", quota}, {"cpu.cfs_period_us", period}};
  };
  struct Case {
    const char* name;
    bool unified;
    const char* below;
    Folders folders;
    std::optional<int> processors;
  };
  const Case cases[] = {
      // v2's root has no cpu.max.
      {"the cgroup's own",
       true,
       "a/b",
       {{"", {}}, {"a", v2("max 100000\n")}, {"a/b", v2("300000 100000\n")}},
       3},
      {"an ancestor's, smaller",
       true,
       "a/b",
       {{"", {}}, {"a", v2("200000 100000\n")}, {"a/b", v2("400000 100000\n")}},
       2},
      {"the cgroup's, smaller",
       true,
       "a/b",
       {{"", {}}, {"a", v2("800000 100000\n")}, {"a/b", v2("150000 100000\n")}},
       2},
      {"at the mount's root", true, "a", {{"", v2("100000 100000\n")}, {"a", v2("max 100000\n")}}, 1},
      {"the mount point itself", true, "", {{"", v2("500000 100000\n")}}, 5},
      {"none", true, "a/b", {{"", {}}, {"a", v2("max 100000\n")}, {"a/b", v2("max 100000\n")}}, std::nullopt},
      {"v1 with an ancestor's",
       false,
       "a/b",
       {{"", v1("-1\n", "100000\n")}, {"a", v1("200000\n", "100000\n")}, {"a/b", v1("-1\n", "100000\n")}},
       2},
      {"v1 without a period",
       false,
       "a",
       {{"", v1("-1\n", "100000\n")}, {"a", {{"cpu.cfs_quota_us", "200000\n"}}}},
       std::nullopt},
      // A folder whose file makes no sense sets no quota; the others still do.
      {"garbage in an ancestor",
       true,
       "a/b",
       {{"", {}}, {"a", v2("lots 100000\n")}, {"a/b", v2("300000 100000\n")}},
       3},
      {"a file longer than any quota file",
       true,
       "a",
       {{"", {}}, {"a", v2(("200000 100000" + std::string(100, ' ')).c_str())}},
       std::nullopt},
      {"doubled slashes", true, "a//b/", {{"", {}}, {"a", {}}, {"a/b", v2("200000 100000\n")}}, 2},
      // A walk that does not reach the cgroup tells nothing of it.
      {"a missing folder", true, "a/c", {{"", v2("100000 100000\n")}, {"a", {}}}, std::nullopt},
      {"a way up", true, "a/../b", {{"", v2("100000 100000\n")}, {"a", {}}, {"b", {}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    FoldersInMemory folders(c.folders);
    EXPECT_EQ(binding_cpu_quota(c.unified, c.below, folders), c.processors) << c.name;
  }
}

// A hierarchy of folders in memory for the search: per folder ("a", "a/b"), the processes its
// cgroup.procs lists, in order; the mount point ("") lists none. Some cannot be listed. Each folder
// holds kFilesPerFolder files besides its subfolders, listed before them, as a cgroup v1 cpu folder
// holds 13 to 15. Each step is paid as the tree of a mount pays it, a list's bytes as lines of decimal
// numbers; the steps taken are counted.
class TreeInMemory final : public CgroupTree {
 public:
  static constexpr std::size_t kFilesPerFolder = 15;
  using Folders = std::map<std::string, std::vector<int>>;
  TreeInMemory(Folders folders, std::set<std::string> unlisted)
      : folders_(std::move(folders)), unlisted_(std::move(unlisted)) {}

  struct Steps {
    std::size_t folders = 0;  // opened or looked for
    std::size_t listings = 0;
    std::size_t entries = 0;
    std::size_t lists = 0;  // looked for
    std::size_t path_steps = 0;
    std::size_t list_bytes = 0;
    std::size_t list_bytes_cost = 0;  // each list's bytes paid for as a whole

    std::size_t cost() const {
      return folders * kCgroupFolderCost + listings * kCgroupListingCost + entries * kCgroupEntryCost +
             lists * kCgroupProcessListCost + path_steps * kCgroupPathStepCost + list_bytes_cost;
    }
  };
  const Steps& steps() const { return steps_; }

  bool enter(std::string_view name, CgroupSearchBudget& budget) noexcept override {
    if (!budget.spend(kCgroupFolderCost)) return false;
    ++steps_.folders;
    std::string child = joined(current_, name);
    if (!folders_.contains(child)) return false;
    current_ = std::move(child);
    return true;
  }

  void leave() noexcept override {
    const std::size_t slash = current_.rfind('/');
    current_.resize(slash == std::string::npos ? 0 : slash);
  }

  std::optional<std::vector<std::string>> subfolders(CgroupSearchBudget& budget) override {
    if (!budget.spend(kCgroupListingCost)) return std::nullopt;
    ++steps_.listings;
    if (unlisted_.contains(current_)) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t file = 0; file < kFilesPerFolder; ++file) {
      if (!budget.spend(kCgroupEntryCost)) return names;
      ++steps_.entries;
    }
    const std::string prefix = current_.empty() ? "" : current_ + "/";
    for (auto folder = folders_.lower_bound(prefix);
         folder != folders_.end() && folder->first.starts_with(prefix); ++folder) {
      if (folder->first.find('/', prefix.size()) != std::string::npos) continue;
      if (!budget.spend(kCgroupEntryCost)) break;
      ++steps_.entries;
      names.push_back(folder->first.substr(prefix.size()));
    }
    return names;
  }

  // Looks the folder up at `path` in one step, each folder past the first paid for, then reads its
  // list up to the process's line or its end, as far as the budget pays.
  bool lists_process(std::string_view path, int process, CgroupSearchBudget& budget) noexcept override {
    const std::size_t steps_down = static_cast<std::size_t>(std::ranges::count(path, '/'));
    if (!budget.spend(kCgroupProcessListCost + steps_down * kCgroupPathStepCost)) return false;
    ++steps_.lists;
    steps_.path_steps += steps_down;
    const auto folder = folders_.find(joined(current_, path));
    if (folder == folders_.end()) return false;
    const std::size_t most = budget.left() * kCgroupProcessListBytes;
    std::size_t bytes = 0;
    bool listed = false;
    for (const int listing : folder->second) {
      bytes += std::to_string(listing).size() + 1;
      if (bytes > most || (listed = listing == process)) break;
    }
    bytes = std::min(bytes, most);
    steps_.list_bytes += bytes;
    steps_.list_bytes_cost += (bytes + kCgroupProcessListBytes - 1) / kCgroupProcessListBytes;
    budget.charge((bytes + kCgroupProcessListBytes - 1) / kCgroupProcessListBytes);
    return listed && bytes <= most;
  }

 private:
  static std::string joined(const std::string& folder, std::string_view name) {
    if (name.empty()) return folder;
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
  }

  Folders folders_;
  std::set<std::string> unlisted_;
  std::string current_;  // "" for the mount point
  Steps steps_;
};

// "f00000", "f00001" and on, in the order of their names.
std::string folder_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05zu", i);
  return name;
}

// `folders` and `count` more, "<prefix>f00000" on, of which the one at `listing` lists `process`
// (none where it is `count` or more) and every other `others`.
TreeInMemory::Folders folders_named(TreeInMemory::Folders folders, std::string_view prefix, std::size_t count,
                                    std::size_t listing, int process, std::vector<int> others = {}) {
  for (std::size_t i = 0; i < count; ++i) {
    folders[std::string(prefix) + folder_name(i)] = i == listing ? std::vector{process} : others;
  }
  return folders;
}

// `count` processes from `first` on, as a cgroup.procs lists them.
std::vector<int> processes(int first, int count) {
  std::vector<int> listed(static_cast<std::size_t>(count));
  std::iota(listed.begin(), listed.end(), first);
  return listed;
}

TEST(CpuQuota, TheCgroupBelowANamespacesRootFoundByItsProcess) {
  constexpr int kProcess = 42;
  struct Case {
    std::string name;
    std::size_t levels;
    std::string below;
    TreeInMemory::Folders folders;
    std::set<std::string> unlisted;
    std::optional<std::string> found;
  };
  std::vector<Case> cases = {
      {"the namespace's root itself", 1, "", {{"a", {1, 420}}, {"b", {kProcess}}, {"c", {}}}, {}, "b"},
      // The same path below other folders is another cgroup, of other processes.
      {"a cgroup below the namespace's root",
       1,
       "x/y",
       {{"a", {}}, {"a/x", {}}, {"a/x/y", {7}}, {"b", {}}, {"b/x", {}}, {"b/x/y", {kProcess}}, {"c", {}}},
       {},
       "b/x/y"},
      {"doubled slashes", 1, "/x//y/", {{"b", {}}, {"b/x", {}}, {"b/x/y", {kProcess}}}, {}, "b/x/y"},
      {"two levels down",
       2,
       "",
       {{"s", {}}, {"s/a", {7}}, {"s/b", {kProcess}}, {"t", {}}, {"t/c", {9}}},
       {},
       "s/b"},
      // Only the folders at the namespace root's depth are taken for it.
      {"the process at another depth", 1, "", {{"a", {}}, {"a/b", {kProcess}}}, {}, std::nullopt},
      {"a folder that cannot be listed is passed over",
       2,
       "",
       {{"a", {}}, {"a/x", {kProcess}}, {"b", {}}, {"b/y", {kProcess}}},
       {"a"},
       "b/y"},
      {"the mount point cannot be listed", 1, "", {{"a", {kProcess}}}, {""}, std::nullopt},
      // A path that leads up could leave the namespace's root for any folder.
      {"a way up", 1, "../b", {{"a", {}}, {"b", {kProcess}}}, {}, std::nullopt},
      {"a way to the same folder", 1, "./x", {{"a", {}}, {"a/x", {kProcess}}}, {}, std::nullopt},
      {"no level above", 0, "", {{"a", {kProcess}}}, {}, std::nullopt},
  };
  // A list is read to its end, or the process, as far as what is left of the search pays for.
  const auto after_others = [&](int others) {
    std::vector<int> listed = processes(1000, others);
    listed.push_back(kProcess);
    return listed;
  };
  cases.push_back({"the process after many others", 1, "", {{"a", {}}, {"b", after_others(3000)}}, {}, "b"});
  cases.push_back({"the process after more others than the search's bound reads",
                   1,
                   "",
                   {{"a", {}}, {"b", after_others(300000)}},
                   {},
                   std::nullopt});
  // The search checks the folders of the namespace root's depth in the order of the listing, each by
  // its list, until it has spent its bound: it lists the mount point's files and so many folders at
  // most, then looks for each one's list, the last one's of a line.
  const std::size_t most_checked =
      (kMostCgroupSearchCost - kCgroupListingCost - TreeInMemory::kFilesPerFolder * kCgroupEntryCost - 1) /
      (kCgroupEntryCost + kCgroupProcessListCost);
  cases.push_back({"as many folders as the search checks, the last listing the process",
                   1,
                   "",
                   folders_named({}, "", most_checked, most_checked - 1, kProcess),
                   {},
                   folder_name(most_checked - 1)});
  cases.push_back({"more folders than the search checks, the last listing the process",
                   1,
                   "",
                   folders_named({}, "", most_checked + 1, most_checked, kProcess),
                   {},
                   std::nullopt});
  const auto chain = [](std::size_t levels) {
    TreeInMemory::Folders folders;
    std::string path;
    for (std::size_t i = 0; i < levels; ++i) {
      path += path.empty() ? "d" : "/d";
      folders[path] = i + 1 == levels ? std::vector{kProcess} : std::vector<int>{};
    }
    return std::pair(folders, path);
  };
  const auto [deepest, deepest_path] = chain(kMostCgroupLevelsSearched);
  cases.push_back({"as deep as the search goes", kMostCgroupLevelsSearched, "", deepest, {}, deepest_path});
  cases.push_back({"deeper than the search goes",
                   kMostCgroupLevelsSearched + 1,
                   "",
                   chain(kMostCgroupLevelsSearched + 1).first,
                   {},
                   std::nullopt});
  for (const Case& c : cases) {
    TreeInMemory tree(c.folders, c.unlisted);
    EXPECT_EQ(find_cgroup_below_namespace_root(c.levels, c.below, kProcess, tree), c.found) << c.name;
  }
}

// The search runs inside the quota it looks for: whatever the hierarchy holds, it asks the tree for
// no more than its bound, and finds the namespace's root or nothing, never another folder. Within
// the bound it finds the root wherever it is, also beside and after subtrees of many folders.
TEST(CpuQuota, TheSearchForANamespacesRootIsBoundedWhateverTheHierarchyHolds) {
  constexpr int kProcess = 42;
  struct Case {
    std::string name;
    std::size_t levels;
    std::string below;
    TreeInMemory::Folders folders;
    std::string root;           // the one folder the search may find, with `below`
    bool surely_found = false;  // where it must
  };
  std::vector<Case> cases;
  // `below` in every folder of the root's depth, listing what that folder did.
  const auto with_below = [](TreeInMemory::Folders folders) {
    TreeInMemory::Folders all = folders;
    for (const auto& [folder, listed] : folders) {
      all[folder + "/x"] = listed;
      all[folder].clear();
    }
    return all;
  };
  // Up to 5000 beside one another are within the bound, 30000 are not.
  for (const std::size_t count : {500, 5000, 30000}) {
    const std::string many = std::to_string(count) + " beside one another";
    const auto at = folder_name;
    const bool within = count <= 5000;
    for (const std::size_t i : {std::size_t{0}, count / 2, count - 1}) {
      cases.push_back(
          {many + ", the root " + at(i), 1, "", folders_named({}, "", count, i, kProcess), at(i), within});
    }
    cases.push_back(
        {many + ", the root not among them", 1, "", folders_named({}, "", count, count, kProcess), ""});
    cases.push_back({many + ", each listing other processes", 1, "",
                     folders_named({}, "", count, count / 2, kProcess, processes(1000, 50)), at(count / 2),
                     within});
    cases.push_back({many + ", each with the path below the root", 1, "x",
                     with_below(folders_named({}, "", count, count / 2, kProcess, {7})), at(count / 2) + "/x",
                     within});
    cases.push_back({many + ", one level above the root", 2, "",
                     folders_named({{at(count / 2) + "/r", {kProcess}}}, "", count, count, kProcess),
                     at(count / 2) + "/r", within});
  }
  cases.push_back({"a few beside one another, each listing very many processes", 1, "",
                   folders_named({}, "", 10, 5, kProcess, processes(100000, 20000)), "f00005", true});
  cases.push_back({"a few beside one another, each listing more processes than the bound reads", 1, "",
                   folders_named({}, "", 10, 5, kProcess, processes(100000, 60000)), "f00005"});
  // The way to a root 3 levels down, t/m/r, and subtrees beside it.
  const TreeInMemory::Folders deep{{"t", {}}, {"t/a", {}}, {"t/m", {}}, {"t/m/r", {kProcess}}, {"t/s", {}}};
  cases.push_back({"5000 in a subtree listed after the way to a root 3 levels down", 3, "",
                   folders_named(deep, "t/s/", 5000, 5000, kProcess, {7}), "t/m/r", true});
  cases.push_back({"5000 in a subtree listed before the way to a root 3 levels down", 3, "",
                   folders_named(deep, "t/a/", 5000, 5000, kProcess, {7}), "t/m/r", true});
  cases.push_back(
      {"5000 in subtrees listed before and after the way to a root 3 levels down", 3, "",
       folders_named(folders_named(deep, "t/a/", 5000, 5000, kProcess, {7}), "t/s/", 5000, 5000, kProcess),
       "t/m/r", true});
  cases.push_back(
      {"200 in a subtree listed before the way to a root 3 levels down, each listing many processes", 3, "",
       folders_named(deep, "t/a/", 200, 200, kProcess, processes(1000, 300)), "t/m/r", true});
  for (const Case& c : cases) {
    TreeInMemory tree(c.folders, {});
    const std::optional<std::string> found =
        find_cgroup_below_namespace_root(c.levels, c.below, kProcess, tree);
    if (c.surely_found || found) {
      EXPECT_EQ(found, c.root) << c.name;
    }
    const TreeInMemory::Steps& steps = tree.steps();
    EXPECT_LE(steps.cost(), kMostCgroupSearchCost)
        << c.name << ": " << steps.folders << " folders, " << steps.listings << " listings, " << steps.entries
        << " entries, " << steps.lists << " lists of " << steps.list_bytes << " bytes";
  }
}

// A container's id as runtimes name their cgroups: 64 hex digits, told apart by `seed` and in no
// order of it.
std::string container_id(std::uint64_t seed) {
  std::string id;
  for (int part = 0; part < 4; ++part) {
    std::uint64_t mixed = (seed * 4 + static_cast<std::uint64_t>(part) + 1) * 0x9E3779B97F4A7C15ULL;
    mixed = (mixed ^ (mixed >> 31)) * 0xBF58476D1CE4E5B9ULL;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(mixed ^ (mixed >> 29)));
    id += digits;
  }
  return id;
}

// The hierarchies of ordinary machines and containers, seen from a cgroup namespace made in one of
// their cgroups, each cgroup of them with the files of a cgroup v1 cpu folder: the search finds the
// namespace's root wherever it is listed, also where the cgroups beside it hold processes, within
// its bound.
TEST(CpuQuota, TheSearchFindsTheNamespacesRootInOrdinaryLayouts) {
  constexpr int kProcess = 40000;
  using Folders = TreeInMemory::Folders;
  struct Layout {
    std::string name;
    std::size_t levels;
    Folders folders;
    std::vector<std::string> roots;  // the cgroups the namespace may be made in, in the listing's order
  };
  // A machine's own cgroups at the mount point, some services with a process or two.
  const auto machine = [] {
    Folders folders{
        {"init.scope", {1}}, {"system.slice", {}}, {"user.slice", {}}, {"user.slice/user-0.slice", {}}};
    for (int i = 0; i < 20; ++i) {
      folders["system.slice/" + container_id(1000 + static_cast<std::uint64_t>(i)).substr(0, 12) +
              ".service"] = processes(100 + 2 * i, i % 3);
    }
    return folders;
  };
  // `count` containers below `parent`, each running a process; their paths, sorted.
  std::uint64_t next_id = 0;
  const auto containers = [&](Folders& folders, const std::string& parent, std::size_t count) {
    std::vector<std::string> made;
    folders[parent];
    for (std::size_t i = 0; i < count; ++i) {
      made.push_back(parent + "/" + container_id(next_id++));
      folders[made.back()] = {static_cast<int>(20000 + next_id)};
    }
    std::ranges::sort(made);
    return made;
  };
  std::vector<Layout> layouts;
  for (const std::size_t count : {120, 150, 200, 1000, 3000}) {
    Folders folders = machine();
    std::vector<std::string> roots = containers(folders, "dk", count);
    layouts.push_back({std::to_string(count) + " containers 2 levels down", 2, folders, roots});
  }
  for (const std::size_t count : {30, 50}) {
    Folders folders;
    for (const char* slice : {"system.slice", "user.slice", "machine.slice"}) {
      for (int i = 0; i < 40; ++i) {
        folders[std::string(slice) + "/service-" + std::to_string(i) + ".service"] =
            processes(1000 + 10 * i, 2);
      }
    }
    std::vector<std::string> roots = containers(folders, "dk", count);
    layouts.push_back(
        {std::to_string(count) + " containers beside three slices of 40 services", 2, folders, roots});
  }
  for (const std::size_t pods : {30, 110}) {
    Folders folders = machine();
    std::vector<std::string> roots;
    for (std::size_t pod = 0; pod < pods; ++pod) {
      const std::string id = container_id(5000 + pod);
      const std::string uid =
          id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 12);
      std::ranges::copy(containers(folders, "kubepods/burstable/pod" + uid, 2), std::back_inserter(roots));
    }
    containers(folders, "kubepods/besteffort/pod" + container_id(9999).substr(0, 8), 1);
    std::ranges::sort(roots);
    layouts.push_back({std::to_string(pods) + " pods of 2 containers 4 levels down", 4, folders, roots});
  }
  // A scope among 300 services, 40 of 3 processes and 2 of 1500, listed before or after them all.
  for (const char* service_prefix : {"a", "e"}) {
    Folders folders;
    for (int i = 0; i < 300; ++i) {
      const std::string service = "system.slice/" + std::string(service_prefix) +
                                  container_id(7000 + static_cast<std::uint64_t>(i)).substr(0, 12) +
                                  ".service";
      folders[service] = i < 40   ? processes(1000 + 3 * i, 3)
                         : i < 42 ? processes(2000 + 1500 * i, 1500)
                                  : std::vector<int>{};
    }
    const std::string scope = "system.slice/docker-" + container_id(8000) + ".scope";
    folders[scope] = {};
    layouts.push_back(
        {std::string("a scope among 300 services, listed ") + (*service_prefix == 'a' ? "last" : "first"),
         2,
         folders,
         {scope}});
  }
  {
    Folders folders = machine();
    folders["user.slice/user-0.slice/session-1.scope"] = processes(1000, 2500);
    layouts.push_back({"a scope of 2500 processes", 3, folders, {"user.slice/user-0.slice/session-1.scope"}});
  }
  for (const std::size_t count : {5000, 12000}) {
    layouts.push_back({std::to_string(count) + " beside one another at the mount point",
                       1,
                       folders_named({}, "", count, count, kProcess),
                       {}});
    for (std::size_t i = 0; i < count; ++i) layouts.back().roots.push_back(folder_name(i));
  }
  for (const Layout& layout : layouts) {
    const std::vector<std::string>& roots = layout.roots;
    std::set<std::string> tried;
    for (const std::string& root : {roots.front(), roots[roots.size() / 2], roots.back()}) {
      if (!tried.insert(root).second) continue;
      Folders folders = layout.folders;
      for (const auto& [folder, listed] : layout.folders) {
        for (std::size_t slash = folder.find('/'); slash != std::string::npos;
             slash = folder.find('/', slash + 1))
          folders[folder.substr(0, slash)];
      }
      folders[root].push_back(kProcess);  // the list is in order, the process of the namespace last
      TreeInMemory tree(std::move(folders), {});
      EXPECT_EQ(find_cgroup_below_namespace_root(layout.levels, "", kProcess, tree), root) << layout.name;
      const TreeInMemory::Steps& steps = tree.steps();
      EXPECT_LE(steps.cost(), kMostCgroupSearchCost) << layout.name;
    }
  }
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  return open;
}

// A process in a cgroup namespace of its own sees the host's mount of the hierarchy with its root
// above the namespace's, and still finds the quota: of the cgroup it made the namespace in, or of an
// ancestor of it, also beside other cgroups that have the same path below them; and keeps no
// descriptor open. Each case in a child of a fresh run, which the namespace would change for good.
TEST(CpuQuota, AQuotaIsFoundInACgroupNamespace) {
  if (!testing::in_fresh_run()) return testing::run_in_a_fresh_run_beside_quota_cgroups(10000);
  const std::expected<testing::CpuHierarchy, std::string> hierarchy = testing::cpu_hierarchy();
  ASSERT_TRUE(hierarchy.has_value()) << hierarchy.error();
  const pid_t test = ::getppid();
  const std::string with_quota = testing::quota_cgroup(*hierarchy, test);
  const std::string inside = testing::inner_cgroup(*hierarchy, test);
  // Cgroups beside the inner one, each with a cgroup "deeper" as the inner one has; removed with the
  // test's own.
  for (const std::string& cgroup :
       {inside + "/deeper", with_quota + "/beside-1", with_quota + "/beside-1/deeper",
        with_quota + "/beside-2", with_quota + "/beside-2/deeper"}) {
    ASSERT_EQ(::mkdir(cgroup.c_str(), 0755), 0) << cgroup << ": " << std::strerror(errno);
  }
  struct Case {
    const char* name;
    std::string unshared_in;
    std::string then_in;  // "" for staying there
  };
  const Case cases[] = {
      {"made in the cgroup with the quota", with_quota, ""},
      {"made in a cgroup inside it", inside, ""},
      {"made in the cgroup with the quota, then moved inside it", with_quota, inside},
      {"made in a cgroup inside it, then moved into one inside that", inside, inside + "/deeper"},
  };
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      // Ends with the processors found (0 for none), or above 100 where it cannot get there or kept
      // a descriptor.
      const auto join = [](const std::string& cgroup) {
        return testing::write_text(cgroup + "/cgroup.procs", std::to_string(::getpid())).empty();
      };
      if (!join(c.unshared_in)) ::_exit(101);
      if (::unshare(CLONE_NEWCGROUP) != 0) ::_exit(102);
      if (!c.then_in.empty() && !join(c.then_in)) ::_exit(103);
      const std::size_t open = open_descriptors();
      const int processors = cpu_quota_processors().value_or(0);
      if (open_descriptors() != open) ::_exit(104);
      ::_exit(std::min(processors, 100));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
  }
}

// Processes of this run that sleep in cgroups of the test until it ends them.
class Sleepers {
 public:
  Sleepers() = default;
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  ~Sleepers() {
    for (const pid_t sleeper : sleepers_) {
      ::kill(sleeper, SIGKILL);
      while (::waitpid(sleeper, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // "" when one sleeps in `cgroup`, else why not.
  std::string start_in(const std::string& cgroup) {
    const pid_t sleeper = ::fork();
    if (sleeper < 0) return std::strerror(errno);
    if (sleeper == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    sleepers_.push_back(sleeper);
    return testing::write_text(cgroup + "/cgroup.procs", std::to_string(sleeper));
  }

 private:
  std::vector<pid_t> sleepers_;
};

// The same beside a thousand containers two levels below the cgroup with the quota, some running a
// process of their own: the namespace made in the first container made, one in the middle and the
// last.
TEST(CpuQuota, AQuotaIsFoundInACgroupNamespaceAmongAThousandContainers) {
  if (!testing::in_fresh_run()) return testing::run_in_a_fresh_run_beside_quota_cgroups(10000);
  const std::expected<testing::CpuHierarchy, std::string> hierarchy = testing::cpu_hierarchy();
  ASSERT_TRUE(hierarchy.has_value()) << hierarchy.error();
  const std::string containers = testing::quota_cgroup(*hierarchy, ::getppid()) + "/dk";
  ASSERT_EQ(::mkdir(containers.c_str(), 0755), 0) << containers << ": " << std::strerror(errno);
  std::vector<std::string> made;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    made.push_back(containers + "/" + container_id(i));
    ASSERT_EQ(::mkdir(made.back().c_str(), 0755), 0) << made.back() << ": " << std::strerror(errno);
  }
  Sleepers sleepers;
  for (const std::size_t i : {1, 250, 750, 998}) ASSERT_EQ(sleepers.start_in(made[i]), "");
  for (const std::string& root : {made.front(), made[made.size() / 2], made.back()}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      // Ends with the processors found (0 for none), or above 100 where it cannot get there.
      if (!testing::write_text(root + "/cgroup.procs", std::to_string(::getpid())).empty()) ::_exit(101);
      if (::unshare(CLONE_NEWCGROUP) != 0) ::_exit(102);
      ::_exit(std::min(cpu_quota_processors().value_or(0), 100));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << root << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << root;
  }
}

// On this machine: whatever it finds is a positive count (most machines have no quota at all).
TEST(CpuQuota, ThisProcessesQuotaIsNoneOrPositive) {
  EXPECT_GE(cpu_quota_processors().value_or(1), 1);
}

}  // namespace
}  // namespace kestrix
