/* The wire protocol of the kestrel driver interface: the interface class, the I/O control codes
 * and the request and reply layouts. The library's proxy and every driver (the simulated one,
 * the Wine test driver) include this one header. Plain C, little-endian, 64-bit addresses. */
#ifndef KESTREL_PROTOCOL_H
#define KESTREL_PROTOCOL_H

#include <stdint.h>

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

/* Generic asynchronous call: FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, read and write access. */
#define KESTREL_IOCTL_ASYNC_START 0x0022FC00u /* function 0xF00 */
#define KESTREL_IOCTL_ASYNC_STOP 0x0022FC04u  /* function 0xF01 */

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

/* Start request of the asynchronous call, 24 bytes. */
typedef struct kestrelAsyncStartRequest {
  uint64_t callHandleAddress; /* where the driver writes the non-zero call handle */
  uint64_t event;             /* event the driver sets once the handle is written */
  uint32_t value32;
  uint16_t value16;
  uint8_t value8;
  uint8_t padding;
} kestrelAsyncStartRequest;

#pragma pack(pop)

#ifdef __cplusplus
}
static_assert(sizeof(kestrelAttributeRequest) == 24, "get/set attribute request");
static_assert(sizeof(kestrelGetAttributeReply) == 8, "get attribute reply");
static_assert(sizeof(kestrelStatusReply) == 4, "status reply");
static_assert(sizeof(kestrelLoadFirmwareRequest) == 24, "load firmware request");
static_assert(sizeof(kestrelApplyFirmwareRequest) == 8, "apply firmware request");
static_assert(sizeof(kestrelAsyncStartRequest) == 24, "async start request");
static_assert(KESTREL_IOCTL(0x801) == KESTREL_IOCTL_GET_ATTRIBUTE, "get code");
static_assert(KESTREL_IOCTL(0x804) == KESTREL_IOCTL_APPLY_FIRMWARE, "apply code");
#else
_Static_assert(sizeof(kestrelAttributeRequest) == 24, "get/set attribute request");
_Static_assert(sizeof(kestrelAsyncStartRequest) == 24, "async start request");
#endif

#endif /* KESTREL_PROTOCOL_H */
