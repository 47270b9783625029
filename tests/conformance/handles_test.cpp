// Handles and critical sections: a handle's two low bits, and what a critical section keeps in
// its DebugInfo. Only the calls of zyvela/os/windows.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zyvela/os/windows.h"

#ifndef CRITICAL_SECTION_NO_DEBUG_INFO
#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000UL
#endif

namespace {

HANDLE tagged(HANDLE h, uintptr_t bits) { return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(h) | bits); }

// The two low bits of a handle value are tag bits: every call ignores them.
TEST(Handles, TheTwoLowBitsNameTheSameObject) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(event) & 3, 0u);
  EXPECT_TRUE(SetEvent(tagged(event, 1)));
  EXPECT_EQ(WaitForSingleObject(tagged(event, 3), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(ResetEvent(tagged(event, 2)));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(CloseHandle(tagged(event, 3)));
  EXPECT_FALSE(CloseHandle(event)) << "the tagged value closed the handle";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}


unsigned __stdcall returnSeven(void*) { return 7; }

// Every call that takes a kernel handle ignores the tag bits: a thread's handle, tagged, is waited
// on, asked for its exit code and closed, after which the plain value names nothing.
TEST(Handles, EveryCallOnAThreadIgnoresTheTagBits) {
  for (uintptr_t bits : {1u, 2u, 3u}) {
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, returnSeven, nullptr, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(tagged(thread, bits), 10000), static_cast<DWORD>(WAIT_OBJECT_0)) << bits;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(tagged(thread, bits), &code)) << bits;
    EXPECT_EQ(code, 7u) << bits;
    EXPECT_TRUE(CloseHandle(tagged(thread, bits))) << bits;
    EXPECT_FALSE(GetExitCodeThread(thread, &code)) << bits;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << bits;
  }
}

const GUID kKestrel = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};

// A device information set is no kernel handle (on Windows, the address of the set): a tagged
// value names no set, and the set itself is left as it was.
TEST(Handles, ADeviceInformationSetHasNoTagBits) {
  HDEVINFO set = SetupDiGetClassDevsA(&kKestrel, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  for (uintptr_t bits : {1u, 2u, 3u}) {
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(tagged(set, bits), nullptr, &kKestrel, 0, &data)) << bits;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << bits;
    SetLastError(0);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(tagged(set, bits))) << bits;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << bits;
  }
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  SetLastError(0);
  const BOOL any = SetupDiEnumDeviceInterfaces(set, nullptr, &kKestrel, 0, &data);
  EXPECT_TRUE(any || GetLastError() == ERROR_NO_MORE_ITEMS) << "the set itself still answers";
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

unsigned __stdcall tryFromAnotherThread(void* section) {
  auto* cs = static_cast<CRITICAL_SECTION*>(section);
  if (!TryEnterCriticalSection(cs)) return 0;
  LeaveCriticalSection(cs);
  return 1;
}

// True when another thread can enter the section right now.
bool anotherThreadEnters(CRITICAL_SECTION& cs) {
  HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, tryFromAnotherThread, &cs, 0, nullptr));
  if (t == nullptr) return false;
  WaitForSingleObject(t, INFINITE);
  DWORD code = 2;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  return code == 1;
}

const void* const kNoDebugInfo = reinterpret_cast<const void*>(static_cast<intptr_t>(-1));

// Since Windows 8 a critical section has no debug information unless asked for: DebugInfo is
// (void*)-1, always so with CRITICAL_SECTION_NO_DEBUG_INFO, and the section's state lives in the
// section itself, so one whose DebugInfo a program cleared still works.
TEST(CriticalSections, DebugInfoHoldsNothingTheSectionNeeds) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionEx(&cs, 0, CRITICAL_SECTION_NO_DEBUG_INFO));
  EXPECT_EQ(static_cast<const void*>(cs.DebugInfo), kNoDebugInfo);
  DeleteCriticalSection(&cs);

  ASSERT_TRUE(InitializeCriticalSectionEx(&cs, 0, 0));
  if (static_cast<const void*>(cs.DebugInfo) == kNoDebugInfo) {
    std::printf("[ conform  ] InitializeCriticalSectionEx(0): DebugInfo (void*)-1 (as Windows 8 and later)\n");
  } else {
    std::printf("[ conform  ] InitializeCriticalSectionEx(0): DebugInfo allocated (Wine's answer; Windows 8 and "
                "later leave (void*)-1)\n");
  }
  DeleteCriticalSection(&cs);

  for (DWORD flags : {0UL, static_cast<unsigned long>(CRITICAL_SECTION_NO_DEBUG_INFO)}) {
    ASSERT_TRUE(InitializeCriticalSectionEx(&cs, 0, flags));
    auto* kept = cs.DebugInfo;
    cs.DebugInfo = nullptr;  // what a program may do; nothing of the lock may depend on it
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_FALSE(anotherThreadEnters(cs)) << "flags " << flags;
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(anotherThreadEnters(cs)) << "flags " << flags << ": entered twice, left once";
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(anotherThreadEnters(cs)) << "flags " << flags;
    cs.DebugInfo = kept;  // Wine frees what it allocated there
    DeleteCriticalSection(&cs);
  }
}

}  // namespace
