/**
 * \file kestrel.h
 * \brief kestrel: find and manage cabled PCI Express devices.
 *
 * The public C interface of kestrel.dll (Windows x64) and libkestrel.so (Linux, on the simulated
 * machine). C99 and C++ compatible. The reference's main page introduces the library; the
 * functions are described by topic, in the order an application calls them: \ref sessions,
 * \ref devices, \ref attributes, \ref firmware, then \ref status and \ref version.
 */

/**
 * \defgroup sessions Sessions
 * \brief Open a session, a numbered view of the devices present now, and close it again.
 *
 * A session is the first thing an application opens and the last it closes. It records the
 * devices present when it was opened and never changes afterwards: a device that arrives later
 * is seen by the next session, one that goes away answers #KESTREL_E_UNKNOWN_DEVICE or a
 * platform code. Closing a session closes every device still open in it.
 */

/**
 * \defgroup devices Devices
 * \brief List a session's devices and open one by identifier or PCI location.
 *
 * Devices are named by 16-bit identifiers, bus * 256 + device * 8 + function for a PCI location.
 * CabledPcie_GetDevices() lists them with \ref size_protocol "the size protocol"; a device is
 * opened in a session before its attributes or firmware are used, and closed again afterwards.
 */

/**
 * \defgroup attributes Attributes
 * \brief Read and write a device's numeric and text attributes.
 *
 * Attribute identifiers, values and sizes belong to the driver: the library checks the
 * caller's pointers and carries each request to the driver and its answer back. The simulated
 * driver's attributes are listed in <a href="../doc/simulated-driver.md">simulated-driver.md</a>;
 * kestrelctl and the Python package name them through a driver catalogue
 * (<a href="../doc/catalogue.md">catalogue.md</a>).
 */

/**
 * \defgroup firmware Firmware
 * \brief Hand a firmware image to a device's driver and tell it to apply it.
 *
 * The two values that go with an image and the value of an apply are the driver's: the library
 * passes them on unchanged. A load is one request that carries the whole image.
 */

/**
 * \defgroup status Status codes
 * \brief The codes that the functions return, and their names and meanings.
 *
 * 0 is success, a negative code a failure. The library's own codes are -388830 and below, the
 * platform's (operating-system errors, mapped) the -52000 family; any other negative code is
 * the driver's, passed through unchanged. A warning that the driver reports (a positive code)
 * is not passed on: the function returns 0.
 */

/**
 * \defgroup version Version
 * \brief The release this header belongs to.
 */

#ifndef KESTREL_H
#define KESTREL_H

#include <stdint.h>

/** \addtogroup version
 * The version macros of this header, the library's release (the build checks that they agree
 * with the project's version). A new major version may change the interface; the library's
 * SONAME (libkestrel.so.19) and the CMake package (any 19.x for a request of 19) follow it.
 * @{ */
#define KESTREL_VERSION_MAJOR 19        /**< major version: a new one may change the interface */
#define KESTREL_VERSION_MINOR 5         /**< minor version */
#define KESTREL_VERSION_PATCH 0         /**< patch version */
#define KESTREL_VERSION_STRING "19.5.0" /**< the version as text, major.minor.patch */
/** @} */

/** \cond INTERNAL */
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
/** \endcond */

/** \addtogroup status
 * @{ */

/** \name Codes of the library itself
 * @{ */
#define KESTREL_OK 0 /**< success */
#define KESTREL_E_NO_SESSION (-388830)          /**< no session opened yet, or the session handle is not open */
#define KESTREL_E_INVALID_ARGUMENT (-388831)    /**< a required pointer is null or a required size is 0 or too large */
#define KESTREL_E_INTERNAL (-388832)            /**< unexpected internal failure (for example out of memory) */
#define KESTREL_E_NO_FREE_SESSION (-388833)     /**< every session handle is in use */
#define KESTREL_E_BUFFER_TOO_SMALL (-388838)    /**< the devices array is null or too small; count holds the number */
#define KESTREL_E_UNKNOWN_DEVICE (-388839)      /**< the device identifier is not in the session, or the device is gone */
#define KESTREL_E_DEVICE_ALREADY_OPEN (-388840) /**< the device is already open in this session */
#define KESTREL_E_DEVICE_NOT_OPEN (-388841)     /**< the device belongs to the session but is not open */
/** @} */

