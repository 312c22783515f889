#include "run_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "guard.hpp"
#include "to_payload.hpp"

namespace kestrix::python {
namespace {

// The keyword's name as UTF-8; a name that is not text matches no parameter.
std::optional<std::string_view> keyword_name(PyObject* name) {
  if (!PyUnicode_Check(name)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    PyErr_Clear();  // a name with lone surrogates is no parameter's name
    return std::nullopt;
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

// The slot of each keyword value, in the order of the call.
std::vector<std::size_t> keyword_slots(const std::vector<std::string>& params, std::size_t positional,
                                       PyObject* kwargs, std::vector<bool>& bound) {
  std::vector<std::size_t> slots;
  std::vector<std::size_t> unnamed;  // indexes into `slots` of keywords naming no parameter
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &position, &name, &value)) {
    const std::optional<std::string_view> text = keyword_name(name);
    const auto named = text ? std::find(params.begin(), params.end(), *text) : params.end();
    if (named == params.end()) {
      unnamed.push_back(slots.size());
      slots.push_back(0);
      continue;
    }
    const auto slot = static_cast<std::size_t>(named - params.begin());
    if (slot < positional)
      raise(PyExc_TypeError, fmt::format("run() got multiple values for parameter '{}'", *named));
    bound[slot] = true;
    slots.push_back(slot);
  }
  // Named keywords first, so that an unnamed one never takes a parameter named later in the call.
  std::size_t next_free = 0;
  std::size_t next_surplus = std::max(positional, params.size());
  for (std::size_t index : unnamed) {
    while (next_free < params.size() && bound[next_free]) ++next_free;
    if (next_free < params.size()) {
      bound[next_free] = true;
      slots[index] = next_free;
    } else {
      slots[index] = next_surplus++;
    }
  }
  return slots;
}

}  // namespace

InputSlots read_run_inputs(const std::vector<std::string>& params, PyObject* args, PyObject* kwargs) {
  const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  std::vector<bool> bound(params.size(), false);
  std::fill_n(bound.begin(), std::min(positional, params.size()), true);
  const std::vector<std::size_t> slots =
      kwargs != nullptr ? keyword_slots(params, positional, kwargs, bound) : std::vector<std::size_t>{};

  InputSlots inputs(std::max(positional, params.size()));
  for (std::size_t slot : slots) inputs.resize(std::max(inputs.size(), slot + 1));
  // Converted in the order of the call, positional values first, as the names were read.
  for (std::size_t i = 0; i < positional; ++i)
    inputs[i].emplace(py_to_payload(PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i))));
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  for (std::size_t slot : slots) {
    PyDict_Next(kwargs, &position, &name, &value);
    inputs[slot].emplace(py_to_payload(value));
  }
  return inputs;
}

}  // namespace kestrix::python
