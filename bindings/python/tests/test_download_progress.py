"""A long download shows its progress on a terminal: `kestrix install` and `kestrix prep` run with
their error stream on a pseudo-terminal against the fake release server, which holds a large
binary midway until the test has seen a progress line, then lets it finish. The progress is one
line redrawn in place ("\\r", the text, the code that clears the rest of the line) and cleared
("\\r" and that code) when the body ends, fails or is interrupted; apart from it every byte is
what the command prints without a terminal. Where the error stream is no terminal, or TERM is
dumb, nothing at all is added.

Each command runs in a child process (the launcher) whose caches, home and working folders are
temporary; the server is started here on 127.0.0.1."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time
import tty

import pytest

# The sandbox fixture: caches, home and working folder temporary, a fake release server.
from test_prep import releases, sandbox  # noqa: F401

BINARY = "scale_action-1.0.0-linux-x86_64.so"
PLUGIN_BINARY = "fixture_plugin_plugin-1.0.0-linux-x86_64.so"
IDENTITY = "math/1.0.0/scale (linux-x86_64)"
INSTALLED = f"{IDENTITY} -> 1.0.0: downloaded and verified\n"
# Large enough that a download is a stream of many blocks; the server holds it after half.
BODY_BYTES = 4 * 1024 * 1024
# Only a hang detector: far longer than any step takes, loaded or under a sanitizer.
HANG_LIMIT = 120

# One redraw of the line, "\r{text}\x1b[K", or its clearing, "\r\x1b[K" (the text empty).
PROGRESS = re.compile(rb"\r([^\r\n\x1b]*)\x1b\[K")


def launcher():
    path = os.environ.get("KESTRIX_LAUNCHER")
    assert path, "KESTRIX_LAUNCHER is not set: run the tests through ctest"
    return path


def large_body():
    # Bytes that no compression would shrink, the same in every run.
    block = bytes(range(256)) * 4096
    return (block * (BODY_BYTES // len(block) + 1))[:BODY_BYTES]


class Hold:
    """The large binary served held midway (`tamper`: with its last byte changed, so that its
    digest does not match), its files in `folder`; `release()` lets the rest go."""

    def __init__(self, sandbox, asset_name, folder, tamper=False):
        folder.mkdir(parents=True, exist_ok=True)
        self.release_file = folder / "release-hold"
        self.holding_file = folder / "holding"
        body_file = folder / "large-body"
        body_file.write_bytes(large_body())
        served = releases()
        for release in served:
            for asset in release["assets"]:
                if asset["name"] == asset_name:
                    asset["file"] = str(body_file)
                    asset["tamper"] = tamper
                    asset["hold"] = {"after": BODY_BYTES // 2, "until": str(self.release_file),
                                     "holding": str(self.holding_file)}
        sandbox.server.configure(served)

    def release(self):
        self.release_file.touch()

    def holding(self):
        return self.holding_file.exists()


def env_for(sandbox, tmp_path, name, **changes):
    """The sandbox's environment with caches of their own for this run, so that every run
    downloads, and the changes (None removes a variable)."""
    env = dict(sandbox.env)
    env.update(KESTRIX_ACTIONS_PATH=str(tmp_path / name / "actions"),
               KESTRIX_PLUGINS_PATH=str(tmp_path / name / "plugins"), TERM="xterm")
    env.pop("COLUMNS", None)
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class TerminalRun:
    """The command with its error stream on a pseudo-terminal of `columns` columns (raw, so that
    every byte arrives as written) and its standard output on a pipe."""

    def __init__(self, command, env, cwd, columns=80):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.process = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=slave, start_new_session=True)
        os.close(slave)
        self.terminal = b""

    def read_until(self, condition, what):
        """Reads the terminal until `condition(bytes so far)` holds; the deadline only detects a
        state that never comes."""
        deadline = time.monotonic() + HANG_LIMIT
        while not condition(self.terminal):
            assert time.monotonic() < deadline, f"never {what}: {self.terminal!r}"
            if not self.read_some():
                assert condition(self.terminal), f"the terminal closed before {what}: {self.terminal!r}"

    def read_some(self):
        ready, _, _ = select.select([self.master], [], [], 0.1)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: every holder of the terminal's other side has closed it
            return False
        self.terminal += chunk
        return bool(chunk)

    def finish(self):
        """Reads the terminal to its end; the exit code, the standard output and the terminal."""
        deadline = time.monotonic() + HANG_LIMIT
        while self.read_some():
            assert time.monotonic() < deadline, f"never ended: {self.terminal!r}"
        stdout = self.process.stdout.read()
        self.process.wait(timeout=HANG_LIMIT)
        os.close(self.master)
        return self.process.returncode, stdout.decode(), self.terminal


def run_held(command, env, cwd, hold, until, what, columns=80):
    """Runs the command on a terminal of `columns` while `hold` keeps its body midway, until the
    terminal's bytes pass `until`; then lets the body go. The exit code, the standard output and
    the terminal's bytes."""
    run = TerminalRun(command, env, cwd, columns)
    try:
        run.read_until(until, what)
    finally:
        hold.release()
    return run.finish()