/** \name Codes of the platform (operating-system errors, mapped)
 * @{ */
#define KESTREL_E_OUT_OF_RESOURCES (-52000) /**< the system is out of memory or resources */
#define KESTREL_E_NOT_SUPPORTED (-52002) /**< the request is not supported */
#define KESTREL_E_IO_FAILURE (-52003) /**< device or I/O failure */
#define KESTREL_E_INVALID_PARAMETER (-52005) /**< the system rejected a parameter */
#define KESTREL_E_NOT_FOUND (-52006) /**< not found (device property, key or path) */
#define KESTREL_E_TIMEOUT (-52007) /**< the operation timed out */
#define KESTREL_E_SYSTEM_INTERNAL (-52008) /**< internal error of the system */
#define KESTREL_E_ACCESS_DENIED (-52009) /**< access denied */
#define KESTREL_E_NOT_READY (-52010) /**< the device is not ready */
#define KESTREL_W_PENDING 52011 /**< a warning, the operation is still pending; never returned by the functions below */
#define KESTREL_E_END_OF_DATA (-52012) /**< end of data */
#define KESTREL_E_ALREADY_EXISTS (-52013) /**< already exists */
#define KESTREL_E_PLATFORM_BUFFER_TOO_SMALL (-52019) /**< a device property does not fit its buffer */
#define KESTREL_E_DEVICE_REMOVED (-52020) /**< the device has been removed */
#define KESTREL_E_INSUFFICIENT_POWER (-52021) /**< insufficient power */
#define KESTREL_E_BUSY (-52031) /**< the device is busy */
/** @} */
/** @} */

/** \addtogroup sessions
 * @{ */

/**
 * \brief Opens a session: a numbered view of the devices present now.
 * \param[out] session receives the smallest free handle (1, 2, ...); left unchanged on failure.
 * \retval KESTREL_OK the session is open.
 * \retval KESTREL_E_INVALID_ARGUMENT session is null.
 * \retval KESTREL_E_NO_FREE_SESSION every handle is in use.
 * \return or a platform code when the devices cannot be enumerated (no session is opened then).
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenSession(uint32_t* session);

/**
 * \brief Closes a session and every device open in it; its handle may be issued again.
 * \param session a handle from CabledPcie_OpenSession(); unknown handles are ignored.
 */
KESTREL_API void KESTREL_CALL CabledPcie_CloseSession(uint32_t session);

/** @} */

/** \addtogroup devices
 * @{ */

