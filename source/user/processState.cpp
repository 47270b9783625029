#include "source/user/processState.h"

#include <atomic>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#endif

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

void registerForkHandlers();

struct tProcessStateAtLoad {
  tProcessStateAtLoad() {
    liveProcessState = new (processStateStorage) tProcessState;
    registerForkHandlers();
  }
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

#if !defined(_WIN32)
// fork in a process whose other threads use the library (Linux; Windows has no fork). The new
// process has only the forking thread: a lock that another thread held, or waited for, at the
// fork would wait for ever there, and its first call with it. So the forking thread takes both
// locks first, as a call would (the process-wide one, then the manager's), and lets them go in
// both processes afterwards; the new one forgets the waiters and the holds of the threads it does
// not have. A thread that forks from inside a call of its own (a hook of the library's system
// calls) holds the manager's lock already and does not wait for the process-wide one, which would
// reverse their order; its calls in the new process go on as they would have.
struct tForkHandlers {
  static thread_local bool forkerInside;  // the forking thread was inside a call of the library

  static void before() KESTREL_NO_THREAD_SAFETY_ANALYSIS {
    tProcessState* const state = liveProcessState;
    if (state == nullptr) return;
    cSessionManager* const early = tStateHold::published_.load(std::memory_order_acquire);
    forkerInside = state->lock.heldByCaller() || (early != nullptr && early->heldByCaller());
    if (!forkerInside || state->lock.heldByCaller()) state->lock.enter();
    // Published only under the process-wide lock, which this thread now holds (or a call of its
    // own holds: then the manager exists already).
    cSessionManager* const manager = tStateHold::published_.load(std::memory_order_acquire);
    if (manager != nullptr) manager->holdAcrossFork();
  }

  static void after(bool inNewProcess) KESTREL_NO_THREAD_SAFETY_ANALYSIS {
    tProcessState* const state = liveProcessState;
    if (state == nullptr) return;
    cSessionManager* const manager = tStateHold::published_.load(std::memory_order_acquire);
    if (manager != nullptr) manager->releaseAfterFork(inNewProcess);
    const bool heldProcessLock = !forkerInside || state->lock.heldByCaller();
    if (inNewProcess) {
      if (heldProcessLock) state->lock.forgetOtherThreads();
      // The holds of the threads left behind; a forking thread inside a call keeps its own (and
      // those of the others: the state is then not torn down in the new process, only reclaimed).
      if (!forkerInside) tStateHold::holds_.fetch_and(tStateHold::kTornDown);
    }
    if (heldProcessLock) state->lock.leave();
  }
  static void inParent() { after(false); }
  static void inChild() { after(true); }
};

thread_local bool tForkHandlers::forkerInside = false;

namespace {

// Dropped again when the library is unloaded (glibc keeps them per shared object).
void registerForkHandlers() {
  pthread_atfork(&tForkHandlers::before, &tForkHandlers::inParent, &tForkHandlers::inChild);
}

}  // namespace
#else
namespace {
void registerForkHandlers() {}
}  // namespace
#endif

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
