// A child made by fork is a new process of the machine, as a child process on Windows is: it
// has none of its parent's handles, and it chooses its machine anew at its first call (its own
// connection to the shared machine, or a machine of its own built as any process's is). Only
// the forking thread goes on in the child, so nothing the parent's other threads may hold at the
// fork (a lock, a half-sent message, a wait for the server) is touched again: each such part of
// simwin is replaced by a new one and the parent's is kept, unused, for the child's life.
#include <pthread.h>

#include <vector>

namespace simwin {
namespace detail {

void forgetFaultsAfterFork(std::vector<void*>& kept);
void forgetHandlesAfterFork(std::vector<void*>& kept);
void forgetPendingAfterFork(std::vector<void*>& kept);
void forgetMachineAfterFork(std::vector<void*>& kept);
void forgetDebugOutputAfterFork(std::vector<void*>& kept);
void forgetRegistryLockAfterFork(std::vector<void*>& kept);
void noteForkForCriticalSections();
void lockHandlesForFork();
void unlockHandlesAfterFork();
namespace remote {
void forgetAfterFork(std::vector<void*>& kept);
}

namespace {

// What inChild replaces must exist before a fork can come: were another thread making one at its
// first use when the process forks, the child would wait for ever, inside fork, for a thread it
// does not have. The handle table is made by beforeFork in the parent; the others at load
// (machine.cpp, model.cpp, faults.cpp, remote.cpp).

// What the child keeps of its parent: reachable, so that it is not taken for a leak.
std::vector<void*>* gKept = nullptr;

// The handle table is read in the child (its size), so no thread may be changing it meanwhile.
void beforeFork() { lockHandlesForFork(); }
void inParent() { unlockHandlesAfterFork(); }

void inChild() {
  if (gKept == nullptr) gKept = new std::vector<void*>;
  std::vector<void*>& kept = *gKept;
  noteForkForCriticalSections();
  remote::forgetAfterFork(kept);
  forgetHandlesAfterFork(kept);
  forgetPendingAfterFork(kept);
  forgetMachineAfterFork(kept);
  forgetDebugOutputAfterFork(kept);
  forgetRegistryLockAfterFork(kept);
  forgetFaultsAfterFork(kept);
}

struct RegisterAtLoad {
  RegisterAtLoad() { pthread_atfork(beforeFork, inParent, inChild); }
} registerAtLoad;

}  // namespace
}  // namespace detail
}  // namespace simwin
