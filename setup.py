"""Build of the Python package.

When nvcc is found (on PATH, in $CUDA_HOME/bin or /usr/local/cuda/bin), the
CUDA libraries are built with CMake and installed into orvanta/lib/ inside the
package, with the build facts (orvanta_build.json: the compute capabilities
they run on).  Without nvcc the package is pure Python: it imports everywhere
and its optimizers and functions take their PyTorch paths.

    pip install .                                 # with access to PyPI
    pip install --no-build-isolation --no-deps .  # offline, setuptools and torch present
"""

import glob
import os
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))


def find_nvcc():
    candidates = [shutil.which("nvcc")]
    if os.environ.get("CUDA_HOME"):
        candidates.append(os.path.join(os.environ["CUDA_HOME"], "bin", "nvcc"))
    candidates.append("/usr/local/cuda/bin/nvcc")
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path
    return None


class BuildPyWithCuda(build_py):
    """build_py that first builds the CUDA libraries into the package's lib/."""

    def run(self):
        super().run()
        nvcc = find_nvcc()
        if nvcc is None:
            self.warn("nvcc not found; installing orvanta without the CUDA libraries "
                      "(the optimizers and functions use their PyTorch paths)")
            return
        build_temp = os.path.join(self.get_finalized_command("build").build_temp, "orvanta-cmake")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        self.spawn(["cmake", "-S", ROOT, "-B", build_temp, "-DCMAKE_BUILD_TYPE=Release",
                    "-DORVANTA_BUILD_CPU=OFF", "-DORVANTA_NVCC=" + nvcc])
        self.spawn(["cmake", "--build", build_temp, "--parallel", jobs])
        libraries = glob.glob(os.path.join(build_temp, "cuda", "lib*.so"))
        if not libraries:
            raise RuntimeError("orvanta: nvcc found but CMake built no CUDA library in "
                               + os.path.join(build_temp, "cuda"))
        target = os.path.join(self.build_lib, "orvanta", "lib")
        self.mkpath(target)
        for built in libraries + [os.path.join(build_temp, "cuda", "orvanta_build.json")]:
            self.copy_file(built, target)


class CudaDistribution(Distribution):
    """Platform-specific when it carries CUDA libraries."""

    def has_ext_modules(self):
        return find_nvcc() is not None


setup(cmdclass={"build_py": BuildPyWithCuda}, distclass=CudaDistribution)
