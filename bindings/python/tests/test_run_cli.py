"""The command line through _kestrix.run_cli and the `kestrix` launcher.

run_cli writes to the process's file descriptors 1 and 2, so every command runs in a child process
whose descriptors the test reads."""

import importlib.machinery
import os
import pathlib
import subprocess
import sys

import pytest

import _kestrix
import _kestrix_test_hooks

HELP_HEAD = "Kestrix - Data Processing & Tensor Transformation Engine\n"


@pytest.fixture
def cli_env(tmp_path):
    """The environment of a child: every cache, the home folder and the working folder temporary,
    and a release interface that refuses connections."""
    env = os.environ.copy()
    for name in ("home", "actions", "plugins", "work"):
        (tmp_path / name).mkdir()
    env.update(
        HOME=str(tmp_path / "home"),
        KESTRIX_ACTIONS_PATH=str(tmp_path / "actions"),
        KESTRIX_PLUGINS_PATH=str(tmp_path / "plugins"),
        KESTRIX_API_URL="http://127.0.0.1:9",
        KESTRIX_REPO="",
    )
    env.pop("COLUMNS", None)
    return env, tmp_path / "work"


def run_child(cli_env, script):
    env, work = cli_env
    return subprocess.run(
        [sys.executable, "-c", script], env=env, cwd=work, capture_output=True, text=True, timeout=300
    )


def run_cli_in_child(cli_env, args):
    """Runs run_cli(args) in a child whose sys.stdout and sys.stderr are replaced: the output must
    still reach the descriptors. The child's exit status is the code run_cli returned."""
    script = f"""
import io, sys
import _kestrix
sys.stdout, sys.stderr = io.StringIO(), io.StringIO()
code = _kestrix.run_cli({args!r})
assert sys.stdout.getvalue() == "" and sys.stderr.getvalue() == "", "went through sys.stdout or sys.stderr"
assert type(code) is int
sys.exit(code)
"""
    return run_child(cli_env, script)


@pytest.mark.parametrize(
    "args, code, stdout, stderr",
    [
        ([], 2, "", HELP_HEAD),
        (["--help"], 0, HELP_HEAD, ""),
        (["-h"], 0, HELP_HEAD, ""),
        (["help"], 0, HELP_HEAD, ""),
        (["--version"], 0, "kestrix 0.2.5\n", ""),
        (["-V"], 0, "kestrix 0.2.5\n", ""),
        (["plugins"], 2, "", "Manage installed runtime plugins\n"),
        (["frobnicate"], 2, "", "error: unrecognized subcommand 'frobnicate'\n"),
        (("search", "blur"), 0, "image_basics/latest/gaussian_blur\nimage_opencv/latest/gaussian_blur\n", ""),
        (["plugins", "search", "open"], 0, "openblas/latest\nopencv-bridge/latest\n", ""),
        # Text arguments must be Unicode; Python hands over undecodable bytes as surrogate escapes.
        (["search", "\udcff"], 2, "", "error: invalid UTF-8 was detected in one or more arguments\n"),
    ],
)
def test_outcomes_on_the_descriptors(cli_env, args, code, stdout, stderr):
    result = run_cli_in_child(cli_env, args)
    assert result.returncode == code, result.stderr
    # Help texts are long: their first line tells which help it is.
    assert result.stdout.startswith(stdout) and (stdout or result.stdout == "")
    assert result.stderr.startswith(stderr) and (stderr or result.stderr == "")


def test_failed_command_prints_one_error_line_and_returns_1(cli_env):
    # The repository is empty, so installing fails before any download.
    result = run_cli_in_child(cli_env, ["install", "base/latest/identity"])
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("Error: ") and result.stderr.count("\n") == 1, result.stderr


def test_argument_errors_raise_type_error_naming_args(cli_env):
    # Nothing runs and nothing is printed: the checks come before the command line.
    script = """
import _kestrix
for bad in ("prep", ["search", 1], 5, None, {"search": "x"}, b"search", [b"search"]):
    try:
        _kestrix.run_cli(bad)
    except TypeError as error:
        assert "args" in str(error), (bad, error)
    else:
        raise AssertionError(f"accepted {bad!r}")
try:
    _kestrix.run_cli()
except TypeError:
    pass
else:
    raise AssertionError("accepted no argument")
# Any sequence of str: a tuple, a keyword argument, a sequence without __len__.
class Words:
    def __getitem__(self, index):
        if index > 0:
            raise IndexError(index)
        return "--version"
assert _kestrix.run_cli(args=("--version",)) == 0
assert _kestrix.run_cli(Words()) == 0
"""
    result = run_child(cli_env, script)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "kestrix 0.2.5\n" * 2
    assert result.stderr == ""


def test_repeated_calls_in_one_process_are_independent(cli_env):
    script = """
import os, _kestrix
codes = [_kestrix.run_cli(["search", "sum", "-l", "1"]), _kestrix.run_cli(["search", "-l"]),
         _kestrix.run_cli(["plugins", "search", "CV"])]
print(codes, flush=True)
"""
    result = run_child(cli_env, script)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "tensor_stats/latest/sum\nopencv-bridge/latest\n[0, 2, 0]\n"
    assert result.stderr.startswith("error: a value is required for '--limit <LIMIT>'")


def test_run_cli_documentation():
    assert _kestrix.run_cli.__text_signature__ == "(args)"
    assert _kestrix.run_cli.__doc__ == "Executes the Kestrix CLI with the specified command-line arguments."


