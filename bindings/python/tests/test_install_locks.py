"""No cache lock is held while a server is waited for. While an install, a prep or a plugin
install downloads from a server that trickles its answer, `list`, `plugins list`, `spec`, a load
of the very pipeline that was installed, `clean` and `plugins clean` all finish at once; once the
server lets the download finish, the command still ends with a whole installation.

Every command runs in a child process with a time-out, so a command that waits for the download
fails the test instead of hanging it; caches, home and working folders are temporary and the
server is started here on 127.0.0.1."""

import subprocess
import sys

import pytest

# The sandbox fixture: caches, home and working folder temporary, a fake release server.
from test_interrupt import launcher, start, wait_until
from test_prep import releases, sandbox  # noqa: F401

PIPELINE = """plugin fixture_plugin/1.0.0
import math/1.0.0/scale
accept Tensor $x
$x >> scale(2, 1) >> emit("out")
"""

# Loads the pipeline (its action and its plugin) from the caches and runs it.
LOAD_AND_RUN = """
import sys, numpy as np, _kestrix
out = _kestrix.load("pipeline.kest").run(np.arange(3, dtype=np.float32))
sys.exit(0 if out.tolist() == [1.0, 3.0, 5.0] else "wrong result %r" % (out,))
"""

ACTION_BINARY = "scale_action-1.0.0-linux-x86_64.so"
PLUGIN_BINARY = "fixture_plugin_plugin-1.0.0-linux-x86_64.so"
ACTION_LINE = "math/1.0.0/scale (linux-x86_64) -> 1.0.0 [o/n]\n"
PLUGIN_LINE = "fixture_plugin/1.0.0 (linux-x86_64) -> 1.0.0 [o/n]\n"
# Only detects a command that waits for the download: far longer than any command takes on any
# machine, far shorter than the download is held open (see trickled).
AT_ONCE = 60


def run(sandbox, command):
    return subprocess.run(command, env=sandbox.env, cwd=sandbox.work, capture_output=True, text=True,
                          timeout=AT_ONCE)


def trickled(asset_name, flag):
    """The releases, with the asset of that name sent a little at a time until `flag` exists: 128
    bytes a second, several times the least rate a download must keep up (1024 bytes a minute),
    so that a slow server does not end it; the smallest asset (the plugin, 17 kB) is held open for
    over two minutes."""
    served = releases()
    for release in served:
        for asset in release["assets"]:
            if asset["name"] == asset_name:
                asset["trickle"] = {"until": str(flag), "interval": 1, "bytes": 128}
    return served


@pytest.mark.parametrize(
    "holder, asset, listing, installed",
    [
        (["install", "--force", "math/1.0.0/scale"], ACTION_BINARY, "list", ACTION_LINE),
        (["prep", "--force", "pipeline.kest"], ACTION_BINARY, "list", ACTION_LINE),
        (["plugins", "install", "--force", "fixture_plugin/1.0.0"], PLUGIN_BINARY, "plugins list", PLUGIN_LINE),
    ],
    ids=["install", "prep", "plugins install"],
)
def test_the_caches_are_free_while_a_download_trickles(sandbox, tmp_path, holder, asset, listing, installed):
    ready = sandbox.prep(PIPELINE)
    assert ready.returncode == 0, ready.stderr
    flag = tmp_path / "let-the-download-finish"
    sandbox.server.configure(trickled(asset, flag))

    def binary_requests():
        return sum(path.endswith("/" + asset) for path in sandbox.server.paths())

    asked_before = binary_requests()
    process = start(sandbox, [launcher(), *holder])
    try:
        wait_until(lambda: binary_requests() > asked_before, "asked for the binary")
        for command, stdout in [
            ([launcher(), "list"], ACTION_LINE),
            ([launcher(), "plugins", "list"], PLUGIN_LINE),
            ([launcher(), "spec", "math/1.0.0/scale"], "# scale"),
            ([sys.executable, "-c", LOAD_AND_RUN], ""),
            ([launcher(), "clean"], f"Removed versioned artifacts and catalogs from {sandbox.actions}\n"),
            ([launcher(), "plugins", "clean"], f"Removed cached plugins from {sandbox.plugins}\n"),
        ]:
            done = run(sandbox, command)
            assert (done.returncode, done.stdout, done.stderr) == (0, stdout, ""), command
        assert process.poll() is None, "the download ended before the other commands ran"
    finally:
        flag.touch()
    stdout, stderr = process.communicate(timeout=300)
    assert (process.returncode, stderr) == (0, ""), stdout

    # Committed after the clean: everything the command installed is in place again.
    listed = run(sandbox, [launcher(), *listing.split()])
    assert (listed.returncode, listed.stdout, listed.stderr) == (0, installed, "")
