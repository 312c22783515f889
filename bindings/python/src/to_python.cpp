#include "to_python.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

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

// Keeps a materialised element buffer alive as the base object of the array made over it.
constexpr const char kBufferCapsule[] = "kestrix.element_buffer";

void release_buffer_capsule(PyObject* capsule) {
  auto* vec = static_cast<ffi::FfiVec*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
  if (vec == nullptr) {
    PyErr_Clear();
    return;
  }
  const std::unique_ptr<ffi::FfiVec> record(vec);
  Vec<std::uint8_t>::adopt(*record);  // released here
}

int numpy_type_of(DType dtype) {
  switch (dtype) {
    case DType::U8:
      return NPY_UINT8;
    case DType::I32:
      return NPY_INT32;
    case DType::F32:
      return NPY_FLOAT32;
    default:
      return -1;
  }
}

}  // namespace

PyRef tensor_to_numpy(const ffi::Tensor& tensor) {
  const DType dtype = tensor_dtype(tensor);
  const int type_number = numpy_type_of(dtype);
  const auto byte_size = checked_byte_size(tensor_shape(tensor), dtype);
  if (!byte_size || *byte_size > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
    raise(PyExc_ValueError,
          fmt::format("Shape {} is too large for a Python value", format_shape(tensor_shape(tensor))));
  }

  // One copy either way: straight from the shared buffer when the elements lie in place,
  // else the materialised view is handed to the result as it is.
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

  if (type_number < 0) return bytes_object(source, *byte_size);

  ensure_numpy();
  std::vector<npy_intp> dims;
  for (const std::uint64_t size : tensor_shape(tensor)) dims.push_back(static_cast<npy_intp>(size));
  const int rank = static_cast<int>(dims.size());

  if (in_place || rows.empty()) {
    PyRef array = PyRef::steal(PyArray_SimpleNew(rank, dims.data(), type_number));
    if (!array) throw PythonError{};
    if (*byte_size != 0) {
      std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), source, *byte_size);
    }
    return array;
  }

  // The record is made before the rows are handed to it: without memory for it, they go with `rows`.
  auto record = std::make_unique<ffi::FfiVec>();
  *record = std::move(rows).release();
  void* data = record->data;
  PyRef capsule = PyRef::steal(PyCapsule_New(record.get(), kBufferCapsule, release_buffer_capsule));
  if (!capsule) {
    Vec<std::uint8_t>::adopt(*record);
    throw PythonError{};
  }
  record.release();  // owned by the capsule now
  PyRef array = PyRef::steal(PyArray_SimpleNewFromData(rank, dims.data(), type_number, data));
  if (!array) throw PythonError{};
  // Steals the capsule's reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw PythonError{};
  }
  return array;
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
