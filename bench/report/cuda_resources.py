"""The CUDA build's resources per kernel: registers, shared memory, stack and
spills, from the ptxas report kept beside each library, with the verdict of
its check (tools/check-cuda), shown here once for tools/build."""

import os

from proving import cuda_build

from .build import Missing


def measure(build):
    if not os.path.isdir(build.cuda):
        raise Missing("no CUDA build in %s (nvcc not found at build time)" % build.cuda)
    rows = []
    for library, info in cuda_build.collect(build.cuda).items():
        for k in info["kernels"]:
            rows.append(dict(library=library, kernel=k["kernel"], arch=k["arch"], registers=k["registers"],
                             smem_bytes=k["smem_bytes"], stack_bytes=k["stack_bytes"],
                             spill_stores=k["spill_stores"], spill_loads=k["spill_loads"]))
    if not rows:
        raise Missing("no ptxas report in %s" % build.cuda)
    failures = cuda_build.problems(build.cuda)
    return dict(kernels=rows, problems=failures, verdict=cuda_build.verdict(build.cuda, failures))
