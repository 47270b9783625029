"""Finding and loading the kestrel library, and its twelve functions as ctypes prototypes.

Where it comes from, in order: the file that KESTREL_LIBRARY names (only that one when it is
set); a copy beside the package (the wheel built from a tree with a build carries one); the
system's, by its name for this major version (libkestrel.so.19, kestrel.dll). The library must be
of the package's major version: on Linux its functions are in the version node KESTREL_<major>,
on Windows its version resource says so.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import struct
import sys
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p
from typing import Callable, List, Optional, Tuple

from ._version import __version__

MAJOR = int(__version__.split(".")[0])
WINDOWS = sys.platform == "win32"
#: The library's file name for this major version on this system.
LIBRARY_NAME = "kestrel.dll" if WINDOWS else "libkestrel.so.%d" % MAJOR
#: What the Linux library needs beside it (the simulated machine), when carried by the package.
_COMPANIONS = () if WINDOWS else ("libsimwin.so.%d" % MAJOR,)

# name: (result, argument types), as include/kestrel.h declares them.
PROTOTYPES = {
    "CabledPcie_OpenSession": (c_int32, [POINTER(c_uint32)]),
    "CabledPcie_CloseSession": (None, [c_uint32]),
    "CabledPcie_GetDevices": (c_int32, [c_uint32, POINTER(c_uint16), POINTER(c_uint32)]),
    "CabledPcie_OpenDeviceByPciLocation": (c_int32, [c_uint32, c_uint8, c_uint8, c_uint8, POINTER(c_uint16)]),
    "CabledPcie_OpenDeviceByDeviceIdentifier": (c_int32, [c_uint32, c_uint16]),
    "CabledPcie_CloseDevice": (None, [c_uint32, c_uint16]),
    "CabledPcie_LoadFirmwareImage": (c_int32, [c_uint32, c_uint16, c_uint32, c_uint32, c_char_p, c_uint64]),
    "CabledPcie_ApplyFirmware": (c_int32, [c_uint32, c_uint32, c_uint16]),
    "CabledPcie_GetAttributeUTF8": (c_int32, [c_uint32, c_uint16, c_uint32, c_void_p, POINTER(c_uint64)]),
    "CabledPcie_GetAttributeU32": (c_int32, [c_uint32, c_uint16, c_uint32, POINTER(c_uint32)]),
    "CabledPcie_SetAttributeUTF8": (c_int32, [c_uint32, c_uint16, c_uint32, c_char_p, c_uint64]),
    "CabledPcie_SetAttributeU32": (c_int32, [c_uint32, c_uint16, c_uint32, c_uint32]),
}


class Library:
    """The loaded library: its path and its functions, prototypes set once."""

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        self.handle = handle
        self.path = path
        for name, (result, arguments) in PROTOTYPES.items():
            function = getattr(handle, name)
            function.restype = result
            function.argtypes = arguments
        f = handle
        self.open_session: Callable[..., int] = f.CabledPcie_OpenSession
        self.close_session: Callable[..., None] = f.CabledPcie_CloseSession
        self.get_devices: Callable[..., int] = f.CabledPcie_GetDevices
        self.open_by_location: Callable[..., int] = f.CabledPcie_OpenDeviceByPciLocation
        self.open_by_identifier: Callable[..., int] = f.CabledPcie_OpenDeviceByDeviceIdentifier
        self.close_device: Callable[..., None] = f.CabledPcie_CloseDevice
        self.load_firmware: Callable[..., int] = f.CabledPcie_LoadFirmwareImage
        self.apply_firmware: Callable[..., int] = f.CabledPcie_ApplyFirmware
        self.get_text: Callable[..., int] = f.CabledPcie_GetAttributeUTF8
        self.get_u32: Callable[..., int] = f.CabledPcie_GetAttributeU32
        self.set_text: Callable[..., int] = f.CabledPcie_SetAttributeUTF8
        self.set_u32: Callable[..., int] = f.CabledPcie_SetAttributeU32


def package_folder() -> pathlib.Path:
    return pathlib.Path(__file__).resolve().parent


def candidates() -> List[Tuple[str, str]]:
    """Where the library is looked for, in order: (how, path or name)."""
    explicit = os.environ.get("KESTREL_LIBRARY")
    if explicit:
        return [("KESTREL_LIBRARY", explicit)]
    found = [("beside the package", str(package_folder() / LIBRARY_NAME))]
    if WINDOWS:
        on_path = ctypes.util.find_library("kestrel")
        if on_path:
            found.append(("on PATH", on_path))
    found.append(("the system's", LIBRARY_NAME))
    return found


def _file_version(path: str) -> Optional[Tuple[int, int, int, int]]:
    """The FILEVERSION of a Windows image's version resource (VS_FIXEDFILEINFO), or None."""
    try:
        with open(path, "rb") as image:
            data = image.read()
    except OSError:
        return None
    # dwSignature 0xFEEF04BD, then dwStrucVersion 1.0, then the file version's two words.
    at = data.find(b"\xbd\x04\xef\xfe\x00\x00\x01\x00")
    if at < 0 or at + 16 > len(data):
        return None
    high, low = struct.unpack_from("<II", data, at + 8)
    return high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF


