#include "zyvela/quarks/synchronization/tCriticalSection.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {
// Every request holds the lock for a short while; a thread that finds it taken spins this long
// before it sleeps, so a hand-over under contention rarely goes through the kernel.
constexpr DWORD kSpinCount = 4000;
}  // namespace

tCriticalSection::tCriticalSection(tStatus& status) : criticalSection(), initialised(false) {
  if (status.getCode() < 0) return;
  // InitializeCriticalSectionEx reports a shortage of memory by its result, where the older call
  // raises a structured exception that MinGW's compiler cannot catch.
  if (!InitializeCriticalSectionEx(&criticalSection, kSpinCount, 0)) {
    setStatus(status, -52000, kComponent, __FILE__, __LINE__);
    return;
  }
  initialised = true;
}

tCriticalSection::~tCriticalSection() {
  if (!initialised) return;
  DeleteCriticalSection(&criticalSection);
  initialised = false;
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
