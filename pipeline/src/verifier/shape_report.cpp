#include "kestrix/pipeline/verifier/shape_report.hpp"

#include <algorithm>

namespace kestrix {
namespace {

std::string numbered_segment(std::string_view word, std::size_t number) {
  std::string segment(word);
  segment += ' ';
  segment += std::to_string(number);
  return segment;
}

}  // namespace

LocationId LocationTree::node(LocationId parent, std::string_view segment) {
  const SegmentId segment_id = intern(segment);
  const auto [entry, added] =
      ids_.try_emplace(key(parent, segment_id), static_cast<LocationId>(nodes_.size()));
  if (!added) return entry->second;
  const LocationId id = entry->second;
  const std::uint32_t segments = parent == kNoParent ? 1 : nodes_[parent].segments + 1;
  const LocationId head = segments <= kShortenedLocationHead ? id : nodes_[parent].head;
  nodes_.push_back(Node{parent, segments, head, segment_id});
  return id;
}

LocationTree::SegmentId LocationTree::intern(std::string_view segment) {
  if (const auto known = find_segment(segment)) return *known;
  const auto id = static_cast<SegmentId>(segment_texts_.size());
  segment_ids_.emplace(segment_texts_.emplace_back(segment), id);
  return id;
}

std::optional<LocationTree::SegmentId> LocationTree::find_segment(std::string_view segment) const {
  const auto found = segment_ids_.find(segment);
  if (found == segment_ids_.end()) return std::nullopt;
  return found->second;
}

LocationId LocationTree::top(std::string_view segment) {
  return node(kNoParent, segment);
}

LocationId LocationTree::child(LocationId parent, std::string_view segment) {
  return node(parent, segment);
}

LocationId LocationTree::top(std::string_view word, std::size_t number) {
  return node(kNoParent, numbered_segment(word, number));
}

LocationId LocationTree::child(LocationId parent, std::string_view word, std::size_t number) {
  return node(parent, numbered_segment(word, number));
}

LocationId LocationTree::at(std::string_view text) {
  LocationId current = kNoParent;
  for (;;) {
    const std::size_t slash = text.find('/');
    current = node(current, text.substr(0, slash));
    if (slash == std::string_view::npos) return current;
    text.remove_prefix(slash + 1);
  }
}

std::optional<LocationId> LocationTree::find(std::string_view text) const {
  LocationId current = kNoParent;
  for (;;) {
    const std::size_t slash = text.find('/');
    const auto segment = find_segment(text.substr(0, slash));
    if (!segment) return std::nullopt;
    const auto found = ids_.find(key(current, *segment));
    if (found == ids_.end()) return std::nullopt;
    current = found->second;
    if (slash == std::string_view::npos) return current;
    text.remove_prefix(slash + 1);
  }
}

std::string LocationTree::joined(LocationId id, std::size_t count) const {
  std::vector<const std::string*> segments;
  std::size_t length = 0;
  for (LocationId current = id; current != kNoParent && segments.size() < count;
       current = nodes_[current].parent) {
    segments.push_back(&segment_texts_[nodes_[current].segment]);
    length += segments.back()->size() + 1;
  }
  std::string text;
  text.reserve(length);
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!text.empty()) text += '/';
    text += **it;
  }
  return text;
}

std::string LocationTree::text(LocationId id) const {
  if (!shortened(id)) return joined(id, nodes_[id].segments);
  return joined(nodes_[id].head, kShortenedLocationHead) + "/…/" + joined(id, kShortenedLocationTail);
}

DescId DescTable::add(ValueDesc desc) {
  std::string key = desc_key(desc);
  if (const auto found = ids_.find(key); found != ids_.end()) return found->second;
  const auto id = static_cast<DescId>(descs_.size());
  descs_.push_back(std::move(desc));
  ids_.emplace(std::move(key), id);
  return id;
}

std::string_view shape_status_text(ShapeStatus status) noexcept {
  switch (status) {
    case ShapeStatus::Ready:
      return "Ready";
    case ShapeStatus::Deferred:
      return "Deferred";
    case ShapeStatus::Invalid:
      return "Invalid";
  }
  return "Invalid";
}

std::size_t ShapeReport::keep(const StreamType& type) {
  std::vector<std::size_t>& same_text = kept_by_text_[type ? payload_type_text(*type) : std::string()];
  for (const std::size_t kept : same_text) {
    if (kept_types_[kept] == type) return kept;
  }
  kept_types_.push_back(type);
  same_text.push_back(kept_types_.size() - 1);
  return kept_types_.size() - 1;
}

void ShapeReport::set_stream_type(LocationId step, const StreamType& type) {
  auto [entry, added] = stream_types_.insert_or_assign(step, keep(type));
  if (added) stream_type_order_.push_back(step);
}

const StreamType* ShapeReport::stream_type(LocationId step) const {
  auto found = stream_types_.find(step);
  return found == stream_types_.end() ? nullptr : &kept_types_[found->second];
}

const StreamType* ShapeReport::stream_type(std::string_view location) const {
  const auto id = locations.find(location);
  return id ? stream_type(*id) : nullptr;
}

void ShapeReport::set_branch_changes(LocationId step, VariableChanges changes) {
  if (changes.empty()) {
    branch_changes_.erase(step);
  } else {
    branch_changes_.insert_or_assign(step, std::move(changes));
  }
}

const VariableChanges* ShapeReport::branch_changes(LocationId step) const {
  auto found = branch_changes_.find(step);
  return found == branch_changes_.end() ? nullptr : &found->second;
}

bool ShapeReport::has_shortened_location() const {
  return std::any_of(rows.begin(), rows.end(),
                     [this](const ShapeReportRow& row) { return locations.shortened(row.location); });
}

bool report_has_invalid(const ShapeReport& report) {
  return std::any_of(report.rows.begin(), report.rows.end(),
                     [](const ShapeReportRow& row) { return row.status == ShapeStatus::Invalid; });
}

}  // namespace kestrix
