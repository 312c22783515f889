/*
 * Wraps a compiled pipeline in a Python object and guards it with an atomic borrow count, so that
 * conflicting uses raise instead of waiting. A run takes its hold, compiles the text if that is
 * still to be done, converts the arguments, executes with the interpreter lock released, and turns
 * the outputs into Python objects once the lock is back. The hold spans all of this, since other
 * Python threads can reach the same object while the lock is released. Pickling hands out only the
 * source text, and unpickling leads back here through one of the two functions at the end that
 * make objects.
 */
#include "pipeline_object.hpp"

#include <atomic>
#include <cstdint>
#include <new>

#include "arguments.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "interpreter_lock.hpp"
#include "kept_pipelines.hpp"
#include "kestrix/pipeline/runtime/outputs.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "py_ref.hpp"
#include "run_inputs.hpp"
#include "to_python.hpp"

namespace kestrix::python {

namespace {

// Lives inside the Python object's own memory: built in place by new_pipeline_object and destroyed
// by hand in pipeline_dealloc.
struct PipelineState {
  RunnablePipeline pipeline;
  // False for an unpickled one whose text has not compiled here yet: then `pipeline` holds only
  // the source. Read and set with the interpreter lock held; it turns true once and stays so, and
  // only then does a run use `pipeline` without the lock.
  bool compiled = true;
  // 0: free; n > 0: shared by n readers; -1: held exclusively by a run.
  std::atomic<std::int64_t> borrow{0};
};

struct PipelineObject {
  PyObject_HEAD PipelineState state;
};

// The cast is unchecked, so `self` must be a Pipeline; the interpreter's method and attribute
// descriptors check that before calling the functions below.
PipelineState& state_of(PyObject* self) {
  return reinterpret_cast<PipelineObject*>(self)->state;
}

constexpr std::int64_t kExclusive = -1;

// Counts one reader for its lifetime: two overlapping holds take the flag from 0 to 2, and it must
// fall back to 0 before an ExclusiveHold succeeds.
class SharedHold {
 public:
  explicit SharedHold(std::atomic<std::int64_t>& flag) : flag_(flag) {
    std::int64_t current = flag_.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the exclusive check is repeated on the fresh value
    // and -1 is never counted up to 0. When the constructor raises, the flag is unchanged and no
    // destructor runs to count it down.
    do {
      if (current == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!flag_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  ~SharedHold() { flag_.fetch_sub(1, std::memory_order_release); }

 private:
  std::atomic<std::int64_t>& flag_;
};

// Succeeds only from 0: with one reader the flag is 1, the exchange fails and the flag stays 1.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(std::atomic<std::int64_t>& flag) : flag_(flag) {
    std::int64_t expected = 0;
    if (!flag_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire)) {
      raise(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  // A plain store is enough, because neither kind of hold changes the flag while it is -1.
  ~ExclusiveHold() { flag_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t>& flag_;
};

// No frame from here back to the interpreter owns a Python reference (see interpreter_lock.hpp).
std::expected<OutputMap, PipelineError> run_without_gil(const RunnablePipeline& pipeline, InputSlots inputs) {
  // The result is built before this local is destroyed, so the whole run, including the making of
  // its result, happens without the lock.
  WithoutInterpreterLock unlocked;
  return pipeline.run(std::move(inputs));
}

PyRef text_object(std::string_view text) {
  PyRef object =
      PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!object) throw PythonError{};
  return object;
}

// Compiles an uncompiled pipeline, or raises what from_str raises. The lock is released in the
// compilation's waits, so another thread may have compiled it meanwhile: the first one stays.
void ensure_compiled(PipelineState& state) {
  if (state.compiled) return;
  const std::shared_ptr<const std::string> source = state.pipeline.source;  // outlives a swap meanwhile
  auto compiled = runnable_from_pickle(source);
  // On failure `compiled` stays false, so the next use tries the text again.
  if (!compiled) raise_pipeline_error(std::move(compiled.error()));
  // Checked a second time because the thread that got here first may already be running
  // `state.pipeline` without the lock; replacing it now would destroy the function during its run.
  if (state.compiled) return;
  state.pipeline = std::move(*compiled);
  state.compiled = true;
}

PyObject* pipeline_params(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    PipelineState& state = state_of(self);
    // Fails while an exclusive run is under way, but succeeds beside concurrent runs, which hold
    // the flag shared too.
    SharedHold hold(state.borrow);
    ensure_compiled(state);
    const auto& params = state.pipeline.params;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(params.size())));
    if (!list) throw PythonError{};
    for (std::size_t i = 0; i < params.size(); ++i) {
      // PyList_SET_ITEM takes over the reference, hence release(). If a later name throws, the
      // list frees the items set so far and skips the slots still null.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text_object(params[i]).release());
    }
    return list.release();
  });
}

PyObject* pipeline_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    PipelineState& state = state_of(self);
    SharedHold hold(state.borrow);
    // Does not compile, so printing an unpickled object neither waits for a compilation nor raises
    // its error.
    if (!state.compiled) return text_object("<Kestrix Pipeline, not compiled in this process>").release();
    std::string repr = "<Kestrix Pipeline params=[";
    bool first = true;
    for (const auto& name : state.pipeline.params) {
      if (!first) repr += ", ";
      first = false;
      text::append_quoted(repr, name);
    }
    repr += "]>";
    return text_object(repr).release();
  });
}

