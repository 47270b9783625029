/* The driver contract on the wire: the four kestrel requests and the asynchronous call, with the
 * sizes and call failures of simwin's driver (doc/simulated-driver.md). */
#include "testDevice.h"

#include "callerMemory.h"
#include "codegen/kestrelProtocol.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

#define POOL_TAG 0x7473654B /* 'Kest' */

void* kestrelModelAllocate(uint32_t size) { return ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG); }
void kestrelModelRelease(void* memory) { ExFreePoolWithTag(memory, POOL_TAG); }

static void lockModel(kestrelTestDevice* dev) {
  KeWaitForSingleObject(&dev->modelLock, Executive, KernelMode, FALSE, NULL);
}
static void unlockModel(kestrelTestDevice* dev) { KeReleaseMutex(&dev->modelLock, FALSE); }

typedef struct callerBuffer {
  const kestrelCaller* caller;
  ULONG64 address;
} callerBuffer;

static int readCaller(void* context, uint32_t offset, void* to, uint32_t size) {
  const callerBuffer* buffer = (const callerBuffer*)context;
  return !NT_SUCCESS(kestrelCallerRead(buffer->caller, buffer->address + offset, to, size));
}

static NTSTATUS faultStatus(kestrelFault fault) {
  return fault == kestrelFaultNoMemory ? STATUS_INSUFFICIENT_RESOURCES : STATUS_ACCESS_VIOLATION;
}

/* Each handler reads its request from the system buffer before it writes the reply there
 * (METHOD_BUFFERED: both share it) and returns the bytes of the reply. */
static NTSTATUS getAttribute(kestrelTestDevice* dev, const kestrelCaller* caller, PVOID system, ULONG_PTR* bytes) {
  kestrelAttributeRequest request;
  kestrelGetAttributeReply reply;
  const void* value;
  NTSTATUS status = STATUS_SUCCESS;
  RtlCopyMemory(&request, system, sizeof request);
  lockModel(dev);
  reply.status = kestrelModelGet(&dev->model, request.attribute, request.buffer == 0, request.size, &value, &reply.size);
  if (value) status = kestrelCallerWrite(caller, request.buffer, value, reply.size);
  unlockModel(dev);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(system, &reply, sizeof reply);
  *bytes = sizeof reply;
  return STATUS_SUCCESS;
}

static NTSTATUS setAttribute(kestrelTestDevice* dev, const kestrelCaller* caller, PVOID system, ULONG_PTR* bytes) {
  kestrelAttributeRequest request;
  kestrelStatusReply reply;
  kestrelFault fault;
  callerBuffer buffer;
  kestrelSource source;
  RtlCopyMemory(&request, system, sizeof request);
  buffer.caller = caller;
  buffer.address = request.buffer;
  source.read = readCaller;
  source.context = &buffer;
  lockModel(dev);
  reply.status = kestrelModelSet(&dev->model, request.attribute, request.buffer == 0, request.size, &source, &fault);
  unlockModel(dev);
  if (fault != kestrelNoFault) return faultStatus(fault);
  RtlCopyMemory(system, &reply, sizeof reply);
  *bytes = sizeof reply;
  return STATUS_SUCCESS;
}

static NTSTATUS loadFirmware(kestrelTestDevice* dev, const kestrelCaller* caller, PVOID system, ULONG_PTR* bytes) {
  kestrelLoadFirmwareRequest request;
  kestrelStatusReply reply;
  kestrelFault fault;
  callerBuffer buffer;
  kestrelSource source;
  RtlCopyMemory(&request, system, sizeof request);
  buffer.caller = caller;
  buffer.address = request.image;
  source.read = readCaller;
  source.context = &buffer;
  lockModel(dev);
  reply.status = kestrelModelLoad(&dev->model, request.value1, request.value2, request.image == 0, request.size,
                                  &source, &fault);
  unlockModel(dev);
  if (fault != kestrelNoFault) return faultStatus(fault);
  RtlCopyMemory(system, &reply, sizeof reply);
  *bytes = sizeof reply;
  return STATUS_SUCCESS;
}

static NTSTATUS applyFirmware(kestrelTestDevice* dev, PVOID system, ULONG_PTR* bytes) {
  kestrelApplyFirmwareRequest request;
  kestrelStatusReply reply;
  RtlCopyMemory(&request, system, sizeof request);
  lockModel(dev);
  reply.status = kestrelModelApply(&dev->model, request.value);
  unlockModel(dev);
  RtlCopyMemory(system, &reply, sizeof reply);
  *bytes = sizeof reply;
  return STATUS_SUCCESS;
}

/* Asynchronous calls. A running call is its start request, pending in dev->pendingCalls with
 * its handle in Tail.Overlay.DriverContext[0] (64 bits on x64) and its kind in DriverContext[1];
 * the I/O cancel spin lock guards the list, so a stop, a cancel and a cleanup cannot both finish
 * one request. A stubborn call has no cancel routine, so being on the list is what owns it. */
