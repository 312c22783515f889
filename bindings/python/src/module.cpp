// The extension module _kestrix: its initialiser adds the functions, then the classes.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "classes.hpp"
#include "guard.hpp"
#include "module_functions.hpp"
#include "pipeline_object.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_kestrix",
    "Python module initialization.",
    0,  // not -1: a repeated import calls the initialiser, which hands back the one module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The first addition that fails ends the initialisation with its Python error.
void add_object(PyObject* module, const char* name, PyObject* object) {
  if (object == nullptr) throw PythonError{};
  if (PyModule_AddObjectRef(module, name, object) < 0) throw PythonError{};
}

void init_module(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) throw PythonError{};
  for (PyMethodDef& function : module_functions()) {
    PyRef object = PyRef::steal(PyCFunction_NewEx(&function, nullptr, module_name.get()));
    add_object(module, function.ml_name, object.get());
  }
  add_object(module, "Pipeline", reinterpret_cast<PyObject*>(pipeline_type_or_null()));
  add_object(module, "Tensor", reinterpret_cast<PyObject*>(tensor_type_or_null()));
  add_object(module, "Image", reinterpret_cast<PyObject*>(image_type_or_null()));
  add_object(module, "Audio", reinterpret_cast<PyObject*>(audio_type_or_null()));
}

// Made once per process; a second interpreter cannot share it.
PyObject* the_module = nullptr;
PyInterpreterState* module_interpreter = nullptr;

PyObject* create_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (the_module != nullptr) {
    if (interpreter != module_interpreter) {
      raise(PyExc_ImportError, "_kestrix can be imported in one interpreter per process only");
    }
    return Py_NewRef(the_module);
  }
  PyRef module = PyRef::steal(PyModule_Create(&module_definition));
  if (!module) throw PythonError{};
  init_module(module.get());
  the_module = Py_NewRef(module.get());
  module_interpreter = interpreter;
  return module.release();
}

}  // namespace

}  // namespace kestrix::python

PyMODINIT_FUNC PyInit__kestrix() {
  return kestrix::python::guarded([] { return kestrix::python::create_module(); });
}
