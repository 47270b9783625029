// libkestrel.so loaded afresh with dlopen, its twelve exports resolved, unloaded on destruction.
// The library must not be loaded already, so every instance starts with no session manager.
#pragma once

#include <string>

#include "include/kestrel.h"

namespace kestrelTest {

class KestrelLibrary {
 public:
  KestrelLibrary();  // throws std::runtime_error when the library is loaded already or cannot be
  ~KestrelLibrary();
  KestrelLibrary(const KestrelLibrary&) = delete;
  KestrelLibrary& operator=(const KestrelLibrary&) = delete;

  // dlclose, and whether the library is really gone from the process afterwards.
  bool unload();
  static bool isLoaded();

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

 private:
  void* handle_ = nullptr;
};

}  // namespace kestrelTest
