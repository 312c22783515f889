#pragma once

// The error of compiling and running a pipeline, with its text. Compiling, running, the
// preparation and the Python module all report it; the Python module maps each kind to an
// exception type.

#include <string>

namespace kestrix {

// The one error of compiling and running a pipeline; a plain value, returned, never thrown.
struct PipelineError {
  enum class Kind { Io, Parse, Compile, Action, Execution, Type };

  Kind kind;
  std::string message;  // for Io: the operating system's own text of the error

  static PipelineError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static PipelineError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static PipelineError compile(std::string text) { return {Kind::Compile, std::move(text)}; }
  static PipelineError action(std::string text) { return {Kind::Action, std::move(text)}; }
  static PipelineError execution(std::string text) { return {Kind::Execution, std::move(text)}; }
  static PipelineError type(std::string text) { return {Kind::Type, std::move(text)}; }

  friend bool operator==(const PipelineError&, const PipelineError&) = default;
};

// "I/O error: ...", "Parse error: ...", and so on, with the message unchanged.
std::string pipeline_error_text(const PipelineError& error);

}  // namespace kestrix
