#include "source/user/processState.h"

#include <atomic>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "codegen/kestrelInterfaceDescription.h"
#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "source/devices/cDeviceIterFactory.h"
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
  boost::shared_ptr<cSessionManager> manager;
  std::atomic<cSessionManager*> published{nullptr};
  // A lock that cannot be initialised raises -52000 out of the library's static construction.
  tCriticalSection lock{statusOf(tStatusScope())};
};

tProcessState processState;

}  // namespace

cSessionManager* publishedSessionManager() noexcept {
  return processState.published.load(std::memory_order_acquire);
}

uint32_t openSessionWithManager() {
  tCriticalSectionGuard guard(processState.lock);
  if (!processState.manager) {
    // Both are made before anything is stored, so a failure leaves no manager behind.
    const boost::shared_ptr<iDeviceIterFactory> factory =
        boost::make_shared<cDeviceIterFactory<tInterfaceProxy_KestrelInterface>>(kKestrelInterfaceDescription.interfaceClass);
    const boost::shared_ptr<cSessionManager> manager = boost::make_shared<cSessionManager>(factory);
    processState.manager = manager;
    processState.published.store(manager.get(), std::memory_order_release);
  }
  return processState.manager->openSession();
}

}  // namespace nKestrel_19_5
