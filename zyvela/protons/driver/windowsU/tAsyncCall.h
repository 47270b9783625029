// The caller-owned record of one asynchronous driver call.
#pragma once

#include <cstdint>

#include "zyvela/os/windows.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

class iInterfaceProxy;
struct tAsyncWorker;

// Set status to a new record and callHandle to 0 before beginAsyncCall; keep the record in place
// until endAsyncCall has returned. The worker thread never touches the record: what it uses is
// its own tAsyncWorker, which begin and end reach through `worker`; status receives the worker's
// record when the call fails to start or when endAsyncCall has seen the worker end.
struct tAsyncCall {
  HANDLE thread = nullptr;
  iInterfaceProxy* proxy = nullptr;
  tStatus status;
  zyvelaAsyncStartRequest request = {};
  uint64_t callHandle = 0;
  tAsyncWorker* worker = nullptr;  // shared with the worker while the call runs
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
