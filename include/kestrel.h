/*
 * kestrel: find and manage cabled PCI Express devices.
 *
 * The public C interface of kestrel.dll (Windows x64) and libkestrel.so (Linux, on the simulated
 * machine). C99 and C++ compatible. Every function but the two close functions returns a status
 * code: 0 for success, a negative KESTREL_E_* code for failure. Codes that the driver reports
 * pass through unchanged, so a caller may also see negative codes that are not listed here; a
 * warning that the driver reports is not passed on (the function returns 0). Until the first
 * CabledPcie_OpenSession succeeds in creating the library's session manager, every other function
 * returns KESTREL_E_NO_SESSION (or KESTREL_E_INVALID_ARGUMENT where its own null check comes first).
 *
 * Thread safety: any thread may call any function at any time after the library is loaded. All
 * work is serialised inside the library, so one slow device request delays every other caller.
 * Do not call into the library while it is being unloaded.
 */
#ifndef KESTREL_H
#define KESTREL_H

#include <stdint.h>

#define KESTREL_VERSION_MAJOR 19
#define KESTREL_VERSION_MINOR 5
#define KESTREL_VERSION_PATCH 0
#define KESTREL_VERSION_STRING "19.5.0"

#if defined(_WIN32)
#if defined(KESTREL_BUILDING_LIBRARY)
#define KESTREL_API
#else
#define KESTREL_API __declspec(dllimport)
#endif
#define KESTREL_CALL __cdecl
#else
#define KESTREL_API __attribute__((visibility("default")))
#define KESTREL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the library itself. */
#define KESTREL_OK 0
#define KESTREL_E_NO_SESSION (-388830)          /* no session opened yet, or the session handle is not open */
#define KESTREL_E_INVALID_ARGUMENT (-388831)    /* a required pointer is null or a required size is 0 or too large */
#define KESTREL_E_INTERNAL (-388832)            /* unexpected internal failure (for example out of memory) */
#define KESTREL_E_NO_FREE_SESSION (-388833)     /* every session handle is in use */
#define KESTREL_E_BUFFER_TOO_SMALL (-388838)    /* the devices array is null or too small; count holds the number */
#define KESTREL_E_UNKNOWN_DEVICE (-388839)      /* the device identifier is not in the session, or the device is gone */
#define KESTREL_E_DEVICE_ALREADY_OPEN (-388840) /* the device is already open in this session */
#define KESTREL_E_DEVICE_NOT_OPEN (-388841)     /* the device belongs to the session but is not open */

/* Status codes of the platform layer (operating-system errors, mapped). */
#define KESTREL_E_OUT_OF_RESOURCES (-52000)
#define KESTREL_E_NOT_SUPPORTED (-52002)
#define KESTREL_E_IO_FAILURE (-52003)
#define KESTREL_E_INVALID_PARAMETER (-52005)
#define KESTREL_E_NOT_FOUND (-52006)
#define KESTREL_E_TIMEOUT (-52007)
#define KESTREL_E_SYSTEM_INTERNAL (-52008)
#define KESTREL_E_ACCESS_DENIED (-52009)
#define KESTREL_E_NOT_READY (-52010)
#define KESTREL_W_PENDING 52011 /* a warning; never returned by the functions below */
#define KESTREL_E_END_OF_DATA (-52012)
#define KESTREL_E_ALREADY_EXISTS (-52013)
#define KESTREL_E_PLATFORM_BUFFER_TOO_SMALL (-52019)
#define KESTREL_E_DEVICE_REMOVED (-52020)
#define KESTREL_E_INSUFFICIENT_POWER (-52021)
#define KESTREL_E_BUSY (-52031)

/*
 * Opens a session: a numbered view of the devices present now. *session receives the smallest
 * free handle (1, 2, ...). Returns KESTREL_E_INVALID_ARGUMENT for a null pointer,
 * KESTREL_E_NO_FREE_SESSION, or a platform code when the devices cannot be enumerated (no session
 * is opened then, and *session is left unchanged).
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenSession(uint32_t* session);

/* Closes a session and every device open in it; its handle may be issued again. Unknown handles
 * are ignored. */
KESTREL_API void KESTREL_CALL CabledPcie_CloseSession(uint32_t session);

