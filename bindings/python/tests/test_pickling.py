"""Pickling: pipelines travel as their text and are compiled where they are unpickled, kept per
process for the next unpickle; the wrappers travel with their arrays; every value a run returns
pickles. Pools of processes and clusters are in test_pools_and_clusters.py."""

import os
import pickle
import shutil
import signal
import threading
import time

import numpy as np
import pytest

import _kestrix
import _kestrix_test_hooks as hooks

SCALE = 'import fx/1.0.0/scale\naccept Tensor $x\n$x >> scale(2, 1) >> emit("out")\n'
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def unpickled(obj, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


def snapshots(root):
    """The action cache's immutable snapshots: a compilation makes them again where they are gone,
    a kept pipeline does not look at them."""
    return root / ".objects"


# ---- Pipelines ----


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pipeline_and_its_run_method_round_trip(action_cache, protocol):
    pipeline = _kestrix.from_str(SCALE)
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    copy = unpickled(pipeline, protocol)
    assert type(copy) is _kestrix.Pipeline
    assert copy.params == ["x"] and repr(copy) == repr(pipeline)
    np.testing.assert_array_equal(copy.run(data), data * 2 + 1)
    run = unpickled(pipeline.run, protocol)
    np.testing.assert_array_equal(run(data), data * 2 + 1)
    # A pickle of a pickled pipeline is the same text again.
    assert pickle.dumps(copy, protocol=protocol) == pickle.dumps(pipeline, protocol=protocol)


def test_a_pickle_holds_the_text_and_little_else(action_cache):
    text = SCALE + "# " + "padding " * 100 + "\n"
    data = pickle.dumps(_kestrix.from_str(text))
    assert text.encode() in data
    assert len(data) < len(text) + 200


def test_a_loaded_pipeline_travels_as_its_text_not_its_file(action_cache, tmp_path, monkeypatch):
    (tmp_path / "scale.kest").write_text(SCALE, encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    data = pickle.dumps(_kestrix.load("scale.kest"))
    os.remove(tmp_path / "scale.kest")
    monkeypatch.chdir(action_cache)
    np.testing.assert_array_equal(pickle.loads(data).run(np.ones(2, np.float32)), [3, 3])


def test_stand_in_pipelines_without_a_text_do_not_pickle():
    with pytest.raises(TypeError, match="cannot pickle 'Pipeline' object"):
        pickle.dumps(hooks.make_pipeline(["x"], "echo"))


def raised(call):
    with pytest.raises(Exception) as error:
        call()
    return type(error.value), str(error.value)


ONES = np.ones(2, np.float32)


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda root: shutil.rmtree(root / "fx"), id="actions removed"),
        pytest.param(lambda root: os.remove(root / "fx" / "scale_action-1.0.0-linux-x86_64.so"), id="binary removed"),
    ],
)
def test_where_the_text_does_not_compile_its_uses_raise_as_from_str_raises(action_cache, change):
    data = pickle.dumps(_kestrix.from_str(SCALE))
    pickle.loads(data)  # kept
    change(action_cache)
    # Unpickling succeeds, so that a pool of processes goes on; the uses raise.
    pipeline = pickle.loads(data)
    error = raised(lambda: pipeline.run(ONES))
    assert error == raised(lambda: _kestrix.from_str(SCALE))
    assert error[0] is RuntimeError and error[1].startswith("Action error: ")
    assert raised(lambda: pipeline.params) == error
    assert raised(lambda: pipeline.run(ONES)) == error
    assert repr(pipeline) == "<Kestrix Pipeline, not compiled in this process>"
    # It still travels as its text.
    assert pickle.dumps(pipeline) == data


