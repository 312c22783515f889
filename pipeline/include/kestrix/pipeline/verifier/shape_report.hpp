#pragma once

// What the static shape evaluation reports: one row for every evaluated action step, the stream type
// right after every evaluated step, and the variables each branch leaves changed, each under the
// step's location.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/core_types/value_desc.hpp"

namespace kestrix {

// The static type of the stream payload: none when nothing has reached a step, which differs from
// Unknown (something about which nothing is known).
using StreamType = std::optional<PayloadType>;

using LocationId = std::uint32_t;

// A location of more segments than this is written shortened (LocationTree::text). Every level of
// nesting adds three ("step 2/else 2/flow 1"), so only blocks nested more than 20 deep have one: a
// generated pipeline, never a written one.
inline constexpr std::size_t kWholeLocationSegments = 64;
// A shortened location keeps this many segments at its start and at its end, "…" between.
inline constexpr std::size_t kShortenedLocationHead = 5;
inline constexpr std::size_t kShortenedLocationTail = 4;

// Locations such as "Flow 1/step 4/then 1/flow 1/step 2", kept as a tree of their segments. Each
// location extends the one of its enclosing element, so storing every location as a whole text would
// make a pipeline nested n levels deep hold texts of quadratic total length; and so would writing
// each one out whole, which is why a deep one is written shortened. A segment's text is kept once
// however many locations have it ("flow 1" is in every nested block).
class LocationTree {
 public:
  LocationTree() = default;
  LocationTree(LocationTree&&) = default;
  LocationTree& operator=(LocationTree&&) = default;
  LocationTree(const LocationTree&) = delete;  // the views of segment_ids_ point into its own texts
  LocationTree& operator=(const LocationTree&) = delete;

  // A location of the top level ("Flow 2") or one segment below another ("step 3", "each $frame",
  // "flow 1", "then 1"). Asking again for the same location gives the same id.
  LocationId top(std::string_view segment);
  LocationId child(LocationId parent, std::string_view segment);
  // The same for the segment "<word> <number>" ("Flow 2", "step 3", "else 2").
  LocationId top(std::string_view word, std::size_t number);
  LocationId child(LocationId parent, std::string_view word, std::size_t number);
  // The location of a whole text, made segment by segment ("/" between segments).
  LocationId at(std::string_view text);
  // The id of a location met before, or nothing.
  std::optional<LocationId> find(std::string_view text) const;

  // The location's segments joined by "/"; one of more than kWholeLocationSegments segments as its
  // first kShortenedLocationHead and last kShortenedLocationTail segments with "…" between
  // ("Flow 1/step 2/else 2/flow 1/step 1/…/step 1/then 1/flow 1/step 1"), a text that find() does
  // not know. Either way it takes time for the segments it shows, not for the location's depth.
  std::string text(LocationId id) const;
  // Whether text() writes the location shortened.
  bool shortened(LocationId id) const noexcept { return nodes_[id].segments > kWholeLocationSegments; }
  std::size_t size() const noexcept { return nodes_.size(); }

 private:
  using SegmentId = std::uint32_t;
  static constexpr LocationId kNoParent = UINT32_MAX;
  struct Node {
    LocationId parent;
    std::uint32_t segments;  // this one and those above it
    // The location this one begins with that has kShortenedLocationHead segments (itself while it
    // has no more), so that a shortened text finds its start without walking the whole way up.
    LocationId head;
    SegmentId segment;
  };
  static std::uint64_t key(LocationId parent, SegmentId segment) noexcept {
    return std::uint64_t{parent} << 32 | segment;
  }
  LocationId node(LocationId parent, std::string_view segment);
  // The id of a segment text, made when the text is new.
  SegmentId intern(std::string_view segment);
  // The id of a segment text met before, or nothing.
  std::optional<SegmentId> find_segment(std::string_view segment) const;
  // The last `count` segments up to `id`, joined by "/".
  std::string joined(LocationId id, std::size_t count) const;

