// kestrel end to end: the twelve exports of a freshly loaded library against the three devices
// of the end-to-end machine (e2eExpectations.h). Each test loads the library and unloads it.
// The platform file (kestrelApi.h) supplies the machine, the loading and the counting; the same
// source runs under Wine against the test driver and natively on simwin.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/wine/e2e/e2eExpectations.h"
#include "tests/wine/e2e/kestrelApi.h"

namespace e2e {
namespace {

// Runs the library's calls in sequence against the expectation tables and checks results, output
// values and what the devices hold afterwards. SetUp loads the library into the function table k,
// so each test starts without sessions; TearDown unloads it and then asks the platform what was
// left open. Tests open a session first, then devices in it, and address a device by session and
// identifier. The tests that write follow their table in order, because each row builds on the
// state left by the one before, and the last rows restore the defaults for later tests.
class KestrelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareMachine();
    const char* error = "";
    ASSERT_TRUE(loadKestrel(k, error)) << error;
    loaded = true;
  }
  void TearDown() override {
    if (loaded) {
      EXPECT_TRUE(unloadKestrel()) << "the library is still loaded after unloading it";
    }
    const std::string left = leftOpen();
    EXPECT_TRUE(left.empty()) << "left open: " << left;
  }

  // A failure is recorded without ending the test, which then goes on with whatever handle came
  // back, 0 if none was written.
  uint32_t openSession() {
    uint32_t session = 0;
    EXPECT_EQ(k.openSession(&session), KESTREL_OK);
    return session;
  }
  // An ASSERT leaves only the function it stands in: on a failure the remaining devices stay
  // closed, but the calling test runs on.
  void openAll(uint32_t session) {
    for (const ExpectedDevice& d : kDevices)
      ASSERT_EQ(k.openDeviceByDeviceIdentifier(session, d.identifier), KESTREL_OK) << d.identifier;
  }
  // A text attribute by the two-call size protocol; the status of the second call in *status.
  std::string readText(uint32_t session, uint16_t device, uint32_t attribute, int32_t* status = nullptr) {
    uint64_t size = 0;
    const int32_t first = k.getAttributeUTF8(session, device, attribute, nullptr, &size);
    EXPECT_EQ(first, KESTREL_DRV_BUFFER_TOO_SMALL) << "size query of attribute " << attribute;
    // One byte more than reported, all filled with a marker. For "2.4.0" the size is 6, so
    // value[5] must be the NUL and value[6] must still hold the marker.
    std::vector<char> value(size + 1, '\x7f');
    const int32_t second = k.getAttributeUTF8(session, device, attribute, value.data(), &size);
    if (status) *status = second;
    // The status text matches no expected value, so the caller's comparison fails and shows the
    // code. Testing for size 0 also keeps value[size - 1] below from wrapping round.
    if (second != KESTREL_OK || size == 0) return "<status " + std::to_string(second) + ">";
    EXPECT_EQ(value[size - 1], '\0');
    EXPECT_EQ(value[size], '\x7f') << "written past the reported size";
    return std::string(value.data());
  }
  uint32_t readNumber(uint32_t session, uint16_t device, uint32_t attribute) {
    // A filler that shows up in the failure message if the call leaves the output unwritten.
    uint32_t value = 0xAAAAAAAAu;
    EXPECT_EQ(k.getAttributeU32(session, device, attribute, &value), KESTREL_OK) << "attribute " << attribute;
    return value;
  }

  KestrelApi k;
  // True while TearDown still has to unload: it stays false if loading fails, and a test that
  // unloads by itself clears it.
  bool loaded = false;
};

