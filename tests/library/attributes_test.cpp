// Attribute and firmware requests through the exports, as the simulated driver receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {
namespace {

namespace attribute = simwin::attribute;
namespace driverStatus = simwin::driverStatus;

// Answers from the library's own checks, made before anything reaches the driver: no such session,
// a size beyond 32 bits, a device that is not on the machine, and one that is there but not open
// in the session.
constexpr int32_t kNoSession = -388830;
constexpr int32_t kInvalidArgument = -388831;
constexpr int32_t kUnknownDevice = -388839;
constexpr int32_t kNotOpen = -388841;
// Bus 1, device 2, function 3, packed as bus << 8 | device << 3 | function: 0x100 + 0x10 + 3.
constexpr uint16_t kDevice = 0x0113;
// The first size that does not fit in 32 bits. Its low half is zero, so a truncated k4GiB + 3
// would become a believable 3.
constexpr uint64_t k4GiB = 0x100000000ull;

class AttributesTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The second device, 0x0400, is installed but not opened, which gives the tests their not-open
    // case.
    device = installDevices({{1, 2, 3}, {4, 0, 0}})[0];
    session = openSession();
    ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kDevice));
    // Drops whatever setup logged, so that onlyRequest counts just the call under test.
    simwin::clearRequestLogs();
  }

  // Expects exactly one logged request. With an empty log it returns a blank one, so the test
  // fails on its checks and does not read past the end.
  simwin::LoggedRequest onlyRequest() {
    const auto log = requestsOf(device);
    EXPECT_EQ(1u, log.size());
    return log.empty() ? simwin::LoggedRequest{} : log.back();
  }

  // Reads the simulated driver directly instead of through the library, so it adds no entry to the
  // request log and may be called before onlyRequest.
  std::string alias() {
    std::string value;
    EXPECT_TRUE(simwin::driver(device).attributeText(attribute::kAlias, value));
    return value;
  }

  // The simulator's name for the first device, used for its log and driver state; the exports take
  // kDevice instead.
  std::string device;
  uint32_t session = 0;
};

// Pins the layout of the input record: attribute at offset 0, buffer address at 8, buffer size at
// 16 and zero at 20, 24 bytes in all.
TEST_F(AttributesTest, GetAttributeU32Request) {
  uint32_t value = 0;
  ASSERT_EQ(0, k().getAttributeU32(session, kDevice, attribute::kLinkWidth, &value));
  EXPECT_EQ(16u, value);
  const auto request = onlyRequest();
  EXPECT_EQ(KESTREL_IOCTL_GET_ATTRIBUTE, request.code);
  EXPECT_EQ(24u, request.inputSize);
  EXPECT_EQ(8u, request.outputSize);
  EXPECT_EQ(attribute::kLinkWidth, field32(request, 0));
  // The driver is handed the address of the caller's own variable, not of a copy inside the
  // library.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&value), field64(request, 8));
  EXPECT_EQ(4u, field32(request, 16));
  EXPECT_EQ(0u, field32(request, 20));
}