def test_unpickling_compiles_in_the_receiving_settings(action_cache, tmp_path, monkeypatch):
    data = pickle.dumps(_kestrix.from_str(SCALE))
    monkeypatch.setenv("KESTRIX_ACTIONS_PATH", str(tmp_path / "empty"))
    assert raised(lambda: pickle.loads(data).run(ONES)) == raised(lambda: _kestrix.from_str(SCALE))
    # Another cache that holds the action: compiled there, not taken from the first.
    other = tmp_path / "other"
    hooks.install_action(str(other), "fx", "1.0.0", "scale", os.environ["KESTRIX_RUN_FIXTURE_NOOP"])
    monkeypatch.setenv("KESTRIX_ACTIONS_PATH", str(other))
    np.testing.assert_array_equal(pickle.loads(data).run(ONES), [1, 1])
    monkeypatch.setenv("KESTRIX_ACTIONS_PATH", str(action_cache))
    np.testing.assert_array_equal(pickle.loads(data).run(ONES), [3, 3])


def test_an_object_that_did_not_compile_runs_once_the_action_is_installed(action_cache, tmp_path, monkeypatch):
    # A Dask worker keeps the function it unpickled and hands it the next task of the same pickle.
    data = pickle.dumps(_kestrix.from_str(SCALE))
    later = tmp_path / "later"
    monkeypatch.setenv("KESTRIX_ACTIONS_PATH", str(later))
    pipelines = [pickle.loads(data) for _ in range(2)]
    for pipeline in pipelines:
        with pytest.raises(RuntimeError, match="^Action error: "):
            pipeline.run(ONES)
    hooks.install_action(str(later), "fx", "1.0.0", "scale", os.environ["KESTRIX_RUN_FIXTURE_SCALE"])
    # Several threads at once on the one object: each run gets the one compilation's result.
    results = []
    threads = [threading.Thread(target=lambda: results.append(pipelines[0].run(ONES))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4
    for result in results:
        np.testing.assert_array_equal(result, [3, 3])
    assert pipelines[1].params == ["x"] and repr(pipelines[1]) == repr(_kestrix.from_str(SCALE))
    # The compilation is kept for the next unpickle; the failures were not.
    shutil.rmtree(snapshots(later))
    np.testing.assert_array_equal(pickle.loads(data).run(ONES), [3, 3])
    assert not snapshots(later).exists()


def test_syntax_errors_raise_as_from_str_raises(action_cache):
    bad = "$input >> >> emit"
    with pytest.raises(ValueError, match="^Parse error: "):
        _kestrix.from_str(bad)
    # A text that no pipeline pickled (a pickle made by hand) fails the same way, at its first use.
    pipeline = _kestrix.Pipeline._from_pickle(bad)
    with pytest.raises(ValueError, match="^Parse error: "):
        pipeline.run()
    with pytest.raises(TypeError):
        _kestrix.Pipeline._from_pickle(b"$input >> emit")


# ---- What is kept ----


def test_the_next_unpickle_serves_the_kept_compilation(action_cache):
    data = pickle.dumps(_kestrix.from_str(SCALE))
    first = pickle.loads(data)
    shutil.rmtree(snapshots(action_cache))
    again = [pickle.loads(data) for _ in range(3)]
    assert not snapshots(action_cache).exists()  # nothing compiled
    for pipeline in [first, *again]:
        np.testing.assert_array_equal(pipeline.run(np.ones(2, np.float32)), [3, 3])
    _kestrix.from_str(SCALE)  # from_str compiles every time
    assert snapshots(action_cache).exists()


def test_a_reinstalled_action_is_compiled_anew(action_cache, tmp_path, monkeypatch):
    data = pickle.dumps(_kestrix.from_str(SCALE))
    np.testing.assert_array_equal(pickle.loads(data).run(np.ones(2, np.float32)), [3, 3])
    # The same identity, now the noop module: the kept compilation would still scale.
    hooks.install_action(str(action_cache), "fx", "1.0.0", "scale", os.environ["KESTRIX_RUN_FIXTURE_NOOP"])
    np.testing.assert_array_equal(pickle.loads(data).run(np.ones(2, np.float32)), [1, 1])
    # Installed into an earlier root (KESTRIX_ACTIONS_PATH before ~/.kestrix/actions): taken from there.
    home_actions = tmp_path / "home" / ".kestrix" / "actions"
    hooks.install_action(str(home_actions), "fx", "1.0.0", "scale", os.environ["KESTRIX_RUN_FIXTURE_SCALE"])
    monkeypatch.setenv("KESTRIX_ACTIONS_PATH", str(tmp_path / "first"))
    np.testing.assert_array_equal(pickle.loads(data).run(np.ones(2, np.float32)), [3, 3])
    hooks.install_action(str(tmp_path / "first"), "fx", "1.0.0", "scale", os.environ["KESTRIX_RUN_FIXTURE_NOOP"])
    np.testing.assert_array_equal(pickle.loads(data).run(np.ones(2, np.float32)), [1, 1])
    np.testing.assert_array_equal(_kestrix.from_str(SCALE).run(np.ones(2, np.float32)), [1, 1])


def variant(i):
    return f"{SCALE}# variant {i}\n"


def test_only_the_most_recent_sixteen_are_kept(action_cache):
    pickles = [pickle.dumps(_kestrix.from_str(variant(i))) for i in range(17)]
    for data in pickles:
        pickle.loads(data)
    shutil.rmtree(snapshots(action_cache))
    # The sixteen most recent are kept; the first is compiled anew.
    for data in reversed(pickles[1:]):
        pickle.loads(data)
    assert not snapshots(action_cache).exists()
    pickle.loads(pickles[0])
    assert snapshots(action_cache).exists()


def test_texts_beyond_the_bound_are_never_kept(action_cache):
    # 16 MiB of text in all: a longer one is compiled for every unpickle.
    long_text = SCALE + "#" + "x" * (16 << 20) + "\n"
    data = pickle.dumps(_kestrix.from_str(long_text))
    pickle.loads(data)
    shutil.rmtree(snapshots(action_cache))
    pickle.loads(data)
    assert snapshots(action_cache).exists()
    # Two of 9 MiB: the older is let go.
    halves = [pickle.dumps(_kestrix.from_str(SCALE + f"#{i}" + "x" * (9 << 20) + "\n")) for i in range(2)]
    for data in halves:
        pickle.loads(data)
    shutil.rmtree(snapshots(action_cache))
    pickle.loads(halves[1])
    assert not snapshots(action_cache).exists()
    pickle.loads(halves[0])
    assert snapshots(action_cache).exists()


# ---- One unpickled object, many threads ----


def test_an_unpickled_pipeline_serves_overlapping_runs(action_cache):
    # Three runs meet inside the barrier action: each waits until all three are inside at once.
    text = 'import fx/1.0.0/barrier\nimport fx/1.0.0/scale\naccept Tensor $x\n$x >> barrier(3) >> scale(2, 1) >> emit("out")\n'
    pipeline = pickle.loads(pickle.dumps(_kestrix.from_str(text)))
    results, errors = {}, []

    def run(i):
        try:
            results[i] = pipeline.run(np.full(4, i, np.float32))
        except RuntimeError as error:
            errors.append(str(error))
            # Fill the refused run's place at the barrier, so that the others end.
            _kestrix.from_str(text).run(np.zeros(4, np.float32))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert sorted(results) == [0, 1, 2]
    for i, result in results.items():
        np.testing.assert_array_equal(result, np.full(4, 2 * i + 1, np.float32))


def test_many_threads_on_one_unpickled_pipeline_get_the_serial_results(action_cache):
    text = 'import fx/1.0.0/scale\naccept Tensor $x\n$x >> each($row) { scale(2, 1) } >> emit("rows")\n$x >> scale(3) >> emit("all")\n'
    serial_pipeline = _kestrix.from_str(text)
    inputs = [np.arange(12, dtype=np.float32).reshape(4, 3) + i for i in range(200)]
    serial = [serial_pipeline.run(x) for x in inputs]
    pipeline = pickle.loads(pickle.dumps(serial_pipeline))
    results = [None] * len(inputs)
    errors = []

    def work(indices):
        try:
            for i in indices:
                results[i] = pipeline.run(inputs[i])
                assert pipeline.params == ["x"]  # no hold conflicts with the runs either
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(range(k, len(inputs), 8),)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for got, want in zip(results, serial):
        assert got.keys() == want.keys()
        for name in want:
            np.testing.assert_array_equal(got[name], want[name])


def test_objects_made_by_from_str_and_load_keep_one_run_at_a_time(action_cache, tmp_path):
    gate = tmp_path / "gate"
    text = f'import fx/1.0.0/gate\naccept Tensor $x\n$x >> gate("{gate}") >> emit("out")\n'
    (tmp_path / "gate.kest").write_text(text, encoding="utf-8")
    for pipeline in (_kestrix.from_str(text), _kestrix.load(str(tmp_path / "gate.kest"))):
        done = []
        runner = threading.Thread(target=lambda: done.append(pipeline.run(np.ones(2, np.float32))))
        runner.start()
        try:
            # Wait until the run holds the object: `params` then fails at once.
            while True:
                try:
                    pipeline.params
                except RuntimeError as error:
                    assert str(error) == "Already mutably borrowed"
                    break
                time.sleep(0.001)
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                pipeline.run(np.ones(2, np.float32))
        finally:
            gate.touch()
            runner.join()
            os.remove(gate)
        assert len(done) == 1


# ---- A forked child ----


@pytest.mark.skipif(any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "tsan")),
                    reason="a sanitizer's runtime does not follow a fork of a process with threads")
