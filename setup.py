"""Build of the Python package.

When nvcc is found (the one ORVANTA_NVCC names, else the first on PATH, in
$CUDA_HOME/bin or /usr/local/cuda/bin), the CUDA libraries are built with
CMake and installed into orvanta/lib/ inside the package, with the build
facts (orvanta_build.json: the compute capabilities they run on).  An
editable install (pip install -e) imports the package from the checkout, so
it builds them into the checkout's orvanta/lib/.  Without nvcc (or with an
ORVANTA_NVCC that is not there, ORVANTA_NVCC=none, as for tools/test) the
package is pure Python: it imports everywhere and its optimizers and
functions take their PyTorch paths.  Only the CUDA build is made here
(ORVANTA_BUILD_CPU=OFF): the CPU build of the tests never reaches
orvanta/lib/.  Needs setuptools 64 or later (editable wheels).

    pip install .                                 # with access to PyPI
    pip install --no-build-isolation --no-deps .  # offline, setuptools, wheel and torch present
    pip install --no-build-isolation --no-deps -e .
"""

import glob
import os
import shutil

import setuptools
from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.editable_wheel import editable_wheel
except ImportError:
    # pip does not hold an offline install (--no-build-isolation) to
    # pyproject.toml's floor; without editable wheels an editable install
    # would build no libraries and the plain one fails in build_py.
    raise RuntimeError("orvanta: installing needs setuptools 64 or later, found setuptools "
                       + setuptools.__version__) from None

ROOT = os.path.dirname(os.path.abspath(__file__))


def find_nvcc():
    if "ORVANTA_NVCC" in os.environ:
        path = os.environ["ORVANTA_NVCC"]
        return path if os.path.isfile(path) and os.access(path, os.X_OK) else None
    candidates = [shutil.which("nvcc")]
    if os.environ.get("CUDA_HOME"):
        candidates.append(os.path.join(os.environ["CUDA_HOME"], "bin", "nvcc"))
    candidates.append("/usr/local/cuda/bin/nvcc")
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path
    return None


def build_cuda_libraries(command, target):
    """Build the CUDA libraries with CMake in the build's temporary folder and
    copy them, with their build facts, into ``target``; warn and build nothing
    without nvcc.  A failing build fails the command."""
    nvcc = find_nvcc()
    if nvcc is None:
        command.warn("nvcc not found; installing orvanta without the CUDA libraries "
                     "(the optimizers and functions use their PyTorch paths)")
        return
    build_temp = os.path.join(command.get_finalized_command("build").build_temp, "orvanta-cmake")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    command.spawn(["cmake", "-S", ROOT, "-B", build_temp, "-DCMAKE_BUILD_TYPE=Release",
                   "-DORVANTA_BUILD_CPU=OFF", "-DORVANTA_NVCC=" + nvcc])
    command.spawn(["cmake", "--build", build_temp, "--parallel", jobs])
    libraries = glob.glob(os.path.join(build_temp, "cuda", "lib*.so"))
    if not libraries:
        raise RuntimeError("orvanta: nvcc found but CMake built no CUDA library in "
                           + os.path.join(build_temp, "cuda"))
    command.mkpath(target)
    for built in libraries + [os.path.join(build_temp, "cuda", "orvanta_build.json")]:
        command.copy_file(built, target)


class BuildPyWithCuda(build_py):
    """build_py that also builds the CUDA libraries into the package's lib/.
    In an editable install it leaves them to EditableWheelWithCuda: build_py
    copies nothing then, and setuptools turns its failures into warnings."""

    def run(self):
        super().run()
        if not self.editable_mode:
            build_cuda_libraries(self, os.path.join(self.build_lib, "orvanta", "lib"))


class EditableWheelWithCuda(editable_wheel):
    """The editable wheel, after the CUDA libraries are built into the
    checkout's orvanta/lib/, which is where the installed package looks."""

    def run(self):
        build_cuda_libraries(self, os.path.join(ROOT, "orvanta", "lib"))
        super().run()


class CudaDistribution(Distribution):
    """Platform-specific when it carries CUDA libraries."""

    def has_ext_modules(self):
        return find_nvcc() is not None


setup(cmdclass={"build_py": BuildPyWithCuda, "editable_wheel": EditableWheelWithCuda},
      distclass=CudaDistribution)
