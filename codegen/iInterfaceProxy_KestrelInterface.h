// The four requests of the kestrel driver interface, on top of the platform proxy.
#pragma once

#include <cstdint>

#include "zyvela/protons/driver/windowsU/iInterfaceProxy.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

class iInterfaceProxy_KestrelInterface : public virtual nZYVELA000::iInterfaceProxy {
 public:
  // size: in, the buffer's size; out, the size the driver reports.
  virtual void getAttribute(uint32_t attribute, void* value, uint32_t* size, nZYVELA000::tStatus& status) = 0;
  virtual void setAttribute(uint32_t attribute, const void* value, uint32_t size, nZYVELA000::tStatus& status) = 0;
  virtual void loadFirmwareImage(uint32_t value1, uint32_t value2, const void* image, uint32_t size,
                                 nZYVELA000::tStatus& status) = 0;
  virtual void applyFirmware(uint32_t value, nZYVELA000::tStatus& status) = 0;
};

}  // namespace nKestrel_19_5
