/*
 * Lets Python read and write a run's bytes in place: element_buffer moves them into a new Python
 * object, and element_buffer_get lends that memory out. Each view holds a reference to the object,
 * so element_buffer_dealloc runs only after the last view is released. The type is made on first
 * use through type_once.
 */
#include "element_buffer.hpp"

#include <new>
#include <utility>

#include "classes.hpp"
#include "guard.hpp"

namespace kestrix::python {

namespace {

struct ElementBufferObject {
  PyObject_HEAD Vec<std::uint8_t> bytes;
};

Vec<std::uint8_t>& bytes_of(PyObject* self) {
  return reinterpret_cast<ElementBufferObject*>(self)->bytes;
}

// The bytes never move while the object lives, so exports need no count.
int element_buffer_get(PyObject* self, Py_buffer* view, int flags) {
  Vec<std::uint8_t>& bytes = bytes_of(self);
  // The 0 means not read-only, so consumers may write into the bytes.
  return PyBuffer_FillInfo(view, self, bytes.data(), static_cast<Py_ssize_t>(bytes.size()), 0, flags);
}

void element_buffer_dealloc(PyObject* self) {
  bytes_of(self).~Vec();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* make_element_buffer_type() {
  PyType_Slot slots[] = {
      {Py_bf_getbuffer, reinterpret_cast<void*>(element_buffer_get)},
      {Py_tp_dealloc, reinterpret_cast<void*>(element_buffer_dealloc)},
      {Py_tp_doc, const_cast<char*>("The elements of an array a run returned.")},
      {0, nullptr},
  };
  // Python code cannot instantiate the type: such an object would hold no constructed Vec for the
  // deallocator to destroy.
  PyType_Spec spec{"_kestrix.ElementBuffer", static_cast<int>(sizeof(ElementBufferObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* element_buffer_type_slot = nullptr;

}  // namespace

PyRef element_buffer(Vec<std::uint8_t> bytes) {
  PyTypeObject* type = type_once(element_buffer_type_slot, make_element_buffer_type);
  if (type == nullptr) type_object_fault("ElementBuffer");
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) throw PythonError{};
  // tp_alloc gave memory without a Vec in it, so one is constructed in place before self can be
  // released.
  new (&bytes_of(self.get())) Vec<std::uint8_t>(std::move(bytes));
  return self;
}

}  // namespace kestrix::python
