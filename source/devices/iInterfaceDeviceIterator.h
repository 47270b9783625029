// A device iterator that can also open the driver interface of the current device.
#pragma once

#include <boost/shared_ptr.hpp>

#include "source/devices/iDeviceIterator.h"
#include "zyvela/protons/driver/windowsU/iInterfaceProxy.h"

namespace nKestrel_19_5 {

class iInterfaceDeviceIterator : public virtual iDeviceIterator {
 public:
  // Opens a new proxy on the current device and hands it out; throws zyerr::Exception on
  // failure, leaving `proxy` as it was.
  virtual void openInterface(boost::shared_ptr<nZYVELA000::iInterfaceProxy>& proxy) = 0;
};

}  // namespace nKestrel_19_5
