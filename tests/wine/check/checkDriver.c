/* Checks the kestrel test driver through the raw Win32 calls, before any library is involved:
 *   checkDriver BUS:DEVICE.FUNCTION...
 * The present interfaces of the kestrel class must be exactly the given locations (their
 * BusProperties say where they are); on each device, every request is answered as the simulated
 * driver answers it. The device is left as it was found. Exit code 0 when everything holds. */
#include <windows.h>
#include <setupapi.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "codegen/kestrelProtocol.h"
#include "tests/wine/driver/driverNumbers.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

/* Runs a device through a fixed series of requests and compares every answer with the expected
   one. main parses the locations, polls enumerate until enough interfaces are present, then opens
   each matching path and passes that one handle to the check functions in turn. Short requests go
   through control, asynchronous starts through startCall and finished, and reads and writes
   through transfer and transferred. Results come on two levels: a Win32 error when the call itself
   fails, and a status inside the reply when the driver answered. A failed check is counted in
   failures and the run goes on; main turns the count into the exit code. */
static const GUID kestrelClass = KESTREL_INTERFACE_GUID_INIT;
static int failures;
/* Points into main's per-device name buffer, so it is meaningful only inside that loop body; it is
   empty while the interfaces are being counted. */
static const char* where = "";

/* The condition is evaluated exactly once and often carries the request itself, so it must stay
   compiled in. The message arguments are evaluated only on failure and after the condition, which
   lets them print a value the condition has just assigned. */