def redraws(terminal):
    """The texts of the line's redraws, in order (the clearings left out)."""
    return [text.decode() for text in PROGRESS.findall(terminal) if text]


def has_redraw(terminal):
    return bool(redraws(terminal))


def shows_half(terminal):
    """Whether a redraw showed the body held after half: the bytes so far of the size the server
    said."""
    return any(" 2.0 MiB / 4.0 MiB" in line for line in redraws(terminal))


def without_progress(terminal):
    """What the terminal shows apart from the progress line, after checking that the line was
    cleared before anything else was written and at the end."""
    shown = False
    rest = b""
    position = 0
    for match in PROGRESS.finditer(terminal):
        between = terminal[position:match.start()]
        assert not (shown and between), f"written over a shown progress line: {terminal!r}"
        rest += between
        shown = bool(match.group(1))
        position = match.end()
    assert not (shown and terminal[position:]), f"written over a shown progress line: {terminal!r}"
    assert not shown, f"the progress line was left on the terminal: {terminal!r}"
    return (rest + terminal[position:]).decode()


def piped_run(command, env, cwd):
    result = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=HANG_LIMIT * 2)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def prep_command(sandbox):
    sandbox.pipeline.write_text("plugin fixture_plugin/1.0.0\nimport math/1.0.0/scale\n$input >> scale >> emit\n",
                                encoding="utf-8")
    return [launcher(), "prep", "pipeline.kest"]


COMMANDS = {
    "install": (lambda sandbox: [launcher(), "install", "math/1.0.0/scale"], BINARY, IDENTITY),
    "install pack": (lambda sandbox: [launcher(), "install", "math/1.0.0"], BINARY, IDENTITY),
    "prep": (prep_command, BINARY, IDENTITY),
    "prep plugin": (prep_command, PLUGIN_BINARY, "fixture_plugin/1.0.0 (linux-x86_64)"),
    "plugins install": (lambda sandbox: [launcher(), "plugins", "install", "fixture_plugin/1.0.0"], PLUGIN_BINARY,
                        "fixture_plugin/1.0.0 (linux-x86_64)"),
}


@pytest.mark.parametrize("name", list(COMMANDS))
def test_a_held_download_shows_its_progress_and_clears_it(sandbox, tmp_path, name):
    make_command, asset, label = COMMANDS[name]
    command = make_command(sandbox)
    hold = Hold(sandbox, asset, tmp_path)
    hold.release()
    code, stdout, stderr = piped_run(command, env_for(sandbox, tmp_path, "piped"), sandbox.work)
    assert code == 0, stderr
    # prep names its cache roots, which are the run's own.
    expected = (code, stdout.replace(str(tmp_path / "piped"), str(tmp_path / "terminal")), stderr)

    hold = Hold(sandbox, asset, tmp_path / "held")
    code, stdout, terminal = run_held(command, env_for(sandbox, tmp_path, "terminal"), sandbox.work, hold,
                                      shows_half, "showed the held progress")
    assert (code, stdout) == expected[:2]
    assert without_progress(terminal) == expected[2]
    lines = redraws(terminal)
    assert all(line.startswith(label + "  ") for line in lines), lines
    assert all(len(line) < 80 for line in lines), lines


