#pragma once

// The static types of a pipeline's variables while its shape contracts are evaluated: the
// parameters' declared types, the types that taps store and, inside an each body, the loop variable.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/core_types/payload_types.hpp"

namespace kestrix {

// Variable name (without "$") to type; storing under an existing name replaces its type.
//
// An each body and every arm of a branch work on what is, to them, a copy of the environment. Instead
// of copying, they open a Scope: the changes made while it is open are undone when it closes. A
// pipeline nested many thousands of levels deep, each level binding a loop variable, then costs one
// undo entry per level instead of one whole copy per level.
class TypeEnv {
 public:
  TypeEnv() = default;
  TypeEnv(TypeEnv&&) noexcept = default;
  TypeEnv& operator=(TypeEnv&&) noexcept = default;
  TypeEnv(const TypeEnv&) = delete;
  TypeEnv& operator=(const TypeEnv&) = delete;

  const PayloadType* find(const std::string& name) const;
  std::size_t size() const noexcept { return types_.size(); }
  // Every name, in no particular order.
  std::vector<std::string> names() const;
  // The names whose type is or holds an argument type (a branch's join turns those into Unknown).
  std::vector<std::string> names_holding_args() const;

  void store(const std::string& name, PayloadType type);
  // Takes the name out (nothing happens when it is not there); undone with its scope like a store.
  void erase(const std::string& name);

  // Open from construction until close() or destruction; scopes close in the reverse order of opening.
  class Scope {
   public:
    explicit Scope(TypeEnv& env);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

    void close();
    // Closes the scope and hands back the type that each name changed inside it had at the end (none
    // when it was taken out), each name once, in the order of its first change.
    std::vector<std::pair<std::string, std::optional<PayloadType>>> close_taking_changes();

   private:
    TypeEnv& env_;
    std::size_t mark_;
    bool open_ = true;
  };

 private:
  struct Change {
    std::string name;
    std::optional<PayloadType> previous;  // none: the name was not there
  };

  void assign(const std::string& name, PayloadType type);
  void undo_to(std::size_t mark);

  std::unordered_map<std::string, PayloadType> types_;
  std::unordered_set<std::string> arg_names_;
  std::vector<Change> changes_;  // logged only while a scope is open
  std::size_t open_scopes_ = 0;
};

}  // namespace kestrix
