"""Orvanta precision report: what the libraries are for, measured in one run.

Runs the real kernels on the CPU build (the CPU stand-in of the CUDA runtime,
CPU tensors marked as device tensors, exactly as the Python tests bind them)
and prints, side by side for each case, plain float32 as PyTorch users do it
today, Orvanta, and an exact or float64 reference:

  accumulation   10^6 increments of 1e-8 into 1.0
  optimizers     SGD, Adam, AdamW: torch.optim float32, Orvanta's library
                 path, CompactEFTAdamV2's native path, against float64
  memory         optimizer state in bytes per parameter, measured
  reductions     eft_sum, eft_matmul and the fused GEMM's two kernels against
                 torch.sum / torch.mm (float32, float64) and the exact result
  cuda           registers, shared memory, stack and spills per kernel (ptxas
                 report of the CUDA build); the stand-in's cost per thread

Writes the figures as JSON (<out>/report.json) and plots the optimizers'
distance to float64 over the steps (<out>/optimizers.png).

The measurements return plain data and print nothing; the output modules
turn that data into text, the plot and the JSON:

  build           the build folder: its CPU libraries, bound into orvanta.torch
  accumulation    increments into 1.0
  optimizers      distance to float64 over the steps
  memory          optimizer state per parameter (of the optimizers' runs)
  products        reductions and products against the exact result
  cuda_resources  the CUDA build's resources per kernel
  stand_in        the stand-in's cost per emulated thread, its own benchmark
  text, plot      the printed tables, the optimizers' plot
  __main__        the command line: runs the sections, writes report.json

    /usr/bin/python3 -m bench.report --build out           # the full report (tools/build runs it)
    /usr/bin/python3 -m bench.report --build out --quick   # small sizes (the smoke test)
"""
