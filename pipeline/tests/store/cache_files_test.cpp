// The cache's files: digests, only regular files read, each within its kind's bound, immutable
// snapshots.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "cache_entry_kind.hpp"
#include "kestrix/pipeline/store/cached_documentation.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/open_verified.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using store_detail::ActionKind;
using testing::read_text;
using testing::temp_files_in;
using testing::TempDir;
using testing::write_text;

// The view ends at the literal's terminating null, so that null is not among the bytes and does
// not enter a digest.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The snapshot's path, or the error.
std::expected<std::filesystem::path, std::string> path_of(std::expected<Snapshot, std::string> snapshot) {
  // Only the path outlives this call: the Snapshot passed in ends with it. The tests then read the
  // file by that path, so the file has to stay on disk without its Snapshot.
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return snapshot->path();
}

TEST(Sha256, MatchesPublishedVectors) {
  EXPECT_EQ(sha256_hex(std::string_view("")), testing::kSha256OfEmpty);
  EXPECT_EQ(sha256_hex(std::string_view("abc")), testing::kSha256OfAbc);
  EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The overloads for bytes and for text must agree, because the tests below take digests from
  // both and compare them with what the cache computes.
  EXPECT_EQ(sha256_hex(bytes_of("maintenance")), sha256_hex(std::string_view("maintenance")));
}

// Reading a device without end must fail in the child rather than eat the machine's memory.
std::optional<std::string> answer_in_child(const std::function<std::string()>& body) {
  // The limits are five minutes and 2^30 bytes (1 GiB) of address space. An empty optional equals
  // no string, so comparing the result with an expected text also fails when there is no answer.
  return testing::answer_in_child(body, std::chrono::seconds(300), std::uint64_t{1} << 30);
}

// A FIFO, or a link to a device, planted where a cache file belongs is refused at once, naming
// the path, instead of blocking (with the cache's locks held) or being read without end.
TEST(CacheFiles, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  const ArtifactIdentity identity = canonical_identity("fx", "1.0.0", "a", "linux-x86_64").value();
  const std::filesystem::path binary = artifact_path(root, identity);
  const Bytes content = bytes_of("binary");
  const std::string sha = sha256_hex(content);
  // The digest is that of `content`, but this test never writes such a binary to its place. The
  // errors expected below must therefore come from opening the file, before any digest is
  // compared.
  const ArtifactReceipt receipt{{}, identity.fields(), "1.0.0", "Vennoak/Kestrix", sha};
  // mkfifo fails when the name exists, so whatever an earlier step left is removed first; removing
  // a missing file is no error. Mode 0600 lets the owner open the FIFO, so a refusal is due to its
  // kind and not to permissions. A failed ASSERT leaves only this lambda, not the test.
  auto plant_fifo = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // Removing a path takes away the link or FIFO itself, never a link's target, so planting over an
  // earlier plant leaves the device alone.
  auto plant_zero = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/zero", path);
  };
  // Works for every result whose error is a string. Success becomes a text that none of the
  // expected messages equals, so an unexpected success fails the comparison and shows up in its
  // output.
  auto error_of = [](auto result) { return result ? std::string("no error") : result.error(); };
  auto verified_error = [&] { return error_of(read_verified_receipt(root, identity)); };
  const std::string not_regular = " is not a regular file";

  // Nothing is at the binary's path yet, so the receipt has to be refused before the binary
  // matters. The path is expected twice: once as the prefix of the message and once at the start
  // of the inner "is not a regular file" text.
  plant_fifo(receipt_path(binary));
  EXPECT_EQ(answer_in_child(verified_error), receipt_path(binary).native() + ": " +
                                                 receipt_path(binary).native() + not_regular +
                                                 "; run kestrix prep or install");

  // Writing the receipt must succeed although a FIFO occupies its place. With a valid receipt
  // there, the next checks get past it and fail on the binary instead.
  ASSERT_TRUE(ActionKind::write_receipt(root, binary, receipt).has_value());
  // One text serves both plants below: a FIFO and a link to a device are reported alike, under the
  // artifact's identity and the binary's path.
  const std::string cannot_read = "Cannot read fx/1.0.0/a (linux-x86_64): " + binary.native() + not_regular +
                                  "; run kestrix prep or install";
  plant_fifo(binary);
  EXPECT_EQ(answer_in_child(verified_error), cannot_read);
  plant_zero(binary);
  EXPECT_EQ(answer_in_child(verified_error), cannot_read);

  // The digest folder is created along with the FIFO, so ensure_snapshot finds its target name
  // already taken. Its message has neither the doubled path nor the advice to run a command.
  const std::filesystem::path snapshot = snapshot_path(root, sha, artifact_asset_name(identity));
  plant_fifo(snapshot);
  EXPECT_EQ(answer_in_child([&] { return error_of(ensure_snapshot(root, identity, content, sha)); }),
            snapshot.native() + not_regular);

  const std::filesystem::path catalog = catalog_path(root, "fx", "1.0.0");
  plant_zero(catalog);
  EXPECT_EQ(answer_in_child([&] { return error_of(read_catalog(root, "fx", "1.0.0")); }),
            catalog.native() + ": " + catalog.native() + not_regular + "; run kestrix prep or install");
}

