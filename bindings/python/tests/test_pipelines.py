"""load, from_str and Pipeline objects over the real runtime, with fixture actions from a
temporary action cache (see the action_cache fixture)."""

import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _kestrix

ECHO = "$input >> emit"
NOOP = "import fx/1.0.0/noop\n$input >> noop >> emit"
SCALE = 'import fx/1.0.0/scale\naccept Tensor $x\n$x >> scale(2, 1) >> emit("out")'


# ---- Compiling ----


def test_from_str_params_and_text_form():
    pipeline = _kestrix.from_str('accept Tensor $x\n$x >> emit("out")')
    assert type(pipeline) is _kestrix.Pipeline
    assert pipeline.params == ["x"]
    assert repr(pipeline) == str(pipeline) == '<Kestrix Pipeline params=["x"]>'

    two = _kestrix.from_str("accept Bytes $b\naccept Tensor $a\n$a >> emit")
    assert two.params == ["b", "a"]
    assert repr(two) == '<Kestrix Pipeline params=["b", "a"]>'

    none = _kestrix.from_str(ECHO)
    assert none.params == []
    assert repr(none) == "<Kestrix Pipeline params=[]>"


def test_load_reads_a_file(tmp_path, monkeypatch):
    (tmp_path / "echo.kest").write_text("accept Bytes $data\n$data >> emit\n", encoding="utf-8")
    assert _kestrix.load(str(tmp_path / "echo.kest")).params == ["data"]
    monkeypatch.chdir(tmp_path)
    pipeline = _kestrix.load(path="echo.kest")  # relative to the working folder
    assert pipeline.run(b"x") == b"x"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda tmp: tmp / "missing.kest", "No such file or directory (os error 2)"),
        (lambda tmp: tmp, "Is a directory (os error 21)"),
        (lambda tmp: tmp / "latin1.kest", "stream did not contain valid UTF-8"),
        (lambda tmp: f"{tmp / 'echo.kest'}\0.txt", "file name contained an unexpected NUL byte"),
    ],
)
def test_load_io_errors(tmp_path, make, message):
    (tmp_path / "latin1.kest").write_bytes("$input >> emit # caf\xe9".encode("latin-1"))
    (tmp_path / "echo.kest").write_text("$input >> emit", encoding="utf-8")
    with pytest.raises(OSError) as raised:
        _kestrix.load(str(make(tmp_path)))
    assert type(raised.value) is OSError
    assert str(raised.value) == message
    assert raised.value.errno is None


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: _kestrix.load(pathlib.Path("x.kest")), "path"),
        (lambda: _kestrix.load(b"x.kest"), "path"),
        (lambda: _kestrix.load(), "path"),
        (lambda: _kestrix.load("a", "b"), None),
        (lambda: _kestrix.load(source="x"), None),
        (lambda: _kestrix.from_str(b"$input >> emit"), "source"),
        (lambda: _kestrix.from_str(None), "source"),
        (lambda: _kestrix.from_str(), "source"),
    ],
)
def test_wrong_arguments(call, name):
    with pytest.raises(TypeError) as raised:
        call()
    if name is not None:
        assert name in str(raised.value)


def test_function_documentation():
    import inspect

    assert list(inspect.signature(_kestrix.load).parameters) == ["path"]
    assert list(inspect.signature(_kestrix.from_str).parameters) == ["source"]
    assert _kestrix.load.__text_signature__ == "(path)"
    assert _kestrix.from_str.__text_signature__ == "(source)"
    assert _kestrix.load.__doc__ == "Compiles and loads a `.kest` pipeline file from disk."
    assert _kestrix.from_str.__doc__ == "Compiles a `.kest` pipeline DSL source string directly."


# ---- Errors ----


@pytest.mark.parametrize(
    "source, inputs, error, prefix",
    [
        ("accept", (), ValueError, "Parse error: Syntax error in pipeline: "),
        ("$x >> emit\n$x >> emit", (), ValueError, "Compile error: "),
        ("import fx/1.0.0/absent\n$input >> absent >> emit", (), RuntimeError,
         "Action error: Verified binary for fx/1.0.0/absent (linux-x86_64) is missing"),
        ("import fx/1.0.0/fail\n$input >> fail >> emit", (b"x",), RuntimeError,
         "Execution error: Action 'fail' returned error: fixture failed on purpose"),
        (SCALE, (b"bytes",), TypeError, "Type error: $x: expected Tensor but the supplied payload is Data"),
        (SCALE, (np.arange(3, dtype=np.int32),), RuntimeError, "Execution error: Action 'scale' returned error"),
    ],
)
def test_pipeline_errors_raise_their_exception(action_cache, source, inputs, error, prefix):
    with pytest.raises(error) as raised:
        _kestrix.from_str(source).run(*inputs)
    assert type(raised.value) is error
    assert str(raised.value).startswith(prefix)
    assert raised.value.args == (str(raised.value),)


