"""Build the C++ extension modules with CMake and package them with norlet/."""
import os
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULES = ["graph_import", "graph_export", "quantize"]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        out_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(os.environ.get("NORLET_CMAKE_BUILD_DIR", ROOT / "build" / "cmake"))
        build_dir.mkdir(parents=True, exist_ok=True)
        python = os.environ.get("NORLET_PYTHON", "/usr/bin/python3")
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            f"-DPython3_EXECUTABLE={python}",
            f"-DNORLET_OUTPUT_DIR={out_dir}",
            "-DCMAKE_BUILD_TYPE=Release",
        ])
        target = ext.name.rsplit(".", 1)[-1]
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", target,
                               "--parallel", str(os.cpu_count() or 2)])


setup(
    packages=["norlet", "norlet.ir", "norlet.bridge"],
    ext_modules=[Extension(f"norlet.bridge.{name}", sources=[]) for name in MODULES],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
