// The twelve exported functions: argument checks that need no manager, then one manager
// operation under a hold on the process-wide state; no exception leaves here, only its status
// code.
#include "include/kestrel.h"

#include "source/user/cSessionManager.h"
#include "source/user/makeDeviceIdentifier.h"
#include "source/user/processState.h"
#include "source/user/translateCurrentException.h"

using nKestrel_19_5::cSessionManager;
using nKestrel_19_5::tStateHold;

namespace {

// Turns C calls into cSessionManager operations. Each function creates a tStateHold before it asks
// for the manager and keeps it until return, so the manager pointer is used only under the hold.
// The operation runs as a lambda inside forward, which turns a throw into the returned code.
// Sessions come first: a handle from CabledPcie_OpenSession selects the device table that the
// other calls work on, and a device must be opened in that session before its attributes or
// firmware can be reached.
constexpr int32_t kNoSessionManager = -388830;
constexpr int32_t kInvalidArgument = -388831;

// Runs the operation at once, so lambdas may capture the caller's locals by reference. With
// noexcept, an exception escaping the translation itself would end the process instead of
// unwinding into C callers.
template <typename Operation>
int32_t forward(Operation operation) noexcept {
  try {
    operation();
    return KESTREL_OK;
  } catch (...) {
    return nKestrel_19_5::translateCurrentException();
  }
}

}  // namespace

extern "C" {

KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenSession(uint32_t* session) {
  if (session == nullptr) return kInvalidArgument;
  const tStateHold hold;
  // Asks for admission rather than a manager, unlike the other functions, so a missing manager
  // alone does not refuse the call here.
  if (!hold.admitted()) return kNoSessionManager;  // the library is being torn down
  // The out-parameter is written only once the session exists.
  return forward([&] { *session = nKestrel_19_5::openSessionWithManager(); });
}

KESTREL_API void KESTREL_CALL CabledPcie_CloseSession(uint32_t session) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return;
  // The code from forward is dropped because the function returns void; an unknown session is a
  // silent no-op in closeSession.
  forward([&] { manager->closeSession(session); });
}

// On entry count holds the capacity of devices, on return the number in the session's table. With
// 3 devices and a capacity of 2, count becomes 3, no identifier is copied and -388838 is raised; a
// null devices does the same, which serves as a size query.
KESTREL_API int32_t KESTREL_CALL CabledPcie_GetDevices(uint32_t session, uint16_t* devices, uint32_t* count) {
  if (count == nullptr) return kInvalidArgument;
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  return forward([&] { manager->getDevices(session, devices, count); });
}

KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenDeviceByPciLocation(uint32_t session, uint8_t bus, uint8_t device,
                                                                    uint8_t function, uint16_t* deviceIdentifier) {
  if (deviceIdentifier == nullptr) return kInvalidArgument;
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  // Written before the open, so the caller has the identifier whatever the open's result.
  const uint16_t identifier = nKestrel_19_5::makeDeviceIdentifier(bus, device, function);
  *deviceIdentifier = identifier;
  // Raises -388839 if the identifier is not in the table filled when the session was opened, and
  // -388840 if this session already has it open.
  return forward([&] { manager->openDevice(session, identifier); });
}

KESTREL_API int32_t KESTREL_CALL CabledPcie_OpenDeviceByDeviceIdentifier(uint32_t session, uint16_t deviceIdentifier) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  return forward([&] { manager->openDevice(session, deviceIdentifier); });
}

KESTREL_API void KESTREL_CALL CabledPcie_CloseDevice(uint32_t session, uint16_t deviceIdentifier) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return;
  forward([&] { manager->closeDevice(session, deviceIdentifier); });
}

// The image is checked by the manager, not here, so without a manager even a null image yields
// -388830 rather than -388831.
KESTREL_API int32_t KESTREL_CALL CabledPcie_LoadFirmwareImage(uint32_t session, uint16_t deviceIdentifier,
                                                              uint32_t value1, uint32_t value2, const uint8_t* image,
                                                              uint64_t imageSize) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  return forward([&] { manager->loadFirmwareImage(session, deviceIdentifier, value1, value2, image, imageSize); });
}

// Here value comes before deviceIdentifier, unlike the other calls; swapped integer arguments
// would still compile.
KESTREL_API int32_t KESTREL_CALL CabledPcie_ApplyFirmware(uint32_t session, uint32_t value, uint16_t deviceIdentifier) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  return forward([&] { manager->applyFirmware(session, value, deviceIdentifier); });
}

KESTREL_API int32_t KESTREL_CALL CabledPcie_GetAttributeUTF8(uint32_t session, uint16_t deviceIdentifier,
                                                             uint32_t attribute, char* value, uint64_t* valueSize) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  // valueSize is the buffer size on entry and is overwritten after the driver request, even a
  // failed one. It stays untouched when the session or open device is not found.
  return forward([&] { manager->getAttributeUTF8(session, deviceIdentifier, attribute, value, valueSize); });
}

KESTREL_API int32_t KESTREL_CALL CabledPcie_GetAttributeU32(uint32_t session, uint16_t deviceIdentifier,
                                                            uint32_t attribute, uint32_t* value) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  return forward([&] { manager->getAttributeU32(session, deviceIdentifier, attribute, value); });
}

KESTREL_API int32_t KESTREL_CALL CabledPcie_SetAttributeUTF8(uint32_t session, uint16_t deviceIdentifier,
                                                             uint32_t attribute, const char* value,
                                                             uint64_t valueSize) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  // valueSize alone sets how many bytes are sent, as no terminator is searched for; 0 is refused
  // with -388831.
  return forward([&] { manager->setAttributeUTF8(session, deviceIdentifier, attribute, value, valueSize); });
}

KESTREL_API int32_t KESTREL_CALL CabledPcie_SetAttributeU32(uint32_t session, uint16_t deviceIdentifier,
                                                            uint32_t attribute, uint32_t value) {
  const tStateHold hold;
  cSessionManager* const manager = hold.manager();
  if (manager == nullptr) return kNoSessionManager;
  return forward([&] { manager->setAttributeU32(session, deviceIdentifier, attribute, value); });
}

}  // extern "C"