#define CALL_HANDLE(irp) ((ULONG64)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[0])
#define CALL_KIND(irp) ((ULONG)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[1])
#define CALL_PLAIN 0u
#define CALL_STOP_REFUSED 1u /* KESTREL_ASYNC_STOP_REFUSED */
#define CALL_STUBBORN 2u     /* KESTREL_ASYNC_STUBBORN */

/* Under the cancel spin lock: whether the call can be taken off the list now (a cancel routine
 * that is already running owns it otherwise). */
static BOOLEAN claimCall(PIRP irp) { return CALL_KIND(irp) == CALL_STUBBORN || IoSetCancelRoutine(irp, NULL) != NULL; }

static void cancelCall(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  kestrelComplete(irp, STATUS_CANCELLED, 0);
}

/* Takes the pending call with that handle off the list; NULL when there is none. With
 * refuseIfAsked, a call whose stops are refused stays and *refused says so. */
static PIRP takeCall(kestrelTestDevice* dev, ULONG64 handle, BOOLEAN refuseIfAsked, BOOLEAN* refused) {
  KIRQL irql;
  PLIST_ENTRY entry;
  PIRP found = NULL;
  *refused = FALSE;
  IoAcquireCancelSpinLock(&irql);
  for (entry = dev->pendingCalls.Flink; entry != &dev->pendingCalls; entry = entry->Flink) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (CALL_HANDLE(irp) != handle) continue;
    if (refuseIfAsked && CALL_KIND(irp) != CALL_PLAIN) {
      *refused = TRUE;
      break;
    }
    if (claimCall(irp)) {
      RemoveEntryList(entry);
      found = irp;
    }
    break;
  }
  IoReleaseCancelSpinLock(irql);
  return found;
}

static NTSTATUS startCall(kestrelTestDevice* dev, const kestrelCaller* caller, PIRP irp) {
  zyvelaAsyncStartRequest request;
  ULONG64 handle;
  ULONG kind;
  KIRQL irql;
  NTSTATUS status;
  BOOLEAN refused;
  RtlCopyMemory(&request, irp->AssociatedIrp.SystemBuffer, sizeof request);
  if (request.value32 == KESTREL_ASYNC_REFUSE) return kestrelComplete(irp, STATUS_NOT_SUPPORTED, 0);
  if (request.callHandleAddress == 0) return kestrelComplete(irp, STATUS_INVALID_PARAMETER, 0);
  if (request.event == 0) return kestrelComplete(irp, STATUS_INVALID_HANDLE, 0);

  kind = request.value32 == KESTREL_ASYNC_STUBBORN ? CALL_STUBBORN
         : request.value32 == KESTREL_ASYNC_STOP_REFUSED ? CALL_STOP_REFUSED
                                                         : CALL_PLAIN;

  /* Registered before the handle is published: the stop may follow at once. */
  IoMarkIrpPending(irp);
  IoAcquireCancelSpinLock(&irql);
  handle = dev->nextCallHandle++;
  irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)handle;
  irp->Tail.Overlay.DriverContext[1] = (PVOID)(ULONG_PTR)kind;
  InsertTailList(&dev->pendingCalls, &irp->Tail.Overlay.ListEntry);
  if (kind != CALL_STUBBORN) IoSetCancelRoutine(irp, cancelCall);
  if (kind != CALL_STUBBORN && irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irql);
    kestrelComplete(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  IoReleaseCancelSpinLock(irql);

  status = kestrelCallerWrite(caller, request.callHandleAddress, &handle, sizeof handle);
  if (NT_SUCCESS(status)) status = kestrelCallerSetEvent(caller, request.event);
  if (!NT_SUCCESS(status)) {
    /* Withdraw the call unless someone has finished it already, and clear the handle so the
     * caller does not take the call for started. */
    PIRP mine = takeCall(dev, handle, FALSE, &refused);
    if (mine) {
      const ULONG64 none = 0;
      kestrelCallerWrite(caller, request.callHandleAddress, &none, sizeof none);
      kestrelComplete(mine, STATUS_INVALID_HANDLE, 0);
    }
  }
  return STATUS_PENDING;
}

static NTSTATUS stopCall(kestrelTestDevice* dev, PIRP irp) {
  ULONG64 handle;
  PIRP start;
  BOOLEAN refused;
  RtlCopyMemory(&handle, irp->AssociatedIrp.SystemBuffer, sizeof handle);
  start = takeCall(dev, handle, TRUE, &refused);
  if (refused) return kestrelComplete(irp, STATUS_ACCESS_DENIED, 0);
  if (!start) return kestrelComplete(irp, STATUS_NOT_FOUND, 0);
  /* The start finishes first, so its caller may already be waking when the stop returns. */
  kestrelComplete(start, STATUS_SUCCESS, 0);
  return kestrelComplete(irp, STATUS_SUCCESS, 0);
}

