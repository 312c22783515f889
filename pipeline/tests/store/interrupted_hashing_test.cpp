// Hashing and copying a large binary is a wait on the disk: it answers an interrupt between
// blocks, leaving nothing half made, and it runs inside the entry's blocking wait.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cache_entry_kind.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/open_verified.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/interrupt.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t kBinaryBytes = 3 * kFileBlockBytes + 5;

// The regular files below `root` (lock files aside) this process holds open, by path below the
// root, each with its descriptor's position: how far a pass over it has read or written. A
// temporary file is shown as ".tmp" in its folder.
std::map<std::string, std::uint64_t> open_below(const std::filesystem::path& root) {
  const std::string prefix = std::filesystem::weakly_canonical(root).native() + "/";
  std::map<std::string, std::uint64_t> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (error || !target.native().starts_with(prefix) ||
        !std::filesystem::is_regular_file(entry.path(), error))
      continue;
    std::filesystem::path below = target.native().substr(prefix.size());
    if (*below.begin() == ".locks") continue;
    if (below.filename().native().starts_with(".tmp")) below = below.parent_path() / ".tmp";
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().native());
    std::string field;
    std::uint64_t position = 0;
    info >> field >> position;  // the first line: "pos:" and the position
    open[below.native()] = position;
  }
  return open;
}

std::vector<std::string> temporary_files_below(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().native().starts_with(".tmp")) found.push_back(entry.path().native());
  }
  return found;
}

// Whether every lock file of the root can be taken at once: no lock was left held.
bool every_lock_free(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root / ".locks")) {
    FileDescriptor lock(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC));
    if (!lock.is_open() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  }
  return true;
}

// The interrupt check of a test: says yes once the cache reaches the state `condition` looks for.
std::function<bool()> condition;
bool condition_holds() {
  return condition();
}

struct InterruptedHashingTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path()) / "actions";
  ArtifactIdentity identity = canonical_identity("fx", "1.0.0", "a", "linux-x86_64").value();
  std::filesystem::path binary = artifact_path(root, identity);
  std::string binary_below = binary.lexically_relative(root).native();
  std::string content = patterned(kBinaryBytes);
  std::string sha = sha256_hex(std::string_view(content));
  std::filesystem::path snapshot = root / ".objects" / sha / artifact_asset_name(identity);
  std::string snapshot_below = snapshot.lexically_relative(root).native();

  static std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
    return bytes;
  }

  void install() {
    write_text(binary, content);
    ASSERT_TRUE(store_detail::ActionKind::write_receipt(root, binary, receipt()).has_value());
  }

  // Whether the file below the root is open and a pass over it is under way, past its first block.
  std::function<bool()> midway(std::string below) const {
    return [this, below] {
      auto open = open_below(root);
      auto found = open.find(below);
      return found != open.end() && found->second > 0 && found->second < kBinaryBytes;
    };
  }

  ArtifactReceipt receipt() const { return {{}, identity.fields(), "1.0.0", "Vennoak/Kestrix", sha}; }

  std::expected<VerifiedAction, std::string> open_verified_here() const {
    const std::filesystem::path roots[] = {root};
    return open_verified(roots, identity);
  }
};

// An interrupt seen between two blocks stops whichever pass is under way: the binary's check
// against its receipt, its copy into the snapshot, the snapshot's check. No temporary file stays,
// no partial snapshot, no lock held; the next load verifies and snapshots as if nothing happened.
TEST_F(InterruptedHashingTest, EachPassOverABinaryStopsBetweenBlocksAndLeavesNothingHalfMade) {
  install();
  const std::string tmp_below = (root / ".objects" / sha / ".tmp").lexically_relative(root).native();
  struct Case {
    std::string pass;
    std::function<bool()> underway;
    std::string error;
    bool snapshot_left;  // whole: it was renamed into place before its check began
  };
  const Case cases[] = {
      {"verifying the binary", midway(binary_below),
       "Cannot read fx/1.0.0/a (linux-x86_64): Interrupted; run kestrix prep or install", false},
      {"copying it", midway(tmp_below), "Interrupted", false},
      {"verifying the snapshot", midway(snapshot_below), "Interrupted", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root / ".objects");
    condition = c.underway;
    {
      CommandScope interrupts(condition_holds);
      auto verified = open_verified_here();
      ASSERT_FALSE(verified.has_value()) << c.pass;
      EXPECT_EQ(verified.error(), c.error) << c.pass;
      EXPECT_TRUE(interrupts.interrupted()) << c.pass;
    }
    EXPECT_EQ(temporary_files_below(root), std::vector<std::string>{}) << c.pass;
    EXPECT_EQ(std::filesystem::exists(snapshot), c.snapshot_left) << c.pass;
    if (c.snapshot_left) {
      EXPECT_EQ(testing::read_text(snapshot), content) << c.pass;
    }
    EXPECT_TRUE(every_lock_free(root)) << c.pass;

    auto again = open_verified_here();
    ASSERT_TRUE(again.has_value()) << c.pass << ": " << again.error();
    EXPECT_EQ(again->snapshot.path(), snapshot) << c.pass;
  }
}

