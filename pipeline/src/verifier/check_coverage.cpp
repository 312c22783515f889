#include "check_coverage.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

// The word of an arm in its location ("Flow 1/step 4/else 2").
std::string_view arm_word(BlockRole role) {
  switch (role) {
    case BlockRole::Then:
      return "then";
    case BlockRole::Else:
      return "else";
    case BlockRole::Arm:
      return "arm";
    case BlockRole::Default:
    case BlockRole::EachBody:
      break;
  }
  return "default";
}

// What one arm leaves behind: its final stream type and the final type of every variable it changed
// (none for one it took out).
struct ArmEnd {
  StreamType stream;
  std::vector<std::pair<std::string, std::optional<PayloadType>>> changes;
};

PayloadType join_types(std::span<const PayloadType* const> types) {
  ValueDesc joined = type_to_desc(*types.front());
  for (const PayloadType* type : types.subspan(1)) joined = join_value_types(joined, type_to_desc(*type));
  return desc_to_type(joined);
}

// The environment as it came in becomes the join of the arms' environments; what that changed is
// handed back. A variable that no arm changed has one type in every arm; its join with itself is that
// type again, except that an argument type comes out as Unknown, so only those need storing anew.
VariableChanges merge_arm_envs(TypeEnv& env, const std::vector<ArmEnd>& ends) {
  std::vector<std::string> changed;
  // Per changed name, its end in each arm; null where the arm left it as it came in.
  std::unordered_map<std::string, std::vector<const std::optional<PayloadType>*>> arm_ends;
  for (std::size_t arm = 0; arm < ends.size(); ++arm) {
    for (const auto& [name, type] : ends[arm].changes) {
      auto [entry, added] = arm_ends.try_emplace(name, ends.size(), nullptr);
      if (added) changed.push_back(name);
      entry->second[arm] = &type;
    }
  }
  VariableChanges merged;
  const auto store = [&](const std::string& name, PayloadType type) {
    merged.emplace_back(name, type);
    env.store(name, std::move(type));
  };
  for (const std::string& name : changed) {
    const PayloadType* before = env.find(name);
    std::vector<const PayloadType*> types;
    bool in_every_arm = true;
    for (const std::optional<PayloadType>* end : arm_ends.at(name)) {
      const PayloadType* type = end == nullptr ? before : end->has_value() ? &**end : nullptr;
      in_every_arm = in_every_arm && type != nullptr;
      types.push_back(type);
    }
    if (in_every_arm) {
      store(name, join_types(types));
    } else if (before != nullptr) {
      env.erase(name);  // missing from some arm: not visible after the step
      merged.emplace_back(name, std::nullopt);
    }
  }
  for (const std::string& name : env.names_holding_args()) {
    if (arm_ends.contains(name)) continue;
    const PayloadType* same = env.find(name);
    store(name, join_types(std::span(&same, 1)));
  }
  return merged;
}

// Adds the end of an arm to `ends`: its stream type and what it changed of the environment, which
// the arm's scope then takes back.
[[gnu::noinline]] void add_arm_end(std::vector<ArmEnd>& ends, StreamType stream, TypeEnv::Scope& arm_scope) {
  ends.push_back(ArmEnd{std::move(stream), arm_scope.close_taking_changes()});
}

// One arm, from the stream type and the environment the step came in with. The evaluation recurses
// through here, so it holds little on the stack: the arm's stream type is on the heap while the arm
// is walked.
[[gnu::noinline]] ShapeDone check_arm(ShapeReport& report, const NestedBlock<const std::vector<Flow>>& arm,
                                      const StreamType& stream, TypeEnv& env, const ActionLookup& actions,
                                      LocationId step_location, std::vector<ArmEnd>& ends) {
  const LocationId location = report.locations.child(step_location, arm_word(arm.role), ends.size() + 1);
  TypeEnv::Scope arm_scope(env);  // every arm starts from the environment as it came in
  auto arm_stream = std::make_unique<StreamType>(stream);
  if (auto done = check_step_list(report, arm.flows, *arm_stream, env, actions, location); !done) return done;
  add_arm_end(ends, std::move(*arm_stream), arm_scope);
  return {};
}