void kestrelCancelCalls(kestrelTestDevice* dev, PFILE_OBJECT file) {
  for (;;) {
    KIRQL irql;
    PLIST_ENTRY entry;
    PIRP found = NULL;
    IoAcquireCancelSpinLock(&irql);
    for (entry = dev->pendingCalls.Flink; entry != &dev->pendingCalls; entry = entry->Flink) {
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      if ((!file || IoGetCurrentIrpStackLocation(irp)->FileObject == file) && claimCall(irp)) {
        RemoveEntryList(entry);
        found = irp;
        break;
      }
    }
    IoReleaseCancelSpinLock(irql);
    if (!found) return;
    kestrelComplete(found, file ? STATUS_CANCELLED : STATUS_DEVICE_REMOVED, 0);
  }
}

/* Part of an answer with a warning status; the system buffer is the larger of input and output. */
static NTSTATUS warnAtOnce(PIRP irp, ULONG outputLength) {
  const ULONG bytes = outputLength < KESTREL_ASYNC_WARNING_BYTES ? outputLength : KESTREL_ASYNC_WARNING_BYTES;
  RtlFillMemory(irp->AssociatedIrp.SystemBuffer, bytes, KESTREL_ASYNC_WARNING_FILL);
  return kestrelComplete(irp, STATUS_BUFFER_OVERFLOW, bytes);
}

typedef struct requestShape {
  ULONG code, input, output;
} requestShape;

static const requestShape shapes[] = {
    {KESTREL_IOCTL_GET_ATTRIBUTE, sizeof(kestrelAttributeRequest), sizeof(kestrelGetAttributeReply)},
    {KESTREL_IOCTL_SET_ATTRIBUTE, sizeof(kestrelAttributeRequest), sizeof(kestrelStatusReply)},
    {KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, sizeof(kestrelLoadFirmwareRequest), sizeof(kestrelStatusReply)},
    {KESTREL_IOCTL_APPLY_FIRMWARE, sizeof(kestrelApplyFirmwareRequest), sizeof(kestrelStatusReply)},
    {ZYVELA_IOCTL_ASYNC_START, sizeof(zyvelaAsyncStartRequest), 0},
    {ZYVELA_IOCTL_ASYNC_STOP, sizeof(ULONG64), 0},
};

NTSTATUS kestrelDispatchControl(kestrelTestDevice* dev, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  PVOID system = irp->AssociatedIrp.SystemBuffer;
  const requestShape* shape = NULL;
  kestrelCaller caller;
  ULONG_PTR bytes = 0;
  NTSTATUS status;
  ULONG i;
  for (i = 0; i < sizeof shapes / sizeof shapes[0]; ++i)
    if (shapes[i].code == code) shape = &shapes[i];
  if (!shape) return kestrelComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (code == ZYVELA_IOCTL_ASYNC_START && system &&
      stack->Parameters.DeviceIoControl.InputBufferLength == sizeof(zyvelaAsyncStartRequest) &&
      ((const zyvelaAsyncStartRequest*)system)->value32 == KESTREL_ASYNC_WARNING)
    return warnAtOnce(irp, stack->Parameters.DeviceIoControl.OutputBufferLength);
  /* Exactly the sizes of the layouts, or the call fails and nothing is written. */
  if (stack->Parameters.DeviceIoControl.InputBufferLength != shape->input ||
      stack->Parameters.DeviceIoControl.OutputBufferLength != shape->output || !system)
    return kestrelComplete(irp, STATUS_INVALID_PARAMETER, 0);
  if (code == ZYVELA_IOCTL_ASYNC_STOP) return stopCall(dev, irp);
  if (code == KESTREL_IOCTL_APPLY_FIRMWARE) {
    status = applyFirmware(dev, system, &bytes);
    return kestrelComplete(irp, status, bytes);
  }

  status = kestrelCallerOpen(&caller);
  if (!NT_SUCCESS(status)) {
    DbgPrint("kestreltest: cannot open the calling process (%08lx)\n", (unsigned long)status);
    return kestrelComplete(irp, status, 0);
  }
  switch (code) {
    case KESTREL_IOCTL_GET_ATTRIBUTE: status = getAttribute(dev, &caller, system, &bytes); break;
    case KESTREL_IOCTL_SET_ATTRIBUTE: status = setAttribute(dev, &caller, system, &bytes); break;
    case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE: status = loadFirmware(dev, &caller, system, &bytes); break;
    default:
      status = startCall(dev, &caller, irp);
      kestrelCallerClose(&caller);
      return status;
  }
  kestrelCallerClose(&caller);
  return kestrelComplete(irp, status, bytes);
}
