// _kestrix_test_hooks: a test-only module, built beside _kestrix from the same sources and
// never installed. Beside its own copies of the classes Tensor, Image, Audio and Pipeline it
// reaches the conversions and the error mapping directly, and makes Pipeline objects over a
// stand-in for a compiled pipeline, so that these can be tested without the runtime. It also runs
// the command line held at a point of its work, so that a signal is sure to land there.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/tensor_views.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/number_text.hpp"
#include "kestrix/support/platform.hpp"
#include "module_functions.hpp"
#include "pipeline_object.hpp"
#include "py_ref.hpp"
#include "to_payload.hpp"
#include "to_python.hpp"

namespace kestrix::python {
namespace {

PyRef checked(PyObject* object) {
  if (object == nullptr) throw PythonError{};
  return PyRef::steal(object);
}

void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}

PyRef text(std::string_view value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

PyRef bytes(std::span<const std::uint8_t> value) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                           static_cast<Py_ssize_t>(value.size())));
}

void describe_tensor(PyObject* dict, const ffi::Tensor& tensor) {
  set_item(dict, "dtype", text(dtype_name(tensor_dtype(tensor))));
  PyRef shape = checked(PyList_New(0));
  for (const auto size : tensor_shape(tensor)) {
    if (PyList_Append(shape.get(), checked(PyLong_FromUnsignedLongLong(size)).get()) < 0) throw PythonError{};
  }
  set_item(dict, "shape", std::move(shape));
  Vec<std::uint8_t> scratch;
  set_item(dict, "data", bytes(tensor_row_major_bytes(tensor, scratch)));
}

PyRef describe(const ffi::Payload& payload) {
  PyRef dict = checked(PyDict_New());
  set_item(dict.get(), "variant", text(payload_variant_name(payload.tag)));
  switch (static_cast<PayloadTag>(payload.tag)) {
    case PayloadTag::Data:
      set_item(dict.get(), "data",
               bytes({static_cast<const std::uint8_t*>(payload.u.data.data), payload.u.data.length}));
      break;
    case PayloadTag::Tensor:
      describe_tensor(dict.get(), payload.u.tensor);
      break;
    case PayloadTag::Image:
      describe_tensor(dict.get(), payload.u.image.tensor);
      set_item(dict.get(), "color",
               text(color_space_name(static_cast<ColorSpace>(payload.u.image.color_space))));
      set_item(dict.get(), "chw", checked(PyBool_FromLong(payload.u.image.chw)));
      break;
    case PayloadTag::Audio:
      describe_tensor(dict.get(), payload.u.audio.tensor);
      set_item(dict.get(), "sample_rate", checked(PyLong_FromUnsignedLong(payload.u.audio.sample_rate)));
      set_item(dict.get(), "channels",
               text(channel_layout_name(static_cast<ChannelLayout>(payload.u.audio.channel_layout))));
      set_item(dict.get(), "layout",
               text(audio_layout_name(static_cast<AudioLayout>(payload.u.audio.interleaved))));
      break;
    default:
      throw InternalFault("py_to_payload made an unexpected variant");
  }
  return dict;
}

// ---- Payloads built from a description (tuples), for the conversion back to Python ----

DType dtype_from_name(const std::string& name) {
  for (const DType dtype : kAllDTypes) {
    if (dtype_name(dtype) == name) return dtype;
  }
  raise(PyExc_ValueError, fmt::format("unknown dtype {}", name));
}

std::string tuple_text(PyObject* spec, Py_ssize_t index) {
  return read_text(PyTuple_GetItem(spec, index), "spec");
}

std::span<const std::uint8_t> tuple_bytes(PyObject* spec, Py_ssize_t index) {
  PyObject* item = PyTuple_GetItem(spec, index);
  if (item == nullptr || !PyBytes_Check(item)) raise(PyExc_TypeError, "expected bytes");
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(item))};
}