/*
 * Lists the identifiers of the session's devices in ascending order. *count holds the capacity of
 * devices on entry and the number of devices on return. Call it first with devices == NULL to
 * learn the number (KESTREL_E_BUFFER_TOO_SMALL, *count set), then with an array that large.
 * Returns KESTREL_E_INVALID_ARGUMENT (count null), KESTREL_E_NO_SESSION, KESTREL_E_BUFFER_TOO_SMALL.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_GetDevices(uint32_t session, uint16_t* devices, uint32_t* count);

/*
 * Opens the device at a PCI location. Once the library's state exists (made by the first
 * CabledPcie_OpenSession and kept even when that call then fails), *deviceIdentifier receives the
 * location's identifier before the open is tried, whatever the open's result:
 * ((bus << 5 | device) << 3 | function) in 16 bits, which is bus * 256 + device * 8 + function
 * for device <= 31 and function <= 7. Returns KESTREL_E_INVALID_ARGUMENT (deviceIdentifier null),
 * KESTREL_E_NO_SESSION (nothing written then when no session was ever opened),
 * KESTREL_E_UNKNOWN_DEVICE (not in the session, or no longer present), KESTREL_E_DEVICE_ALREADY_OPEN,
 * or a platform code when the device cannot be opened.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenDeviceByPciLocation(uint32_t session, uint8_t bus, uint8_t device,
                                                                    uint8_t function, uint16_t* deviceIdentifier);

/* Opens a device of the session by identifier; the same codes as the function above. */
KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenDeviceByDeviceIdentifier(uint32_t session, uint16_t deviceIdentifier);

/* Closes an open device (its driver connection). Anything not open is ignored. */
KESTREL_API void KESTREL_CALL CabledPcie_CloseDevice(uint32_t session, uint16_t deviceIdentifier);

/*
 * Hands a firmware image to the driver in one request; the two values go to the driver unchanged.
 * The image must stay valid until the call returns. Returns KESTREL_E_INVALID_ARGUMENT (null image,
 * size 0, or 4 GiB or more), KESTREL_E_NO_SESSION, KESTREL_E_UNKNOWN_DEVICE,
 * KESTREL_E_DEVICE_NOT_OPEN, a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_LoadFirmwareImage(uint32_t session, uint16_t deviceIdentifier,
                                                              uint32_t value1, uint32_t value2, const uint8_t* image,
                                                              uint64_t imageSize);

/*
 * Tells the driver to apply firmware; the value goes to the driver unchanged. Note the order: the
 * device identifier comes third. Returns KESTREL_E_NO_SESSION, KESTREL_E_UNKNOWN_DEVICE,
 * KESTREL_E_DEVICE_NOT_OPEN, a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_ApplyFirmware(uint32_t session, uint32_t value, uint16_t deviceIdentifier);

/*
 * Reads a text attribute. *valueSize holds the capacity of value on entry and the size that the
 * driver reports on return (also when the driver fails, for example because the buffer is too
 * small). A capacity of 4 GiB or more is offered to the driver as 0xFFFFFFFF bytes. value may be
 * null to ask for the size (how the driver answers is the driver's). Returns
 * KESTREL_E_INVALID_ARGUMENT (valueSize null), KESTREL_E_NO_SESSION, KESTREL_E_UNKNOWN_DEVICE,
 * KESTREL_E_DEVICE_NOT_OPEN (valueSize unchanged then), a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_GetAttributeUTF8(uint32_t session, uint16_t deviceIdentifier,
                                                             uint32_t attribute, char* value, uint64_t* valueSize);

/*
 * Reads a numeric attribute into *value. Returns KESTREL_E_INVALID_ARGUMENT (value null),
 * KESTREL_E_NO_SESSION, KESTREL_E_UNKNOWN_DEVICE, KESTREL_E_DEVICE_NOT_OPEN, a platform code, or
 * the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_GetAttributeU32(uint32_t session, uint16_t deviceIdentifier,
                                                            uint32_t attribute, uint32_t* value);

/*
 * Writes a text attribute: exactly valueSize bytes are sent (no terminating NUL is added).
 * Returns KESTREL_E_INVALID_ARGUMENT (value null, size 0, or size of 4 GiB or more; nothing is
 * sent then), KESTREL_E_NO_SESSION, KESTREL_E_UNKNOWN_DEVICE, KESTREL_E_DEVICE_NOT_OPEN, a platform
 * code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_SetAttributeUTF8(uint32_t session, uint16_t deviceIdentifier,
                                                             uint32_t attribute, const char* value,
                                                             uint64_t valueSize);

/* Writes a numeric attribute (its four bytes, little-endian); the same codes as the function above. */
KESTREL_API int32_t KESTREL_CALL CabledPcie_SetAttributeU32(uint32_t session, uint16_t deviceIdentifier,
                                                            uint32_t attribute, uint32_t value);