TEST_F(AttributesTest, GetAttributeUTF8ReportsTheDriversSize) {
  char value[256];
  // The filler makes the string comparison depend on the driver having written the terminating
  // NUL.
  std::memset(value, 'x', sizeof value);
  uint64_t size = sizeof value;
  ASSERT_EQ(0, k().getAttributeUTF8(session, kDevice, attribute::kModelName, value, &size));
  EXPECT_STREQ("Kestrel KX16 Cable Adapter", value);
  EXPECT_EQ(27u, size);  // length and NUL, as this driver reports a text
  const auto request = onlyRequest();
  EXPECT_EQ(KESTREL_IOCTL_GET_ATTRIBUTE, request.code);
  EXPECT_EQ(attribute::kModelName, field32(request, 0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(value), field64(request, 8));
  EXPECT_EQ(256u, field32(request, 16));
}

TEST_F(AttributesTest, GetAttributeUTF8SizeQueryWithNullBuffer) {
  // A null buffer with size 0 asks how much room is needed: the call fails as too small, but the
  // size comes back as 27, enough for a second call.
  uint64_t size = 0;
  EXPECT_EQ(driverStatus::kBufferTooSmall, k().getAttributeUTF8(session, kDevice, attribute::kModelName, nullptr, &size));
  EXPECT_EQ(27u, size);
  const auto request = onlyRequest();
  EXPECT_EQ(0u, field64(request, 8)) << "a null value reaches the driver as a null address";
  EXPECT_EQ(0u, field32(request, 16));
}

TEST_F(AttributesTest, DriverErrorPassesThroughWithTheReportedSize) {
  // The scripted reply is a status and a size. The size is passed on even with an error, so the 16
  // sent in comes back as 40.
  simwin::driver(device).scriptReply(-20999, 40);
  char value[16] = {};
  uint64_t size = sizeof value;
  EXPECT_EQ(-20999, k().getAttributeUTF8(session, kDevice, attribute::kSerialNumber, value, &size));
  EXPECT_EQ(40u, size);
}

TEST_F(AttributesTest, FailedRequestLeavesTheSizeSent) {
  // Here the request itself fails and there is no driver reply to take a size from. The library
  // answers with its own code and the caller's 16 stays.
  simwin::driver(device).scriptCallFailure(31);  // ERROR_GEN_FAILURE
  char value[16] = {};
  uint64_t size = sizeof value;
  EXPECT_EQ(-52003, k().getAttributeUTF8(session, kDevice, attribute::kSerialNumber, value, &size));
  EXPECT_EQ(16u, size);
}

TEST_F(AttributesTest, LookupFailuresLeaveTheSizeAlone) {
  uint64_t size = 64;
  char value[64];
  // The three lookups fail in different ways: present but not opened, not on the machine, and a
  // session that was not opened.
  EXPECT_EQ(kNotOpen, k().getAttributeUTF8(session, 0x0400, attribute::kSerialNumber, value, &size));
  EXPECT_EQ(kUnknownDevice, k().getAttributeUTF8(session, 0x0999, attribute::kSerialNumber, value, &size));
  EXPECT_EQ(kNoSession, k().getAttributeUTF8(session + 1, kDevice, attribute::kSerialNumber, value, &size));
  EXPECT_EQ(64u, size);
  EXPECT_TRUE(requestsOf(device).empty());
}

TEST_F(AttributesTest, CapacityBeyond32BitsIsOfferedAsTheLargest32BitSize) {
  // The driver writes only the value's bytes; the buffer is large enough for them.
  char value[64] = {};
  // Cut to 32 bits this would be 5, too small for the 27 bytes of the name, so the capacity has to
  // be capped instead.
  uint64_t size = k4GiB + 5;
  ASSERT_EQ(0, k().getAttributeUTF8(session, kDevice, attribute::kModelName, value, &size));
  EXPECT_EQ(27u, size);
  EXPECT_EQ(0xFFFFFFFFu, field32(onlyRequest(), 16)) << "not the truncated 5";
}

TEST_F(AttributesTest, SetAttributeU32SendsTheValuesFourBytes) {
  // The alias is a text, so the driver keeps exactly the four bytes it read.
  ASSERT_EQ(0, k().setAttributeU32(session, kDevice, attribute::kAlias, 0x01020304));
  // The bytes appear lowest first, as the value lies in little-endian memory. The explicit length
  // keeps the comparison to exactly four bytes.
  EXPECT_EQ(std::string("\x04\x03\x02\x01", 4), alias());
  const auto request = onlyRequest();
  EXPECT_EQ(KESTREL_IOCTL_SET_ATTRIBUTE, request.code);
  EXPECT_EQ(24u, request.inputSize);
  EXPECT_EQ(4u, request.outputSize);
  EXPECT_EQ(attribute::kAlias, field32(request, 0));
  // The value is passed by value, so the address belongs to the library and the test can check
  // only that it is not null.
  EXPECT_NE(0u, field64(request, 8));
  EXPECT_EQ(4u, field32(request, 16));
  EXPECT_EQ(0u, field32(request, 20));
}

TEST_F(AttributesTest, SetAttributeUTF8SendsExactlyTheGivenBytes) {
  const char text[] = "lab-bench";
  // Length 3 of a longer text: the library must neither measure the string itself nor add a
  // terminator, so the alias becomes "lab".
  ASSERT_EQ(0, k().setAttributeUTF8(session, kDevice, attribute::kAlias, text, 3));
  EXPECT_EQ("lab", alias());
  const auto request = onlyRequest();
  EXPECT_EQ(KESTREL_IOCTL_SET_ATTRIBUTE, request.code);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(text), field64(request, 8));
  EXPECT_EQ(3u, field32(request, 16));
}