/**
 * \brief Lists the identifiers of the session's devices in ascending order.
 *
 * \ref size_protocol "The size protocol": call it first with devices == NULL to learn the
 * number (#KESTREL_E_BUFFER_TOO_SMALL, *count set), then with an array that large. With no device
 * present the first call answers #KESTREL_E_BUFFER_TOO_SMALL with *count 0.
 * \param session an open session.
 * \param[out] devices the array that receives the identifiers; may be NULL to ask for the number.
 * \param[in,out] count the capacity of devices on entry, the number of devices on return.
 * \retval KESTREL_OK the identifiers are in devices.
 * \retval KESTREL_E_INVALID_ARGUMENT count is null.
 * \retval KESTREL_E_NO_SESSION the session is not open.
 * \retval KESTREL_E_BUFFER_TOO_SMALL devices is null or too small; *count holds the number.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_GetDevices(uint32_t session, uint16_t* devices, uint32_t* count);

/**
 * \brief Opens the device at a PCI location.
 * \param session an open session.
 * \param bus the PCI bus number.
 * \param device the PCI device number.
 * \param function the PCI function number.
 * \param[out] deviceIdentifier once the library's state exists (made by the first
 *   CabledPcie_OpenSession and kept even when that call then fails), receives the location's
 *   identifier before the open is tried, whatever the open's result:
 *   ((bus << 5 | device) << 3 | function) in 16 bits, which is bus * 256 + device * 8 + function
 *   for device <= 31 and function <= 7.
 * \retval KESTREL_OK the device is open.
 * \retval KESTREL_E_INVALID_ARGUMENT deviceIdentifier is null.
 * \retval KESTREL_E_NO_SESSION the session is not open (nothing is written when no session was
 *   ever opened).
 * \retval KESTREL_E_UNKNOWN_DEVICE the device is not in the session, or no longer present.
 * \retval KESTREL_E_DEVICE_ALREADY_OPEN the device is already open in this session.
 * \return or a platform code when the device cannot be opened.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenDeviceByPciLocation(uint32_t session, uint8_t bus, uint8_t device,
                                                                    uint8_t function, uint16_t* deviceIdentifier);

/**
 * \brief Opens a device of the session by identifier.
 * \param session an open session.
 * \param deviceIdentifier one of the identifiers that CabledPcie_GetDevices() lists.
 * \return the same codes as CabledPcie_OpenDeviceByPciLocation().
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenDeviceByDeviceIdentifier(uint32_t session, uint16_t deviceIdentifier);

/**
 * \brief Closes an open device (its driver connection). Anything not open is ignored.
 * \param session the session the device was opened in.
 * \param deviceIdentifier the device.
 */
KESTREL_API void KESTREL_CALL CabledPcie_CloseDevice(uint32_t session, uint16_t deviceIdentifier);

/** @} */

/** \addtogroup attributes
 * @{ */

/**
 * \brief Reads a text attribute of an open device.
 *
 * \ref size_protocol "The size protocol": call with value == NULL to ask for the size (how the
 * driver answers is the driver's), then with a buffer that large; a buffer large enough at the
 * first call needs one call only.
 * \param session an open session.
 * \param deviceIdentifier an open device of the session.
 * \param attribute the attribute's identifier (the driver's).
 * \param[out] value the buffer for the text; may be NULL to ask for the size.
 * \param[in,out] valueSize the capacity of value on entry; on return the size that the driver
 *   reports, also when the driver fails (for example because the buffer is too small). A capacity
 *   of 4 GiB or more is offered to the driver as 0xFFFFFFFF bytes.
 * \retval KESTREL_OK the text is in value.
 * \retval KESTREL_E_INVALID_ARGUMENT valueSize is null.
 * \retval KESTREL_E_NO_SESSION the session is not open.
 * \retval KESTREL_E_UNKNOWN_DEVICE the device is not in the session.
 * \retval KESTREL_E_DEVICE_NOT_OPEN the device is not open (*valueSize unchanged).
 * \return or a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_GetAttributeUTF8(uint32_t session, uint16_t deviceIdentifier,
                                                             uint32_t attribute, char* value, uint64_t* valueSize);

/**
 * \brief Reads a numeric attribute of an open device.
 * \param session an open session.
 * \param deviceIdentifier an open device of the session.
 * \param attribute the attribute's identifier (the driver's).
 * \param[out] value receives the attribute's value.
 * \retval KESTREL_OK the value is in *value.
 * \retval KESTREL_E_INVALID_ARGUMENT value is null.
 * \retval KESTREL_E_NO_SESSION the session is not open.
 * \retval KESTREL_E_UNKNOWN_DEVICE the device is not in the session.
 * \retval KESTREL_E_DEVICE_NOT_OPEN the device is not open.
 * \return or a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_GetAttributeU32(uint32_t session, uint16_t deviceIdentifier,
                                                            uint32_t attribute, uint32_t* value);

/**
 * \brief Writes a text attribute of an open device.
 * \param session an open session.
 * \param deviceIdentifier an open device of the session.
 * \param attribute the attribute's identifier (the driver's).
 * \param[in] value the text; exactly valueSize bytes are sent (no terminating NUL is added).
 * \param valueSize the number of bytes to send.
 * \retval KESTREL_OK the driver took the value.
 * \retval KESTREL_E_INVALID_ARGUMENT value is null, or valueSize is 0 or 4 GiB or more (nothing
 *   is sent then).
 * \retval KESTREL_E_NO_SESSION the session is not open.
 * \retval KESTREL_E_UNKNOWN_DEVICE the device is not in the session.
 * \retval KESTREL_E_DEVICE_NOT_OPEN the device is not open.
 * \return or a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_SetAttributeUTF8(uint32_t session, uint16_t deviceIdentifier,
                                                             uint32_t attribute, const char* value,
                                                             uint64_t valueSize);

/**
 * \brief Writes a numeric attribute of an open device (its four bytes, little-endian).
 * \param session an open session.
 * \param deviceIdentifier an open device of the session.
 * \param attribute the attribute's identifier (the driver's).
 * \param value the value to write.
 * \return the same codes as CabledPcie_SetAttributeUTF8(), but for the null and size checks.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_SetAttributeU32(uint32_t session, uint16_t deviceIdentifier,
                                                            uint32_t attribute, uint32_t value);

/** @} */

