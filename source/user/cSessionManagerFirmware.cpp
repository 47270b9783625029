// The firmware operations of cSessionManager: the image goes to the driver whole, in one request.
#include <limits>

#include "source/user/cSessionManager.h"
#include "zyerr/Exception.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

using nZYVELA000::tCriticalSectionGuard;
using nZYVELA000::throwIfFailed;
using nZYVELA000::tStatus;

void cSessionManager::loadFirmwareImage(uint32_t session, uint16_t identifier, uint32_t value1, uint32_t value2,
                                        const uint8_t* image, uint64_t imageSize) {
  // An image of 4 GiB or more cannot be described by the request's 32-bit size; refused rather than cut.
  if (image == nullptr || imageSize == 0 || imageSize > std::numeric_limits<uint32_t>::max())
    zyerr::throwError(-388831, "(-388830-1)", kSessionManagerFile, kLineLoadFirmwareImageBadImage);
  tCriticalSectionGuard guard(lock);
  tDeviceInUse device(*this, session, identifier);
  // Raised as in the attribute requests (cSessionManagerAttributes.cpp).
  tStatus status;
  device->loadFirmwareImage(value1, value2, image, static_cast<uint32_t>(imageSize), status);
  throwIfFailed(status);
}

void cSessionManager::applyFirmware(uint32_t session, uint32_t value, uint16_t identifier) {
  tCriticalSectionGuard guard(lock);
  tDeviceInUse device(*this, session, identifier);
  tStatus status;
  device->applyFirmware(value, status);
  throwIfFailed(status);
}

}  // namespace nKestrel_19_5
