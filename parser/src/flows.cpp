#include "flows.hpp"

#include <string>
#include <utility>

#include "lexical.hpp"
#include "nesting.hpp"
#include "padding.hpp"
#include "values.hpp"

namespace kestrix::parser {
namespace {

Result<Step> var_source_step(Input& in, std::size_t pos) {
  Result<VarRef> ref = var_ref_parser(in, pos);
  if (!ref) return failure<Step>(std::move(ref.error()));
  return success(Step{Step::VarSource{std::move(ref->value)}}, ref->pos, std::move(ref->alt));
}

Result<Step> call_step(Input& in, std::size_t pos) {
  Result<ActionCallParts> call = action_call(in, pos);
  if (!call) return failure<Step>(std::move(call.error()));
  ActionCallParts& parts = call->value;
  return success(Step{Step::Call{std::move(parts.name), std::move(parts.positional), std::move(parts.named)}},
                 call->pos, std::move(call->alt));
}

// One iteration of the later steps: padding ">>" padding later-step padding.
Result<Step> later_iteration(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(padded_text(in, seq.pos(), U">>"))) return seq.fail<Step>();
  Result<Step> step = later_step(in, seq.pos());
  if (!seq.pass(step)) return seq.fail<Step>();
  skip_padding(in, seq);
  return seq.succeed(std::move(step->value));
}

// A body written as a single flow: a list of exactly that flow.
Result<std::vector<Flow>> single_flow_body(Input& in, std::size_t pos) {
  Result<Flow> flow = flow_parser(in, pos);
  if (!flow) return failure<std::vector<Flow>>(std::move(flow.error()));
  std::vector<Flow> body;
  body.reserve(1);
  body.push_back(std::move(flow->value));
  return success(std::move(body), flow->pos, std::move(flow->alt));
}

// A block, else a single flow: the choice written out, so that a nested body adds no generic choice
// frames to the stack.
Result<std::vector<Flow>> route_body(Input& in, std::size_t pos) {
  const std::size_t mark = in.recorded_mark();
  Result<std::vector<Flow>> block = block_parser(in, pos);
  if (block) return block;
  in.rollback_recorded(mark);
  Result<std::vector<Flow>> flow = single_flow_body(in, pos);
  if (flow) return flow;
  in.rollback_recorded(mark);
  return failure<std::vector<Flow>>(merge_failures(block.error(), flow.error()));
}

// condition padding "=>" padding body.
Result<RouteArm> route_arm(Input& in, std::size_t pos) {
  Sequence seq(pos);
  Result<Condition> condition = condition_parser(in, seq.pos());
  if (!seq.pass(condition)) return seq.fail<RouteArm>();
  if (!seq.take(padded_text(in, seq.pos(), U"=>"))) return seq.fail<RouteArm>();
  Result<std::vector<Flow>> body = route_body(in, seq.pos());
  if (!seq.pass(body)) return seq.fail<RouteArm>();
  return seq.succeed(RouteArm{std::move(condition->value), std::move(body->value)});
}

// "else" padding "=>" padding body; the padding before "else" was read by what came before.
Result<std::vector<Flow>> route_else_arm(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, "else")) return seq.fail<std::vector<Flow>>();
  if (!seq.take(padded_text(in, seq.pos(), U"=>"))) return seq.fail<std::vector<Flow>>();
  std::optional<std::vector<Flow>> body = seq.take(route_body(in, seq.pos()));
  if (!body) return seq.fail<std::vector<Flow>>();
  return seq.succeed(std::move(*body));
}

// padded "else" and a block.
Result<std::vector<Flow>> if_else_part(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(padded_word(in, seq.pos(), "else"))) return seq.fail<std::vector<Flow>>();
  std::optional<std::vector<Flow>> block = seq.take(block_parser(in, seq.pos()));
  if (!block) return seq.fail<std::vector<Flow>>();
  return seq.succeed(std::move(*block));
}