#define CHECK(condition, ...)                                   \
  do {                                                          \
    if (!(condition)) {                                         \
      ++failures;                                               \
      fprintf(stderr, "checkDriver: FAIL [%s] line %d: ", where, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                             \
      fputc('\n', stderr);                                      \
    }                                                           \
  } while (0)

/* The location comes from the command line; path and seen are filled in by enumerate. The path is
   usable only when seen is 1. */
typedef struct device {
  unsigned bus, device, function;
  char path[512];
  int seen;
} device;

/* One synchronous request on an overlapped handle: every request but the start finishes at once. */
static BOOL control(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* error) {
  OVERLAPPED ov;
  DWORD returned = 0;
  BOOL ok;
  /* No event is set, so completion signals the file handle itself, which is what the wait below
     relies on. */
  memset(&ov, 0, sizeof ov);
  ok = DeviceIoControl(h, code, (void*)in, inSize, out, outSize, &returned, &ov);
  *error = ok ? 0 : GetLastError();
  /* A request left pending still refers to this stack frame's OVERLAPPED and to the caller's
     buffers, so it is cancelled and given up to 5 s to end before returning. The caller gets FALSE
     with ERROR_IO_PENDING, which none of the checks accepts. */
  if (!ok && *error == ERROR_IO_PENDING) {
    fprintf(stderr, "checkDriver: request %08lx left pending\n", code);
    CancelIoEx(h, &ov);
    WaitForSingleObject(h, 5000);
  }
  return ok;
}

/* Returns the driver's status from the reply, or INT32_MIN when the call itself failed; *reported
   is written only when there is a reply. */
static int32_t getAttribute(HANDLE h, uint32_t attribute, void* buffer, uint32_t size, uint32_t* reported) {
  /* The buffer travels as a 64-bit address inside the request, not as the call's output buffer.
     The driver runs in another process and copies through that address itself. */
  kestrelAttributeRequest request = {attribute, 0, (uint64_t)(uintptr_t)buffer, size, 0};
  /* Both fields start with patterns that are neither success nor a plausible size, so a request
     completed without a filled reply cannot pass for status 0. */
  kestrelGetAttributeReply reply = {0xAAAAAAAAu, 0x5A5A5A5A};
  DWORD error;
  if (!control(h, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, &error)) {
    CHECK(0, "get attribute %u failed as a call (%lu)", attribute, error);
    return INT32_MIN;
  }
  *reported = reply.size;
  return reply.status;
}

/* For text, size is the number of bytes handed over, with or without the terminating NUL; the
   alias checks use both forms. */
static int32_t setAttribute(HANDLE h, uint32_t attribute, const void* buffer, uint32_t size) {
  kestrelAttributeRequest request = {attribute, 0, (uint64_t)(uintptr_t)buffer, size, 0};
  kestrelStatusReply reply = {0x5A5A5A5A};
  DWORD error;
  if (!control(h, KESTREL_IOCTL_SET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, &error)) {
    CHECK(0, "set attribute %u failed as a call (%lu)", attribute, error);
    return INT32_MIN;
  }
  return reply.status;
}

/* The checksum the checks pass is the plain 32-bit sum of the image bytes. Like an attribute
   buffer, the image is passed by address, so only the small request struct goes through the call. */
static int32_t loadImage(HANDLE h, uint32_t version, uint32_t checksum, const void* image, uint32_t size) {
  kestrelLoadFirmwareRequest request = {version, checksum, (uint64_t)(uintptr_t)image, size, 0};
  kestrelStatusReply reply = {0x5A5A5A5A};
  DWORD error;
  if (!control(h, KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, &request, sizeof request, &reply, sizeof reply, &error)) {
    CHECK(0, "load firmware failed as a call (%lu)", error);
    return INT32_MIN;
  }
  return reply.status;
}

static int32_t apply(HANDLE h, uint32_t value) {
  kestrelApplyFirmwareRequest request = {value, 0};
  kestrelStatusReply reply = {0x5A5A5A5A};
  DWORD error;
  if (!control(h, KESTREL_IOCTL_APPLY_FIRMWARE, &request, sizeof request, &reply, sizeof reply, &error)) {
    CHECK(0, "apply firmware failed as a call (%lu)", error);
    return INT32_MIN;
  }
  return reply.status;
}

/* Reads a text attribute with the two-call size protocol; returns its length or -1. */
static int readText(HANDLE h, uint32_t attribute, char* text, uint32_t capacity) {
  uint32_t reported = 0;
  int32_t status = getAttribute(h, attribute, NULL, 0, &reported);
  CHECK(status == KESTREL_DRV_BUFFER_TOO_SMALL, "size query of %u: status %d", attribute, status);
  /* Keeps reported - 1 from wrapping below zero and the second call from running past text. On
     this path text is left as it was. */
  if (reported == 0 || reported > capacity) return -1;
  /* Fills the whole buffer with a marker, so that a byte written beyond the reported size shows up
     below. */
  memset(text, 0xCC, capacity);
  status = getAttribute(h, attribute, text, reported, &reported);
  CHECK(status == 0, "get of %u with its own size: status %d", attribute, status);
  CHECK(text[reported - 1] == '\0', "text %u not NUL-terminated", attribute);
  /* Skipped when the value fills the buffer, since there is no byte behind it to look at. The cast
     matters where char is signed: 0xCC would otherwise compare as a negative number. */
  if (reported < capacity) CHECK((unsigned char)text[reported] == 0xCC, "text %u: byte after the value written", attribute);
  return status == 0 ? (int)reported - 1 : -1;
}

/* A failed read is counted here and the 0xAAAAAAAA pattern may be returned, so the caller's own
   comparison usually fails as well. */
static uint32_t readNumber(HANDLE h, uint32_t attribute) {
  uint32_t value = 0xAAAAAAAAu, reported = 0;
  int32_t status = getAttribute(h, attribute, &value, sizeof value, &reported);
  CHECK(status == 0 && reported == 4, "get of %u: status %d, size %u", attribute, status, reported);
  return value;
}

static void checkAttributes(HANDLE h, const device* dev) {
  char text[128], serial[32];
  uint32_t value, reported;
  int32_t status;
  int length;
  unsigned routing = dev->bus << 8 | dev->device << 3 | dev->function;

  /* Two letters, two hex digits each for bus and device, one for the function and five decimal
     digits of routing make 12 characters. For 3:0.1, routing is 3 * 256 + 0 * 8 + 1 = 769 and the
     serial number is KS0300100769. */
  snprintf(serial, sizeof serial, "KS%02X%02X%X%05u", dev->bus, dev->device, dev->function, routing);
  length = readText(h, KESTREL_ATTR_SERIAL_NUMBER, text, sizeof text);
  CHECK(length == 12 && strcmp(text, serial) == 0, "serial number '%s', want '%s'", length < 0 ? "" : text, serial);
  /* One byte short of length + 1: refused, the size needed reported, nothing written. */
  memset(text, 0xCC, sizeof text);
  status = getAttribute(h, KESTREL_ATTR_SERIAL_NUMBER, text, 12, &reported);
  CHECK(status == KESTREL_DRV_BUFFER_TOO_SMALL && reported == 13 && (unsigned char)text[0] == 0xCC,
        "short serial buffer: status %d, size %u", status, reported);
  /* 13 bytes would be enough, so here the missing buffer is the reason for refusal. With NULL and
     size 0, as in readText, the size is refused first. */
  status = getAttribute(h, KESTREL_ATTR_SERIAL_NUMBER, NULL, 13, &reported);
  CHECK(status == KESTREL_DRV_NULL_BUFFER && reported == 13, "null buffer: status %d, size %u", status, reported);
  length = readText(h, KESTREL_ATTR_MODEL_NAME, text, sizeof text);
  CHECK(length >= 0 && strcmp(text, "Kestrel KX16 Cable Adapter") == 0, "model name '%s'", length < 0 ? "" : text);

  CHECK((value = readNumber(h, KESTREL_ATTR_VENDOR_ID)) == 0x1E7A, "vendor id %#x", value);
  CHECK((value = readNumber(h, KESTREL_ATTR_DEVICE_ID)) == 0x0016, "device id %#x", value);
  CHECK((value = readNumber(h, KESTREL_ATTR_LINK_STATE)) == KESTREL_LINK_UP, "link state %u", value);
  /* A number must be asked for with exactly its own size: a larger buffer is refused too, unlike
     for text, and the reply names the 4 bytes needed. */
  status = getAttribute(h, KESTREL_ATTR_VENDOR_ID, text, 8, &reported);
  CHECK(status == KESTREL_DRV_WRONG_SIZE && reported == 4, "number in 8 bytes: status %d, size %u", status, reported);
  /* An unknown attribute has no size to report, so 0 is expected even though the buffer is large. */
  status = getAttribute(h, 0x99, text, sizeof text, &reported);
  CHECK(status == KESTREL_DRV_UNKNOWN_ATTRIBUTE && reported == 0, "unknown attribute: status %d, size %u", status, reported);

  /* Writable attributes, put back as they were. */
  snprintf(serial, sizeof serial, "check-%04x", routing);
  /* Sent without its NUL: for 3:0.1 that is the 10 bytes of check-0301. The read back must still
     be terminated, which readText checks. */
  status = setAttribute(h, KESTREL_ATTR_ALIAS, serial, (uint32_t)strlen(serial));
  CHECK(status == 0, "set alias: status %d", status);
  length = readText(h, KESTREL_ATTR_ALIAS, text, sizeof text);
  CHECK(length >= 0 && strcmp(text, serial) == 0, "alias read back '%s'", length < 0 ? "" : text);
  /* The same text, now with its NUL counted, must be seen as the same value: the terminator is not
     part of the alias. */
  status = setAttribute(h, KESTREL_ATTR_ALIAS, serial, (uint32_t)strlen(serial) + 1);
  CHECK(status == KESTREL_DRV_VALUE_UNCHANGED, "same alias again: status %d", status);
  /* 64 characters with no NUL among them, so the text itself is too long, whatever the terminator
     would add. */
  memset(text, 'a', 64);
  status = setAttribute(h, KESTREL_ATTR_ALIAS, text, 64);
  CHECK(status == KESTREL_DRV_TEXT_TOO_LONG, "64-byte alias: status %d", status);
  /* Clearing the alias also matters for the next run: had the text stayed, its first set would be
     answered as unchanged instead of 0. */
  status = setAttribute(h, KESTREL_ATTR_ALIAS, "", 0);
  CHECK(status == 0, "empty alias: status %d", status);
  value = 1;
  CHECK((status = setAttribute(h, KESTREL_ATTR_BEACON, &value, 4)) == 0, "beacon on: status %d", status);
  CHECK((value = readNumber(h, KESTREL_ATTR_BEACON)) == 1, "beacon %u", value);
  value = 2;
  CHECK((status = setAttribute(h, KESTREL_ATTR_BEACON, &value, 4)) == KESTREL_DRV_INVALID_VALUE, "beacon 2: %d", status);
  value = 0;
  CHECK((status = setAttribute(h, KESTREL_ATTR_BEACON, &value, 4)) == 0, "beacon off: status %d", status);
  /* The size is right for a number, so the refusal can only come from the attribute being
     read-only. */
  CHECK((status = setAttribute(h, KESTREL_ATTR_VENDOR_ID, &value, 4)) == KESTREL_DRV_READ_ONLY, "read-only: %d", status);
}

/* The steps depend on each other through the staged image: nothing may be staged at the start, a
   load stages one, and applying it now clears it. Moving or dropping a step changes the status the
   later ones must get. */
static void checkFirmware(HANDLE h) {
  /* Static because 1 MiB on the stack would use up a default Windows thread stack. */
  static uint8_t image[1u << 20];
  char text[64];
  uint32_t i, sum = 0, value;
  int32_t status;
  /* Since 7 is odd, each run of 256 bytes holds every value from 0 to 255 once and adds up to
     32640. The 4096 runs in 1 MiB give 133693440, which fits in 32 bits. */
  for (i = 0; i < sizeof image; ++i) sum += image[i] = (uint8_t)(i * 7 + 3);
  CHECK((status = apply(h, KESTREL_FW_APPLY_NOW)) == KESTREL_DRV_NOTHING_STAGED, "apply, nothing staged: %d", status);
  /* Off by one from the true sum, with everything else valid, so only the checksum can be the
     reason for refusal. */
  status = loadImage(h, KESTREL_FW_VERSION(3, 1, 4), sum + 1, image, sizeof image);
  CHECK(status == KESTREL_DRV_CHECKSUM_MISMATCH, "wrong checksum: status %d", status);
  CHECK((status = loadImage(h, 0, 0, image, 16)) == KESTREL_DRV_INVALID_VALUE, "version 0: status %d", status);
  status = loadImage(h, KESTREL_FW_VERSION(3, 1, 4), sum, image, sizeof image);
  CHECK(status == 0, "load of 1 MiB: status %d", status);
  CHECK((value = readNumber(h, KESTREL_ATTR_STAGED_FIRMWARE_SIZE)) == sizeof image, "staged size %u", value);
  CHECK(readText(h, KESTREL_ATTR_PENDING_FIRMWARE_VERSION, text, sizeof text) >= 0 && strcmp(text, "3.1.4") == 0,
        "pending version '%s'", text);
  /* Version, checksum and bytes are the same as those already staged, and the driver must say so
     instead of staging them again. */
  status = loadImage(h, KESTREL_FW_VERSION(3, 1, 4), sum, image, sizeof image);
  CHECK(status == KESTREL_DRV_IMAGE_ALREADY_STAGED, "same image again: status %d", status);
  /* Verifying must leave the image staged, and so must the refused value after it; otherwise the
     apply that follows would find nothing. */
  CHECK((status = apply(h, KESTREL_FW_APPLY_VERIFY)) == 0, "verify: status %d", status);
  CHECK((status = apply(h, 7)) == KESTREL_DRV_INVALID_VALUE, "apply 7: status %d", status);
  CHECK((status = apply(h, KESTREL_FW_APPLY_NOW)) == 0, "apply: status %d", status);
  CHECK(readText(h, KESTREL_ATTR_FIRMWARE_VERSION, text, sizeof text) >= 0 && strcmp(text, "3.1.4") == 0,
        "firmware version after apply '%s'", text);
  CHECK((value = readNumber(h, KESTREL_ATTR_STAGED_FIRMWARE_SIZE)) == 0, "staged size after apply %u", value);
  /* Back to the version the device came with. */
  CHECK((status = loadImage(h, KESTREL_FW_VERSION(2, 4, 0), 0, image, 4096)) == 0, "load 2.4.0: %d", status);
  CHECK((status = apply(h, KESTREL_FW_APPLY_NOW)) == 0, "apply 2.4.0: status %d", status);
  CHECK(readText(h, KESTREL_ATTR_FIRMWARE_VERSION, text, sizeof text) >= 0 && strcmp(text, "2.4.0") == 0,
        "firmware version restored '%s'", text);
}

/* Covers refusals of the call itself, which arrive as a Win32 error from control rather than as a
   status in the reply. */
static void checkCallFailures(HANDLE h) {
  kestrelAttributeRequest request = {KESTREL_ATTR_VENDOR_ID, 0, 0, 4, 0};
  kestrelGetAttributeReply reply = {0xAAAAAAAAu, 0x5A5A5A5A};
  uint32_t value = 0xAAAAAAAAu;
  DWORD error;
  request.buffer = (uint64_t)(uintptr_t)&value;
  CHECK(!control(h, KESTREL_IOCTL_GET_ATTRIBUTE, &request, 16, &reply, sizeof reply, &error) &&
            error == ERROR_INVALID_PARAMETER,
        "input of 16 bytes: error %lu", error);
  /* Four bytes cannot hold both the size and the status of the reply, so the call must fail before
     anything is read or written. */
  CHECK(!control(h, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, 4, &error) &&
            error == ERROR_INVALID_PARAMETER,
        "output of 4 bytes: error %lu", error);
  /* Looks at both earlier calls together: neither the reply nor the attribute's target may have
     lost its pattern. */
  CHECK(reply.size == 0xAAAAAAAAu && value == 0xAAAAAAAAu, "a refused call wrote something");
  /* Request and buffers are valid here, so the control code alone must cause the error. */
  CHECK(!control(h, 0x807AE0F0u, &request, sizeof request, &reply, sizeof reply, &error) && error == ERROR_INVALID_FUNCTION,
        "unknown code: error %lu", error);
}

/* Starts an asynchronous call; returns its call handle, 0 when it did not start. */
static uint64_t startCall(HANDLE h, uint32_t value32, OVERLAPPED* ov, uint64_t* word, HANDLE published, DWORD* error) {
  zyvelaAsyncStartRequest request;
  memset(&request, 0, sizeof request);
  *word = 0;
  request.callHandleAddress = (uint64_t)(uintptr_t)word;
  request.event = (uint64_t)(uintptr_t)published;
  request.value32 = value32;
  request.value16 = 0x1234;
  request.value8 = 0x56;
  memset(ov, 0, sizeof *ov);
  /* The event belongs to this one request. finished closes it; a caller that does not go through
     finished must close it itself, also when the start was refused. */
  ov->hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  /* Finishing at once counts as not started, even with success: a running call is expected to keep
     its start request pending. */
  if (DeviceIoControl(h, ZYVELA_IOCTL_ASYNC_START, &request, sizeof request, NULL, 0, NULL, ov)) {
    *error = 0;
    return 0;
  }
  *error = GetLastError();
  if (*error != ERROR_IO_PENDING) return 0;
  /* DeviceIoControl returning says nothing about word; only the event tells that the driver has
     stored the call handle there. On a timeout the request may still be pending, so the caller has
     to cancel it. */
  if (WaitForSingleObject(published, 5000) != WAIT_OBJECT_0) {
    CHECK(0, "call handle not published within 5 s");
    return 0;
  }
  return *word;
}

/* Waits for a start request to finish; returns its Win32 result. */
static DWORD finished(HANDLE h, OVERLAPPED* ov) {
  DWORD bytes = 0, result = ERROR_TIMEOUT;
  if (WaitForSingleObject(ov->hEvent, 5000) == WAIT_OBJECT_0)
    result = GetOverlappedResult(h, ov, &bytes, FALSE) ? 0 : GetLastError();
  CloseHandle(ov->hEvent);
  return result;
}

static void checkAsyncCall(HANDLE h) {
  /* Manual-reset, so it stays signalled after a start and has to be reset before it can announce
     the next handle. */
  HANDLE published = CreateEventA(NULL, TRUE, FALSE, NULL);
  OVERLAPPED ov;
  uint64_t word, handle;
  DWORD error;
  handle = startCall(h, 7, &ov, &word, published, &error);
  CHECK(error == ERROR_IO_PENDING && handle != 0, "start: error %lu, handle %llx", error, (unsigned long long)handle);
  if (handle != 0) {
    /* A wait of zero only looks at the state: the start must still be pending while its call runs. */
    CHECK(WaitForSingleObject(ov.hEvent, 0) == WAIT_TIMEOUT, "start finished before the stop");
    /* The stop takes the 8-byte call handle as its whole input and finishes at once, while the
       start request it ends finishes on its own event. */
    CHECK(control(h, ZYVELA_IOCTL_ASYNC_STOP, &handle, sizeof handle, NULL, 0, &error), "stop: error %lu", error);
    CHECK((error = finished(h, &ov)) == 0, "start after the stop: error %lu", error);
    /* Once the call has ended its handle must be unknown, so a repeated stop is answered as not
       found. */
    CHECK(!control(h, ZYVELA_IOCTL_ASYNC_STOP, &handle, sizeof handle, NULL, 0, &error) && error == ERROR_NOT_FOUND,
          "second stop: error %lu", error);
  } else {
    /* The start may be pending without a published handle, so it is ended before ov is used again
       below. */
    CancelIoEx(h, &ov);
    finished(h, &ov);
  }
  /* Cancelled by CancelIoEx: the start finishes with ERROR_OPERATION_ABORTED. */
  ResetEvent(published);
  handle = startCall(h, 8, &ov, &word, published, &error);
  CHECK(handle != 0, "second start: error %lu", error);
  /* Passing ov cancels just this request and leaves anything else on the handle alone. */
  CHECK(CancelIoEx(h, &ov), "CancelIoEx: error %lu", GetLastError());
  CHECK((error = finished(h, &ov)) == ERROR_OPERATION_ABORTED, "cancelled start: error %lu", error);
  if (handle != 0)
    CHECK(!control(h, ZYVELA_IOCTL_ASYNC_STOP, &handle, sizeof handle, NULL, 0, &error) && error == ERROR_NOT_FOUND,
          "stop after cancel: error %lu", error);
  /* Refused at once. */
  handle = startCall(h, KESTREL_ASYNC_REFUSE, &ov, &word, published, &error);
  /* The refusal must come from DeviceIoControl itself, so startCall returns before its wait; word
     still being 0 shows that no handle was handed out. */
  CHECK(handle == 0 && error == ERROR_NOT_SUPPORTED && word == 0, "refused start: error %lu", error);
  CloseHandle(ov.hEvent);
  CloseHandle(published);
}

/* Calls whose stop is refused: a cancel ends one, and only the cleanup of its file a stubborn one. */
static void checkRefusedStops(HANDLE h, const char* path) {
  HANDLE published = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE second;
  OVERLAPPED ov;
  uint64_t word, handle;
  DWORD error;
  handle = startCall(h, KESTREL_ASYNC_STOP_REFUSED, &ov, &word, published, &error);
  CHECK(handle != 0, "start of a call whose stop is refused: error %lu", error);
  CHECK(!control(h, ZYVELA_IOCTL_ASYNC_STOP, &handle, sizeof handle, NULL, 0, &error) && error == ERROR_ACCESS_DENIED,
        "refused stop: error %lu", error);
  /* A refusal must leave the call running, so the start is watched for 200 ms and must stay
     pending. */
  CHECK(WaitForSingleObject(ov.hEvent, 200) == WAIT_TIMEOUT, "the refused stop ended the call");
  CHECK(CancelIoEx(h, &ov), "CancelIoEx: error %lu", GetLastError());
  CHECK((error = finished(h, &ov)) == ERROR_OPERATION_ABORTED, "cancelled call: error %lu", error);

  /* A stubborn call on a second handle: the cancel is asked for but ignored; closing ends it. */
  second = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, NULL);
  CHECK(second != INVALID_HANDLE_VALUE, "second handle: error %lu", GetLastError());
  /* The stubborn call gets a file of its own, because it ends only when that file is closed; h
     must stay open for the checks that follow. */
  if (second != INVALID_HANDLE_VALUE) {
    /* Still signalled from the first start; without the reset startCall could read word before the
       new handle is stored. */
    ResetEvent(published);
    handle = startCall(second, KESTREL_ASYNC_STUBBORN, &ov, &word, published, &error);
    CHECK(handle != 0, "start of a stubborn call: error %lu", error);
    CHECK(!control(second, ZYVELA_IOCTL_ASYNC_STOP, &handle, sizeof handle, NULL, 0, &error) &&
              error == ERROR_ACCESS_DENIED,
          "stop of a stubborn call: error %lu", error);
    printf("checkDriver: CancelIoEx on a request the driver does not let go of: %s (error %lu)\n",
           CancelIoEx(second, &ov) ? "TRUE" : "FALSE", GetLastError());
    CHECK(WaitForSingleObject(ov.hEvent, 300) == WAIT_TIMEOUT, "the stubborn call ended at the cancel");
    /* This is the only handle to that file, so closing it triggers the driver's cleanup, which
       must finish the pending start. */
    CloseHandle(second);
    CHECK(WaitForSingleObject(ov.hEvent, 5000) == WAIT_OBJECT_0, "closing its handle did not end the stubborn call");
    /* GetOverlappedResult would need the file handle, which is closed by now, so the final status
       is read from the OVERLAPPED itself. The value is the NTSTATUS of a cancelled request. */
    CHECK(ov.Internal == 0xC0000120u, "stubborn call after the close: status %08lx", (unsigned long)ov.Internal);
    CloseHandle(ov.hEvent);
  }
  CloseHandle(published);
}

