"""The Python package's build: runs the project's CMake build for the interpreter that runs this
file and packs what it built, the module _kestrix and the command `kestrix` (the module
_kestrix_command, which the console script calls). The sources and flags are CMake's alone."""

import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    """The version of project() in CMakeLists.txt, which `kestrix --version` prints too."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(kestrix VERSION ([0-9.]+)[ )]", text, re.MULTILINE)
    if found is None:
        raise RuntimeError("no project(kestrix VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the module with CMake, without tests or benchmarks, in a build folder that later
    builds reuse, and copies it and the command's module where setuptools packs them."""

    def build_extension(self, extension):
        cmake_build = pathlib.Path(self.build_temp).resolve() / "cmake"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(cmake_build), *generator, "-DCMAKE_BUILD_TYPE=Release",
             "-DBUILD_TESTING=OFF", "-DKESTRIX_PYTHON_USER_SITE=OFF", f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        subprocess.run(["cmake", "--build", str(cmake_build), "--target", extension.name], check=True)
        module = pathlib.Path(self.get_ext_fullpath(extension.name))
        module.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(cmake_build / "python" / module.name, module)
        shutil.copy(cmake_build / "python" / "_kestrix_command.py", module.parent / "_kestrix_command.py")


setup(
    version=project_version(),
    ext_modules=[Extension("_kestrix", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    packages=[],
    py_modules=[],
    # Beside CMake's own build folders, never inside one.
    options={"build": {"build_base": "build-package"}},
)