def test_deeply_nested_parameter_type_refuses_a_mismatch():
    depth = 100_000
    source = "accept " + "Composite[" * depth + "Tensor" + "]" * depth + " $c\n$c >> emit"
    outcome = {}

    def compile_and_run():
        try:
            _kestrix.from_str(source).run(np.zeros(2, np.float32))
        except TypeError as error:
            outcome["message"] = str(error)

    # A thread stack far smaller than the interpreter's own: every walk of the type has to go
    # through the stack guard's segments.
    previous = threading.stack_size(512 * 1024)
    try:
        thread = threading.Thread(target=compile_and_run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join(timeout=300)  # only detects a thread that never ends
    assert not thread.is_alive()
    # The type's text keeps its first and last 500 characters.
    shown = "Composite[" * 50 + "..." + "]" * 500
    assert outcome["message"] == f"Type error: $c: expected {shown} but the supplied payload is Tensor"


# ---- Round trips ----

ARRAYS = [
    (np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4),) * 2,
    (np.arange(24, dtype=np.uint8).reshape(2, 3, 4),) * 2,
    (np.array([[0.25, 1e300], [-2.0, 3.5]]), np.array([[0.25, np.inf], [-2.0, 3.5]], np.float32)),
    (np.array([-(2**31), -1, 0, 2**31 - 1], np.int32),) * 2,
    (np.array(1.5, np.float32),) * 2,
    (np.zeros((0, 4), np.float32),) * 2,
]


@pytest.mark.parametrize("source", [ECHO, NOOP], ids=["no action", "noop action"])
@pytest.mark.parametrize("array, expected", ARRAYS)
def test_array_round_trips(action_cache, source, array, expected):
    result = _kestrix.from_str(source).run(array)
    assert type(result) is np.ndarray
    assert result.dtype == expected.dtype
    assert result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("source", [ECHO, NOOP], ids=["no action", "noop action"])
@pytest.mark.parametrize(
    "value, expected",
    [(b"\x00raw\xff", b"\x00raw\xff"), ("naïve", "naïve".encode()), (42, b"42"), (True, b"1"), (0.5, b"0.5"), (2.0, b"2")],
)
def test_value_round_trips(action_cache, source, value, expected):
    assert _kestrix.from_str(source).run(value) == expected


def test_scale_action_over_float_arrays(action_cache):
    pipeline = _kestrix.from_str(SCALE)
    np.testing.assert_array_equal(pipeline.run(np.arange(4, dtype=np.float32)), np.array([1, 3, 5, 7], np.float32))
    np.testing.assert_array_equal(pipeline.run(np.arange(4, dtype=np.float64)), np.array([1, 3, 5, 7], np.float32))


@pytest.mark.parametrize(
    "annotation, value, expected",
    [
        ("IntArg", 5, "5"),
        ("FloatArg", 0.5, "0.5"),
        ("StrArg", "hi", "hi"),
        ("Bytes", "hi", b"hi"),
        ("Scalar", 2.5, np.array(2.5, np.float32)),
    ],
)
def test_typed_parameters(annotation, value, expected):
    result = _kestrix.from_str(f"accept {annotation} $v\n$v >> emit").run(value)
    assert type(result) is type(expected)
    np.testing.assert_array_equal(result, expected)


def test_wrappers_through_a_pipeline(action_cache):
    pipeline = _kestrix.from_str(NOOP)
    image = np.arange(2 * 2 * 3, dtype=np.uint8).reshape(2, 2, 3)
    np.testing.assert_array_equal(pipeline.run(_kestrix.Image(image)), image)
    audio = np.zeros((2, 16), np.float32)
    np.testing.assert_array_equal(pipeline.run(_kestrix.Audio(audio, sample_rate=8000)), audio)
    result = pipeline.run(_kestrix.Tensor(np.arange(3, dtype=np.float64)))
    assert result.dtype == np.float32
    with pytest.raises(ValueError, match="^Unknown color space 'purple'"):
        pipeline.run(_kestrix.Image(image, color="purple"))


# ---- Outputs and inputs ----


def test_outputs_single_several_and_none(action_cache):
    assert _kestrix.from_str('$input >> emit("out")').run(b"v") == b"v"
    two = _kestrix.from_str('$input >> emit("a")\n$input >> emit("b")').run(b"v")
    assert two == {"a": b"v", "b": b"v"}
    assert _kestrix.from_str("import fx/1.0.0/noop\n$input >> noop").run(b"v") == {}


