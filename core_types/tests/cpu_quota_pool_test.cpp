// The process-wide pool under a real CPU quota: a cgroup of the cpu controller limited to two
// processors, made for the test (as root, where the controller is mounted) and removed after it. A
// fresh run of the test moves itself into it before anything reads the quota, as a process started
// in a container is there from its start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "fresh_run.hpp"
#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/support/os/cpu_quota.hpp"
#include "kestrix/support/os/threads.hpp"

namespace kestrix {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "" when written, else why not.
std::string write_text(const std::string& path, std::string_view text) {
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

std::expected<CpuHierarchy, std::string> cpu_hierarchy() {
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

// The test's cgroup with the quota, named by the process that runs the test; and one inside it with no
// quota of its own.
std::string quota_cgroup(const CpuHierarchy& hierarchy, pid_t test) {
  return hierarchy.mount_point + "/kestrix-quota-test-" + std::to_string(test);
}
std::string inner_cgroup(const CpuHierarchy& hierarchy, pid_t test) {
  return quota_cgroup(hierarchy, test) + "/inner";
}

// Makes both, and removes them when it goes, with any process still in them moved out first.
class QuotaCgroups {
 public:
  explicit QuotaCgroups(CpuHierarchy hierarchy) : hierarchy_(std::move(hierarchy)) {
    const std::string outer = quota_cgroup(hierarchy_, ::getpid());
    if (::mkdir(outer.c_str(), 0755) != 0) {
      why_not_ = outer + ": " + std::strerror(errno);
      return;
    }
    made_outer_ = true;
    why_not_ = hierarchy_.unified ? write_text(outer + "/cpu.max", "200000 100000")
                                  : write_text(outer + "/cpu.cfs_period_us", "100000") +
                                        write_text(outer + "/cpu.cfs_quota_us", "200000");
    if (!why_not_.empty()) return;
    const std::string inner = inner_cgroup(hierarchy_, ::getpid());
    if (::mkdir(inner.c_str(), 0755) != 0) {
      why_not_ = inner + ": " + std::strerror(errno);
      return;
    }
    made_inner_ = true;
  }
  QuotaCgroups(const QuotaCgroups&) = delete;
  QuotaCgroups& operator=(const QuotaCgroups&) = delete;
  ~QuotaCgroups() {
    if (made_inner_) remove(inner_cgroup(hierarchy_, ::getpid()));
    if (made_outer_) remove(quota_cgroup(hierarchy_, ::getpid()));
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
  bool made_inner_ = false;
};

// The test's own run: makes the cgroups, runs the test anew in a fresh run and removes them.
void run_in_a_fresh_run_beside_quota_cgroups() {
  const std::expected<CpuHierarchy, std::string> hierarchy = cpu_hierarchy();
  if (!hierarchy) GTEST_SKIP() << hierarchy.error();
  const QuotaCgroups cgroups(*hierarchy);
  ASSERT_EQ(cgroups.why_not(), "");
  testing::run_in_fresh_run();
}

// In the fresh run: moves this process into `cgroup`, one of its test's.
void join(std::string (*cgroup)(const CpuHierarchy&, pid_t)) {
  const std::expected<CpuHierarchy, std::string> hierarchy = cpu_hierarchy();
  ASSERT_TRUE(hierarchy.has_value()) << hierarchy.error();
  ASSERT_EQ(write_text(cgroup(*hierarchy, ::getppid()) + "/cgroup.procs", std::to_string(::getpid())), "");
}

TEST(CpuQuotaPool, AQuotaOfTwoProcessorsSizesThePoolAndBindsTheCgroupsBelow) {
  if (!testing::in_fresh_run()) return run_in_a_fresh_run_beside_quota_cgroups();
  ASSERT_NO_FATAL_FAILURE(join(quota_cgroup));
  EXPECT_EQ(cpu_quota_processors(), 2);
  EXPECT_EQ(worker_pool_size(), std::min(available_processors(), 2));
  ASSERT_NO_FATAL_FAILURE(join(inner_cgroup));
  EXPECT_EQ(cpu_quota_processors(), 2);
}

TEST(CpuQuotaPool, TheThreadCountSettingWinsOverTheQuota) {
  if (!testing::in_fresh_run()) return run_in_a_fresh_run_beside_quota_cgroups();
  ASSERT_NO_FATAL_FAILURE(join(inner_cgroup));
  ASSERT_EQ(::setenv("KESTRIX_NUM_THREADS", "5", 1), 0);
  EXPECT_EQ(worker_pool_size(), 5);
}

}  // namespace
}  // namespace kestrix
