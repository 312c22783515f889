#pragma once

// The passes of `kestrix check`, in their fixed order: the file exists and reads, the text parses,
// the single-assignment and emit rules hold, every called action resolves to a cached, verified and
// loadable module, every parameter default fits its type, the shape contracts are evaluated, and a
// walk over the flows checks variable use and the payload kinds passed from step to step. The first
// pass that fails ends the check with what it shows and the error it returns; nothing here prints.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/render/diagnostic.hpp"
#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/pipeline/store/settings.hpp"
#include "kestrix/pipeline/verifier/shape_report.hpp"

namespace kestrix::cli {

// What the execution plan shows of one top-level flow.
struct FlowSummary {
  std::string input;               // "stream", or the access text of a leading variable source
  std::vector<std::string> chain;  // action names, taps ("$v"), emits, each/if/route texts
  std::string output;              // "-" unless a tap or emit set it; the last one wins
  std::size_t number = 0;          // 1-based, in file order
  friend bool operator==(const FlowSummary&, const FlowSummary&) = default;
};

// A pass that failed: a rule titled `rule` (when not empty) and the diagnostics (coded reports
// against the source, named by the file as typed) go first, then the markup lines on standard
// output (after an empty line when diagnostics were shown); `error` is what the command returns.
// Every value in the lines is escaped.
struct CheckFailure {
  std::string source;  // what the diagnostics point into
  std::string rule;
  std::vector<render::Diagnostic> diagnostics;
  std::vector<std::string> lines;
  std::string error;
};

// Everything the report of a passing check reads.
struct CheckedPipeline {
  std::string source;
  Program program;
  std::vector<std::string> called_names;  // first-seen order, `emit` left out
  ActionMap actions;
  std::vector<FlowSummary> flows;
  ShapeReport shapes;
};

using CheckOutcome = std::expected<CheckedPipeline, CheckFailure>;

// The passes over the file of `check`. Only reads, apart from what loading actions and plugins
// writes into the caches (lock files, immutable snapshots).
CheckOutcome run_check_passes(const CliCommand::Check& check, const Settings& settings);

// The passes after reading, over source text; `display_name` is the file as the user typed it.
// Actions and plugins are searched in the given folders first, then where the settings' search
// paths lead.
CheckOutcome check_source(std::string source, const std::string& display_name, const OptionalPath& path,
                          const OptionalPath& plugins_path, const Settings& settings);

}  // namespace kestrix::cli
