#pragma once

// The syntax tree of the pipeline language: plain owned values, copied deeply, never changed after
// parsing. Only the standard library is used here, so every reader of the tree can include it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrix {

// One item inside a bracket group of a variable reference.
struct SliceSpec {
  struct Index {
    std::int64_t value = 0;
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct Range {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<std::int64_t> step;
    friend bool operator==(const Range&, const Range&) = default;
  };
  // The whole axis; the grammar writes a lone ":" as a Range, but consumers handle Full all the same.
  struct Full {
    friend bool operator==(const Full&, const Full&) = default;
  };
  struct NamedDim {
    std::string dim_name;  // "dim" or "axis" as written
    std::int64_t index = 0;
    friend bool operator==(const NamedDim&, const NamedDim&) = default;
  };
  std::variant<Index, Range, Full, NamedDim> data;
  friend bool operator==(const SliceSpec&, const SliceSpec&) = default;
};

// $name, an optional .field and zero or more bracket groups of slice items.
struct VarRef {
  std::string name;
  std::optional<std::string> field;
  std::vector<std::vector<SliceSpec>> slices;
  friend bool operator==(const VarRef&, const VarRef&) = default;
};

// A literal or a variable reference.
struct SyntaxValue {
  struct Int {
    std::int64_t value = 0;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Float {
    double value = 0.0;
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Bool {
    bool value = false;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct Var {
    VarRef ref;
    friend bool operator==(const Var&, const Var&) = default;
  };
  std::variant<Int, Float, String, Bool, Var> data;
  friend bool operator==(const SyntaxValue&, const SyntaxValue&) = default;
};

// Comparison operators; the codes are fixed because the runtime selects the comparison by them.
enum class CompareOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// One argument of an action call as read, before the call sorts it into positional or named.
struct CallArg {
  struct Named {
    std::string name;
    SyntaxValue value;
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct Positional {
    SyntaxValue value;
    friend bool operator==(const Positional&, const Positional&) = default;
  };
  std::variant<Named, Positional> data;
  friend bool operator==(const CallArg&, const CallArg&) = default;
};

// left op right, the condition of `if` and of each `route` arm.
struct Condition {
  SyntaxValue left;
  CompareOp op = CompareOp::Eq;
  SyntaxValue right;
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Step;

// Steps joined by ">>"; the grammar never builds an empty flow. Blocks nest 100000 levels deep, so
// copying and comparing run under the stack guard and destruction releases nested flows one level at a
// time, never recursing (defined in syntax_tree.cpp).
struct Flow {
  std::vector<Step> steps;

  Flow() = default;
  Flow(std::vector<Step> steps);  // NOLINT(google-explicit-constructor): Flow{steps} reads naturally
  Flow(const Flow& other);
  Flow(Flow&& other) noexcept;
  Flow& operator=(const Flow& other);
  Flow& operator=(Flow&& other) noexcept;
  ~Flow();
  friend bool operator==(const Flow& a, const Flow& b);
};

struct RouteArm {
  Condition condition;
  std::vector<Flow> body;
  friend bool operator==(const RouteArm&, const RouteArm&) = default;
};

struct Step {
  // An action call; emission is a Call named exactly "emit".
  struct Call {
    std::string name;  // segments joined by "/"
    std::vector<SyntaxValue> positional;
    std::vector<std::pair<std::string, SyntaxValue>> named;
    friend bool operator==(const Call&, const Call&) = default;
  };
  struct Tap {
    std::string name;
    friend bool operator==(const Tap&, const Tap&) = default;
  };
  struct VarSource {
    VarRef var_ref;
    friend bool operator==(const VarSource&, const VarSource&) = default;
  };
  struct Each {
    std::string variable;
    std::vector<Flow> body;
    friend bool operator==(const Each&, const Each&) = default;
  };
  struct If {
    Condition condition;
    std::vector<Flow> then_branch;
    std::optional<std::vector<Flow>> else_branch;  // absent without "else"; may be present and empty
    friend bool operator==(const If&, const If&) = default;
  };
  struct Route {
    std::vector<RouteArm> arms;
    std::optional<std::vector<Flow>> else_arm;
    friend bool operator==(const Route&, const Route&) = default;
  };
  std::variant<Call, Tap, VarSource, Each, If, Route> data;
  friend bool operator==(const Step&, const Step&) = default;
};

// Which block of sub-flows a step holds: an each body, an if's then or else block, a route arm's body
// or a route's else arm ("default").
enum class BlockRole : std::uint8_t { EachBody, Then, Else, Arm, Default };

// One block of sub-flows inside a step; `FlowList` is `const std::vector<Flow>` or, for a step that
// is taken apart, `std::vector<Flow>`.
template <class FlowList>
struct NestedBlock {
  BlockRole role;
  FlowList& flows;
  const Condition* condition = nullptr;        // what chooses the block: the if's for Then, the arm's for Arm
  const std::string* loop_variable = nullptr;  // the each's, for EachBody
};

namespace syntax_detail {
inline const std::vector<Flow> kNoFlows;
}  // namespace syntax_detail

// The one walk of a step's nested blocks: calls visit(block) for each, in the tree's walk order (an
// each body; an if's then block, then its else block; each route arm's body in arm order, then the
// route's else arm). A missing else block or else arm is visited as an empty list, since no reader
// tells the two apart; the list of a missing block lives only as long as the call. Call, Tap and
// VarSource hold no blocks. When visit returns a bool, false ends the walk and the result is false.
template <class StepT, class Visit>
requires std::is_same_v<std::remove_const_t<StepT>, Step>
bool for_each_nested_block(StepT& step, Visit&& visit) {
  using FlowList = std::conditional_t<std::is_const_v<StepT>, const std::vector<Flow>, std::vector<Flow>>;
  using Block = NestedBlock<FlowList>;
  const auto go_on = [&visit](const Block& block) -> bool {
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const Block&>>) {
      visit(block);
      return true;
    } else {
      return static_cast<bool>(visit(block));
    }
  };
  // A missing block is the shared empty list, or for a step taken apart an empty list of its own
  // (which allocates nothing).
  std::vector<Flow> own_missing;
  FlowList* missing = &own_missing;
  if constexpr (std::is_const_v<StepT>) missing = &syntax_detail::kNoFlows;
  if (auto* each = std::get_if<Step::Each>(&step.data)) {
    return go_on(Block{BlockRole::EachBody, each->body, nullptr, &each->variable});
  }
  if (auto* branch = std::get_if<Step::If>(&step.data)) {
    return go_on(Block{BlockRole::Then, branch->then_branch, &branch->condition}) &&
           go_on(Block{BlockRole::Else, branch->else_branch ? *branch->else_branch : *missing});
  }
  if (auto* route = std::get_if<Step::Route>(&step.data)) {
    for (auto& arm : route->arms) {
      if (!go_on(Block{BlockRole::Arm, arm.body, &arm.condition})) return false;
    }
    return go_on(Block{BlockRole::Default, route->else_arm ? *route->else_arm : *missing});
  }
  return true;
}

// The first named argument called `name`, or null.
const SyntaxValue* named_argument(const std::vector<std::pair<std::string, SyntaxValue>>& named,
                                  std::string_view name);

// The value an emit step names its output by: the call's first positional argument when it has one,
// else its first named argument "name"; null without either. Whether it is a string is for the
// reader to judge.
const SyntaxValue* emit_name_argument(const Step::Call& call);

// Dimensions of a shape annotation in written order; an open dimension ("*" or from rank=N) is empty.
using AnnotatedShape = std::vector<std::optional<std::uint64_t>>;

// The declared type of an `accept` parameter; the variant order is the tag consumers switch on.
struct TypeAnnotation {
  struct Bytes {
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  struct IntArg {
    friend bool operator==(const IntArg&, const IntArg&) = default;
  };
  struct FloatArg {
    friend bool operator==(const FloatArg&, const FloatArg&) = default;
  };
  struct StrArg {
    friend bool operator==(const StrArg&, const StrArg&) = default;
  };
  struct BoolArg {
    friend bool operator==(const BoolArg&, const BoolArg&) = default;
  };
  struct Scalar {
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Tensor {
    std::optional<AnnotatedShape> shape;
    friend bool operator==(const Tensor&, const Tensor&) = default;
  };
  struct Image {
    std::optional<AnnotatedShape> shape;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Audio {
    std::optional<AnnotatedShape> shape;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Composite {
    friend bool operator==(const Composite&, const Composite&) = default;
  };
  // Composite lists nest 100000 levels deep: copied and compared under the stack guard, taken apart
  // in place (defined in syntax_tree.cpp).
  struct CompositeList {
    std::vector<TypeAnnotation> components;

    CompositeList() = default;
    CompositeList(std::vector<TypeAnnotation> components);  // NOLINT(google-explicit-constructor)
    CompositeList(const CompositeList& other);
    CompositeList(CompositeList&& other) noexcept;
    CompositeList& operator=(const CompositeList& other);
    CompositeList& operator=(CompositeList&& other) noexcept;
    ~CompositeList();
    friend bool operator==(const CompositeList& a, const CompositeList& b);
  };
  std::variant<Bytes, IntArg, FloatArg, StrArg, BoolArg, Scalar, Tensor, Image, Audio, Composite,
               CompositeList>
      data;
  friend bool operator==(const TypeAnnotation&, const TypeAnnotation&) = default;
};

// accept <type> $name [= default]
struct ParamDecl {
  TypeAnnotation annotation;
  std::string name;  // without the "$"
  std::optional<SyntaxValue> default_value;
  friend bool operator==(const ParamDecl&, const ParamDecl&) = default;
};

struct ImportItem {
  std::string name;
  std::optional<std::string> alias;
  friend bool operator==(const ImportItem&, const ImportItem&) = default;
};

struct ImportDecl {
  // import pack/version [as alias]
  struct Namespace {
    std::string pack;
    std::string version;
    std::optional<std::string> alias;
    friend bool operator==(const Namespace&, const Namespace&) = default;
  };
  // from pack/version import a [as b], ...  or  import pack/version/action [as alias]
  struct Items {
    std::string pack;
    std::string version;
    std::vector<ImportItem> items;
    friend bool operator==(const Items&, const Items&) = default;
  };
  std::variant<Namespace, Items> data;
  friend bool operator==(const ImportDecl&, const ImportDecl&) = default;
};

// plugin name/version
struct PluginDecl {
  std::string name;
  std::string version;
  friend bool operator==(const PluginDecl&, const PluginDecl&) = default;
};

// One pipeline; each list in source order.
struct Program {
  std::vector<ImportDecl> imports;
  std::vector<PluginDecl> plugins;
  std::vector<ParamDecl> params;
  std::vector<Flow> flows;
  friend bool operator==(const Program&, const Program&) = default;
};

// One-line debug texts of syntax values, as diagnostics show a parameter default: Int(3), Float(2.0),
// String("a\n"), Bool(true), Var(VarRef { name: "x", field: None, slices: [] }), Some(...) and None.
std::string syntax_value_debug(const SyntaxValue& value);
std::string optional_value_debug(const std::optional<SyntaxValue>& value);

}  // namespace kestrix
