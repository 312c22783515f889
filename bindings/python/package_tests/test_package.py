"""The Python package, as a user of a clone meets it: in a fresh virtual environment of Debian's
Python (with its NumPy through --system-site-packages), build a wheel, install it, use the module
from another folder and the command from the environment's bin, then uninstall it, leaving
nothing behind; then `pip install .` from the clone, which reuses the wheel's build folder.

It builds the module once more, without tests, from a copy of the clone's files (committed or not,
as git lists them) in a temporary folder, so the clone itself stays as it was."""

import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
PIPELINE = 'accept Tensor $x\n$x >> emit("out")'


def project_version():
    found = re.search(r"^project\(kestrix VERSION ([0-9.]+)[ )]",
                      (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"), re.MULTILINE)
    assert found, "no project() version in CMakeLists.txt"
    return found.group(1)


def copy_of_clone(target):
    """The files git would hand to a clone, with the changes not yet committed."""
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout.decode("utf-8").split("\0")
    for name in filter(None, listed):
        source = ROOT / name
        if not source.exists():  # deleted, not yet committed
            continue
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target / name, follow_symlinks=False)
    return target


def files_below(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.fixture
def user(tmp_path):
    """A user's environment: home, caches and pip's cache temporary; nothing of the test run's own
    module on the search path."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONPATH", "PYTHONNOUSERSITE", "PYTHONDONTWRITEBYTECODE", "KESTRIX_PYTHON_MODULE_DIR",
                           "KESTRIX_LAUNCHER", "VIRTUAL_ENV") and not name.startswith("PIP_")}
    for name in ("home", "actions", "plugins", "elsewhere"):
        (tmp_path / name).mkdir()
    env.update(HOME=str(tmp_path / "home"), XDG_CACHE_HOME=str(tmp_path / "home" / ".cache"),
               KESTRIX_ACTIONS_PATH=str(tmp_path / "actions"), KESTRIX_PLUGINS_PATH=str(tmp_path / "plugins"),
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


def run(command, env, cwd):
    # The time-out only detects a hang: the first command builds the module from scratch.
    result = subprocess.run([str(part) for part in command], env=env, cwd=cwd, capture_output=True, text=True,
                            timeout=3000)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def test_wheel_installs_runs_and_uninstalls(tmp_path, user):
    clone = copy_of_clone(tmp_path / "clone")
    venv = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], user, tmp_path)
    python, bin_dir = venv / "bin" / "python", venv / "bin"
    site_packages = pathlib.Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                     user, tmp_path).strip())
    before = files_below(venv)

    run([python, "-m", "build", "--wheel", "--no-isolation", "--outdir", tmp_path / "dist", clone], user, clone)
    wheels = list((tmp_path / "dist").glob("*.whl"))
    assert len(wheels) == 1, wheels
    version = project_version()
    assert wheels[0].name.startswith(f"kestrix-{version}-cp")
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = wheel.namelist()
        info = f"kestrix-{version}.dist-info"
        # The module and the command's module, and nothing of the tests or the benchmarks.
        assert sorted(name for name in names if not name.startswith(info + "/")) == [
            "_kestrix.cpython-311-x86_64-linux-gnu.so", "_kestrix_command.py"], names
        assert "kestrix = _kestrix_command:main" in wheel.read(f"{info}/entry_points.txt").decode()
        assert "\nRequires-Dist: numpy\n" in wheel.read(f"{info}/METADATA").decode()
    assert (clone / "build-package" / "temp.linux-x86_64-cpython-311" / "cmake" / "CMakeCache.txt").is_file()

    run([python, "-m", "pip", "install", "--no-build-isolation", wheels[0]], user, tmp_path)
    used = run([python, "-c", f"""
import importlib.metadata, numpy, _kestrix
print(_kestrix.__file__)
print(importlib.metadata.version("kestrix"))
print(_kestrix.from_str({PIPELINE!r}).run(numpy.arange(6, dtype=numpy.float32).reshape(2, 3)).tolist())
"""], user, tmp_path / "elsewhere").splitlines()
    assert used == [str(site_packages / "_kestrix.cpython-311-x86_64-linux-gnu.so"), version,
                    "[[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]"]
    assert run([bin_dir / "kestrix", "--version"], user, tmp_path / "elsewhere") == f"kestrix {version}\n"
    shown = run([python, "-m", "pip", "show", "kestrix"], user, tmp_path)
    for line in ("Name: kestrix", f"Version: {version}", "Requires: numpy", f"Location: {site_packages}"):
        assert f"{line}\n" in shown, shown

    run([python, "-m", "pip", "uninstall", "-y", "kestrix"], user, tmp_path)
    assert files_below(venv) == before

    # The README's `pip install .` in the clone: the same package from the build folder above.
    run([python, "-m", "pip", "install", "--no-build-isolation", "."], user, clone)
    assert run([bin_dir / "kestrix", "--version"], user, tmp_path / "elsewhere") == f"kestrix {version}\n"
    run([python, "-m", "pip", "uninstall", "-y", "kestrix"], user, tmp_path)
    assert files_below(venv) == before
