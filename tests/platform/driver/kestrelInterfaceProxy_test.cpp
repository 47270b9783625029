// tInterfaceProxy_KestrelInterface on simwin: the four requests as the driver receives them,
// the caller's status code they carry, and how replies and failures are recorded.
#include <gtest/gtest.h>

#include <functional>

#include "codegen/kestrelInterfaceDescription.h"
#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "simwin/kestrelDriver.h"
#include "tests/platform/driver/driverTestSupport.h"

namespace driverTest {
namespace {

using nKestrel_19_5::iInterfaceProxy_KestrelInterface;
using nKestrel_19_5::tInterfaceProxy_KestrelInterface;
namespace z = nKestrel_19_5::nZYVELA000;

class KestrelProxyTest : public MachineTest {
 protected:
  void SetUp() override {
    // Runs first, since the base asserts that nothing is open, which would no longer hold once the
    // proxy has its file.
    MachineTest::SetUp();
    device = oneDevice();
    tStatus status;
    proxy.open(simwin::interfacePath(device).c_str(), status);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test works on a
    // closed proxy.
    ASSERT_TRUE(proxy.isOpen());
    simwin::clearRequestLogs();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. With an empty log it
  // returns a default request, so the caller's comparisons fail instead of indexing past the end.
  simwin::LoggedRequest onlyRequest() {
    const std::vector<simwin::LoggedRequest> log = simwin::requestLog(device);
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? simwin::LoggedRequest() : log[0];
  }

  std::string device;
  tInterfaceProxy_KestrelInterface proxy;
};

TEST(KestrelInterfaceDescription, NamesTheInterfaceAndItsClass) {
  const auto& description = nKestrel_19_5::kKestrelInterfaceDescription;
  EXPECT_STREQ(description.name, "nKestrel_16_0_KestrelInterface");
  const uint8_t expected[16] = {0x16, 0x3E, 0xFA, 0x18, 0x1A, 0xAA, 0xDF, 0x43,
                                0xBE, 0xF5, 0xC5, 0xC9, 0x19, 0x8F, 0xC2, 0x05};
  // Compares the 16 bytes as they lie in memory, so the right digits in another byte order would
  // fail.
  EXPECT_EQ(std::memcmp(&description.interfaceClass, expected, 16), 0);
}

TEST_F(KestrelProxyTest, SharesOneProxyBaseWithTheDeviceInterfaceProxy) {
  // This conversion compiles only while iInterfaceProxy is an unambiguous base. The casts back
  // must then reach both sides of the same object.
  z::iInterfaceProxy& base = proxy;
  EXPECT_EQ(dynamic_cast<iInterfaceProxy_KestrelInterface*>(&base),
            static_cast<iInterfaceProxy_KestrelInterface*>(&proxy));
  EXPECT_EQ(dynamic_cast<z::tDeviceInterfaceProxy*>(&base), static_cast<z::tDeviceInterfaceProxy*>(&proxy));
}

TEST_F(KestrelProxyTest, GetAttributeSendsItsRequestAndStoresTheReportedSize) {
  char value[64] = {};
  uint32_t size = sizeof value;
  tStatus status;
  proxy.getAttribute(simwin::attribute::kModelName, value, &size, status);
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_STREQ(value, "Kestrel KX16 Cable Adapter");
  // The size counts the ending zero: 26 characters and one more make 27, which replaces the 64
  // passed in.
  EXPECT_EQ(size, sizeof "Kestrel KX16 Cable Adapter");

  const simwin::LoggedRequest request = onlyRequest();
  EXPECT_EQ(request.code, 0x807AE004u);
  EXPECT_EQ(request.inputSize, 24u);
  // The reply takes 8 bytes here and 4 for the other operations; this is the one that reports a
  // size besides the status.
  EXPECT_EQ(request.outputSize, 8u);
  std::vector<uint8_t> input = request.input;
  ASSERT_EQ(input.size(), 24u);
  // Bytes 4 to 7 lie between the 4-byte attribute and the 8-byte pointer. Their content is not
  // defined, so they are blanked in a copy before the whole buffer is compared.
  std::fill(input.begin() + 4, input.begin() + 8, 0);  // padding
  std::vector<uint8_t> expected(24, 0);
  put<uint32_t>(expected, 0, simwin::attribute::kModelName);
  put<uint64_t>(expected, 8, addressOf(value));
  // The request carries the caller's capacity of 64, not the 27 stored in size after the reply.
  put<uint32_t>(expected, 16, 64);
  put<int32_t>(expected, 20, 0);
  EXPECT_EQ(input, expected);
}

TEST_F(KestrelProxyTest, SetAttributeSendsItsRequest) {
  const char alias[] = "bench-left";
  tStatus status;
  proxy.setAttribute(simwin::attribute::kAlias, alias, sizeof alias, status);
  EXPECT_EQ(status.getCode(), 0);
  std::string stored;
  ASSERT_TRUE(simwin::driver(device).attributeText(simwin::attribute::kAlias, stored));
  EXPECT_EQ(stored, "bench-left");

  const simwin::LoggedRequest request = onlyRequest();
  EXPECT_EQ(request.code, 0x807AE008u);
  EXPECT_EQ(request.outputSize, 4u);
  std::vector<uint8_t> input = request.input;
  ASSERT_EQ(input.size(), 24u);
  std::fill(input.begin() + 4, input.begin() + 8, 0);
  // The four bytes at offset 20 stay zero and stand for the caller's status code, which is 0 here.
  std::vector<uint8_t> expected(24, 0);
  put<uint32_t>(expected, 0, simwin::attribute::kAlias);
  put<uint64_t>(expected, 8, addressOf(alias));
  // This is 11, the ten characters and the ending zero, while the text read back from the driver
  // compares equal without the zero.
  put<uint32_t>(expected, 16, sizeof alias);
  EXPECT_EQ(input, expected);
}

TEST_F(KestrelProxyTest, LoadFirmwareImageSendsItsRequest) {
  const uint8_t image[] = {1, 2, 3, 4, 5};
  const uint32_t version = simwin::firmware::version(2, 5, 0);
  const uint32_t checksum = simwin::firmware::checksum(image, sizeof image);
  tStatus status;
  proxy.loadFirmwareImage(version, checksum, image, sizeof image, status);
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_EQ(simwin::driver(device).stagedFirmwareSize(), sizeof image);

  const simwin::LoggedRequest request = onlyRequest();
  EXPECT_EQ(request.code, 0x807AE00Cu);
  EXPECT_EQ(request.outputSize, 4u);
  // Nothing needs blanking in this request: version and checksum fill bytes 0 to 7, so the pointer
  // at 8 follows without a gap.
  std::vector<uint8_t> expected(24, 0);
  put<uint32_t>(expected, 0, version);
  put<uint32_t>(expected, 4, checksum);
  put<uint64_t>(expected, 8, addressOf(image));
  put<uint32_t>(expected, 16, sizeof image);
  EXPECT_EQ(request.input, expected);
}

TEST_F(KestrelProxyTest, ApplyFirmwareSendsExactlyEightBytes) {
  // Starts with a warning, so that the status field of the request holds something other than
  // zero. A positive code does not stop the request, as an error would.
  tStatus status = failedStatus(20001);
  proxy.applyFirmware(simwin::firmware::kApplyVerify, status);

  const simwin::LoggedRequest request = onlyRequest();
  EXPECT_EQ(request.code, 0x807AE010u);
  EXPECT_EQ(request.inputSize, 8u);
  EXPECT_EQ(request.outputSize, 4u);
  // Starts empty and grows with each put, to 4 and then 8 bytes, so the comparison below checks
  // the length as well as the content.
  std::vector<uint8_t> expected;
  put<uint32_t>(expected, 0, simwin::firmware::kApplyVerify);
  put<int32_t>(expected, 4, 20001);
  EXPECT_EQ(request.input, expected);
  EXPECT_EQ(request.callerStatus, std::optional<int32_t>(20001));
}

// Each operation, run against the scripted driver; the value and size of getAttribute are
// kept for the checks below.
struct Operation {
  const char* name;
  uint32_t code;
  // The line in the generated source that a status from the driver is recorded with. An edit there
  // that moves the recording statement must be followed in operations().
  uint32_t line;
  std::function<void(tInterfaceProxy_KestrelInterface&, tStatus&)> run;
};

// Globals, so that the lambdas need no captures and the buffer outlives each call; a test can read
// g_size after the run.
uint32_t g_size = 0;
uint8_t g_buffer[64];

std::vector<Operation> operations() {
  return {
      {"getAttribute", 0x807AE004u, 66,
       [](tInterfaceProxy_KestrelInterface& p, tStatus& s) {
         // Set again on each run, so a size reported to an earlier test does not become the
         // capacity of the next request.
         g_size = sizeof g_buffer;
         p.getAttribute(simwin::attribute::kSerialNumber, g_buffer, &g_size, s);
       }},
      {"setAttribute", 0x807AE008u, 94,
       [](tInterfaceProxy_KestrelInterface& p, tStatus& s) {
         p.setAttribute(simwin::attribute::kAlias, "x", 2, s);
       }},
      {"loadFirmwareImage", 0x807AE00Cu, 123,
       [](tInterfaceProxy_KestrelInterface& p, tStatus& s) {
         p.loadFirmwareImage(simwin::firmware::version(3, 0, 0), 0, g_buffer, 8, s);
       }},
      {"applyFirmware", 0x807AE010u, 149,
       [](tInterfaceProxy_KestrelInterface& p, tStatus& s) { p.applyFirmware(simwin::firmware::kApplyVerify, s); }},
  };
}

class EachOperationTest : public KestrelProxyTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  Operation operation() const { return operations()[GetParam()]; }
};

TEST_P(EachOperationTest, RecordsTheDriversErrorWithItsLine) {
  simwin::driver(device).scriptReply(-20042, 200);
  tStatus status;
  operation().run(proxy, status);
  EXPECT_EQ(originOf(status), fromGenerated(-20042, operation().line));
  // Only getAttribute reports a size. The scripted 200 is stored even though the reply is an error
  // and the buffer holds 64 bytes.
  if (operation().code == 0x807AE004u) {
    EXPECT_EQ(g_size, 200u) << "the reported size replaces the caller's";
  }
}

// Runs the operation three times on one status. The 20077 set by the caller survives the replies 0
// and 20099 with its origin intact, and then the error -20001 replaces it.
TEST_P(EachOperationTest, CarriesTheCallersWarningAndKeepsItOverZeroAndOtherWarnings) {
  tStatus status = failedStatus(20077);
  simwin::driver(device).scriptReply(0, 4);
  operation().run(proxy, status);
  simwin::driver(device).scriptReply(20099, 4);
  operation().run(proxy, status);
  EXPECT_EQ(originOf(status), (Origin{20077, "test", 1, "kestrel"}));

  simwin::driver(device).scriptReply(-20001, 4);
  operation().run(proxy, status);
  EXPECT_EQ(originOf(status), fromGenerated(-20001, operation().line));

  const std::vector<simwin::LoggedRequest> log = simwin::requestLog(device);
  ASSERT_EQ(log.size(), 3u);
  for (const simwin::LoggedRequest& request : log) {
    EXPECT_EQ(request.code, operation().code);
    // The third request also carries 20077, because the status changes only once that request's
    // reply is in.
    EXPECT_EQ(request.callerStatus, std::optional<int32_t>(20077));
  }
}

// The counterpart to the test above: with a status of 0 there is nothing to keep, so the driver's
// warning is recorded together with the operation's line.
TEST_P(EachOperationTest, TakesTheDriversWarningWhenThereWasNone) {
  simwin::driver(device).scriptReply(20005, 4);
  tStatus status;
  operation().run(proxy, status);
  EXPECT_EQ(originOf(status), fromGenerated(20005, operation().line));
}

// An earlier error must stop the operation before it reaches the driver, and its code, file and
// line must stay as the caller had them.
TEST_P(EachOperationTest, SendsNothingWhenTheStatusHoldsAnError) {
  tStatus status = failedStatus(-52006);
  g_size = 0;
  operation().run(proxy, status);
  EXPECT_TRUE(simwin::requestLog(device).empty());
  EXPECT_EQ(originOf(status), (Origin{-52006, "test", 1, "kestrel"}));
}

// A failure of the driver call itself, as opposed to an error code inside a reply; no reply comes
// back whose size or status could be used.
struct CallFailure {
  const char* name;
  DWORD error;  // 0: the device is unplugged
  int32_t code;
};

class CallFailureTest : public KestrelProxyTest,
                        public ::testing::WithParamInterface<std::tuple<std::size_t, CallFailure>> {};

TEST_P(CallFailureTest, RecordsTheProxysLine110AndWritesNothingBack) {
  // Copied by value because operations() returns a temporary vector; a reference to its element
  // would dangle after this statement.
  const Operation operation = operations()[std::get<0>(GetParam())];
  const CallFailure failure = std::get<1>(GetParam());
  if (failure.error != 0) {
    simwin::driver(device).scriptCallFailure(failure.error);
  } else {
    simwin::unplug(device);
  }
  tStatus status;
  if (operation.code == 0x807AE004u) {
    // A local size shows that nothing is written back: it is 64 before the call and must still be
    // 64 after it.
    uint32_t size = 64;
    proxy.getAttribute(simwin::attribute::kSerialNumber, g_buffer, &size, status);
    EXPECT_EQ(size, 64u) << "size left as it was";
  } else {
    operation.run(proxy, status);
  }
  // The same line is expected for all four operations, since the failure is recorded in the proxy
  // they share and not in the generated code.
  EXPECT_EQ(originOf(status), fromProxy(failure.code, 110));
}

// The range excludes its end, giving the indexes 0 to 3. It has to match the number of entries in
// operations(): a longer list would go partly untested, a shorter one would be indexed past its
// end.
INSTANTIATE_TEST_SUITE_P(Operations, EachOperationTest, ::testing::Range<std::size_t>(0, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(operations()[info.param].name);
                         });

// Combines four operations with two failures into eight tests, with names such as
// getAttribute_Removed.
INSTANTIATE_TEST_SUITE_P(
    Operations, CallFailureTest,
    ::testing::Combine(::testing::Range<std::size_t>(0, 4),
                       ::testing::Values(CallFailure{"GenFailure", ERROR_GEN_FAILURE, -52003},
                                         CallFailure{"Removed", 0, -52020})),
    [](const ::testing::TestParamInfo<std::tuple<std::size_t, CallFailure>>& info) {
      return std::string(operations()[std::get<0>(info.param)].name) + "_" + std::get<1>(info.param).name;
    });

// A reply of 0 leaves the status untouched, with no file, line or component recorded, while the
// size still drops from 64 to the reported 12.
TEST_F(KestrelProxyTest, GetAttributeStoresASmallerReportedSizeAndKeepsStatusZero) {
  simwin::driver(device).scriptReply(0, 12);
  char value[64] = {};
  uint32_t size = 64;
  tStatus status;
  proxy.getAttribute(simwin::attribute::kSerialNumber, value, &size, status);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(originOf(status), (Origin{0, "", 0, ""}));
}

}  // namespace
}  // namespace driverTest
