"""Development support shared by the tests, bench/ and tools/: what they need
to inspect and drive the builds.  Not part of the installed package; imported
by name with the repository root on the path (pytest's `pythonpath` in
pyproject.toml, PYTHONPATH in tests/CMakeLists.txt and the tools scripts)."""