/** \addtogroup firmware
 * @{ */

/**
 * \brief Hands a firmware image to an open device's driver in one request.
 * \param session an open session.
 * \param deviceIdentifier an open device of the session.
 * \param value1 goes to the driver unchanged (its meaning is the driver's).
 * \param value2 goes to the driver unchanged (its meaning is the driver's).
 * \param[in] image the image; it must stay valid until the call returns.
 * \param imageSize the image's size in bytes.
 * \retval KESTREL_OK the driver took the image.
 * \retval KESTREL_E_INVALID_ARGUMENT image is null, or imageSize is 0 or 4 GiB or more.
 * \retval KESTREL_E_NO_SESSION the session is not open.
 * \retval KESTREL_E_UNKNOWN_DEVICE the device is not in the session.
 * \retval KESTREL_E_DEVICE_NOT_OPEN the device is not open.
 * \return or a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_LoadFirmwareImage(uint32_t session, uint16_t deviceIdentifier,
                                                              uint32_t value1, uint32_t value2, const uint8_t* image,
                                                              uint64_t imageSize);

/**
 * \brief Tells an open device's driver to apply firmware. Note the order: the device identifier
 * comes third.
 * \param session an open session.
 * \param value goes to the driver unchanged (its meaning is the driver's).
 * \param deviceIdentifier an open device of the session.
 * \retval KESTREL_OK the driver applied it.
 * \retval KESTREL_E_NO_SESSION the session is not open.
 * \retval KESTREL_E_UNKNOWN_DEVICE the device is not in the session.
 * \retval KESTREL_E_DEVICE_NOT_OPEN the device is not open.
 * \return or a platform code, or the driver's code.
 */
KESTREL_API int32_t KESTREL_CALL CabledPcie_ApplyFirmware(uint32_t session, uint32_t value, uint16_t deviceIdentifier);

/** @} */

/** \addtogroup status
 * @{ */

/** \cond INTERNAL */
/* A null pointer that no compiler warns about in C or in any C++ (a literal 0 or NULL is
 * "zero as null pointer constant" to C++11 compilers, nullptr unknown to C and C++98): a static
 * pointer without initializer is null. */
static const char* kestrelNoName_;
/** \endcond */

/**
 * \brief The symbolic name of a status code.
 * \param status a status code.
 * \return its name ("KESTREL_E_UNKNOWN_DEVICE"), or NULL for an unknown code.
 */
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
    default: return kestrelNoName_;
  }
}

/**
 * \brief What a status code means, in a few words.
 * \param status a status code.
 * \return a short text; codes of the driver get a generic text.
 */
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

/** @} */

/** \cond INTERNAL */
#ifdef __cplusplus
} /* extern "C" */
#endif
/** \endcond */

#endif /* KESTREL_H */