long long tuple_int(PyObject* spec, Py_ssize_t index) {
  const long long value = PyLong_AsLongLong(PyTuple_GetItem(spec, index));
  throw_if_error_set();
  return value;
}

template <class T>
T unwrap(std::expected<T, std::string> result) {
  if (!result) raise(PyExc_ValueError, result.error());
  return std::move(*result);
}

Tensor build_tensor(PyObject* spec) {
  const std::string kind = tuple_text(spec, 0);
  if (kind == "transpose") {
    Tensor source = build_tensor(PyTuple_GetItem(spec, 1));
    return unwrap(tensor_transpose(source, tuple_int(spec, 2), tuple_int(spec, 3)));
  }
  if (kind == "slice") {
    Tensor source = build_tensor(PyTuple_GetItem(spec, 1));
    return unwrap(tensor_slice_axis(source, tuple_int(spec, 2), tuple_int(spec, 3), tuple_int(spec, 4),
                                    tuple_int(spec, 5)));
  }
  // ("tensor", dtype, shape list, bytes)
  const DType dtype = dtype_from_name(tuple_text(spec, 1));
  Vec<std::uint64_t> shape;
  PyObject* dims = PyTuple_GetItem(spec, 2);
  for (Py_ssize_t i = 0; i < PyList_Size(dims); ++i) {
    shape.push_back(PyLong_AsUnsignedLongLong(PyList_GetItem(dims, i)));
    throw_if_error_set();
  }
  return unwrap(tensor_from_bytes(Vec<std::uint8_t>::copy_of(tuple_bytes(spec, 3)), std::move(shape), dtype));
}

Payload build_payload(PyObject* spec) {
  if (!PyTuple_Check(spec)) raise(PyExc_TypeError, "spec must be a tuple");
  const std::string kind = tuple_text(spec, 0);
  if (kind == "data") return Payload::data(Vec<std::uint8_t>::copy_of(tuple_bytes(spec, 1)));
  if (kind == "arg") {
    const auto raw = tuple_bytes(spec, 1);
    return Payload::arg(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  if (kind == "error") return Payload::error(tuple_text(spec, 1));
  if (kind == "tensor" || kind == "transpose" || kind == "slice") return Payload::tensor(build_tensor(spec));
  if (kind == "scalar") return Payload::scalar(build_tensor(PyTuple_GetItem(spec, 1)));
  if (kind == "image") {
    return Payload::image(
        unwrap(Image::from_tensor(build_tensor(PyTuple_GetItem(spec, 1)),
                                  static_cast<ColorSpace>(tuple_int(spec, 2)), tuple_int(spec, 3))));
  }
  if (kind == "audio") {
    return Payload::audio(unwrap(Audio::from_tensor(
        build_tensor(PyTuple_GetItem(spec, 1)), static_cast<std::uint32_t>(tuple_int(spec, 2)),
        static_cast<ChannelLayout>(tuple_int(spec, 3)), tuple_int(spec, 4) != 0)));
  }
  if (kind == "composite") {
    std::vector<Payload> items;
    PyObject* list = PyTuple_GetItem(spec, 1);
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i)
      items.push_back(build_payload(PyList_GetItem(list, i)));
    return Payload::composite(std::move(items));
  }
  if (kind == "with_args") {
    Vec<ffi::FfiString> args;
    args.push_back(std::move(copy_text("dropped")).release());
    return Payload::with_args(build_payload(PyTuple_GetItem(spec, 1)), std::move(args), {});
  }
  raise(PyExc_ValueError, fmt::format("unknown payload spec {}", kind));
}

// ---- Functions ----

PyObject* to_payload(PyObject*, PyObject* object) {
  return guarded([&] { return describe(py_to_payload(object).raw()).release(); });
}

PyObject* roundtrip(PyObject*, PyObject* object) {
  return guarded([&] { return payload_to_py(py_to_payload(object).raw()).release(); });
}

PyObject* from_spec(PyObject*, PyObject* spec) {
  return guarded([&] { return payload_to_py(build_payload(spec).raw()).release(); });
}

PyObject* float_to_text(PyObject*, PyObject* value) {
  return guarded([&] {
    const double number = PyFloat_AsDouble(value);
    throw_if_error_set();
    return text(kestrix::text::float_text_fixed(number)).release();
  });
}

PyObject* raise_error(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* kind = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &kind, &message)) throw PythonError{};
    const std::string name = kind;
    using Kind = PipelineError::Kind;
    const Kind value = name == "Io"          ? Kind::Io
                       : name == "Parse"     ? Kind::Parse
                       : name == "Compile"   ? Kind::Compile
                       : name == "Action"    ? Kind::Action
                       : name == "Execution" ? Kind::Execution
                                             : Kind::Type;
    raise_pipeline_error(PipelineError{value, message});
  });
}

