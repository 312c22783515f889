#include "errors.hpp"

#include "guard.hpp"

namespace kestrix::python {

namespace {

PyObject* exception_class(PipelineError::Kind kind) noexcept {
  switch (kind) {
    case PipelineError::Kind::Io:
      return PyExc_OSError;
    case PipelineError::Kind::Parse:
    case PipelineError::Kind::Compile:
      return PyExc_ValueError;
    case PipelineError::Kind::Action:
    case PipelineError::Kind::Execution:
      return PyExc_RuntimeError;
    case PipelineError::Kind::Type:
      return PyExc_TypeError;
  }
  return PyExc_RuntimeError;
}

}  // namespace

void raise_pipeline_error(PipelineError error) {
  // An OSError made from its message alone: no subclass is picked and errno stays None.
  const std::string message =
      error.kind == PipelineError::Kind::Io ? error.message : pipeline_error_text(error);
  raise(exception_class(error.kind), message);
}

}  // namespace kestrix::python
