#include "kestrix/support/os/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "error_number.hpp"
#include "folder_calls.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/os/folder_walk.hpp"
#include "kestrix/support/out_of_memory.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix {
namespace {

// Temporary files are named ".tmp" and six letters or digits in place of the X.
constexpr std::string_view kTemporaryTemplate = ".tmpXXXXXX";

// A fresh temporary file name.
std::string temporary_name() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without the system's randomness the clock tells names apart well enough; O_EXCL keeps it safe.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<std::uint8_t>(ticks >> (8 * i));
  }
  std::string name(kTemporaryTemplate.substr(0, 4));
  for (std::uint8_t value : random) name += kLetters[value % kLetters.size()];
  return name;
}

OsError system_failure(int error) {
  return os_error({error, std::generic_category()});
}

// A temporary file that is removed unless it was renamed into place, however its writer ends
// (an error, or an exception such as running out of memory).
class TemporaryFile {
 public:
  TemporaryFile(const FileDescriptor& folder, std::string name, FileDescriptor file)
      : folder_(folder), name_(std::move(name)), file_(std::move(file)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!renamed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }

  const FileDescriptor& file() const { return file_; }
  int close() { return file_.close(); }
  // Renames the file over `name` of its folder; errno tells why it failed.
  bool rename_to(const std::string& name) {
    renamed_ = ::renameat(folder_.get(), name_.c_str(), folder_.get(), name.c_str()) == 0;
    return renamed_;
  }

 private:
  const FileDescriptor& folder_;
  std::string name_;
  FileDescriptor file_;
  bool renamed_ = false;
};

// Flushing a large file to stable storage may take seconds: a wait like the reads and writes.
std::expected<void, OsError> flush_to_disk(const FileDescriptor& file) {
  int failure = 0;
  {
    BlockingWait waiting;
    if (::fsync(file.get()) != 0) failure = errno;
  }
  if (failure != 0) return std::unexpected(system_failure(failure));
  return {};
}

// Writes `name` in the open `folder`: a new temporary file there is written, flushed to stable
// storage and renamed over `name`, all relative to the folder's descriptor.
std::expected<void, OsError> write_in_folder(const FileDescriptor& folder, const std::string& name,
                                             const WriteContent& write) {
  std::optional<TemporaryFile> temporary;
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporary_name();
    auto opened = open_file_at(folder, temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      temporary.emplace(folder, std::move(temp), std::move(*opened));
      break;
    }
    if (opened.error() != std::errc::file_exists || attempt == 100)
      return std::unexpected(os_error(opened.error()));
  }
  if (auto written = write(temporary->file()); !written) return written;
  if (auto flushed = flush_to_disk(temporary->file()); !flushed) return flushed;
  if (temporary->close() != 0) return std::unexpected(last_os_error());
  if (!temporary->rename_to(name)) {
    OsError failed = last_os_error();
    failed.message = "failed to persist temporary file: " + failed.message;
    return std::unexpected(std::move(failed));
  }
  return {};
}

// Writes bytes held in memory, block by block as a copy from a file is written.
WriteContent writing(std::string_view bytes) {
  return [bytes](const FileDescriptor& file) {
    return read_memory_blocks(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        [&](std::span<const std::uint8_t> block) { return write_all(file.get(), as_text(block)); });
  };
}

OsError larger_than(const std::filesystem::path& path, std::uint64_t most_bytes) {
  return {.message = fmt::format("{} is larger than {}", text::escape_controls(path.native()),
                                 byte_size_text(most_bytes))};
}

// The size the open file states, which must be no folder and state at most `most_bytes`. Only a
// first guess: a file in /proc states 0 and has content, and any file may grow while it is read.
std::expected<std::size_t, OsError> stated_size(const FileDescriptor& file, const std::filesystem::path& path,
                                                std::uint64_t most_bytes) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_failure(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_failure(EISDIR));
  if (static_cast<std::uint64_t>(info.st_size) > most_bytes)
    return std::unexpected(larger_than(path, most_bytes));
  return static_cast<std::size_t>(info.st_size);
}

