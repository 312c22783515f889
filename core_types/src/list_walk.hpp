#pragma once

// Walks of what a module hands back (payloads, descriptions), which nest through lists: each record
// is visited before the records of the list it holds, without recursion. A careless module may write
// one list into two places, and then its value has as many paths as a tree twice its depth; so the
// walks enter each list once, and tell a list held twice from one that holds itself.
//
// `Lists` tells the walks how a record holds its list, neither allowed to throw:
//   using Record = ...;
//   static std::span<const Record> nested(const Record& record): the list's records, empty when the
//       record holds none; only asked of a record that its visit passed.
//   static bool nests(const Record& record): whether a record holds a list that is not empty; may be
//       asked of a record not yet visited, so it reads only the record's own bytes.
//   static std::expected<void, std::string> check(const Record& record): the record's own checks,
//       not those of its list's records (check_received).
//   static bool own(const Record& record, OwnedStorage& storage): hands the storage the record owns
//       beside its list to `storage` (a list of no records too), false where a block was owned
//       before; only asked of a record that passed its check. May throw std::bad_alloc.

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
  std::vector<Siblings> pending;
  const Record* current = &root;
  std::size_t depth = 0;
  for (;;) {
    if (!visit(*current, depth)) return;
    if (const auto list = Lists::nested(*current); !list.empty()) {
      const Enter go = enter(*current, list);
      if (go == Enter::Stop) return;
      if (go == Enter::Into) {
        if (list.size() > 1) pending.push_back(Siblings{list.data() + 1, list.size() - 1, depth + 1});
        current = list.data();
        ++depth;
        continue;
      }
    }
    if (pending.empty()) return;
    Siblings& siblings = pending.back();
    current = siblings.next;
    depth = siblings.depth;
    if (--siblings.left == 0) {
      pending.pop_back();
    } else {
      ++siblings.next;
    }
  }
}

// Enters each list once. A list that holds no more than one list (a chain, however deep) is gone into
// without being recorded, until the first list that holds two: only from there on can a list be
// reached by two paths (a chain that comes back to itself is a list nested deeper than any bound, and
// a walk that goes back into the chain above reaches that first list again). Walks that must see the
// end of what they walk record every list.
template <class Lists>
class EachListOnce {
 public:
  using Record = typename Lists::Record;
  enum class From { FirstBranch, Start };
  explicit EachListOnce(From from) : recording_(from == From::Start) {}

  // False when the list was entered before.
  bool first_entry(std::span<const Record> list) {
    if (!recording_) {
      std::size_t nesting = 0;
      for (const Record& record : list) nesting += Lists::nests(record) ? 1 : 0;
      if (nesting < 2) return true;
      recording_ = true;
    }
    return entered_.insert(list.data());
  }

 private:
  bool recording_;
  AddressSet entered_;  // the lists gone into, by the address of their first record
};

// What a refusal says of a value that holds a list, or another block of storage, in two places.
inline constexpr std::string_view kHeldTwice = "a list is held in two places";

// Why a walk of what a module answered ended before its end.
struct WalkFault {
  enum Kind { Unreadable, HeldTwice, BlockHeldTwice, HeldBeyondCount, HoldsItself, TooDeep } kind;
  std::string record_fault;  // Unreadable: the record's own fault
};

// Whether the list that `holder` holds reaches itself: the records from it on are checked as they are
// met, and one that fails ends the walk (false).
template <class Lists>
bool holds_itself(const typename Lists::Record& holder) {
  const void* const list = Lists::nested(holder).data();
  bool found = false;
  EachListOnce<Lists> entered(EachListOnce<Lists>::From::Start);
  walk_records<Lists>(
      holder,
      [](const typename Lists::Record& record, std::size_t) { return Lists::check(record).has_value(); },
      [&](const typename Lists::Record&, std::span<const typename Lists::Record> nested) {
        if (entered.first_entry(nested)) return Enter::Into;
        found = nested.data() == list;
        return found ? Enter::Stop : Enter::Past;
      });
  return found;
}