// A file of `size` bytes that takes no room on the disk.
void plant_sparse(const std::filesystem::path& path, off_t size) {
  // O_TRUNC drops old content, and ftruncate then extends the empty file to `size` with a hole
  // that reads as zeros. A failed ASSERT ends only this helper, so the caller would go on.
  std::filesystem::create_directories(path.parent_path());
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.is_open());
  ASSERT_EQ(::ftruncate(file.get(), size), 0);
}

// The type is off_t so that the products below are computed in it: 64 * kGiB is 68,719,476,736,
// far beyond a 32-bit int, and even 3 * kGiB would not fit.
constexpr off_t kGiB = off_t{1} << 30;

// A receipt, a catalog or a documentation file larger than its kind's bound (a sparse file of
// 64 GiB, which anyone who can write in a shared cache could plant) is refused at once, naming
// the file and the bound, within an address space of 1 GiB; so is a binary larger than the
// largest download (3 GiB here). Exactly the bound is still read.
TEST(CacheFiles, EachKindOfFileIsRefusedAboveItsBoundBeforeItIsRead) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  const ArtifactIdentity identity = canonical_identity("fx", "1.0.0", "a", "linux-x86_64").value();
  const std::filesystem::path binary = artifact_path(root, identity);
  const std::filesystem::path receipt = receipt_path(binary);
  const PluginIdentity plugin = plugin_identity("opencv", "4.8.0").value();
  const std::filesystem::path plugin_receipt = receipt_path(plugin_path(root, plugin));
  const std::filesystem::path catalog = catalog_path(root, "fx", "1.0.0");
  const std::string content = "binary";
  const ArtifactReceipt valid{
      {}, identity.fields(), "1.0.0", "Vennoak/Kestrix", sha256_hex(std::string_view(content))};
  auto error_of = [](auto result) { return result ? std::string("read") : result.error(); };
  auto verified_error = [&] { return error_of(read_verified_receipt(root, identity)); };
  // Receipts and catalogs are reported with the path twice, as the prefix and again in the inner
  // message. The binary's message further down has it once, after the identity.
  auto in_its_place = [](const std::filesystem::path& path) { return path.native() + ": " + path.native(); };

  // A buffer for 64 GiB cannot exist within the child's 1 GiB of address space, so the expected
  // message can only come from looking at the size first.
  plant_sparse(receipt, 64 * kGiB);
  EXPECT_EQ(answer_in_child(verified_error),
            in_its_place(receipt) + " is larger than 1 MiB; run kestrix prep or install");
  // Exactly the bound is read; a byte more is not.
  std::string padded = action_receipt_json(valid);
  // JSON allows white space after the value, so the padded receipt still parses and only its
  // length is tested. The files are small enough here to be read in the test's own process.
  padded.resize(kMostReceiptBytes, ' ');
  write_text(receipt, padded);
  EXPECT_EQ(error_of(read_action_receipt(receipt)), "read");
  write_text(receipt, padded + ' ');
  EXPECT_EQ(error_of(read_action_receipt(receipt)),
            in_its_place(receipt) + " is larger than 1 MiB; run kestrix prep or install");

  // Plugins have their own reader and receipt path, but the bound and the wording are the same.
  plant_sparse(plugin_receipt, 64 * kGiB);
  EXPECT_EQ(answer_in_child([&] { return error_of(read_verified_plugin_receipt(root, plugin)); }),
            in_its_place(plugin_receipt) + " is larger than 1 MiB; run kestrix prep or install");

  plant_sparse(catalog, 64 * kGiB);
  EXPECT_EQ(answer_in_child([&] { return error_of(read_catalog(root, "fx", "1.0.0")); }),
            in_its_place(catalog) + " is larger than 64 MiB; run kestrix prep or install");

  // The receipt left above is one byte too long and would be refused first. A valid one has to
  // replace it before the binary's size is looked at.
  ASSERT_TRUE(ActionKind::write_receipt(root, binary, valid).has_value());
  plant_sparse(binary, 3 * kGiB);
  EXPECT_EQ(answer_in_child(verified_error), "Cannot read fx/1.0.0/a (linux-x86_64): " + binary.native() +
                                                 " is larger than 2 GiB; run kestrix prep or install");

  // Documentation that is too large is no cached copy: the command fetches a fresh one.
  write_text(binary, content);
  // The binary again holds the content its receipt names, and the catalog lists the documentation
  // file. The oversized file planted next is then the only thing out of order.
  ASSERT_TRUE(
      write_catalog(
          {"fx", "1.0.0", "1.0.0", "Vennoak/Kestrix", {{"a_SPEC.md", sha256_hex(std::string_view(""))}}},
          root)
          .has_value());
  plant_sparse(documentation_path(binary), 64 * kGiB);
  // Folds the three possible outcomes into one text: an error, the installed version, and whether
  // documentation came with it. The expected answer is a success that still knows version 1.0.0
  // but carries no text.
  EXPECT_EQ(answer_in_child([&] {
              auto cached = read_cached_documentation(root, identity);
              if (!cached) return cached.error();
              return cached->installed_version.value_or("none") + (cached->text ? " text" : " no text");
            }),
            "1.0.0 no text");
}

