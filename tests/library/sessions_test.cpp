// Sessions and devices through the exports of libkestrel.so on the simulated machine.
#include <gtest/gtest.h>

#include <functional>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {
namespace {

// The library's own codes count down from this one: the unknown device is -388830 - 9 = -388839.
// This first code also answers calls made before a manager exists.
constexpr int32_t kNoSession = -388830;
constexpr int32_t kInvalidArgument = -388831;
constexpr int32_t kBufferTooSmall = -388838;
constexpr int32_t kUnknownDevice = -388839;
constexpr int32_t kAlreadyOpen = -388840;
constexpr int32_t kNotOpen = -388841;
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorNotEnoughMemory = 8;

using SessionsTest = LibraryTest;

// A call that is expected to fail, run once before and once after the first session; the two codes
// differ where the manager is looked up before the arguments are checked.
struct BoundaryCase {
  const char* name;
  std::function<int32_t(KestrelLibrary&)> call;
  int32_t withoutManager;  // before any session
  int32_t withManager;     // once a manager exists (session 99 is not open)
};

// The checks every export makes before, and after, the manager exists.
std::vector<BoundaryCase> boundaryCases() {
  // Static because the lambdas use these without capturing them and run after this function has
  // returned.
  static uint16_t identifier = 0;
  static uint32_t count = 0;
  static uint32_t u32 = 0;
  static uint64_t size = 8;
  static const uint8_t image[4] = {1, 2, 3, 4};
  // OpenSession, GetDevices and OpenDeviceByPciLocation refuse a null pointer before they look for
  // the manager, so their code is the same in both columns. The firmware and attribute calls look
  // for the manager first: a bad argument gives kNoSession until one exists and kInvalidArgument
  // from then on.
  return {
      {"OpenSession null", [](KestrelLibrary& k) { return k.openSession(nullptr); }, kInvalidArgument,
       kInvalidArgument},
      {"GetDevices null count", [](KestrelLibrary& k) { return k.getDevices(99, nullptr, nullptr); },
       kInvalidArgument, kInvalidArgument},
      {"GetDevices", [](KestrelLibrary& k) { return k.getDevices(99, nullptr, &count); }, kNoSession, kNoSession},
      {"OpenDeviceByPciLocation null",
       [](KestrelLibrary& k) { return k.openDeviceByPciLocation(99, 1, 2, 3, nullptr); }, kInvalidArgument,
       kInvalidArgument},
      {"OpenDeviceByPciLocation",
       [](KestrelLibrary& k) { return k.openDeviceByPciLocation(99, 1, 2, 3, &identifier); }, kNoSession,
       kNoSession},
      {"OpenDeviceByDeviceIdentifier", [](KestrelLibrary& k) { return k.openDeviceByDeviceIdentifier(99, 1); },
       kNoSession, kNoSession},
      {"LoadFirmwareImage null image",
       [](KestrelLibrary& k) { return k.loadFirmwareImage(99, 1, 1, 0, nullptr, 4); }, kNoSession,
       kInvalidArgument},
      {"LoadFirmwareImage size 0", [](KestrelLibrary& k) { return k.loadFirmwareImage(99, 1, 1, 0, image, 0); },
       kNoSession, kInvalidArgument},
      {"LoadFirmwareImage", [](KestrelLibrary& k) { return k.loadFirmwareImage(99, 1, 1, 0, image, 4); },
       kNoSession, kNoSession},
      {"ApplyFirmware", [](KestrelLibrary& k) { return k.applyFirmware(99, 0, 1); }, kNoSession, kNoSession},
      {"GetAttributeUTF8 null size",
       [](KestrelLibrary& k) { return k.getAttributeUTF8(99, 1, 1, nullptr, nullptr); }, kNoSession,
       kInvalidArgument},
      {"GetAttributeUTF8", [](KestrelLibrary& k) { return k.getAttributeUTF8(99, 1, 1, nullptr, &size); },
       kNoSession, kNoSession},
      {"GetAttributeU32 null value", [](KestrelLibrary& k) { return k.getAttributeU32(99, 1, 1, nullptr); },
       kNoSession, kInvalidArgument},
      {"GetAttributeU32", [](KestrelLibrary& k) { return k.getAttributeU32(99, 1, 1, &u32); }, kNoSession,
       kNoSession},
      {"SetAttributeUTF8 null value",
       [](KestrelLibrary& k) { return k.setAttributeUTF8(99, 1, 1, nullptr, 3); }, kNoSession,
       kInvalidArgument},
      {"SetAttributeUTF8 size 0", [](KestrelLibrary& k) { return k.setAttributeUTF8(99, 1, 1, "abc", 0); },
       kNoSession, kInvalidArgument},
      {"SetAttributeUTF8", [](KestrelLibrary& k) { return k.setAttributeUTF8(99, 1, 1, "abc", 3); }, kNoSession,
       kNoSession},
      {"SetAttributeU32", [](KestrelLibrary& k) { return k.setAttributeU32(99, 1, 1, 5); }, kNoSession,
       kNoSession},
  };
}

TEST_F(SessionsTest, ArgumentAndManagerChecksComeInTheirOrder) {
  installDevices({{1, 2, 3}});
  // This pass has to come before the first successful openSession. The table starts with
  // OpenSession on a null pointer and later entries still expect kNoSession, so a refused open
  // must not create the manager.
  for (const BoundaryCase& c : boundaryCases()) EXPECT_EQ(c.withoutManager, c.call(k())) << c.name;
  // The close functions do nothing and report nothing, before and after.
  k().closeDevice(1, 0x0113);
  k().closeSession(1);

  // Creates the manager and opens one session, leaving 99 unknown for the second pass.
  openSession();
  for (const BoundaryCase& c : boundaryCases()) EXPECT_EQ(c.withManager, c.call(k())) << c.name;
  k().closeDevice(99, 0x0113);
  k().closeSession(99);
  EXPECT_TRUE(requestsOf(simwin::kestrelDevices()[0]).empty()) << "no check may reach the driver";
}

TEST_F(SessionsTest, OutParametersStayUnchangedWithoutManager) {
  uint32_t count = 7;
  EXPECT_EQ(kNoSession, k().getDevices(1, nullptr, &count));
  EXPECT_EQ(7u, count);
  // A marker value that no successful call here would give: 1:2.3 would be written as 0x0113. Once
  // a manager exists, the same call does write the identifier, even for an unknown session.
  uint16_t identifier = 0xABCD;
  EXPECT_EQ(kNoSession, k().openDeviceByPciLocation(1, 1, 2, 3, &identifier));
  EXPECT_EQ(0xABCD, identifier);
}

TEST_F(SessionsTest, HandlesAreTheSmallestFreeOnes) {
  EXPECT_EQ(1u, openSession());
  EXPECT_EQ(2u, openSession());
  EXPECT_EQ(3u, openSession());
  // Frees a handle in the middle: 2 is given out again before the fresh 4.
  k().closeSession(2);
  EXPECT_EQ(2u, openSession());
  EXPECT_EQ(4u, openSession());
  k().closeSession(42);  // unknown: ignored
  EXPECT_EQ(5u, openSession());
  // Several closed: the smallest first, then fresh ones again.
  for (uint32_t handle : {4u, 1u, 3u, 3u}) k().closeSession(handle);  // the second 3 is ignored
  EXPECT_EQ(1u, openSession());
  EXPECT_EQ(3u, openSession());
  EXPECT_EQ(4u, openSession());
  EXPECT_EQ(6u, openSession());
}

TEST_F(SessionsTest, GetDevicesTwoCallProtocol) {
  // Installed out of order on purpose of the check below: the identifiers are 0x0300, 0x0101 and
  // 0x0228, and the list must come back sorted.
  installDevices({{3, 0, 0}, {1, 0, 1}, {2, 5, 0}});
  const uint32_t session = openSession();

  uint32_t count = 0;
  // A null array asks for the size: the call reports the buffer as too small and writes the number
  // of devices to count.
  EXPECT_EQ(kBufferTooSmall, k().getDevices(session, nullptr, &count));
  EXPECT_EQ(3u, count);

  uint16_t devices[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
  count = 2;  // one short
  // With room for 2 of 3 devices nothing is copied, not even the part that would fit, and count
  // again gives the number needed.
  EXPECT_EQ(kBufferTooSmall, k().getDevices(session, devices, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(0xEEEE, devices[0]);
  EXPECT_EQ(0xEEEE, devices[1]);

  count = 3;  // exactly enough, in ascending order
  EXPECT_EQ(0, k().getDevices(session, devices, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(0x0101, devices[0]);
  EXPECT_EQ(0x0228, devices[1]);
  EXPECT_EQ(0x0300, devices[2]);
  // The element past the count passed in keeps its marker, so the call wrote three entries and no
  // more.
  EXPECT_EQ(0xEEEE, devices[3]);

  count = 3;
  EXPECT_EQ(kNoSession, k().getDevices(session + 1, devices, &count));
  EXPECT_EQ(3u, count);
}

TEST_F(SessionsTest, NoDevicesGiveAnEmptySession) {
  const uint32_t session = openSession();
  uint32_t count = 5;
  // A null array counts as too small even when no device has to be copied; the real array below
  // succeeds with a count of 0.
  EXPECT_EQ(kBufferTooSmall, k().getDevices(session, nullptr, &count));
  EXPECT_EQ(0u, count);
  uint16_t devices[1] = {0xEEEE};
  count = 0;
  EXPECT_EQ(0, k().getDevices(session, devices, &count));
  EXPECT_EQ(0u, count);
  uint16_t identifier = 0;
  // Location 0:0.0 gives identifier 0, which is an ordinary value that is looked up and not found,
  // not a special one.
  EXPECT_EQ(kUnknownDevice, k().openDeviceByPciLocation(session, 0, 0, 0, &identifier));
}

TEST_F(SessionsTest, IdentifiersUseTheLowEightBitsAndDuplicatesKeepTheFirst) {
  // 0x103/0x102/0x107 read as bus 3, device 2, function 7; the third device collides with the first.
  const auto devices = installDevices({{0x103, 0x102, 0x107}, {1, 40, 0}, {3, 2, 7}});
  const uint32_t session = openSession();
  uint16_t identifiers[3] = {};
  uint32_t count = 3;
  ASSERT_EQ(0, k().getDevices(session, identifiers, &count));
  // Three devices give two entries, because the first and the third both become 0x0300 | 0x0010 |
  // 0x0007 = 0x0317.
  ASSERT_EQ(2u, count);
  // 40 << 3 is 0x0140, whose top bit falls on the lowest bus bit. Bus 1 has set that bit already,
  // so the OR leaves 0x0140.
  EXPECT_EQ(0x0140, identifiers[0]);  // device 40 overlaps the bus bits
  EXPECT_EQ(0x0317, identifiers[1]);

  // The device enumerated first is the one opened.
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, 0x0317));
  // The value read does not matter here; the request is sent so that the drivers' logs show which
  // of the two devices was opened.
  uint32_t vendor = 0;
  ASSERT_EQ(0, k().getAttributeU32(session, 0x0317, simwin::attribute::kVendorId, &vendor));
  EXPECT_EQ(1u, requestsOf(devices[0]).size());
  EXPECT_TRUE(requestsOf(devices[2]).empty());
}

TEST_F(SessionsTest, OpenByPciLocationWritesTheIdentifierBeforeTheOpen) {
  installDevices({{1, 2, 3}});
  const uint32_t session = openSession();

  uint16_t identifier = 0;
  // Function 4 is not installed, yet its identifier 0x0114 is written: it is computed from the
  // location alone, before the table is searched.
  EXPECT_EQ(kUnknownDevice, k().openDeviceByPciLocation(session, 1, 2, 4, &identifier));
  EXPECT_EQ(0x0114, identifier);
  identifier = 0;
  // The identifier is written before the session is looked up as well, so an unknown handle still
  // yields 0x0113.
  EXPECT_EQ(kNoSession, k().openDeviceByPciLocation(session + 1, 1, 2, 3, &identifier));
  EXPECT_EQ(0x0113, identifier);
  identifier = 0;
  EXPECT_EQ(0, k().openDeviceByPciLocation(session, 1, 2, 3, &identifier));
  EXPECT_EQ(0x0113, identifier);
  // The location and the identifier lead to the same table entry, so either way of opening finds
  // it open already.
  EXPECT_EQ(kAlreadyOpen, k().openDeviceByPciLocation(session, 1, 2, 3, &identifier));
  EXPECT_EQ(kAlreadyOpen, k().openDeviceByDeviceIdentifier(session, 0x0113));
  EXPECT_EQ(1u, simwin::openCounts().files) << "the second open made no connection";
}

TEST_F(SessionsTest, CloseDeviceEndsTheConnectionAndTheDeviceCanBeOpenedAgain) {
  installDevices({{1, 2, 3}});
  const uint32_t session = openSession();
  uint32_t value = 0;
  // The device is in the session's table but has no connection yet, which is kNotOpen and not
  // kUnknownDevice.
  EXPECT_EQ(kNotOpen, k().getAttributeU32(session, 0x0113, simwin::attribute::kVendorId, &value));

  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, 0x0113));
  EXPECT_EQ(1u, simwin::openCounts().files);
  k().closeDevice(session, 0x0113);
  EXPECT_EQ(0u, simwin::openCounts().files);
  EXPECT_EQ(kNotOpen, k().getAttributeU32(session, 0x0113, simwin::attribute::kVendorId, &value));
  // closeDevice returns nothing, so that these three calls do no harm shows in the open and the
  // read that follow.
  k().closeDevice(session, 0x0113);  // not open: nothing happens
  k().closeDevice(session, 0x0999);  // not in the table
  k().closeDevice(session + 7, 0x0113);

  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, 0x0113));
  EXPECT_EQ(0, k().getAttributeU32(session, 0x0113, simwin::attribute::kVendorId, &value));
  EXPECT_EQ(0x1E7Au, value);
}

