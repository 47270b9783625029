/* What one kestrel device holds and how it answers: the attribute table and the firmware
 * staging area, with the semantics of simwin's driver (doc/simulated-driver.md). Plain C on
 * buffers of the driver's own; requests.c does the copies from and to the caller. */
#ifndef KESTREL_DEVICE_MODEL_H
#define KESTREL_DEVICE_MODEL_H

#include <stdint.h>

#include "driverNumbers.h"

#define KESTREL_ATTRIBUTE_COUNT (KESTREL_ATTR_LAST - KESTREL_ATTR_FIRST + 1)

typedef struct kestrelAttributeSlot {
  uint32_t id;
  uint8_t isText;
  uint8_t writable;
  uint32_t maxLength; /* texts: bytes without the NUL */
  uint32_t number;
  uint32_t length;    /* texts: bytes without the NUL */
  char text[KESTREL_MAX_TEXT_LENGTH + 1];
} kestrelAttributeSlot;

typedef struct kestrelDeviceModel {
  kestrelAttributeSlot attributes[KESTREL_ATTRIBUTE_COUNT];
  int staged;
  uint8_t* stagedImage;
  uint32_t stagedSize, stagedVersion, stagedChecksum;
  uint64_t appliedCount;
} kestrelDeviceModel;

/* Why a request must fail as a call rather than with a driver status. */
typedef enum kestrelFault { kestrelNoFault = 0, kestrelFaultNoMemory, kestrelFaultBadAddress } kestrelFault;

/* Reads size bytes of the caller's buffer at offset; non-zero when it cannot. */
typedef struct kestrelSource {
  int (*read)(void* context, uint32_t offset, void* to, uint32_t size);
  void* context;
} kestrelSource;

/* Memory for staged images; the driver provides them (pool memory). */
void* kestrelModelAllocate(uint32_t size);
void kestrelModelRelease(void* memory);

/* Fills the defaults; the serial number is derived from the location. */
void kestrelModelInit(kestrelDeviceModel* model, uint32_t bus, uint32_t device, uint32_t function);
void kestrelModelFree(kestrelDeviceModel* model);

/* Get: on status 0, *value holds *reported bytes to write to the caller's buffer. */
int32_t kestrelModelGet(const kestrelDeviceModel* model, uint32_t attribute, int nullBuffer, uint32_t size,
                        const void** value, uint32_t* reported);
int32_t kestrelModelSet(kestrelDeviceModel* model, uint32_t attribute, int nullBuffer, uint32_t size,
                        const kestrelSource* source, kestrelFault* fault);
int32_t kestrelModelLoad(kestrelDeviceModel* model, uint32_t version, uint32_t checksum, int nullImage,
                         uint32_t size, const kestrelSource* source, kestrelFault* fault);
int32_t kestrelModelApply(kestrelDeviceModel* model, uint32_t value);

#endif
