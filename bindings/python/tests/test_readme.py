"""The README's examples, run as printed.

Blocks are picked by their fence tag:
- ```kest: pipeline text. Every block must parse and pass validation; a block whose first line is
  "# <name>.kest" is also written to that file before the commands run.
- ```console: a shell session; "$ " starts a command, the lines after it are all it prints
  (standard output and error together).
- ```python: a script; each line "print(...)  # text" (indented or not) prints the text after "# " as one line.
The ```sh blocks (install and test commands) are left to CI.

The console and python blocks run in document order in one shell, from the folder `kestrix` of a
temporary home folder, which stands for the top of the built clone (`build` and `tests` link to the
real ones); the module and the command are copied into that home as the build copies them into a
real one. A block may leave that folder (`cd`); what it runs from then on runs there. The release interface is the fake server that the README itself starts on
127.0.0.1, on a free port in place of the README's 8765; the home folder shows as /home/you."""

import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys

import pytest

import _kestrix

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"
README_PORT = "8765"
README_HOME = "/home/you"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
PIPELINE_FILE = re.compile(r"# (\S+\.kest)\n")
PRINT_LINE = re.compile(r"^ *print\(.*\)  # (.*)$", re.MULTILINE)
MARK = "\x1e"  # separates the output of one step from the next


def readme_blocks(tag):
    return [text for found, text in BLOCK.findall(README.read_text(encoding="utf-8")) if found == tag]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def sandbox(tmp_path, monkeypatch):
    """Temporary home, caches and working folder for this process and the README's commands."""
    home = tmp_path / "home"
    work = home / "kestrix"
    work.mkdir(parents=True)
    env = {name: value for name, value in os.environ.items()
           if name.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update(
        HOME=str(home),
        KESTRIX_ACTIONS_PATH=str(home / ".kestrix" / "actions"),
        KESTRIX_PLUGINS_PATH=str(home / ".kestrix" / "plugins"),
        no_proxy="*",
        NO_PROXY="*",
        COLUMNS="80",
    )
    for name in ("KESTRIX_ACTIONS_PATH", "KESTRIX_PLUGINS_PATH", "HOME"):
        monkeypatch.setenv(name, env[name])
    monkeypatch.chdir(work)
    return home, work, env


def test_pipeline_examples_parse_and_validate(sandbox):
    blocks = readme_blocks("kest")
    assert len(blocks) >= 3
    for text in blocks:
        try:
            _kestrix.from_str(text)
        except RuntimeError as error:
            # Made-up packs and plugins are not installed: only that may fail.
            assert str(error).startswith("Action error: "), f"{error}\n{text}"


def console_commands(text):
    """(command, expected output) for each "$ " line of a console block."""
    commands = []
    for line in text.splitlines(keepends=True):
        if line.startswith("$ "):
            commands.append([line[2:].rstrip("\n"), ""])
        else:
            assert commands, f"output before the first command: {line!r}"
            commands[-1][1] += line
    return [tuple(command) for command in commands]


def install_like_the_build(home, env):
    """The module into the user site-packages and the command into the user scripts folder."""
    def site(option):
        return pathlib.Path(subprocess.run([sys.executable, "-m", "site", option], env=env, check=True,
                                           capture_output=True, text=True).stdout.strip())
    module = pathlib.Path(_kestrix.__file__)
    user_site, scripts = site("--user-site"), site("--user-base") / "bin"
    assert home in user_site.parents and home in scripts.parents
    user_site.mkdir(parents=True)
    scripts.mkdir(parents=True)
    shutil.copy(module, user_site / module.name)
    launcher = os.environ.get("KESTRIX_LAUNCHER")
    assert launcher, "KESTRIX_LAUNCHER is not set: run the tests through ctest"
    shutil.copy(launcher, scripts / "kestrix")
    return [user_site / module.name, scripts / "kestrix"]


def test_commands_and_scripts_run_as_printed(sandbox):
    home, work, env = sandbox
    module_dir = os.environ.get("KESTRIX_PYTHON_MODULE_DIR")
    assert module_dir, "KESTRIX_PYTHON_MODULE_DIR is not set: run the tests through ctest"
    (work / "build").symlink_to(pathlib.Path(module_dir).resolve().parent)
    (work / "tests").symlink_to(README.parent / "tests")
    for name in ("PYTHONPATH", "PYTHONNOUSERSITE"):
        env.pop(name, None)
    installed = install_like_the_build(home, env)
    port = str(free_port())
    # Set before the README sets it, so that nothing can reach the real release interface.
    env.update(KESTRIX_API_URL=f"http://127.0.0.1:{port}", KESTRIX_REPO="local/kestrix")

    for text in readme_blocks("kest"):
        named = PIPELINE_FILE.match(text)
        if named:
            (work / named.group(1)).write_text(text, encoding="utf-8")

    steps = []  # (what ran, its expected output)
    script = []
    blocks = [(tag, text) for tag, text in BLOCK.findall(README.read_text(encoding="utf-8"))
              if tag in ("console", "python")]
    for index, (tag, text) in enumerate(blocks):
        if tag == "python":
            path = work / f"readme_example_{index}.py"
            path.write_text(text, encoding="utf-8")
            commands = [(f"/usr/bin/python3 {path}", "".join(f"{line}\n" for line in PRINT_LINE.findall(text)))]
        else:
            commands = console_commands(text.replace(README_PORT, port))
        for command, expected in commands:
            script.append(f"printf '{MARK}%d\\n' {len(steps)}\n{command}\n")
            steps.append((command, expected))
    assert any(README_PORT in text for _, text in blocks)

    log = home.parent / "readme.log"
    with open(log, "wb") as output:
        shell = subprocess.Popen(["bash", "-c", "".join(script)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                 stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            shell.wait(timeout=500)  # only detects a flow that hangs
        finally:
            try:  # the release server, if the README's own `kill %1` did not end it
                os.killpg(shell.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    printed = log.read_text(encoding="utf-8").replace(str(home), README_HOME)
    outputs = re.split(f"{MARK}\\d+\n", printed)[1:]
    assert list(zip((command for command, _ in steps), outputs)) == steps
    assert not any(path.exists() for path in installed), "the README's uninstall left files behind"
    assert not (home / ".kestrix").exists(), "the README's uninstall left the caches behind"
