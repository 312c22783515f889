/*
 * Turns one Python value into a payload. py_to_payload picks the branch by type: the wrapper
 * classes first, then bytes, str, int and float, and a bare NumPy array last. Arrays, bare or
 * inside a wrapper, go through numpy_to_tensor, which settles the element type before it asks for
 * the buffer, then copies the elements into a tensor. The image and audio paths add colour, layout
 * and channel facts to that tensor. Errors reported as text by the core types become Python
 * exceptions in unwrap.
 */
#include "to_payload.hpp"

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <utility>

#include "arguments.hpp"
#include "buffer_view.hpp"
#include "classes.hpp"
#include "guard.hpp"
#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/support/number_text.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

namespace {

// Changes only the bytes A to Z, whatever the locale, so "RGB" matches "rgb" while the bytes of a
// multi-byte UTF-8 character stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The dereference is reached only with a value, because raise leaves by exception. The prefix goes
// directly before the error text, so it must bring its own separator, as "Invalid image payload: "
// does.
template <class T>
T unwrap(std::expected<T, std::string> result, PyObject* error_type, std::string_view prefix = {}) {
  if (!result) raise(error_type, fmt::format("{}{}", prefix, result.error()));
  return std::move(*result);
}

Vec<std::uint8_t> copy_bytes(const void* data, std::uint64_t size) {
  return Vec<std::uint8_t>::copy_of(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

// Narrows float64 elements to the nearest float32 while copying (the one copy).
Vec<std::uint8_t> narrow_f64(const void* data, std::uint64_t count) {
  // Uninitialized memory will do because the loop writes every element: 3 elements read 24 bytes
  // and fill all 12 of the result.
  auto out = Vec<std::uint8_t>::uninitialized(count * sizeof(float));
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint8_t* target = out.data();
  for (std::uint64_t i = 0; i < count; ++i) {
    double value;
    // Both sides are plain byte pointers, so memcpy moves the values without relying on alignment
    // or on aliasing a byte buffer as double or float.
    std::memcpy(&value, in + i * sizeof(double), sizeof(double));
    const float narrowed = static_cast<float>(value);
    std::memcpy(target + i * sizeof(float), &narrowed, sizeof(float));
  }
  return out;
}

enum class Elements { F32, U8, F64, I32 };

// The first accepted element type that the array's dtype is equivalent to, by NumPy's own test
// (dtype equality: the same kind, size and byte order); nothing for any other.
std::optional<Elements> accepted_elements(const NumPy& numpy, PyObject* array) {
  static PyObject* dtype_name = nullptr;  // kept for good
  if (dtype_name == nullptr) {
    // On failure the static stays null, so the next call tries again.
    dtype_name = PyUnicode_InternFromString("dtype");
    if (dtype_name == nullptr) throw PythonError{};
  }
  PyRef dtype = PyRef::steal(PyObject_GetAttr(array, dtype_name));
  if (!dtype) throw PythonError{};
  const std::pair<PyObject*, Elements> accepted[] = {{numpy.float32, Elements::F32},
                                                     {numpy.uint8, Elements::U8},
                                                     {numpy.float64, Elements::F64},
                                                     {numpy.int32, Elements::I32}};
  for (const auto& [wanted, elements] : accepted) {
    const int equal = PyObject_RichCompareBool(dtype.get(), wanted, Py_EQ);
    // The comparison has three results: -1 means it failed with an exception set, which must go
    // out and not count as "not equal".
    if (equal < 0) throw PythonError{};
    if (equal == 1) return elements;
  }
  return std::nullopt;
}

// An empty result covers both an object that is no array and an array of another element type,
// such as int64, so both get this TypeError. A non-contiguous array of an accepted type has
// already raised ValueError inside numpy_to_tensor.
Tensor wrapper_data_to_tensor(PyObject* data, std::string_view class_name) {
  if (auto tensor = numpy_to_tensor(data)) return std::move(*tensor);
  raise(PyExc_TypeError,
        fmt::format("kestrix.{}() expects a contiguous NumPy array, got {}", class_name, type_name_of(data)));
}

// Matches lower-case names only; the caller lowers the text first.
ColorSpace color_from_name(const std::string& name) {
  if (name == "rgb") return ColorSpace::Rgb;
  if (name == "rgba") return ColorSpace::Rgba;
  if (name == "bgr") return ColorSpace::Bgr;
  if (name == "bgra") return ColorSpace::Bgra;
  if (name == "grayscale" || name == "gray" || name == "grey") return ColorSpace::Grayscale;
  raise(PyExc_ValueError,
        fmt::format("Unknown color space '{}' (expected one of: grayscale, rgb, rgba, bgr, bgra)", name));
}

// The channel count of the axis at index 2, also for CHW arrays.
ColorSpace infer_color(const Tensor& tensor) {
  // Shape {480, 640, 3} gives Rgb, but a CHW {3, 480, 640} has 640 at index 2 and raises, so such
  // arrays need an explicit color. BGR orders are never inferred, and a two-dimensional array
  // raises too.
  const auto shape = tensor.shape();
  if (shape.size() >= 3) {
    if (shape[2] == 1) return ColorSpace::Grayscale;
    if (shape[2] == 3) return ColorSpace::Rgb;
    if (shape[2] == 4) return ColorSpace::Rgba;
  }
  raise(PyExc_ValueError, fmt::format("kestrix.Image() could not infer a color space from shape {}; pass "
                                      "color=\"grayscale\", \"rgb\", \"rgba\", \"bgr\", or \"bgra\"",
                                      format_shape(shape)));
}

Payload image_payload(const ImageFields& fields) {
  Tensor tensor = wrapper_data_to_tensor(fields.data, "Image");
  // Settled while the tensor is still whole, since inference reads its shape and the tensor is
  // moved away below. Without a layout the image counts as hwc.
  const ColorSpace color = fields.color ? color_from_name(ascii_lower(*fields.color)) : infer_color(tensor);
  bool chw = false;
  if (fields.layout) {
    const std::string layout = ascii_lower(*fields.layout);
    if (layout == "chw" || layout == "planar") {
      chw = true;
    } else if (layout != "hwc" && layout != "interleaved") {
      raise(PyExc_ValueError, fmt::format("Unknown image layout '{}' (expected 'hwc' or 'chw')", layout));
    }
  }
  return Payload::image(
      unwrap(Image::from_tensor(std::move(tensor), color, chw), PyExc_ValueError, "Invalid image payload: "));
}

Payload audio_payload(const AudioFields& fields) {
  Tensor tensor = wrapper_data_to_tensor(fields.data, "Audio");
  bool interleaved = false;
  if (fields.layout) {
    const std::string layout = ascii_lower(*fields.layout);
    if (layout == "interleaved") {
      interleaved = true;
    } else if (layout != "planar") {
      raise(PyExc_ValueError,
            fmt::format("Unknown audio layout '{}' (expected 'planar' or 'interleaved')", layout));
    }
  }
  // An explicit channel count wins over the one derived from shape and layout. It is computed in
  // its own statement because the order in which call arguments are evaluated is unspecified, and
  // the call below moves the tensor.
  const std::uint64_t channel_count =
      fields.channels ? *fields.channels : audio_geometry(tensor.shape(), interleaved).channels;
  return Payload::audio(unwrap(Audio::from_tensor(std::move(tensor), fields.sample_rate,
                                                  channel_layout_for_count(channel_count), interleaved),
                               PyExc_ValueError, "Invalid audio payload: "));
}

// Text becomes a Data payload of its bytes with no terminator, so the int 5 and the str "5" give
// the same payload.
Payload text_payload(std::string_view text) {
  return Payload::data(copy_bytes(text.data(), text.size()));
}

}  // namespace

std::optional<Tensor> numpy_to_tensor(PyObject* object) {
  if (!numpy_imported()) return std::nullopt;
  const NumPy& numpy = ensure_numpy();
  // Subclasses of ndarray pass this test too.
  if (!PyObject_TypeCheck(object, numpy.ndarray)) return std::nullopt;
  const std::optional<Elements> elements = accepted_elements(numpy, object);
  if (!elements) return std::nullopt;

  // Shape and strides, without the format, which NumPy need not build.
  const BufferView buffer(object, PyBUF_STRIDES);
  const Py_buffer& view = buffer.view();
  // A strided view is accepted first and tested here, so the refusal carries this message. The
  // transpose of a 2x3 array is contiguous only in Fortran order and is refused, as is a[::2] of a
  // longer array.
  if (PyBuffer_IsContiguous(&view, 'C') == 0) {
    raise(PyExc_ValueError, "Non-contiguous numpy array: The given array is not contiguous");
  }
  auto shape = Vec<std::uint64_t>::uninitialized(static_cast<std::uint64_t>(view.ndim));
  // Starting at 1 makes an array without axes hold one element; {2, 3, 4} gives 24, and an axis of
  // length 0 gives 0.
  std::uint64_t count = 1;
  for (int axis = 0; axis < view.ndim; ++axis) {
    shape[axis] = static_cast<std::uint64_t>(view.shape[axis]);
    count *= shape[axis];
  }
  // Points into the array's own memory, so `buffer` has to stay in scope until the copies below
  // are done.
  const void* data = view.buf;

  // The copy size is in bytes and must fit shape and element type: {2, 3} of F32 copies 24 bytes,
  // while F64 reads 48 and yields 24, hence its DType::F32.
  switch (*elements) {
    case Elements::F32:
      return unwrap(tensor_from_bytes(copy_bytes(data, count * 4), std::move(shape), DType::F32),
                    PyExc_ValueError);
    case Elements::U8:
      return unwrap(tensor_from_bytes(copy_bytes(data, count), std::move(shape), DType::U8),
                    PyExc_ValueError);
    case Elements::F64:
      return unwrap(tensor_from_bytes(narrow_f64(data, count), std::move(shape), DType::F32),
                    PyExc_ValueError);
    case Elements::I32:
      return unwrap(tensor_from_bytes(copy_bytes(data, count * 4), std::move(shape), DType::I32),
                    PyExc_ValueError);
  }
  throw InternalFault("array of unknown element type");
}

Payload py_to_payload(PyObject* object) {
  if (const auto* fields = as_tensor_wrapper(object)) {
    return Payload::tensor(wrapper_data_to_tensor(fields->data, "Tensor"));
  }
  if (const auto* fields = as_image_wrapper(object)) return image_payload(*fields);
  if (const auto* fields = as_audio_wrapper(object)) return audio_payload(*fields);
  if (PyBytes_Check(object)) {
    return Payload::data(
        copy_bytes(PyBytes_AS_STRING(object), static_cast<std::uint64_t>(PyBytes_GET_SIZE(object))));
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    // The text belongs to the str object and is copied before returning. Passing the size along
    // keeps embedded null characters.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);  // UnicodeEncodeError for lone surrogates
    if (text == nullptr) throw PythonError{};
    return text_payload(std::string_view(text, static_cast<std::size_t>(size)));
  }
  // bool is a subclass of int, so True arrives here and becomes "1".
  if (PyLong_Check(object)) {
    const long long value = PyLong_AsLongLong(object);  // OverflowError outside 64 bits
    // -1 is both a valid value and the error mark, so only the error state tells them apart; a
    // real -1 goes on as "-1".
    if (value == -1) throw_if_error_set();
    return text_payload(fmt::format("{}", value));
  }
  if (PyFloat_Check(object)) return text_payload(text::float_text_fixed(PyFloat_AS_DOUBLE(object)));
  // After the built-in types, which need no NumPy (no array is one of them).
  if (auto tensor = numpy_to_tensor(object)) return Payload::tensor(std::move(*tensor));
  // None, lists, dicts and arrays of an element type that is not accepted end here.
  raise(PyExc_TypeError, fmt::format("Unsupported payload type for Kestrix: {}", type_name_of(object)));
}

}  // namespace kestrix::python