TEST_F(KestrelEndToEnd, EveryFunctionButOpenSessionRefusesBeforeTheFirstSession) {
  uint32_t count = 4, value = 0;
  uint16_t id = 0;
  uint64_t size = 8;
  EXPECT_EQ(k.getDevices(1, nullptr, &count), KESTREL_E_NO_SESSION);
  // The missing count is reported although there is no session either, so the argument check comes
  // first.
  EXPECT_EQ(k.getDevices(1, nullptr, nullptr), KESTREL_E_INVALID_ARGUMENT);
  EXPECT_EQ(k.openDeviceByPciLocation(1, 3, 0, 0, &id), KESTREL_E_NO_SESSION);
  EXPECT_EQ(k.openDeviceByDeviceIdentifier(1, 0x0300), KESTREL_E_NO_SESSION);
  EXPECT_EQ(k.getAttributeU32(1, 0x0300, KESTREL_ATTR_VENDOR_ID, &value), KESTREL_E_NO_SESSION);
  EXPECT_EQ(k.getAttributeUTF8(1, 0x0300, KESTREL_ATTR_MODEL_NAME, nullptr, &size), KESTREL_E_NO_SESSION);
  EXPECT_EQ(k.applyFirmware(1, KESTREL_FW_APPLY_NOW, 0x0300), KESTREL_E_NO_SESSION);
  // These two have no result to compare; they only have to return when there is nothing to close.
  k.closeDevice(1, 0x0300);
  k.closeSession(1);
}

TEST_F(KestrelEndToEnd, SessionsListTheInstalledDevicesInAscendingIdentifierOrder) {
  const uint32_t first = openSession(), second = openSession();
  // Handles count up from 1 in a freshly loaded library, which is why each test needs its own
  // load.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  uint32_t count = 0;
  // A null list with count 0 asks for the number of devices: the call reports a short buffer and
  // sets count to 3.
  EXPECT_EQ(k.getDevices(first, nullptr, &count), KESTREL_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, kDeviceCount);

  // One element more than there are devices, so that a write past the end shows in the last one.
  std::vector<uint16_t> ids(kDeviceCount + 1, 0xEEEE);
  // Room for two of three devices: the listing is refused as a whole instead of being cut short,
  // and count becomes 3.
  count = kDeviceCount - 1;
  EXPECT_EQ(k.getDevices(first, ids.data(), &count), KESTREL_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, kDeviceCount);
  EXPECT_EQ(ids[0], 0xEEEE) << "a refused listing wrote identifiers";
  for (uint32_t session : {first, second}) {
    count = kDeviceCount;
    ASSERT_EQ(k.getDevices(session, ids.data(), &count), KESTREL_OK);
    ASSERT_EQ(count, kDeviceCount);
    for (unsigned i = 0; i < kDeviceCount; ++i) EXPECT_EQ(ids[i], kDevices[i].identifier) << "position " << i;
    EXPECT_EQ(ids[kDeviceCount], 0xEEEE);
  }
  k.closeSession(first);
  EXPECT_EQ(k.getDevices(first, ids.data(), &count), KESTREL_E_NO_SESSION);
  // The second session is still open with handle 2, so the new one gets the freed 1 and not 3.
  EXPECT_EQ(openSession(), first) << "a closed session's handle is issued again";
}

TEST_F(KestrelEndToEnd, OpensEachDeviceByLocationAndByIdentifier) {
  const uint32_t session = openSession();
  for (const ExpectedDevice& d : kDevices) {
    SCOPED_TRACE(d.serialNumber);
    uint16_t id = 0;
    ASSERT_EQ(k.openDeviceByPciLocation(session, d.bus, d.device, d.function, &id), KESTREL_OK);
    EXPECT_EQ(id, d.identifier);
    EXPECT_EQ(readText(session, d.identifier, KESTREL_ATTR_SERIAL_NUMBER), d.serialNumber);
    // Both ways of opening share one open state per session, so either is refused after the first;
    // closing makes the device available again.
    EXPECT_EQ(k.openDeviceByPciLocation(session, d.bus, d.device, d.function, &id), KESTREL_E_DEVICE_ALREADY_OPEN);
    EXPECT_EQ(k.openDeviceByDeviceIdentifier(session, d.identifier), KESTREL_E_DEVICE_ALREADY_OPEN);
    k.closeDevice(session, d.identifier);
    ASSERT_EQ(k.openDeviceByDeviceIdentifier(session, d.identifier), KESTREL_OK);
    EXPECT_EQ(readText(session, d.identifier, KESTREL_ATTR_SERIAL_NUMBER), d.serialNumber);
  }
  // The same device open in a second session, through a connection of its own.
  const uint32_t other = openSession();
  ASSERT_EQ(k.openDeviceByDeviceIdentifier(other, kDevices[0].identifier), KESTREL_OK);
  // Closing in one session must leave the other session's connection to the same device working,
  // which the read below proves.
  k.closeDevice(session, kDevices[0].identifier);
  EXPECT_EQ(readText(other, kDevices[0].identifier, KESTREL_ATTR_SERIAL_NUMBER), kDevices[0].serialNumber);
  k.closeSession(other);
  k.closeSession(session);
}