def test_a_failed_download_clears_the_line_before_its_error(sandbox, tmp_path):
    command = [launcher(), "install", "math/1.0.0/scale"]
    hold = Hold(sandbox, BINARY, tmp_path, tamper=True)
    code, stdout, terminal = run_held(command, env_for(sandbox, tmp_path, "terminal"), sandbox.work, hold,
                                      has_redraw, "showed the progress")
    assert (code, stdout) == (1, "")
    assert without_progress(terminal) == (
        f"Error: Published checksum mismatch for {IDENTITY}; cached binary was preserved\n")


@pytest.mark.parametrize("columns, width", [("40", 40), (None, 50)], ids=["COLUMNS=40", "terminal of 50"])
def test_the_line_fits_the_width(sandbox, tmp_path, columns, width):
    # COLUMNS comes before the terminal's own size (80 here); without it the terminal's size counts.
    terminal_columns = 80 if columns else width
    command = [launcher(), "install", "math/1.0.0/scale"]
    hold = Hold(sandbox, BINARY, tmp_path)
    env = env_for(sandbox, tmp_path, "terminal", COLUMNS=columns)
    # Redrawn while held, too: the rate falls, so the line is drawn again with other figures.
    code, stdout, terminal = run_held(command, env, sandbox.work, hold,
                                      lambda terminal: shows_half(terminal) and len(redraws(terminal)) >= 2,
                                      "redrew the held progress", columns=terminal_columns)
    assert (code, stdout, without_progress(terminal)) == (0, INSTALLED, "")
    lines = redraws(terminal)
    # Never the last column: a character there makes some terminals wrap.
    assert lines and all(len(line) <= width - 1 for line in lines), lines
    assert all(" / 4.0 MiB" in line for line in lines if "2.0 MiB" in line), lines


def test_ctrl_c_clears_the_line_and_exits_130(sandbox, tmp_path):
    command = [launcher(), "install", "math/1.0.0/scale"]
    Hold(sandbox, BINARY, tmp_path)
    env = env_for(sandbox, tmp_path, "terminal")
    run = TerminalRun(command, env, sandbox.work)
    run.read_until(has_redraw, "showed the progress")
    run.process.send_signal(signal.SIGINT)
    code, stdout, terminal = run.finish()
    assert (code, stdout) == (130, "")
    # No partial line: the last redraw was cleared, and nothing else was written.
    assert without_progress(terminal) == ""
    assert terminal.endswith(b"\r\x1b[K")
    assert not (tmp_path / "terminal" / "actions" / "math" / BINARY).exists()


@pytest.mark.parametrize("where", ["piped", "dumb terminal"])
def test_no_terminal_no_byte_more(sandbox, tmp_path, where):
    command = [launcher(), "install", "math/1.0.0/scale"]
    hold = Hold(sandbox, BINARY, tmp_path)
    if where == "piped":
        process = subprocess.Popen(command, env=env_for(sandbox, tmp_path, "run"), cwd=sandbox.work,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    else:
        run = TerminalRun(command, env_for(sandbox, tmp_path, "run", TERM="dumb"), sandbox.work)
        process = run.process
    try:
        deadline = time.monotonic() + HANG_LIMIT
        while not hold.holding():
            assert time.monotonic() < deadline and process.poll() is None, "never held"
            time.sleep(0.02)
        # Long enough on the held body that a terminal would have shown the line (it only
        # strengthens the check: the command shows nothing however long it is held).
        time.sleep(1.5)
    finally:
        hold.release()
    if where == "piped":
        stdout, stderr = process.communicate(timeout=HANG_LIMIT)
        result = (process.returncode, stdout.decode(), stderr.decode())
    else:
        code, stdout, terminal = run.finish()
        result = (code, stdout, terminal.decode())
    assert result == (0, INSTALLED, "")
