"""The install as README.md gives it: its pip lines run in a virtual
environment that sees this interpreter's packages (torch), on a copy of the
checkout (an install writes build files there, and an editable one its CUDA
libraries into the copy's orvanta/lib/, which no other test may pick up);
then README's install check, run beside the checkout (as from ~ beside
~/orvanta), must name the package that was installed and the libraries it
holds.  With a CUDA build in
ORVANTA_TEST_CUDA_DIR (so nvcc is here), each install must hold exactly that
build's libraries and build facts; without one, the install is made as the
build was, with nvcc switched off (ORVANTA_NVCC=none), and must hold none."""

import os
import re
import shlex
import subprocess
import sys
import textwrap

import pytest

from proving import cuda_build

ROOT = cuda_build.ROOT
CUDA_DIR = os.environ.get("ORVANTA_TEST_CUDA_DIR") or os.path.join(ROOT, "out", "cuda")
README = (ROOT / "README.md").read_text()
VENV = "~/.venvs/orvanta"  # the environment README's commands use

INSTALLS = [
    # (README's pip line, where the installed package lives, why)
    (VENV + "/bin/pip install --no-build-isolation --no-deps .", "site-packages",
     "the offline install copies the package, with the libraries built for it, into the environment"),
    (VENV + "/bin/pip install --no-build-isolation --no-deps -e .", "checkout",
     "an editable install imports the checkout, so the libraries must be built into its orvanta/lib/"),
]


def readme_check():
    """The Python of README's install check (its heredoc)."""
    found = re.search(r"/bin/python -I - <<'EOF'\n(.*?)\n *EOF\n", README, re.S)
    assert found, "README's install check is a heredoc fed to the environment's python"
    return textwrap.dedent(found.group(1))


def checkout_copy(target):
    """The checkout's files (tracked, and new ones not ignored) copied into target."""
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], check=True, capture_output=True).stdout
    for name in sorted(set(files.decode().split("\0")) - {""}):
        source = ROOT / name
        if source.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            (target / name).write_bytes(source.read_bytes())
    return target


def expected_files():
    facts = cuda_build.build_facts(CUDA_DIR)
    if facts is None:
        return []
    return sorted(["lib%s.so" % name for name in facts["libraries"]] + [cuda_build.FACTS_NAME])


@pytest.mark.parametrize("line,lives,why", INSTALLS, ids=["install", "editable"])
def test_readme_install_and_check(tmp_path, line, lives, why):
    assert line in README, "README gives this install line"
    home = tmp_path / "home"  # the check runs here, beside the checkout, as from ~ beside ~/orvanta
    checkout = checkout_copy(home / "orvanta")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "3"))
    env.pop("PYTHONPATH", None)
    if not expected_files():
        env["ORVANTA_NVCC"] = "none"
    command = shlex.split(line.replace(VENV, str(venv)))
    install = subprocess.run(command, cwd=checkout, env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr

    check = subprocess.run([str(venv / "bin" / "python"), "-I", "-c", readme_check()], cwd=home,
                           env=env, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    print(check.stdout)

    package = (checkout if lives == "checkout" else
               next(venv.glob("lib/python*/site-packages"))) / "orvanta"
    lines = check.stdout.splitlines()
    assert lines[0] == "orvanta: %s" % package, why
    lib = package / "lib"
    files = sorted(name for name in os.listdir(lib) if not name.startswith(".")) if lib.is_dir() else []
    assert files == expected_files(), why
    assert lines[1] == "lib: %s" % (", ".join(files) or "(none)"), "the check lists what is there"
    assert "is_available(): False" in lines, "no GPU on this machine"


def test_setup_names_the_setuptools_it_needs(tmp_path):
    """An offline install (--no-build-isolation) is not held to pyproject.toml's
    floor by pip: on an older setuptools (stood in for by one without editable
    wheels, which came in 64 with build_py.editable_mode) setup.py refuses and
    names that floor, instead of failing inside a build command."""
    floor = re.search(r'"setuptools>=([0-9.]+)"', (ROOT / "pyproject.toml").read_text()).group(1)
    older = ("import runpy, sys; sys.modules['setuptools.command.editable_wheel'] = None; "
             "sys.argv = ['setup.py', '--version']; runpy.run_path(%r, run_name='__main__')"
             % str(ROOT / "setup.py"))
    run = subprocess.run([sys.executable, "-c", older], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode != 0, run.stdout
    assert "orvanta: installing needs setuptools %s or later" % floor in run.stderr, run.stderr