def test_a_forked_child_unpickles_and_runs(action_cache):
    data = pickle.dumps(_kestrix.from_str(SCALE))
    kept = pickle.loads(data)
    kept.run(np.ones(2, np.float32))  # the pool runs in the parent
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            results = [pickle.loads(data).run(np.ones(2, np.float32)), kept.run(np.ones(2, np.float32))]
            code = 0 if all(np.array_equal(r, [3, 3]) for r in results) else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + 120  # a hang detector only
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child hung")
        time.sleep(0.001)
    assert os.waitstatus_to_exitcode(status) == 0


# ---- The wrappers ----

WRAPPERS = [
    pytest.param(lambda a: _kestrix.Tensor(a), "Tensor", id="Tensor"),
    pytest.param(lambda a: _kestrix.Image(a), "Image", id="Image"),
    pytest.param(lambda a: _kestrix.Image(a, color="BGR", layout="hwc"), "Image", id="Image with color and layout"),
    pytest.param(lambda a: _kestrix.Audio(a[0]), "Audio", id="Audio"),
    pytest.param(lambda a: _kestrix.Audio(a.reshape(2, 12), sample_rate=8000, channels=2, layout="planar"), "Audio",
                 id="Audio with all"),
]


def same_wrapper(copy, wrapper):
    """The same class made with equal arguments: the array (its dtype, shape and values) and the rest."""
    assert type(copy) is type(wrapper)
    (cls, args), (want_cls, want_args) = copy.__reduce__(), wrapper.__reduce__()
    assert cls is want_cls is type(wrapper) and len(args) == len(want_args)
    assert args[0].dtype == want_args[0].dtype and args[0].shape == want_args[0].shape
    np.testing.assert_array_equal(args[0], want_args[0])
    assert args[1:] == want_args[1:]


