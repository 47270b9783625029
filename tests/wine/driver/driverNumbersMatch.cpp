// The Wine test driver and simwin's driver must speak the same numbers: checked at compile time.
#include "simwin/kestrelDriver.h"
#include "tests/wine/driver/driverNumbers.h"

namespace a = simwin::attribute;
namespace s = simwin::driverStatus;
namespace f = simwin::firmware;

// Compares each constant of the two headers while compiling and produces nothing to run. A
// difference stops the build, and the quoted text names the value that drifted. Nothing here
// discovers new constants by itself, so one added to both headers needs its own assertion.
static_assert(a::kSerialNumber == KESTREL_ATTR_SERIAL_NUMBER, "serial number");
static_assert(a::kModelName == KESTREL_ATTR_MODEL_NAME, "model name");
static_assert(a::kFirmwareVersion == KESTREL_ATTR_FIRMWARE_VERSION, "firmware version");
static_assert(a::kVendorId == KESTREL_ATTR_VENDOR_ID, "vendor id");
static_assert(a::kDeviceId == KESTREL_ATTR_DEVICE_ID, "device id");
static_assert(a::kLinkSpeed == KESTREL_ATTR_LINK_SPEED, "link speed");
static_assert(a::kLinkWidth == KESTREL_ATTR_LINK_WIDTH, "link width");
static_assert(a::kLinkState == KESTREL_ATTR_LINK_STATE, "link state");
static_assert(a::kTemperature == KESTREL_ATTR_TEMPERATURE, "temperature");
static_assert(a::kAlias == KESTREL_ATTR_ALIAS, "alias");
static_assert(a::kBeacon == KESTREL_ATTR_BEACON, "beacon");
static_assert(a::kPendingFirmwareVersion == KESTREL_ATTR_PENDING_FIRMWARE_VERSION, "pending version");
static_assert(a::kStagedFirmwareSize == KESTREL_ATTR_STAGED_FIRMWARE_SIZE, "staged size");
// The range also sizes the device model's attribute array, so its ends matter as much as the
// single identifiers.
static_assert(a::kFirst == KESTREL_ATTR_FIRST && a::kLast == KESTREL_ATTR_LAST, "attribute range");
static_assert(simwin::linkState::kDown == KESTREL_LINK_DOWN && simwin::linkState::kUp == KESTREL_LINK_UP &&
                  simwin::linkState::kTraining == KESTREL_LINK_TRAINING,
              "link states");
// Both limits leave out the terminating NUL; the model's text buffers add a byte for it.
static_assert(simwin::kMaxAliasLength == KESTREL_MAX_ALIAS_LENGTH, "alias length");
static_assert(simwin::kMaxTextLength == KESTREL_MAX_TEXT_LENGTH, "text length");

// The model's status goes into the reply unchanged, so the numeric values must agree, not just the
// names.
static_assert(s::kOk == KESTREL_DRV_OK, "ok");
static_assert(s::kUnknownAttribute == KESTREL_DRV_UNKNOWN_ATTRIBUTE, "unknown attribute");
static_assert(s::kReadOnly == KESTREL_DRV_READ_ONLY, "read only");
static_assert(s::kWrongSize == KESTREL_DRV_WRONG_SIZE, "wrong size");
static_assert(s::kTextTooLong == KESTREL_DRV_TEXT_TOO_LONG, "text too long");
static_assert(s::kBufferTooSmall == KESTREL_DRV_BUFFER_TOO_SMALL, "buffer too small");
static_assert(s::kNullBuffer == KESTREL_DRV_NULL_BUFFER, "null buffer");
static_assert(s::kInvalidValue == KESTREL_DRV_INVALID_VALUE, "invalid value");
static_assert(s::kNothingStaged == KESTREL_DRV_NOTHING_STAGED, "nothing staged");
static_assert(s::kImageEmpty == KESTREL_DRV_IMAGE_EMPTY, "image empty");
static_assert(s::kImageTooLarge == KESTREL_DRV_IMAGE_TOO_LARGE, "image too large");
static_assert(s::kChecksumMismatch == KESTREL_DRV_CHECKSUM_MISMATCH, "checksum mismatch");
// From here on the codes are warnings and positive, while the failures above are negative.
static_assert(s::kImageAlreadyStaged == KESTREL_DRV_IMAGE_ALREADY_STAGED, "already staged");
static_assert(s::kFirmwareUnchanged == KESTREL_DRV_FIRMWARE_UNCHANGED, "firmware unchanged");
static_assert(s::kValueUnchanged == KESTREL_DRV_VALUE_UNCHANGED, "value unchanged");

static_assert(f::kMaxImageSize == KESTREL_FW_MAX_IMAGE_SIZE, "image size");
static_assert(f::kApplyNow == KESTREL_FW_APPLY_NOW && f::kApplyVerify == KESTREL_FW_APPLY_VERIFY, "apply values");
static_assert(f::kNoChecksum == KESTREL_FW_NO_CHECKSUM, "no checksum");
static_assert(f::version(2, 5, 1) == KESTREL_FW_VERSION(2, 5, 1), "version encoding");
static_assert(f::version(0x1234, 0x1FF, 0x2FF) == KESTREL_FW_VERSION(0x1234, 0x1FF, 0x2FF), "version masking");
static_assert(simwin::asyncCall::kRefuse == KESTREL_ASYNC_REFUSE, "refused async call");
static_assert(simwin::asyncCall::kStopRefused == KESTREL_ASYNC_STOP_REFUSED, "async call whose stop fails");
static_assert(simwin::asyncCall::kStubborn == KESTREL_ASYNC_STUBBORN, "async call that ignores cancellation");
static_assert(simwin::asyncCall::kWarning == KESTREL_ASYNC_WARNING, "async start that ends with a warning");
static_assert(simwin::asyncCall::kWarningBytes == KESTREL_ASYNC_WARNING_BYTES, "bytes of the warning");
static_assert(simwin::asyncCall::kWarningFill == KESTREL_ASYNC_WARNING_FILL, "fill of the warning");
static_assert(simwin::byteQueue::kCapacity == KESTREL_BYTE_QUEUE_CAPACITY, "byte queue capacity");
