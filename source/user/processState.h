// The process-wide state of the library: the one session manager and the lock that creates it.
#pragma once

#include <cstdint>

#include "source/user/cSessionManager.h"

namespace nKestrel_19_5 {

// The manager once the first session has created it, else null. Read without the process-wide
// lock: the manager is published once and stays until the library is unloaded.
cSessionManager* publishedSessionManager() noexcept;

// Under the process-wide lock: creates the iterator factory and the manager when there is none
// yet, then opens a session of it. Raises on failure; a manager once stored stays.
uint32_t openSessionWithManager();

// Destroys the process-wide state as unloading the library does: the lock is deleted first, then
// the manager is released, closing every session still open. Runs once; no call may overlap or
// follow it. Not called when a Windows process is terminating: its other threads are gone, a
// lock one of them held stays held, and the system closes every handle itself.
void endProcessState() noexcept;

}  // namespace nKestrel_19_5