// The identifier at pos, when one starts there.
std::optional<Span> identifier_at(const Input& in, std::size_t pos) {
  if (in.at_end(pos) || !is_identifier_start(in[pos])) return std::nullopt;
  std::size_t end = pos + 1;
  while (!in.at_end(end) && is_ascii_word_char(in[end])) ++end;
  return Span{pos, end};
}

bool span_is(const Input& in, Span span, std::u32string_view word) {
  return in.chars().substr(span.start, span.end - span.start) == word;
}

// The failure of the whole choice when the keyword's own rule failed with `failed_rule`: the other
// keyword rules read another word, then the variable alternative and the call (which refuses the
// keyword as a name) fail too.
template <class Variable>
[[gnu::noinline]] Failure keyword_step_failure(Input& in, std::size_t pos, Span word, int selected,
                                               const Failure& failed_rule, Variable& variable) {
  Failure failed = selected == 0 ? failed_rule : word_mismatch(word);
  for (int i = 1; i < 3; ++i)
    failed = merge_failures(failed, i == selected ? failed_rule : word_mismatch(word));
  failed = merge_failures(failed, variable(in, pos).error());
  return merge_failures(failed, call_step(in, pos).error());
}

// A step that begins with a word other than the three keywords: only the call can succeed.
template <class Variable>
[[gnu::noinline]] Result<Step> call_choice(Input& in, std::size_t pos, Span word, Variable& variable) {
  Result<Step> call = call_step(in, pos);
  if (call) return call;
  Failure failed = word_mismatch(word);  // each, if and route read another word
  failed = merge_failures(failed, variable(in, pos).error());
  return failure<Step>(merge_failures(failed, call.error()));
}

// The ordered choice of steps: each, if, route, the variable alternative (a variable source or a tap),
// an action call. The word at the step's start selects the only alternative that can get past its first
// test, which runs alone; a choice drops the failures before its winner, and when the selected
// alternative fails, the others' failures are merged around its own in the order of the choice, so the
// outcome is exactly the plain choice's. Keeping nested steps out of a generic choice also keeps the
// stack taken per level of nesting small.
template <class Variable>
Result<Step> step_choice(Input& in, std::size_t pos, Variable& variable) {
  const std::optional<Span> word = identifier_at(in, pos);
  if (!word) return choice<Step>(in, pos, each_step, if_step, route_step, variable, call_step);
  int selected = -1;
  if (span_is(in, *word, U"each")) {
    selected = 0;
  } else if (span_is(in, *word, U"if")) {
    selected = 1;
  } else if (span_is(in, *word, U"route")) {
    selected = 2;
  }
  if (selected < 0) return call_choice(in, pos, *word, variable);
  const std::size_t mark = in.recorded_mark();
  Result<Step> step = selected == 0   ? each_step(in, pos)
                      : selected == 1 ? if_step(in, pos)
                                      : route_step(in, pos);
  if (step) return step;
  in.rollback_recorded(mark);
  const Failure failed = keyword_step_failure(in, pos, *word, selected, step.error(), variable);
  in.rollback_recorded(mark);
  return failure<Step>(failed);
}

// The steps of a flow go straight into its list. Both readers stay out of flow_body's frame, which
// every level of nesting keeps on the stack.
[[gnu::noinline]] bool read_first_step(Input& in, Sequence& seq, std::vector<Step>& steps) {
  Result<Step> first = first_step(in, seq.pos());
  if (!first) {
    seq.note(first.error());
    return false;
  }
  seq.take(success(Unit{}, first->pos, first->alt));
  steps.push_back(std::move(first->value));
  return true;
}

[[gnu::noinline]] Result<std::size_t> read_later_steps(Input& in, std::size_t pos, std::vector<Step>& steps) {
  return repeat(in, pos, 0, later_iteration, [&steps](Step&& step) { steps.push_back(std::move(step)); });
}

}  // namespace

Result<Flow> flow_parser(Input& in, std::size_t pos) {
  // Every step begins with a word or a variable.
  return nested_level<Flow>(
      in, pos, [](char32_t c) { return is_identifier_start(c) || c == U'$'; }, flow_body);
}

