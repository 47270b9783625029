/* Updates a device's firmware: loads an image read from a file, applies it and reads the firmware
 * version back.
 *
 *   firmware_update IMAGE MAJOR.MINOR.PATCH [DEVICE]
 *
 * DEVICE is a device identifier in hex, as kestrelctl takes it: 0x0100, 0100 or 100 (default: the
 * session's first device). The two values of a load and the value of an apply belong to the
 * driver; this program gives them the meaning of the simulated driver (doc/simulated-driver.md):
 * the image's version and the sum of its bytes, and apply value 0, "install now". */
#include <stdio.h>
#include <stdlib.h>

#include "kestrel.h"

#define FIRMWARE_VERSION 3u /* text attribute: the running firmware, major.minor.patch */
#define APPLY_NOW 0u

static int failed(const char* what, int32_t status) {
  fprintf(stderr, "%s: %d %s (%s)\n", what, (int)status, kestrelStatusName(status) ? kestrelStatusName(status) : "",
          kestrelStatusText(status));
  return 1;
}

/* The whole file in memory; NULL when it cannot be read or is empty. */
static uint8_t* readImage(const char* path, uint64_t* size) {
  FILE* file = fopen(path, "rb");
  if (!file) return NULL;
  uint8_t* image = NULL;
  long length = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
  if (length > 0 && fseek(file, 0, SEEK_SET) == 0 && (image = malloc((size_t)length)) != NULL &&
      fread(image, 1, (size_t)length, file) != (size_t)length) {
    free(image);
    image = NULL;
  }
  fclose(file);
  *size = length > 0 ? (uint64_t)length : 0;
  return image;
}

static int readVersion(uint32_t session, uint16_t device, char* text, uint64_t capacity) {
  uint64_t size = capacity - 1;
  int32_t status = CabledPcie_GetAttributeUTF8(session, device, FIRMWARE_VERSION, text, &size);
  if (status != KESTREL_OK) return failed("read the firmware version", status);
  text[size < capacity ? size : capacity - 1] = '\0';
  return 0;
}

static int update(uint32_t session, uint16_t device, const uint8_t* image, uint64_t size, uint32_t version) {
  uint32_t checksum = 0;
  for (uint64_t i = 0; i < size; ++i) checksum += image[i];
  char before[64], after[64];
  if (readVersion(session, device, before, sizeof before)) return 1;
  int32_t status = CabledPcie_LoadFirmwareImage(session, device, version, checksum, image, size);
  if (status != KESTREL_OK) return failed("load the image", status);
  status = CabledPcie_ApplyFirmware(session, APPLY_NOW, device);
  if (status != KESTREL_OK) return failed("apply", status);
  if (readVersion(session, device, after, sizeof after)) return 1;
  printf("device 0x%04x: firmware %s -> %s (%llu bytes)\n", device, before, after, (unsigned long long)size);
  return 0;
}

/* A device identifier in hex, with or without 0x, up to ffff; 0 when text is not one. */
static int parseDevice(const char* text, uint16_t* device) {
  char* end = NULL;
  unsigned long value = strtoul(text, &end, 16);
  if (end == text || *end != '\0' || text[0] == '-' || text[0] == '+' || value > 0xFFFFu) return 0;
  *device = (uint16_t)value;
  return 1;
}

/* The session's lowest device identifier: the size protocol, then the list itself. */
static int32_t firstDevice(uint32_t session, uint16_t* device) {
  uint32_t count = 0;
  CabledPcie_GetDevices(session, NULL, &count); /* KESTREL_E_BUFFER_TOO_SMALL, count set */
  if (count == 0) return KESTREL_E_UNKNOWN_DEVICE;
  uint16_t* devices = malloc(count * sizeof *devices);
  if (!devices) return KESTREL_E_INTERNAL;
  int32_t status = CabledPcie_GetDevices(session, devices, &count);
  if (status == KESTREL_OK) *device = devices[0];
  free(devices);
  return status;
}

int main(int argc, char** argv) {
  unsigned major, minor, patch;
  uint16_t device = 0;
  if (argc < 3 || argc > 4 || sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3 || major > 0xFFFF ||
      minor > 255 || patch > 255 || (argc == 4 && !parseDevice(argv[3], &device))) {
    fprintf(stderr, "usage: %s IMAGE MAJOR.MINOR.PATCH [DEVICE]\n", argv[0]);
    return 2;
  }
  uint64_t size = 0;
  uint8_t* image = readImage(argv[1], &size);
  if (!image) {
    fprintf(stderr, "%s: cannot read the image, or it is empty\n", argv[1]);
    return 1;
  }

  uint32_t session = 0;
  int32_t status = CabledPcie_OpenSession(&session);
  if (status != KESTREL_OK) {
    free(image);
    return failed("open session", status);
  }
  if (argc < 4) status = firstDevice(session, &device);
  int result = 1;
  if (status != KESTREL_OK) {
    result = failed("find the device", status);
  } else if ((status = CabledPcie_OpenDeviceByDeviceIdentifier(session, device)) != KESTREL_OK) {
    result = failed("open the device", status);
  } else {
    result = update(session, device, image, size, major << 16 | minor << 8 | patch);
    CabledPcie_CloseDevice(session, device);
  }
  CabledPcie_CloseSession(session);
  free(image);
  return result;
}
