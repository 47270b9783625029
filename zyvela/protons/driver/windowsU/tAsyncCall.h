// The caller-owned record of one asynchronous driver call.
#pragma once

#include <cstdint>

#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"
#include "zyvela/os/windows.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

class iInterfaceProxy;

// Set status to a new record and callHandle to 0 before beginAsyncCall; keep the record in place
// until endAsyncCall has returned (the worker and the driver use it while the call runs).
struct tAsyncCall {
  HANDLE thread = nullptr;
  iInterfaceProxy* proxy = nullptr;
  tStatus status;
  zyvelaAsyncStartRequest request = {};
  uint64_t callHandle = 0;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
