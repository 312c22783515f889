"""The user's road: `kestrix prep` (through run_cli) readies a pipeline against the fake release
repository, then _kestrix.load(...).run(...) runs it with the server gone.

run_cli writes to the process's descriptors, so prep runs in a child process; its home folder,
caches and working folder are temporary and its release interface is the fake server."""

import hashlib
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _kestrix

PLATFORM_SUFFIX = "linux-x86_64.so"


def fixture_path(variable):
    path = os.environ.get(variable)
    assert path, f"{variable} is not set: run the tests through ctest"
    return path


def action_assets(action, version, module, plugins="[]"):
    return [
        {"name": f"{action}_action-{version}-{PLATFORM_SUFFIX}", "file": module},
        {"name": f"{action}_SPEC.md", "text": f"# {action}"},
        {"name": f"{action}_METADATA.json", "text": '{"plugins": %s}' % plugins},
    ]


def plugin_release(version):
    name = f"fixture_plugin_plugin-{version}-{PLATFORM_SUFFIX}"
    return {"tag_name": f"plugins/fixture_plugin/v{version}",
            "assets": [{"name": name, "file": fixture_path("KESTRIX_FIXTURE_PLUGIN")}]}


def releases():
    """Pack math 1.0.0 (scale, noop); pack plug 1.1.0 and 1.2.0 (twice, which needs fixture_plugin
    ^1.0); fixture_plugin 0.9.0 and 1.0.0."""
    math = action_assets("scale", "1.0.0", fixture_path("KESTRIX_RUN_FIXTURE_SCALE"))
    math += action_assets("noop", "1.0.0", fixture_path("KESTRIX_RUN_FIXTURE_NOOP"))
    plug = [
        {"tag_name": f"action_packs/plug/v{version}",
         "assets": action_assets("twice", version, fixture_path("KESTRIX_FIXTURE_ACTION_PLUGIN_CALL"),
                                 '[{"name": "fixture_plugin", "version": "^1.0"}]')}
        for version in ("1.1.0", "1.2.0")
    ]
    return [{"tag_name": "action_packs/math/v1.0.0", "assets": math}, *plug,
            plugin_release("0.9.0"), plugin_release("1.0.0")]


PIPELINE = """plugin fixture_plugin/1.0.0
import math/1.0.0
from plug/latest import twice
accept Tensor $x
$x >> scale(2, 1) >> noop >> emit("scaled")
$x >> twice >> emit("plugin")
"""


