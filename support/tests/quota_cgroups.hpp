#pragma once

// Real cgroups with a CPU quota, for tests of what a process in them reads: a cgroup of the cpu
// controller with the quota, named by the process that runs the test, and one inside it with no
// quota of its own. Made as root where the controller is mounted, and removed after the test with
// any cgroup the test made inside them, any process still in them moved out first. The test itself runs in a
// fresh run (fresh_run.hpp), which moves itself or its children into them, as a process started in a
// container is there from its start.
//
//   TEST(Suite, Name) {
//     if (!testing::in_fresh_run()) return testing::run_in_a_fresh_run_beside_quota_cgroups(50000);
//     ...  // join(testing::quota_cgroup), then read the quota
//   }

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fresh_run.hpp"
#include "kestrix/support/os/cpu_quota.hpp"

namespace kestrix::testing {

inline std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "" when written, else why not.
inline std::string write_text(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) return path + ": " + std::strerror(error);
  return "";
}

// Where the cpu controller's hierarchy of this process is mounted.
struct CpuHierarchy {
  std::string mount_point;
  bool unified = false;
};

inline std::expected<CpuHierarchy, std::string> cpu_hierarchy() {
  if (::geteuid() != 0) return std::unexpected("making a cgroup takes root");
  const std::string cgroups = file_text("/proc/self/cgroup");
  const std::optional<CpuCgroup> cgroup = find_cpu_cgroup(cgroups);
  if (!cgroup) return std::unexpected("no cgroup of the cpu controller");
  CgroupMountSearch search(*cgroup);
  std::istringstream mounts(file_text("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) search.take(line);
  const std::optional<CgroupFolder> folder = search.found();
  if (!folder) return std::unexpected("the cpu controller's hierarchy is not mounted");
  const CpuHierarchy hierarchy{folder->mount_point, cgroup->unified};
  // Cgroups made at the mount point get a quota of their own only where the controller serves them.
  const bool serves =
      hierarchy.unified ? (" " + file_text(hierarchy.mount_point + "/cgroup.subtree_control")).find(" cpu") !=
                              std::string::npos
                        : std::filesystem::exists(hierarchy.mount_point + "/cpu.cfs_quota_us");
  if (!serves)
    return std::unexpected("the cpu controller does not serve cgroups at " + hierarchy.mount_point);
  return hierarchy;
}

// The test's cgroup with the quota, named by the process that runs the test; and one inside it.
inline std::string quota_cgroup(const CpuHierarchy& hierarchy, pid_t test) {
  return hierarchy.mount_point + "/kestrix-quota-test-" + std::to_string(test);
}
inline std::string inner_cgroup(const CpuHierarchy& hierarchy, pid_t test) {
  return quota_cgroup(hierarchy, test) + "/inner";
}

// Makes both, the outer one with a quota of `quota_us` microseconds per 100 ms; removes them when it
// goes.
class QuotaCgroups {
 public:
  QuotaCgroups(CpuHierarchy hierarchy, std::int64_t quota_us) : hierarchy_(std::move(hierarchy)) {
    const std::string outer = quota_cgroup(hierarchy_, ::getpid());
    if (::mkdir(outer.c_str(), 0755) != 0) {
      why_not_ = outer + ": " + std::strerror(errno);
      return;
    }
    made_outer_ = true;
    const std::string quota = std::to_string(quota_us);
    why_not_ = hierarchy_.unified ? write_text(outer + "/cpu.max", quota + " 100000")
                                  : write_text(outer + "/cpu.cfs_period_us", "100000") +
                                        write_text(outer + "/cpu.cfs_quota_us", quota);
    if (!why_not_.empty()) return;
    const std::string inner = inner_cgroup(hierarchy_, ::getpid());
    if (::mkdir(inner.c_str(), 0755) != 0) why_not_ = inner + ": " + std::strerror(errno);
  }
  QuotaCgroups(const QuotaCgroups&) = delete;
  QuotaCgroups& operator=(const QuotaCgroups&) = delete;
  // With any cgroup a test made inside them, deepest first, also where the test failed.
  ~QuotaCgroups() {
    if (!made_outer_) return;
    const std::string outer = quota_cgroup(hierarchy_, ::getpid());
    std::vector<std::string> inside;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator at(outer, error), end; !error && at != end;
         at.increment(error)) {
      if (at->is_directory(error)) inside.push_back(at->path());
    }
    std::ranges::sort(inside, std::ranges::greater{},
                      [](const std::string& path) { return std::ranges::count(path, '/'); });
    for (const std::string& cgroup : inside) remove(cgroup);
    remove(outer);
  }

  // "" when both are made.
  const std::string& why_not() const { return why_not_; }

 private:
  void remove(const std::string& cgroup) const {
    std::istringstream processes(file_text(cgroup + "/cgroup.procs"));
    for (std::string process; std::getline(processes, process);) {
      write_text(hierarchy_.mount_point + "/cgroup.procs", process);
    }
    EXPECT_EQ(::rmdir(cgroup.c_str()), 0) << cgroup << ": " << std::strerror(errno);
  }

  CpuHierarchy hierarchy_;
  std::string why_not_;
  bool made_outer_ = false;
};

// The test's own run: makes the cgroups, runs the test anew in a fresh run and removes them.
inline void run_in_a_fresh_run_beside_quota_cgroups(std::int64_t quota_us) {
  const std::expected<CpuHierarchy, std::string> hierarchy = cpu_hierarchy();
  if (!hierarchy) GTEST_SKIP() << hierarchy.error();
  const QuotaCgroups cgroups(*hierarchy, quota_us);
  ASSERT_EQ(cgroups.why_not(), "");
  run_in_fresh_run();
}

// Moves `process` into `cgroup`, one of the cgroups of the test run by `test`.
inline void join(std::string (*cgroup)(const CpuHierarchy&, pid_t), pid_t test, pid_t process = ::getpid()) {
  const std::expected<CpuHierarchy, std::string> hierarchy = cpu_hierarchy();
  ASSERT_TRUE(hierarchy.has_value()) << hierarchy.error();
  ASSERT_EQ(write_text(cgroup(*hierarchy, test) + "/cgroup.procs", std::to_string(process)), "");
}

}  // namespace kestrix::testing
