/* ReadFile and WriteFile: one byte queue of KESTREL_BYTE_QUEUE_CAPACITY bytes per device, with the
 * semantics of simwin's driver (doc/simulated-driver.md). A write takes as many bytes as there is
 * room for; a read gets as many as are queued, up to its size. A read of an empty queue, or a
 * write into a full one (or behind older ones of the same way), waits on dev->waitingTransfers
 * with a cancel routine; the I/O cancel spin lock guards the queue and the list. Buffered I/O:
 * the bytes are in the request's system buffer. */
#include "testDevice.h"

static BOOLEAN isRead(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ; }

static ULONG lengthOf(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  return isRead(irp) ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
}

/* Under the lock: whether the transfer can move bytes now. */
static BOOLEAN canGo(const kestrelTestDevice* dev, PIRP irp) {
  return isRead(irp) ? dev->queueCount > 0 : dev->queueCount < KESTREL_BYTE_QUEUE_CAPACITY;
}

/* Under the lock: moves the transfer's bytes; returns how many. */
static ULONG move(kestrelTestDevice* dev, PIRP irp) {
  UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
  ULONG length = lengthOf(irp), n, i;
  if (isRead(irp)) {
    n = length < dev->queueCount ? length : dev->queueCount;
    for (i = 0; i < n; ++i) buffer[i] = dev->queue[(dev->queueHead + i) % KESTREL_BYTE_QUEUE_CAPACITY];
    dev->queueHead = (dev->queueHead + n) % KESTREL_BYTE_QUEUE_CAPACITY;
    dev->queueCount -= n;
  } else {
    ULONG room = KESTREL_BYTE_QUEUE_CAPACITY - dev->queueCount;
    n = length < room ? length : room;
    for (i = 0; i < n; ++i)
      dev->queue[(dev->queueHead + dev->queueCount + i) % KESTREL_BYTE_QUEUE_CAPACITY] = buffer[i];
    dev->queueCount += n;
  }
  return n;
}

static void cancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  kestrelComplete(irp, STATUS_CANCELLED, 0);
}

/* Finishes, oldest first, the waiting transfers that can go now, each outside the lock. */
static void serveWaiting(kestrelTestDevice* dev) {
  for (;;) {
    KIRQL irql;
    PIRP ready = NULL;
    ULONG bytes = 0;
    PLIST_ENTRY entry;
    IoAcquireCancelSpinLock(&irql);
    for (entry = dev->waitingTransfers.Flink; entry != &dev->waitingTransfers; entry = entry->Flink) {
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      if (!canGo(dev, irp)) break;             /* the oldest waits: so do the rest */
      if (IoSetCancelRoutine(irp, NULL) == NULL) continue; /* its cancel routine is running */
      RemoveEntryList(entry);
      bytes = move(dev, irp);
      ready = irp;
      break;
    }
    IoReleaseCancelSpinLock(irql);
    if (!ready) return;
    kestrelComplete(ready, STATUS_SUCCESS, bytes);
  }
}

NTSTATUS kestrelDispatchTransfer(kestrelTestDevice* dev, PIRP irp) {
  KIRQL irql;
  ULONG bytes;
  PLIST_ENTRY entry;
  BOOLEAN sameWayWaiting = FALSE;
  if (lengthOf(irp) == 0) return kestrelComplete(irp, STATUS_SUCCESS, 0);
  if (!irp->AssociatedIrp.SystemBuffer) return kestrelComplete(irp, STATUS_INVALID_USER_BUFFER, 0);
  IoAcquireCancelSpinLock(&irql);
  entry = dev->waitingTransfers.Flink;
  if (entry != &dev->waitingTransfers)
    sameWayWaiting = isRead(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry)) == isRead(irp);
  if (sameWayWaiting || !canGo(dev, irp)) {
    IoMarkIrpPending(irp);
    InsertTailList(&dev->waitingTransfers, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, cancelTransfer);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      IoReleaseCancelSpinLock(irql);
      kestrelComplete(irp, STATUS_CANCELLED, 0);
      return STATUS_PENDING;
    }
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  bytes = move(dev, irp);
  IoReleaseCancelSpinLock(irql);
  kestrelComplete(irp, STATUS_SUCCESS, bytes);
  serveWaiting(dev); /* bytes in: a read may go; room made: a write may */
  return STATUS_SUCCESS;
}

void kestrelCancelTransfers(kestrelTestDevice* dev, PFILE_OBJECT file) {
  for (;;) {
    KIRQL irql;
    PLIST_ENTRY entry;
    PIRP found = NULL;
    IoAcquireCancelSpinLock(&irql);
    for (entry = dev->waitingTransfers.Flink; entry != &dev->waitingTransfers; entry = entry->Flink) {
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      if ((!file || IoGetCurrentIrpStackLocation(irp)->FileObject == file) && IoSetCancelRoutine(irp, NULL) != NULL) {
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
