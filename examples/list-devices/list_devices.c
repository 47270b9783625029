/* Lists the devices with their serial numbers. */
#include <stdio.h>
#include <stdlib.h>

#include "kestrel.h"

/* Attribute identifiers belong to the driver: 1 is the simulated driver's serial number
 * (tools/catalogue/simulated-driver.json). */
#define SERIAL_NUMBER 1u

static int failed(const char* what, int32_t status) {
  fprintf(stderr, "%s: %d %s (%s)\n", what, (int)status, kestrelStatusName(status) ? kestrelStatusName(status) : "",
          kestrelStatusText(status));
  return 1;
}

int main(void) {
  uint32_t session = 0;
  int32_t status = CabledPcie_OpenSession(&session);
  if (status != KESTREL_OK) return failed("open session", status);

  uint32_t count = 0; /* first call: how many devices (answers KESTREL_E_BUFFER_TOO_SMALL) */
  status = CabledPcie_GetDevices(session, NULL, &count);
  uint16_t* devices = malloc((count ? count : 1) * sizeof *devices);
  if (devices && count > 0) status = CabledPcie_GetDevices(session, devices, &count);
  if (!devices || (count > 0 && status != KESTREL_OK)) {
    free(devices);
    CabledPcie_CloseSession(session);
    return failed("list devices", devices ? status : KESTREL_E_INTERNAL);
  }
  printf("%u device(s)\n", (unsigned)count);

  for (uint32_t i = 0; i < count; ++i) {
    if (CabledPcie_OpenDeviceByDeviceIdentifier(session, devices[i]) != KESTREL_OK) continue;
    uint64_t size = 0; /* first call: the size of the text, its NUL included */
    CabledPcie_GetAttributeUTF8(session, devices[i], SERIAL_NUMBER, NULL, &size);
    char* serial = malloc(size + 1);
    if (serial && CabledPcie_GetAttributeUTF8(session, devices[i], SERIAL_NUMBER, serial, &size) == KESTREL_OK) {
      serial[size] = '\0';
      printf("device 0x%04x: serial number %s\n", devices[i], serial);
    }
    free(serial);
    CabledPcie_CloseDevice(session, devices[i]);
  }
  free(devices);
  CabledPcie_CloseSession(session);
  return 0;
}
