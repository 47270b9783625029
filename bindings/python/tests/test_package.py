"""The package as it is installed: its status table against the header, the exception families,
code that Python 3.9 reads, the README's example, and the wheel in a bare venv."""
from __future__ import annotations

import ast
import os
import pathlib
import pickle
import re
import runpy
import subprocess
import sys
import types
import zipfile

import pytest

import kestrel
import support

PACKAGE = pathlib.Path(kestrel.__file__).parent


def _make_status():
    # The generator's functions, without running it as a program.
    return types.SimpleNamespace(**runpy.run_path(str(support.SOURCE / "make_status.py")))


def test_the_status_table_is_the_header_s():
    expected = _make_status().generate((support.REPOSITORY / "include" / "kestrel.h").read_text(encoding="utf-8"))
    assert (PACKAGE / "status.py").read_text(encoding="utf-8") == expected
    assert (support.SOURCE / "kestrel" / "status.py").read_text(encoding="utf-8") == expected


def test_the_generator_refuses_a_header_whose_tables_disagree():
    header = (support.REPOSITORY / "include" / "kestrel.h").read_text(encoding="utf-8")
    broken = header.replace('case KESTREL_E_BUSY: return "the device is busy";\n', "")
    with pytest.raises(ValueError, match="KESTREL_E_BUSY"):
        _make_status().generate(broken)


@pytest.mark.parametrize("code, family, name, source", [
    (-388830, kestrel.NoSessionError, "KESTREL_E_NO_SESSION", "library"),
    (-388831, kestrel.InvalidArgumentError, "KESTREL_E_INVALID_ARGUMENT", "library"),
    (-388839, kestrel.UnknownDeviceError, "KESTREL_E_UNKNOWN_DEVICE", "library"),
    (-388840, kestrel.DeviceAlreadyOpenError, "KESTREL_E_DEVICE_ALREADY_OPEN", "library"),
    (-388841, kestrel.DeviceNotOpenError, "KESTREL_E_DEVICE_NOT_OPEN", "library"),
    (-388833, kestrel.KestrelError, "KESTREL_E_NO_FREE_SESSION", "library"),
    (-52006, kestrel.PlatformError, "KESTREL_E_NOT_FOUND", "platform"),
    (-52020, kestrel.DeviceRemovedError, "KESTREL_E_DEVICE_REMOVED", "platform"),
    (-20011, kestrel.DriverError, "CHECKSUM_MISMATCH", "driver"),
    (-29999, kestrel.DriverError, "driver code", "driver"),
])
def test_each_code_raises_its_family(code, family, name, source):
    from kestrel._errors import error_for

    error = error_for(code, "an operation", kestrel.Catalogue.default())
    assert type(error) is family and isinstance(error, kestrel.KestrelError)
    assert (error.status, error.name, error.source) == (code, name, source)
    assert str(error).startswith("an operation: %d %s (" % (code, name))
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is family and (copy.status, copy.name, copy.hint, str(copy)) == (
        error.status, error.name, error.hint, str(error))


def test_the_package_is_python_3_9_code():
    for path in sorted(PACKAGE.glob("*.py")):
        source = path.read_text(encoding="utf-8")
        tree = ast.parse(source, str(path), feature_version=(3, 9))
        imports = [n for n in tree.body if isinstance(n, ast.ImportFrom) and n.module == "__future__"]
        assert any(a.name == "annotations" for n in imports for a in n.names), path.name
        # X | Y outside annotations is evaluated at run time, which 3.9 cannot.
        for node in ast.walk(tree):
            if isinstance(node, (ast.Assign, ast.Call, ast.Return)):
                unions = [n for n in ast.walk(node) if isinstance(n, ast.BinOp) and isinstance(n.op, ast.BitOr)
                          and any(isinstance(s, ast.Name) and s.id in ("None", "int", "str", "bytes")
                                  for s in (n.left, n.right))]
                assert not unions, "%s:%d: a type union evaluated at run time" % (path.name, node.lineno)
    assert (PACKAGE / "py.typed").is_file()


def _readme_example():
    readme = (support.REPOSITORY / "README.md").read_text(encoding="utf-8")
    block = re.search(r"```python\n(.*?)```", readme, re.S)
    assert block, "README.md has no ```python example"
    return block.group(1)


def _check_listing(output):
    lines = output.splitlines()
    assert lines == ["KST2419A00412 8", "KST2419A00137 16", "KST2502B00021 4"], output


def test_the_readme_example_lists_the_default_machine():
    done = subprocess.run([sys.executable, "-c", _readme_example()], capture_output=True, text=True, timeout=60,
                          cwd="/", env=support.clean_environment())
    assert done.returncode == 0, done.stderr
    _check_listing(done.stdout)


def test_the_build_s_wheel_works_in_a_bare_venv(tmp_path):
    wheel = support.BUILD / "bindings" / "python" / "dist" / (
        "kestrel-%s-py3-none-linux_x86_64.whl" % kestrel.__version__)
    venv = tmp_path / "bare venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True, timeout=120)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-cache-dir", "--quiet",
                    "--disable-pip-version-check", str(wheel)], check=True, timeout=120)
    done = subprocess.run([str(venv / "bin" / "python"), "-c", _readme_example()], capture_output=True, text=True,
                          timeout=60, cwd="/", env=support.clean_environment())
    assert done.returncode == 0, done.stderr
    _check_listing(done.stdout)


def test_the_package_is_not_built_without_a_library_to_carry(tmp_path):
    empty = tmp_path / "no library here"
    empty.mkdir()
    done = subprocess.run(["/usr/bin/python3", "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
                           "--no-cache-dir", "--disable-pip-version-check", "--wheel-dir", str(tmp_path / "dist"),
                           str(support.SOURCE)], capture_output=True, text=True, timeout=300,
                          env=support.clean_environment(KESTREL_NATIVE_DIR=str(empty)))
    assert done.returncode != 0
    assert "kestrel: no kestrel library to carry in %s" % empty in done.stdout + done.stderr
    assert "scripts/build linux" in done.stdout + done.stderr
    assert not (tmp_path / "dist").exists() or not list((tmp_path / "dist").iterdir())


def test_the_build_s_wheels_are_platform_wheels():
    wheels = [support.BUILD / "bindings" / "python" / "dist" / ("kestrel-%s-py3-none-linux_x86_64.whl" % kestrel.__version__)]
    mingw = os.environ.get("KESTREL_TEST_MINGW_BUILD")
    if mingw:
        wheels.append(pathlib.Path(mingw) / "bindings" / "python" / "dist" /
                      ("kestrel-%s-py3-none-win_amd64.whl" % kestrel.__version__))
    for wheel in wheels:
        with zipfile.ZipFile(wheel) as archive:
            metadata = archive.read("kestrel-%s.dist-info/WHEEL" % kestrel.__version__).decode()
            names = archive.namelist()
        assert "Root-Is-Purelib: false" in metadata.splitlines(), (wheel, metadata)
        # The package at the wheel's root (platlib), not under .data/purelib.
        assert "kestrel/__init__.py" in names and not any(".data/" in name for name in names), names
        assert "Tag: py3-none-%s" % wheel.stem.rsplit("-", 1)[1] in metadata.splitlines(), (wheel, metadata)
