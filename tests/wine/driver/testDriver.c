/* The kestrel test driver for Wine: a WDM function driver for root-enumerated test devices.
 * AddDevice reads the device's PCI location from its "BusProperties" store; the start request
 * enables the kestrel interface; requests.c answers the driver contract. */
#include <ntifs.h>

#include "codegen/kestrelProtocol.h"
#include "testDevice.h"
#include "callerMemory.h"

/* Creates one function device per test device and answers its plug-and-play, open, close, read,
   write and control requests. DriverEntry fills the dispatch table; addDevice then creates a
   device whose extension, a kestrelTestDevice, holds the state that the dispatch routines work on.
   Plug-and-play requests are handled here and passed on to dev->lower, while control requests and
   transfers go to the kestrelDispatch functions. The interface is registered in addDevice but
   enabled only once the lower drivers have started, and removal ends the pending requests before
   the extension is freed. */
static const GUID kestrelInterfaceClass = KESTREL_INTERFACE_GUID_INIT;

DRIVER_INITIALIZE DriverEntry;

static NTSTATUS readDword(HANDLE key, PCWSTR name, ULONG* value) {
  UNICODE_STRING text;
  /* The union aligns the buffer for the structure and leaves room behind its header for the four
     data bytes. */
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  } data;
  ULONG length = 0;
  NTSTATUS status;
  RtlInitUnicodeString(&text, name);
  status = ZwQueryValueKey(key, &text, KeyValuePartialInformation, &data, sizeof data, &length);
  if (!NT_SUCCESS(status)) return status;
  /* A value of another type can still fit: eight bytes of data after the 12-byte header fill the
     20-byte buffer exactly, so type and length are both checked. */
  if (data.info.Type != REG_DWORD || data.info.DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
  RtlCopyMemory(value, data.info.Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}

/* pciBusNumber, pciDeviceNumber and pciFunctionNumber below "Device Parameters"\BusProperties. */
static NTSTATUS readLocation(kestrelTestDevice* dev) {
  HANDLE parameters = NULL, bus = NULL;
  OBJECT_ATTRIBUTES attributes;
  UNICODE_STRING name;
  NTSTATUS status = IoOpenDeviceRegistryKey(dev->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &parameters);
  if (!NT_SUCCESS(status)) return status;
  RtlInitUnicodeString(&name, L"BusProperties");
  /* The name is relative to parameters, so that handle has to stay open until ZwOpenKey returns. */
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parameters, NULL);
  status = ZwOpenKey(&bus, KEY_READ, &attributes);
  if (NT_SUCCESS(status)) {
    status = readDword(bus, L"pciBusNumber", &dev->bus);
    if (NT_SUCCESS(status)) status = readDword(bus, L"pciDeviceNumber", &dev->device);
    if (NT_SUCCESS(status)) status = readDword(bus, L"pciFunctionNumber", &dev->function);
    ZwClose(bus);
  }
  ZwClose(parameters);
  return status;
}

static NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = NULL;
  kestrelTestDevice* dev;
  NTSTATUS status = IoCreateDevice(driver, sizeof(kestrelTestDevice), NULL, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  dev = (kestrelTestDevice*)fdo->DeviceExtension;
  RtlZeroMemory(dev, sizeof *dev);
  dev->self = fdo;
  /* readLocation opens the registry key through dev->pdo, so this is set before the call. */
  dev->pdo = pdo;
  KeInitializeMutex(&dev->modelLock, 0);
  InitializeListHead(&dev->pendingCalls);
  InitializeListHead(&dev->waitingTransfers);
  dev->nextCallHandle = 0x5C000001;

  status = readLocation(dev);
  if (!NT_SUCCESS(status)) {
    DbgPrint("kestreltest: no BusProperties for the device (%08lx)\n", (unsigned long)status);
    IoDeleteDevice(fdo);
    return status;
  }
  kestrelModelInit(&dev->model, dev->bus, dev->device, dev->function);
  /* Registering only creates the interface name; callers cannot open it until the start request
     enables it. From here on, each failure path must free the name too. */
  status = IoRegisterDeviceInterface(pdo, &kestrelInterfaceClass, NULL, &dev->interfaceName);
  if (!NT_SUCCESS(status)) {
    DbgPrint("kestreltest: IoRegisterDeviceInterface failed (%08lx)\n", (unsigned long)status);
    kestrelModelFree(&dev->model);
    IoDeleteDevice(fdo);
    return status;
  }
  dev->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!dev->lower) {
    RtlFreeUnicodeString(&dev->interfaceName);
    kestrelModelFree(&dev->model);
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_BUFFERED_IO;
  /* The I/O manager clears this flag only for devices made in DriverEntry. Left set here, it would
     keep the device from being opened or attached to. */
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  DbgPrint("kestreltest: device %lu:%lu.%lu added\n", dev->bus, dev->device, dev->function);
  return STATUS_SUCCESS;
}

static NTSTATUS lowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  (void)device;
  (void)irp;
  KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
  /* Stops the completion here, so the request belongs to dispatchPnp again, which must complete it
     a second time. */
  return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends the request down the stack and waits for the bus driver to finish it. */
