/*
 * Asks ntdll for the handle table of the whole system and keeps the records that carry this
 * process's id. The count and the description both go through processHandles(), so each call reads
 * the table anew. If it cannot be read, the failure comes out as false, as -1 or as a fixed
 * sentence.
 */
#include "tests/support/processHandles.h"

#include <cstdio>

namespace testSupport {
namespace {

constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
// One record per handle of the system.
struct HandleEntry {
  void* object;
  ULONG_PTR processId;
  ULONG_PTR handle;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  // Declared with one element, but the records run on through the buffer for as many entries as
  // count says.
  HandleEntry entries[1];
};
using tQuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

}  // namespace

bool processHandles(std::vector<ProcessHandle>& handles) {
  static const auto query = reinterpret_cast<tQuerySystemInformation>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return false;
  std::vector<unsigned char> buffer(1u << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      // The table may grow between two calls, so 4096 bytes are added to the size asked for. If no
      // larger size is reported, the buffer doubles, from 65536 to 131072 at first.
      buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
      continue;
    }
    if (status != 0) return false;
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const ULONG_PTR self = GetCurrentProcessId();
  // Cleared only after a successful read, so a failure leaves the caller's list as it was.
  handles.clear();
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    const HandleEntry& e = table->entries[i];
    if (e.processId == self) handles.push_back({e.handle, e.objectTypeIndex, e.grantedAccess});
  }
  return true;
}

long processHandleCount() {
  std::vector<ProcessHandle> handles;
  return processHandles(handles) ? static_cast<long>(handles.size()) : -1;
}

std::string describeProcessHandles() {
  std::vector<ProcessHandle> handles;
  if (!processHandles(handles)) return "the handle table cannot be read";
  std::string text;
  char line[96];
  for (const ProcessHandle& h : handles) {
    std::snprintf(line, sizeof line, "%s0x%llx (type %u, access 0x%lx)", text.empty() ? "" : ", ",
                  static_cast<unsigned long long>(h.value), h.objectType, h.access);
    text += line;
  }
  return text;
}

}  // namespace testSupport
