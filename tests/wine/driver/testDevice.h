/* One kestrel test device: the function device object's extension. */
#ifndef KESTREL_TEST_DEVICE_H
#define KESTREL_TEST_DEVICE_H

#include <ntifs.h>

#include "deviceModel.h"
#include "driverNumbers.h"

typedef struct kestrelTestDevice {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  UNICODE_STRING interfaceName;
  ULONG bus, device, function;
  KMUTEX modelLock;          /* guards model; held across caller copies, so not a spin lock */
  kestrelDeviceModel model;  /* attributes and firmware staging */
  LIST_ENTRY pendingCalls;   /* start requests of running asynchronous calls, and */
  ULONG64 nextCallHandle;    /* their handles: both under the I/O cancel spin lock */
  /* ReadFile/WriteFile (byteQueue.c): bytes written and not yet read, and the reads or writes
   * waiting on them, all under the I/O cancel spin lock. */
  UCHAR queue[KESTREL_BYTE_QUEUE_CAPACITY];
  ULONG queueHead, queueCount;
  LIST_ENTRY waitingTransfers;
} kestrelTestDevice;

/* Finishes a request; returns its status, for the dispatch routines to pass on. */
static inline NTSTATUS kestrelComplete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP (requests.c). file NULL: every file (removal). */
NTSTATUS kestrelDispatchControl(kestrelTestDevice* dev, PIRP irp);
void kestrelCancelCalls(kestrelTestDevice* dev, PFILE_OBJECT file);

/* IRP_MJ_READ and IRP_MJ_WRITE, and the end of the transfers waiting (byteQueue.c). */
NTSTATUS kestrelDispatchTransfer(kestrelTestDevice* dev, PIRP irp);
void kestrelCancelTransfers(kestrelTestDevice* dev, PFILE_OBJECT file);

#endif
