#include "kestrix/pipeline/verifier/flow_walk.hpp"

#include <fmt/format.h>

#include <utility>

#include "access_types.hpp"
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

// Whether a variable exists and with which type; an entry without a type exists untyped.
struct VariableEntry {
  bool exists = false;
  const PayloadType* type = nullptr;
};

VariableEntry find_variable(const WalkEnv& env, const std::string& name) {
  const auto found = env.find(name);
  if (found == env.end()) return {};
  return {true, found->second ? &*found->second : nullptr};
}

// What every flow's walk reads; `shapes_invalid` is worked out once, since an Invalid row anywhere
// stands in for every kind check.
struct WalkContext {
  const WalkActions& actions;
  const ShapeReport& shapes;
  bool shapes_invalid;
};

class FlowWalk {
 public:
  FlowWalk(const WalkContext& context, WalkEnv& env, std::size_t number) : in_(context), env_(env) {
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
  // This step's location in the shape evaluation's report, when the evaluation reached it.
  std::optional<LocationId> location() const {
    return in_.shapes.locations.find(fmt::format("Flow {}/step {}", outline_.number, step_number_));
  }

  // The stream type the shape evaluation recorded after this step.
  StreamType recorded_stream() const {
    const auto at = location();
    const StreamType* recorded = at ? in_.shapes.stream_type(*at) : nullptr;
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
    env_.insert_or_assign(tap.name, stream_);
    list_step();
    previous_ = "$" + tap.name;
    return {};
  }

  WalkResult step(const Step::VarSource& source) {
    const VarRef& ref = source.var_ref;
    const VariableEntry entry = find_variable(env_, ref.name);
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

  // The shape evaluation walked every arm from the same environment and recorded what the step leaves:
  // its joined stream type and the variables it changed. A variable it takes out of sight loses its
  // type; one that exists without a type (which the evaluation does not hold) stays as it was unless
  // the arms gave it one.
  WalkResult branches() {
    stream_ = recorded_stream();
    const auto at = location();
    if (const VariableChanges* changes = at ? in_.shapes.branch_changes(*at) : nullptr) {
      for (const auto& [name, type] : *changes) {
        if (type) {
          env_.insert_or_assign(name, type);
        } else if (const auto found = env_.find(name); found != env_.end() && found->second) {
          env_.erase(found);
        }
      }
    }
    list_step();
    return {};
  }

  // The stream an action reads from its first argument when nothing flows into it.
  WalkResult typed_variable(const VarRef& ref) {
    const VariableEntry entry = find_variable(env_, ref.name);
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
  WalkEnv& env_;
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
  std::vector<FlowOutline> outlines;
  outlines.reserve(program.flows.size());
  for (std::size_t i = 0; i < program.flows.size(); ++i) {
    FlowWalk walk(context, env, i + 1);
    if (auto walked = walk.walk(program.flows[i]); !walked) return std::unexpected(std::move(walked.error()));
    outlines.push_back(walk.take_outline());
  }
  return outlines;
}

}  // namespace kestrix
