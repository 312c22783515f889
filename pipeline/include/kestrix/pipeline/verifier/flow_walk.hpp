#pragma once

// The last rules of the check: each top-level flow in file order, step by step, with one environment
// of variable types for the whole walk. It finds a variable read before any parameter or earlier tap
// declares it, an argument parameter piped into a chain, and a stream whose payload kind the next
// action does not accept; and it outlines each flow for the execution plan. It runs after the shape
// evaluation and reads what that evaluation recorded: the stream type after each step, and what each
// if or route leaves in the variables. It asks no action anything. What it finds is data: the check
// command words it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/verifier/shape_report.hpp"

namespace kestrix {

// Variable name (without "$") to its static type; an entry without a type exists untyped.
using WalkEnv = std::unordered_map<std::string, StreamType>;

// The loaded actions as the walk reads them: the payload kinds each accepts.
class WalkActions {
 public:
  virtual ~WalkActions() = default;
  // The kinds the action called `name` accepts (its get_input_type); none when it is not loaded.
  virtual std::optional<PayloadKind> input_kinds(const std::string& name) const = 0;
};

// A rule a flow breaks, with what the check shows of it.
struct FlowFinding {
  enum class Code {
    UndefinedVariable,  // a variable source reads a variable no parameter or earlier tap declares
    ArgumentPiped,      // a variable source reads a parameter of an argument type
    KindMismatch,       // the stream's kinds are none the action accepts
  };
  Code code;
  std::string name = {};  // the variable (without "$"), or the action as called
  // KindMismatch: the step before as the tree names it (an action, or "$" and a variable), empty when
  // the action is the flow's first step; what reached the action; and what the action accepts.
  std::string previous = {};
  StreamType stream = {};
  PayloadKind accepted = kind::kNone;
  std::size_t flow = 0;  // where: the flow's and the step's numbers, both from 1
  std::size_t step = 0;
};

// What ended the walk: a finding, or a hard error whose text the check returns as it stands.
using FlowWalkFailure = std::variant<FlowFinding, std::string>;

// One step the execution plan lists: an action call, an emit, a tap, an each, an if or a route (a
// variable source is the flow's input instead).
struct OutlineStep {
  const Step* step = nullptr;
  StreamType stream;  // for an each: the stream type that enters it; otherwise none
};

// What the execution plan shows of one top-level flow. Points into the program.
struct FlowOutline {
  std::size_t number = 0;          // from 1, in file order
  const VarRef* source = nullptr;  // the variable source the flow starts with, or null
  std::vector<OutlineStep> steps;
};

// Walks every top-level flow in file order; `env` starts with the parameters' declared types. The
// first failure ends the walk.
std::expected<std::vector<FlowOutline>, FlowWalkFailure> walk_flows(const Program& program,
                                                                    const WalkActions& actions,
                                                                    const ShapeReport& shapes, WalkEnv env);

}  // namespace kestrix
