/* kestrel.h as a strict consumer includes it: compiled as C and as C++ with every warning clang
 * and GCC have, as errors, through -I (not -isystem, which would hide the header's own warnings).
 * It calls the header's inline functions and names each declared function. */
#include "kestrel.h"

int main(void);

int main(void) {
  uint32_t opened = 0;
  int32_t status = CabledPcie_OpenSession(&opened);
  const char* name = kestrelStatusName(status);
  const char* unknown = kestrelStatusName(-20005);
  uint32_t session = 1;
  uint16_t identifier = 0x10;
  uint32_t count = 0;
  uint32_t value = 0;
  uint64_t size = 0;
  char text[8];
  static const uint8_t image[4] = {1, 2, 3, 4};
  const char* meaning = kestrelStatusText(status);
  if (!name || unknown || !meaning || KESTREL_VERSION_STRING[0] == '\0') return 1;
  if (CabledPcie_GetDevices(session, &identifier, &count) == KESTREL_OK &&
      CabledPcie_OpenDeviceByPciLocation(session, 0, 2, 0, &identifier) == KESTREL_OK &&
      CabledPcie_OpenDeviceByDeviceIdentifier(session, identifier) == KESTREL_OK &&
      CabledPcie_GetAttributeU32(session, identifier, 7, &value) == KESTREL_OK &&
      CabledPcie_GetAttributeUTF8(session, identifier, 1, text, &size) == KESTREL_OK &&
      CabledPcie_SetAttributeU32(session, identifier, 8, value) == KESTREL_OK &&
      CabledPcie_SetAttributeUTF8(session, identifier, 2, text, size) == KESTREL_OK &&
      CabledPcie_LoadFirmwareImage(session, identifier, 1, 10, image, sizeof image) == KESTREL_OK &&
      CabledPcie_ApplyFirmware(session, 0, identifier) == KESTREL_OK) {
    CabledPcie_CloseDevice(session, identifier);
  }
  CabledPcie_CloseSession(session);
  return 0;
}
