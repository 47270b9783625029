// _beginthreadex and thread objects: waitable, with an exit code.
#include <system_error>
#include <thread>

#include "simwin/machine/faults.h"
#include "simwin/win32/objects.h"

namespace simwin {
namespace detail {
namespace {

struct ThreadObject : Waitable {
  ThreadObject() : Waitable(Kind::thread, true, false) { gThreadObjects.fetch_add(1); }
  // The object exists while its handle is open or the thread runs; the last of the two ends it.
  void release() {
    if (lives.fetch_sub(1) == 1) gThreadObjects.fetch_sub(1);
  }
  std::atomic<int> lives{2};
  DWORD exitCode = STILL_ACTIVE;  // guarded by mutex
};

std::atomic<unsigned> gNextThreadId{0x100};

// Thrown by FreeLibraryAndExitThread to leave the thread's frames (those of the module among
// them) before the module reference goes; caught by the thread's own first frame.
struct ThreadExit {
  HMODULE module;
  DWORD code;
};

thread_local bool tStartedByBeginThreadEx = false;

}  // namespace

// Called by CloseHandle.
void releaseThreadHandle(const std::shared_ptr<Object>& object) {
  static_cast<ThreadObject*>(object.get())->release();
}

bool threadExitCode(const std::shared_ptr<Object>& object, DWORD& code) {
  auto* t = static_cast<ThreadObject*>(object.get());
  std::lock_guard<std::mutex> guard(t->mutex);
  code = t->exitCode;
  return true;
}

}  // namespace detail
}  // namespace simwin

using namespace simwin::detail;

extern "C" {

uintptr_t _beginthreadex(void*, unsigned, unsigned(__stdcall* start)(void*), void* argument, unsigned flags,
                         unsigned* threadId) {
  if (DWORD e = enterCall(Fn::beginthreadex)) {
    setLastErrorValue(e);
    return 0;
  }
  if (start == nullptr || flags != 0) {  // suspended creation is not simulated
    setLastErrorValue(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto thread = std::make_shared<ThreadObject>();
  HANDLE h = insertHandle(thread);
  if (h == nullptr) {
    thread->release();
    thread->release();
    setLastErrorValue(ERROR_NO_SYSTEM_RESOURCES);
    return 0;
  }
  try {
    std::thread([thread, start, argument] {
      tStartedByBeginThreadEx = true;
      unsigned code = 0;
      try {
        code = start(argument);
      } catch (const ThreadExit& exit) {
        code = exit.code;
        if (exit.module != nullptr) FreeLibrary(exit.module);
      }
      {
        std::lock_guard<std::mutex> guard(thread->mutex);
        thread->exitCode = code;
      }
      thread->release();
      thread->set();
    }).detach();
  } catch (const std::system_error&) {
    removeHandle(h, Kind::thread);
    thread->release();
    thread->release();
    setLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (threadId != nullptr) *threadId = gNextThreadId.fetch_add(4);
  return reinterpret_cast<uintptr_t>(h);
}

void WINAPI FreeLibraryAndExitThread(HMODULE module, DWORD code) {
  enterCall(Fn::FreeLibraryAndExitThread);
  if (!tStartedByBeginThreadEx) misuse("FreeLibraryAndExitThread", "only a thread of _beginthreadex can end this way");
  throw ThreadExit{module, code};
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD code) {
  if (DWORD e = enterCall(Fn::GetExitCodeThread)) {
    setLastErrorValue(e);
    return FALSE;
  }
  std::shared_ptr<Object> thread = findHandle(handle, Kind::thread);
  if (!thread) {
    setLastErrorValue(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (code == nullptr) {
    setLastErrorValue(ERROR_INVALID_PARAMETER);  // Windows faults on a NULL pointer
    return FALSE;
  }
  threadExitCode(thread, *code);
  return TRUE;
}

}  // extern "C"
