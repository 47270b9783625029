/* Caller memory under Wine: the one place that reads and writes the calling process.
 *
 * Wine hosts kernel drivers in winedevice.exe, a process of its own. The addresses and the
 * event handle inside a request belong to the calling process, so a plain copy through them
 * would land in winedevice's memory (silently). Instead, while a request is dispatched,
 * PsGetCurrentProcessId names the caller: we open it with ZwOpenProcess and copy with
 * NtReadVirtualMemory / NtWriteVirtualMemory, and duplicate its event handle before setting it.
 * A driver may import only ntoskrnl.exe, and Wine's does not export the two copy routines, so
 * they are looked up at run time in ntdll (findRoutine). The documented routes do not work in
 * Wine 8: MmCopyVirtualMemory is a stub and IoGetRequestorProcessId aborts winedevice.
 * A driver for real Windows would touch the buffers in the caller's context instead; this test
 * driver only ever runs under Wine. */
#include "callerMemory.h"

#include <ntimage.h>
#include <string.h>

typedef NTSTATUS(NTAPI* copyFromProcess)(HANDLE process, PVOID address, PVOID to, SIZE_T size, SIZE_T* done);
typedef NTSTATUS(NTAPI* copyToProcess)(HANDLE process, PVOID address, const void* from, SIZE_T size, SIZE_T* done);

/* Process access rights (winnt.h values; the kernel headers do not carry them). */
#define CALLER_VM_OPERATION 0x0008
#define CALLER_VM_READ 0x0010
#define CALLER_VM_WRITE 0x0020
#define CALLER_DUP_HANDLE 0x0040

static copyFromProcess readProcess;
static copyToProcess writeProcess;

/* Wine's ntoskrnl forwards a few data exports to ntdll: resolving one gives an address inside
 * ntdll, whose image base and export table then yield the routines ntoskrnl does not export. */
NTSYSAPI PVOID NTAPI RtlPcToFileHeader(PVOID pc, PVOID* base);
NTSYSAPI PVOID NTAPI RtlImageDirectoryEntryToData(PVOID base, BOOLEAN mappedAsImage, USHORT entry, PULONG size);

static PVOID systemRoutine(PCWSTR name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return MmGetSystemRoutineAddress(&text);
}

static PVOID ntdllExport(PVOID ntdll, const char* name) {
  ULONG size = 0, i;
  const UCHAR* base = (const UCHAR*)ntdll;
  const IMAGE_EXPORT_DIRECTORY* exports =
      (const IMAGE_EXPORT_DIRECTORY*)RtlImageDirectoryEntryToData(ntdll, TRUE, IMAGE_DIRECTORY_ENTRY_EXPORT, &size);
  const ULONG *names, *functions;
  const USHORT* ordinals;
  if (!exports) return NULL;
  names = (const ULONG*)(base + exports->AddressOfNames);
  functions = (const ULONG*)(base + exports->AddressOfFunctions);
  ordinals = (const USHORT*)(base + exports->AddressOfNameOrdinals);
  for (i = 0; i < exports->NumberOfNames; ++i)
    if (strcmp((const char*)(base + names[i]), name) == 0) return (PVOID)(base + functions[ordinals[i]]);
  return NULL;
}

/* The routine by that name: from ntoskrnl if it exports it, else from ntdll. */
static PVOID findRoutine(PCWSTR wideName, const char* name) {
  PVOID routine = systemRoutine(wideName), inNtdll, ntdll = NULL;
  if (routine) return routine;
  inNtdll = systemRoutine(L"NlsAnsiCodePage");
  if (!inNtdll || !RtlPcToFileHeader(inNtdll, &ntdll) || !ntdll) return NULL;
  return ntdllExport(ntdll, name);
}

NTSTATUS kestrelCallerMemoryInit(void) {
  readProcess = (copyFromProcess)findRoutine(L"NtReadVirtualMemory", "NtReadVirtualMemory");
  writeProcess = (copyToProcess)findRoutine(L"NtWriteVirtualMemory", "NtWriteVirtualMemory");
  if (!readProcess || !writeProcess) {
    DbgPrint("kestreltest: NtReadVirtualMemory/NtWriteVirtualMemory not found\n");
    return STATUS_PROCEDURE_NOT_FOUND;
  }
  return STATUS_SUCCESS;
}

NTSTATUS kestrelCallerOpen(kestrelCaller* caller) {
  OBJECT_ATTRIBUTES attributes;
  CLIENT_ID client;
  caller->process = NULL;
  InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
  client.UniqueProcess = PsGetCurrentProcessId();
  client.UniqueThread = NULL;
  return ZwOpenProcess(&caller->process, CALLER_VM_READ | CALLER_VM_WRITE | CALLER_VM_OPERATION | CALLER_DUP_HANDLE,
                       &attributes, &client);
}

void kestrelCallerClose(kestrelCaller* caller) {
  if (caller->process) ZwClose(caller->process);
  caller->process = NULL;
}

NTSTATUS kestrelCallerRead(const kestrelCaller* caller, ULONG64 address, void* to, SIZE_T size) {
  SIZE_T done = 0;
  NTSTATUS status;
  if (size == 0) return STATUS_SUCCESS;
  if (address == 0) return STATUS_ACCESS_VIOLATION;
  status = readProcess(caller->process, (PVOID)(ULONG_PTR)address, to, size, &done);
  if (NT_SUCCESS(status) && done != size) status = STATUS_PARTIAL_COPY;
  return status;
}

NTSTATUS kestrelCallerWrite(const kestrelCaller* caller, ULONG64 address, const void* from, SIZE_T size) {
  SIZE_T done = 0;
  NTSTATUS status;
  if (size == 0) return STATUS_SUCCESS;
  if (address == 0) return STATUS_ACCESS_VIOLATION;
  status = writeProcess(caller->process, (PVOID)(ULONG_PTR)address, from, size, &done);
  if (NT_SUCCESS(status) && done != size) status = STATUS_PARTIAL_COPY;
  return status;
}

NTSTATUS kestrelCallerSetEvent(const kestrelCaller* caller, ULONG64 event) {
  HANDLE local = NULL;
  NTSTATUS status = ZwDuplicateObject(caller->process, (HANDLE)(ULONG_PTR)event, ZwCurrentProcess(), &local,
                                      EVENT_MODIFY_STATE, OBJ_KERNEL_HANDLE, 0);
  if (!NT_SUCCESS(status)) return status;
  status = ZwSetEvent(local, NULL);
  ZwClose(local);
  return status;
}
