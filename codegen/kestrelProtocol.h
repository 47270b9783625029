/* The wire protocol of the kestrel driver interface: the interface class, the I/O control codes
 * and the request and reply layouts. The library's proxy and every driver (the simulated one,
 * the Wine test driver) include this one header. Plain C, little-endian, 64-bit addresses.
 * The kestrel driver also offers the platform layer's generic asynchronous call, whose requests
 * are not part of this interface (zyvela/protons/driver/windowsU/asyncCallProtocol.h). */
#ifndef KESTREL_PROTOCOL_H
#define KESTREL_PROTOCOL_H

#include <stdint.h>

#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interface name and class {18fa3e16-aa1a-43df-bef5-c5c9198fc205}. */
#define KESTREL_INTERFACE_NAME "nKestrel_16_0_KestrelInterface"
#define KESTREL_INTERFACE_GUID_INIT \
  { 0x18FA3E16u, 0xAA1Au, 0x43DFu, { 0xBE, 0xF5, 0xC5, 0xC9, 0x19, 0x8F, 0xC2, 0x05 } }

/* Device type 0x807A, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS. */
#define KESTREL_IOCTL(function) ((0x807Au << 16) | (3u << 14) | ((uint32_t)(function) << 2) | 0u)
#define KESTREL_IOCTL_GET_ATTRIBUTE 0x807AE004u      /* function 0x801 */
#define KESTREL_IOCTL_SET_ATTRIBUTE 0x807AE008u      /* function 0x802 */
#define KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE 0x807AE00Cu /* function 0x803 */
#define KESTREL_IOCTL_APPLY_FIRMWARE 0x807AE010u     /* function 0x804 */

#pragma pack(push, 1)

/* getAttribute and setAttribute request, 24 bytes. */
typedef struct kestrelAttributeRequest {
  uint32_t attribute;
  uint32_t padding;
  uint64_t buffer;       /* address of the caller's value buffer */
  uint32_t size;         /* size of that buffer in bytes */
  int32_t callerStatus;  /* caller's status code: 0 or a warning */
} kestrelAttributeRequest;

/* getAttribute reply, 8 bytes. */
typedef struct kestrelGetAttributeReply {
  uint32_t size;   /* value size reported by the driver */
  int32_t status;  /* driver status code */
} kestrelGetAttributeReply;

/* setAttribute, loadFirmwareImage and applyFirmware reply, 4 bytes. */
typedef struct kestrelStatusReply {
  int32_t status;
} kestrelStatusReply;

/* loadFirmwareImage request, 24 bytes. */
typedef struct kestrelLoadFirmwareRequest {
  uint32_t value1;
  uint32_t value2;
  uint64_t image;  /* address of the image */
  uint32_t size;   /* image size in bytes */
  int32_t callerStatus;
} kestrelLoadFirmwareRequest;

/* applyFirmware request, 8 bytes. */
typedef struct kestrelApplyFirmwareRequest {
  uint32_t value;
  int32_t callerStatus;
} kestrelApplyFirmwareRequest;

#pragma pack(pop)

#ifdef __cplusplus
}
static_assert(sizeof(kestrelAttributeRequest) == 24, "get/set attribute request");
static_assert(sizeof(kestrelGetAttributeReply) == 8, "get attribute reply");
static_assert(sizeof(kestrelStatusReply) == 4, "status reply");
static_assert(sizeof(kestrelLoadFirmwareRequest) == 24, "load firmware request");
static_assert(sizeof(kestrelApplyFirmwareRequest) == 8, "apply firmware request");
static_assert(KESTREL_IOCTL(0x801) == KESTREL_IOCTL_GET_ATTRIBUTE, "get code");
static_assert(KESTREL_IOCTL(0x804) == KESTREL_IOCTL_APPLY_FIRMWARE, "apply code");
#else
_Static_assert(sizeof(kestrelAttributeRequest) == 24, "get/set attribute request");
_Static_assert(sizeof(kestrelApplyFirmwareRequest) == 8, "apply firmware request");
#endif

#endif /* KESTREL_PROTOCOL_H */
