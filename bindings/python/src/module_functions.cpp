#include "module_functions.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "compiled_object.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "interpreter_lock.hpp"
#include "kestrix/pipeline/cli/entry.hpp"
#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/pipeline/runtime/run.hpp"
#include "kestrix/pipeline/runtime/source_file.hpp"
#include "kestrix/pipeline/store/settings.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/os/file_descriptor.hpp"
#include "pipeline_object.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

namespace {

// Compiles against the caches the environment names now (the settings are read afresh for every
// compilation), with the interpreter lock held except while waiting for a cache lock or the disk
// (a large file read, hashed or copied). `source` gives the text to compile, or the error of
// reading it. An interrupt raises the handler's exception (KeyboardInterrupt), not the error the
// stopped work gives.
template <class Source>
PyObject* compile_to_object(Source&& source) {
  CommandScope interrupts(python_signal_raised, kInterpreterLockReleasedInWaits);
  std::expected<std::string, PipelineError> text = source();
  if (interrupts.interrupted()) throw PythonError{};
  if (!text) raise_pipeline_error(std::move(text.error()));
  auto compiled = compile_or_raise(*text, search_paths(read_settings()), interrupts);
  // Kept for pickling.
  return new_pipeline_object(runnable(std::move(compiled),
                                      std::make_shared<const std::string>(std::move(*text)),
                                      RunnablePipeline::Runs::OneAtATime));
}

PyObject* one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
  const char* const keywords[] = {name, nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value))
    throw PythonError{};
  return value;
}

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // Only a str: a path object or bytes is refused.
    const std::string path = read_text(one_argument(args, kwargs, "O:load", "path"), "path");
    return compile_to_object([&] { return read_pipeline_file(path); });
  });
}

PyObject* from_str(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    std::string source = read_text(one_argument(args, kwargs, "O:from_str", "source"), "source");
    return compile_to_object(
        [&]() -> std::expected<std::string, PipelineError> { return std::move(source); });
  });
}

// Runs the command line with the interpreter lock held except while it waits for a cache lock, the
// network or the disk: its output goes to the process's descriptors 1 and 2 (/dev/null where they
// are closed), not through sys.stdout and sys.stderr, and a failed command is an exit code, never an
// exception. A signal handler's exception (KeyboardInterrupt after Ctrl-C) stops the command and is
// raised here: an interrupted command did not fail.
PyObject* run_cli(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return run_command_line(one_argument(args, kwargs, "O:run_cli", "args"), python_signal_raised);
  });
}

template <class Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Documentation in the interpreter's signature convention: "name(signature)\n--\n\ndescription".
PyMethodDef functions[] = {
    {"load", as_cfunction(load), METH_VARARGS | METH_KEYWORDS,
     "load(path)\n--\n\nCompiles and loads a `.kest` pipeline file from disk."},
    {"from_str", as_cfunction(from_str), METH_VARARGS | METH_KEYWORDS,
     "from_str(source)\n--\n\nCompiles a `.kest` pipeline DSL source string directly."},
    {"run_cli", as_cfunction(run_cli), METH_VARARGS | METH_KEYWORDS,
     "run_cli(args)\n--\n\nExecutes the Kestrix CLI with the specified command-line arguments."},
};

}  // namespace

// A handler that raises, as the one for SIGINT does with KeyboardInterrupt, stops the call and
// leaves its exception set. On a thread other than the main one no handler runs.
bool python_signal_raised() {
  return PyErr_CheckSignals() != 0;
}

PyObject* run_command_line(PyObject* args, InterruptCheck check) {
  open_closed_standard_descriptors();
  std::vector<std::string> arguments{"kestrix"};
  for (std::string& item : read_text_sequence(args, "args")) arguments.push_back(std::move(item));
  render::Console console = render::Console::standard();
  CommandScope interrupts(check, kInterpreterLockReleasedInWaits);
  const int code = cli::run_cli_main(std::move(arguments), console);
  // The console writes unbuffered; this is for anything printed through the standard streams.
  std::cout.flush();
  std::fflush(stdout);
  if (interrupts.interrupted()) throw PythonError{};
  return PyLong_FromLong(code);
}

std::span<PyMethodDef> module_functions() {
  return functions;
}

}  // namespace kestrix::python
