"""Sessions and devices: the library's twelve functions as Python objects."""
from __future__ import annotations

import ctypes
import operator
import os
import threading
import weakref
from ctypes import byref, c_uint16, c_uint32, c_uint64
from typing import Dict, List, Optional, Sequence, Tuple, Union

from . import status as _status
from ._catalogue import Attribute, Catalogue, LoadValues
from ._errors import DeviceNotOpenError, KestrelError, NoSessionError, error_for
from ._library import Library
from ._numbers import format_location, parse_location

_U32_MAX = 0xFFFFFFFF
# How often a text read asks again when the value keeps growing between the size and the read.
_TEXT_ATTEMPTS = 8
# A text read's first buffer: most texts fit, and then the read is one driver request.
_TEXT_FIRST_BUFFER = 256

PathOrImage = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]"]
CatalogueSource = Union[Catalogue, str, "os.PathLike[str]", None]

_library: Optional[Library] = None


def _set_library(library: Library) -> None:
    global _library
    _library = library


def _close_session(library: Library, handle: int) -> None:
    library.close_session(handle)


# The sessions alive in this process, for the child of a fork.
_sessions: "weakref.WeakSet[Session]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    # Only the forking thread goes on in a process made by fork: a session's lock that another
    # thread held there (a poller inside a call) would never be let go, and the child's first use
    # of the session, or the close that ends its ``with`` block on the way out, would wait for it
    # for ever. Each session, and so each of its devices, gets a lock of its own again.
    for session in list(_sessions):
        session._lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class Session:
    """A session: a numbered view of the devices present when it was opened.

    Opened on creation, closed by ``close()`` or at the end of a ``with`` block (which also
    closes every device still open in it). A Session and its Devices may be shared between
    threads: the library serialises every call, and a session closed by one thread gives the
    others NoSessionError, never a call on a handle that another session has been given since.
    """

    def __init__(self, catalogue: CatalogueSource = None) -> None:
        """Opens a session. ``catalogue``: a Catalogue or the path of one; by default the
        package's (the simulated driver's)."""
        assert _library is not None
        if catalogue is None:
            catalogue = Catalogue.default()
        elif isinstance(catalogue, (str, os.PathLike)):
            catalogue = Catalogue.load(catalogue)
        elif not isinstance(catalogue, Catalogue):
            # An int would be taken by open() for a file descriptor, and closed.
            raise TypeError("catalogue must be a Catalogue or the path of a catalogue file (str or "
                            "os.PathLike), not %s" % type(catalogue).__name__)
        self._catalogue = catalogue
        self._lib = _library
        self._lock = threading.Lock()
        self._devices: Dict[int, Device] = {}
        self._closed = True
        handle = c_uint32(0)
        status = self._lib.open_session(byref(handle))
        if status != _status.KESTREL_OK:
            raise error_for(status, "open session", catalogue)
        self._handle = handle.value
        self._closed = False
        self._finalizer = weakref.finalize(self, _close_session, self._lib, self._handle)
        _sessions.add(self)

    # ---- the session -----------------------------------------------------------------------
    @property
    def handle(self) -> int:
        """The library's session handle (1, 2, ...); it may be issued again once closed."""
        return self._handle

    @property
    def catalogue(self) -> Catalogue:
        """The catalogue that names this session's attributes and driver codes."""
        return self._catalogue

    @property
    def closed(self) -> bool:
        """Whether the session has been closed."""
        return self._closed

    def close(self) -> None:
        """Closes every device of the session and the session. Closing twice does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._finalizer.detach()
            self._lib.close_session(self._handle)
            for device in self._devices.values():
                device._is_open = False

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<kestrel.Session %d%s>" % (getattr(self, "_handle", 0), " closed" if self._closed else "")

    # ---- devices ---------------------------------------------------------------------------
    def devices(self) -> List["Device"]:
        """The session's devices in ascending identifier order: the same objects at every call,
        each open or not as it was left (``open()`` one to use it)."""
        with self._lock:
            self._check_open("list devices")
            # The size protocol: ask for the number, then read into an array that large.
            count = c_uint32(0)
            array: Optional[ctypes.Array[c_uint16]] = None
            for _ in range(_TEXT_ATTEMPTS):
                status = self._lib.get_devices(self._handle, array, byref(count))
                if status == _status.KESTREL_OK:
                    return [self._device(array[i]) for i in range(count.value)] if array is not None else []
                if status != _status.KESTREL_E_BUFFER_TOO_SMALL:
                    raise error_for(status, "list devices", self._catalogue)
                if count.value == 0:
                    return []
                array = (c_uint16 * count.value)()
            raise error_for(_status.KESTREL_E_BUFFER_TOO_SMALL, "list devices", self._catalogue)

    def device(self, identifier: int) -> "Device":
        """Opens the device with this identifier (bus * 256 + device * 8 + function)."""
        if not isinstance(identifier, int) or isinstance(identifier, bool):
            raise TypeError("a device identifier is a number, not %s" % type(identifier).__name__)
        if not 0 <= identifier <= 0xFFFF:
            raise ValueError("device identifier %d is not from 0 to 0xffff" % identifier)
        with self._lock:
            device = self._device(identifier)
        return device.open()

    def device_at(self, location: Union[str, Tuple[int, int, int]]) -> "Device":
        """Opens the device at a PCI location: "01:00.0" (hex, as lspci prints it) or a
        (bus, device, function) tuple."""
        if isinstance(location, str):
            parsed = parse_location(location)
            if parsed is None:
                raise ValueError("'%s' is not a PCI location bus:device.function (hex, such as 01:00.0; "
                                 "device up to 1f, function up to 7)" % location)
        elif isinstance(location, tuple) and len(location) == 3 and all(
                isinstance(n, int) and not isinstance(n, bool) for n in location):
            parsed = location
            bus, number, function = parsed
            if not (0 <= bus <= 0xFF and 0 <= number <= 0x1F and 0 <= function <= 7):
                raise ValueError("PCI location %r is out of range (bus up to 0xff, device 0x1f, function 7)"
                                 % (location,))
        else:
            raise TypeError("a PCI location is a text such as '01:00.0' or a (bus, device, function) tuple")
        bus, number, function = parsed
        with self._lock:
            self._check_open("open device at %s" % format_location(bus * 256 + number * 8 + function))
            identifier = c_uint16(0)
            status = self._lib.open_by_location(self._handle, bus, number, function, byref(identifier))
            device = self._device(identifier.value)
            if status != _status.KESTREL_OK:
                raise error_for(status, "open device at %s" % device.location, self._catalogue)
            device._is_open = True
            return device

    # ---- inside ------------------------------------------------------------------------------
    def _device(self, identifier: int) -> "Device":
        device = self._devices.get(identifier)
        if device is None:
            device = self._devices[identifier] = Device(self, identifier)
        return device

    def _check_open(self, operation: str) -> None:
        if self._closed:
            raise NoSessionError(_status.KESTREL_E_NO_SESSION, "%s: the session is closed" % operation)


class Device:
    """A device of a session, named by its identifier; ``open()`` it before its attributes or
    firmware are used, close it (or leave its ``with`` block) afterwards.

    Attributes are named as the catalogue names them ("link-width", any case) or by number;
    the catalogue's type is checked before anything is sent unless ``raw=True``.
    """

    def __init__(self, session: Session, identifier: int) -> None:
        self._session = session
        self._lib = session._lib
        self._catalogue = session._catalogue
        self.identifier = identifier
        self._is_open = False

    @property
    def _lock(self) -> threading.Lock:
        # The session's, which a process made by fork replaces.
        return self._session._lock

    # ---- where it is -----------------------------------------------------------------------
    @property
    def bus(self) -> int:
        """The PCI bus number."""
        return self.identifier >> 8

    @property
    def device(self) -> int:
        """The PCI device number."""
        return (self.identifier >> 3) & 0x1F

    @property
    def function(self) -> int:
        """The PCI function number."""
        return self.identifier & 7

    @property
    def location(self) -> str:
        """The PCI location as lspci prints it: "01:00.0"."""
        return format_location(self.identifier)

    @property
    def session(self) -> Session:
        """The session the device belongs to."""
        return self._session

    @property
    def is_open(self) -> bool:
        """Whether this object opened the device and has not closed it since."""
        return self._is_open

    def __repr__(self) -> str:
        return "<kestrel.Device 0x%04x %s%s>" % (self.identifier, self.location, " open" if self._is_open else "")

    # ---- open and close --------------------------------------------------------------------
    def open(self) -> "Device":
        """Opens the device (its driver connection) and returns it, for a ``with`` block."""
        with self._lock:
            self._session._check_open("open device 0x%04x" % self.identifier)
            status = self._lib.open_by_identifier(self._session._handle, self.identifier)
            if status != _status.KESTREL_OK:
                raise error_for(status, "open device 0x%04x" % self.identifier, self._catalogue)
            self._is_open = True
        return self

    def close(self) -> None:
        """Closes the device. Closing one that is not open does nothing."""
        with self._lock:
            if self._session._closed or not self._is_open:
                return
            self._lib.close_device(self._session._handle, self.identifier)
            self._is_open = False

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # ---- attributes ------------------------------------------------------------------------
    def u32(self, attribute: Union[str, int], *, raw: bool = False) -> int:
        """Reads a number attribute."""
        found = self._catalogue.attribute(attribute)
        if found.type == "text" and not raw:
            raise TypeError("%s is a text attribute: read it with text()" % found.name)
        value = c_uint32()
        with self._lock:
            if self._session._closed:
                self._session._check_open(self._operation("get", found))
            status = self._lib.get_u32(self._session._handle, self.identifier, found.id, byref(value))
        if status:
            raise self._error(status, "get", found)
        return value.value

    def text(self, attribute: Union[str, int], *, errors: str = "strict", raw: bool = False) -> str:
        """Reads a text attribute, whole whatever its length (UTF-8; ``errors`` as for
        bytes.decode). A trailing NUL that the driver counts is not part of the text."""
        return self.text_bytes(attribute, raw=raw).decode("utf-8", errors)

    def text_bytes(self, attribute: Union[str, int], *, raw: bool = False) -> bytes:
        """Reads a text attribute as the driver's bytes."""
        found = self._catalogue.attribute(attribute)
        if found.type == "u32" and not raw:
            raise TypeError("%s is a number attribute: read it with u32()" % found.name)
        size = c_uint64(0)
        buffer = ctypes.create_string_buffer(_TEXT_FIRST_BUFFER)
        with self._lock:
            if self._session._closed:
                self._session._check_open(self._operation("get", found))
            handle = self._session._handle
            # The size protocol with a first buffer that most texts fit: one request then. Only
            # when the driver answers with a size larger than the buffer (its "too small", whatever
            # its code: a success with it is a cut text) is the text asked for again with a buffer
            # that large, and again if it grew meanwhile.
            for _ in range(_TEXT_ATTEMPTS):
                capacity = len(buffer)
                size.value = capacity
                status = self._lib.get_text(handle, self.identifier, found.id, buffer, byref(size))
                if size.value > capacity:
                    buffer = ctypes.create_string_buffer(size.value)
                    continue
                break
            else:
                status = _status.KESTREL_E_BUFFER_TOO_SMALL
        if status < 0:
            raise self._error(status, "get", found)
        return buffer.raw[:min(size.value, len(buffer))].rstrip(b"\0")

    def get(self, attribute: Union[str, int]) -> Union[int, str]:
        """Reads an attribute as the catalogue types it (a number or a text)."""
        found = self._catalogue.attribute(attribute)
        if found.type == "text":
            return self.text(attribute)
        if found.type == "u32":
            return self.u32(attribute)
        raise TypeError("the catalogue does not know attribute %s: read it with u32() or text()" % found.name)

    def set_u32(self, attribute: Union[str, int], value: int, *, raw: bool = False) -> None:
        """Writes a number attribute (0 to 0xffffffff)."""
        found = self._catalogue.attribute(attribute)
        if found.type == "text" and not raw:
            raise TypeError("%s is a text attribute: write it with set_text()" % found.name)
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError("%s takes a number, not %s" % (found.name, type(value).__name__)) from None
        if not 0 <= value <= _U32_MAX:
            raise ValueError("%d is not a number from 0 to %d" % (value, _U32_MAX))
        with self._lock:
            if self._session._closed:
                self._session._check_open(self._operation("set", found))
            status = self._lib.set_u32(self._session._handle, self.identifier, found.id, value)
        if status:
            raise self._error(status, "set", found)

    def set_text(self, attribute: Union[str, int], value: Union[str, bytes], *, raw: bool = False) -> None:
        """Writes a text attribute: a str (sent as UTF-8) or bytes. An empty text is sent as one
        NUL byte, since the library sends no empty text."""
        found = self._catalogue.attribute(attribute)
        if found.type == "u32" and not raw:
            raise TypeError("%s is a number attribute: write it with set_u32()" % found.name)
        if isinstance(value, str):
            data = value.encode("utf-8")
        elif isinstance(value, (bytes, bytearray, memoryview)):
            data = bytes(value)
        else:
            raise TypeError("%s takes a text (str or bytes), not %s" % (found.name, type(value).__name__))
        if b"\0" in data:
            # A driver takes a text up to its first NUL: "ab\0cd" would be stored as "ab".
            raise ValueError("%s: a text cannot hold a NUL character (at byte %d of %r)"
                             % (found.name, data.index(b"\0"), value))
        if not data:
            data = b"\0"
        with self._lock:
            if self._session._closed:
                self._session._check_open(self._operation("set", found))
            status = self._lib.set_text(self._session._handle, self.identifier, found.id, data, len(data))
        if status:
            raise self._error(status, "set", found)

    def set(self, attribute: Union[str, int], value: Union[int, str, bytes]) -> None:
        """Writes an attribute as the catalogue types it."""
        found = self._catalogue.attribute(attribute)
        if found.type == "text":
            self.set_text(attribute, value)  # type: ignore[arg-type]
        elif found.type == "u32":
            self.set_u32(attribute, value)  # type: ignore[arg-type]
        else:
            raise TypeError("the catalogue does not know attribute %s: write it with set_u32() or set_text()"
                            % found.name)

    # ---- firmware --------------------------------------------------------------------------
    def load_firmware(self, image: PathOrImage, version: Optional[str] = None, *,
                      values: Optional[Sequence[int]] = None) -> LoadValues:
        """Hands a firmware image to the driver in one request.

        ``image`` is the image's bytes or the path of its file. The two values that go with it
        are worked out by the catalogue's rules as kestrelctl works them out: for the simulated
        driver ``version`` ("2.5.0") is packed and the checksum is the image's byte sum.
        ``values=(A, B)`` sends two values as they are instead. Returns the values sent.
        """
        if isinstance(image, (bytes, bytearray, memoryview)):
            data = bytes(image)
        elif isinstance(image, (str, os.PathLike)):
            with open(image, "rb") as file:
                data = file.read()
        else:
            raise TypeError("a firmware image is bytes or the path of a file, not %s" % type(image).__name__)
        load = self._catalogue.load_values(data, version, values)
        with self._lock:
            if self._session._closed:
                self._session._check_open("load firmware on 0x%04x" % self.identifier)
            status = self._lib.load_firmware(self._session._handle, self.identifier, load.value1, load.value2,
                                             data, len(data))
        if status:
            raise error_for(status, "load firmware on 0x%04x" % self.identifier, self._catalogue)
        return load

    def apply_firmware(self, value: Union[int, str, None] = None) -> int:
        """Tells the driver to apply firmware. ``value``: a number, or a name of the catalogue
        ("now", "verify"); by default the catalogue's (0 on the simulated driver: install now).
        Returns the number sent."""
        number = self._catalogue.apply_value(value)
        with self._lock:
            if self._session._closed:
                self._session._check_open("apply firmware on 0x%04x" % self.identifier)
            status = self._lib.apply_firmware(self._session._handle, number, self.identifier)
        if status:
            raise error_for(status, "apply firmware on 0x%04x" % self.identifier, self._catalogue)
        return number

    # ---- inside ------------------------------------------------------------------------------
    def _operation(self, verb: str, attribute: Attribute) -> str:
        return "%s %s on 0x%04x" % (verb, attribute.name, self.identifier)

    def _error(self, status: int, verb: str, attribute: Attribute) -> KestrelError:
        error = error_for(status, self._operation(verb, attribute), self._catalogue)
        if isinstance(error, DeviceNotOpenError) or status == _status.KESTREL_E_UNKNOWN_DEVICE:
            self._is_open = False
        return error
