/*
 * Maps variable names to types and can roll changes back. While a scope is open, store() and
 * erase() log the earlier type in changes_, and closing the scope undoes the log down to its mark.
 * arg_names_ follows types_ through each change, undoing included. Nested scopes share one log, so
 * the innermost must close first.
 */
#include "kestrix/pipeline/verifier/type_env.hpp"

namespace kestrix {
const PayloadType* TypeEnv::find(const std::string& name) const {
  auto found = types_.find(name);
  return found == types_.end() ? nullptr : &found->second;
}

std::vector<std::string> TypeEnv::names() const {
  std::vector<std::string> names;
  names.reserve(types_.size());
  for (const auto& entry : types_) names.push_back(entry.first);
  return names;
}

std::vector<std::string> TypeEnv::names_holding_args() const {
  return {arg_names_.begin(), arg_names_.end()};
}

void TypeEnv::store(const std::string& name, PayloadType type) {
  if (open_scopes_ > 0) {
    auto found = types_.find(name);
    // The old type can be moved out because assign() overwrites it next; an empty `previous` tells
    // undo_to() to remove the name.
    changes_.push_back(Change{
        name, found == types_.end() ? std::nullopt : std::optional<PayloadType>(std::move(found->second))});
  }
  assign(name, std::move(type));
}

void TypeEnv::erase(const std::string& name) {
  auto found = types_.find(name);
  if (found == types_.end()) return;
  if (open_scopes_ > 0) changes_.push_back(Change{name, std::move(found->second)});
  types_.erase(found);
  arg_names_.erase(name);
}

void TypeEnv::assign(const std::string& name, PayloadType type) {
  if (payload_type_holds_arg(type)) {
    arg_names_.insert(name);
  } else {
    arg_names_.erase(name);
  }
  types_.insert_or_assign(name, std::move(type));
}

// Newest first, so a name taken from A to B to C returns to B, then A. It uses assign(), as
// store() would log the undoing itself.
void TypeEnv::undo_to(std::size_t mark) {
  while (changes_.size() > mark) {
    Change change = std::move(changes_.back());
    changes_.pop_back();
    if (change.previous) {
      assign(change.name, std::move(*change.previous));
    } else {
      types_.erase(change.name);
      arg_names_.erase(change.name);
    }
  }
}

TypeEnv::Scope::Scope(TypeEnv& env) : env_(env), mark_(env.changes_.size()) {
  ++env_.open_scopes_;
}

TypeEnv::Scope::~Scope() {
  close();
}

void TypeEnv::Scope::close() {
  if (!open_) return;
  env_.undo_to(mark_);
  --env_.open_scopes_;
  open_ = false;
}

std::vector<std::pair<std::string, std::optional<PayloadType>>> TypeEnv::Scope::close_taking_changes() {
  std::vector<std::pair<std::string, std::optional<PayloadType>>> changed;
  if (open_) {
    std::unordered_set<std::string> seen;
    for (std::size_t i = mark_; i < env_.changes_.size(); ++i) {
      const std::string& name = env_.changes_[i].name;
      // One entry per name suffices, and a second visit would read a type already moved out.
      if (!seen.insert(name).second) continue;
      // The current type is moved out: undoing puts the earlier one back right after.
      auto found = env_.types_.find(name);
      changed.emplace_back(name, found == env_.types_.end()
                                     ? std::nullopt
                                     : std::optional<PayloadType>(std::move(found->second)));
    }
  }
  close();
  return changed;
}

}  // namespace kestrix