// An installation never writes a catalog that readers would refuse.
TEST(CacheFiles, ACatalogLargerThanItsBoundIsNeverWritten) {
  TempDir dir;
  // The file name alone is as long as the bound, so the JSON around it pushes the catalog over,
  // whatever the other fields take.
  const std::string name(kMostCatalogBytes, 'a');
  auto written = write_catalog({"fx", "1.0.0", "1.0.0", "Vennoak/Kestrix", {{name, "digest"}}}, dir.path());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            catalog_path(dir.path(), "fx", "1.0.0").native() + " would be larger than 64 MiB");
  // The refusal must leave nothing at the catalog's place, not even a part of the file.
  EXPECT_FALSE(std::filesystem::exists(catalog_path(dir.path(), "fx", "1.0.0")));
}

// Binaries are hashed and copied into their snapshot block by block: a load verifies and
// snapshots a binary of 64 MiB within 32 MiB more address space than the process had, where
// holding it whole would take twice that.
TEST(CacheFiles, BinariesAreHashedAndSnapshottedInBlocks) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "actions";
  const ArtifactIdentity identity = canonical_identity("fx", "1.0.0", "a", "linux-x86_64").value();
  const std::filesystem::path binary = artifact_path(root, identity);
  // The 3 extra bytes make the size 67,108,867, which is no multiple of any power of two above 1.
  // Reading in such blocks ends with a short one, which must be hashed and copied too.
  std::string content((std::size_t{64} << 20) + 3, '\0');
  // Since 7919 % 251 is 138, the bytes run 0, 138, 25 and so on, repeating only every 251 bytes.
  // That period does not line up with power-of-two blocks, so a block skipped, repeated or swapped
  // would change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  write_text(binary, content);
  const std::string sha256 = sha256_hex(std::string_view(content));
  ASSERT_TRUE(
      ActionKind::write_receipt(root, binary, {{}, identity.fields(), "1.0.0", "Vennoak/Kestrix", sha256})
          .has_value());

  // Hashing from the open file must give the digest computed above from the whole text in memory.
  auto file = open_regular_file(binary);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(sha256_hex_of_file(*file, binary, kMostBinaryBytes), sha256);

  // clear() alone keeps the capacity. The 64 MiB are given back before the address space is
  // measured, so that they do not widen the child's limit.
  content.clear();
  content.shrink_to_fit();
  // VmSize is in KiB, hence the factor 1024; 32 << 20 adds 33,554,432 bytes, half of what the
  // binary would need.
  const std::uint64_t address_space =
      testing::process_status_kib("VmSize") * 1024 + (std::uint64_t{32} << 20);
  auto snapshot = testing::answer_in_child(
      [&] {
        // open_verified takes a list of roots, here with one entry.
        const std::filesystem::path roots[] = {root};
        auto verified = open_verified(roots, identity);
        if (!verified) return verified.error();
        // The snapshot is read back from disk under the same limit. Each failure is returned as
        // text, so the comparison below shows its reason instead of a digest.
        auto copied = open_regular_file(verified->snapshot.path());
        if (!copied) return copied.error().message;
        auto digest = sha256_hex_of_file(*copied, verified->snapshot.path(), kMostBinaryBytes);
        return digest ? *digest : digest.error();
      },
      std::chrono::seconds(300), address_space);
  EXPECT_EQ(snapshot, sha256);
}