def test_keyword_values_bind_by_name(action_cache):
    pipeline = _kestrix.from_str('accept Bytes $x\naccept Bytes $y\n$x >> emit("first")\n$y >> emit("second")')
    expected = {"first": b"1", "second": b"2"}
    assert pipeline.run(b"1", y=b"2") == expected
    assert pipeline.run(b"1", b"2") == expected
    assert pipeline.run(y=b"2", x=b"1") == expected
    assert pipeline.run(b"1", other=b"2", more=b"3") == expected
    with pytest.raises(TypeError, match="^run\\(\\) got multiple values for parameter 'x'$"):
        pipeline.run(b"1", x=b"2")


def test_a_parameter_left_unbound_by_keywords_takes_its_default(action_cache):
    source = 'accept StrArg $mode = "fast"\naccept Bytes $data\n$mode >> emit("mode")\n$data >> emit("data")'
    pipeline = _kestrix.from_str(source)
    assert pipeline.run(data=b"d") == {"mode": "fast", "data": b"d"}
    assert pipeline.run(data=b"d", mode="slow") == {"mode": "slow", "data": b"d"}
    # Without parameters the first input, positional or keyword, is $input.
    assert _kestrix.from_str('$input >> emit("out")').run(anything=b"v", more=b"w") == b"v"


def test_conversion_error_leaves_the_pipeline_usable():
    pipeline = _kestrix.from_str(ECHO)
    with pytest.raises(TypeError, match="^Unsupported payload type for Kestrix: list$"):
        pipeline.run([1, 2])
    assert pipeline.run(b"ok") == b"ok"


# ---- Threads ----
# Two threads and one object, or two objects: test_pipeline_object.py, over compiled pipelines too.


# A child process whose daemon thread is inside run over a large input when the program ends. The
# pipeline's calls wait at a gate (a file, argv[3]) until the program's end: the main thread waits
# until the run holds the pipeline and a call waits inside the action, then returns.
#  - "during finalization": an object's finalizer opens the gate and waits until the runner thread
#    has ended, so the run ends while the interpreter finalizes: taking the interpreter lock back
#    ends the thread.
#  - "mid-run": the gate stays shut; the process ends while the run's iterations keep the worker
#    pool busy.
EXIT_DURING_RUN = """
import os, sys, threading, time
import numpy as np
import _kestrix

source, rows, gate, ending = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
pipeline = _kestrix.from_str(source.replace("GATE", gate))
data = np.ones((rows, 32768), np.float32)


class OpenTheGateAndWait:
    open = os.open
    close = os.close
    exists = staticmethod(os.path.exists)
    sleep = time.sleep
    write = os.write
    flags = os.O_WRONLY | os.O_CREAT

    def __init__(self, gate, runner):
        self.gate = gate
        self.task = "/proc/self/task/%d" % runner.native_id

    def __del__(self):
        self.close(self.open(self.gate, self.flags))
        # The count only detects a run that never ends.
        for _ in range(12_000):
            if not self.exists(self.task):
                return
            self.sleep(0.01)
        self.write(2, b"the run never ended\\n")


def waiting_in_the_action():
    # Another thread pausing between two looks at the gate.
    for task in os.listdir("/proc/self/task"):
        if int(task) != threading.get_native_id():
            try:
                with open("/proc/self/task/%s/wchan" % task) as wchan:
                    if wchan.read() == "hrtimer_nanosleep":
                        return True
            except OSError:
                pass
    return False


runner = threading.Thread(target=pipeline.run, args=(data,), daemon=True)
runner.start()
if ending == "during finalization":
    keeper = OpenTheGateAndWait(gate, runner)
while True:
    try:
        pipeline.params
    except RuntimeError:
        break
while not waiting_in_the_action():
    time.sleep(0.001)
"""


@pytest.mark.parametrize(
    "source, ending",
    [
        ('import fx/1.0.0/gate\naccept Tensor $x\n$x >> gate("GATE") >> emit', "during finalization"),
        ('import fx/1.0.0/gate\naccept Tensor $x\n$x >> each($r) { gate("GATE") } >> emit', "mid-run"),
    ],
    ids=["run ends during finalization", "process ends mid-run"],
)
def test_program_ends_normally_while_a_daemon_thread_runs(action_cache, tmp_path, source, ending):
    # Several processes at once: each one's timing differs a little.
    children = [
        subprocess.Popen(
            [sys.executable, "-c", EXIT_DURING_RUN, source, "128", str(tmp_path / f"gate-{k}"), ending],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        for k in range(4)
    ]
    for child in children:
        # Only detects a program that never ends.
        _, stderr = child.communicate(timeout=300)
        assert (child.returncode, stderr) == (0, "")
