// A description sets the kestrel driver's state: attributes, firmware staged and applied, and
// how slow the device is.
#include <chrono>
#include <thread>

#include "simwin/kestrelDriver.h"
#include "tests/simwin/machine/deviceRequests.h"

namespace simwin {
namespace {

class DriverState : public SimwinFixture {};

// One kestrel device on bus 0 with the given members.
std::string oneKestrel(const std::string& members) {
  // members is spliced in behind the fixed ones with its own comma, and an empty string adds
  // nothing. Four backslashes in the source are two in the JSON and one in the instance ID.
  return "{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\PNP0A08\\\\0\", \"bus\": 0, \"children\": ["
         "{\"type\": \"kestrel\", \"device\": 2, \"function\": 0" +
         (members.empty() ? "" : ", " + members) + "}]}]}";
}

TEST_F(DriverState, EveryDescribedMemberIsWhatTheDriverAnswers) {
  const std::string image = "0102030405";  // checksum 15
  // The values are set apart from what the driver answers by default, such as a link width of 4
  // instead of 16, so a member that was dropped on the way cannot pass.
  setMachine(parseMachineJson(oneKestrel(
      "\"serialNumber\": \"KST-7\", \"model\": \"Kestrel X2\", \"firmwareVersion\": \"3.2.1\", \"vendorId\": 7802, "
      "\"deviceId\": 19249, \"linkSpeed\": 8, \"linkWidth\": 4, \"linkState\": \"training\", \"temperature\": 71, "
      "\"alias\": \"rack 4\", \"beacon\": 1, \"appliedFirmwareCount\": 2, "
      "\"stagedFirmware\": {\"version\": \"3.3.0\", \"checksum\": 15, \"hex\": \"" + image + "\"}")));
  const std::string id = kestrelDevices().at(0);
  // Opened after setMachine, because the device exists only in the machine just described.
  test::DeviceRequests device(id);
  ASSERT_TRUE(device.ok());

  const std::pair<uint32_t, const char*> texts[] = {
      {attribute::kSerialNumber, "KST-7"}, {attribute::kModelName, "Kestrel X2"}, {attribute::kFirmwareVersion, "3.2.1"},
      {attribute::kAlias, "rack 4"},       {attribute::kPendingFirmwareVersion, "3.3.0"}};
  for (const auto& t : texts) {
    std::string value;
    EXPECT_EQ(device.getText(t.first, value), driverStatus::kOk) << t.first;
    EXPECT_EQ(value, t.second) << t.first;
  }
  const std::pair<uint32_t, uint32_t> numbers[] = {
      {attribute::kVendorId, 7802},   {attribute::kDeviceId, 19249},  {attribute::kLinkSpeed, 8},
      {attribute::kLinkWidth, 4},     {attribute::kLinkState, linkState::kTraining},
      {attribute::kTemperature, 71},  {attribute::kBeacon, 1},        {attribute::kStagedFirmwareSize, 5}};
  for (const auto& n : numbers) {
    uint32_t value = 0;
    EXPECT_EQ(device.getU32(n.first, value), driverStatus::kOk) << n.first;
    EXPECT_EQ(value, n.second) << n.first;
  }

  // The staged image is the image itself: loading it again is the already-staged warning, and
  // apply installs its version.
  EXPECT_EQ(device.load(firmware::version(3, 3, 0), 15, {1, 2, 3, 4, 5}), driverStatus::kImageAlreadyStaged);
  // Works on the image from the description; the load above was only a warning and replaced
  // nothing.
  EXPECT_EQ(device.apply(firmware::kApplyNow), driverStatus::kOk);
  std::string running;
  EXPECT_EQ(device.getText(attribute::kFirmwareVersion, running), driverStatus::kOk);
  EXPECT_EQ(running, "3.3.0");
  // The count goes on from the described 2.
  EXPECT_EQ(driver(id).appliedFirmwareCount(), 3u);
  EXPECT_EQ(driver(id).stagedFirmwareSize(), 0u);
}

TEST_F(DriverState, AGivenTextIsTakenAsItIsEvenEmptyOrNotUtf8) {
  setMachine(parseMachineJson(oneKestrel("\"serialNumber\": \"\", \"alias\": {\"hex\": \"ff00fe\"}, \"linkWidth\": 0")));
  test::DeviceRequests device(kestrelDevices().at(0));
  // Starts as "?" so that an empty result proves the driver answered: an empty text still has size
  // 1 for its NUL, and getText then assigns 0 characters.
  std::string serial = "?";
  EXPECT_EQ(device.getText(attribute::kSerialNumber, serial), driverStatus::kOk);
  EXPECT_EQ(serial, "");
  std::string alias;
  // Read from the driver object and not through the handle, to compare the stored bytes
  // themselves.
  ASSERT_TRUE(driver(kestrelDevices().at(0)).attributeText(attribute::kAlias, alias));
  // The length is given because the literal has a zero byte in the middle and would otherwise end
  // after one byte.
  EXPECT_EQ(alias, std::string("\xff\0\xfe", 3));
  // A start value other than 0 tells a width of 0 from a value that was never written.
  uint32_t lanes = 99;
  EXPECT_EQ(device.getU32(attribute::kLinkWidth, lanes), driverStatus::kOk);
  EXPECT_EQ(lanes, 0u);
}

TEST_F(DriverState, StateTheDriverCannotHoldIsRefusedAtItsPath) {
  struct Case {
    const char* members;
    const char* problem;
  };
  // Expected texts are parts of the message. Problems of a single member name that member in the
  // path, while limits such as the alias length are reported at the device. The checksum is the
  // sum of the image's bytes: 01 and 02 give 3, so 4 is refused, and a staged image without a
  // checksum is not refused for that.
  const Case cases[] = {
      {"\"alias\": \"0123456789012345678901234567890123456789012345678901234567890123\"",
       "devices[0].children[0]: alias is 64 bytes long; the driver holds at most 63"},
      {"\"linkState\": \"sideways\"", "devices[0].children[0].linkState: \"sideways\" is not a link state"},
      {"\"linkState\": 1", "devices[0].children[0].linkState: expected a string"},
      {"\"beacon\": 2", "devices[0].children[0].beacon: 2 is out of range 0..1"},
      {"\"linkWidth\": 33", "devices[0].children[0].linkWidth: 33 is out of range 0..32"},
      {"\"model\": 5", "devices[0].children[0].model: expected a string or {\"hex\": ...}"},
      {"\"appliedFirmwareCount\": -1", "devices[0].children[0].appliedFirmwareCount: expected a non-negative integer"},
      {"\"stagedFirmware\": {\"version\": \"3.3\", \"hex\": \"01\"}",
       "devices[0].children[0].stagedFirmware.version: \"3.3\" is not a version"},
      {"\"stagedFirmware\": {\"version\": \"3.256.0\", \"hex\": \"01\"}", "\"3.256.0\" is not a version"},
      {"\"stagedFirmware\": {\"version\": \"0.0.0\", \"hex\": \"01\"}",
       "devices[0].children[0]: staged firmware needs a version other than 0.0.0"},
      {"\"stagedFirmware\": {\"version\": \"1.0.0\", \"hex\": \"\"}", "staged firmware image of 0 bytes"},
      {"\"stagedFirmware\": {\"version\": \"1.0.0\", \"hex\": \"0102\", \"checksum\": 4}",
       "staged firmware checksum 4 is not the image's, 3"},
      {"\"stagedFirmware\": {\"version\": \"1.0.0\"}", "devices[0].children[0].stagedFirmware: missing \"hex\""},
      {"\"stagedFirmware\": {\"version\": \"1.0.0\", \"hex\": \"01\", \"size\": 1}", "unknown member \"size\""},
  };
  for (const Case& c : cases) {
    try {
      // Returning at all means the state was accepted, so the line below reports it.
      // MachineFileError is the only exception caught here.
      parseMachineJson(oneKestrel(c.members), "state.json");
      ADD_FAILURE() << "accepted: " << c.members;
    } catch (const MachineFileError& e) {
      // On a mismatch the whole message is printed, since find alone would only say that the part
      // is missing.
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
  }
}

// Lower bounds only: the device takes at least its time, one request after the other.
TEST_F(DriverState, ASlowDeviceTakesItsTimeOneRequestAtATime) {
  using Clock = std::chrono::steady_clock;
  // 10000 microseconds are 10 ms for a request; the rate is in bytes per second and counts for
  // loads only.
  setMachine(parseMachineJson(oneKestrel("\"requestLatencyUs\": 10000, \"firmwareLoadRate\": 100000")));
  const std::string id = kestrelDevices().at(0);
  const auto start = Clock::now();
  // The second thread opens a handle of its own, so the test shows that the device, and not the
  // handle, takes requests in turn. Served side by side, three requests per thread could be over
  // after 30 ms.
  std::thread other([&] {
    test::DeviceRequests device(id);
    uint32_t value = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device.getU32(attribute::kTemperature, value), driverStatus::kOk);
  });
  {
    test::DeviceRequests device(id);
    uint32_t value = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device.getU32(attribute::kTemperature, value), driverStatus::kOk);
  }
  // The time is taken after the join, when all six requests are done.
  other.join();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));  // six requests of 10 ms in turn

  test::DeviceRequests device(id);
  const auto load = Clock::now();
  // 5000 / 100,000 of a second is 50 ms for the bytes, and the request's own 10 ms come on top.
  EXPECT_EQ(device.load(firmware::version(1, 0, 0), 0, std::vector<uint8_t>(5000, 1)), driverStatus::kOk);
  EXPECT_GE(Clock::now() - load, std::chrono::milliseconds(60));  // 10 ms, then 5000 bytes at 100,000 per second
}

// A latency as short as a kernel round trip, which the device waits without sleeping: still at
// least its time for every request, one after the other.
TEST_F(DriverState, AShortLatencyIsWaitedForEveryRequest) {
  using Clock = std::chrono::steady_clock;
  setMachine(parseMachineJson(oneKestrel("\"requestLatencyUs\": 50")));
  const std::string id = kestrelDevices().at(0);
  const auto start = Clock::now();
  // Run by both threads at once. Handle and value are locals of each run, so the threads share
  // only the device.
  auto requests = [&] {
    test::DeviceRequests device(id);
    uint32_t value = 0;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(device.getU32(attribute::kTemperature, value), driverStatus::kOk);
  };
  std::thread other(requests);
  requests();
  other.join();
  // Two threads with 20 requests make 40, so 2000 microseconds at least; requests that overlapped
  // could finish in about half of that.
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(40 * 50));
}

}  // namespace
}  // namespace simwin
