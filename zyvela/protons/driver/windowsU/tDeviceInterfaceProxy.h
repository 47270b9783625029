// A device interface of the driver opened as a file: I/O control, read, write and the
// asynchronous call.
#pragma once

#include <atomic>
#include <cstdint>

#include "zyvela/os/windows.h"
#include "zyvela/protons/driver/windowsU/iInterfaceProxy.h"
#include "zyvela/protons/driver/windowsU/tAsyncCall.h"
#include "zyvela/protons/enumeration/windows/tDevicePathBuffer.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

class tDeviceInterfaceProxy : public virtual iInterfaceProxy {
 public:
  tDeviceInterfaceProxy() = default;
  ~tDeviceInterfaceProxy() override;
  tDeviceInterfaceProxy(const tDeviceInterfaceProxy&) = delete;
  tDeviceInterfaceProxy& operator=(const tDeviceInterfaceProxy&) = delete;

  virtual bool isOpen() const;
  // The owner's promise that no two threads make requests through this proxy at a time (its lock
  // serialises them; a request made from inside another on the same thread, and the asynchronous
  // call's worker, which has an event of its own, are fine): requests then take the spare event
  // without an atomic operation. Off by default.
  void setRequestsSerialised(bool serialisedByOwner);
  virtual void open(const char* path, tStatus& status);
  virtual void open(const tDevicePathBuffer& path, tStatus& status);

  void close() override;
  uint32_t ioControl(uint32_t code, const void* input, uint32_t inputSize, void* output, uint32_t outputSize,
                     tStatus& status) override;
  uint32_t read(void* buffer, uint32_t size, tStatus& status) override;
  uint32_t write(const void* buffer, uint32_t size, tStatus& status) override;
  uint64_t beginAsyncCall(uint16_t value16, uint32_t value32, uint8_t value8, tAsyncCall* call,
                          tStatus& status) override;
  void endAsyncCall(tAsyncCall* call) override;

 private:
  HANDLE handle = INVALID_HANDLE_VALUE;
  // The event a request waits on when the driver leaves it pending, made at the first request
  // and kept between requests. A request takes it for its length by setting spareTaken (one
  // atomic exchange; giving it back is a plain store), and only the request that holds it
  // touches spareEvent; a request that finds it taken (another thread's request is under way)
  // makes an event of its own for the time being.
  HANDLE spareEvent = nullptr;
  std::atomic<bool> spareTaken{false};
  bool serialised = false;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
