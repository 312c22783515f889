#include "kestrix/support/os/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "error_number.hpp"
#include "folder_calls.hpp"
#include "kestrix/support/os/folder_walk.hpp"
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

// Writes `name` in the open `folder`: a new temporary file there is written, flushed to stable
// storage and renamed over `name`, all relative to the folder's descriptor.
std::expected<void, std::string> write_in_folder(const FileDescriptor& folder, const std::string& name,
                                                 std::string_view bytes) {
  std::string temp;
  FileDescriptor file;
  for (int attempt = 0;; ++attempt) {
    temp = temporary_name();
    auto opened = open_file_at(folder, temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      file = std::move(*opened);
      break;
    }
    if (opened.error() != std::errc::file_exists || attempt == 100)
      return std::unexpected(opened.error().message());
  }
  auto fail = [&](int saved) -> std::unexpected<std::string> {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected(error_message(saved));
  };
  if (auto written = write_all(file.get(), bytes); !written) return fail(written.error().code.value());
  if (::fsync(file.get()) != 0) return fail(errno);
  if (file.close() != 0) return fail(errno);
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected("failed to persist temporary file: " + error_message(saved));
  }
  return {};
}

OsError system_failure(int error) {
  return os_error({error, std::generic_category()});
}

std::expected<FileDescriptor, OsError> open_checked(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, holding the
  // caller's cache locks all the while.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(system_failure(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_failure(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_failure(EISDIR));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(
        OsError{{}, text::escape_controls(path.native()) + " is not a regular file", std::nullopt});
  return file;
}

// Bytes or std::string: one byte per element.
template <class Buffer>
std::expected<Buffer, OsError> read_checked(const FileDescriptor& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_failure(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_failure(EISDIR));
  // At most the size the file has now: a file that keeps growing is not followed.
  const auto size = static_cast<std::size_t>(info.st_size);
  Buffer bytes;
  bytes.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(file.get(), bytes.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno));
    }
    if (got == 0) break;  // it shrank meanwhile
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

template <class Value>
std::expected<Value, std::string> with_message(std::expected<Value, OsError> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

}  // namespace

std::expected<FileDescriptor, std::string> open_regular_file(const std::filesystem::path& path) {
  return with_message(open_checked(path));
}

std::expected<Bytes, std::string> read_open_file(const FileDescriptor& file) {
  return with_message(read_checked<Bytes>(file));
}

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_open_file(*file);
}

std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path) {
  auto file = open_checked(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_checked<std::string>(*file);
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  return write_atomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected("Missing artifact directory");
  auto opened = make_folders_below(folder, {});
  if (!opened) return std::unexpected(std::move(opened.error().message));
  return write_in_folder(*opened, path.filename().native(), bytes);
}

std::expected<void, std::string> write_atomically_below(const std::filesystem::path& root,
                                                        const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> bytes) {
  return write_atomically_below(root, path,
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> write_atomically_below(const std::filesystem::path& root,
                                                        const std::filesystem::path& path,
                                                        std::string_view bytes) {
  const std::filesystem::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == "." || !relative.has_filename())
    return std::unexpected(fmt::format("{} is not inside {}", text::escape_controls(path.native()),
                                       text::escape_controls(root.native())));
  auto folder = make_folders_below(root, relative.parent_path());
  if (!folder && folder.error().link)
    return std::unexpected(fmt::format("Refusing folder {}: it is a symbolic link",
                                       text::escape_controls(folder.error().link->native())));
  if (!folder) return std::unexpected(std::move(folder.error().message));
  return write_in_folder(*folder, relative.filename().native(), bytes);
}

bool is_temporary_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = kTemporaryTemplate.substr(0, 4);
  if (name.size() != kTemporaryTemplate.size() || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace kestrix
