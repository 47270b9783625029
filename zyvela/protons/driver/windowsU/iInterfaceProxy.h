// The platform layer's connection to one device interface of the driver, as its users see it.
#pragma once

#include <cstdint>

#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

struct tAsyncCall;

class iInterfaceProxy {
 public:
  virtual ~iInterfaceProxy() = default;

  virtual void close() = 0;
  // One synchronous I/O control request; returns the bytes the driver put into output.
  virtual uint32_t ioControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                             uint32_t outputSize, tStatus& status) = 0;
  virtual uint32_t read(void* buffer, uint32_t size, tStatus& status) = 0;
  virtual uint32_t write(const void* buffer, uint32_t size, tStatus& status) = 0;
  // Starts a driver call that runs on a worker thread; returns its non-zero handle, or 0.
  virtual uint64_t beginAsyncCall(uint16_t value16, uint32_t value32, uint8_t value8, tAsyncCall* call,
                                  tStatus& status) = 0;
  virtual void endAsyncCall(tAsyncCall* call) = 0;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