// An installation stops the same way: while it writes a downloaded binary (held in memory) into
// its snapshot, while its look hashes a cached binary to keep, and while its commit hashes that
// binary again; it then writes nothing at all.
TEST_F(InterruptedHashingTest, AnInstallationStopsBetweenBlocksAndWritesNothing) {
  const ReleaseCatalog catalog{
      "fx", "1.0.0", "1.0.0", "Vennoak/Kestrix", {{binary.filename().native(), sha}}};
  const Bytes downloaded(content.begin(), content.end());
  bool receipt_fetched = false;
  const PublishedAction published{
      .binary = {.sha256 = sha,
                 .download =
                     [&] {
                       return CheckedDownload{downloaded, sha};
                     }},
      .documentation = std::nullopt,
      .receipt =
          [&] {
            receipt_fetched = true;
            return receipt();
          },
      .catalog = catalog,
  };
  const auto install_interrupted = [&](bool force) {
    CommandScope interrupts(condition_holds);
    auto installed = install_cache_entry(root, identity, published, force);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), kInterruptedMessage);
  };

  condition = midway((root / ".objects" / sha / ".tmp").lexically_relative(root).native());
  install_interrupted(true);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().parent_path() != root / ".locks") {
      EXPECT_TRUE(entry.is_directory()) << entry.path() << " was written";
    }
  }
  EXPECT_TRUE(every_lock_free(root));

  // A cached binary whose check is interrupted is not taken for a missing or changed one: nothing
  // is fetched, in the look or in the commit (the receipt is fetched between the two).
  install();
  const auto binary_midway = midway(binary_below);
  for (const bool in_commit : {false, true}) {
    receipt_fetched = false;
    condition = [&] { return receipt_fetched == in_commit && binary_midway(); };
    install_interrupted(false);
    EXPECT_EQ(receipt_fetched, in_commit);
    EXPECT_FALSE(std::filesystem::exists(snapshot));
    EXPECT_FALSE(std::filesystem::exists(catalog_path(root, "fx", "1.0.0")));
    EXPECT_TRUE(every_lock_free(root));
  }
}

// What the entry's wait hooks saw: each entry into and exit from a wait, with the files below the
// root then open and their positions.
std::vector<std::string> waits;
std::filesystem::path watched_root;

std::string open_files_text() {
  std::string text;
  for (const auto& [below, position] : open_below(watched_root))
    text += " " + below + "@" + std::to_string(position);
  return text;
}
void enter_wait() {
  waits.push_back("enter" + open_files_text());
}
void leave_wait() {
  waits.push_back("leave" + open_files_text());
}
bool never() {
  waits.emplace_back("check");
  return false;
}

// The waits of a first load: every block after the first of each pass is read (and written)
// inside the entry's blocking wait, so the bindings let other Python threads run meanwhile; the
// interrupt check runs outside it, its short exits from the wait aside.
TEST_F(InterruptedHashingTest, EveryBlockAfterTheFirstIsReadInsideTheEntrysWait) {
  install();
  waits.clear();
  watched_root = root;
  {
    CommandScope interrupts(never, {enter_wait, leave_wait});
    auto verified = open_verified_here();
    ASSERT_TRUE(verified.has_value()) << verified.error();
  }
  // The waits alone: a look at the check in a wait leaves it and enters it again with nothing read
  // in between, and the check is also asked outside any wait.
  std::vector<std::string> passes;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    if (waits[i] != "check") {
      passes.push_back(waits[i]);
    } else if (!passes.empty() && i + 1 < waits.size() && passes.back().starts_with("leave") &&
               passes.back().substr(5) == waits[i + 1].substr(5)) {
      passes.pop_back();
      ++i;
    }
  }
  const std::string bin = " " + binary_below;
  const std::string tmp = " " + (root / ".objects" / sha / ".tmp").lexically_relative(root).native();
  const std::string snap = " " + snapshot_below;
  const std::string block = "@1048576";
  const std::string whole = "@" + std::to_string(kBinaryBytes);
  // Listed in byte order: the snapshot's folder before the binary's.
  EXPECT_EQ(passes,
            (std::vector<std::string>{"enter" + bin + block,                 // verifying the binary
                                      "leave" + bin + whole,                 //
                                      "enter" + tmp + block + bin + block,   // copying it
                                      "leave" + tmp + whole + bin + whole,   //
                                      "enter" + tmp + whole + bin + whole,   // flushing the copy to the disk
                                      "leave" + tmp + whole + bin + whole,   //
                                      "enter" + snap + block + bin + whole,  // verifying the snapshot
                                      "leave" + snap + whole + bin + whole}))
      << ::testing::PrintToString(waits);
}

}  // namespace
}  // namespace kestrix