/* One read or write with an event of its own; *pending says whether it went pending. */
static BOOL transfer(HANDLE h, BOOL isRead, void* buffer, DWORD size, OVERLAPPED* ov, DWORD* bytes, BOOL* pending) {
  BOOL ok;
  memset(ov, 0, sizeof *ov);
  /* Separate events keep a waiting transfer apart from one that finishes meanwhile on the same
     handle. */
  ov->hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  *bytes = 0xAAAA;
  ok = isRead ? ReadFile(h, buffer, size, bytes, ov) : WriteFile(h, buffer, size, bytes, ov);
  *pending = !ok && GetLastError() == ERROR_IO_PENDING;
  return ok;
}

/* The result of a transfer that went pending, bounded; closes its event. */
static DWORD transferred(HANDLE h, OVERLAPPED* ov, DWORD* bytes) {
  DWORD result = ERROR_TIMEOUT;
  *bytes = 0;
  if (WaitForSingleObject(ov->hEvent, 5000) == WAIT_OBJECT_0)
    result = GetOverlappedResult(h, ov, bytes, FALSE) ? 0 : GetLastError();
  CloseHandle(ov->hEvent);
  return result;
}

/* Counts on an empty queue at the start and follows its fill level from step to step, so a changed
   length shifts the expected counts after it. */