  std::vector<Node> nodes_;
  std::deque<std::string> segment_texts_;  // a deque, so that the views below stay valid
  std::unordered_map<std::string_view, SegmentId> segment_ids_;
  std::unordered_map<std::uint64_t, LocationId> ids_;  // by key(parent, segment)
};

using DescId = std::uint32_t;

// The value descriptions of a report's rows, each distinct one kept once: every flow that reads one
// type nested n deep hands its actions that type, and a copy in every row would make the report hold
// rows times n records. Walking such a type again for every call would take rows times n steps too, so
// a type is described once however many calls read it: a Composite type is found again by the identity
// of its component list, which every copy of it shares. The type a description stands for is made once
// as well.
class DescTable {
 public:
  // The id of the description equal to this one, which is kept when it is new.
  DescId add(ValueDesc desc);
  // The same, looking first at the description of `likely` (an action's input, which many actions hand
  // back unchanged): when they are equal, one walk of both finds it.
  DescId add(ValueDesc desc, DescId likely);
  // The id of type_to_desc of the type.
  DescId describe(const PayloadType& type);
  const ValueDesc& operator[](DescId id) const noexcept { return entries_[id].desc; }
  // desc_to_type of the description. Made on first use; when it equals the type the description was
  // made from, it is that type (sharing its lists).
  const PayloadType& type(DescId id);
  // A new descriptor of the description for an action's shapecheck to take over: a copy from an image
  // laid out on first use (DescriptorImage), each list in pooled storage of its own.
  Descriptor descriptor(DescId id);
  std::size_t size() const noexcept { return entries_.size(); }
  // How many Composite types were turned into descriptions (type_to_desc), for tests: one for each
  // distinct list, however many calls read it.
  std::size_t composites_described() const noexcept { return composites_described_; }

 private:
  struct Entry {
    ValueDesc desc;
    std::optional<PayloadType> source;     // the type it was made from, when it was
    std::optional<PayloadType> type;       // desc_to_type of it, once asked for
    std::optional<DescriptorImage> image;  // once handed to an action
  };
  // The id of an equal description kept before, or nothing.
  std::optional<DescId> find(const ffi::ValueTypeDesc& desc, std::size_t hash) const;
  DescId keep(ValueDesc desc, std::size_t hash, std::optional<PayloadType> source);

  std::vector<Entry> entries_;
  std::unordered_multimap<std::size_t, DescId> ids_;  // by desc_hash
  // The Composite types described, by the identity of their list. Each list stays alive as long as
  // the table does (an entry's source, or in `described_`), so no other list takes its address.
  std::unordered_map<const void*, DescId> by_list_;
  std::vector<PayloadType> described_;
  std::size_t composites_described_ = 0;
};

enum class ShapeStatus { Ready, Deferred, Invalid };

// "Ready", "Deferred", "Invalid".
std::string_view shape_status_text(ShapeStatus status) noexcept;

// One evaluated action step.
struct ShapeReportRow {
  LocationId location;
  std::string action;  // the name exactly as written in the call
  // "Shape contract satisfied" when Ready; the reasons joined by "; " when Deferred; the action's
  // message when Invalid.
  std::string detail;
  DescId input;   // what the action was handed
  DescId output;  // the contract it answered with; unconstrained when Invalid
  ShapeStatus status;
};

// What an if or a route leaves changed in the variables after it: each name once, with its type after
// the step (the join of its arms' types), or none when the step takes it out of sight (some arm has no
// such variable).
using VariableChanges = std::vector<std::pair<std::string, StreamType>>;

class ShapeReport {
 public:
  std::vector<ShapeReportRow> rows;
  LocationTree locations;
  DescTable descs;  // the rows' inputs and outputs

  std::string location_text(const ShapeReportRow& row) const { return locations.text(row.location); }
  // Whether any row's location is written shortened.
  bool has_shortened_location() const;

  // The stream type after the step at a location; an entry of the same location is replaced. Each
  // distinct type is kept once, however many steps it follows.
  void set_stream_type(LocationId step, const StreamType& type);
  // The entry of a location: null when the location has none, else the stream type (possibly none).
  const StreamType* stream_type(LocationId step) const;
  const StreamType* stream_type(std::string_view location) const;
  // The locations that have an entry, in the order their entries were first made.
  const std::vector<LocationId>& stream_type_locations() const noexcept { return stream_type_order_; }

  // The variables the branch step at a location changed; a branch that changed none keeps no entry.
  void set_branch_changes(LocationId step, VariableChanges changes);
  // Those changes, or null when there are none.
  const VariableChanges* branch_changes(LocationId step) const;

 private:
  // The index in kept_types_ of an equal type, which is kept when it is new.
  std::size_t keep(const StreamType& type);

  std::deque<StreamType> kept_types_;  // a deque, so that the entries handed out stay put
  // Indices in kept_types_ by payload_type_hash (0 for none); unequal types may share a hash.
  std::unordered_map<std::size_t, std::vector<std::size_t>> kept_by_hash_;
  std::unordered_map<LocationId, std::size_t> stream_types_;  // an index in kept_types_
  std::vector<LocationId> stream_type_order_;
  std::unordered_map<LocationId, VariableChanges> branch_changes_;
};

// True when any row is Invalid.
bool report_has_invalid(const ShapeReport& report);

}  // namespace kestrix
