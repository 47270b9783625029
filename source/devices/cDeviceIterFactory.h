// The device-iterator factory for one interface class; T is the driver-interface proxy type.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "source/devices/cVelaDeviceIterPassthrough.h"
#include "source/devices/iDeviceIterFactory.h"
#include "zyvela/os/windows.h"

namespace nKestrel_19_5 {

// Keeps one interface class and builds a separate cVelaDeviceIterPassthrough<T> for it on each
// createIterator call, so walks never share a position. Callers see only the iterator interface; T
// is fixed at compile time.
template <typename T>
class cDeviceIterFactory : public iDeviceIterFactory {
 public:
  explicit cDeviceIterFactory(const GUID& interfaceClass) : interfaceClass(interfaceClass) {}

  boost::shared_ptr<iInterfaceDeviceIterator> createIterator() const override {
    const GUID copy = interfaceClass;
    return boost::make_shared<cVelaDeviceIterPassthrough<T>>(copy);
  }

 private:
  const GUID interfaceClass;
};

// A forward declaration is enough here, because cDeviceIterFactory.cpp includes the proxy's header
// and instantiates both templates.
class tInterfaceProxy_KestrelInterface;
extern template class cDeviceIterFactory<tInterfaceProxy_KestrelInterface>;
extern template class cVelaDeviceIterPassthrough<tInterfaceProxy_KestrelInterface>;

}  // namespace nKestrel_19_5
