// The simulated kestrel driver's firmware: load stages a copy of the image, apply installs it.
#include <cstdio>
#include <cstring>
#include <new>

#include "simwin/src/driver_state.h"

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

int32_t loadFirmware(DriverState& state, const kestrelLoadFirmwareRequest& request, DWORD& callError) {
  const unsigned char* image =
      reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(request.image));
  // A failed load leaves whatever was staged before in place.
  if (image == nullptr && request.size != 0) return driverStatus::kNullBuffer;
  if (request.size == 0) return driverStatus::kImageEmpty;
  if (request.size > firmware::kMaxImageSize) return driverStatus::kImageTooLarge;
  if (request.value1 == 0) return driverStatus::kInvalidValue;
  if (request.value2 != firmware::kNoChecksum && firmware::checksum(image, request.size) != request.value2) {
    return driverStatus::kChecksumMismatch;
  }
  if (state.staged && state.stagedVersion == request.value1 && state.stagedChecksum == request.value2 &&
      state.stagedImage.size() == request.size &&
      std::memcmp(state.stagedImage.data(), image, request.size) == 0) {
    return driverStatus::kImageAlreadyStaged;
  }
  try {
    std::vector<unsigned char> copy(image, image + request.size);
    state.stagedImage.swap(copy);
  } catch (const std::bad_alloc&) {
    // As a kernel driver out of pool memory: the request fails, the staging area is unchanged.
    callError = ERROR_NO_SYSTEM_RESOURCES;
    return driverStatus::kOk;
  }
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