// Reads from the file's position into `buffer` until it is full or the file ends; the bytes read.
std::expected<std::size_t, OsError> read_some(const FileDescriptor& file, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + done, buffer.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Runs `block` (which takes one block and says whether more follow) until the content ends. A
// content of more than one block is a wait on the disk: from the second block on the thread is in
// a blocking wait (the bindings let other Python threads run meanwhile), and before each block it
// asks the interrupt check, so that a long read or copy stops soon after Ctrl-C.
template <class Block>
std::expected<void, OsError> in_blocks(Block&& block) {
  auto more = block();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return {};
  BlockingWait waiting;
  for (;;) {
    if (interrupt_requested()) return std::unexpected(OsError{.message = std::string(kInterruptedMessage)});
    more = block();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

// Bytes or std::string: one byte per element. Read to the file's end, however far that is from
// the size it states, and refused as soon as it passes `most_bytes`. Room is made for the stated
// size (within the bound) and grows as the content goes on.
template <class Buffer>
std::expected<Buffer, OsError> read_checked(const FileDescriptor& file, const std::filesystem::path& path,
                                            std::uint64_t most_bytes) {
  auto stated = stated_size(file, path, most_bytes);
  if (!stated) return std::unexpected(std::move(stated.error()));
  Buffer bytes;
  std::size_t done = 0;
  auto read_block = [&]() -> std::expected<bool, OsError> {
    auto* room = reinterpret_cast<std::uint8_t*>(bytes.data());
    if (done < bytes.size()) {
      const std::size_t wanted = std::min(bytes.size() - done, kFileBlockBytes);
      auto got = read_some(file, std::span(room + done, wanted));
      if (!got) return std::unexpected(std::move(got.error()));
      done += *got;
      if (*got < wanted) return false;
      if (done < bytes.size()) return true;
    }
    // Full: a small read tells the end from more content, before any more room is made.
    std::uint8_t probe[4096];
    const std::uint64_t room_left = most_bytes - done;  // one byte more shows the bound passed
    auto got = read_some(file, std::span(probe, room_left < sizeof probe ? room_left + 1 : sizeof probe));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return false;
    if (done + *got > most_bytes) return std::unexpected(larger_than(path, most_bytes));
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(most_bytes, 2 * (done + *got))));
    std::copy_n(probe, *got, reinterpret_cast<std::uint8_t*>(bytes.data()) + done);
    done += *got;
    return true;
  };
  try {
    bytes.resize(*stated);
    if (auto read = in_blocks(read_block); !read) return std::unexpected(std::move(read.error()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        OsError{.message = not_enough_memory_while("reading " + text::escape_controls(path.native()))});
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::expected<FileDescriptor, OsError> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, holding the
  // caller's cache locks all the while.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(system_failure(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_failure(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_failure(EISDIR));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(
        OsError{.message = text::escape_controls(path.native()) + " is not a regular file"});
  return file;
}

std::string byte_size_text(std::uint64_t bytes) {
  for (const auto& [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
    if (bytes != 0 && bytes % (std::uint64_t{1} << shift) == 0)
      return fmt::format("{} {}", bytes >> shift, unit);
  }
  return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

std::expected<Bytes, OsError> read_file(const std::filesystem::path& path, std::uint64_t most_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_checked<Bytes>(*file, path, most_bytes);
}

std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path,
                                                   std::uint64_t most_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_checked<std::string>(*file, path, most_bytes);
}

std::expected<void, OsError> read_file_blocks(const FileDescriptor& file, const std::filesystem::path& path,
                                              std::uint64_t most_bytes, const EachBlock& each) {
  auto stated = stated_size(file, path, most_bytes);
  if (!stated) return std::unexpected(std::move(stated.error()));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(last_os_error());
  // A block's room whatever the stated size: a file that states 0 may hold more.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFileBlockBytes);
  std::uint64_t done = 0;
  return in_blocks([&]() -> std::expected<bool, OsError> {
    auto got = read_some(file, std::span(buffer.get(), kFileBlockBytes));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return false;
    done += *got;
    if (done > most_bytes) return std::unexpected(larger_than(path, most_bytes));
    if (auto taken = each(std::span(buffer.get(), *got)); !taken)
      return std::unexpected(std::move(taken.error()));
    return *got == kFileBlockBytes;
  });
}

std::expected<void, OsError> read_memory_blocks(std::span<const std::uint8_t> bytes, const EachBlock& each) {
  if (bytes.empty()) return {};
  return in_blocks([&]() -> std::expected<bool, OsError> {
    const std::span<const std::uint8_t> block = bytes.first(std::min(bytes.size(), kFileBlockBytes));
    bytes = bytes.subspan(block.size());
    if (auto taken = each(block); !taken) return std::unexpected(std::move(taken.error()));
    return !bytes.empty();
  });
}

std::expected<void, OsError> write_atomically(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) {
  return write_atomically(path, as_text(bytes));
}

std::expected<void, OsError> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(OsError{.message = "Missing artifact directory"});
  auto opened = make_folders_below(folder, {});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return write_in_folder(*opened, path.filename().native(), writing(bytes));
}

std::expected<void, OsError> write_atomically_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  return write_atomically_below(root, path, as_text(bytes));
}

std::expected<void, OsError> write_atomically_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    std::string_view bytes) {
  return write_atomically_below(root, path, writing(bytes));
}

std::expected<void, OsError> write_atomically_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    const WriteContent& write) {
  const std::filesystem::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == "." || !relative.has_filename())
    return std::unexpected(
        OsError{.message = fmt::format("{} is not inside {}", text::escape_controls(path.native()),
                                       text::escape_controls(root.native()))});
  auto folder = make_folders_below(root, relative.parent_path());
  if (!folder && folder.error().link)
    folder.error().message = fmt::format("Refusing folder {}: it is a symbolic link",
                                         text::escape_controls(folder.error().link->native()));
  if (!folder) return std::unexpected(std::move(folder.error()));
  return write_in_folder(*folder, relative.filename().native(), write);
}

bool is_temporary_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = kTemporaryTemplate.substr(0, 4);
  if (name.size() != kTemporaryTemplate.size() || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace kestrix
