// The simulated kestrel driver's own numbers: attribute identifiers, driver status codes,
// firmware values and the asynchronous-call values. Tests, tools and machine descriptions use
// these names; doc/simulated-driver.md describes each one. Constants only, no simwin code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simwin {

// Attribute identifiers (the first field of a get or set attribute request).
namespace attribute {
constexpr uint32_t kSerialNumber = 0x0001;           // text, read
constexpr uint32_t kModelName = 0x0002;              // text, read
constexpr uint32_t kFirmwareVersion = 0x0003;        // text, read; changed by apply
constexpr uint32_t kVendorId = 0x0004;               // u32, read
constexpr uint32_t kDeviceId = 0x0005;               // u32, read
constexpr uint32_t kLinkSpeed = 0x0006;              // u32, read, GT/s
constexpr uint32_t kLinkWidth = 0x0007;              // u32, read, lanes
constexpr uint32_t kLinkState = 0x0008;              // u32, read, see linkState
constexpr uint32_t kTemperature = 0x0009;            // u32, read, degrees Celsius
constexpr uint32_t kAlias = 0x000A;                  // text, read-write
constexpr uint32_t kBeacon = 0x000B;                 // u32, read-write, 0 off / 1 on
constexpr uint32_t kPendingFirmwareVersion = 0x000C; // text, read; "" when nothing is staged
constexpr uint32_t kStagedFirmwareSize = 0x000D;     // u32, read; bytes staged, 0 when none
constexpr uint32_t kFirst = kSerialNumber;
constexpr uint32_t kLast = kStagedFirmwareSize;
}  // namespace attribute

// Values of attribute::kLinkState.
namespace linkState {
constexpr uint32_t kDown = 0;
constexpr uint32_t kUp = 1;
constexpr uint32_t kTraining = 2;
}  // namespace linkState

// Longest text (bytes, without the terminating NUL) each text attribute holds.
constexpr std::size_t kMaxAliasLength = 63;
constexpr std::size_t kMaxTextLength = 63;  // read-only texts set by the machine are cut here

// Driver status codes in the replies: 0 success, negative error, positive warning.
namespace driverStatus {
constexpr int32_t kOk = 0;
constexpr int32_t kUnknownAttribute = -20001;   // no attribute with that identifier
constexpr int32_t kReadOnly = -20002;           // set on an attribute that is read only
constexpr int32_t kWrongSize = -20003;          // numeric value not exactly 4 bytes
constexpr int32_t kTextTooLong = -20004;        // text longer than the attribute holds
constexpr int32_t kBufferTooSmall = -20005;     // get buffer smaller than the value (size reported)
constexpr int32_t kNullBuffer = -20006;         // null address with a non-zero size
constexpr int32_t kInvalidValue = -20007;       // value outside the attribute's or request's range
constexpr int32_t kNothingStaged = -20008;      // apply with no firmware image loaded
constexpr int32_t kImageEmpty = -20009;         // load of an image of 0 bytes
constexpr int32_t kImageTooLarge = -20010;      // load of an image above kMaxFirmwareImageSize
constexpr int32_t kChecksumMismatch = -20011;   // load whose checksum value does not match
constexpr int32_t kImageAlreadyStaged = 20001;  // warning: load of the image already staged
constexpr int32_t kFirmwareUnchanged = 20002;   // warning: apply of the version already running
constexpr int32_t kValueUnchanged = 20003;      // warning: set to the value the attribute holds
}  // namespace driverStatus

// Firmware load: value1 is the image's version (major << 16 | minor << 8 | patch, not 0),
// value2 its checksum (firmwareChecksum below) or 0 for none.
namespace firmware {
constexpr uint32_t kMaxImageSize = 16u * 1024u * 1024u;
constexpr uint32_t kApplyNow = 0;     // apply value: install the staged image
constexpr uint32_t kApplyVerify = 1;  // apply value: check the staged image, keep it staged
constexpr uint32_t kNoChecksum = 0;

constexpr uint32_t version(uint32_t major, uint32_t minor, uint32_t patch) {
  return (major << 16) | ((minor & 0xFFu) << 8) | (patch & 0xFFu);
}

// Sum of the image's bytes, modulo 2^32.
inline uint32_t checksum(const void* image, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(image);
  uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
  return sum;
}
}  // namespace firmware

// The asynchronous call (requests 0x22FC00 / 0x22FC04).
namespace asyncCall {
// A start request with this value32 is refused at once: the call fails with ERROR_NOT_SUPPORTED.
constexpr uint32_t kRefuse = 0xFFFFFFFFu;
// The call starts, but every stop request for it fails with ERROR_ACCESS_DENIED; a cancel, the
// file's cleanup or the device's removal still finish it.
constexpr uint32_t kStopRefused = 0xFFFFFFFEu;
// As kStopRefused, and the start ignores cancellation too: only the cleanup of its file (its last
// handle closed) or the device's removal finish it.
constexpr uint32_t kStubborn = 0xFFFFFFFDu;
// A start request with this value32 finishes at once with a warning, STATUS_BUFFER_OVERFLOW
// (ERROR_MORE_DATA), after the driver filled its output buffer (any size, here only) with up to
// kWarningBytes bytes of kWarningFill: what a driver does that returns part of a longer answer.
constexpr uint32_t kWarning = 0xFFFFFFFCu;
constexpr uint32_t kWarningBytes = 16;
constexpr uint8_t kWarningFill = 0x5A;
}  // namespace asyncCall

// ReadFile and WriteFile, on a device whose driver takes them: one byte queue per device.
namespace byteQueue {
constexpr uint32_t kCapacity = 256;  // bytes the queue holds; a write into a full queue waits
}  // namespace byteQueue

}  // namespace simwin