TEST_F(SessionsTest, SessionsHaveTheirOwnConnections) {
  installDevices({{1, 2, 3}});
  const uint32_t first = openSession();
  const uint32_t second = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(first, 0x0113));
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(second, 0x0113));
  // Connections belong to a session and not to the device: one device opened in two sessions
  // counts as two files.
  EXPECT_EQ(2u, simwin::openCounts().files);
  k().closeDevice(first, 0x0113);
  uint32_t value = 0;
  // Closing the device in the first session must leave the second session's connection working.
  EXPECT_EQ(0, k().getAttributeU32(second, 0x0113, simwin::attribute::kVendorId, &value));
  // The device is still open in this session, so closing the session has to close the connection
  // too.
  k().closeSession(second);
  EXPECT_EQ(0u, simwin::openCounts().files);
}

TEST_F(SessionsTest, DevicesArrivingOrLeavingAfterOpenSession) {
  const auto devices = installDevices({{1, 2, 3}, {4, 0, 0}});
  // A session's table is filled once, in openSession, so the state of the machine at that moment
  // decides what it lists.
  simwin::unplug(devices[1]);
  const uint32_t session = openSession();  // sees only 1:2.3
  simwin::plug(devices[1]);
  simwin::unplug(devices[0]);

  uint16_t identifiers[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(0, k().getDevices(session, identifiers, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(0x0113, identifiers[0]) << "the unplugged device stays in the table";
  // The entry is still in the table, but opening looks for the device on the machine again and no
  // longer finds it.
  EXPECT_EQ(kUnknownDevice, k().openDeviceByDeviceIdentifier(session, 0x0113));
  // The reverse case with the same code: the device is on the machine now, but this session's
  // table does not have it.
  EXPECT_EQ(kUnknownDevice, k().openDeviceByDeviceIdentifier(session, 0x0400));

  // A new session enumerates afresh, so it lists the device plugged in since and not the one
  // removed.
  const uint32_t later = openSession();
  count = 2;
  ASSERT_EQ(0, k().getDevices(later, identifiers, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(0x0400, identifiers[0]);
}

TEST_F(SessionsTest, RemovedOpenDeviceFailsItsRequestsButStaysOpen) {
  const auto devices = installDevices({{1, 2, 3}});
  const uint32_t session = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, 0x0113));
  simwin::unplug(devices[0]);

  uint32_t value = 0;
  // A removed device fails the request itself with a platform code; the session does not close the
  // entry on its own, so a second open is still refused with kAlreadyOpen.
  EXPECT_EQ(-52020, k().getAttributeU32(session, 0x0113, simwin::attribute::kVendorId, &value));
  EXPECT_EQ(-52020, k().setAttributeU32(session, 0x0113, simwin::attribute::kBeacon, 1));
  EXPECT_EQ(kAlreadyOpen, k().openDeviceByDeviceIdentifier(session, 0x0113));
  k().closeDevice(session, 0x0113);
  EXPECT_EQ(kNotOpen, k().getAttributeU32(session, 0x0113, simwin::attribute::kVendorId, &value));
  // The connection to the removed device is released by closeDevice like that of a present one.
  EXPECT_EQ(0u, simwin::openCounts().files);
}

TEST_F(SessionsTest, UnreadablePropertyFailsEveryOpenSessionWithoutUsingAHandle) {
  const auto devices = installDevices({{1, 2, 3}, {4, 0, 0}});
  // One device without a readable function number fails the whole open; the session is not given a
  // shorter list with the other device alone.
  simwin::removeRegistryValue(devices[1], "BusProperties", "pciFunctionNumber");
  // 77 is a marker: a failed open must leave the caller's handle as it was.
  uint32_t session = 77;
  EXPECT_EQ(-52006, k().openSession(&session));
  EXPECT_EQ(-52006, k().openSession(&session));
  EXPECT_EQ(77u, session);
  // The manager exists now: its own checks answer.
  EXPECT_EQ(kInvalidArgument, k().loadFirmwareImage(1, 0x0113, 1, 0, nullptr, 4));

  simwin::setRegistryValue(devices[1], "BusProperties", "pciFunctionNumber", simwin::RegValue::dword(0));
  // Two opens have failed by now, and the first good one still gets handle 1.
  EXPECT_EQ(1u, openSession());
  // Nor a closed handle waiting for reuse.
  EXPECT_EQ(2u, openSession());
  k().closeSession(1);
  simwin::removeRegistryValue(devices[1], "BusProperties", "pciFunctionNumber");
  // Handle 1 is free for reuse at this point. The failed open must leave it free, so the next two
  // sessions get 1 and then 3, with 2 still open.
  EXPECT_EQ(-52006, k().openSession(&session));
  simwin::setRegistryValue(devices[1], "BusProperties", "pciFunctionNumber", simwin::RegValue::dword(0));
  EXPECT_EQ(1u, openSession());
  EXPECT_EQ(3u, openSession());
}

TEST_F(SessionsTest, OversizedPropertyFailsTheSession) {
  const auto devices = installDevices({{1, 2, 3}});
  simwin::corruptRegistryValue(devices[0], "BusProperties", "pciBusNumber", 8);
  uint32_t session = 77;
  // A value that is present but corrupted has its own code, -52019, apart from the -52006 of a
  // value that cannot be found.
  EXPECT_EQ(-52019, k().openSession(&session));
  EXPECT_EQ(77u, session);
}

TEST_F(SessionsTest, PlatformFailureDuringFirstOpenSessionKeepsTheManager) {
  installDevices({{1, 2, 3}});
  // The failure is used up by the first open, since the openSession at the end succeeds without
  // the injection being cleared.
  simwin::injectFailure("RegQueryValueExA", kErrorFileNotFound);
  uint32_t session = 77;
  EXPECT_EQ(-52006, k().openSession(&session));
  EXPECT_EQ(77u, session);
  // The null image tells the two states apart: kInvalidArgument comes from a manager that exists,
  // kNoSession from there being none.
  EXPECT_EQ(kInvalidArgument, k().loadFirmwareImage(1, 0x0113, 1, 0, nullptr, 4)) << "manager kept";
  EXPECT_EQ(1u, openSession());
}

TEST_F(SessionsTest, EnumerationThatCannotStartFailsTheSession) {
  installDevices({{1, 2, 3}});
  // Fails the start of the enumeration, before a device is seen. The open must report this and not
  // return a session with an empty table.
  simwin::injectFailure("SetupDiGetClassDevsA", kErrorNotEnoughMemory);
  uint32_t session = 77;
  EXPECT_EQ(-52000, k().openSession(&session));
  EXPECT_EQ(77u, session);
  EXPECT_EQ(1u, openSession());
}

TEST_F(SessionsTest, ManagerLockFailureLeavesNoManager) {
  // The process-wide lock exists since load; the next initialisation is the manager's.
  simwin::injectFailure("InitializeCriticalSectionEx", kErrorNotEnoughMemory);
  uint32_t session = 77;
  EXPECT_EQ(-52000, k().openSession(&session));
  EXPECT_EQ(77u, session);
  // The same call as in the test for a kept manager, with the opposite answer: when the manager's
  // own lock fails, the manager is dropped, and the next openSession has to build a new one.
  EXPECT_EQ(kNoSession, k().loadFirmwareImage(1, 0x0113, 1, 0, nullptr, 4)) << "no manager was stored";
  EXPECT_EQ(1u, openSession());
}

TEST_F(SessionsTest, FailedDeviceOpenLeavesTheEntryClosed) {
  installDevices({{1, 2, 3}});
  const uint32_t session = openSession();
  simwin::injectFailure("CreateFileA", 5);  // ERROR_ACCESS_DENIED
  // The device is found but the connection cannot be made. The entry must not be marked open, or
  // the retry at the end would get kAlreadyOpen.
  EXPECT_EQ(-52009, k().openDeviceByDeviceIdentifier(session, 0x0113));
  uint32_t value = 0;
  EXPECT_EQ(kNotOpen, k().getAttributeU32(session, 0x0113, simwin::attribute::kVendorId, &value));
  EXPECT_EQ(0, k().openDeviceByDeviceIdentifier(session, 0x0113));
}

TEST_F(SessionsTest, UnloadClosesEverySessionAndDevice) {
  installDevices({{1, 2, 3}, {4, 0, 0}});
  const uint32_t first = openSession();
  const uint32_t second = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(first, 0x0113));
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(first, 0x0400));
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(second, 0x0113));
  // Two devices in the first session and one in the second make 3 connections.
  EXPECT_EQ(3u, simwin::openCounts().files);
  EXPECT_EQ(2u, simwin::openCounts().criticalSections);  // the process-wide lock and the manager's

  // No session or device is closed beforehand, so the unload itself has to release the connections
  // and both locks.
  unloadLibrary();
  // Compares the whole structure with an empty one, so every kind of object it counts must be back
  // at its initial value.
  EXPECT_EQ(simwin::OpenCounts{}, simwin::openCounts());
}

// The library's state outlives a first session that failed: OpenDeviceByPciLocation then writes
// the identifier, as include/kestrel.h says.
TEST_F(SessionsTest, AFailedFirstSessionStillMakesTheStateThatWritesTheIdentifier) {
  installDevices({{1, 2, 3}});
  // The enumeration fails after the manager has been made, so the manager remains although no
  // session was opened.
  simwin::injectFailure("SetupDiGetClassDevsA", 8 /* ERROR_NOT_ENOUGH_MEMORY */);
  uint32_t session = 0;
  EXPECT_EQ(-52000, k().openSession(&session));
  uint16_t identifier = 0;
  // No session 1 exists, so the call fails, but the manager is there and the identifier is written
  // first. Without a manager the same call leaves it unchanged.
  EXPECT_EQ(kNoSession, k().openDeviceByPciLocation(1, 1, 2, 3, &identifier));
  EXPECT_EQ(0x0113, identifier);
}

}  // namespace
}  // namespace kestrelTest
