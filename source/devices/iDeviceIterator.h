// A walk over the present devices of one interface class, one device interface per position.
#pragma once

#include <cstdint>

#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

class iDeviceIterator {
 public:
  virtual ~iDeviceIterator() = default;

  // Property `name` of the current device from its "BusProperties" store.
  virtual void getBusProperty(const char* name, void* buffer, uint64_t bufferSize, uint64_t* requiredSize,
                              nZYVELA000::tStatus& status) = 0;
  // Property `name` of the current device from its "DeviceProperties" store.
  virtual void getDeviceProperty(const char* name, void* buffer, uint64_t bufferSize, uint64_t* requiredSize,
                                 nZYVELA000::tStatus& status) = 0;
  virtual iDeviceIterator& next() = 0;
  // No current device: the walk is over.
  virtual bool isDone() const = 0;
};

}  // namespace nKestrel_19_5