// The caller must already have the hold that fits `runs`, and keeps it until the outputs are
// converted.
PyObject* run_held(PipelineState& state, PyObject* args, PyObject* kwargs) {
  ensure_compiled(state);
  // Arguments become payloads while the lock is still held, as the run itself may not touch Python
  // objects.
  InputSlots inputs = read_run_inputs(state.pipeline.params, args, kwargs);
  auto outputs = run_without_gil(state.pipeline, std::move(inputs));
  if (!outputs) raise_pipeline_error(std::move(outputs.error()));

  // One output comes back bare, whatever its name; none gives an empty dict, and two or more a
  // dict keyed by name.
  if (outputs->size() == 1) {
    auto single = take_single_output(std::move(*outputs));
    if (!single) raise_pipeline_error(std::move(single.error()));
    return payload_to_py(*single).release();
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) throw PythonError{};
  for (const auto& [name, payload] : *outputs) {
    PyRef value = payload_to_py(payload);
    // PyDict_SetItem takes references of its own, so the temporary name and `value` still release
    // theirs.
    if (PyDict_SetItem(dict.get(), text_object(name).get(), value.get()) < 0) throw PythonError{};
  }
  return dict.release();
}

PyObject* pipeline_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // `self`, like the arguments, stays alive through the caller's reference for the whole call.
    PipelineState& state = state_of(self);
    // Read before any hold is taken, so `runs` must not change during the object's life: an
    // uncompiled object is made Concurrent from the start, and its later compilation is Concurrent
    // as well.
    if (state.pipeline.runs == RunnablePipeline::Runs::Concurrent) {
      SharedHold hold(state.borrow);
      return run_held(state, args, kwargs);
    }
    ExclusiveHold hold(state.borrow);
    return run_held(state, args, kwargs);
  });
}

// Pickles as the text: (Pipeline._from_pickle, (text,)).
PyObject* pipeline_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Takes no hold, so a pipeline can be pickled during a run, and one not yet compiled pickles
    // too.
    const std::shared_ptr<const std::string>& source = state_of(self).pipeline.source;
    if (!source) raise(PyExc_TypeError, "cannot pickle 'Pipeline' object");
    // Looked up on the type, which gives the class method already bound, so the text is its only
    // argument.
    PyRef from_pickle =
        PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_pickle"));
    if (!from_pickle) throw PythonError{};
    PyRef text = text_object(*source);
    PyRef reduced = PyRef::steal(Py_BuildValue("(O(O))", from_pickle.get(), text.get()));
    if (!reduced) throw PythonError{};
    return reduced.release();
  });
}

