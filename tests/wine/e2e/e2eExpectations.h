// What kestrel shows through its twelve exports on the end-to-end machine: three kestrel devices
// (installed under Wine by scripts/wine-e2e, at the same locations) whose driver answers as the
// simulated driver does. One table for every platform the scenario runs on.
#pragma once

#include <cstdint>

#include "include/kestrel.h"
#include "tests/wine/driver/driverNumbers.h"

namespace e2e {

struct ExpectedDevice {
  uint8_t bus, device, function;
  uint16_t identifier;  // bus * 256 + device * 8 + function
  const char* serialNumber;
};

// In ascending identifier order, as a session lists them (the install order is 3:0.0, 1:0.1, 7:2.3).
constexpr ExpectedDevice kDevices[] = {
    {1, 0, 1, 0x0101, "KS0100100257"},
    {3, 0, 0, 0x0300, "KS0300000768"},
    {7, 2, 3, 0x0713, "KS0702301811"},
};
constexpr unsigned kDeviceCount = sizeof kDevices / sizeof kDevices[0];

// A location and an identifier that no installed device has.
constexpr uint8_t kAbsentBus = 9, kAbsentDevice = 1, kAbsentFunction = 2;
constexpr uint16_t kAbsentIdentifier = 0x090A;

struct ExpectedNumber {
  uint32_t attribute;
  uint32_t value;
};
constexpr ExpectedNumber kNumbers[] = {
    {KESTREL_ATTR_VENDOR_ID, 0x1E7A},   {KESTREL_ATTR_DEVICE_ID, 0x0016},
    {KESTREL_ATTR_LINK_SPEED, 16},      {KESTREL_ATTR_LINK_WIDTH, 16},
    {KESTREL_ATTR_LINK_STATE, KESTREL_LINK_UP}, {KESTREL_ATTR_TEMPERATURE, 42},
    {KESTREL_ATTR_BEACON, 0},           {KESTREL_ATTR_STAGED_FIRMWARE_SIZE, 0},
};

struct ExpectedText {
  uint32_t attribute;
  const char* value;  // nullptr: the device's serial number
};
constexpr ExpectedText kTexts[] = {
    {KESTREL_ATTR_SERIAL_NUMBER, nullptr},
    {KESTREL_ATTR_MODEL_NAME, "Kestrel KX16 Cable Adapter"},
    {KESTREL_ATTR_FIRMWARE_VERSION, "2.4.0"},
    {KESTREL_ATTR_ALIAS, ""},
    {KESTREL_ATTR_PENDING_FIRMWARE_VERSION, ""},
};

// Writes, in this order on one device; the last ones put the defaults back. A warning of the
// driver (value unchanged) is not an error: the function returns 0.
struct WriteCase {
  const char* what;
  uint32_t attribute;
  bool text;
  const char* textValue;  // text: the bytes sent
  bool withNul;           // text: its terminating NUL is sent too
  uint32_t number;        // number: the value sent
  int32_t result;
  bool stored;            // the value reads back afterwards
};
constexpr WriteCase kWrites[] = {
    {"alias", KESTREL_ATTR_ALIAS, true, "bench-left", false, 0, KESTREL_OK, true},
    {"same alias again (driver warning)", KESTREL_ATTR_ALIAS, true, "bench-left", true, 0, KESTREL_OK, true},
    {"alias of 64 bytes", KESTREL_ATTR_ALIAS, true,
     "0123456789012345678901234567890123456789012345678901234567890123", false, 0, KESTREL_DRV_TEXT_TOO_LONG, false},
    {"alias of 63 bytes", KESTREL_ATTR_ALIAS, true,
     "012345678901234567890123456789012345678901234567890123456789012", false, 0, KESTREL_OK, true},
    {"read-only text", KESTREL_ATTR_MODEL_NAME, true, "other", false, 0, KESTREL_DRV_READ_ONLY, false},
    {"unknown attribute", 0x0099, true, "x", false, 0, KESTREL_DRV_UNKNOWN_ATTRIBUTE, false},
    {"text of 0 bytes", KESTREL_ATTR_ALIAS, true, "", false, 0, KESTREL_E_INVALID_ARGUMENT, false},
    {"beacon on", KESTREL_ATTR_BEACON, false, nullptr, false, 1, KESTREL_OK, true},
    {"beacon 2", KESTREL_ATTR_BEACON, false, nullptr, false, 2, KESTREL_DRV_INVALID_VALUE, false},
    {"read-only number", KESTREL_ATTR_TEMPERATURE, false, nullptr, false, 90, KESTREL_DRV_READ_ONLY, false},
    {"text written as a number", KESTREL_ATTR_ALIAS, false, nullptr, false, 0x00414141, KESTREL_OK, true},
    {"beacon off", KESTREL_ATTR_BEACON, false, nullptr, false, 0, KESTREL_OK, true},
    {"alias cleared", KESTREL_ATTR_ALIAS, true, "", true, 0, KESTREL_OK, true},
};

// Firmware: a 1 MiB image (byte i = (i * 7 + 3) mod 256) staged and applied, in this order on
// one device; the last steps install the version the device came with again.
constexpr uint32_t kImageSize = 1u << 20;
enum class FirmwareStep { load, loadBadChecksum, apply };
struct FirmwareCase {
  const char* what;
  FirmwareStep step;
  uint32_t value;  // load: the version; apply: the apply value
  int32_t result;
  const char* runningAfter;  // firmware-version afterwards
  uint32_t stagedAfter;      // staged-firmware-size afterwards
};
constexpr FirmwareCase kFirmware[] = {
    {"apply with nothing staged", FirmwareStep::apply, KESTREL_FW_APPLY_NOW, KESTREL_DRV_NOTHING_STAGED, "2.4.0", 0},
    {"load with a wrong checksum", FirmwareStep::loadBadChecksum, KESTREL_FW_VERSION(3, 1, 4),
     KESTREL_DRV_CHECKSUM_MISMATCH, "2.4.0", 0},
    {"load of version 0", FirmwareStep::load, 0, KESTREL_DRV_INVALID_VALUE, "2.4.0", 0},
    {"load 3.1.4", FirmwareStep::load, KESTREL_FW_VERSION(3, 1, 4), KESTREL_OK, "2.4.0", kImageSize},
    {"same image again (driver warning)", FirmwareStep::load, KESTREL_FW_VERSION(3, 1, 4), KESTREL_OK, "2.4.0",
     kImageSize},
    {"verify", FirmwareStep::apply, KESTREL_FW_APPLY_VERIFY, KESTREL_OK, "2.4.0", kImageSize},
    {"apply value 7", FirmwareStep::apply, 7, KESTREL_DRV_INVALID_VALUE, "2.4.0", kImageSize},
    {"apply", FirmwareStep::apply, KESTREL_FW_APPLY_NOW, KESTREL_OK, "3.1.4", 0},
    {"load 2.4.0", FirmwareStep::load, KESTREL_FW_VERSION(2, 4, 0), KESTREL_OK, "3.1.4", kImageSize},
    {"apply 2.4.0", FirmwareStep::apply, KESTREL_FW_APPLY_NOW, KESTREL_OK, "2.4.0", 0},
};

}  // namespace e2e