static NTSTATUS forwardAndWait(kestrelTestDevice* dev, PIRP irp) {
  KEVENT done;
  NTSTATUS status;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  /* All three flags are TRUE so that the event is set on success, error and cancellation;
     otherwise the wait below might never end. */
  IoSetCompletionRoutine(irp, lowerDone, &done, TRUE, TRUE, TRUE);
  status = IoCallDriver(dev->lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = irp->IoStatus.Status;
  }
  return status;
}

static NTSTATUS passDown(kestrelTestDevice* dev, PIRP irp) {
  /* No completion routine is set, so the lower driver can reuse this stack location. After the
     call the request is no longer ours to touch. */
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(dev->lower, irp);
}

static NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  kestrelTestDevice* dev = (kestrelTestDevice*)device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      /* Start is handled on the way back up: the lower drivers must have started the device before
         its interface may appear. */
      status = forwardAndWait(dev, irp);
      if (NT_SUCCESS(status)) {
        status = IoSetDeviceInterfaceState(&dev->interfaceName, TRUE);
        if (!NT_SUCCESS(status))
          DbgPrint("kestreltest: IoSetDeviceInterfaceState failed (%08lx)\n", (unsigned long)status);
        else
          DbgPrint("kestreltest: device %lu:%lu.%lu started\n", dev->bus, dev->device, dev->function);
      }
      return kestrelComplete(irp, status, 0);
    case IRP_MN_SURPRISE_REMOVAL:
      /* Disabling the interface first keeps new callers from finding the device while the pending
         requests are ended. The extension stays until IRP_MN_REMOVE_DEVICE. */
      IoSetDeviceInterfaceState(&dev->interfaceName, FALSE);
      kestrelCancelCalls(dev, NULL);
      kestrelCancelTransfers(dev, NULL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(dev, irp);
    case IRP_MN_REMOVE_DEVICE:
      IoSetDeviceInterfaceState(&dev->interfaceName, FALSE);
      kestrelCancelCalls(dev, NULL);
      kestrelCancelTransfers(dev, NULL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      /* The lower drivers see the removal while still attached. Detaching and freeing follow, with
         IoDeleteDevice last because dev lies in the device's extension; status is a local and
         outlives it. */
      status = passDown(dev, irp);
      IoDetachDevice(dev->lower);
      RtlFreeUnicodeString(&dev->interfaceName);
      kestrelModelFree(&dev->model);
      IoDeleteDevice(device);
      return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      /* Plug and Play takes the status as the answer, so a handled request is marked successful
         before it goes down; the default case leaves it as it came. */
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(dev, irp);
    default:
      return passDown(dev, irp);
  }
}

static NTSTATUS dispatchOpen(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return kestrelComplete(irp, STATUS_SUCCESS, 0);
}

/* The file's last handle is closed: finish what it still has pending. Windows sends
 * IRP_MJ_CLEANUP for this (and IRP_MJ_CLOSE only once no request refers to the file); Wine 8
 * sends only IRP_MJ_CLOSE, at once, so both do the cleanup. */
static void endFile(PDEVICE_OBJECT device, PIRP irp) {
  kestrelTestDevice* dev = (kestrelTestDevice*)device->DeviceExtension;
  kestrelCancelCalls(dev, IoGetCurrentIrpStackLocation(irp)->FileObject);
  kestrelCancelTransfers(dev, IoGetCurrentIrpStackLocation(irp)->FileObject);
}

static NTSTATUS dispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  /* Must precede the completion: endFile reads the request's stack location, which is gone once
     the request is completed. */
  endFile(device, irp);
  return kestrelComplete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS dispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  endFile(device, irp);
  return kestrelComplete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS dispatchTransfer(PDEVICE_OBJECT device, PIRP irp) {
  return kestrelDispatchTransfer((kestrelTestDevice*)device->DeviceExtension, irp);
}

static NTSTATUS dispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  return kestrelDispatchControl((kestrelTestDevice*)device->DeviceExtension, irp);
}

/* Has no work per device, since IRP_MN_REMOVE_DEVICE frees that state, but has to be registered:
   without an unload routine the driver could not be unloaded. */
static void driverUnload(PDRIVER_OBJECT driver) {
  (void)driver;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  NTSTATUS status;
  (void)registryPath;
  /* Runs before any entry point is set, so a failure here fails the load with nothing to undo. */
  status = kestrelCallerMemoryInit();
  if (!NT_SUCCESS(status)) return status;
  driver->DriverExtension->AddDevice = addDevice;
  driver->DriverUnload = driverUnload;
  driver->MajorFunction[IRP_MJ_CREATE] = dispatchOpen;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatchCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchControl;
  driver->MajorFunction[IRP_MJ_READ] = dispatchTransfer;
  driver->MajorFunction[IRP_MJ_WRITE] = dispatchTransfer;
  driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
  DbgPrint("kestreltest: driver loaded\n");
  return STATUS_SUCCESS;
}