// What the step leaves: the environment and `stream` become the joins of the arms' ends, and the
// report keeps what that changed of the environment.
[[gnu::noinline]] void join_arms(ShapeReport& report, LocationId step_location, TypeEnv& env,
                                 std::vector<ArmEnd>& ends, StreamType& stream) {
  report.set_branch_changes(step_location, merge_arm_envs(env, ends));
  std::vector<StreamType> rest;
  rest.reserve(ends.size() - 1);
  for (std::size_t i = 1; i < ends.size(); ++i) rest.push_back(std::move(ends[i].stream));
  stream = join_arm_types(std::move(ends.front().stream), rest);
}

}  // namespace

ShapeDone check_branch_coverage(ShapeReport& report, const Step& step, StreamType& stream, TypeEnv& env,
                                const ActionLookup& actions, LocationId step_location) {
  // Only an if and a route have arms.
  if (!std::holds_alternative<Step::If>(step.data) && !std::holds_alternative<Step::Route>(step.data))
    return {};
  std::vector<ArmEnd> ends;
  ShapeDone done;
  for_each_nested_block(step, [&](const NestedBlock<const std::vector<Flow>>& arm) {
    done = check_arm(report, arm, stream, env, actions, step_location, ends);
    return done.has_value();
  });
  if (!done) return done;
  join_arms(report, step_location, env, ends, stream);
  return {};
}

ValueDesc join_value_types(const ffi::ValueTypeDesc& a, const ffi::ValueTypeDesc& b) {
  if (a.tag == ffi::FFI_DESC_UNCONSTRAINED || b.tag == ffi::FFI_DESC_UNCONSTRAINED) {
    return ValueDesc::unconstrained();
  }
  const bool a_single = a.tag == ffi::FFI_DESC_SINGLE;
  if (a_single != (b.tag == ffi::FFI_DESC_SINGLE)) return ValueDesc::unconstrained();
  if (a_single) {
    const PayloadKind kinds = a.u.single.kinds;
    if (kinds != b.u.single.kinds) return ValueDesc::unconstrained();
    const auto a_dims = desc_dimensions(a);
    const auto b_dims = desc_dimensions(b);
    if (!a_dims || !b_dims || a_dims->size() != b_dims->size()) return ValueDesc::single(kinds, std::nullopt);
    return ValueDesc::single(kinds, join_dims(*a_dims, *b_dims));
  }
  const auto a_components = desc_components(a);
  const auto b_components = desc_components(b);
  if (a_components.size() != b_components.size()) return ValueDesc::unconstrained();
  auto components = Vec<ffi::ValueTypeDesc>::with_capacity(a_components.size());
  for (std::size_t i = 0; i < a_components.size(); ++i) {
    // Composite descriptions nest as deep as the types they describe.
    components.push_back(
        with_stack_guard([&] { return join_value_types(a_components[i], b_components[i]).release(); }));
  }
  return ValueDesc::composite(std::move(components));
}

Dimensions join_dims(std::span<const ffi::FfiOptionU64> a, std::span<const ffi::FfiOptionU64> b) {
  auto dims = Dimensions::with_capacity(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool same = a[i].tag == ffi::FFI_SOME && b[i].tag == ffi::FFI_SOME && a[i].value == b[i].value;
    dims.push_back(same ? known_dimension(a[i].value) : open_dimension());
  }
  return dims;
}

StreamType join_arm_types(StreamType first, std::span<const StreamType> rest) {
  StreamType joined = std::move(first);
  for (const StreamType& arm : rest) {
    if (!joined || !arm) return std::nullopt;
    joined = desc_to_type(join_value_types(type_to_desc(*joined), type_to_desc(*arm)));
  }
  return joined;
}

}  // namespace kestrix
