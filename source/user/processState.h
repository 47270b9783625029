// The process-wide state of the library: the one session manager and the lock that creates it.
#pragma once

#include <atomic>
#include <cstdint>

#include "source/user/cSessionManager.h"

namespace nKestrel_19_5 {

// An exported call's hold on the process-wide state, for as long as the call runs: while any
// hold exists the state is not torn down, and once teardown has begun no hold is admitted. So a
// thread still calling in while the process exits (Linux runs the library's teardown then) never
// meets a state half destroyed. On Windows, where teardown comes only with FreeLibrary and the
// library's code goes with it, a hold only checks that teardown has not begun.
// Defined in line: every exported call makes one.
class tStateHold {
 public:
  tStateHold() noexcept;
  ~tStateHold();
  tStateHold(const tStateHold&) = delete;
  tStateHold& operator=(const tStateHold&) = delete;

  bool admitted() const noexcept { return admitted_; }
  // The manager once the first session has created it, else null (also when not admitted). Read
  // without the process-wide lock: the manager is published once and stays until teardown.
  cSessionManager* manager() const noexcept {
    return admitted_ ? published_.load(std::memory_order_acquire) : nullptr;
  }

 private:
  friend uint32_t openSessionWithManager();
  friend void endProcessState() noexcept;
  friend struct tForkHandlers;

  // The holds of the exported calls inside the library (low bits), and the bit that closes it for
  // good when teardown begins. Both atomics are constant-initialised and outlive the state.
  static constexpr uint32_t kTornDown = 0x80000000u;
  static std::atomic<uint32_t> holds_;
  static std::atomic<cSessionManager*> published_;

  bool admitted_;
};

#if defined(_WIN32)
// On Windows a hold counts nothing, which spares every call two atomic read-modify-writes.
// Teardown runs only from FreeLibrary (DllMain skips it when the process is terminating), and the
// unload takes the library's code with it: a call that overlaps it cannot be kept safe by a count,
// and none can come after it. The count serves Linux, where a process's exit runs the teardown
// while its other threads still run the library's code.
inline tStateHold::tStateHold() noexcept : admitted_((holds_.load(std::memory_order_acquire) & kTornDown) == 0) {}
inline tStateHold::~tStateHold() = default;
#else
inline tStateHold::tStateHold() noexcept
    : admitted_((holds_.fetch_add(1, std::memory_order_acquire) & kTornDown) == 0) {
  if (!admitted_) holds_.fetch_sub(1, std::memory_order_release);
}
inline tStateHold::~tStateHold() {
  if (admitted_) holds_.fetch_sub(1, std::memory_order_release);
}
#endif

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
