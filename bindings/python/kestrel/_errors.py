"""Status codes as exceptions: one class per family, named as kestrelctl names them."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Optional, Type

from . import status as _status
from ._catalogue import Catalogue


@dataclass(frozen=True)
class StatusInfo:
    """What is known of a status code.

    ``name`` is the header's name for the library's and the platform's codes
    ("KESTREL_E_UNKNOWN_DEVICE"), the catalogue's for the driver's ("ATTRIBUTE_READ_ONLY"), else
    "driver code"; ``source`` is "library", "platform" or "driver".
    """

    status: int
    name: str
    text: str
    hint: str
    source: str


def _is_platform(code: int) -> bool:
    return -53000 < code <= -52000 or code == _status.KESTREL_W_PENDING


def describe_status(code: int, catalogue: Optional[Catalogue] = None) -> StatusInfo:
    """Names and explains a status code: the header's table first, then the catalogue's."""
    known = _status.TABLE.get(code)
    if known is not None:
        return StatusInfo(code, known[0], known[1], "", "platform" if _is_platform(code) else "library")
    named = catalogue.status(code) if catalogue is not None else None
    if named is not None:
        return StatusInfo(code, named.name, named.meaning, named.hint, "driver")
    text = _status.DRIVER_ERROR_TEXT if code < 0 else _status.DRIVER_WARNING_TEXT
    return StatusInfo(code, "driver code", text, "see the driver's documentation of its status codes", "driver")


class KestrelError(Exception):
    """A call into the library failed.

    ``status`` is the code, ``name`` and ``text`` what it is (describe_status), ``hint`` what
    the catalogue says to try (driver codes), ``source`` "library", "platform" or "driver", and
    ``operation`` what was being done ("get link-width on 0x0100").
    """

    def __init__(self, status: int, operation: str = "", catalogue: Optional[Catalogue] = None) -> None:
        info = describe_status(status, catalogue)
        self.status = status
        self.name = info.name
        self.text = info.text
        self.hint = info.hint
        self.source = info.source
        self.operation = operation
        message = "%d %s (%s)" % (status, self.name, self.text)
        if operation:
            message = "%s: %s" % (operation, message)
        if self.hint:
            message += "; try: " + self.hint
        super().__init__(message)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        # Pickled whole (for multiprocessing and test runners), the catalogue's names included.
        return (_rebuild, (type(self), str(self), self.__dict__.copy()))


def _rebuild(cls: Type[KestrelError], message: str, state: Dict[str, object]) -> KestrelError:
    error = cls.__new__(cls)
    Exception.__init__(error, message)
    error.__dict__.update(state)
    return error


class NoSessionError(KestrelError):
    """The session is not open (closed, or never opened): KESTREL_E_NO_SESSION."""


class InvalidArgumentError(KestrelError):
    """The library refused an argument (an empty image or text, a size of 4 GiB or more):
    KESTREL_E_INVALID_ARGUMENT."""


class UnknownDeviceError(KestrelError):
    """The device is not in the session, or no longer present: KESTREL_E_UNKNOWN_DEVICE."""


class DeviceAlreadyOpenError(KestrelError):
    """The device is already open in this session: KESTREL_E_DEVICE_ALREADY_OPEN."""


class DeviceNotOpenError(KestrelError):
    """The device belongs to the session but is not open: KESTREL_E_DEVICE_NOT_OPEN."""


class PlatformError(KestrelError):
    """The operating system failed the request (the -52000 family)."""


class DeviceRemovedError(PlatformError):
    """The device went away while it was open: KESTREL_E_DEVICE_REMOVED."""


class DriverError(KestrelError):
    """The driver answered with an error code, named from the catalogue."""


_BY_CODE: Dict[int, Type[KestrelError]] = {
    _status.KESTREL_E_NO_SESSION: NoSessionError,
    _status.KESTREL_E_INVALID_ARGUMENT: InvalidArgumentError,
    _status.KESTREL_E_UNKNOWN_DEVICE: UnknownDeviceError,
    _status.KESTREL_E_DEVICE_ALREADY_OPEN: DeviceAlreadyOpenError,
    _status.KESTREL_E_DEVICE_NOT_OPEN: DeviceNotOpenError,
    _status.KESTREL_E_DEVICE_REMOVED: DeviceRemovedError,
}


def error_for(status: int, operation: str, catalogue: Optional[Catalogue] = None) -> KestrelError:
    """The exception for a failed call: the class of the code's family."""
    cls = _BY_CODE.get(status)
    if cls is None:
        if status in _status.TABLE:
            cls = PlatformError if _is_platform(status) else KestrelError
        else:
            cls = DriverError
    return cls(status, operation, catalogue)
