"""The Pipeline class over a stand-in for a compiled pipeline (test-only hooks module):
params, text form, run with its inputs and outputs, and the borrow rules between threads (those
of two threads also over a pipeline the runtime compiled)."""

import threading
import time

import numpy as np
import pytest

import _kestrix
import _kestrix_test_hooks as hooks

HELD = 'import fx/1.0.0/gate\naccept Bytes $x\n$x >> gate("{}") >> emit'
# Only detects a wait that never ends.
HANG_LIMIT = 120


class Held:
    """Pipeline objects whose runs hand back their Bytes input once the test lets them go, and not
    before, however long that takes (every run after that goes straight through): the stand-in, or
    a pipeline compiled by the runtime over the gate fixture action."""

    def __init__(self, kind, gate):
        self.kind = kind
        self.gate = gate

    def make(self):
        if self.kind == "stand-in":
            return hooks.make_pipeline(["x"], "echo", str(self.gate))
        return _kestrix.from_str(HELD.format(self.gate))

    def let_go(self):
        self.gate.touch()


@pytest.fixture(params=["stand-in", "compiled"])
def held(request, tmp_path):
    if request.param == "compiled":
        request.getfixturevalue("action_cache")
    pipelines = Held(request.param, tmp_path / "let-the-runs-end")
    yield pipelines
    pipelines.let_go()  # no run of a failed test stays held


def test_params_and_text_form():
    pipeline = hooks.make_pipeline(["x"], "echo")
    assert pipeline.params == ["x"]
    assert repr(pipeline) == '<Kestrix Pipeline params=["x"]>'
    assert str(pipeline) == repr(pipeline)

    two = hooks.make_pipeline(["image", "scale"], "echo")
    assert two.params == ["image", "scale"]
    assert repr(two) == '<Kestrix Pipeline params=["image", "scale"]>'

    none = hooks.make_pipeline([], "echo")
    assert none.params == []
    assert repr(none) == "<Kestrix Pipeline params=[]>"


def test_text_form_escapes_names():
    pipeline = hooks.make_pipeline(['a"b', "c\\d", "e\nf"], "echo")
    assert repr(pipeline) == '<Kestrix Pipeline params=["a\\"b", "c\\\\d", "e\\nf"]>'


def test_params_is_a_new_list_each_time():
    pipeline = hooks.make_pipeline(["x"], "echo")
    first = pipeline.params
    first.append("y")
    assert pipeline.params == ["x"]


def test_single_output_is_returned_itself():
    pipeline = hooks.make_pipeline(["x"], "echo")
    result = pipeline.run(np.arange(3, dtype=np.float32))
    assert type(result) is np.ndarray
    np.testing.assert_array_equal(result, np.arange(3, dtype=np.float32))


def test_several_outputs_come_back_as_a_dict_and_none_as_an_empty_dict():
    pipeline = hooks.make_pipeline(["a", "b"], "echo")
    assert pipeline.run(b"1", "2") == {"o0": b"1", "o1": b"2"}
    assert pipeline.run() == {}


# The stand-in echoes each input as "o{slot}": slots 0 to 2 are the parameters x, y and z, later
# slots are surplus inputs, which a real run ignores.
@pytest.mark.parametrize(
    "args, kwargs, slots",
    [
        pytest.param((1, 2, 3), {}, {"o0": b"1", "o1": b"2", "o2": b"3"}, id="positional only"),
        pytest.param((), {"x": 1, "y": 2}, {"o0": b"1", "o1": b"2"}, id="keywords in declaration order"),
        pytest.param((), {"z": 3, "x": 1}, {"o0": b"1", "o2": b"3"}, id="keywords out of order bind by name"),
        pytest.param((1,), {"z": 3, "y": 2}, {"o0": b"1", "o1": b"2", "o2": b"3"}, id="positional then keywords"),
        pytest.param((1,), {"zzz": 4, "aaa": 5}, {"o0": b"1", "o1": b"4", "o2": b"5"}, id="unknown names fill in order"),
        pytest.param((), {"aaa": 5, "y": 2}, {"o0": b"5", "o1": b"2"}, id="named before unknown"),
        pytest.param((1, 2, 3, 4), {"q": 5}, {f"o{k}": str(k + 1).encode() for k in range(5)}, id="surplus follows"),
    ],
)
def test_run_binds_positional_then_named_then_other_keywords(args, kwargs, slots):
    pipeline = hooks.make_pipeline(["x", "y", "z"], "echo")
    assert pipeline.run(*args, **kwargs) == slots


def test_a_keyword_for_a_parameter_bound_by_position_raises_before_converting():
    pipeline = hooks.make_pipeline(["x", "y"], "echo")
    with pytest.raises(TypeError, match="^run\\(\\) got multiple values for parameter 'x'$"):
        pipeline.run(1, object(), x=2)
    assert pipeline.run(1, y=2) == {"o0": b"1", "o1": b"2"}


