// Device iterator over the platform enumeration cursor; T is the driver-interface proxy it opens.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "source/devices/iInterfaceDeviceIterator.h"
#include "zyvela/os/windows.h"
#include "zyvela/protons/enumeration/windows/tDeviceInterfaceIterator.h"
#include "zyvela/protons/enumeration/windows/tDevicePathBuffer.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

template <typename T>
class cVelaDeviceIterPassthrough : public iInterfaceDeviceIterator {
 public:
  // Throws zyerr::Exception when the device set cannot be created or its first step fails.
  explicit cVelaDeviceIterPassthrough(const GUID& interfaceClass)
      : cVelaDeviceIterPassthrough(interfaceClass, nZYVELA000::tStatus()) {}

  void getBusProperty(const char* name, void* buffer, uint64_t bufferSize, uint64_t* requiredSize,
                      nZYVELA000::tStatus& status) override {
    cursor.getProperty("BusProperties", name, buffer, bufferSize, requiredSize, status);
  }

  void getDeviceProperty(const char* name, void* buffer, uint64_t bufferSize, uint64_t* requiredSize,
                         nZYVELA000::tStatus& status) override {
    cursor.getProperty("DeviceProperties", name, buffer, bufferSize, requiredSize, status);
  }

  // Throws zyerr::Exception when the step fails for another reason than the end of the list;
  // the iterator is done then.
  iDeviceIterator& next() override {
    cursor.next();
    if (const uint32_t error = cursor.stepError()) {
      nZYVELA000::tStatusScope status;
      nZYVELA000::setStatusFromWin32Error(error, status, __FILE__, __LINE__);
    }  // raised here
    return *this;
  }

  bool isDone() const override { return !cursor.isValid(); }

  void openInterface(boost::shared_ptr<nZYVELA000::iInterfaceProxy>& proxy) override {
    boost::shared_ptr<T> opened = boost::make_shared<T>();
    {
      nZYVELA000::tStatusScope status;
      nZYVELA000::tDevicePathBuffer path;
      cursor.getDevicePath(path, status);
      opened->open(path, status);
    }  // a failure throws here; `opened` is released and closes what it opened
    proxy = opened;
  }

 private:
  cVelaDeviceIterPassthrough(const GUID& interfaceClass, nZYVELA000::tStatus&& status)
      : cursor(interfaceClass, status) {
    nZYVELA000::throwIfFailed(status);  // the cursor is destroyed on the way out
  }

  nZYVELA000::tDeviceInterfaceIterator cursor;
};

}  // namespace nKestrel_19_5
