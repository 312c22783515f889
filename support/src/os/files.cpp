#include "kestrix/support/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kestrix/support/os/error_text.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix {
namespace {

// mkostemp replaces the six X by letters and digits.
constexpr std::string_view kTemporaryTemplate = ".tmpXXXXXX";

FileError system_failure(int error) {
  return {std::error_code(error, std::generic_category()), error_message(error)};
}

std::expected<FileDescriptor, FileError> open_checked(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, holding the
  // caller's cache locks all the while.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(system_failure(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_failure(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_failure(EISDIR));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(FileError{{}, text::escape_controls(path.native()) + " is not a regular file"});
  return file;
}

// Bytes or std::string: one byte per element.
template <class Buffer>
std::expected<Buffer, FileError> read_checked(const FileDescriptor& file) {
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
std::expected<Value, std::string> with_message(std::expected<Value, FileError> result) {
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

std::expected<std::string, FileError> read_text_file(const std::filesystem::path& path) {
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
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  std::string temp_name = (folder / kTemporaryTemplate).native();
  int raw = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (raw < 0) return std::unexpected(error_message(errno));
  FileDescriptor fd(raw);
  auto fail = [&](int saved) -> std::unexpected<std::string> {
    ::unlink(temp_name.c_str());
    return std::unexpected(error_message(saved));
  };
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp_name.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp_name.c_str());
    return std::unexpected("failed to persist temporary file: " + error_message(saved));
  }
  return {};
}

bool is_temporary_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = kTemporaryTemplate.substr(0, 4);
  if (name.size() != kTemporaryTemplate.size() || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace kestrix
