"""Builds and installs the Python package powderfit from this checkout.

    pip install --no-build-isolation .

CMake builds the compiled part (the same sources and flags as the programs);
setuptools installs it with the package's Python part.  Needs cmake, g++,
pybind11 and the Python development files (Debian: pybind11-dev, python3-dev),
and NumPy at run time.
"""
import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
VERSION = re.search(r"project\(powderfit VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target_dir = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        work = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(work), "-DCMAKE_BUILD_TYPE=Release",
                        "-DPOWDERFIT_TESTS=OFF", "-DPOWDERFIT_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}",
                        f"-DPOWDERFIT_PYTHON_DIR={target_dir}"], check=True)
        subprocess.run(["cmake", "--build", str(work), "-j", str(os.cpu_count() or 2), "--target", "powderfit_python"],
                       check=True)


setup(
    name="powderfit",
    version=VERSION,
    description="Simulation and fitting of EPR powder spectra",
    packages=["powderfit"],
    package_dir={"powderfit": "src/python/powderfit"},
    package_data={"powderfit": ["py.typed", "*.pyi"]},  # for type checkers (PEP 561)
    ext_modules=[Extension("powderfit._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    python_requires=">=3.9",
    install_requires=["numpy"],
)
