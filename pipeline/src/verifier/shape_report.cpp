/*
 * Interns what the shape evaluation records, so that equal items share one small index.
 * LocationTree turns paths such as "Flow 1/step 2" into ids by walking (parent, segment) pairs,
 * and can spell an id back out as text. DescTable gives equal value descriptions one id and builds
 * the matching PayloadType and Descriptor on first request. ShapeReport pools stream types and
 * keys them, with the variable changes of branches, by LocationId, so a lookup by text first has
 * to find its id in the tree.
 */
#include "kestrix/pipeline/verifier/shape_report.hpp"

#include <algorithm>

namespace kestrix {
namespace {

// The single space matters: lookups by text, such as "Flow 1/step 2", match only if the segment
// was interned in this exact form.
std::string numbered_segment(std::string_view word, std::size_t number) {
  std::string segment(word);
  segment += ' ';
  segment += std::to_string(number);
  return segment;
}

}  // namespace

LocationId LocationTree::node(LocationId parent, std::string_view segment) {
  const SegmentId segment_id = intern(segment);
  // The candidate id is the index the new node will take, so nodes_ must grow by exactly one
  // whenever an entry is added.
  const auto [entry, added] =
      ids_.try_emplace(key(parent, segment_id), static_cast<LocationId>(nodes_.size()));
  if (!added) return entry->second;
  const LocationId id = entry->second;
  const std::uint32_t segments = parent == kNoParent ? 1 : nodes_[parent].segments + 1;
  // Down to depth kShortenedLocationHead a node is its own head; deeper ones inherit the parent's.
  // Thus text() reaches the end of the leading part without climbing the whole path.
  const LocationId head = segments <= kShortenedLocationHead ? id : nodes_[parent].head;
  nodes_.push_back(Node{parent, segments, head, segment_id});
  return id;
}

// Ids are indexes into segment_texts_, so the id is taken before the text is appended.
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

// Creates whatever part of the path is absent, unlike find(). Without a slash the whole text is
// one segment, and empty text makes a single empty segment.
LocationId LocationTree::at(std::string_view text) {
  LocationId current = kNoParent;
  for (;;) {
    const std::size_t slash = text.find('/');
    current = node(current, text.substr(0, slash));
    if (slash == std::string_view::npos) return current;
    text.remove_prefix(slash + 1);
  }
}

// Adds nothing to the tree: a segment text that was never interned, or one not seen under this
// parent, ends the search with no result.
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

// Climbs from `id` towards the root, gathering at most `count` segments innermost first, then
// writes them in reverse. For a/b/c with a count of 2 it collects c and b and returns "b/c".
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

// If the head were 2 segments and the tail 1, a shortened a/b/c/d would read a/b/…/d.
std::string LocationTree::text(LocationId id) const {
  if (!shortened(id)) return joined(id, nodes_[id].segments);
  return joined(nodes_[id].head, kShortenedLocationHead) + "/…/" + joined(id, kShortenedLocationTail);
}

// Different descriptions may share a hash, so the candidates are compared in full before an id is
// reused.
std::optional<DescId> DescTable::find(const ffi::ValueTypeDesc& desc, std::size_t hash) const {
  const auto [first, last] = ids_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (desc_equal(entries_[it->second].desc, desc)) return it->second;
  }
  return std::nullopt;
}

// Appends without looking for an equal entry; callers must have tried find() with the same hash
// first, or equal descriptions would get two ids.
DescId DescTable::keep(ValueDesc desc, std::size_t hash, std::optional<PayloadType> source) {
  const auto id = static_cast<DescId>(entries_.size());
  entries_.push_back(Entry{std::move(desc), std::move(source), std::nullopt, std::nullopt});
  ids_.emplace(hash, id);
  return id;
}

DescId DescTable::add(ValueDesc desc) {
  const std::size_t hash = desc_hash(desc);
  if (const auto found = find(desc, hash)) return *found;
  return keep(std::move(desc), hash, std::nullopt);
}

// A right guess in `likely`, which must be an existing id, saves hashing the description.
DescId DescTable::add(ValueDesc desc, DescId likely) {
  if (desc_equal(entries_[likely].desc, desc)) return likely;
  return add(std::move(desc));
}

// A composite with components is remembered by the identity of its list, so describing the same
// list again skips the conversion and the hash. Since that key is an address, each path that adds
// one also stores the type, in the entry's source or in described_; a key whose list had gone
// could match an unrelated later list.
DescId DescTable::describe(const PayloadType& type) {
  if (type.variant != PayloadType::Variant::CompositeOf || type.components.empty()) {
    return add(type_to_desc(type));  // in time for the type's own shape
  }
  const void* list = type.components.identity();
  if (const auto found = by_list_.find(list); found != by_list_.end()) return found->second;
  ++composites_described_;
  ValueDesc desc = type_to_desc(type);
  const std::size_t hash = desc_hash(desc);
  DescId id;
  if (const auto found = find(desc, hash)) {
    id = *found;
    // The entry already has its source, or its type was built and a new source would no longer
    // affect it, so this type is stored aside.
    if (entries_[id].source || entries_[id].type) {
      described_.push_back(type);
    } else {
      entries_[id].source = type;
    }
  } else {
    id = keep(std::move(desc), hash, type);
  }
  by_list_.emplace(list, id);
  return id;
}

const PayloadType& DescTable::type(DescId id) {
  Entry& entry = entries_[id];
  if (!entry.type) {
    PayloadType type = desc_to_type(entry.desc);
    // The source is preferred only when it equals the type converted back from the description;
    // otherwise the converted type is used.
    entry.type.emplace(entry.source && *entry.source == type ? *entry.source : std::move(type));
  }
  return *entry.type;
}

// The image is built once per entry, and callers get copies of it.
Descriptor DescTable::descriptor(DescId id) {
  Entry& entry = entries_[id];
  if (!entry.image) entry.image.emplace(entry.desc);
  return entry.image->copy();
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

// An absent type goes under hash 0. A present type that happens to hash to 0 shares that bucket,
// and the comparison of the optionals keeps the two apart.
std::size_t ShapeReport::keep(const StreamType& type) {
  // Found by a hash taken in time for the type's own shape; an equal type that shares the kept one's
  // lists compares equal at once.
  std::vector<std::size_t>& same_hash = kept_by_hash_[type ? payload_type_hash(*type) : 0];
  for (const std::size_t kept : same_hash) {
    if (kept_types_[kept] == type) return kept;
  }
  kept_types_.push_back(type);
  same_hash.push_back(kept_types_.size() - 1);
  return kept_types_.size() - 1;
}

void ShapeReport::set_stream_type(LocationId step, const StreamType& type) {
  auto [entry, added] = stream_types_.insert_or_assign(step, keep(type));
  // Recording a step again replaces its type but leaves its place in the order of first recording.
  if (added) stream_type_order_.push_back(step);
}

// Null means nothing was recorded for the step, whereas a pointer to an empty StreamType means it
// was recorded without a type.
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
    // Empty changes also remove an earlier record, so branch_changes() returns null rather than an
    // empty set.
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
