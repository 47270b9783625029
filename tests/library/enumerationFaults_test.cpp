// Failures of the device enumeration through the exports: a failed step of the walk and a
// failed device-record query are reported with their own codes, never as fewer devices or as
// the error of a later call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {
namespace {

constexpr int32_t kNotOpen = -388841;
constexpr DWORD kNotEnoughMemory = 8;
constexpr DWORD kGenFailure = 31;
constexpr DWORD kNoMoreItems = 259;

// Three devices; the second enumerated is 0x0400.
constexpr uint16_t kFirst = 0x0113, kSecond = 0x0400, kThird = 0x0208;

class EnumerationFaultsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    installDevices({{1, 2, 3}, {4, 0, 0}, {2, 1, 0}});
  }

  std::vector<uint16_t> devicesOf(uint32_t session) {
    uint16_t ids[8] = {};
    uint32_t count = 8;
    EXPECT_EQ(0, k().getDevices(session, ids, &count));
    return std::vector<uint16_t>(ids, ids + count);
  }
};

struct SessionCase {
  const char* name;
  const char* function;
  DWORD error;
  unsigned skip;  // good calls of the function before the failing one
  int32_t code;
};

class OpenSessionUnderFault : public EnumerationFaultsTest, public testing::WithParamInterface<SessionCase> {};

// Each failure fails the session with its own code and uses up no handle.
TEST_P(OpenSessionUnderFault, FailsWithTheFailuresOwnCode) {
  const SessionCase& fault = GetParam();
  simwin::injectFailure(fault.function, fault.error, 1, fault.skip);
  uint32_t session = 77;
  EXPECT_EQ(fault.code, k().openSession(&session));
  EXPECT_EQ(77u, session);
  simwin::clearInjectedFailures();
  EXPECT_EQ(1u, openSession()) << "the failed open used no handle";
  EXPECT_EQ(devicesOf(1), (std::vector<uint16_t>{kFirst, kThird, kSecond}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpenSessionUnderFault,
    testing::Values(
        SessionCase{"StepFailsAtSecondDevice", "SetupDiEnumDeviceInterfaces", kNotEnoughMemory, 1, -52000},
        SessionCase{"StepFailsAtFirstDevice", "SetupDiEnumDeviceInterfaces", kGenFailure, 0, -52003},
        SessionCase{"DeviceRecordQueryFails", "SetupDiGetDeviceInterfaceDetailA", kNotEnoughMemory, 0, -52000},
        SessionCase{"DeviceRecordQueryFailsAtSecondDevice", "SetupDiGetDeviceInterfaceDetailA", kGenFailure, 3,
                    -52003}),
    [](const testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

TEST_F(EnumerationFaultsTest, EndOfListEndsTheWalkNormally) {
  simwin::injectFailure("SetupDiEnumDeviceInterfaces", kNoMoreItems, 1, 1);
  const uint32_t session = openSession();
  EXPECT_EQ(1u, session);
  EXPECT_EQ(devicesOf(session), std::vector<uint16_t>{kFirst});
}

class OpenDeviceUnderFault : public EnumerationFaultsTest, public testing::WithParamInterface<SessionCase> {};

// The open fails with the failure's own code, not "no such device", and the entry stays closed.
TEST_P(OpenDeviceUnderFault, FailsWithTheFailuresOwnCodeAndLeavesTheEntryClosed) {
  const uint32_t session = openSession();
  const SessionCase& fault = GetParam();
  simwin::injectFailure(fault.function, fault.error, 1, fault.skip);
  EXPECT_EQ(fault.code, k().openDeviceByDeviceIdentifier(session, kSecond));
  uint16_t identifier = 0;
  simwin::injectFailure(fault.function, fault.error, 1, fault.skip);
  EXPECT_EQ(fault.code, k().openDeviceByPciLocation(session, 4, 0, 0, &identifier));
  EXPECT_EQ(kSecond, identifier);
  simwin::clearInjectedFailures();
  uint32_t value = 0;
  EXPECT_EQ(kNotOpen, k().getAttributeU32(session, kSecond, simwin::attribute::kVendorId, &value));
  EXPECT_EQ(0u, simwin::openCounts().files);
  EXPECT_EQ(0, k().openDeviceByDeviceIdentifier(session, kSecond));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpenDeviceUnderFault,
    testing::Values(
        SessionCase{"StepFailsAtSecondDevice", "SetupDiEnumDeviceInterfaces", kNotEnoughMemory, 1, -52000},
        SessionCase{"DeviceRecordQueryFails", "SetupDiGetDeviceInterfaceDetailA", kNotEnoughMemory, 0, -52000}),
    [](const testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrelTest
