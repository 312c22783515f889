/*
 * Takes a pipeline from file to checked result, with the passes feeding one another. The parsed
 * program goes into one CheckedPipeline, which then gathers the called names, loaded actions,
 * shape report and flow summaries; later passes read what earlier ones stored there, so the order
 * matters. A pass that fails returns at once with a failure built for its kind, and the source
 * text is attached on the way out. At several points an interrupt is tested before the pass's own
 * result, and so wins over it.
 */
#include "check_passes.hpp"

#include "finding_texts.hpp"
#include "flow_findings.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/runtime/resolver.hpp"
#include "kestrix/pipeline/runtime/run.hpp"
#include "kestrix/pipeline/runtime/search_roots.hpp"
#include "kestrix/pipeline/runtime/source_file.hpp"
#include "kestrix/pipeline/verifier/action_names.hpp"
#include "kestrix/pipeline/verifier/check.hpp"
#include "kestrix/pipeline/verifier/types.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "kestrix/support/os/folders.hpp"
#include "verdicts.hpp"

namespace kestrix::cli {
namespace {

using namespace check_detail;

// The given folder goes ahead of the others and so is searched first. Nothing removes duplicates:
// a folder that `rest` already holds then appears twice.
template <class T>
std::vector<T> with_front(const std::optional<T>& first, std::vector<T> rest) {
  if (first) rest.insert(rest.begin(), *first);
  return rest;
}

CheckOutcome run_passes(const std::string& source, const std::string& display_name, const OptionalPath& path,
                        const OptionalPath& plugins_path, const Settings& settings) {
  // The passes over a large file take seconds: an interrupt stops the check between them too.
  auto parsed = parse_pipeline(source);
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!parsed) return std::unexpected(syntax_failure(source, parsed.error(), display_name));
  CheckedPipeline checked{source, std::move(*parsed), {}, {}, {}, {}};
  // This refers into `checked`, which must not be moved from until the last pass has used it.
  const Program& program = checked.program;

  auto valid = validate_semantics(program);
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!valid) return std::unexpected(semantic_failure(checked.source, valid.error(), display_name));

  auto imports = build_import_table(program.imports);
  if (!imports) return std::unexpected(plain_error(std::move(imports.error())));
  checked.called_names = action_names(program.flows);
  ActionRegistry registry(with_front(path, action_search_roots(settings)));
  auto plugins = load_plugins(program.plugins, with_front(plugins_path, plugin_search_roots(settings)));
  if (!plugins) return std::unexpected(plain_error(std::move(plugins.error())));
  // Resolving the calls needs both the import table and the plugins, so these are built before any
  // action is loaded.
  auto actions = load_called_actions(program.flows, *imports, registry, *plugins);
  if (!actions) return std::unexpected(action_failure(checked.source, actions.error(), display_name));
  checked.actions = std::move(*actions);

  check_detail::WalkEnv env;
  for (const ParamDecl& param : program.params) {
    PayloadType type = annotation_to_type(param.annotation);
    // A default the run would leave unbound or refuse fails here, so the check never passes one.
    if (param.default_value) {
      const auto bound = default_binding(param, type);
      if (!bound || !*bound)
        return std::unexpected(default_failure(checked.source, param, type, display_name));
    }
    // The type is moved away only after the default has been tested against it. With two
    // parameters of one name, the later type replaces the earlier.
    env.insert_or_assign(param.name, std::move(type));
  }

  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  // An Invalid shape row is not a failure at this point: it stays in the stored report, and
  // print_check_report turns it into the command's error after showing the results.
  auto shapes = check_pipeline_shapes(program, PipelineActions(checked.actions));
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!shapes) return std::unexpected(plain_error(std::move(shapes.error())));
  checked.shapes = std::move(*shapes);

  auto flows =
      walk_flows({checked.source, display_name, program, checked.actions, checked.shapes}, std::move(env));
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!flows) return std::unexpected(std::move(flows.error()));
  checked.flows = std::move(*flows);
  return checked;
}

}  // namespace

CheckOutcome check_source(std::string source, const std::string& display_name, const OptionalPath& path,
                          const OptionalPath& plugins_path, const Settings& settings) {
  CheckOutcome outcome = run_passes(source, display_name, path, plugins_path, settings);
  // The passes read the text by reference and keep their own copy, so it is still whole here and
  // can move into the failure, whose diagnostics point into it.
  if (!outcome) outcome.error().source = std::move(source);
  return outcome;
}

CheckOutcome run_check_passes(const CliCommand::Check& check, const Settings& settings) {
  const std::string display_name = check.file.native();
  if (!path_exists(check.file)) return std::unexpected(missing_file_failure(display_name));
  auto source = read_pipeline_file(check.file);
  if (!source) return std::unexpected(plain_error(std::move(source.error().message)));
  return check_source(std::move(*source), display_name, check.path, check.plugins_path, settings);
}

}  // namespace kestrix::cli