def test_run_releases_the_interpreter_lock():
    assert hooks.make_pipeline([], "gil").run() == "released"


def test_run_errors_and_conversion_errors_leave_the_object_usable():
    failing = hooks.make_pipeline(["x"], "fail")
    with pytest.raises(RuntimeError, match="^Execution error: stand-in failure$"):
        failing.run(b"x")
    assert failing.params == ["x"]

    pipeline = hooks.make_pipeline(["x", "y"], "echo")
    with pytest.raises(TypeError, match="^Unsupported payload type for Kestrix: object$"):
        pipeline.run(b"ok", object())
    with pytest.raises(ValueError, match="^Non-contiguous numpy array"):
        pipeline.run(y=np.ones((3, 3), np.float32)[:, 0])
    assert pipeline.run(b"again") == b"again"


def test_error_output_raises_and_releases_the_hold():
    pipeline = hooks.make_pipeline(["x"], "error_output")
    with pytest.raises(RuntimeError, match="^bad output$"):
        pipeline.run()  # the one output is the Error payload
    with pytest.raises(RuntimeError, match="^bad output$"):
        pipeline.run(b"fine")  # a dict of two, one of them an Error payload
    assert pipeline.params == ["x"]


def wait_until_running(pipeline):
    """Polls params until a run holds the object; the polling itself is progress of this
    thread while the run is under way. The deadline only detects a run that never starts."""
    deadline = time.monotonic() + HANG_LIMIT
    while True:
        try:
            pipeline.params
        except RuntimeError as error:
            assert str(error) == "Already mutably borrowed"
            return
        assert time.monotonic() < deadline, "the run never started"
        time.sleep(0.0005)


def join(threads):
    for thread in threads:
        thread.join(timeout=HANG_LIMIT)
    assert not any(thread.is_alive() for thread in threads), "a run never ended"


def test_concurrent_use_fails_at_once_while_the_run_progresses(held):
    pipeline = held.make()
    results = {}
    runner = threading.Thread(target=lambda: results.setdefault("first", pipeline.run(b"first")))
    runner.start()
    try:
        # The run holds the object from before it releases the interpreter lock.
        wait_until_running(pipeline)

        # Another run fails at once, before any argument is converted: the held run cannot end
        # before the test lets it go, so one that waited for it would never return.
        with pytest.raises(RuntimeError) as raised:
            pipeline.run(object())
        assert type(raised.value) is RuntimeError
        assert str(raised.value) == "Already borrowed"
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            repr(pipeline)

        # This thread keeps running Python code while the run is under way.
        progress = 0
        while progress < 100_000:
            progress += 1
        assert runner.is_alive()
    finally:
        held.let_go()
        join([runner])
    assert results["first"] == b"first"
    # Afterwards the object can be used again, one run after the other.
    assert pipeline.run(b"second") == b"second"
    assert pipeline.params == ["x"]


def test_two_threads_start_a_run_together(held):
    pipeline = held.make()
    barrier = threading.Barrier(2)
    outcomes = []

    def call(value):
        barrier.wait()
        try:
            outcomes.append(("ok", pipeline.run(value)))
        except RuntimeError as error:
            outcomes.append(("error", str(error)))

    threads = [threading.Thread(target=call, args=(value,)) for value in (b"a", b"b")]
    for thread in threads:
        thread.start()
    try:
        # The run that took the object is held until the test lets it go: the other has failed by
        # then, whichever came first.
        deadline = time.monotonic() + HANG_LIMIT
        while not outcomes:
            assert time.monotonic() < deadline, "neither call ended"
            time.sleep(0.001)
        assert outcomes == [("error", "Already borrowed")]
    finally:
        held.let_go()
        join(threads)
    assert sorted(kind for kind, _ in outcomes) == ["error", "ok"]
    # Afterwards both can run, one after the other.
    assert pipeline.run(b"a") == b"a"
    assert pipeline.run(b"b") == b"b"


# Two objects' runs are under way together: the stand-ins both hold their objects while neither
# can end; the compiled pipelines each wait inside the action until the other's call is there too.
MEET = "import fx/1.0.0/barrier\naccept Bytes $x\n$x >> barrier(2) >> emit"


def test_different_objects_run_at_the_same_time(held):
    if held.kind == "stand-in":
        first, second = held.make(), held.make()
    else:
        first, second = _kestrix.from_str(MEET), _kestrix.from_str(MEET)
    results = []
    threads = [threading.Thread(target=lambda p=p: results.append(p.run(b"v"))) for p in (first, second)]
    for thread in threads:
        thread.start()
    try:
        if held.kind == "stand-in":
            wait_until_running(first)
            wait_until_running(second)
    finally:
        held.let_go()
        join(threads)
    assert results == [b"v", b"v"]
