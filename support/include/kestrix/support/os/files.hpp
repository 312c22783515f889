#pragma once

// Reading and writing whole files: a reader that takes nothing but a regular file, reads it to its
// end and never more than its caller's bound, and atomic replacement. Every file the program reads
// or writes through a path (cache files, pipeline files) goes through here.
//
// The functions that can fail do so with an OsError: its `code` is the operating system's error,
// with the system's text as its message unless the function says otherwise, or none when the layer
// itself refuses (a file that is no regular file, is larger than its bound or finds no memory, an
// interrupted wait, a path with no folder or outside its root). A caller's callback fails with an
// OsError of its own, handed back as it is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kestrix/support/bytes.hpp"
#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

// Opens a file for reading without ever blocking, and only when it is a regular file: a FIFO,
// device or socket is refused with "{path} is not a regular file" (a folder with the system's
// "Is a directory"). Links are followed. Other failures are the operating system's error text.
std::expected<FileDescriptor, OsError> open_regular_file(const std::filesystem::path& path);

// A count of bytes as a bound is written: in the largest unit that divides it ("16 MiB", "2 GiB",
// "1536 KiB"), else "{n} bytes".
std::string byte_size_text(std::uint64_t bytes);

// Every reader below takes `most_bytes`, the most a file of its kind may hold, and reads from the
// file's start to its end, however far that is from the size the file states (a file in /proc
// states 0; a file may grow while it is read). A file that states more than its bound is refused
// before anything is read, and one that passes its bound while it is read is refused then, with
// the same message: "{path} is larger than {byte_size_text(most_bytes)}". Room is never made
// for more than the bound.
//
// A content of more than one block (kFileBlockBytes) is a wait on the disk: from its second
// block on the thread is in a BlockingWait (kestrix/support/interrupt.hpp), and before each block
// it asks the interrupt check, ending with kInterruptedMessage when that says yes.

// The whole content; "not enough memory while reading {path}" when there is no room for it.
std::expected<Bytes, OsError> read_file(const std::filesystem::path& path, std::uint64_t most_bytes);

// read_file's whole content as a text (bytes, not checked for UTF-8), failing as read_file does.
std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path,
                                                   std::uint64_t most_bytes);

// The size of the blocks read_file_blocks and read_memory_blocks hand over.
inline constexpr std::size_t kFileBlockBytes = std::size_t{1} << 20;

// Takes one block of a file's content; its error ends the read.
using EachBlock = std::function<std::expected<void, OsError>(std::span<const std::uint8_t>)>;

// The content of the open `file` (named `path` in messages), from its start, handed to `each` in
// consecutive blocks of at most kFileBlockBytes, one buffer reused for all: a file is hashed or
// copied without ever being held whole. Reading moves the descriptor's position. No block that
// passes the bound is handed over.
std::expected<void, OsError> read_file_blocks(const FileDescriptor& file, const std::filesystem::path& path,
                                              std::uint64_t most_bytes, const EachBlock& each);

// `bytes` handed to `each` in consecutive blocks of at most kFileBlockBytes (none when empty), as
// read_file_blocks hands over a file: a large content held in memory (a download) is hashed or
// written as a wait that answers an interrupt.
std::expected<void, OsError> read_memory_blocks(std::span<const std::uint8_t> bytes, const EachBlock& each);

// Replaces the file's whole content: a temporary ".tmp" file in the destination folder is
// written (in blocks, as read_memory_blocks hands them over), flushed to stable storage (a blocking
// wait) and renamed over the destination, so readers see either the old or the complete new file.
// On failure, an interrupt included, the destination is untouched and the temporary file is
// removed. A rename that fails is "failed to persist temporary file: {the system's text}".
std::expected<void, OsError> write_atomically(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes);
std::expected<void, OsError> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// write_atomically for a file below `root` (a cache root): every folder from the root down to
// the file's is made when missing and opened relative to its parent without following a link, and
// the file is written and renamed relative to its folder's descriptor, so a folder swapped for a
// link by someone who can write below the root is refused ("Refusing folder {path}: it is a
// symbolic link", the error's `link` naming it), never written through. The root itself may be a
// link (the user's choice).
std::expected<void, OsError> write_atomically_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);
std::expected<void, OsError> write_atomically_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    std::string_view bytes);

// Writes the whole content into the open temporary file; its error ends the write.
using WriteContent = std::function<std::expected<void, OsError>(const FileDescriptor& file)>;

// write_atomically_below with a content that `write` produces, for one that is not held whole in
// memory (a copy made block by block). When `write` fails, nothing is renamed, the temporary
// file is removed and its error is returned.
std::expected<void, OsError> write_atomically_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    const WriteContent& write);

// Whether `name` is one of write_atomically's temporary files (".tmp" and six letters or digits),
// which an interrupted write leaves behind.
bool is_temporary_file_name(std::string_view name);

}  // namespace kestrix