def test_launcher_answers_version_and_runs_commands(cli_env):
    launcher = os.environ.get("KESTRIX_LAUNCHER")
    assert launcher, "KESTRIX_LAUNCHER is not set: run the tests through ctest"
    with open(launcher, encoding="utf-8") as script:
        assert script.readline() == "#!/usr/bin/python3\n"
    assert os.access(launcher, os.X_OK)
    env, work = cli_env
    version = subprocess.run([launcher, "--version"], env=env, cwd=work, capture_output=True, text=True, timeout=300)
    assert (version.returncode, version.stdout, version.stderr) == (0, "kestrix 0.2.5\n", "")
    usage = subprocess.run([launcher, "search"], env=env, cwd=work, capture_output=True, text=True, timeout=300)
    assert usage.returncode == 2
    assert "<QUERY>" in usage.stderr


EXTENSION = importlib.machinery.EXTENSION_SUFFIXES[0]


@pytest.mark.parametrize(
    "module_file, content, reason",
    [
        # Under sudo, for another user, with another HOME: no module where this Python looks.
        (None, None, "ModuleNotFoundError: No module named '_kestrix'"),
        # A damaged or foreign file: the loader's text names it.
        (f"_kestrix{EXTENSION}", b"\0" * 256, f"ImportError: {{folder}}/_kestrix{EXTENSION}: invalid ELF header"),
        # The error's text goes to a terminal: its escapes and line breaks are written out.
        ("_kestrix.py", b'raise ImportError("red \\x1b[31m\\nnext")', "ImportError: red \\x1b[31m\\nnext"),
    ],    ids=["missing", "damaged", "escapes"],
)
def test_launcher_without_the_module_explains_and_exits_1(cli_env, tmp_path, module_file, content, reason):
    launcher = os.environ.get("KESTRIX_LAUNCHER")
    assert launcher, "KESTRIX_LAUNCHER is not set: run the tests through ctest"
    env, work = cli_env
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    if module_file:
        (folder / module_file).write_bytes(content)
    # HOME is temporary, so no user site-packages holds the module either.
    env = dict(env, PYTHONPATH=str(folder))
    result = subprocess.run([launcher, "--version"], env=env, cwd=work, capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    assert "Traceback" not in result.stderr and "\x1b" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 3, result.stderr
    version = ".".join(str(part) for part in sys.version_info[:3])
    assert lines[0] == (f"kestrix: cannot load the module _kestrix into /usr/bin/python3 (Python {version}): "
                        + reason.format(folder=folder))
    assert lines[1].startswith("Searched: ") and f", {folder}, " in lines[1]
    # Debian's Python is not a virtual environment: the CMake route first.
    assert lines[2].startswith("Install it for this Python: build a clone of Kestrix with CMake as the user who")
    assert lines[2].endswith(' see "Install" in Kestrix\'s README.')


def test_closed_standard_descriptors_are_never_taken_by_cache_files(cli_env):
    # With descriptors 0 to 2 closed, the first file a command opens would become its standard
    # output or error; run_cli puts /dev/null there first, so the lock files stay empty.
    env, work = cli_env
    module = os.environ.get("KESTRIX_RUN_FIXTURE_NOOP")
    assert module, "run the tests through ctest"
    _kestrix_test_hooks.install_action(env["KESTRIX_ACTIONS_PATH"], "fx", "1.0.0", "noop", module)
    script = """
import os, sys
import _kestrix
for fd in (0, 1, 2):
    os.close(fd)
codes = (_kestrix.run_cli(["list"]), _kestrix.run_cli(["spec", "fx/1.0.0/missing"]),
         _kestrix.run_cli(["plugins", "list"]))
os._exit(0 if codes == (0, 1, 0) else 10 + codes[0] * 4 + codes[1] * 2 + codes[2])
"""
    result = run_child(cli_env, script)
    assert result.returncode == 0, result.returncode
    assert (result.stdout, result.stderr) == ("", "")
    locks = [
        path
        for root in (env["KESTRIX_ACTIONS_PATH"], env["KESTRIX_PLUGINS_PATH"])
        for path in pathlib.Path(root, ".locks").iterdir()
    ]
    assert locks, "no command took a lock"
    assert {path.name: path.read_bytes() for path in locks} == {path.name: b"" for path in locks}


def test_an_argument_holding_a_nul_is_a_usage_error(cli_env):
    # The system would see the text only up to the NUL: "root\\0x" would name the folder "root".
    env, work = cli_env
    (work / "root").mkdir()
    (work / "p.kest").write_text("emit\n", encoding="utf-8")
    for args, shown, position in [
        (["list", "-p", "root\0x"], "--path <PATH>", 4),
        (["list", "--path=root\0x"], "--path <PATH>", 4),
        (["prep", "p.kest\0x"], "<FILE>", 6),
        (["check", "--", "p.kest\0"], "<FILE>", 6),
        (["spec", "fx/1.0.0/\0noop"], "<ACTION>", 9),
        (["plugins", "install", "x/1.0.0", "--path", "\0"], "--path <PATH>", 0),
    ]:
        result = run_cli_in_child(cli_env, args)
        assert result.returncode == 2, (args, result.stderr)
        assert result.stdout == ""
        first = result.stderr.splitlines()[0]
        assert first.startswith("error: invalid value '"), (args, first)
        assert first.endswith(f"' for '{shown}': nul byte found in provided data at position: {position}"), (args, first)
    assert sorted(path.name for path in work.iterdir()) == ["p.kest", "root"]


def test_a_length_hint_larger_than_memory_reserves_nothing(cli_env):
    # __len__ is only a hint: a sequence that claims 2**62 items but holds one still runs.
    script = """
import _kestrix
class Claims:
    def __len__(self):
        return 2**62
    def __getitem__(self, index):
        if index > 0:
            raise IndexError(index)
        return "--version"
assert _kestrix.run_cli(Claims()) == 0
"""
    result = run_child(cli_env, script)
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("kestrix 0.2.5\n", "")
