#include "to_python.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "buffer_view.hpp"
#include "element_buffer.hpp"
#include "guard.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "numpy_api.hpp"

namespace kestrix::python {

namespace {

PyRef text_object(const ffi::FfiString& text) {
  const std::string_view view = text_view(text);
  PyRef object =
      PyRef::steal(PyUnicode_DecodeUTF8(view.data(), static_cast<Py_ssize_t>(view.size()), "replace"));
  if (!object) throw PythonError{};
  return object;
}

PyRef bytes_object(const std::uint8_t* data, std::uint64_t size) {
  PyRef object = PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
  if (!object) throw PythonError{};
  return object;
}

// NumPy's dtype for the element types that come back as arrays; nothing for the others.
PyObject* numpy_dtype_of(const NumPy& numpy, DType dtype) {
  switch (dtype) {
    case DType::U8:
      return numpy.uint8;
    case DType::I32:
      return numpy.int32;
    case DType::F32:
      return numpy.float32;
    default:
      return nullptr;
  }
}

bool is_array_type(DType dtype) {
  return dtype == DType::U8 || dtype == DType::I32 || dtype == DType::F32;
}

PyRef shape_tuple(std::span<const std::uint64_t> shape) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!tuple) throw PythonError{};
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    PyObject* size = PyLong_FromUnsignedLongLong(shape[axis]);
    if (size == nullptr) throw PythonError{};
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(axis), size);
  }
  return tuple;
}

// A new array of NumPy's own memory, the elements copied into it: never over the shared buffer, so
// that it is independent of the payload.
PyRef filled_array(const NumPy& numpy, PyObject* shape, PyObject* dtype, const std::uint8_t* source,
                   std::uint64_t size) {
  PyObject* arguments[] = {shape, dtype};
  PyRef array = PyRef::steal(PyObject_Vectorcall(numpy.empty, arguments, 2, nullptr));
  if (!array) throw PythonError{};
  if (size != 0) {
    const BufferView elements(array.get(), PyBUF_WRITABLE);
    std::memcpy(elements.view().buf, source, size);
  }
  return array;
}

// A new array over `rows` (not empty), which its base object owns and keeps alive as long as the
// array: the materialised view is not copied again.
PyRef array_over(const NumPy& numpy, PyObject* shape, PyObject* dtype, Vec<std::uint8_t> rows) {
  PyRef buffer = element_buffer(std::move(rows));
  PyRef array = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(numpy.ndarray), shape,
                                                          dtype, buffer.get(), nullptr));
  if (!array) throw PythonError{};
  return array;
}

}  // namespace

PyRef tensor_to_numpy(const ffi::Tensor& tensor) {
  const DType dtype = tensor_dtype(tensor);
  const auto byte_size = checked_byte_size(tensor_shape(tensor), dtype);
  if (!byte_size || *byte_size > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
    raise(PyExc_ValueError,
          fmt::format("Shape {} is too large for a Python value", format_shape(tensor_shape(tensor))));
  }

  // One copy either way: from the shared buffer when the elements lie in place, else the
  // materialisation of the view, which is handed to the result as it is.
  const bool in_place = tensor_is_readable_in_place(tensor);
  Vec<std::uint8_t> rows;
  if (!in_place) {
    rows = tensor_to_contiguous(tensor);
    if (rows.size() != *byte_size) {
      raise(PyExc_ValueError, fmt::format("Element data of {} bytes does not fill shape {} of {} bytes",
                                          rows.size(), format_shape(tensor_shape(tensor)), *byte_size));
    }
  }
  const std::uint8_t* source =
      in_place && *byte_size != 0 ? tensor_buffer(tensor).data() + tensor.offset : rows.data();

  if (!is_array_type(dtype)) return bytes_object(source, *byte_size);

  const NumPy& numpy = ensure_numpy();
  PyObject* numpy_dtype = numpy_dtype_of(numpy, dtype);
  PyRef shape = shape_tuple(tensor_shape(tensor));
  if (in_place || rows.empty()) return filled_array(numpy, shape.get(), numpy_dtype, source, *byte_size);
  return array_over(numpy, shape.get(), numpy_dtype, std::move(rows));
}

PyRef payload_to_py(const ffi::Payload& outer) {
  const ffi::Payload* payload = &unwrap_payload_ref(outer);
  switch (static_cast<PayloadTag>(payload->tag)) {
    case PayloadTag::Data:
      return bytes_object(static_cast<const std::uint8_t*>(payload->u.data.data), payload->u.data.length);
    case PayloadTag::Tensor:
      return tensor_to_numpy(payload->u.tensor);
    case PayloadTag::Scalar:
      return tensor_to_numpy(payload->u.scalar);
    case PayloadTag::Image:
      return tensor_to_numpy(payload->u.image.tensor);
    case PayloadTag::Audio:
      return tensor_to_numpy(payload->u.audio.tensor);
    case PayloadTag::Composite: {
      const auto* items = static_cast<const ffi::Payload*>(payload->u.composite.data);
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) throw PythonError{};
      // A value nests as deep as an action made it (within the bound its validation keeps): each
      // level is entered under the stack guard, also on a Python thread with a small stack.
      for (std::uint64_t i = 0; i < payload->u.composite.length; ++i) {
        PyRef item = with_stack_guard([&] { return payload_to_py(items[i]); });
        if (PyList_Append(list.get(), item.get()) < 0) throw PythonError{};
      }
      return list;
    }
    case PayloadTag::Error: {
      PyRef message = text_object(payload->u.error);
      PyErr_SetObject(PyExc_RuntimeError, message.get());
      throw PythonError{};
    }
    case PayloadTag::Arg:
      return text_object(payload->u.arg);
    case PayloadTag::WithArgs:
      break;
  }
  throw InternalFault(fmt::format("payload of unknown variant {}", payload->tag));
}

}  // namespace kestrix::python
