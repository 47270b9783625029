#include "source/user/processState.h"

#include <atomic>
#include <new>
#include <utility>
#include <vector>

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
  // The first session handle of the next manager: after a fork, where the parent's left off, so
  // that a parent's handle (a binding's session object finalised in the new process) never
  // closes or uses a session of the new process.
  uint32_t firstHandle KESTREL_GUARDED_BY(lock) = 1;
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
// process has only the forking thread, and none of its parent's handles (simwin makes it a new
// process of the machine): the parent's sessions are of no use there. So the forking thread does
// not wait for the manager's lock, which another thread's request holds for as long as the device
// takes (seconds, or for ever for a device that never answers); the new process leaves the
// parent's manager as it was, unused and never destroyed (a thread it does not have may have been
// changing it), and makes a manager of its own at its first session, as a process that has just
// loaded the library. Only the process-wide lock is taken, held while a manager is made. A thread
// that forks from inside a call of its own (a hook of the library's system calls) holds the
// manager's lock itself and goes on with the parent's manager in the new process, its call
// ending there as it would have.
struct tForkHandlers {
  static thread_local bool forkerInside;  // the forking thread was inside a manager's operation

  static void before() KESTREL_NO_THREAD_SAFETY_ANALYSIS {
    tProcessState* const state = liveProcessState;
    if (state == nullptr) return;
    state->lock.enter();
    cSessionManager* const manager = tStateHold::published_.load(std::memory_order_acquire);
    forkerInside = manager != nullptr && manager->heldByCaller();
    if (forkerInside) manager->holdAcrossFork();
  }

  static void after(bool inNewProcess) KESTREL_NO_THREAD_SAFETY_ANALYSIS {
    tProcessState* const state = liveProcessState;
    if (state == nullptr) return;
    cSessionManager* const manager = tStateHold::published_.load(std::memory_order_acquire);
    if (forkerInside) {
      manager->releaseAfterFork(inNewProcess);
    } else if (inNewProcess && manager != nullptr) {
      leaveParentsManager(*state);
    }
    if (inNewProcess) {
      state->lock.forgetOtherThreads();
      // The holds of the threads left behind; a forking thread inside a call keeps its own (and
      // those of the others: the state is then not torn down in the new process, only reclaimed).
      if (!forkerInside) tStateHold::holds_.fetch_and(tStateHold::kTornDown);
    }
    state->lock.leave();
  }
  static void inParent() { after(false); }
  static void inChild() { after(true); }

  // The new process's part: the parent's manager is kept reachable, so that it is not taken for a
  // leak, and its lock no longer counts as one of this process's.
  static void leaveParentsManager(tProcessState& state) KESTREL_NO_THREAD_SAFETY_ANALYSIS {
    static std::vector<boost::shared_ptr<cSessionManager>>* leftByFork = nullptr;
    if (leftByFork == nullptr) leftByFork = new std::vector<boost::shared_ptr<cSessionManager>>;
    state.firstHandle = state.manager->abandonAfterFork();
    leftByFork->push_back(std::move(state.manager));
    state.manager.reset();
    tStateHold::published_.store(nullptr, std::memory_order_release);
  }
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
  cSessionManager* manager = nullptr;
  {
    tCriticalSectionGuard guard(state.lock);
    if (!state.manager) {
      // Both are made before anything is stored, so a failure leaves no manager behind.
      const boost::shared_ptr<iDeviceIterFactory> factory =
          boost::make_shared<cDeviceIterFactory<tInterfaceProxy_KestrelInterface>>(kKestrelInterfaceDescription.interfaceClass);
      const boost::shared_ptr<cSessionManager> made = boost::make_shared<cSessionManager>(factory, state.firstHandle);
      state.manager = made;
      tStateHold::published_.store(made.get(), std::memory_order_release);
    }
    manager = state.manager.get();
  }
  // Opened after the process-wide lock is let go: a session opened from inside a request holds
  // the manager's lock and then asks for the process-wide one, so holding the process-wide one
  // while waiting for the manager's would make the two threads wait for each other. The manager
  // stays until teardown, which this call's hold keeps away.
  return manager->openSession();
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
