// kestrel.dll's entry point: the library's teardown runs when the DLL is unloaded by
// FreeLibrary, and is skipped when the process is terminating.
#include "source/user/processState.h"
#include "zyvela/os/windows.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // A non-null reserved argument on detach means the process is ending: its other threads are
  // already gone, and a lock one of them held would stay held for ever, so tearing down could
  // hang the exit. The system closes every handle of the process itself.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) nKestrel_19_5::endProcessState();
  return TRUE;
}
