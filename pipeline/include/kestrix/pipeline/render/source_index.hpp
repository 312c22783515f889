#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// A source text indexed once for the diagnostics drawn from it: where each line starts and ends,
// and how byte offsets and character counts map onto each other. Every look-up then costs a binary
// search and a short decode, so that drawing many reports of one large source stays linear in it.
namespace kestrix::render {

class SourceIndex {
 public:
  // Refers to `source`, which must outlive the index.
  explicit SourceIndex(std::string_view source);

  std::string_view source() const noexcept { return source_; }

  // Lines end at "\n" or "\r\n"; a final line feed opens no line, and an empty source has one line.
  std::size_t line_count() const noexcept { return line_starts_.size(); }
  // The line holding the byte offset; an offset past the source lies on the last line.
  std::size_t line_of(std::size_t byte) const;
  std::size_t line_start(std::size_t line) const { return line_starts_[line]; }
  // The byte offset of the line's terminator, or the source's size.
  std::size_t line_end(std::size_t line) const { return line_ends_[line]; }

  // The characters that end at or before the byte offset, counted as the parser counts them (each
  // byte that starts no valid UTF-8 sequence is one character).
  std::size_t characters_before(std::size_t byte) const;
  // The byte offset where the character numbered `characters` (from 0) starts; counts past the end
  // give the source's size.
  std::size_t byte_of_character(std::size_t characters) const;

 private:
  std::string_view source_;
  std::vector<std::size_t> line_starts_;
  std::vector<std::size_t> line_ends_;
  std::vector<std::size_t> checkpoints_;  // the byte offset of every kCheckpointStride-th character
};

// The step over one character at the front of `bytes`, as the parser counts characters.
std::size_t character_length(std::string_view bytes);

}  // namespace kestrix::render
