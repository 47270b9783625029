// The process: its pseudo handle, the processors it may run on, the performance counter, and
// references on its modules (the shared objects loaded, and the program).
#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "simwin/machine/faults.h"
#include "simwin/win32/objects.h"

using namespace simwin::detail;

namespace {

constexpr LONGLONG kCounterFrequency = 10000000;  // 100 ns ticks

// The program's own image: the first object the dynamic linker lists.
int findProgram(dl_phdr_info* info, size_t, void* base) {
  *static_cast<ElfW(Addr)*>(base) = info->dlpi_addr;
  return 1;
}

bool inProgram(const Dl_info& found) {
  ElfW(Addr) bias = 0;
  dl_iterate_phdr(&findProgram, &bias);
  const auto* header = static_cast<const ElfW(Ehdr)*>(found.dli_fbase);
  // A position-independent program's image starts at its load bias, a fixed one's at its base.
  return reinterpret_cast<ElfW(Addr)>(found.dli_fbase) == bias ||
         (bias == 0 && header != nullptr && header->e_type == ET_EXEC);
}

}  // namespace

extern "C" {

HANDLE WINAPI GetCurrentProcess(void) {
  enterCall(Fn::GetCurrentProcess);
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

BOOL WINAPI GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
  if (DWORD e = enterCall(Fn::GetProcessAffinityMask)) {
    setLastErrorValue(e);
    return FALSE;
  }
  if (process != reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)) || processMask == nullptr ||
      systemMask == nullptr) {
    setLastErrorValue(process == reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)) ? ERROR_INVALID_PARAMETER
                                                                                     : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    setLastErrorValue(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD_PTR mine = 0;
  for (unsigned cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mine |= DWORD_PTR(1) << cpu;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  *processMask = mine;
  *systemMask = online >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << (online > 0 ? online : 1)) - 1;
  return TRUE;
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  if (DWORD e = enterCall(Fn::GetModuleHandleExA)) {
    setLastErrorValue(e);
    return FALSE;
  }
  if (module == nullptr || (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    if (module != nullptr) *module = nullptr;
    setLastErrorValue(module == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *module = nullptr;
  Dl_info found;
  if (dladdr(name, &found) == 0 || found.dli_fname == nullptr) {
    setLastErrorValue(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // A new reference on the object that is loaded already (the program's own is never dropped).
  void* handle = inProgram(found) ? dlopen(nullptr, RTLD_NOW) : dlopen(found.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    setLastErrorValue(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(handle);
  *module = static_cast<HMODULE>(handle);
  return TRUE;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (DWORD e = enterCall(Fn::FreeLibrary)) {
    setLastErrorValue(e);
    return FALSE;
  }
  if (module == nullptr || dlclose(module) != 0) {
    setLastErrorValue(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* counter) {
  enterCall(Fn::QueryPerformanceCounter);
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  counter->QuadPart = static_cast<LONGLONG>(t.tv_sec) * kCounterFrequency + t.tv_nsec / 100;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  enterCall(Fn::QueryPerformanceFrequency);
  frequency->QuadPart = kCounterFrequency;
  return TRUE;
}

}  // extern "C"