// Checks every record of a value (Lists::check) that nests no deeper than `most_depth` lists, enters
// each list once and owns each block of storage once. Stops at the first record that fails, a level
// past the bound (a chain that holds itself ends so too), at a list entered again or a block owned
// again; a value walked to its end may still hold a shared buffer in more places than it counts.
template <class Lists>
std::expected<void, WalkFault> check_each_list_once(const typename Lists::Record& root,
                                                    std::size_t most_depth,
                                                    typename EachListOnce<Lists>::From from) {
  using Record = typename Lists::Record;
  std::expected<void, WalkFault> outcome;
  EachListOnce<Lists> entered(from);
  OwnedStorage storage;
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
          outcome = std::unexpected(WalkFault{WalkFault::BlockHeldTwice, {}});
          return false;
        }
        return true;
      },
      [&](const Record& holder, std::span<const Record> list) {
        if (entered.first_entry(list)) return Enter::Into;
        // The first list met again holds itself exactly when it lies above the walk's place; a walk
        // from it alone tells, since all it reaches was walked once already or lies on the way back.
        outcome = std::unexpected(
            WalkFault{holds_itself<Lists>(holder) ? WalkFault::HoldsItself : WalkFault::HeldTwice, {}});
        return Enter::Stop;
      });
  if (outcome && !storage.buffers_counted())
    return std::unexpected(WalkFault{WalkFault::HeldBeyondCount, {}});
  return outcome;
}

// Whether a value refused for its depth can be released whole: every record of it passes its check
// (else the first fault, in order), and no list is entered twice. Memory grows with the lists the
// module made; without memory for the walk, nothing is releasable.
template <class Lists>
std::expected<bool, std::string> releasable_whole(const typename Lists::Record& root) {
  try {
    auto walked = check_each_list_once<Lists>(root, SIZE_MAX, EachListOnce<Lists>::From::Start);
    if (walked) return true;
    if (walked.error().kind == WalkFault::Unreadable)
      return std::unexpected(std::move(walked.error().record_fault));
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Checks what a module answered (a `what`: "value", "description") before anything reads it: every
// record passes its check, it nests no deeper than kMaxNestingDepth lists, no list or other block is
// held in two places, and no shared buffer in more places than it counts. Refused for its depth
// alone, it is releasable when it can be released whole; refused otherwise, nothing of it is.
template <class Lists>
std::expected<void, Refusal> check_received(const typename Lists::Record& root, std::string_view what) {
  auto walked = check_each_list_once<Lists>(root, kMaxNestingDepth, EachListOnce<Lists>::From::FirstBranch);
  if (walked) return {};
  // A walk that records no list goes round a chain that holds itself, meeting its records' blocks
  // again: a walk that enters each list once tells whether a block is held twice.
  if (walked.error().kind == WalkFault::BlockHeldTwice) {
    auto again = check_each_list_once<Lists>(root, kMaxNestingDepth, EachListOnce<Lists>::From::Start);
    if (!again) walked = std::move(again);
  }
  switch (walked.error().kind) {
    case WalkFault::Unreadable:
      return std::unexpected(Refusal{std::move(walked.error().record_fault)});
    case WalkFault::HeldTwice:
    case WalkFault::BlockHeldTwice:
      return std::unexpected(Refusal{std::string(kHeldTwice)});
    case WalkFault::HeldBeyondCount:
      return std::unexpected(Refusal{"a buffer is held in more places than it counts references"});
    default:
      break;
  }
  std::string too_deep =
      std::string(what) + " nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
  if (walked.error().kind == WalkFault::HoldsItself) return std::unexpected(Refusal{std::move(too_deep)});
  auto releasable = releasable_whole<Lists>(root);
  if (!releasable) return std::unexpected(Refusal{std::move(releasable.error())});
  return std::unexpected(Refusal{std::move(too_deep), *releasable});
}

}  // namespace kestrix::detail
