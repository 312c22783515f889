/*
 * Puts a readable prefix for the error's kind before its message, so a Parse error with the
 * message "bad token" reads "Parse error: bad token".
 */
#include "kestrix/core_types/pipeline_error.hpp"

namespace kestrix {

std::string pipeline_error_text(const PipelineError& error) {
  // Stays empty for a kind that matches no case, and the message then comes back alone.
  const char* prefix = "";
  switch (error.kind) {
    case PipelineError::Kind::Io:
      prefix = "I/O error: ";
      break;
    case PipelineError::Kind::Parse:
      prefix = "Parse error: ";
      break;
    case PipelineError::Kind::Compile:
      prefix = "Compile error: ";
      break;
    case PipelineError::Kind::Action:
      prefix = "Action error: ";
      break;
    case PipelineError::Kind::Execution:
      prefix = "Execution error: ";
      break;
    case PipelineError::Kind::Type:
      prefix = "Type error: ";
      break;
  }
  return prefix + error.message;
}

}  // namespace kestrix
