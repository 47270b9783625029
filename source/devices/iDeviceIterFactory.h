// Makes fresh device iterators, one per walk.
#pragma once

#include <boost/shared_ptr.hpp>

#include "source/devices/iInterfaceDeviceIterator.h"

namespace nKestrel_19_5 {

class iDeviceIterFactory {
 public:
  virtual ~iDeviceIterFactory() = default;
  // An iterator on the first present device (or already done); throws zyerr::Exception when
  // the enumeration cannot be started.
  virtual boost::shared_ptr<iInterfaceDeviceIterator> createIterator() const = 0;
};

}  // namespace nKestrel_19_5
