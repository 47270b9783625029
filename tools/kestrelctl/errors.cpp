#include "errors.h"

#include "catalogue.h"
#include "kestrel.h"

namespace kestrelctl {
namespace {

// The driver's answer while a device starts; on Linux the machine is simwin's, which also answers
// it while it cannot be set up, and then says why on standard error just before.
#if defined(_WIN32)
constexpr const char* kNotReadyHint = "wait until the device has started, then retry";
#else
constexpr const char* kNotReadyHint =
    "wait until the device has started, then retry; if simwin said above that the machine cannot be set up, "
    "mend SIMWIN_SERVER or SIMWIN_MACHINE first";
#endif

const char* libraryHint(int32_t status) {
  switch (status) {
    case KESTREL_E_NO_SESSION: return "the session was lost: run the command again";
    case KESTREL_E_INVALID_ARGUMENT: return "check the value: texts need 1 byte or more, images 1 byte to 4 GiB";
    case KESTREL_E_INTERNAL: return "run the command again; if it persists, free memory and retry";
    case KESTREL_E_NO_FREE_SESSION: return "close other programs that use kestrel, then retry";
    case KESTREL_E_BUFFER_TOO_SMALL: return "the devices changed while listing: run the command again";
    case KESTREL_E_UNKNOWN_DEVICE: return "device not in this session: run 'kestrelctl list'";
    case KESTREL_E_DEVICE_ALREADY_OPEN: return "the device is already open: run the command again";
    case KESTREL_E_DEVICE_NOT_OPEN: return "the device was closed: run the command again";
    case KESTREL_E_OUT_OF_RESOURCES: return "close other programs to free memory, then retry";
    case KESTREL_E_NOT_SUPPORTED: return "the driver does not support this: check the attribute in the catalogue";
    case KESTREL_E_IO_FAILURE: return "check the device's cable and link, then retry";
    case KESTREL_E_INVALID_PARAMETER: return "check the attribute identifier and the value against the catalogue";
    case KESTREL_E_NOT_FOUND: return "the driver installation looks incomplete: reinstall the driver";
    case KESTREL_E_TIMEOUT: return "the device did not answer in time: check the link and retry";
    case KESTREL_E_SYSTEM_INTERNAL: return "retry; if it persists, restart the machine";
    case KESTREL_E_ACCESS_DENIED: return "run as administrator, or close the program that holds the device";
    case KESTREL_E_NOT_READY: return kNotReadyHint;
    case KESTREL_E_END_OF_DATA: return "the driver had no more data: retry";
    case KESTREL_E_ALREADY_EXISTS: return "the driver reports a conflict: retry";
    case KESTREL_E_PLATFORM_BUFFER_TOO_SMALL: return "a device property is malformed: reinstall the driver";
    case KESTREL_E_DEVICE_REMOVED: return "the device is gone: check the cable, then run 'kestrelctl list'";
    case KESTREL_E_INSUFFICIENT_POWER: return "check the device's power supply";
    case KESTREL_E_BUSY: return "the device is busy: wait a moment and retry";
    default: return nullptr;
  }
}

}  // namespace

// The base class is built before the members, so the message copies operation while it still holds
// its text; only then is it moved into operation_.
ApiError::ApiError(std::string operation, int32_t status)
    : std::runtime_error(operation + " failed"), operation_(std::move(operation)), status_(status) {}

StatusDescription describeStatus(int32_t status, const Catalogue* catalogue) {
  // The library's own codes and the platform's come first: the header names them.
  if (const char* name = kestrelStatusName(status)) {
    const char* hint = libraryHint(status);
    // Codes from -52999 to -52000 count as the platform's, and so does KESTREL_W_PENDING whatever
    // its number; -388839 is outside the range and becomes "library".
    bool platform = (status <= -52000 && status > -53000) || status == KESTREL_W_PENDING;
    return {name, kestrelStatusText(status), hint ? hint : "", platform ? "platform" : "library"};
  }
  if (catalogue) {
    if (const DriverStatus* named = catalogue->status(status)) return {named->name, named->meaning, named->hint, "driver"};
  }
  return {"driver code", kestrelStatusText(status), "see the driver's documentation of its status codes", "driver"};
}

// The line holds no time or counter, so the same failure gives the same text: runWatch compares
// lines to report a lasting failure once.
std::string describe(const ApiError& error, const Catalogue* catalogue) {
  StatusDescription status = describeStatus(error.status(), catalogue);
  std::string line = error.operation() + ": " + std::to_string(error.status()) + " " + status.name + " (" +
                     status.meaning + ")";
  if (!status.hint.empty()) line += "; try: " + status.hint;
  return line;
}

}  // namespace kestrelctl
