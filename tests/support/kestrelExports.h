// The twelve exports as function pointers, for tests that load the library themselves
// (dlopen on Linux, LoadLibraryA under Wine) and resolve each function by name.
#pragma once

#include "include/kestrel.h"

namespace kestrelTest {

struct KestrelExports {
  decltype(&CabledPcie_OpenSession) openSession = nullptr;
  decltype(&CabledPcie_CloseSession) closeSession = nullptr;
  decltype(&CabledPcie_GetDevices) getDevices = nullptr;
  decltype(&CabledPcie_OpenDeviceByPciLocation) openDeviceByPciLocation = nullptr;
  decltype(&CabledPcie_OpenDeviceByDeviceIdentifier) openDeviceByDeviceIdentifier = nullptr;
  decltype(&CabledPcie_CloseDevice) closeDevice = nullptr;
  decltype(&CabledPcie_LoadFirmwareImage) loadFirmwareImage = nullptr;
  decltype(&CabledPcie_ApplyFirmware) applyFirmware = nullptr;
  decltype(&CabledPcie_GetAttributeUTF8) getAttributeUTF8 = nullptr;
  decltype(&CabledPcie_GetAttributeU32) getAttributeU32 = nullptr;
  decltype(&CabledPcie_SetAttributeUTF8) setAttributeUTF8 = nullptr;
  decltype(&CabledPcie_SetAttributeU32) setAttributeU32 = nullptr;
};

}  // namespace kestrelTest