/* The symbolic name of a status code ("KESTREL_E_UNKNOWN_DEVICE"), or NULL for an unknown code. */
static inline const char* kestrelStatusName(int32_t status) {
  switch (status) {
    case KESTREL_OK: return "KESTREL_OK";
    case KESTREL_E_NO_SESSION: return "KESTREL_E_NO_SESSION";
    case KESTREL_E_INVALID_ARGUMENT: return "KESTREL_E_INVALID_ARGUMENT";
    case KESTREL_E_INTERNAL: return "KESTREL_E_INTERNAL";
    case KESTREL_E_NO_FREE_SESSION: return "KESTREL_E_NO_FREE_SESSION";
    case KESTREL_E_BUFFER_TOO_SMALL: return "KESTREL_E_BUFFER_TOO_SMALL";
    case KESTREL_E_UNKNOWN_DEVICE: return "KESTREL_E_UNKNOWN_DEVICE";
    case KESTREL_E_DEVICE_ALREADY_OPEN: return "KESTREL_E_DEVICE_ALREADY_OPEN";
    case KESTREL_E_DEVICE_NOT_OPEN: return "KESTREL_E_DEVICE_NOT_OPEN";
    case KESTREL_E_OUT_OF_RESOURCES: return "KESTREL_E_OUT_OF_RESOURCES";
    case KESTREL_E_NOT_SUPPORTED: return "KESTREL_E_NOT_SUPPORTED";
    case KESTREL_E_IO_FAILURE: return "KESTREL_E_IO_FAILURE";
    case KESTREL_E_INVALID_PARAMETER: return "KESTREL_E_INVALID_PARAMETER";
    case KESTREL_E_NOT_FOUND: return "KESTREL_E_NOT_FOUND";
    case KESTREL_E_TIMEOUT: return "KESTREL_E_TIMEOUT";
    case KESTREL_E_SYSTEM_INTERNAL: return "KESTREL_E_SYSTEM_INTERNAL";
    case KESTREL_E_ACCESS_DENIED: return "KESTREL_E_ACCESS_DENIED";
    case KESTREL_E_NOT_READY: return "KESTREL_E_NOT_READY";
    case KESTREL_W_PENDING: return "KESTREL_W_PENDING";
    case KESTREL_E_END_OF_DATA: return "KESTREL_E_END_OF_DATA";
    case KESTREL_E_ALREADY_EXISTS: return "KESTREL_E_ALREADY_EXISTS";
    case KESTREL_E_PLATFORM_BUFFER_TOO_SMALL: return "KESTREL_E_PLATFORM_BUFFER_TOO_SMALL";
    case KESTREL_E_DEVICE_REMOVED: return "KESTREL_E_DEVICE_REMOVED";
    case KESTREL_E_INSUFFICIENT_POWER: return "KESTREL_E_INSUFFICIENT_POWER";
    case KESTREL_E_BUSY: return "KESTREL_E_BUSY";
    default: return 0;
  }
}

/* What a status code means, in a few words; codes of the driver get a generic text. */
static inline const char* kestrelStatusText(int32_t status) {
  switch (status) {
    case KESTREL_OK: return "success";
    case KESTREL_E_NO_SESSION: return "no session is open with this handle";
    case KESTREL_E_INVALID_ARGUMENT: return "a required pointer is null or a size is 0 or too large";
    case KESTREL_E_INTERNAL: return "internal failure of the library (for example out of memory)";
    case KESTREL_E_NO_FREE_SESSION: return "every session handle is in use";
    case KESTREL_E_BUFFER_TOO_SMALL: return "the array is too small for the session's devices";
    case KESTREL_E_UNKNOWN_DEVICE: return "device not in this session, or no longer present";
    case KESTREL_E_DEVICE_ALREADY_OPEN: return "the device is already open in this session";
    case KESTREL_E_DEVICE_NOT_OPEN: return "the device is not open in this session";
    case KESTREL_E_OUT_OF_RESOURCES: return "the system is out of memory or resources";
    case KESTREL_E_NOT_SUPPORTED: return "the request is not supported";
    case KESTREL_E_IO_FAILURE: return "device or I/O failure";
    case KESTREL_E_INVALID_PARAMETER: return "the system rejected a parameter";
    case KESTREL_E_NOT_FOUND: return "not found (device property, key or path)";
    case KESTREL_E_TIMEOUT: return "the operation timed out";
    case KESTREL_E_SYSTEM_INTERNAL: return "internal error of the system";
    case KESTREL_E_ACCESS_DENIED: return "access denied";
    case KESTREL_E_NOT_READY: return "the device is not ready";
    case KESTREL_W_PENDING: return "the operation is still pending";
    case KESTREL_E_END_OF_DATA: return "end of data";
    case KESTREL_E_ALREADY_EXISTS: return "already exists";
    case KESTREL_E_PLATFORM_BUFFER_TOO_SMALL: return "a device property does not fit its buffer";
    case KESTREL_E_DEVICE_REMOVED: return "the device has been removed";
    case KESTREL_E_INSUFFICIENT_POWER: return "insufficient power";
    case KESTREL_E_BUSY: return "the device is busy";
    default: return status < 0 ? "error reported by the driver" : "warning reported by the driver";
  }
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTREL_H */
