// Inside the simulated kestrel driver: the state one device's driver keeps, shared by the
// files that answer its requests. Every function here expects `mutex` to be held unless it says
// otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "simwin/kestrelDriver.h"
#include "simwin/src/driver.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

namespace simwin {
namespace detail {

enum class AttributeType { text, u32 };

struct AttributeSlot {
  uint32_t id = 0;
  AttributeType type = AttributeType::u32;
  bool writable = false;
  std::size_t maxLength = 0;  // texts only, bytes without the NUL
  uint32_t number = 0;
  std::string text;  // capacity reserved up front, so a set never allocates
};

constexpr std::size_t kAttributeCount = attribute::kLast - attribute::kFirst + 1;

struct PendingCall {
  uint64_t handle = 0;
  uint64_t file = 0;
  IoCompletion done;
};

struct ScriptEntry {
  bool callFailure = false;
  DWORD error = 0;      // callFailure
  int32_t status = 0;   // reply
  uint32_t size = 0;    // reply, get attribute only
};

struct DriverState {
  mutable std::mutex mutex;
  std::array<AttributeSlot, kAttributeCount> attributes;
  std::deque<ScriptEntry> script;

  bool staged = false;
  std::vector<unsigned char> stagedImage;
  uint32_t stagedVersion = 0;
  uint32_t stagedChecksum = 0;
  uint64_t appliedCount = 0;

  std::vector<PendingCall> pending;
  uint64_t nextCallHandle = 0x5C000001;
};

// driver_attributes.cpp
void initialiseAttributes(DriverState& state, const DriverIdentity& identity);
AttributeSlot* findAttribute(DriverState& state, uint32_t id);
void storeText(AttributeSlot& slot, const char* text, std::size_t length);
int32_t getAttribute(DriverState& state, const kestrelAttributeRequest& request, uint32_t& reportedSize);
int32_t setAttribute(DriverState& state, const kestrelAttributeRequest& request);

// driver_firmware.cpp. callError: set to a Win32 error when the request itself must fail.
int32_t loadFirmware(DriverState& state, const kestrelLoadFirmwareRequest& request, DWORD& callError);
int32_t applyFirmware(DriverState& state, const kestrelApplyFirmwareRequest& request);

// driver_async.cpp; called without the lock, they finish the request themselves.
void startAsyncCall(DriverState& state, const IoRequest& request, IoCompletion done);
void stopAsyncCall(DriverState& state, const IoRequest& request, IoCompletion done);
// Finishes, with error, every pending call of that file (or of every file when all is true).
std::size_t finishPending(DriverState& state, bool all, uint64_t file, DWORD error);

}  // namespace detail
}  // namespace simwin
