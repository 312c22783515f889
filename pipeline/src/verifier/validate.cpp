#include "kestrix/pipeline/verifier/validate.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

constexpr std::string_view kNestedEmit =
    "'emit' cannot be called inside a nested sub-flow (loops or branches); emit the result from the "
    "top-level "
    "flow instead.";
constexpr std::string_view kPositionalEmitName = "emit name argument must be a string (e.g. emit(\"name\")).";
constexpr std::string_view kNamedEmitName = "emit name argument must be a string (e.g. emit(name=\"name\")).";
constexpr std::string_view kUnnamedEmit =
    "Multiple flows emit outputs, but one or more emit calls are unnamed. When multiple flows emit, each "
    "must "
    "specify a distinct name (e.g. emit(\"name\")).";

using Error = std::optional<std::string>;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

const std::string* string_value(const SyntaxValue& value) {
  const auto* text = std::get_if<SyntaxValue::String>(&value.data);
  return text ? &text->value : nullptr;
}

// The working state of one validation. Declared names are one set: a nested block's private copy is
// made by logging what the block adds and taking it out again when the block is done, so deep nesting
// costs no copy per level.
class Validator {
 public:
  Error run(const Program& program) {
    for (const ParamDecl& param : program.params) {
      declared_.insert(param.name);
      writers_[param.name].push_back(descriptions_.size());
      descriptions_.push_back("parameter '$" + param.name + "'");
    }
    for (std::size_t i = 0; i < program.flows.size(); ++i) {
      if (Error error = validate_steps(program.flows[i], i + 1, false, nullptr)) return error;
    }
    return check_emit_names();
  }

 private:
  Error validate_steps(const Flow& flow, std::size_t number, bool nested, const std::string* label) {
    return with_stack_guard([&] { return validate_steps_here(flow, number, nested, label); });
  }

  Error validate_steps_here(const Flow& flow, std::size_t number, bool nested, const std::string* label) {
    // A flow's description is kept once, however many variables it taps: it holds all of the
    // flow's calls, so a copy per tap would grow with the square of a long flow.
    std::optional<std::size_t> description;
    for (const Step& step : flow.steps) {
      if (interrupt_polled()) return std::string(kInterruptedMessage);
      Error error;
      if (const auto* call = std::get_if<Step::Call>(&step.data)) {
        if (call->name == "emit") error = check_emit(*call, nested);
      } else if (const auto* tap = std::get_if<Step::Tap>(&step.data)) {
        if (!description) {
          description = descriptions_.size();
          descriptions_.push_back(describe(flow, number, label));
        }
        error = check_tap(tap->name, *description, nested);
      }
      for_each_nested_block(step, [&](const NestedBlock<const std::vector<Flow>>& block) {
        error = check_block(block);
        return !error;
      });
      if (error) return error;
    }
    return std::nullopt;
  }

  // The writer description of a flow: its own calls joined by " >> ", with the label of a sub-flow.
  static std::string describe(const Flow& flow, std::size_t number, const std::string* label) {
    std::vector<std::string> calls;
    for (const Step& step : flow.steps) {
      if (const auto* call = std::get_if<Step::Call>(&step.data)) calls.push_back(call->name);
    }
    const std::string joined = join(calls, " >> ");
    if (label) return calls.empty() ? *label : *label + " (" + joined + ")";
    return calls.empty() ? "flow " + std::to_string(number) : joined;
  }

  Error check_emit(const Step::Call& call, bool nested) {
    if (nested) return std::string(kNestedEmit);
    std::optional<std::string> name;
    if (const SyntaxValue* value = emit_name_argument(call)) {
      const std::string* text = string_value(*value);
      if (!text) return std::string(call.positional.empty() ? kNamedEmitName : kPositionalEmitName);
      name = *text;
    }
    emit_names_.push_back(std::move(name));
    return std::nullopt;
  }

  Error check_tap(const std::string& name, std::size_t description, bool nested) {
    std::vector<std::size_t>& writers = writers_[name];
    writers.push_back(description);
    if (writers.size() > 1 || (nested && declared_.contains(name))) {
      std::vector<std::string> shown;
      for (const std::size_t writer : writers) shown.push_back(descriptions_[writer]);
      return "$" + name + " is written to by multiple flows: " + join(shown, ", ") + ".";
    }
    declare(name, nested);
    return std::nullopt;
  }

  // The flows of one block, with a fresh copy of the declared names; an each body's copy also holds
  // its loop variable, which may name nothing declared before.
  Error check_block(const NestedBlock<const std::vector<Flow>>& block) {
    const std::size_t mark = scoped_.size();
    Error error;
    if (block.role == BlockRole::EachBody) {
      const std::string& variable = *block.loop_variable;
      if (declared_.contains(variable)) {
        return "Loop variable '$" + variable + "' conflicts with an existing variable name.";
      }
      declare(variable, true);
      error = check_flows(block.flows, "each ($" + variable + ") sub-flow");
    } else {
      error = check_flows(block.flows, block_label(block.role));
    }
    leave_scope(mark);
    return error;
  }

  static const std::string& block_label(BlockRole role) {
    switch (role) {
      case BlockRole::Then:
        return kIfLabel;
      case BlockRole::Else:
        return kElseLabel;
      case BlockRole::Arm:
        return kArmLabel;
      case BlockRole::Default:
      case BlockRole::EachBody:
        break;
    }
    return kRouteElseLabel;
  }

  Error check_flows(const std::vector<Flow>& flows, const std::string& label) {
    for (std::size_t i = 0; i < flows.size(); ++i) {
      if (Error error = validate_steps(flows[i], i + 1, true, &label)) return error;
    }
    return std::nullopt;
  }

  void declare(const std::string& name, bool scoped) {
    if (declared_.insert(name).second && scoped) scoped_.push_back(name);
  }

  void leave_scope(std::size_t mark) {
    for (std::size_t i = mark; i < scoped_.size(); ++i) declared_.erase(scoped_[i]);
    scoped_.resize(mark);
  }

  Error check_emit_names() const {
    if (emit_names_.size() < 2) return std::nullopt;
    std::unordered_set<std::string> seen;
    for (const std::optional<std::string>& name : emit_names_) {
      if (!name || name->empty()) return std::string(kUnnamedEmit);
      if (!seen.insert(*name).second) {
        return "Duplicate emit name '" + *name + "': multiple flows emit with the same name.";
      }
    }
    return std::nullopt;
  }

  inline static const std::string kIfLabel = "if branch sub-flow";
  inline static const std::string kElseLabel = "else branch sub-flow";
  inline static const std::string kArmLabel = "route arm sub-flow";
  inline static const std::string kRouteElseLabel = "route else arm sub-flow";

  std::unordered_set<std::string> declared_;
  std::vector<std::string> scoped_;        // names added inside the blocks now open, innermost last
  std::vector<std::string> descriptions_;  // of the parameters and of the flows that tap
  std::unordered_map<std::string, std::vector<std::size_t>> writers_;  // indexes into descriptions_
  std::vector<std::optional<std::string>> emit_names_;
};

}  // namespace

std::expected<void, std::string> validate_semantics(const Program& program) {
  Validator validator;
  if (Error error = validator.run(program)) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace kestrix
