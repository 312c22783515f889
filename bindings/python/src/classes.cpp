/*
 * Builds the Python heap types that wrap a data object, with format details for images and audio,
 * and gives C++ code access to their fields. Constructors check the arguments first, then
 * make_wrapper allocates the object and moves the fields in; wrapper_dealloc undoes both. Pickling
 * goes back through the constructors, so the reduce methods list arguments in constructor order.
 * The type objects sit in static slots that type_once fills on first use under the interpreter
 * lock, and the accessors compare an object's type against them.
 */
#include "classes.hpp"

#include <fmt/format.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "arguments.hpp"
#include "guard.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

namespace {

// An instance in memory: the interpreter's object header first, which the casts below rely on,
// then the C++ fields.
template <class Fields>
struct WrapperObject {
  PyObject_HEAD Fields fields;
};

// Allocates the object and moves the fields in; `data` gains a reference only on success.
template <class Fields>
PyObject* make_wrapper(PyTypeObject* type, Fields fields, PyObject* data) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw PythonError{};
  Py_INCREF(data);
  fields.data = data;
  // The memory holds no C++ object yet, so the fields are constructed in place; an assignment
  // would work on strings that were never constructed.
  new (&reinterpret_cast<WrapperObject<Fields>*>(self)->fields) Fields(std::move(fields));
  return self;
}

// The interpreter knows nothing of the C++ fields, so their destructor is called by hand before
// the memory is freed. The type is read before the free and released after it: tp_alloc took a
// reference to it for this instance.
template <class Fields>
void wrapper_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<WrapperObject<Fields>*>(self);
  Py_CLEAR(object->fields.data);
  object->fields.~Fields();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The targets receive borrowed references, so no error path has to release them. An absent
// optional argument leaves its target untouched, hence the nullptr initialisers in the callers.
void parse_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                     auto*... targets) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), targets...)) {
    throw PythonError{};
  }
}

PyObject* tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"data", nullptr};
    PyObject* data = nullptr;
    parse_arguments(args, kwargs, "O:Tensor", keywords, &data);
    return make_wrapper(type, TensorFields{nullptr}, data);
  });
}

PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"data", "color", "layout", nullptr};
    PyObject* data = nullptr;
    PyObject* color = nullptr;
    PyObject* layout = nullptr;
    parse_arguments(args, kwargs, "O|OO:Image", keywords, &data, &color, &layout);
    // The texts are read before make_wrapper allocates, so a TypeError here leaves no half-built
    // object. Image(a, layout="x") leaves color null, which becomes an empty optional, the same as
    // an explicit None.
    ImageFields fields{nullptr, read_optional_text(color, "color"), read_optional_text(layout, "layout")};
    return make_wrapper(type, std::move(fields), data);
  });
}

// Used when sample_rate is absent; an explicit None goes to read_u32 instead and raises TypeError.
constexpr std::uint32_t kDefaultSampleRate = 44100;

PyObject* audio_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"data", "sample_rate", "channels", "layout", nullptr};
    PyObject* data = nullptr;
    PyObject* sample_rate = nullptr;
    PyObject* channels = nullptr;
    PyObject* layout = nullptr;
    parse_arguments(args, kwargs, "O|OOO:Audio", keywords, &data, &sample_rate, &channels, &layout);
    AudioFields fields{nullptr,
                       sample_rate == nullptr ? kDefaultSampleRate : read_u32(sample_rate, "sample_rate"),
                       read_optional_u32(channels, "channels"), read_optional_text(layout, "layout")};
    return make_wrapper(type, std::move(fields), data);
  });
}

// A wrapper pickles as the call that makes it again. The array is itself an argument, so that
// NumPy pickles it, its buffer out of band under protocol 5.
PyRef optional_text(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  PyRef object =
      PyRef::steal(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
  if (!object) throw PythonError{};
  return object;
}

PyRef optional_number(const std::optional<std::uint32_t>& number) {
  if (!number) return PyRef::borrow(Py_None);
  PyRef object = PyRef::steal(PyLong_FromUnsignedLong(*number));
  if (!object) throw PythonError{};
  return object;
}

// Makes no type check: the callers are methods of the class itself, and the interpreter checks
// self before calling them.
template <class Fields>
const Fields& fields_of(PyObject* self) {
  return reinterpret_cast<WrapperObject<Fields>*>(self)->fields;
}

// (the class, (arguments...)); every argument a new reference, none null.
PyObject* reduced(PyObject* self, std::initializer_list<PyObject*> arguments) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!tuple) throw PythonError{};
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference, so the tuple gets one of its own and the caller's is
  // untouched.
  for (PyObject* argument : arguments) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(argument));
  // PyTuple_Pack takes its own references, so the PyRef still releases the argument tuple on
  // return.
  PyObject* result = PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), tuple.get());
  if (result == nullptr) throw PythonError{};
  return result;
}

PyObject* tensor_reduce(PyObject* self, PyObject*) {
  return guarded([&] { return reduced(self, {fields_of<TensorFields>(self).data}); });
}

PyObject* image_reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    const ImageFields& fields = fields_of<ImageFields>(self);
    // The temporary PyRefs live until the full expression ends, after reduced has taken its own
    // references, so the raw pointers stay valid during the call.
    return reduced(self,
                   {fields.data, optional_text(fields.color).get(), optional_text(fields.layout).get()});
  });
}

