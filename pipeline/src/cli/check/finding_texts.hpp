#pragma once

// The words of `kestrix check`, every code in one place: what a failing pass found becomes its coded
// diagnostic, the verdict lines and the error the command returns. The passes (check_passes.cpp)
// only decide which of these a pipeline gets.
//   E001  a syntax error                    E004  a variable read before it is declared
//   E002  a broken assignment or emit rule  E005  a payload kind the next action does not accept
//   E003  an action that cannot be made     E007  a default its type cannot hold, or an argument
//         ready                                   parameter piped into a chain

#include <string>
#include <vector>

#include "check_passes.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/pipeline/verifier/flow_walk.hpp"

namespace kestrix::cli {

// The reason of a parse error as the check shows it.
std::string parse_reason_text(const ParseError& error);

namespace check_detail {

// The file named on the command line does not exist (no diagnostic: there is no source).
CheckFailure missing_file_failure(const std::string& display_name);

// E001, one diagnostic per parse error.
CheckFailure syntax_failure(const std::string& source, const std::vector<ParseError>& errors,
                            const std::string& display_name);

// E002, from the message of the first violation semantic validation found.
CheckFailure semantic_failure(const std::string& source, const std::string& message,
                              const std::string& display_name);

// E003, for the called action that could not be resolved, loaded or instantiated.
CheckFailure action_failure(const std::string& source, const ActionLoadError& error,
                            const std::string& display_name);

// E007, for a parameter whose declared type `type` cannot hold its default.
CheckFailure default_failure(const std::string& source, const ParamDecl& param, const PayloadType& type,
                             const std::string& display_name);

// E004, E005 or E007, for what the flow walk found.
CheckFailure flow_failure(const std::string& source, const FlowFinding& found,
                          const std::string& display_name);

}  // namespace check_detail
}  // namespace kestrix::cli
