"""kestrel: find and manage cabled PCI Express devices from Python.

    import kestrel

    with kestrel.Session() as session:
        for device in session.devices():          # identifier, bus, device, function
            with device.open():
                print(device.text("serial-number"), device.u32("link-width"))

A binding of the kestrel library (libkestrel.so.19, kestrel.dll) through ctypes. The library is
loaded when the package is imported: from the file KESTREL_LIBRARY names, else the copy beside
the package, else the system's; ImportError says what was tried.

Attribute names, types and the driver's status codes come from the driver catalogue, the same
file kestrelctl reads. Failures are KestrelError exceptions, one class per family.

Threads: Session and Device objects may be shared between threads (the library serialises all
device work, and every call releases the GIL while it runs); Catalogue, LoadValues, StatusInfo
and the exceptions are immutable values.
"""
from __future__ import annotations

from . import status
from ._catalogue import (ApplyChoice, Attribute, Catalogue, CatalogueError, DriverStatus, FirmwareRules,
                         LoadValueRule, LoadValues, VersionField, byte_sum)
from ._errors import (DeviceAlreadyOpenError, DeviceNotOpenError, DeviceRemovedError, DriverError,
                      InvalidArgumentError, KestrelError, NoSessionError, PlatformError, StatusInfo,
                      UnknownDeviceError, describe_status)
from ._library import load as _load
from ._session import Device, Session, _set_library
from ._version import __version__

_loaded = _load()
_set_library(_loaded)

#: The file the library was loaded from.
library_path: str = _loaded.path

__all__ = [
    "ApplyChoice", "Attribute", "Catalogue", "CatalogueError", "Device", "DeviceAlreadyOpenError",
    "DeviceNotOpenError", "DeviceRemovedError", "DriverError", "DriverStatus", "FirmwareRules",
    "InvalidArgumentError", "KestrelError", "LoadValueRule", "LoadValues", "NoSessionError", "PlatformError",
    "Session", "StatusInfo", "UnknownDeviceError", "VersionField", "__version__", "byte_sum", "describe_status",
    "library_path", "status",
]
