#include "module_functions.hpp"

namespace kestrix::python {

// load and from_str join this table once the engine can compile a pipeline; run_cli once
// the command line exists.
std::span<PyMethodDef> module_functions() {
  return {};
}

}  // namespace kestrix::python