TEST_F(KestrelEndToEnd, RefusesUnknownAndClosedDevices) {
  const uint32_t session = openSession();
  const uint16_t present = kDevices[1].identifier;
  uint16_t id = 0;
  uint32_t value = 0;
  uint64_t size = 0;
  EXPECT_EQ(k.openDeviceByPciLocation(session, kAbsentBus, kAbsentDevice, kAbsentFunction, &id),
            KESTREL_E_UNKNOWN_DEVICE);
  // The identifier follows from the location alone: 9 * 256 + 1 * 8 + 2 = 2314, which is 0x090A.
  EXPECT_EQ(id, kAbsentIdentifier) << "the identifier is written whatever the result";
  EXPECT_EQ(k.openDeviceByDeviceIdentifier(session, kAbsentIdentifier), KESTREL_E_UNKNOWN_DEVICE);
  EXPECT_EQ(k.getAttributeU32(session, kAbsentIdentifier, KESTREL_ATTR_VENDOR_ID, &value), KESTREL_E_UNKNOWN_DEVICE);
  // A handle that was never issued: the session is judged before the device, which does exist.
  EXPECT_EQ(k.openDeviceByDeviceIdentifier(session + 7, present), KESTREL_E_NO_SESSION);

  // Known but not open (never, or no longer): every device operation refuses.
  EXPECT_EQ(k.getAttributeU32(session, present, KESTREL_ATTR_VENDOR_ID, &value), KESTREL_E_DEVICE_NOT_OPEN);
  ASSERT_EQ(k.openDeviceByDeviceIdentifier(session, present), KESTREL_OK);
  k.closeDevice(session, present);
  // A marker: unlike a size query on an open device, the refused call must leave the size alone.
  size = 5;
  EXPECT_EQ(k.getAttributeUTF8(session, present, KESTREL_ATTR_MODEL_NAME, nullptr, &size), KESTREL_E_DEVICE_NOT_OPEN);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(k.setAttributeU32(session, present, KESTREL_ATTR_BEACON, 1), KESTREL_E_DEVICE_NOT_OPEN);
  // The content does not matter, nor does the checksum 0 sent with it: the device is not open, and
  // that is reported first.
  const uint8_t image[4] = {1, 2, 3, 4};
  EXPECT_EQ(k.loadFirmwareImage(session, present, KESTREL_FW_VERSION(1, 0, 0), 0, image, sizeof image),
            KESTREL_E_DEVICE_NOT_OPEN);
  EXPECT_EQ(k.applyFirmware(session, KESTREL_FW_APPLY_NOW, present), KESTREL_E_DEVICE_NOT_OPEN);

  // A closed session takes its open devices with it.
  ASSERT_EQ(k.openDeviceByDeviceIdentifier(session, present), KESTREL_OK);
  k.closeSession(session);
  EXPECT_EQ(k.getAttributeU32(session, present, KESTREL_ATTR_VENDOR_ID, &value), KESTREL_E_NO_SESSION);
}

