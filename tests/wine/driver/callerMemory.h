/* Access to the memory and handles of the process whose request is being dispatched.
 * See callerMemory.c for why this cannot be a plain copy under Wine. */
#ifndef KESTREL_TEST_CALLER_MEMORY_H
#define KESTREL_TEST_CALLER_MEMORY_H

#include <ntifs.h>

/* Looks up the system routines the copies need; call once from DriverEntry. */
NTSTATUS kestrelCallerMemoryInit(void);

typedef struct kestrelCaller {
  HANDLE process; /* the caller, opened for this one request */
} kestrelCaller;

/* Opens the process whose request is being dispatched now. */
NTSTATUS kestrelCallerOpen(kestrelCaller* caller);
void kestrelCallerClose(kestrelCaller* caller);

/* Copies between the caller's address space and ours; the whole range or a failure. */
NTSTATUS kestrelCallerRead(const kestrelCaller* caller, ULONG64 address, void* to, SIZE_T size);
NTSTATUS kestrelCallerWrite(const kestrelCaller* caller, ULONG64 address, const void* from, SIZE_T size);

/* Sets an event given by the caller's own handle value. */
NTSTATUS kestrelCallerSetEvent(const kestrelCaller* caller, ULONG64 event);

#endif
