#pragma once

// Where a run's variables live: the run's store (the root of every scope chain) and one child
// scope per 'each' iteration. Lookups copy the payload out under a read lock held for that one
// level only; taps write into exactly one level.

#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Variable name (without "$") to value.
using VariableStore = std::unordered_map<std::string, Payload, NameHash, std::equal_to<>>;

// The store of one run behind its read-write lock.
struct LockedStore {
  mutable std::shared_mutex lock;
  VariableStore variables;
  // Whether lookups and taps take the lock. The scheduler clears it, between waves only, for a wave
  // in which no two flows can meet on the store: one flow alone (its steps run in order, and loop
  // bodies never tap into the store), or flows that only read it.
  bool shared = true;
  // Names that taps added to the store since the scheduler last looked (guarded by `lock`), so
  // that readiness is re-tested only for the flows waiting on them.
  std::vector<std::string> added;
};

class ChildScope;

// A borrowed reference to where a step reads and taps variables.
class Scope {
 public:
  static Scope root(LockedStore& store) noexcept { return Scope(&store, nullptr); }
  static Scope child(ChildScope& child) noexcept { return Scope(nullptr, &child); }

  LockedStore* store() const noexcept { return store_; }
  ChildScope* as_child() const noexcept { return child_; }

 private:
  Scope(LockedStore* store, ChildScope* child) noexcept : store_(store), child_(child) {}
  LockedStore* store_;
  ChildScope* child_;
};

// The scope of one 'each' iteration: its element under the loop variable's name and its own taps.
class ChildScope {
 public:
  ChildScope(Scope parent, std::string_view loop_name, Payload element)
      : parent_(parent), loop_name_(loop_name), element_(std::move(element)) {}
  // The element at `index` of the loop's input, which outlives this scope: it is only taken from
  // the input when the loop variable is looked up.
  ChildScope(Scope parent, std::string_view loop_name, const ffi::Payload& loop_input, std::uint64_t index)
      : parent_(parent), loop_name_(loop_name), loop_input_(&loop_input), index_(index) {}

  Scope parent() const noexcept { return parent_; }
  std::string_view loop_name() const noexcept { return loop_name_; }
  // A copy of the loop variable's value.
  Payload element_copy() const;

  std::optional<Payload> find_local(std::string_view name) const;
  void assign_local(std::string_view name, Payload value);

 private:
  Scope parent_;
  std::string_view loop_name_;
  std::optional<Payload> element_;
  const ffi::Payload* loop_input_ = nullptr;
  std::uint64_t index_ = 0;
  mutable std::shared_mutex lock_;
  VariableStore locals_;
};

// A copy of the variable's value, looked up from the innermost scope outwards; nothing when no
// scope holds it.
std::optional<Payload> scope_lookup(Scope scope, std::string_view name);
// Stores the value under the name in this scope itself, replacing an older value.
void scope_assign(Scope scope, std::string_view name, Payload value);
// The variable's value with its bracket groups applied (the field is for conditions only).
std::expected<Payload, PipelineError> eval_var_ref(const VarRef& ref, Scope scope);

}  // namespace kestrix