TEST_F(KestrelEndToEnd, ReadsNumbersAndTextsWithTheTwoCallSizeProtocol) {
  const uint32_t session = openSession();
  openAll(session);
  for (const ExpectedDevice& d : kDevices) {
    SCOPED_TRACE(d.serialNumber);
    for (const ExpectedNumber& n : kNumbers) EXPECT_EQ(readNumber(session, d.identifier, n.attribute), n.value) << n.attribute;
    for (const ExpectedText& t : kTexts)
      EXPECT_EQ(readText(session, d.identifier, t.attribute), t.value ? t.value : d.serialNumber) << t.attribute;
  }
  // At the boundary: exactly length + 1 succeeds, one byte less is the driver's error with the size.
  const uint16_t id = kDevices[0].identifier;
  // Twelve characters and the NUL make 13. The first call below offers 12 and is refused, but sets
  // size to 13, which the second call then uses unchanged.
  const uint64_t needed = std::strlen(kDevices[0].serialNumber) + 1;
  char buffer[32];
  std::memset(buffer, 0x7f, sizeof buffer);
  uint64_t size = needed - 1;
  EXPECT_EQ(k.getAttributeUTF8(session, id, KESTREL_ATTR_SERIAL_NUMBER, buffer, &size), KESTREL_DRV_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(buffer[0], '\x7f') << "a refused read wrote the value";
  EXPECT_EQ(k.getAttributeUTF8(session, id, KESTREL_ATTR_SERIAL_NUMBER, buffer, &size), KESTREL_OK);
  EXPECT_EQ(size, needed);
  EXPECT_STREQ(buffer, kDevices[0].serialNumber);
  size = sizeof buffer;
  EXPECT_EQ(k.getAttributeUTF8(session, id, 0x0099, buffer, &size), KESTREL_DRV_UNKNOWN_ATTRIBUTE);
  // For an unknown attribute the size is set to 0, not left at the 32 passed in.
  EXPECT_EQ(size, 0u);
  uint32_t number = 0;
  // The model name takes 27 bytes with its NUL and cannot fit in the four bytes of a number.
  EXPECT_EQ(k.getAttributeU32(session, id, KESTREL_ATTR_MODEL_NAME, &number), KESTREL_DRV_BUFFER_TOO_SMALL);
  size = 8;
  // The reverse case: a number wants exactly four bytes, so a larger buffer of eight is refused as
  // well and the size corrected to 4.
  EXPECT_EQ(k.getAttributeUTF8(session, id, KESTREL_ATTR_VENDOR_ID, buffer, &size), KESTREL_DRV_WRONG_SIZE);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(k.getAttributeU32(session, id, KESTREL_ATTR_VENDOR_ID, nullptr), KESTREL_E_INVALID_ARGUMENT);
  k.closeSession(session);
}

TEST_F(KestrelEndToEnd, WritesPassDriverErrorsThroughAndWarningsAsSuccess) {
  const uint32_t session = openSession();
  const uint16_t id = kDevices[2].identifier;
  ASSERT_EQ(k.openDeviceByDeviceIdentifier(session, id), KESTREL_OK);
  // alias and beacon mirror what the device should hold, starting from its defaults. Only rows
  // marked stored change them, so after the refused 64-byte alias the device must still read
  // "bench-left".
  std::string alias = "";
  uint32_t beacon = 0;
  for (const WriteCase& w : kWrites) {
    SCOPED_TRACE(w.what);
    // strlen leaves out the NUL, so "bench-left" goes out as 10 bytes, or as 11 when the row sends
    // its NUL too.
    const int32_t result =
        w.text ? k.setAttributeUTF8(session, id, w.attribute, w.textValue, std::strlen(w.textValue) + (w.withNul ? 1 : 0))
               : k.setAttributeU32(session, id, w.attribute, w.number);
    EXPECT_EQ(result, w.result);
    if (w.stored && w.attribute == KESTREL_ATTR_ALIAS) {
      // The number's bytes are read as text: 0x00414141 lies in little-endian memory as 41 41 41
      // 00, which is "AAA" with its NUL. A value without a zero byte would make this read run past
      // the number.
      alias = w.text ? std::string(w.textValue) : std::string(reinterpret_cast<const char*>(&w.number));
      if (!w.text) {
        EXPECT_EQ(readNumber(session, id, w.attribute), w.number);
      }
    }
    if (w.stored && w.attribute == KESTREL_ATTR_BEACON) beacon = w.number;
    // Whatever the result, the device holds the last value that was stored.
    EXPECT_EQ(readText(session, id, KESTREL_ATTR_ALIAS), alias);
    EXPECT_EQ(readNumber(session, id, KESTREL_ATTR_BEACON), beacon);
  }
  // The table tried to write "other" and 90 to these two read-only attributes; both must be
  // unchanged.
  EXPECT_EQ(readText(session, id, KESTREL_ATTR_MODEL_NAME), "Kestrel KX16 Cable Adapter");
  EXPECT_EQ(readNumber(session, id, KESTREL_ATTR_TEMPERATURE), 42u);
  k.closeSession(session);
}

TEST_F(KestrelEndToEnd, LoadsAndAppliesAOneMebibyteImage) {
  const uint32_t session = openSession();
  const uint16_t id = kDevices[1].identifier;
  ASSERT_EQ(k.openDeviceByDeviceIdentifier(session, id), KESTREL_OK);
  std::vector<uint8_t> image(kImageSize);
  uint32_t checksum = 0;
  // The inner assignment yields the stored byte, so the sum is taken after the cut to eight bits:
  // i = 36 gives 255, and i = 37 gives 262, stored and added as 6. The total is 133693440, well
  // within 32 bits.
  for (uint32_t i = 0; i < kImageSize; ++i) checksum += image[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const FirmwareCase& f : kFirmware) {
    SCOPED_TRACE(f.what);
    switch (f.step) {
      case FirmwareStep::load:
        EXPECT_EQ(k.loadFirmwareImage(session, id, f.value, checksum, image.data(), image.size()), f.result);
        break;
      case FirmwareStep::loadBadChecksum:
        // Off by one from the true sum, with the same image, so that only the checksum can be the
        // reason for the refusal.
        EXPECT_EQ(k.loadFirmwareImage(session, id, f.value, checksum + 1, image.data(), image.size()), f.result);
        break;
      case FirmwareStep::apply:
        EXPECT_EQ(k.applyFirmware(session, f.value, id), f.result);
        break;
    }
    // Version and staged size are read after every step, refused ones included. Loading 3.1.4
    // changes only the staged size; applying it changes the version and empties the staging area.
    EXPECT_EQ(readText(session, id, KESTREL_ATTR_FIRMWARE_VERSION), f.runningAfter);
    EXPECT_EQ(readNumber(session, id, KESTREL_ATTR_STAGED_FIRMWARE_SIZE), f.stagedAfter);
  }
  // A null image with a size and an image of size 0 are both invalid arguments. They come after
  // the table, so its expectations do not depend on them.
  EXPECT_EQ(k.loadFirmwareImage(session, id, KESTREL_FW_VERSION(3, 1, 4), 0, nullptr, kImageSize),
            KESTREL_E_INVALID_ARGUMENT);
  EXPECT_EQ(k.loadFirmwareImage(session, id, KESTREL_FW_VERSION(3, 1, 4), 0, image.data(), 0),
            KESTREL_E_INVALID_ARGUMENT);
  // The other devices keep their own staging areas.
  for (const ExpectedDevice& d : kDevices) {
    // This device is already open in the session, and opening it again would return
    // KESTREL_E_DEVICE_ALREADY_OPEN.
    if (d.identifier == id) continue;
    ASSERT_EQ(k.openDeviceByDeviceIdentifier(session, d.identifier), KESTREL_OK);
    EXPECT_EQ(readNumber(session, d.identifier, KESTREL_ATTR_STAGED_FIRMWARE_SIZE), 0u);
  }
  k.closeSession(session);
}

TEST_F(KestrelEndToEnd, UnloadingWithOpenDevicesClosesEveryHandle) {
  // A first session settles whatever the system opens once per process (SetupAPI, keys); the
  // library's own locks may count too.
  k.closeSession(openSession());
  const long before = openHandleCount();
  ASSERT_GE(before, 0) << "cannot count the process's handles";
  const uint32_t session = openSession();
  openAll(session);
  const uint32_t second = openSession();
  ASSERT_EQ(k.openDeviceByDeviceIdentifier(second, kDevices[0].identifier), KESTREL_OK);
  // Three devices in the first session and one of them again in the second make four handles:
  // connections are not shared between sessions.
  EXPECT_EQ(openHandleCount() - before, static_cast<long>(kDeviceCount) + 1) << "one handle per open device";
  // Cleared before the attempt, so TearDown does not unload a second time even if the check below
  // fails. Both sessions are left open on purpose.
  loaded = false;
  ASSERT_TRUE(unloadKestrel()) << "the library is still loaded after unloading it";
  // Less than before is fine: unloading may also release handles of the library that the first
  // count included.
  EXPECT_LE(openHandleCount(), before) << "handles left open after unloading";
}

}  // namespace
}  // namespace e2e
