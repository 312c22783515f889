#pragma once

// The CPU quota of this process's control group: a container or a service limited to q processors'
// worth of time per period is throttled when more threads than that run, so a pool of threads is
// sized by it as by the processors the process may run on.
//
// Linux keeps the quota in the cgroup file system, in one of two forms: cgroup v2's cpu.max
// ("<quota> <period>", or "max <period>" for none), and the cpu controller's hierarchy of cgroup v1
// (cpu.cfs_quota_us, -1 for none, over cpu.cfs_period_us). A cgroup's quota binds its descendants
// too, so the one that binds is the tightest over the process's cgroup and its ancestors, as far up
// as the mount shows them. /proc/self/cgroup names the cgroup, /proc/self/mountinfo where its
// hierarchy is mounted (in a container, often from a folder below the hierarchy's root).
//
// In a cgroup namespace both write paths from the namespace's root, the cgroup its process was in
// when it made the namespace. A mount of the hierarchy made outside the namespace then shows a root
// above it, "/.." once per level, and which folder of that depth the namespace's root is no file
// tells: it is the one below which the process's cgroup lists the process.
//
// The steps over text come apart from the reading, for tests.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The processors this process's CPU quota allows: the tightest quota over its period, rounded up (as
// Java, Go and .NET size their default thread counts); nothing where no quota is set, or where what
// tells is missing, unreadable, malformed or absurd. Reads a few small files of /proc and of the
// cgroup file system, each within a bound and without waiting, and keeps none of them open; where
// the hierarchy is mounted from above a cgroup namespace's root, searches for that root first (see
// CpuQuotaReading).
std::optional<int> cpu_quota_processors() noexcept;

// Where the cpu controller puts this process, as a /proc/self/cgroup text tells: a v1 line naming
// the controller among others ("4:cpu,cpuacct:/a/b"), else the v2 line ("0::/a/b"), whose
// controller serves only where no v1 hierarchy has it. A view into the text.
struct CpuCgroup {
  bool unified = false;   // cgroup v2
  std::string_view path;  // from "/"
};
std::optional<CpuCgroup> find_cpu_cgroup(std::string_view proc_cgroup) noexcept;

// The folder of a cgroup: the point where its hierarchy is mounted and its path below that (""
// for the mount point itself, else "a/b").
struct CgroupFolder {
  std::string mount_point;
  std::string below;
  std::size_t root_length = 0;  // of the mount's root: the higher it is, the more ancestors it shows
  // Where the mount's root lies above the cgroup namespace's root, by how many levels: `below` then
  // starts at the namespace's root, a folder that many levels below the mount point that is yet to
  // be found (find_cgroup_below_namespace_root).
  std::size_t levels_above_namespace = 0;
};

// How a search for the cgroup namespace's root spends the processor time it takes from the quota it
// looks for: at once, or resting after each stretch of its work (about 0.1 ms of it) nine times as
// long as the stretch was kept from the processor. Throttled by a tight quota (or on a busy
// machine) it then takes at most about a tenth of what it could get, and leaves the rest to the
// runs; on a machine with room it is never kept waiting and runs at once.
enum class CgroupSearchPace { kAtOnce, kResting };

// The quota read in two steps, so that the search for a cgroup namespace's root need hold nothing up:
// what the files of /proc and the cgroup's folders tell at once, each within a bound and without
// waiting; then, only where the hierarchy is mounted from above the namespace's root, the search,
// which may read thousands of folders.
class CpuQuotaReading {
 public:
  // The first step.
  static CpuQuotaReading read() noexcept;

  // The processors the quota allows as the first step read it: nothing where none is set, it cannot
  // be read, or the search is still to find it.
  std::optional<int> processors() const noexcept { return processors_; }
  bool needs_search() const noexcept { return search_from_.has_value(); }
  // The second step: the processors the quota allows below the namespace's root the search finds,
  // nothing where it finds none; without a search, processors().
  std::optional<int> search(CgroupSearchPace pace) const noexcept;

 private:
  bool unified_ = false;
  std::optional<int> processors_;
  std::optional<CgroupFolder> search_from_;  // where the search starts, where one is needed
};

// Finds the folder of a cgroup over the lines of a /proc/self/mountinfo text, one by one: a mount of
// the cgroup's hierarchy whose root is the cgroup or one of its ancestors, or lies above the cgroup
// namespace's root ("/..", "/../.."), and that no later mount at the same point covers. Of several,
// one whose root is within the namespace, the highest, as that needs no search; else the one whose
// root is fewest levels above the namespace's, the smallest search. Malformed lines are passed over.
class CgroupMountSearch {
 public:
  // The text `cgroup` views into outlives the search.
  explicit CgroupMountSearch(CpuCgroup cgroup) noexcept : cgroup_(cgroup) {}

  // Both may throw std::bad_alloc.
  void take(std::string_view line);
  std::optional<CgroupFolder> found() const;

 private:
  struct Candidate {
    std::string mount_point;  // as mountinfo writes it
    CgroupFolder folder;
  };
  // Mounts of the hierarchy are few; a text with more than this many is not followed beyond them.
  static constexpr std::size_t kMostCandidates = 16;

