#include "source/user/processState.h"

#include <atomic>
#include <new>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "codegen/kestrelInterfaceDescription.h"
#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "source/devices/cDeviceIterFactory.h"
#include "zyvela/quarks/threadSafety.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

namespace {

using nZYVELA000::statusOf;
using nZYVELA000::tCriticalSection;
using nZYVELA000::tCriticalSectionGuard;
using nZYVELA000::tStatusScope;

// Members are built in this order at load and destroyed in the reverse order at unload: the
// lock is deleted first, then the manager is released, closing every session still open.
struct tProcessState {
  boost::shared_ptr<cSessionManager> manager KESTREL_GUARDED_BY(lock);
  // A lock that cannot be initialised raises -52000 out of the library's static construction.
  tCriticalSection lock{statusOf(tStatusScope())};
};

// Built in place at load; torn down only by endProcessState, never by the runtime's own list of
// static destructors, so that a terminating process can leave it alone.
alignas(tProcessState) unsigned char processStateStorage[sizeof(tProcessState)];
tProcessState* liveProcessState = nullptr;

tProcessState& processState() noexcept { return *liveProcessState; }

struct tProcessStateAtLoad {
  tProcessStateAtLoad() { liveProcessState = new (processStateStorage) tProcessState; }
#if !defined(_WIN32)
  // dlclose and process exit alike; on Windows DllMain decides.
  ~tProcessStateAtLoad() { endProcessState(); }
#endif
};

// A lock that cannot be initialised ends the load here (-52000), as intended.
tProcessStateAtLoad processStateAtLoad;  // NOLINT(cert-err58-cpp)

}  // namespace

std::atomic<uint32_t> tStateHold::holds_{0};
std::atomic<cSessionManager*> tStateHold::published_{nullptr};

uint32_t openSessionWithManager() {
  tProcessState& state = processState();
  tCriticalSectionGuard guard(state.lock);
  if (!state.manager) {
    // Both are made before anything is stored, so a failure leaves no manager behind.
    const boost::shared_ptr<iDeviceIterFactory> factory =
        boost::make_shared<cDeviceIterFactory<tInterfaceProxy_KestrelInterface>>(kKestrelInterfaceDescription.interfaceClass);
    const boost::shared_ptr<cSessionManager> manager = boost::make_shared<cSessionManager>(factory);
    state.manager = manager;
    tStateHold::published_.store(manager.get(), std::memory_order_release);
  }
  return state.manager->openSession();
}

void endProcessState() noexcept {
  // Closing first: a call that comes after this is turned away, one already in keeps the state.
  const uint32_t inside =
      tStateHold::holds_.fetch_or(tStateHold::kTornDown, std::memory_order_acq_rel) & ~tStateHold::kTornDown;
  tProcessState* const state = liveProcessState;
  if (state == nullptr || inside != 0) return;
  liveProcessState = nullptr;
  tStateHold::published_.store(nullptr, std::memory_order_release);
  state->~tProcessState();
}

}  // namespace nKestrel_19_5
