/* The generic asynchronous call on the wire: two I/O control requests that a driver reached
 * through a device interface proxy may offer (start a call that stays in the driver while it
 * runs; stop it), and the start request's layout. They belong to no one driver interface: the
 * platform layer speaks them, and drivers that offer them (simwin's, the Wine test driver)
 * include this header. Plain C, little-endian, 64-bit addresses. */
#ifndef ZYVELA_ASYNC_CALL_PROTOCOL_H
#define ZYVELA_ASYNC_CALL_PROTOCOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS. */
#define ZYVELA_IOCTL_ASYNC_START 0x0022FC00u /* function 0xF00: input the start request, no output */
#define ZYVELA_IOCTL_ASYNC_STOP 0x0022FC04u  /* function 0xF01: input the 64-bit call handle, no output */

#pragma pack(push, 1)

/* Start request, 24 bytes. */
typedef struct zyvelaAsyncStartRequest {
  uint64_t callHandleAddress; /* where the driver writes the non-zero call handle */
  uint64_t event;             /* event the driver sets once the handle is written */
  uint32_t value32;
  uint16_t value16;
  uint8_t value8;
  uint8_t padding;
} zyvelaAsyncStartRequest;

#pragma pack(pop)

#ifdef __cplusplus
}
static_assert(sizeof(zyvelaAsyncStartRequest) == 24, "async start request");
static_assert(ZYVELA_IOCTL_ASYNC_START == ((0x22u << 16) | (3u << 14) | (0xF00u << 2)), "start code");
static_assert(ZYVELA_IOCTL_ASYNC_STOP == ((0x22u << 16) | (3u << 14) | (0xF01u << 2)), "stop code");
#else
_Static_assert(sizeof(zyvelaAsyncStartRequest) == 24, "async start request");
#endif

#endif /* ZYVELA_ASYNC_CALL_PROTOCOL_H */
