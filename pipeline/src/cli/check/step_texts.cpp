/*
 * Writes parsed steps and their parts back as short text that resembles the pipeline source.
 * plan_step_text chooses by the kind of step and passes emits, variable sources and each steps to
 * the narrower helpers, while var_access_text leaves its bracket items to slice_spec_text. The
 * results depend only on the arguments and are plain text, not escaped for markup.
 */
#include "step_texts.hpp"

#include <fmt/format.h>

#include "kestrix/pipeline/verifier/action_names.hpp"
#include "kestrix/support/overloaded.hpp"

namespace kestrix::cli {
namespace {

// Accepts null so that the result of an argument lookup can be passed straight in. The returned
// pointer refers into the given value and lives no longer than it does.
const std::string* string_literal(const SyntaxValue* value) {
  if (value == nullptr) return nullptr;
  const auto* text = std::get_if<SyntaxValue::String>(&value->data);
  return text == nullptr ? nullptr : &text->value;
}

}  // namespace

// Name x with field y and one group holding index 3 and the range 1 to 4 gives "$x.y[3, 1:4]". A
// second group would add its own pair of brackets.
std::string var_access_text(const VarRef& ref) {
  std::string text = "$" + ref.name;
  if (ref.field) text += "." + *ref.field;
  for (const auto& group : ref.slices) {
    text += '[';
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i != 0) text += ", ";
      text += slice_spec_text(group[i]);
    }
    text += ']';
  }
  return text;
}

// The visitor has no catch-all, so a new kind of slice does not compile until it is handled here.
// In a range the first colon is written even when both ends are absent: start 1 and step 2 without
// an end give "1::2".
std::string slice_spec_text(const SliceSpec& spec) {
  return std::visit(
      Overloaded{
          [](const SliceSpec::Index& index) { return std::to_string(index.value); },
          [](const SliceSpec::Full&) { return std::string(":"); },
          [](const SliceSpec::Range& range) {
            std::string text;
            if (range.start) text += std::to_string(*range.start);
            text += ':';
            if (range.end) text += std::to_string(*range.end);
            if (range.step) text += ":" + std::to_string(*range.step);
            return text;
          },
          [](const SliceSpec::NamedDim& dim) { return fmt::format("{}={}", dim.dim_name, dim.index); },
      },
      spec.data);
}

// A missing type is different from the Unknown variant: the first gives "dynamic axis", the second
// is labelled like an image.
std::string each_axis_label(const StreamType& stream) {
  if (!stream) return "dynamic axis";
  using V = PayloadType::Variant;
  switch (stream->variant) {
    case V::Unknown:
    case V::Image:
      return "channel axis";
    case V::Audio:
      return "channel axis (sample axis if mono)";
    case V::Bytes:
    case V::Arg:
    case V::Scalar:
    case V::Tensor:
    case V::Composite:
    case V::CompositeOf:
      break;
  }
  return "axis 0";
}

const SyntaxValue* find_named_arg(const std::vector<std::pair<std::string, SyntaxValue>>& named) {
  return named_argument(named, "name");
}

std::string emit_step_text(const Step::Call& call) {
  const std::string* output = string_literal(emit_name_argument(call));
  // A positional argument that is no string gives way to the argument "name" (validation refuses
  // such an emit before any plan is shown).
  if (output == nullptr) output = string_literal(find_named_arg(call.named));
  if (output == nullptr) return call.name;
  return fmt::format("{}(\"{}\")", call.name, *output);
}

// The each branch captures the outline step because the stream type that selects the axis label is
// kept there, not in the syntax node. step.step must not be null.
std::string plan_step_text(const OutlineStep& step) {
  return std::visit(
      Overloaded{
          [](const Step::Call& call) { return call.name == "emit" ? emit_step_text(call) : call.name; },
          [](const Step::Tap& tap) { return "$" + tap.name; },
          [](const Step::VarSource& source) { return var_access_text(source.var_ref); },
          [&step](const Step::Each& each) {
            return fmt::format("each (${}) (parallel, {}) {{ {} }}", each.variable,
                               each_axis_label(step.stream), fmt::join(action_names(each.body), " >> "));
          },
          [](const Step::If&) { return std::string("if/else"); },
          [](const Step::Route&) { return std::string("route"); },
      },
      step.step->data);
}

// An emit is recognised by its call name, the same test plan_step_text uses, so the two must
// change together.
bool names_output(const Step& step) {
  if (std::holds_alternative<Step::Tap>(step.data)) return true;
  const auto* call = std::get_if<Step::Call>(&step.data);
  return call != nullptr && call->name == "emit";
}

}  // namespace kestrix::cli