  CpuCgroup cgroup_;
  std::vector<Candidate> candidates_;
};

// The processors a cpu.max text allows; nothing for "max" and for anything that is no positive
// quota and period.
std::optional<int> processors_of_cpu_max(std::string_view text) noexcept;
// The same for the texts of cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
std::optional<int> processors_of_cfs_quota(std::string_view quota, std::string_view period) noexcept;

// The folders of a mounted cgroup hierarchy, as a walk down from the mount point reads them.
class CgroupFolders {
 public:
  virtual ~CgroupFolders() = default;
  // Goes down into the current folder's child `name`; false where there is none.
  virtual bool enter(std::string_view name) noexcept = 0;
  // The current folder's file `name` as read into `buffer` from its start (as much as fits), or
  // nothing where there is no such file or it cannot be read.
  virtual std::optional<std::string_view> read(const char* name, std::span<char> buffer) noexcept = 0;
};

// The processors the tightest quota allows on the walk from the mount point down to `below`: nothing
// where none is set, or where the walk cannot reach the cgroup.
std::optional<int> binding_cpu_quota(bool unified, std::string_view below, CgroupFolders& folders) noexcept;

// A search for the cgroup namespace's root runs inside the very quota it looks for, so its work is
// counted in units of its cheapest step, reading one folder entry (up to about 0.5 us of processor
// time where a system call takes about 1 us), each step charged by what it costs in them. The
// search reads each cgroup of the root's depth that could be it once, and stops on what it has
// actually spent: at most kMostCgroupSearchCost units, about 0.2 s, enough for some 20,000 sibling
// cgroups of the root. A hierarchy larger than that leaves the quota unknown.
inline constexpr std::size_t kCgroupEntryCost = 1;         // a folder entry read, of any kind
inline constexpr std::size_t kCgroupFolderCost = 12;       // a folder opened, or looked for in vain
inline constexpr std::size_t kCgroupListingCost = 6;       // a folder listed, besides its entries
inline constexpr std::size_t kCgroupProcessListCost = 18;  // a process list looked for, opened and closed
inline constexpr std::size_t kCgroupPathStepCost = 2;      // each folder further down on the way to it
inline constexpr std::size_t kCgroupProcessListBytes = 4;  // of a process list, read for a unit
inline constexpr std::size_t kMostCgroupSearchCost = 400000;
// The deepest it goes.
inline constexpr std::size_t kMostCgroupLevelsSearched = 32;

// What a search for the namespace's root may still spend, in those units.
class CgroupSearchBudget {
 public:
  explicit CgroupSearchBudget(std::size_t units) noexcept : given_(units) {}

  std::size_t left() const noexcept { return spent_ < given_ ? given_ - spent_ : 0; }
  std::size_t spent() const noexcept { return spent_; }
  // Takes `units` where that many are left; else false, and the budget is spent: a step it cannot
  // pay for ends the search, which has then spent what it was given.
  bool spend(std::size_t units) noexcept {
    if (units > left()) {
      spent_ = std::max(spent_, given_);
      return false;
    }
    spent_ += units;
    return true;
  }
  // Takes `units` whatever is left, for work done beyond it.
  void charge(std::size_t units) noexcept { spent_ += units; }

 private:
  std::size_t given_;
  std::size_t spent_ = 0;
};

// The folders of a mounted cgroup hierarchy as a search for the cgroup namespace's root walks them:
// from the mount point down, a level at a time. Each step is paid from the budget it is given before
// it is taken, but for the entries of a listing and the bytes of a process list, paid as read; a
// step the budget does not cover is not taken.
class CgroupTree {
 public:
  virtual ~CgroupTree() = default;
  // Goes down into the current folder's subfolder `name`; false, staying, where there is none or it
  // cannot be opened.
  virtual bool enter(std::string_view name, CgroupSearchBudget& budget) noexcept = 0;
  // Goes back up into the folder the current one was entered from.
  virtual void leave() noexcept = 0;
  // The names of the current folder's subfolders, among as many of its entries as the budget pays
  // for (files included); nothing where it cannot be listed. Each folder is listed once. May throw
  // std::bad_alloc.
  virtual std::optional<std::vector<std::string>> subfolders(CgroupSearchBudget& budget) = 0;
  // Whether the cgroup at `path` below the current folder ("a" or "a/b") lists the process
  // `process` in its cgroup.procs, read to its end or the process as far as the budget pays; false
  // where there is no such folder, or its list cannot be read.
  virtual bool lists_process(std::string_view path, int process, CgroupSearchBudget& budget) noexcept = 0;
};

// The path from the mount point of the cgroup that is `below` the cgroup namespace's root, where
// that root is a folder `levels` below the mount point: the one folder of that depth under which
// `below` is a cgroup that lists `process` (each process is in one cgroup of a hierarchy). Depth
// first in the order the listings give; below a folder that is not the root, `below` is mostly
// missing, which a failed lookup tells, so only the lists of folders that have it are read. Nothing
// where the search finds none within its bound, or `below` leads up. May throw std::bad_alloc.
std::optional<std::string> find_cgroup_below_namespace_root(std::size_t levels, std::string_view below,
                                                            int process, CgroupTree& tree);

}  // namespace kestrix
