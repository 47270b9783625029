"""Builds the kestrel package (metadata in pyproject.toml): pure Python, and beside it

- the driver catalogue, simulated-driver.json: the file KESTREL_CATALOGUE names, else the
  repository's tools/catalogue/simulated-driver.json (the file kestrelctl reads);
- the library: the files of the folder KESTREL_NATIVE_DIR names, else those that
  `scripts/build linux` leaves in the repository's build/linux/bindings/python/native
  (libkestrel.so.19 and libsimwin.so.19, or kestrel.dll). Without one the build stops with a
  message that says how to make one: a package that installs and then cannot be imported helps
  nobody. The wheel is a platform wheel (py3-none-linux_x86_64 or py3-none-win_amd64, its
  WHEEL file saying Root-Is-Purelib: false), since it carries a native library.

The version is kestrel/_version.py's, with KESTREL_VERSION_LOCAL as its local part when set
(19.5.0+dirty for a release of a tree with uncommitted changes).
"""
import os
import pathlib
import re
import shutil
import sysconfig

from setuptools import setup
from setuptools.dist import Distribution
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

HERE = pathlib.Path(__file__).resolve().parent
REPOSITORY = HERE.parent.parent
CATALOGUE_NAME = "simulated-driver.json"
NATIVE_PATTERNS = ("libkestrel.so.*", "libsimwin.so.*", "kestrel.dll")


def version():
    text = (HERE / "kestrel" / "_version.py").read_text(encoding="utf-8")
    base = re.search(r'^__version__ = "([0-9.]+)"$', text, re.M).group(1)
    local = os.environ.get("KESTREL_VERSION_LOCAL")
    return base + "+" + local if local else base


def catalogue_file():
    given = os.environ.get("KESTREL_CATALOGUE")
    path = pathlib.Path(given) if given else REPOSITORY / "tools" / "catalogue" / CATALOGUE_NAME
    if not path.is_file():
        raise SystemExit("kestrel: no driver catalogue at %s (set KESTREL_CATALOGUE to its file)" % path)
    return path


def native_files():
    given = os.environ.get("KESTREL_NATIVE_DIR")
    folder = pathlib.Path(given) if given else REPOSITORY / "build" / "linux" / "bindings" / "python" / "native"
    if given and not folder.is_dir():
        raise SystemExit("kestrel: KESTREL_NATIVE_DIR %s is not a folder" % folder)
    found = sorted(p for pattern in NATIVE_PATTERNS for p in folder.glob(pattern) if p.is_file()) \
        if folder.is_dir() else []
    if not any(p.name.startswith("libkestrel.so.") or p.name == "kestrel.dll" for p in found):
        raise SystemExit(
            "kestrel: no kestrel library to carry in %s.\n"
            "  Build one first (scripts/build linux, from the repository root), or set KESTREL_NATIVE_DIR\n"
            "  to a folder holding libkestrel.so.19 and libsimwin.so.19 (or kestrel.dll); the release\n"
            "  archives carry ready wheels in share/kestrel/python/." % folder)
    return found


def platform_tag(files):
    if any(p.name.endswith(".dll") for p in files):
        return "win_amd64"
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


class platform_wheel(bdist_wheel):
    """A wheel for one platform but any Python 3: py3-none-<platform>."""

    def get_tag(self):
        return "py3", "none", self.plat_name


class with_native_library(Distribution):
    """The package carries a native library: installed as platform code (platlib), so that the
    wheel is not purelib and keeps its files at its root."""

    def has_ext_modules(self):
        return True


class build_with_companions(build_py):
    """Also puts the catalogue and the library into the built package, and takes out a library
    that an earlier build left there."""

    def run(self):
        super().run()
        target = pathlib.Path(self.build_lib) / "kestrel"
        carried = [catalogue_file()] + native_files()
        names = {p.name for p in carried}
        for pattern in NATIVE_PATTERNS:
            for stale in target.glob(pattern):
                if stale.name not in names:
                    stale.unlink()
        self.companions = []
        for source in carried:
            destination = target / source.name
            shutil.copyfile(source, destination)
            self.companions.append(str(destination))

    def get_outputs(self, include_bytecode=1):
        return super().get_outputs(include_bytecode) + list(getattr(self, "companions", []))


setup(version=version(), distclass=with_native_library,
      cmdclass={"build_py": build_with_companions, "bdist_wheel": platform_wheel},
      options={"bdist_wheel": {"plat_name": platform_tag(native_files())}})