def passed_through(kind, wrapper):
    """What a pipeline that emits its input returns for the wrapper: it converts as the original."""
    return _kestrix.from_str(f'accept {kind} $v\n$v >> emit("out")').run(wrapper)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("make, kind", WRAPPERS)
def test_wrappers_round_trip_with_their_arrays_and_attributes(action_cache, make, kind, protocol):
    array = np.arange(24, dtype=np.float32).reshape(2, 4, 3)
    wrapper = make(array)
    copy = unpickled(wrapper, protocol)
    same_wrapper(copy, wrapper)
    np.testing.assert_array_equal(passed_through(kind, copy), passed_through(kind, wrapper))


@pytest.mark.parametrize("make, kind", WRAPPERS)
def test_under_protocol_5_the_array_travels_out_of_band(make, kind):
    wrapper = make(np.arange(24, dtype=np.float32).reshape(2, 4, 3))
    buffers = []
    data = pickle.dumps(wrapper, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and len(data) < 200
    same_wrapper(pickle.loads(data, buffers=buffers), wrapper)


def test_wrappers_keep_what_they_were_given_until_run(action_cache):
    # The data is examined only when the wrapper is converted, so any data pickles.
    copy = unpickled(_kestrix.Image([1, 2, 3], color="purple"))
    with pytest.raises(TypeError, match="expects a contiguous NumPy array"):
        passed_through("Image", copy)
    copy = unpickled(_kestrix.Image(np.zeros((2, 2, 3), np.uint8), color="purple"))
    with pytest.raises(ValueError, match="Unknown color space 'purple'"):
        passed_through("Image", copy)


def test_unpickled_wrappers_run(action_cache):
    pipeline = unpickled(_kestrix.from_str('import fx/1.0.0/scale\naccept Image $i\n$i >> scale(2) >> emit("out")\n'))
    image = np.arange(12, dtype=np.float32).reshape(2, 2, 3)
    np.testing.assert_array_equal(pipeline.run(unpickled(_kestrix.Image(image))), image * 2)


# ---- What a run returns ----


def tensor(dtype, shape, values, np_dtype):
    return ("tensor", dtype, list(shape), np.asarray(values, dtype=np_dtype).tobytes())


@pytest.mark.parametrize(
    "spec",
    [
        tensor("F32", (2, 3), range(6), "<f4"),
        tensor("I32", (2, 3), range(6), "<i4"),
        tensor("U8", (4,), [0, 1, 254, 255], "u1"),
        ("transpose", tensor("F32", (2, 3), range(6), "<f4"), 0, 1),
        ("scalar", tensor("F32", (), [0.5], "<f4")),
        ("image", tensor("U8", (2, 2, 3), range(12), "u1"), 0, 0),
        ("audio", tensor("F32", (2, 4), range(8), "<f4"), 8000, 1, 0),
        tensor("F64", (2,), [1.5, 2], "<f8"),
        ("data", b"\x00abc"),
        ("arg", b"text"),
        ("with_args", ("data", b"inner")),
        ("composite", [("data", b"a"), tensor("F32", (2, 3), range(6), "<f4"), ("composite", [("arg", b"x")])]),
    ],
)
@pytest.mark.parametrize("protocol", [2, 5])
def test_every_value_a_run_returns_pickles(spec, protocol):
    value = hooks.from_spec(spec)
    copy = unpickled(value, protocol)
    assert type(copy) is type(value)
    if isinstance(value, list):
        assert len(copy) == len(value)
        pairs = zip(copy, value)
    else:
        pairs = [(copy, value)]
    for got, want in pairs:
        assert type(got) is type(want)
        if isinstance(want, np.ndarray):
            assert got.dtype == want.dtype and got.shape == want.shape
            np.testing.assert_array_equal(got, want)
        else:
            assert got == want


def test_a_dict_of_outputs_pickles(action_cache):
    pipeline = _kestrix.from_str('import fx/1.0.0/scale\naccept Tensor $x\n$x >> scale(2) >> emit("a")\n$x >> emit("b")\n')
    outputs = pipeline.run(np.ones(3, np.float32))
    copy = unpickled(outputs)
    assert copy.keys() == outputs.keys() == {"a", "b"}
    for name in outputs:
        np.testing.assert_array_equal(copy[name], outputs[name])
