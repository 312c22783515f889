/*
 * Maps between byte offsets, lines and character counts of one source text. The constructor scans
 * the text to record where lines start and end and the byte offset of every 64th character; the
 * look-ups search these tables and decode only from the nearest checkpoint before the target.
 */
#include "kestrix/pipeline/render/source_index.hpp"

#include <algorithm>

#include "kestrix/support/utf8.hpp"

namespace kestrix::render {
namespace {

// Characters between two checkpoints: a look-up decodes at most this many.
constexpr std::size_t kCheckpointStride = 64;

}  // namespace

// An invalid byte counts as one character, so scans move on past it.
std::size_t character_length(std::string_view bytes) {
  const utf8::Decoded decoded = utf8::decode_next(bytes);
  return decoded.valid ? decoded.length : 1;
}

SourceIndex::SourceIndex(std::string_view source) : source_(source) {
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = std::min(source.find('\n', start), source.size());
    std::size_t end = feed;
    // The carriage return of a CRLF is left out of the line; one at the very end of the source
    // stays.
    if (end > start && end < source.size() && source[end - 1] == '\r') --end;
    line_starts_.push_back(start);
    line_ends_.push_back(end);
    if (feed == source.size() || feed + 1 == source.size()) break;  // a final line feed opens no line
    start = feed + 1;
  }
  std::size_t characters = 0;
  for (std::size_t byte = 0; byte < source.size(); byte += character_length(source.substr(byte))) {
    if (characters++ % kCheckpointStride == 0) checkpoints_.push_back(byte);
  }
  // Empty source still gets a checkpoint, as the look-ups need one to start from.
  if (checkpoints_.empty()) checkpoints_.push_back(0);
}

std::size_t SourceIndex::line_of(std::size_t byte) const {
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), byte);
  return static_cast<std::size_t>(after - line_starts_.begin()) - 1;
}

std::size_t SourceIndex::characters_before(std::size_t byte) const {
  const auto after = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), byte);
  const auto checkpoint = static_cast<std::size_t>(after - checkpoints_.begin()) - 1;
  std::size_t characters = checkpoint * kCheckpointStride;
  for (std::size_t at = checkpoints_[checkpoint]; at < source_.size(); ++characters) {
    at += character_length(source_.substr(at));
    if (at > byte) break;  // an offset inside a character counts as its start
  }
  return characters;
}

std::size_t SourceIndex::byte_of_character(std::size_t characters) const {
  // A count past the end starts at the last checkpoint and yields the source's size.
  const std::size_t checkpoint = std::min(characters / kCheckpointStride, checkpoints_.size() - 1);
  std::size_t byte = checkpoints_[checkpoint];
  for (std::size_t i = checkpoint * kCheckpointStride; i < characters && byte < source_.size(); ++i)
    byte += character_length(source_.substr(byte));
  return byte;
}

}  // namespace kestrix::render
