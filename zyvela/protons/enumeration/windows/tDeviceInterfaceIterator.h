// Cursor over the present device interfaces of one interface class: device paths and the
// properties of the current device ("BusProperties" / "DeviceProperties" registry stores,
// and the computed "pciSlotPath").
#pragma once

#include <cstdint>

#include "zyvela/os/windows.h"
#include "zyvela/protons/containers/tBasicString.h"
#include "zyvela/protons/enumeration/windows/tDevicePathBuffer.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

class tDeviceInterfaceIterator {
 public:
  // Creates the set of present interfaces of the class and positions on the first; a failed
  // first step other than the end of the list is recorded in status.
  tDeviceInterfaceIterator(const GUID& interfaceClass, tStatus& status);
  ~tDeviceInterfaceIterator();
  tDeviceInterfaceIterator(const tDeviceInterfaceIterator&) = delete;
  tDeviceInterfaceIterator& operator=(const tDeviceInterfaceIterator&) = delete;

  // Moves to the next interface and forgets the cached slot path; running off the end is
  // not a failure, any other failed step is kept in stepError() and ends the walk for good.
  void next();
  // The last enumeration step succeeded: there is a current interface.
  bool isValid() const { return currentValid_ != FALSE; }
  // The Win32 error of a failed step; 0 while positioned and at the end of the list.
  uint32_t stepError() const { return stepError_; }

  // The current interface's device path: at most 251 characters plus the NUL.
  void getDevicePath(tDevicePathBuffer& buffer, tStatus& status);
  // Raw bytes of `name` from the `store` subkey of the device's hardware key;
  // "pciSlotPath" (exact case) is computed instead and the store plays no part.
  void getProperty(const char* store, const char* name, void* buffer, uint64_t bufferSize,
                   uint64_t* requiredSize, tStatus& status);

 private:
  void enumerate();

  GUID interfaceClass_;
  HDEVINFO deviceSet_;
  uint32_t memberIndex_ = 0;
  SP_DEVICE_INTERFACE_DATA current_;
  BOOL currentValid_ = FALSE;
  uint32_t stepError_ = 0;
  tBasicString cachedSlotPath_;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