TEST_F(AttributesTest, SizesBeyond32BitsAreRefusedBeforeAnyRequest) {
  const char text[] = "abc";
  const uint8_t image[4] = {1, 2, 3, 4};
  EXPECT_EQ(kInvalidArgument, k().setAttributeUTF8(session, kDevice, attribute::kAlias, text, k4GiB));
  // Truncated, this would be 3, the true length of the text, and the call would seem to work;
  // plain k4GiB would become 0. The image sizes below do the same with 4.
  EXPECT_EQ(kInvalidArgument, k().setAttributeUTF8(session, kDevice, attribute::kAlias, text, k4GiB + 3));
  EXPECT_EQ(kInvalidArgument, k().loadFirmwareImage(session, kDevice, 1, 0, image, k4GiB));
  EXPECT_EQ(kInvalidArgument, k().loadFirmwareImage(session, kDevice, 1, 0, image, k4GiB + 4));
  EXPECT_TRUE(requestsOf(device).empty());
}

TEST_F(AttributesTest, LoadFirmwareImageOfOneMebibyte) {
  std::vector<uint8_t> image(1u << 20);
  // The bytes vary along the image, so the checksum is taken over more than one repeated value.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  const uint32_t version = simwin::firmware::version(3, 1, 0);
  const uint32_t checksum = simwin::firmware::checksum(image.data(), image.size());
  ASSERT_EQ(0, k().loadFirmwareImage(session, kDevice, version, checksum, image.data(), image.size()));
  const auto request = onlyRequest();
  EXPECT_EQ(KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, request.code);
  EXPECT_EQ(24u, request.inputSize);
  EXPECT_EQ(version, field32(request, 0));
  EXPECT_EQ(checksum, field32(request, 4));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data()), field64(request, 8));
  EXPECT_EQ(1048576u, field32(request, 16));
  // Shows that the driver took in the whole image, beyond the record naming its size.
  EXPECT_EQ(image.size(), simwin::driver(device).stagedFirmwareSize());
}

TEST_F(AttributesTest, ApplyFirmwareCarriesItsValueFirst) {
  // The value comes before the device here, unlike in the other exports. The driver refuses 7, yet
  // the record still shows where the value was placed.
  EXPECT_EQ(driverStatus::kInvalidValue, k().applyFirmware(session, 7, kDevice));
  const auto request = onlyRequest();
  EXPECT_EQ(KESTREL_IOCTL_APPLY_FIRMWARE, request.code);
  EXPECT_EQ(8u, request.inputSize);
  EXPECT_EQ(7u, field32(request, 0));
  EXPECT_EQ(0u, field32(request, 4));
}

TEST_F(AttributesTest, ApplyWithoutLoadAndTwoLoadsReachTheDriverAsTheyCome) {
  EXPECT_EQ(driverStatus::kNothingStaged, k().applyFirmware(session, simwin::firmware::kApplyNow, kDevice));
  const uint8_t image[4] = {1, 2, 3, 4};
  const uint32_t version = simwin::firmware::version(3, 0, 0);
  EXPECT_EQ(0, k().loadFirmwareImage(session, kDevice, version, 0, image, sizeof image));
  EXPECT_EQ(0, k().loadFirmwareImage(session, kDevice, version, 0, image, sizeof image)) << "warning, not error";
  EXPECT_EQ(0, k().applyFirmware(session, simwin::firmware::kApplyNow, kDevice));
  // Two applies and two loads: the library neither holds back an apply with nothing staged nor
  // merges a repeated load. The first apply failed, so one is counted as applied.
  EXPECT_EQ(4u, requestsOf(device).size());
  EXPECT_EQ(1u, simwin::driver(device).appliedFirmwareCount());
}

struct OperationCase {
  const char* name;
  std::function<int32_t(KestrelLibrary&, uint32_t session, uint16_t device)> call;
};