PyObject* audio_reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    const AudioFields& fields = fields_of<AudioFields>(self);
    // Audio(a, channels=2) reduces to (Audio, (a, 44100, 2, None)): the rate is written out even
    // when it was defaulted, so loading does not depend on the default.
    PyRef sample_rate = optional_number(fields.sample_rate);
    return reduced(self, {fields.data, sample_rate.get(), optional_number(fields.channels).get(),
                          optional_text(fields.layout).get()});
  });
}

constexpr const char kReduceDoc[] = "Pickles as the call that makes the same wrapper.";

PyMethodDef tensor_methods[] = {
    {"__reduce__", tensor_reduce, METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef image_methods[] = {
    {"__reduce__", image_reduce, METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef audio_methods[] = {
    {"__reduce__", audio_reduce, METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Documentation in the interpreter's signature convention: "Name(signature)\n--\n\nDocstring".
constexpr const char kTensorDoc[] =
    "Tensor(data)\n--\n\nForces a NumPy array to be passed as a plain `Payload::Tensor`.";
constexpr const char kImageDoc[] =
    "Image(data, color=None, layout=None)\n--\n\nForces a NumPy array to be passed as a `Payload::Image`.";
constexpr const char kAudioDoc[] =
    "Audio(data, sample_rate=..., channels=None, layout=None)\n--\n\n"
    "Forces a NumPy array to be passed as a `Payload::Audio`.";

// The instance size covers header and fields, so tp_alloc reserves room for both. The name must
// outlive the type, so callers pass literals.
template <class Fields>
PyTypeObject* make_wrapper_type(const char* name, newfunc constructor, const char* doc,
                                PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(constructor)},
      {Py_tp_methods, methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(&wrapper_dealloc<Fields>)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  // Not a base type, no instance dictionary, no weak references.
  PyType_Spec spec{name, static_cast<int>(sizeof(WrapperObject<Fields>)), 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* make_tensor_type() {
  return make_wrapper_type<TensorFields>("_kestrix.Tensor", tensor_new, kTensorDoc, tensor_methods);
}
PyTypeObject* make_image_type() {
  return make_wrapper_type<ImageFields>("_kestrix.Image", image_new, kImageDoc, image_methods);
}
PyTypeObject* make_audio_type() {
  return make_wrapper_type<AudioFields>("_kestrix.Audio", audio_new, kAudioDoc, audio_methods);
}

PyTypeObject* tensor_type_slot = nullptr;
PyTypeObject* image_type_slot = nullptr;
PyTypeObject* audio_type_slot = nullptr;

// The object must not be null. The result points into it and is valid only while a reference keeps
// it alive.
template <class Fields>
const Fields* fields_if(PyObject* object, PyTypeObject* type) {
  if (Py_TYPE(object) != type) return nullptr;  // the classes cannot be subclassed
  return &reinterpret_cast<WrapperObject<Fields>*>(object)->fields;
}

}  // namespace

PyTypeObject* type_once(PyTypeObject*& slot, PyTypeObject* (*make)()) noexcept {
  if (slot != nullptr) return slot;
  // A C++ exception from make becomes null with the Python error set, which this function passes
  // on.
  PyTypeObject* made = guarded_call<PyTypeObject*>(nullptr, make);
  if (made == nullptr) return nullptr;
  // The classes are made as "_kestrix.Name", so that their __module__ says where Python finds them
  // (pickle to pickle one by reference, Dask to look at an argument's type); their own name, in
  // messages, loses the prefix (it points into the static spec name).
  if (const char* dot = std::strrchr(made->tp_name, '.')) made->tp_name = dot + 1;
  PyType_Modified(made);
  // Making a type may run Python code; a thread that got there first wins.
  if (slot == nullptr) {
    slot = made;
  } else {
    // One type object must serve all callers, because fields_if compares by identity; the spare is
    // dropped.
    Py_DECREF(made);
  }
  return slot;
}

// Printing also clears the Python error, so guarded can set the internal fault in its place when
// the throw reaches it.
void type_object_fault(const char* name) {
  PyErr_Print();
  throw InternalFault(fmt::format("failed to create type object for {}", name));
}

PyTypeObject* tensor_type_or_null() noexcept {
  return type_once(tensor_type_slot, make_tensor_type);
}
PyTypeObject* image_type_or_null() noexcept {
  return type_once(image_type_slot, make_image_type);
}
PyTypeObject* audio_type_or_null() noexcept {
  return type_once(audio_type_slot, make_audio_type);
}

PyTypeObject* tensor_type() {
  PyTypeObject* type = tensor_type_or_null();
  if (type == nullptr) type_object_fault("Tensor");
  return type;
}
PyTypeObject* image_type() {
  PyTypeObject* type = image_type_or_null();
  if (type == nullptr) type_object_fault("Image");
  return type;
}
PyTypeObject* audio_type() {
  PyTypeObject* type = audio_type_or_null();
  if (type == nullptr) type_object_fault("Audio");
  return type;
}

// Null means an object of another class; a type that cannot be made throws instead, so the two
// cannot be confused.
const TensorFields* as_tensor_wrapper(PyObject* object) {
  return fields_if<TensorFields>(object, tensor_type());
}
const ImageFields* as_image_wrapper(PyObject* object) {
  return fields_if<ImageFields>(object, image_type());
}
const AudioFields* as_audio_wrapper(PyObject* object) {
  return fields_if<AudioFields>(object, audio_type());
}

}  // namespace kestrix::python
