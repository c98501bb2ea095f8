"""Measurements of the project: the precision report and the host-overhead benchmark
(run from the repository root as ``python3 -m bench.<name>``)."""