static void checkByteQueue(HANDLE h) {
  /* Eight bytes more than the queue holds, so that one write can offer too much and one read can
     ask for more than there is. */
  char in[KESTREL_BYTE_QUEUE_CAPACITY + 8], out[KESTREL_BYTE_QUEUE_CAPACITY + 8];
  OVERLAPPED ov, waiting;
  DWORD bytes, error;
  BOOL pending, ok;
  memcpy(in, "hello world", 11);
  CHECK(transfer(h, FALSE, in, 6, &ov, &bytes, &pending) && bytes == 6, "write of 6: %lu bytes", bytes);
  CloseHandle(ov.hEvent);
  CHECK(transfer(h, FALSE, in + 6, 5, &ov, &bytes, &pending) && bytes == 5, "write of 5: %lu bytes", bytes);
  CloseHandle(ov.hEvent);
  memset(out, 0, sizeof out);
  /* The read runs across the border between the two writes: the queue keeps bytes, not messages.
     Of the 11 queued, 3 stay behind. */
  CHECK(transfer(h, TRUE, out, 8, &ov, &bytes, &pending) && bytes == 8 && memcmp(out, "hello wo", 8) == 0,
        "read of 8: %lu bytes '%.8s'", bytes, out);
  CloseHandle(ov.hEvent);
  /* Asks for 8 but must finish at once with the 3 left; a read waits only when nothing at all is
     queued. */
  CHECK(transfer(h, TRUE, out, 8, &ov, &bytes, &pending) && bytes == 3 && memcmp(out, "rld", 3) == 0,
        "read of the rest: %lu bytes", bytes);
  CloseHandle(ov.hEvent);

  /* A read of the empty queue waits for the next write. */
  ok = transfer(h, TRUE, out, 4, &waiting, &bytes, &pending);
  CHECK(!ok && pending, "read of an empty queue did not wait (error %lu)", GetLastError());
  /* The write takes all 6 bytes and finishes itself first; then serveWaiting hands 4 of them to
     the waiting read, which leaves ef in the queue. */
  CHECK(transfer(h, FALSE, "abcdef", 6, &ov, &bytes, &pending) && bytes == 6, "write behind a waiting read: %lu", bytes);
  CloseHandle(ov.hEvent);
  if (pending || !ok) {
    error = transferred(h, &waiting, &bytes);
    CHECK(error == 0 && bytes == 4 && memcmp(out, "abcd", 4) == 0, "the waiting read: error %lu, %lu bytes", error, bytes);
  }
  CHECK(transfer(h, TRUE, out, 8, &ov, &bytes, &pending) && bytes == 2 && memcmp(out, "ef", 2) == 0,
        "read after it: %lu bytes", bytes);
  CloseHandle(ov.hEvent);

  /* A write into the full queue waits for room. */
  memset(in, 'x', sizeof in);
  /* A write that finds some room finishes with what fits instead of waiting for the rest, so the 4
     bytes over are not taken. */
  CHECK(transfer(h, FALSE, in, KESTREL_BYTE_QUEUE_CAPACITY + 4, &ov, &bytes, &pending) &&
            bytes == KESTREL_BYTE_QUEUE_CAPACITY,
        "write beyond the capacity: %lu bytes", bytes);
  CloseHandle(ov.hEvent);
  ok = transfer(h, FALSE, "zz", 2, &waiting, &bytes, &pending);
  CHECK(!ok && pending, "write into a full queue did not wait (error %lu)", GetLastError());
  /* Taking 3 bytes makes room for the 2 waiting ones, and the queue ends up one byte short of
     full. */
  CHECK(transfer(h, TRUE, out, 3, &ov, &bytes, &pending) && bytes == 3, "read from the full queue: %lu", bytes);
  CloseHandle(ov.hEvent);
  if (pending || !ok) {
    error = transferred(h, &waiting, &bytes);
    CHECK(error == 0 && bytes == 2, "the waiting write: error %lu, %lu bytes", error, bytes);
  }
  /* The count is capacity - 3 + 2, and zz must stand at the very end: the waiting write was queued
     behind the older bytes. */
  CHECK(transfer(h, TRUE, out, sizeof out, &ov, &bytes, &pending) && bytes == KESTREL_BYTE_QUEUE_CAPACITY - 1 &&
            memcmp(out + bytes - 2, "zz", 2) == 0,
        "read of the whole queue: %lu bytes", bytes);
  CloseHandle(ov.hEvent);

  /* A waiting read ends by its cancel; the queue is left empty. */
  ok = transfer(h, TRUE, out, 4, &waiting, &bytes, &pending);
  CHECK(!ok && pending, "second read of an empty queue did not wait");
  if (pending) {
    CHECK(CancelIoEx(h, &waiting), "CancelIoEx of a waiting read: error %lu", GetLastError());
    CHECK((error = transferred(h, &waiting, &bytes)) == ERROR_OPERATION_ABORTED, "cancelled read: error %lu", error);
  } else {
    /* transferred is not called on this path, so the event is closed here. */
    CloseHandle(waiting.hEvent);
  }
}