PyObject* pipeline_from_pickle_method(PyObject*, PyObject* source) {
  return guarded([&] { return pipeline_from_pickle(read_text(source, "source")); });
}

// The type is read before the object's memory is freed and released last, because each instance of
// a heap type owns a reference to its type.
void pipeline_dealloc(PyObject* self) {
  state_of(self).~PipelineState();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char kPipelineDoc[] = "An executable Kestrix pipeline instance.";
constexpr const char kParamsDoc[] = "Parameter names declared with `accept $param`.";
constexpr const char kRunDoc[] =
    "run($self, *args, **kwargs)\n--\n\n"
    "Executes the pipeline with a single input or positional arguments.\n"
    "Returns either a single NumPy array/object, or a dictionary of named outputs.\n\n"
    "Positional arguments bind to the declared parameters in declaration order. A keyword\n"
    "argument named after a parameter (without the '$') binds to that parameter; other keyword\n"
    "arguments fill the parameters still unbound, in declaration order, in the order given.\n"
    "A parameter left unbound takes its default; arguments beyond the parameters are ignored.";

constexpr const char kReduceDoc[] = "Pickles as the text the pipeline was compiled from.";
constexpr const char kFromPickleDoc[] =
    "The pipeline of a pickle: its text compiled in this process, as from_str would, and kept\n"
    "for the next unpickle of the same text. Its runs may overlap. Where the text does not\n"
    "compile, it is compiled again at the pipeline's next use, which raises what from_str raises.";

PyGetSetDef pipeline_getset[] = {
    {"params", pipeline_params, nullptr, kParamsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `run` takes keywords and so has one parameter more than PyCFunction; METH_KEYWORDS makes the
// interpreter pass it, null when the call has none.
PyMethodDef pipeline_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pipeline_run)),
     METH_VARARGS | METH_KEYWORDS, kRunDoc},
    {"__reduce__", pipeline_reduce, METH_NOARGS, kReduceDoc},
    {"_from_pickle", pipeline_from_pickle_method, METH_O | METH_CLASS, kFromPickleDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Gives null with the Python error set on failure instead of throwing, as pipeline_type_or_null is
// noexcept.
PyTypeObject* make_pipeline_type() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(pipeline_dealloc)},
      {Py_tp_doc, const_cast<char*>(kPipelineDoc)},
      {Py_tp_getset, pipeline_getset},
      {Py_tp_methods, pipeline_methods},
      {Py_tp_repr, reinterpret_cast<void*>(pipeline_repr)},
      {0, nullptr},
  };
  // Made only by load, from_str and unpickling: calling the class raises TypeError.
  PyType_Spec spec{"_kestrix.Pipeline", static_cast<int>(sizeof(PipelineObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* pipeline_type_slot = nullptr;

}  // namespace

PyTypeObject* pipeline_type_or_null() noexcept {
  return type_once(pipeline_type_slot, make_pipeline_type);
}

PyTypeObject* pipeline_type() {
  PyTypeObject* type = pipeline_type_or_null();
  if (type == nullptr) type_object_fault("Pipeline");
  return type;
}

PyObject* new_pipeline_object(RunnablePipeline pipeline) {
  PyTypeObject* type = pipeline_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw PythonError{};
  // tp_alloc only zeroes the memory, so the state is constructed here, before anything could
  // release `self` and run the destructor on it. It starts compiled and with the borrow flag at 0.
  new (&state_of(self)) PipelineState{std::move(pipeline)};
  return self;
}

PyObject* new_uncompiled_pipeline_object(std::shared_ptr<const std::string> source) {
  RunnablePipeline pipeline;
  pipeline.source = std::move(source);
  pipeline.runs = RunnablePipeline::Runs::Concurrent;
  PyObject* self = new_pipeline_object(std::move(pipeline));
  // Must be set before the object is handed out: `run` is empty, and this flag is what makes
  // ensure_compiled fill it before a call.
  state_of(self).compiled = false;
  return self;
}

}  // namespace kestrix::python
