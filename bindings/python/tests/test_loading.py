"""Where the library is loaded from, and the ImportError that names what was tried."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import zipfile

import pytest

import kestrel
import support
from kestrel import _library

BUILT = support.BUILD / "source" / "user" / "libkestrel.so.19"
SIMWIN = support.BUILD / "simwin" / "libsimwin.so.19"
IMPORT = """
try:
    import kestrel
    print("LOADED " + kestrel.library_path)
except ImportError as error:
    print("IMPORT ERROR " + str(error))
"""


def _import(env=None, pythonpath=None, tmp_path=None):
    settings = dict(env or {})
    if pythonpath:
        settings["PYTHONPATH"] = str(pythonpath)
    outcome = support.run_python(IMPORT, env=settings, with_hooks=False)
    assert outcome.returncode == 0, outcome.stderr
    return outcome.stdout.strip()


def test_the_installed_package_loads_its_own_copy():
    package = pathlib.Path(kestrel.__file__).parent
    assert kestrel.library_path == str(package / "libkestrel.so.19")
    assert _import() == "LOADED " + str(package / "libkestrel.so.19")


def test_kestrel_library_names_the_file_to_load():
    assert _import({"KESTREL_LIBRARY": str(BUILT)}) == "LOADED " + str(BUILT)


@pytest.mark.parametrize("target, says", [
    ("/nowhere/libkestrel.so.19", "/nowhere/libkestrel.so.19 (KESTREL_LIBRARY): /nowhere/libkestrel.so.19: cannot open"),
    (str(SIMWIN), "(KESTREL_LIBRARY): not the kestrel library (no CabledPcie_OpenSession"),
])
def test_a_library_that_cannot_be_used_is_an_import_error_naming_it(target, says):
    line = _import({"KESTREL_LIBRARY": target})
    assert line.startswith("IMPORT ERROR kestrel: cannot load the kestrel library 19; tried "), line
    assert says in line
    assert line.count("tried") == 1 and "the system's" not in line  # KESTREL_LIBRARY alone is tried


def test_a_library_of_another_major_version_is_refused(tmp_path):
    source = tmp_path / "kestrel20.c"
    source.write_text("".join("int %s(void) { return -1; }\n" % name for name in _library.PROTOTYPES))
    script = tmp_path / "kestrel.map"
    script.write_text("KESTREL_20 { global: CabledPcie_*; local: *; };\n")
    library = tmp_path / "libkestrel.so.20"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source), "-Wl,--version-script=" + str(script),
                    "-Wl,-soname,libkestrel.so.20"], check=True)
    line = _import({"KESTREL_LIBRARY": str(library)})
    assert line == ("IMPORT ERROR kestrel: cannot load the kestrel library 19; tried %s (KESTREL_LIBRARY): "
                    "not kestrel 19: its functions are not in the version node KESTREL_19" % library)


def _package_without_library(tmp_path):
    copy = tmp_path / "site" / "kestrel"
    shutil.copytree(pathlib.Path(kestrel.__file__).parent, copy,
                    ignore=shutil.ignore_patterns("*.so.*", "__pycache__"))
    return copy


def test_without_a_copy_beside_the_package_the_system_s_library_is_loaded(tmp_path):
    copy = _package_without_library(tmp_path)
    line = _import({"LD_LIBRARY_PATH": str(BUILT.parent)}, pythonpath=copy.parent)
    assert line == "LOADED libkestrel.so.19"
    line = _import({"LD_LIBRARY_PATH": str(tmp_path)}, pythonpath=copy.parent)
    assert line.startswith("IMPORT ERROR kestrel: cannot load the kestrel library 19; tried "
                           "%s (beside the package): not there; libkestrel.so.19 (the system's): " % (copy / "libkestrel.so.19"))


def _mingw_build():
    folder = os.environ.get("KESTREL_TEST_MINGW_BUILD")
    if not folder:
        pytest.skip("no MinGW build given (KESTREL_TEST_MINGW_BUILD)")
    return pathlib.Path(folder)


def test_the_windows_wheel_carries_kestrel_dll_of_the_project_s_major_version(tmp_path):
    build = _mingw_build()
    wheel = build / "bindings" / "python" / "dist" / ("kestrel-%s-py3-none-win_amd64.whl" % kestrel.__version__)
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        assert {"kestrel/kestrel.dll", "kestrel/simulated-driver.json", "kestrel/py.typed", "kestrel/status.py"} <= names
        assert not any(".so" in name for name in names)
        assert "Tag: py3-none-win_amd64" in archive.read("kestrel-%s.dist-info/WHEEL" % kestrel.__version__).decode()
        archive.extract("kestrel/kestrel.dll", tmp_path)
    built = build / "source" / "user" / "kestrel.dll"
    assert (tmp_path / "kestrel" / "kestrel.dll").read_bytes() == built.read_bytes()
    # What the loader reads on Windows to refuse another major version.
    major, minor, patch, _ = _library._file_version(str(built))
    assert "%d.%d.%d" % (major, minor, patch) == kestrel.__version__
    assert _library._file_version(str(BUILT)) is None  # not a Windows image
