#include "kestrix/pipeline/verifier/flow_walk.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "access_types.hpp"
#include "check_coverage.hpp"
#include "kestrix/pipeline/verifier/type_env.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {
namespace {

using WalkResult = std::expected<void, FlowWalkFailure>;

WalkResult hard_error(std::string text) {
  return std::unexpected(FlowWalkFailure(std::in_place_type<std::string>, std::move(text)));
}

// A stream of these kinds may enter an action that accepts `accepted`: the kinds overlap, or a
// Tensor meets a Composite either way round (a Composite of tensors and a stacked Tensor stand for
// each other).
bool kinds_fit(PayloadKind stream, PayloadKind accepted) {
  if ((stream & accepted) != 0) return true;
  if (stream == kind::kTensor && (accepted & kind::kComposite) != 0) return true;
  return stream == kind::kComposite && (accepted & kind::kTensor) != 0;
}

// The walk's variables. The typed ones live in a TypeEnv, which the branch coverage of an if or a
// route joins in place: a branch then costs what its arms change, not a copy of every variable. The
// names that exist without a type are kept beside it; a typed entry of the same name wins.
class WalkVariables {
 public:
  explicit WalkVariables(WalkEnv env) {
    for (auto& [name, type] : env) set(name, std::move(type));
  }

  struct Entry {
    bool exists = false;
    const PayloadType* type = nullptr;  // null: the variable exists without a type
  };
  Entry find(const std::string& name) const {
    if (const PayloadType* type = typed_.find(name)) return {true, type};
    return {untyped_.contains(name), nullptr};
  }

  void set(const std::string& name, StreamType type) {
    if (type) {
      typed_.store(name, std::move(*type));
      untyped_.erase(name);
    } else {
      typed_.erase(name);
      untyped_.insert(name);
    }
  }

  TypeEnv& typed() noexcept { return typed_; }

 private:
  TypeEnv typed_;
  std::unordered_set<std::string> untyped_;
};

// What every flow's walk reads; `shapes_invalid` is worked out once, since an Invalid row anywhere
// stands in for every kind check.
struct WalkContext {
  const WalkActions& actions;
  const ShapeReport& shapes;
  bool shapes_invalid;
};

class FlowWalk {
 public:
  FlowWalk(const WalkContext& context, WalkVariables& env, std::size_t number) : in_(context), env_(env) {
    outline_.number = number;
  }

  WalkResult walk(const Flow& flow) {
    for (std::size_t j = 0; j < flow.steps.size(); ++j) {
      if (interrupt_polled()) return hard_error(std::string(kInterruptedMessage));
      step_number_ = j + 1;
      current_ = &flow.steps[j];
      auto done = std::visit([&](const auto& step) { return this->step(step); }, flow.steps[j].data);
      if (!done) return done;
    }
    return {};
  }

  FlowOutline take_outline() { return std::move(outline_); }

 private:
  std::string location() const { return fmt::format("Flow {}/step {}", outline_.number, step_number_); }

  // The stream type the shape evaluation recorded after this step.
  StreamType recorded_stream() const {
    const StreamType* recorded = in_.shapes.stream_type(location());
    return recorded == nullptr ? StreamType{} : *recorded;
  }

  void list_step(StreamType stream = std::nullopt) {
    outline_.steps.push_back({current_, std::move(stream)});
  }

  WalkResult step(const Step::Call& call) {
    if (call.name == "emit") {
      list_step();
      return {};
    }
    if (!stream_ && !call.positional.empty()) {
      if (const auto* variable = std::get_if<SyntaxValue::Var>(&call.positional.front().data)) {
        if (auto first = typed_variable(variable->ref); !first) return first;
      }
    }
    const std::optional<PayloadKind> accepted = in_.actions.input_kinds(call.name);
    if (!accepted) return hard_error(fmt::format("Action '{}' not loaded", call.name));
    if (stream_ && !in_.shapes_invalid && !kinds_fit(payload_type_kinds(*stream_), *accepted)) {
      return finding({.code = FlowFinding::Code::KindMismatch,
                      .name = call.name,
                      .previous = previous_,
                      .stream = stream_,
                      .accepted = *accepted});
    }
    stream_ = recorded_stream();
    list_step();
    previous_ = call.name;
    return {};
  }

