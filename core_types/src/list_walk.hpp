#pragma once

// Walks of what a module hands back (payloads, descriptions), which nest through lists: each record
// is visited before the records of the list it holds, without recursion. A careless module may write
// one list into two places, and then its value has as many paths as a tree twice its depth; so the
// walks enter each list once, and tell a list held twice from one that holds itself.
//
// `Lists` tells the walks how a record holds its list:
//   using Record = ...;
//   static std::span<const Record> nested(const Record& record) noexcept: the list's records, empty
//       when the record holds none; only asked of a record that its visit passed.
//   static std::uint64_t nested_bytes(const Record& record) noexcept: the bytes of the block the list
//       lies in (its capacity of records, or a box's one); only asked where nested() is not empty.
//   static std::expected<void, std::string> check(const Record& record): the record's own checks,
//       not those of its list's records (check_received).
//   static bool own(const Record& record, OwnedStorage& storage): hands the storage the record owns
//       beside its list to `storage` (a list of no records too), false where a block was met
//       before; only asked of a record that passed its check. May throw std::bad_alloc.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/core_types/received.hpp"
#include "kestrix/support/nesting_bound.hpp"
#include "owned_storage.hpp"

namespace kestrix::detail {

// What the walk does with a list it is about to go into.
enum class Enter { Into, Past, Stop };

// Calls visit(record, depth) on the records in order, each before the records of its list, until it
// answers false; a record's list is gone into only once visit has passed it, and enter(record, list)
// agrees.
// Only the records still to come after the one being followed wait in a list, so a chain of lists of
// one record (a value nested deep) needs none. May throw std::bad_alloc.
template <class Lists, class Visit, class EnterList>
void walk_records(const typename Lists::Record& root, Visit&& visit, EnterList&& enter) {
  using Record = typename Lists::Record;
  struct Siblings {
    const Record* next;
    std::size_t left;
    std::size_t depth;  // of each of them
  };
  // The first levels' siblings wait in the walk's own storage: most values nest a few lists deep,
  // and their walks take no memory.
  constexpr std::size_t kNearLevels = 16;
  std::array<Siblings, kNearLevels> near;
  std::size_t near_count = 0;
  std::vector<Siblings> far;
  const auto push = [&](const Siblings& siblings) {
    if (near_count < kNearLevels) {
      near[near_count++] = siblings;
    } else {
      far.push_back(siblings);
    }
  };
  const auto top = [&]() -> Siblings& { return far.empty() ? near[near_count - 1] : far.back(); };
  const auto pop = [&] {
    if (far.empty()) {
      --near_count;
    } else {
      far.pop_back();
    }
  };
  const Record* current = &root;
  std::size_t depth = 0;
  for (;;) {
    if (!visit(*current, depth)) return;
    if (const auto list = Lists::nested(*current); !list.empty()) {
      const Enter go = enter(*current, list);
      if (go == Enter::Stop) return;
      if (go == Enter::Into) {
        if (list.size() > 1) push(Siblings{list.data() + 1, list.size() - 1, depth + 1});
        current = list.data();
        ++depth;
        continue;
      }
    }
    if (near_count == 0) return;
    Siblings& siblings = top();
    current = siblings.next;
    depth = siblings.depth;
    if (--siblings.left == 0) {
      pop();
    } else {
      ++siblings.next;
    }
  }
}

// What a refusal says of a value that holds a list, or another block of storage, in two places.
inline constexpr std::string_view kHeldTwice = "a list is held in two places";

// Why a walk of what a module answered ended before its end.
struct WalkFault {
  enum Kind { Unreadable, HeldTwice, HeldBeyondCount, HoldsItself, TooDeep, Rest } kind;
  std::string message;  // Unreadable: the record's own fault; Rest: the rest's
};

// Whether the list that `holder` holds reaches itself: the records from it on are checked as they are
// met, and one that fails ends the walk (false).
template <class Lists>
bool holds_itself(const typename Lists::Record& holder) {
  const void* const list = Lists::nested(holder).data();
  bool found = false;
  AddressSet entered;
  walk_records<Lists>(
      holder,
      [](const typename Lists::Record& record, std::size_t) { return Lists::check(record).has_value(); },
      [&](const typename Lists::Record&, std::span<const typename Lists::Record> nested) {
        if (entered.add_block(nested.data())) return Enter::Into;
        found = nested.data() == list;
        return found ? Enter::Stop : Enter::Past;
      });
  return found;
}

// Checks every record of a value (Lists::check) that nests no deeper than `most_depth` lists, and
// owns each block of it in `storage`, the lists it enters too: each list is entered once, so a list
// held in two places neither multiplies the walk nor is read after a release. Stops at the first
// record that fails, a level past the bound, or a block met again: a list that holds itself is
// entered again before any bound.
template <class Lists>
std::expected<void, WalkFault> walk_owning(const typename Lists::Record& root, std::size_t most_depth,
                                           OwnedStorage& storage) {
  using Record = typename Lists::Record;
  std::expected<void, WalkFault> outcome;
  walk_records<Lists>(
      root,
      [&](const Record& record, std::size_t depth) {
        if (auto valid = Lists::check(record); !valid) {
          outcome = std::unexpected(WalkFault{WalkFault::Unreadable, std::move(valid.error())});
          return false;
        }
        if (depth > most_depth) {
          outcome = std::unexpected(WalkFault{WalkFault::TooDeep, {}});
          return false;
        }
        if (!Lists::own(record, storage)) {
          outcome = std::unexpected(WalkFault{WalkFault::HeldTwice, {}});
          return false;
        }
        return true;
      },
      [&](const Record& holder, std::span<const Record> list) {
        if (storage.own_block(list.data(), Lists::nested_bytes(holder))) return Enter::Into;
        // A list met again holds itself exactly when it lies above the walk's place; a walk from it
        // alone tells, since all it reaches was walked once already or lies on the way back.
        outcome = std::unexpected(
            WalkFault{holds_itself<Lists>(holder) ? WalkFault::HoldsItself : WalkFault::HeldTwice, {}});
        return Enter::Stop;
      });
  return outcome;
}

// What an answer holds beside the value walked: owned in the walk's storage by a callable
// `std::expected<void, std::string>(OwnedStorage&)`, whose error refuses the answer. Most hold
// nothing else.
struct NothingElse {
  std::expected<void, std::string> operator()(OwnedStorage&) const noexcept { return {}; }
};

// Walks a value (walk_owning) into `storage`, and then owns the rest of its answer in the same
// storage; at the end no range of the answer may overlap another (ranges_apart).
template <class Lists, class OwnRest>
std::expected<void, WalkFault> check_owned_once(const typename Lists::Record& root, std::size_t most_depth,
                                                OwnRest& own_rest, OwnedStorage& storage) {
  if (auto walked = walk_owning<Lists>(root, most_depth, storage); !walked) return walked;
  if (!storage.ranges_apart()) return std::unexpected(WalkFault{WalkFault::HeldTwice, {}});
  if (auto rest = own_rest(storage); !rest)
    return std::unexpected(WalkFault{WalkFault::Rest, std::move(rest.error())});
  if (storage.beyond_count()) return std::unexpected(WalkFault{WalkFault::HeldBeyondCount, {}});
  return {};
}

// Whether an answer whose value is refused for its depth can be released whole: every record of the
// value passes its check (else the first fault, in order), no block of the answer is held twice, and
// the rest is sound. Memory grows with the lists the module made; without memory for the walk,
// nothing is releasable.
template <class Lists, class OwnRest>
std::expected<bool, std::string> releasable_whole(const typename Lists::Record& root, OwnRest& own_rest) {
  try {
    OwnedStorage storage;
    auto walked = check_owned_once<Lists>(root, SIZE_MAX, own_rest, storage);
    if (walked) return true;
    if (walked.error().kind == WalkFault::Unreadable)
      return std::unexpected(std::move(walked.error().message));
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Why what a module answered is refused, and whether by the rest of the answer rather than the value.
struct ReceivedFault {
  Refusal refusal;
  bool in_rest = false;
};

// Checks what a module answered (a `what`: "value", "description") before anything reads it: every
// record passes its check, it nests no deeper than kMaxNestingDepth lists, and its blocks and those of
// the rest of its answer (own_rest) keep to the model of OwnedStorage, which is left with what the
// walk met (`storage`). Refused for its depth alone, it is releasable when the whole answer can be
// released; refused otherwise, nothing of it is. May throw std::bad_alloc.
template <class Lists, class OwnRest = NothingElse>
std::expected<void, ReceivedFault> check_received(const typename Lists::Record& root, std::string_view what,
                                                  OwnRest&& own_rest, OwnedStorage& storage) {
  auto walked = check_owned_once<Lists>(root, kMaxNestingDepth, own_rest, storage);
  if (walked) return {};
  const auto refused = [](std::string message, bool releasable = false) {
    return std::unexpected(ReceivedFault{Refusal{std::move(message), releasable}});
  };
  switch (walked.error().kind) {
    case WalkFault::Unreadable:
      return refused(std::move(walked.error().message));
    case WalkFault::Rest:
      return std::unexpected(ReceivedFault{Refusal{std::move(walked.error().message)}, true});
    case WalkFault::HeldTwice:
      return refused(std::string(kHeldTwice));
    case WalkFault::HeldBeyondCount:
      return refused("a buffer is held in more places than it counts references");
    default:
      break;
  }
  std::string too_deep =
      std::string(what) + " nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
  if (walked.error().kind == WalkFault::HoldsItself) return refused(std::move(too_deep));
  auto releasable = releasable_whole<Lists>(root, own_rest);
  if (!releasable) return refused(std::move(releasable.error()));
  return refused(std::move(too_deep), *releasable);
}

template <class Lists, class OwnRest = NothingElse>
std::expected<void, ReceivedFault> check_received(const typename Lists::Record& root, std::string_view what,
                                                  OwnRest&& own_rest = {}) {
  OwnedStorage storage;
  return check_received<Lists>(root, what, std::forward<OwnRest>(own_rest), storage);
}

}  // namespace kestrix::detail