/* Stores the value only when it exists and is a REG_DWORD; otherwise *value keeps what the caller
   put there. */
static int readBusValue(HKEY key, const char* name, unsigned* value) {
  DWORD type = 0, data = 0, size = sizeof data;
  if (RegQueryValueExA(key, name, NULL, &type, (BYTE*)&data, &size) != ERROR_SUCCESS || type != REG_DWORD) return 0;
  *value = data;
  return 1;
}

/* Walks the present interfaces; returns how many there are, recording each device's path. */
static int enumerate(device* devices, int count) {
  HDEVINFO set = SetupDiGetClassDevsA(&kestrelClass, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA ifd;
  DWORD index;
  int found = 0, i;
  if (set == INVALID_HANDLE_VALUE) return 0;
  /* main calls this repeatedly while devices appear, so the counts of an earlier round must not
     add up. */
  for (i = 0; i < count; ++i) devices[i].seen = 0;
  for (index = 0;; ++index) {
    /* The detail structure ends in a path of variable length; the union gives it room for that and
       keeps its alignment. */
    union {
      SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
      char bytes[600];
    } path;
    SP_DEVINFO_DATA info;
    /* No PCI bus has the number 999, so an interface whose location cannot be read matches no real
       location. */
    unsigned bus = 999, dev = 999, function = 999;
    HKEY parameters, busKey;
    memset(&ifd, 0, sizeof ifd);
    ifd.cbSize = sizeof ifd;
    if (!SetupDiEnumDeviceInterfaces(set, NULL, &kestrelClass, index, &ifd)) break;
    /* Counted before its details are read, so an interface with unreadable properties still adds
       to the total that main compares. */
    ++found;
    /* Set to the size of the fixed structure, as the call demands; the room really available is
       passed separately. */
    path.detail.cbSize = sizeof path.detail;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &ifd, &path.detail, sizeof path, NULL, &info)) continue;
    parameters = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (parameters == INVALID_HANDLE_VALUE) continue;
    if (RegOpenKeyExA(parameters, "BusProperties", 0, KEY_READ, &busKey) == ERROR_SUCCESS) {
      /* A location known only in part is discarded as a whole by resetting the bus. */
      if (!readBusValue(busKey, "pciBusNumber", &bus) || !readBusValue(busKey, "pciDeviceNumber", &dev) ||
          !readBusValue(busKey, "pciFunctionNumber", &function))
        bus = 999;
      RegCloseKey(busKey);
    }
    RegCloseKey(parameters);
    for (i = 0; i < count; ++i)
      if (devices[i].bus == bus && devices[i].device == dev && devices[i].function == function) {
        /* Two interfaces claiming one location bring this to 2, which main reports instead of
           using the path. */
        ++devices[i].seen;
        snprintf(devices[i].path, sizeof devices[i].path, "%s", path.detail.DevicePath);
      }
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

int main(int argc, char** argv) {
  device devices[16];
  int count = argc - 1, found = 0, i, attempt;
  char end;
  if (count < 1 || count > 16) {
    fprintf(stderr, "usage: checkDriver BUS:DEVICE.FUNCTION...\n");
    return 2;
  }
  for (i = 0; i < count; ++i) {
    memset(&devices[i], 0, sizeof devices[i]);
    /* The extra %c catches trailing text: 3:0.1 converts three fields, 3:0.1x four and 3:0 only
       two, and just three is accepted. */
    if (sscanf(argv[i + 1], "%u:%u.%u%c", &devices[i].bus, &devices[i].device, &devices[i].function, &end) != 3) {
      fprintf(stderr, "checkDriver: bad location '%s'\n", argv[i + 1]);
      return 2;
    }
  }
  /* The devices start in the background after the install: wait for them, bounded. */
  for (attempt = 0; attempt < 100; ++attempt) {
    found = enumerate(devices, count);
    /* More interfaces than expected also end the wait, and the comparison after the loop reports
       them. The bound is 100 rounds of 200 ms, or 20 s. */
    if (found >= count) break;
    Sleep(200);
  }
  if (found == 0) {
    fprintf(stderr, "checkDriver: FAIL: no kestrel interface is present after 20 s: the test driver did not start\n");
    return 1;
  }
  CHECK(found == count, "%d interfaces present, %d installed", found, count);
  for (i = 0; i < count; ++i) {
    char name[32];
    HANDLE h;
    snprintf(name, sizeof name, "%u:%u.%u", devices[i].bus, devices[i].device, devices[i].function);
    where = name;
    CHECK(devices[i].seen == 1, "interface with these BusProperties seen %d times", devices[i].seen);
    /* Without exactly one match there is no path to rely on; the device is skipped, and the
       failure just counted keeps the exit code at 1. */
    if (devices[i].seen != 1) continue;
    /* The overlapped flag is essential: on a synchronous handle, a start or a waiting read would
       block this thread, which is the one that has to stop or feed it. */
    h = CreateFileA(devices[i].path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    CHECK(h != INVALID_HANDLE_VALUE, "CreateFileA(%s): error %lu", devices[i].path, GetLastError());
    if (h == INVALID_HANDLE_VALUE) continue;
    checkAttributes(h, &devices[i]);
    checkFirmware(h);
    checkCallFailures(h);
    checkAsyncCall(h);
    checkRefusedStops(h, devices[i].path);
    checkByteQueue(h);
    CloseHandle(h);
    printf("checkDriver: %s %s\n", name, devices[i].path);
  }
  if (failures) {
    fprintf(stderr, "checkDriver: %d check(s) failed\n", failures);
    return 1;
  }
  printf("checkDriver: %d device(s) answer as the simulated driver does\n", count);
  return 0;
}