// Each test gets a fresh instance and so its own folder. Members are initialised in the order they
// are declared: `digest` reads `binary` and has to stay below it.
struct SnapshotTest : ::testing::Test {
  TempDir dir;
  ArtifactIdentity identity = canonical_identity("imaging", "latest", "resize", "linux-x86_64").value();
  // The literal is split because E is a hex digit: written as one piece, "\x7fELF" would take the
  // E into the escape.
  Bytes binary = bytes_of(
      "\x7f"
      "ELF pretend binary");
  std::string digest = sha256_hex(binary);
};

TEST_F(SnapshotTest, IsWrittenOnceAndReusedByDigest) {
  auto first = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
  ASSERT_TRUE(first.has_value()) << first.error();
  // The returned path is canonical, so the expected one starts from the canonical folder too; the
  // temporary folder may itself be reached through a link.
  std::filesystem::path expected =
      std::filesystem::canonical(dir.path()) / ".objects" / digest / "resize_action-latest-linux-x86_64.so";
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(read_text(*first),
            "\x7f"
            "ELF pretend binary");

  // Renaming a new file over the old one would leave the same path and content but another inode
  // number, which is why the inode is compared.
  struct stat before {};
  ASSERT_EQ(::stat(first->c_str(), &before), 0);
  auto second = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ASSERT_EQ(::stat(second->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_TRUE(temp_files_in(first->parent_path()).empty());

  // Byte-identical binaries of two packs share the digest folder under their own names.
  ArtifactIdentity other = canonical_identity("audio", "1.0.0", "gain", "linux-x86_64").value();
  auto shared = path_of(ensure_snapshot(dir.path(), other, binary, digest));
  ASSERT_TRUE(shared.has_value()) << shared.error();
  EXPECT_EQ(shared->parent_path(), first->parent_path());
  EXPECT_EQ(shared->filename(), "gain_action-1.0.0-linux-x86_64.so");
}

TEST_F(SnapshotTest, ResolvesLinksToOneCanonicalPath) {
  std::filesystem::path link = dir.path() / "link-to-root";
  std::filesystem::create_directory(dir.path() / "real-root");
  std::filesystem::create_directory_symlink(dir.path() / "real-root", link);
  // The snapshot is first made through the link. The direct call then has to arrive at the same
  // file, so one binary never gets two paths.
  auto through_link = path_of(ensure_snapshot(link, identity, binary, digest));
  ASSERT_TRUE(through_link.has_value()) << through_link.error();
  auto direct = path_of(ensure_snapshot(dir.path() / "real-root", identity, binary, digest));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(*through_link, *direct);
  EXPECT_TRUE(through_link->is_absolute());
  EXPECT_EQ(through_link->native().find("link-to-root"), std::string::npos);
}

TEST_F(SnapshotTest, TamperedSnapshotIsReportedAndNeverRepaired) {
  auto made = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
  ASSERT_TRUE(made.has_value()) << made.error();
  write_text(*made, "tampered");

  // The error is expected to name the path as formed from the root that was passed in, whereas a
  // successful call returns the canonical path.
  std::filesystem::path formed = dir.path() / ".objects" / digest / "resize_action-latest-linux-x86_64.so";
  // The second attempt shows that the first refusal neither deleted nor replaced the file:
  // otherwise a new snapshot could be made and the call would succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Corrupt immutable snapshot " + formed.native());
    EXPECT_EQ(read_text(*made), "tampered");
  }

  // Plugin snapshots follow the same rule through their own function, with "plugin" in place of
  // "action" in the file name and their own error text.
  PluginIdentity plugin = plugin_identity("opencv", "4.8.0").value();
  auto plugin_made = path_of(ensure_plugin_snapshot(dir.path(), plugin, binary, digest));
  ASSERT_TRUE(plugin_made.has_value()) << plugin_made.error();
  EXPECT_EQ(plugin_made->filename(), "opencv_plugin-4.8.0-linux-x86_64.so");
  write_text(*plugin_made, "");
  auto plugin_again = path_of(ensure_plugin_snapshot(dir.path(), plugin, binary, digest));
  ASSERT_FALSE(plugin_again.has_value());
  EXPECT_EQ(plugin_again.error(), "Corrupt plugin snapshot " +
                                      (dir.path() / ".objects" / digest / plugin_made->filename()).native());
  EXPECT_EQ(read_text(*plugin_made), "");
}

// A snapshot is made from the verified binary held open; one changed in place after its check
// is not copied: no snapshot is left, and nothing half written.
TEST_F(SnapshotTest, ABinaryChangedInPlaceAfterItsCheckLeavesNoSnapshot) {
  const std::filesystem::path path = artifact_path(dir.path(), identity);
  write_text(path, std::string(binary.begin(), binary.end()));
  ASSERT_TRUE(
      ActionKind::write_receipt(dir.path(), path, {{}, identity.fields(), "1.0.0", "Vennoak/Kestrix", digest})
          .has_value());
  // The result keeps the binary open from here on; ensure_snapshot below copies from that open
  // file. The change must come after this call, or the digest check here would already refuse it.
  auto verified = read_verified_receipt(dir.path(), identity);
  ASSERT_TRUE(verified.has_value()) << verified.error();

  // Without O_TRUNC the file stays the same one, and writing "X" replaces only its first byte,
  // 0x7f. The length does not change, so comparing sizes would not reveal the write.
  FileDescriptor writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.is_open());
  ASSERT_TRUE(write_all(writer.get(), "X"));
  // This overload takes the open binary rather than its bytes, so the content can still change
  // between the check and the copy.
  auto snapshot = path_of(ensure_snapshot(dir.path(), identity, &verified->binary, digest));
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error(), path.native() + " changed while it was copied");
  // Looks for the snapshot under its final name as well as for temporary files beside it, since a
  // copy given up midway could leave either.
  const std::filesystem::path folder = dir.path() / ".objects" / digest;
  EXPECT_FALSE(std::filesystem::exists(folder / artifact_asset_name(identity)));
  EXPECT_TRUE(temp_files_in(folder).empty());
}

// The lock file stays after the lock is released, so it can be looked for once the snapshot is
// made. Its name is the SHA-256 of the lock's name, which joins the digest and the asset name: the
// same bytes under another name take another lock.
TEST_F(SnapshotTest, TakesItsLockOnTheSameRoot) {
  ASSERT_TRUE(path_of(ensure_snapshot(dir.path(), identity, binary, digest)).has_value());
  std::string lock_name = "snapshot-" + digest + "-resize_action-latest-linux-x86_64.so";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".locks" / (sha256_hex(lock_name) + ".lck")));
}

}  // namespace
}  // namespace kestrix