class ReleaseServer:
    """tests/fixtures/release_server.py on 127.0.0.1; it ends when its standard input closes."""

    def __init__(self, folder, served):
        self.config = folder / "config.json"
        self.log = folder / "requests.jsonl"
        self.configure(served)
        self.process = subprocess.Popen(
            [sys.executable, fixture_path("KESTRIX_RELEASE_SERVER"), "--config", str(self.config),
             "--log", str(self.log), "--stop-on-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base = "http://127.0.0.1:%d" % int(self.process.stdout.readline())

    def configure(self, served, routes=None):
        config = {"repository": "o/n", "releases": served, "routes": routes or {}}
        self.config.with_suffix(".tmp").write_text(json.dumps(config))
        self.config.with_suffix(".tmp").replace(self.config)

    def paths(self):
        if not self.log.exists():
            return []
        return [json.loads(line)["path"] for line in self.log.read_text().splitlines()]

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.terminate()
            self.process.wait(timeout=300)


class Sandbox:
    def __init__(self, tmp_path, server):
        self.server = server
        self.actions = tmp_path / "actions"
        self.plugins = tmp_path / "plugins"
        self.work = tmp_path / "work"
        self.pipeline = self.work / "pipeline.kest"
        for folder in (tmp_path / "home", self.work):
            folder.mkdir()
        self.env = {
            name: value for name, value in os.environ.items()
            if name.lower() not in ("http_proxy", "https_proxy", "all_proxy")
        }
        self.env.update(
            HOME=str(tmp_path / "home"),
            KESTRIX_ACTIONS_PATH=str(self.actions),
            KESTRIX_PLUGINS_PATH=str(self.plugins),
            KESTRIX_API_URL=server.base,
            KESTRIX_REPO="o/n",
            no_proxy="*",
            NO_PROXY="*",
        )

    def prep(self, text, *options):
        self.pipeline.write_text(text, encoding="utf-8")
        script = f"import sys, _kestrix\nsys.exit(_kestrix.run_cli(['prep', 'pipeline.kest', *{list(options)!r}]))"
        return subprocess.run([sys.executable, "-c", script], env=self.env, cwd=self.work,
                              capture_output=True, text=True, timeout=300)

    def cache_state(self):
        """Every file and folder of both caches but the lock files, with content and time."""
        state = {}
        for root in (self.actions, self.plugins):
            for path in sorted(root.rglob("*")) if root.exists() else []:
                relative = path.relative_to(root.parent)
                if relative.parts[1] == ".locks":
                    continue
                stat = path.lstat()
                digest = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else "folder"
                state[str(relative)] = (digest, stat.st_mtime_ns)
        return state


@pytest.fixture
def sandbox(tmp_path):
    server = ReleaseServer(tmp_path, releases())
    yield Sandbox(tmp_path, server)
    server.stop()


def test_prep_then_load_and_run_offline(sandbox, monkeypatch):
    result = sandbox.prep(PIPELINE)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == (
        "Pipeline ready: 3 verified action(s), 1 verified plugin(s)\n"
        f"Actions: {sandbox.actions}\n"
        f"Plugins: {sandbox.plugins}\n")

    # One lookup per release: math and the plugin by their tags, plug's latest by one listing;
    # each found release's checksums once, and the release latest passed over never.
    paths = sandbox.server.paths()
    assert paths.count("/repos/o/n/releases/tags/action_packs%2Fmath%2Fv1.0.0") == 1
    assert paths.count("/repos/o/n/releases/tags/plugins%2Ffixture_plugin%2Fv1.0.0") == 1
    assert paths.count("/repos/o/n/releases?per_page=100&page=1") == 1
    checksums = sorted(path for path in paths if path.endswith("/checksums.txt"))
    assert checksums == ["/assets/0/checksums.txt", "/assets/2/checksums.txt", "/assets/4/checksums.txt"]

    sandbox.server.stop()
    for name in ("KESTRIX_ACTIONS_PATH", "KESTRIX_PLUGINS_PATH", "HOME"):
        monkeypatch.setenv(name, sandbox.env[name])
    monkeypatch.chdir(sandbox.work)
    pipeline = _kestrix.load(str(sandbox.pipeline))
    values = np.arange(6, dtype=np.float32).reshape(2, 3)
    outputs = pipeline.run(values)
    assert set(outputs) == {"scaled", "plugin"}
    np.testing.assert_array_equal(outputs["scaled"], values * 2 + 1)
    assert outputs["plugin"] == "plugin returned 42"


@pytest.mark.parametrize(
    "change, pipeline, error",
    [
        (None, PIPELINE.replace("plugin fixture_plugin/1.0.0\n", ""),
         "Required plugin 'fixture_plugin' is undeclared; add plugin fixture_plugin/<version>"),
        (None, PIPELINE.replace("fixture_plugin/1.0.0", "fixture_plugin/0.9.0"),
         "Plugin fixture_plugin requires ^1.0, but selected 0.9.0"),
        (None, PIPELINE.replace("noop", "blur"),
         "Action 'blur' is not declared by the imports; import it or use pack/version/action"),
        ("twice_METADATA.json", PIPELINE, "Action metadata checksum mismatch for twice"),
    ],
    ids=["undeclared plugin", "unsatisfied requirement", "unknown action", "tampered metadata"],
)
def test_failed_checks_leave_the_caches_as_they_were(sandbox, change, pipeline, error):
    # Caches already holding part of what the pipeline needs; forced, any installation would
    # rewrite it.
    ready = sandbox.prep("plugin fixture_plugin/1.0.0\nimport math/1.0.0/scale\n$input >> scale >> emit\n")
    assert ready.returncode == 0, ready.stderr
    if change:
        served = releases()
        for asset in served[2]["assets"]:
            asset["tamper"] = asset["name"] == change
        sandbox.server.configure(served)
    before = sandbox.cache_state()

    result = sandbox.prep(pipeline, "--force")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"Error: {error}\n")
    assert sandbox.cache_state() == before


def test_syntax_errors_come_back_one_per_line(sandbox):
    text = "plugin a\nplugin b\n}"
    result = sandbox.prep(text)
    assert result.returncode == 1
    assert result.stdout == ""
    message = result.stderr.removeprefix("Error: ").removesuffix("\n")
    assert message.count("\n") >= 1 and message.startswith("Plugin version is required")
    # The same errors load reports, there joined by ", ".
    with pytest.raises(ValueError) as raised:
        _kestrix.from_str(text)
    assert str(raised.value) == "Parse error: Syntax error in pipeline: " + message.replace("\n", ", ")
    assert sandbox.server.paths() == []


@pytest.mark.parametrize("character", ["\x1b", "\x9b", "\x07", "\x7f"], ids=["ESC", "CSI", "BEL", "DEL"])
def test_syntax_errors_quote_control_characters_escaped_alike(sandbox, character):
    """The source's control characters reach neither a terminal nor an exception raw, and prep,
    from_str and load show the same text."""
    text = f"{character}[2J\n"
    result = sandbox.prep(text)
    assert result.returncode == 1
    shown = result.stderr.removeprefix("Error: ").removesuffix("\n")
    escaped = "\\u{%x}" % ord(character)
    assert shown == f"unexpected character '{escaped}', expected one of '#', '$', '/', end of input"
    for compile_it in (lambda: _kestrix.from_str(text), lambda: _kestrix.load(str(sandbox.pipeline))):
        with pytest.raises(ValueError) as raised:
            compile_it()
        assert str(raised.value) == "Parse error: Syntax error in pipeline: " + shown
