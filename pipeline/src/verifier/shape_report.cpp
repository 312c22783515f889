#include "kestrix/pipeline/verifier/shape_report.hpp"

#include <algorithm>
#include <functional>

namespace kestrix {

std::size_t LocationTree::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::string>{}(key.segment) * 31 + key.parent;
}

LocationId LocationTree::node(LocationId parent, std::string segment) {
  Key key{parent, std::move(segment)};
  if (auto found = ids_.find(key); found != ids_.end()) return found->second;
  const auto id = static_cast<LocationId>(nodes_.size());
  const std::uint32_t segments = parent == kNoParent ? 1 : nodes_[parent].segments + 1;
  const LocationId head = segments <= kShortenedLocationHead ? id : nodes_[parent].head;
  nodes_.push_back(Node{parent, segments, head, key.segment});
  ids_.emplace(std::move(key), id);
  return id;
}

LocationId LocationTree::top(std::string segment) {
  return node(kNoParent, std::move(segment));
}

LocationId LocationTree::child(LocationId parent, std::string segment) {
  return node(parent, std::move(segment));
}

LocationId LocationTree::at(std::string_view text) {
  LocationId current = kNoParent;
  for (;;) {
    const std::size_t slash = text.find('/');
    current = node(current, std::string(text.substr(0, slash)));
    if (slash == std::string_view::npos) return current;
    text.remove_prefix(slash + 1);
  }
}

std::optional<LocationId> LocationTree::find(std::string_view text) const {
  LocationId current = kNoParent;
  for (;;) {
    const std::size_t slash = text.find('/');
    auto found = ids_.find(Key{current, std::string(text.substr(0, slash))});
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
    segments.push_back(&nodes_[current].segment);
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

void ShapeReport::set_stream_type(LocationId step, const StreamType& type) {
  auto [entry, added] = stream_types_.insert_or_assign(step, type);
  if (added) stream_type_order_.push_back(step);
}

const StreamType* ShapeReport::stream_type(LocationId step) const {
  auto found = stream_types_.find(step);
  return found == stream_types_.end() ? nullptr : &found->second;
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