  WalkResult step(const Step::Tap& tap) {
    env_.set(tap.name, stream_);
    list_step();
    previous_ = "$" + tap.name;
    return {};
  }

  WalkResult step(const Step::VarSource& source) {
    const VarRef& ref = source.var_ref;
    const WalkVariables::Entry entry = env_.find(ref.name);
    if (!entry.exists) return finding({.code = FlowFinding::Code::UndefinedVariable, .name = ref.name});
    if (entry.type != nullptr && entry.type->variant == PayloadType::Variant::Arg) {
      return finding({.code = FlowFinding::Code::ArgumentPiped, .name = ref.name});
    }
    if (entry.type == nullptr) {
      stream_.reset();
    } else {
      auto accessed = infer_access_type(*entry.type, ref);
      if (!accessed) return hard_error(std::move(accessed.error()));
      stream_ = std::move(*accessed);
    }
    if (step_number_ == 1) outline_.source = &ref;
    previous_ = "$" + ref.name;
    return {};
  }

  WalkResult step(const Step::Each&) {
    list_step(stream_);
    stream_ = recorded_stream();
    return {};
  }

  WalkResult step(const Step::If&) { return branches(); }
  WalkResult step(const Step::Route&) { return branches(); }

  // Every arm is walked by the branch coverage from the same environment; afterwards the walk knows
  // the variables every arm taps, with their joined types. Untyped entries (which the coverage's
  // environment cannot hold) stay as they were unless the arms gave them a type.
  WalkResult branches() {
    ShapeReport scratch;
    const LocationId at = scratch.locations.top(fmt::format("Flow {}", outline_.number));
    auto joined = check_branch_coverage(scratch, *current_, stream_, env_.typed(), in_.actions, at);
    if (!joined) return hard_error(std::move(joined.error()));
    stream_ = std::move(*joined);
    list_step();
    return {};
  }

  // The stream an action reads from its first argument when nothing flows into it.
  WalkResult typed_variable(const VarRef& ref) {
    const WalkVariables::Entry entry = env_.find(ref.name);
    if (entry.type == nullptr) return hard_error(fmt::format("Variable '${}' not found", ref.name));
    auto accessed = infer_access_type(*entry.type, ref);
    if (!accessed) return hard_error(std::move(accessed.error()));
    stream_ = std::move(*accessed);
    return {};
  }

  WalkResult finding(FlowFinding found) const {
    found.flow = outline_.number;
    found.step = step_number_;
    return std::unexpected(FlowWalkFailure(std::move(found)));
  }

  const WalkContext& in_;
  WalkVariables& env_;
  FlowOutline outline_;
  StreamType stream_;
  std::string previous_;  // the step before, for where a mismatch's stream was produced
  std::size_t step_number_ = 0;
  const Step* current_ = nullptr;
};

}  // namespace

std::expected<std::vector<FlowOutline>, FlowWalkFailure> walk_flows(const Program& program,
                                                                    const WalkActions& actions,
                                                                    const ShapeReport& shapes, WalkEnv env) {
  const WalkContext context{actions, shapes, report_has_invalid(shapes)};
  WalkVariables variables(std::move(env));
  std::vector<FlowOutline> outlines;
  outlines.reserve(program.flows.size());
  for (std::size_t i = 0; i < program.flows.size(); ++i) {
    FlowWalk walk(context, variables, i + 1);
    if (auto walked = walk.walk(program.flows[i]); !walked) return std::unexpected(std::move(walked.error()));
    outlines.push_back(walk.take_outline());
  }
  return outlines;
}

}  // namespace kestrix