PyObject* internal_fault(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { throw InternalFault("a fault for the test"); });
}

// A stand-in compiled pipeline. Modes:
//   "echo": input k comes back as output "o{k}";
//   "gil": one output, the text "held" or "released" (the interpreter lock during the run);
//   "fail": the Execution error "stand-in failure";
//   "error_output": input k comes back as output "o{k}", then the output "bad" is an Error
//   payload "bad output".
// With a `gate` path, the run first waits, with the interpreter lock released, until a file
// exists there (held until the test lets it go).
PyObject* make_pipeline(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* params = nullptr;
    const char* mode_text = nullptr;
    const char* gate_text = "";
    if (!PyArg_ParseTuple(args, "Os|s", &params, &mode_text, &gate_text)) throw PythonError{};
    RunnablePipeline pipeline;
    PyRef iterator = checked(PyObject_GetIter(params));
    while (PyObject* item = PyIter_Next(iterator.get())) {
      PyRef owned = PyRef::steal(item);
      pipeline.params.push_back(read_text(item, "params"));
    }
    throw_if_error_set();
    const std::string mode = mode_text;
    const std::string gate = gate_text;
    pipeline.run = [mode, gate](InputSlots inputs) -> std::expected<OutputMap, PipelineError> {
      while (!gate.empty() && ::access(gate.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      OutputMap outputs;
      if (mode == "fail") return std::unexpected(PipelineError::execution("stand-in failure"));
      if (mode == "gil") {
        outputs.emplace("state", Payload::arg(PyGILState_Check() != 0 ? "held" : "released"));
        return outputs;
      }
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (inputs[k]) outputs.emplace(fmt::format("o{}", k), std::move(*inputs[k]));
      }
      if (mode == "error_output") outputs.emplace("bad", Payload::error("bad output"));
      return outputs;
    };
    return new_pipeline_object(std::move(pipeline));
  });
}

template <class T>
T store_step(std::expected<T, std::string> result) {
  if (!result) raise(PyExc_OSError, result.error());
  return std::move(*result);
}

// Installs a built module as the action pack/version/action (released as 1.0.0) under the
// cache root through the store's installation: binary, snapshot, receipt and the pack's catalog.
PyObject* install_action(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* root_text = nullptr;
    const char* pack = nullptr;
    const char* version = nullptr;
    const char* action = nullptr;
    const char* module = nullptr;
    if (!PyArg_ParseTuple(args, "sssss", &root_text, &pack, &version, &action, &module)) throw PythonError{};
    const std::filesystem::path root = root_text;
    const std::string concrete_version = "1.0.0";
    const std::string repository = "Vennoak/Kestrix";
    const auto identity = store_step(canonical_identity(pack, version, action, kPlatform));
    const auto concrete = store_step(canonical_identity(pack, concrete_version, action, kPlatform));
    auto read = read_file(module, kMostBinaryBytes);
    if (!read) raise(PyExc_OSError, read.error().message);
    const Bytes bytes = std::move(*read);
    const std::string sha = sha256_hex(std::span<const std::uint8_t>(bytes));
    ReleaseCatalog catalog{pack, identity.version(), concrete_version, repository, {}};
    if (std::filesystem::exists(catalog_path(root, pack, identity.version()))) {
      catalog = store_step(read_catalog(root, pack, identity.version()));
    }
    catalog.checksums[artifact_asset_name(concrete)] = sha;
    const auto download = [&] { return CheckedDownload{bytes, sha}; };
    const auto receipt = [&] {
      return ArtifactReceipt{{}, identity.fields(), concrete_version, repository, sha};
    };
    store_step(install_cache_entry(root, identity,
                                   {.binary = {.sha256 = sha, .download = download},
                                    .documentation = std::nullopt,
                                    .receipt = receipt,
                                    .catalog = catalog},
                                   /*force=*/true));
    Py_RETURN_NONE;
  });
}

