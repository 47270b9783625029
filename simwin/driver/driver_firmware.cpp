// The simulated kestrel driver's firmware: load stages a copy of the image, apply installs it.
#include <cstdio>
#include <cstring>
#include <new>

#include "simwin/driver/driver_state.h"

namespace simwin {
namespace detail {
namespace {

std::size_t formatVersion(uint32_t version, char (&text)[24]) {
  const int n = std::snprintf(text, sizeof text, "%u.%u.%u", version >> 16, (version >> 8) & 0xFFu,
                              version & 0xFFu);
  return static_cast<std::size_t>(n);
}

bool stagedIsRunning(DriverState& state) {
  char text[24] = {};
  const std::size_t length = formatVersion(state.stagedVersion, text);
  const std::string& running = findAttribute(state, attribute::kFirmwareVersion)->text;
  return running.size() == length && std::memcmp(running.data(), text, length) == 0;
}

}  // namespace

void publishStaging(DriverState& state) {
  char text[24] = {};
  const std::size_t length = state.staged ? formatVersion(state.stagedVersion, text) : 0;
  storeText(*findAttribute(state, attribute::kPendingFirmwareVersion), text, length);
  findAttribute(state, attribute::kStagedFirmwareSize)->number =
      state.staged ? static_cast<uint32_t>(state.stagedImage.size()) : 0;
}

int32_t loadFirmware(DriverState& state, const kestrelLoadFirmwareRequest& request, CallerMemory& memory,
                     DWORD& callError) {
  // A failed load leaves whatever was staged before in place.
  if (request.image == 0 && request.size != 0) return driverStatus::kNullBuffer;
  if (request.size == 0) return driverStatus::kImageEmpty;
  if (request.size > firmware::kMaxImageSize) return driverStatus::kImageTooLarge;
  if (request.value1 == 0) return driverStatus::kInvalidValue;
  // The image is taken from the caller's memory into a buffer of the driver's before it is looked at.
  std::vector<unsigned char> copy;
  try {
    copy.resize(request.size);
  } catch (const std::bad_alloc&) {
    // As a kernel driver out of pool memory: the request fails, the staging area is unchanged.
    callError = ERROR_NO_SYSTEM_RESOURCES;
    return driverStatus::kOk;
  }
  if (!memory.read(request.image, copy.data(), copy.size())) {
    callError = ERROR_INVALID_USER_BUFFER;
    return driverStatus::kOk;
  }
  if (request.value2 != firmware::kNoChecksum && firmware::checksum(copy.data(), copy.size()) != request.value2) {
    return driverStatus::kChecksumMismatch;
  }
  if (state.staged && state.stagedVersion == request.value1 && state.stagedChecksum == request.value2 &&
      state.stagedImage == copy) {
    return driverStatus::kImageAlreadyStaged;
  }
  state.stagedImage.swap(copy);
  state.staged = true;
  state.stagedVersion = request.value1;
  state.stagedChecksum = request.value2;
  publishStaging(state);
  return driverStatus::kOk;
}

int32_t applyFirmware(DriverState& state, const kestrelApplyFirmwareRequest& request) {
  if (request.value != firmware::kApplyNow && request.value != firmware::kApplyVerify) {
    return driverStatus::kInvalidValue;
  }
  if (!state.staged) return driverStatus::kNothingStaged;
  const int32_t status = stagedIsRunning(state) ? driverStatus::kFirmwareUnchanged : driverStatus::kOk;
  if (request.value == firmware::kApplyVerify) return status;
  char text[24] = {};
  storeText(*findAttribute(state, attribute::kFirmwareVersion), text, formatVersion(state.stagedVersion, text));
  state.staged = false;
  std::vector<unsigned char>().swap(state.stagedImage);
  state.stagedVersion = 0;
  state.stagedChecksum = 0;
  ++state.appliedCount;
  publishStaging(state);
  return status;
}

}  // namespace detail
}  // namespace simwin
