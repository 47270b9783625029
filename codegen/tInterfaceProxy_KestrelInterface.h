// The kestrel driver interface spoken over a device interface proxy.
#pragma once

#include <cstdint>

#include "codegen/iInterfaceProxy_KestrelInterface.h"
#include "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

// Joins the transport, inherited from tDeviceInterfaceProxy, with the abstract kestrel calls. The
// method bodies cast *this to nZYVELA000::iInterfaceProxy to send, so that conversion has to stay
// unambiguous when the bases change.
class tInterfaceProxy_KestrelInterface : public nZYVELA000::tDeviceInterfaceProxy,
                                         public iInterfaceProxy_KestrelInterface {
 public:
  tInterfaceProxy_KestrelInterface() = default;

  // size must not be null: it holds the capacity on entry and the driver's size after an answer.
  void getAttribute(uint32_t attribute, void* value, uint32_t* size, nZYVELA000::tStatus& status) override;
  void setAttribute(uint32_t attribute, const void* value, uint32_t size, nZYVELA000::tStatus& status) override;
  void loadFirmwareImage(uint32_t value1, uint32_t value2, const void* image, uint32_t size,
                         nZYVELA000::tStatus& status) override;
  void applyFirmware(uint32_t value, nZYVELA000::tStatus& status) override;
};

}  // namespace nKestrel_19_5