// One working call per operation, shared by the tests below. The arguments are acceptable in
// themselves, so the outcome depends on the session, the device or the scripted reply.
std::vector<OperationCase> operationCases() {
  // Static, so the lambdas can use it without a capture and it outlives this function.
  static const uint8_t image[4] = {1, 2, 3, 4};
  return {
      {"GetAttributeUTF8",
       [](KestrelLibrary& k, uint32_t s, uint16_t d) {
         char value[64];
         uint64_t size = sizeof value;
         return k.getAttributeUTF8(s, d, attribute::kSerialNumber, value, &size);
       }},
      {"GetAttributeU32",
       [](KestrelLibrary& k, uint32_t s, uint16_t d) {
         uint32_t value = 0;
         return k.getAttributeU32(s, d, attribute::kVendorId, &value);
       }},
      {"SetAttributeUTF8",
       [](KestrelLibrary& k, uint32_t s, uint16_t d) { return k.setAttributeUTF8(s, d, attribute::kAlias, "a", 1); }},
      {"SetAttributeU32",
       [](KestrelLibrary& k, uint32_t s, uint16_t d) { return k.setAttributeU32(s, d, attribute::kBeacon, 1); }},
      {"LoadFirmwareImage",
       [](KestrelLibrary& k, uint32_t s, uint16_t d) {
         return k.loadFirmwareImage(s, d, simwin::firmware::version(3, 0, 0), 0, image, sizeof image);
       }},
      {"ApplyFirmware",
       [](KestrelLibrary& k, uint32_t s, uint16_t d) { return k.applyFirmware(s, simwin::firmware::kApplyVerify, d); }},
  };
}

TEST_F(AttributesTest, EveryOperationLooksTheDeviceUp) {
  for (const OperationCase& c : operationCases()) {
    // The session is checked with a device that is open elsewhere, so the wrong session alone
    // explains the failure.
    EXPECT_EQ(kNoSession, c.call(k(), session + 1, kDevice)) << c.name;
    EXPECT_EQ(kUnknownDevice, c.call(k(), session, 0x0999)) << c.name;
    EXPECT_EQ(kNotOpen, c.call(k(), session, 0x0400)) << c.name;
  }
  EXPECT_TRUE(requestsOf(device).empty());
}

TEST_F(AttributesTest, DriverWarningsReturnSuccess) {
  for (const OperationCase& c : operationCases()) {
    // A positive status is a warning, which the library turns into 0; negative ones come back
    // unchanged, as the next test shows.
    simwin::driver(device).scriptReply(20777, 4);
    EXPECT_EQ(0, c.call(k(), session, kDevice)) << c.name;
  }
  EXPECT_EQ(operationCases().size(), requestsOf(device).size());
}

TEST_F(AttributesTest, DriverErrorsPassThroughAndTheDeviceStaysOpen) {
  for (const OperationCase& c : operationCases()) {
    simwin::driver(device).scriptReply(-20555, 0);
    EXPECT_EQ(-20555, c.call(k(), session, kDevice)) << c.name;
    // The system's error number is not passed on: 1117 here and 31 in the earlier test both give
    // -52003.
    simwin::driver(device).scriptCallFailure(1117);  // ERROR_IO_DEVICE
    EXPECT_EQ(-52003, c.call(k(), session, kDevice)) << c.name;
  }
  // With nothing scripted any more, this read succeeds only if the failures above left the device
  // open.
  uint32_t value = 0;
  EXPECT_EQ(0, k().getAttributeU32(session, kDevice, attribute::kVendorId, &value));
}

// A C++ caller may make requests from a destructor while its own exception unwinds (tidying up
// after a failure). A failed request must still return its code there: the library raises the
// record's failure whatever the number of exceptions already in flight when the call began.
TEST_F(AttributesTest, DriverErrorsPassThroughWhileTheCallersExceptionUnwinds) {
  // Makes its call from the destructor, so it runs during unwinding. Destructors are noexcept by
  // default, so an exception escaping the call would end the process.
  struct CallOnUnwind {
    std::function<void()> call;
    ~CallOnUnwind() { call(); }
  };
  for (const OperationCase& c : operationCases()) {
    // Both start at 1, which neither check accepts, so a call that did not run cannot pass. They
    // are declared outside the try block because the lambda writes to them by reference.
    int32_t driverError = 1, callFailure = 1;
    try {
      const CallOnUnwind onUnwind{[&] {
        simwin::driver(device).scriptReply(-20555, 0);
        driverError = c.call(k(), session, kDevice);
        simwin::driver(device).scriptCallFailure(1117);  // ERROR_IO_DEVICE
        callFailure = c.call(k(), session, kDevice);
      }};
      // Unwinding destroys onUnwind before the handler is entered, so both results are set by the
      // time they are checked.
      throw std::runtime_error("the caller's own failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(-20555, driverError) << c.name;
    EXPECT_EQ(-52003, callFailure) << c.name;
  }
}

}  // namespace
}  // namespace kestrelTest
