#pragma once

#include <expected>

#include "argument_parser.hpp"
#include "kestrix/pipeline/cli/command.hpp"

namespace kestrix::cli {

// Turns the matches of the `kestrix` definition into the parsed record, moving every value out.
// Its errors (no subcommand, an unknown subcommand, a required value missing) guard the
// conversion: matches of the definition never lead to them.
std::expected<Cli, ArgumentError> parse_cli_matches(ArgumentMatches matches);

}  // namespace kestrix::cli
