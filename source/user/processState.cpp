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
  std::atomic<cSessionManager*> published{nullptr};
  // A lock that cannot be initialised raises -52000 out of the library's static construction.
  tCriticalSection lock{statusOf(tStatusScope())};
};

// Built in place at load; torn down only by endProcessState, never by the runtime's own list of
// static destructors, so that a terminating process can leave it alone.
alignas(tProcessState) unsigned char processStateStorage[sizeof(tProcessState)];
tProcessState* liveProcessState = nullptr;

tProcessState& processState() noexcept { return *liveProcessState; }

// The holds of the exported calls inside the library (low bits), and the bit that closes it for
// good when teardown begins. Constant-initialised and trivially destroyed: it outlives the state.
constexpr uint32_t kTornDown = 0x80000000u;
std::atomic<uint32_t> holds{0};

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

#if defined(_WIN32)
// On Windows a hold counts nothing, which spares every call two atomic read-modify-writes.
// Teardown runs only from FreeLibrary (DllMain skips it when the process is terminating), and the
// unload takes the library's code with it: a call that overlaps it cannot be kept safe by a count,
// and none can come after it. The count serves Linux, where a process's exit runs the teardown
// while its other threads still run the library's code.
tStateHold::tStateHold() noexcept : admitted_((holds.load(std::memory_order_acquire) & kTornDown) == 0) {}

tStateHold::~tStateHold() = default;
#else
tStateHold::tStateHold() noexcept : admitted_((holds.fetch_add(1, std::memory_order_acquire) & kTornDown) == 0) {
  if (!admitted_) holds.fetch_sub(1, std::memory_order_release);
}

tStateHold::~tStateHold() {
  if (admitted_) holds.fetch_sub(1, std::memory_order_release);
}
#endif

cSessionManager* tStateHold::manager() const noexcept {
  return admitted_ ? processState().published.load(std::memory_order_acquire) : nullptr;
}

uint32_t openSessionWithManager() {
  tProcessState& state = processState();
  tCriticalSectionGuard guard(state.lock);
  if (!state.manager) {
    // Both are made before anything is stored, so a failure leaves no manager behind.
    const boost::shared_ptr<iDeviceIterFactory> factory =
        boost::make_shared<cDeviceIterFactory<tInterfaceProxy_KestrelInterface>>(kKestrelInterfaceDescription.interfaceClass);
    const boost::shared_ptr<cSessionManager> manager = boost::make_shared<cSessionManager>(factory);
    state.manager = manager;
    state.published.store(manager.get(), std::memory_order_release);
  }
  return state.manager->openSession();
}

void endProcessState() noexcept {
  // Closing first: a call that comes after this is turned away, one already in keeps the state.
  const uint32_t inside = holds.fetch_or(kTornDown, std::memory_order_acq_rel) & ~kTornDown;
  tProcessState* const state = liveProcessState;
  if (state == nullptr || inside != 0) return;
  liveProcessState = nullptr;
  state->~tProcessState();
}

}  // namespace nKestrel_19_5
