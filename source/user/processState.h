// The process-wide state of the library: the one session manager and the lock that creates it.
#pragma once

#include <cstdint>

#include "source/user/cSessionManager.h"

namespace nKestrel_19_5 {

// An exported call's hold on the process-wide state, for as long as the call runs: while any
// hold exists the state is not torn down, and once teardown has begun no hold is admitted. So a
// thread still calling in while the process exits (Linux runs the library's teardown then) never
// meets a state half destroyed. On Windows, where teardown comes only with FreeLibrary and the
// library's code goes with it, a hold only checks that teardown has not begun.
class tStateHold {
 public:
  tStateHold() noexcept;
  ~tStateHold();
  tStateHold(const tStateHold&) = delete;
  tStateHold& operator=(const tStateHold&) = delete;

  bool admitted() const noexcept { return admitted_; }
  // The manager once the first session has created it, else null (also when not admitted). Read
  // without the process-wide lock: the manager is published once and stays until teardown.
  cSessionManager* manager() const noexcept;

 private:
  bool admitted_;
};

// Under the process-wide lock: creates the iterator factory and the manager when there is none
// yet, then opens a session of it. Raises on failure; a manager once stored stays. Call it
// under an admitted tStateHold.
uint32_t openSessionWithManager();

// Destroys the process-wide state as unloading the library does: the lock is deleted first, then
// the manager is released, closing every session still open. Runs once. From then on no call is
// admitted; if calls are still inside (a process exiting with threads in the library, or an
// unload that overlaps calls), the state is left as it is for them instead, and the system
// reclaims it with the process. Not called when a Windows process is terminating: its other
// threads are gone, a lock one of them held stays held, and the system closes every handle itself.
void endProcessState() noexcept;

}  // namespace nKestrel_19_5