// The descriptor run_cli_held_at_first_ask tells when the command first asks its interrupt check;
// -1 once told.
int held_ask_notice = -1;

// At the first ask: one byte to the notice descriptor, then the command stays at that ask until
// the interpreter's handlers raise (the signal the test sends once it has the byte). Later asks go
// straight to those handlers.
bool hold_at_first_ask() {
  if (held_ask_notice < 0) return python_signal_raised();
  const int notice = std::exchange(held_ask_notice, -1);
  if (::write(notice, "!", 1) != 1) throw InternalFault("the held command could not tell the test");
  while (!python_signal_raised()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// run_cli(args), except that its interrupt check holds the command at its first ask, which is
// inside the work of the command (the passes of check or prep), after writing one byte to the
// descriptor `notice`: a signal sent once that byte has arrived is certain to land there, on any
// machine, and the command must then stop as it does for Ctrl-C anywhere.
PyObject* run_cli_held_at_first_ask(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* arguments = nullptr;
    int notice = -1;
    if (!PyArg_ParseTuple(args, "Oi", &arguments, &notice)) throw PythonError{};
    held_ask_notice = notice;
    struct Forget {
      ~Forget() { held_ask_notice = -1; }
    } forget;
    return run_command_line(arguments, hold_at_first_ask);
  });
}

PyMethodDef functions[] = {
    {"run_cli_held_at_first_ask", run_cli_held_at_first_ask, METH_VARARGS,
     "run_cli held at its first ask of the interrupt check until a signal handler raises."},
    {"install_action", install_action, METH_VARARGS, "Installs a built module into an action cache."},
    {"to_payload", to_payload, METH_O, "Describes the payload made of a value."},
    {"roundtrip", roundtrip, METH_O, "A value converted to a payload and back."},
    {"from_spec", from_spec, METH_O, "The Python value of a payload built from a description."},
    {"float_text", float_to_text, METH_O, "The text a float argument becomes."},
    {"raise_pipeline_error", raise_error, METH_VARARGS, "Raises the exception of a pipeline error."},
    {"internal_fault", internal_fault, METH_NOARGS, "Raises an internal fault."},
    {"make_pipeline", make_pipeline, METH_VARARGS, "A Pipeline object over a stand-in."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_kestrix_test_hooks", nullptr, -1, functions, nullptr, nullptr, nullptr, nullptr};

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr || PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    throw PythonError{};
  }
}

PyObject* create_module() {
  PyRef module = checked(PyModule_Create(&definition));
  add_type(module.get(), "Pipeline", pipeline_type_or_null());
  add_type(module.get(), "Tensor", tensor_type_or_null());
  add_type(module.get(), "Image", image_type_or_null());
  add_type(module.get(), "Audio", audio_type_or_null());
  return module.release();
}

}  // namespace
}  // namespace kestrix::python

PyMODINIT_FUNC PyInit__kestrix_test_hooks() {
  return kestrix::python::guarded([] { return kestrix::python::create_module(); });
}
