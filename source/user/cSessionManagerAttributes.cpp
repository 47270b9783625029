// The attribute operations of cSessionManager: identifiers and values go to the driver unchanged.
#include <limits>

#include "source/user/cSessionManager.h"
#include "zyerr/Exception.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

using nZYVELA000::tCriticalSectionGuard;
using nZYVELA000::tStatus;
using nZYVELA000::throwIfFailed;

// The requests whose failure is raised with the record's own details call throwIfFailed right
// after the request, where a tStatusScope's end would raise it: the same exception at the same
// point. The scope asks the C++ runtime on every request how many exceptions are in flight
// (emulated thread-local storage in kestrel.dll), to compare at its end; but the request throws
// nothing, so the count at the end is always the one at the start and the scope always raises,
// also in a call made while the caller's own exception unwinds.

namespace {
constexpr uint64_t kLargestWireSize = std::numeric_limits<uint32_t>::max();
}

void cSessionManager::getAttributeUTF8(uint32_t session, uint16_t identifier, uint32_t attribute, char* value,
                                       uint64_t* valueSize) {
  if (valueSize == nullptr)
    zyerr::throwError(-388831, "(-388830-1)", kSessionManagerFile, kLineGetAttributeUTF8NullSize);
  tCriticalSectionGuard guard(lock);
  tDeviceInUse device(*this, session, identifier);

  // The request carries 32 bits: a larger buffer is offered as the largest size that fits,
  // never as its truncated low bits.
  uint32_t size = *valueSize > kLargestWireSize ? static_cast<uint32_t>(kLargestWireSize)
                                                : static_cast<uint32_t>(*valueSize);
  tStatus status;
  device->getAttribute(attribute, value, &size, status);
  // Written back whatever the outcome: the size the driver reported, or the one sent.
  *valueSize = size;
  if (status.getCode() < 0)
    zyerr::throwError(status.getCode(), "l_Status.getCode()", kSessionManagerFile, kLineGetAttributeUTF8Failed);
}

void cSessionManager::getAttributeU32(uint32_t session, uint16_t identifier, uint32_t attribute, uint32_t* value) {
  if (value == nullptr)
    zyerr::throwError(-388831, "(-388830-1)", kSessionManagerFile, kLineGetAttributeU32NullValue);
  tCriticalSectionGuard guard(lock);
  tDeviceInUse device(*this, session, identifier);
  uint32_t size = sizeof *value;
  tStatus status;
  device->getAttribute(attribute, value, &size, status);
  throwIfFailed(status);
}

void cSessionManager::setAttributeUTF8(uint32_t session, uint16_t identifier, uint32_t attribute,
                                       const char* value, uint64_t valueSize) {
  // A size beyond 32 bits cannot be sent whole; refused rather than cut.
  if (value == nullptr || valueSize == 0 || valueSize > kLargestWireSize)
    zyerr::throwError(-388831, "(-388830-1)", kSessionManagerFile, kLineSetAttributeUTF8BadValue);
  tCriticalSectionGuard guard(lock);
  tDeviceInUse device(*this, session, identifier);
  tStatus status;
  device->setAttribute(attribute, value, static_cast<uint32_t>(valueSize), status);
  throwIfFailed(status);
}

void cSessionManager::setAttributeU32(uint32_t session, uint16_t identifier, uint32_t attribute, uint32_t value) {
  tCriticalSectionGuard guard(lock);
  tDeviceInUse device(*this, session, identifier);
  tStatus status;
  // The driver reads the value's four bytes, little-endian on every target of ours.
  device->setAttribute(attribute, &value, sizeof value, status);
  throwIfFailed(status);
}

}  // namespace nKestrel_19_5