def _loaded_path(handle: ctypes.CDLL, fallback: str) -> str:
    if WINDOWS:
        buffer = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        kernel32.GetModuleFileNameW.argtypes = [c_void_p, ctypes.c_wchar_p, c_uint32]
        if kernel32.GetModuleFileNameW(c_void_p(handle._handle), buffer, len(buffer)):
            return buffer.value
    return fallback


def _wrong_major(handle: ctypes.CDLL, path: str) -> Optional[str]:
    """Why the loaded library is not of the package's major version, or None when it is."""
    if WINDOWS:
        version = _file_version(path)
        if version is None:
            return "it has no version resource"
        if version[0] != MAJOR:
            return "it is version %d.%d.%d, not %d" % (version[0], version[1], version[2], MAJOR)
        return None
    libc = ctypes.CDLL(None)
    dlvsym = getattr(libc, "dlvsym", None)
    if dlvsym is None:
        return None  # a C library without symbol versions: nothing to check against
    dlvsym.restype = c_void_p
    dlvsym.argtypes = [c_void_p, c_char_p, c_char_p]
    node = b"KESTREL_%d" % MAJOR
    missing = [name for name in PROTOTYPES if not dlvsym(handle._handle, name.encode(), node)]
    if missing:
        return "%s %s not in the version node %s" % (
            ", ".join(missing) if len(missing) < len(PROTOTYPES) else "its functions",
            "is" if len(missing) == 1 else "are", node.decode())
    return None


def load() -> Library:
    """Loads the library; ImportError says what was tried and why each failed."""
    tried = []
    for how, where in candidates():
        if how == "beside the package" and not os.path.exists(where):
            tried.append("%s (%s): not there" % (where, how))
            continue
        try:
            if how == "beside the package":
                # The simulated machine the Linux library runs on is carried beside it too.
                for companion in _COMPANIONS:
                    companion_path = os.path.join(os.path.dirname(where), companion)
                    if os.path.exists(companion_path):
                        ctypes.CDLL(companion_path)
            handle = ctypes.CDLL(where)
        except OSError as error:
            tried.append("%s (%s): %s" % (where, how, error))
            continue
        path = _loaded_path(handle, where)
        missing = [name for name in PROTOTYPES if not hasattr(handle, name)]
        if missing:
            tried.append("%s (%s): not the kestrel library (no %s)" % (path, how, ", ".join(missing)))
            continue
        wrong = _wrong_major(handle, path)
        if wrong:
            tried.append("%s (%s): not kestrel %d: %s" % (path, how, MAJOR, wrong))
            continue
        return Library(handle, path)
    raise ImportError("kestrel: cannot load the kestrel library %d; tried %s" % (MAJOR, "; ".join(tried)))
