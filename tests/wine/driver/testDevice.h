/* One kestrel test device: the function device object's extension. */
#ifndef KESTREL_TEST_DEVICE_H
#define KESTREL_TEST_DEVICE_H

#include <ntifs.h>

#include "deviceModel.h"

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
} kestrelTestDevice;

/* Finishes a request; returns its status, for the dispatch routines to pass on. */
static inline NTSTATUS kestrelComplete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP (requests.c). */
NTSTATUS kestrelDispatchControl(kestrelTestDevice* dev, PIRP irp);
void kestrelCancelCalls(kestrelTestDevice* dev, PFILE_OBJECT file);

#endif