Result<Flow> flow_body(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  std::vector<Step> steps;
  if (!read_first_step(in, seq, steps)) return seq.fail<Flow>();
  seq.take(read_later_steps(in, seq.pos(), steps));
  skip_padding(in, seq);
  return seq.succeed(Flow(std::move(steps)));
}

Result<Step> first_step(Input& in, std::size_t pos) {
  return step_choice(in, pos, var_source_step);
}

Result<Step> later_step(Input& in, std::size_t pos) {
  return step_choice(in, pos, tap_step);
}

Result<Step> tap_step(Input& in, std::size_t pos) {
  Result<std::string> name = prefixed_name(in, pos, U'$');
  if (!name) return failure<Step>(std::move(name.error()));
  return success(Step{Step::Tap{std::move(name->value)}}, name->pos, std::move(name->alt));
}

Result<std::vector<Flow>> block_parser(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(padded_text(in, seq.pos(), U"{"))) return seq.fail<std::vector<Flow>>();
  std::vector<Flow> flows;
  seq.take(
      repeat(in, seq.pos(), 0, flow_parser, [&flows](Flow&& flow) { flows.push_back(std::move(flow)); }));
  if (!seq.take(padded_text(in, seq.pos(), U"}"))) return seq.fail<std::vector<Flow>>();
  return seq.succeed(std::move(flows));
}

Result<Step> each_step(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, "each")) return seq.fail<Step>();
  skip_padding(in, seq);
  if (!seq.take(character(in, seq.pos(), U'('))) return seq.fail<Step>();
  std::optional<std::string> variable = seq.take(prefixed_name(in, seq.pos(), U'$'));
  if (!variable) return seq.fail<Step>();
  if (!seq.take(character(in, seq.pos(), U')'))) return seq.fail<Step>();
  skip_padding(in, seq);
  std::optional<std::vector<Flow>> body = seq.take(block_parser(in, seq.pos()));
  if (!body) return seq.fail<Step>();
  return seq.succeed(Step{Step::Each{std::move(*variable), std::move(*body)}});
}

Result<Step> if_step(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, "if")) return seq.fail<Step>();
  skip_padding(in, seq);
  if (!seq.take(character(in, seq.pos(), U'('))) return seq.fail<Step>();
  std::optional<Condition> condition = seq.take(condition_parser(in, seq.pos()));
  if (!condition) return seq.fail<Step>();
  if (!seq.take(character(in, seq.pos(), U')'))) return seq.fail<Step>();
  skip_padding(in, seq);
  std::optional<std::vector<Flow>> then_branch = seq.take(block_parser(in, seq.pos()));
  if (!then_branch) return seq.fail<Step>();
  std::optional<std::vector<Flow>> else_branch = *seq.take(optional(in, seq.pos(), if_else_part));
  return seq.succeed(Step{Step::If{std::move(*condition), std::move(*then_branch), std::move(else_branch)}});
}

Result<RouteArmsParts> route_arms(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, "route")) return seq.fail<RouteArmsParts>();
  if (!seq.take(padded_text(in, seq.pos(), U"{"))) return seq.fail<RouteArmsParts>();
  RouteArmsParts parts;
  seq.take(repeat(in, seq.pos(), 0, route_arm,
                  [&parts](RouteArm&& arm) { parts.arms.push_back(std::move(arm)); }));
  parts.else_arm = *seq.take(optional(in, seq.pos(), route_else_arm));
  return seq.succeed(std::move(parts));
}

Result<Step> route_step(Input& in, std::size_t pos) {
  Sequence seq(pos);
  std::optional<RouteArmsParts> parts = seq.take(route_arms(in, seq.pos()));
  if (!parts) return seq.fail<Step>();
  if (!seq.take(padded_text(in, seq.pos(), U"}"))) return seq.fail<Step>();
  return seq.succeed(Step{Step::Route{std::move(parts->arms), std::move(parts->else_arm)}});
}

}  // namespace kestrix::parser
