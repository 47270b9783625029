"""The status codes of the library and of the platform, with their names and texts.

Generated from include/kestrel.h by bindings/python/make_status.py; do not edit.
"""
from __future__ import annotations

from typing import Dict, Tuple

KESTREL_OK = 0
KESTREL_E_NO_SESSION = -388830
KESTREL_E_INVALID_ARGUMENT = -388831
KESTREL_E_INTERNAL = -388832
KESTREL_E_NO_FREE_SESSION = -388833
KESTREL_E_BUFFER_TOO_SMALL = -388838
KESTREL_E_UNKNOWN_DEVICE = -388839
KESTREL_E_DEVICE_ALREADY_OPEN = -388840
KESTREL_E_DEVICE_NOT_OPEN = -388841
KESTREL_E_OUT_OF_RESOURCES = -52000
KESTREL_E_NOT_SUPPORTED = -52002
KESTREL_E_IO_FAILURE = -52003
KESTREL_E_INVALID_PARAMETER = -52005
KESTREL_E_NOT_FOUND = -52006
KESTREL_E_TIMEOUT = -52007
KESTREL_E_SYSTEM_INTERNAL = -52008
KESTREL_E_ACCESS_DENIED = -52009
KESTREL_E_NOT_READY = -52010
KESTREL_W_PENDING = 52011
KESTREL_E_END_OF_DATA = -52012
KESTREL_E_ALREADY_EXISTS = -52013
KESTREL_E_PLATFORM_BUFFER_TOO_SMALL = -52019
KESTREL_E_DEVICE_REMOVED = -52020
KESTREL_E_INSUFFICIENT_POWER = -52021
KESTREL_E_BUSY = -52031

#: code -> (name, text), as kestrelStatusName() and kestrelStatusText() give them.
TABLE: Dict[int, Tuple[str, str]] = {
    KESTREL_OK: ('KESTREL_OK', 'success'),
    KESTREL_E_NO_SESSION: ('KESTREL_E_NO_SESSION', 'no session is open with this handle'),
    KESTREL_E_INVALID_ARGUMENT: ('KESTREL_E_INVALID_ARGUMENT', 'a required pointer is null or a size is 0 or too large'),
    KESTREL_E_INTERNAL: ('KESTREL_E_INTERNAL', 'internal failure of the library (for example out of memory)'),
    KESTREL_E_NO_FREE_SESSION: ('KESTREL_E_NO_FREE_SESSION', 'every session handle is in use'),
    KESTREL_E_BUFFER_TOO_SMALL: ('KESTREL_E_BUFFER_TOO_SMALL', "the array is too small for the session's devices"),
    KESTREL_E_UNKNOWN_DEVICE: ('KESTREL_E_UNKNOWN_DEVICE', 'device not in this session, or no longer present'),
    KESTREL_E_DEVICE_ALREADY_OPEN: ('KESTREL_E_DEVICE_ALREADY_OPEN', 'the device is already open in this session'),
    KESTREL_E_DEVICE_NOT_OPEN: ('KESTREL_E_DEVICE_NOT_OPEN', 'the device is not open in this session'),
    KESTREL_E_OUT_OF_RESOURCES: ('KESTREL_E_OUT_OF_RESOURCES', 'the system is out of memory or resources'),
    KESTREL_E_NOT_SUPPORTED: ('KESTREL_E_NOT_SUPPORTED', 'the request is not supported'),
    KESTREL_E_IO_FAILURE: ('KESTREL_E_IO_FAILURE', 'device or I/O failure'),
    KESTREL_E_INVALID_PARAMETER: ('KESTREL_E_INVALID_PARAMETER', 'the system rejected a parameter'),
    KESTREL_E_NOT_FOUND: ('KESTREL_E_NOT_FOUND', 'not found (device property, key or path)'),
    KESTREL_E_TIMEOUT: ('KESTREL_E_TIMEOUT', 'the operation timed out'),
    KESTREL_E_SYSTEM_INTERNAL: ('KESTREL_E_SYSTEM_INTERNAL', 'internal error of the system'),
    KESTREL_E_ACCESS_DENIED: ('KESTREL_E_ACCESS_DENIED', 'access denied'),
    KESTREL_E_NOT_READY: ('KESTREL_E_NOT_READY', 'the device is not ready'),
    KESTREL_W_PENDING: ('KESTREL_W_PENDING', 'the operation is still pending'),
    KESTREL_E_END_OF_DATA: ('KESTREL_E_END_OF_DATA', 'end of data'),
    KESTREL_E_ALREADY_EXISTS: ('KESTREL_E_ALREADY_EXISTS', 'already exists'),
    KESTREL_E_PLATFORM_BUFFER_TOO_SMALL: ('KESTREL_E_PLATFORM_BUFFER_TOO_SMALL', 'a device property does not fit its buffer'),
    KESTREL_E_DEVICE_REMOVED: ('KESTREL_E_DEVICE_REMOVED', 'the device has been removed'),
    KESTREL_E_INSUFFICIENT_POWER: ('KESTREL_E_INSUFFICIENT_POWER', 'insufficient power'),
    KESTREL_E_BUSY: ('KESTREL_E_BUSY', 'the device is busy'),
}

#: The text of a code the header does not name: the driver's.
DRIVER_ERROR_TEXT = 'error reported by the driver'
DRIVER_WARNING_TEXT = 'warning reported by the driver'
