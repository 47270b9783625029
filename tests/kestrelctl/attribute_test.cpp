// kestrelctl get and set: by name or number, by identifier or location, the type from the
// catalogue or --u32/--text, and the driver's and the library's failures.
#include <algorithm>

#include <gtest/gtest.h>

#include "machines.h"
#include "runKestrelctl.h"
#include "simwin/kestrelDriver.h"

namespace kestrelctl_test {
namespace {

class KestrelctlAttributes : public testing::Test {
 protected:
  // One device at 05:00.0 with a serial number of the longest length the driver keeps.
  std::string serial = std::string("KST-") + std::string(simwin::kMaxTextLength - 4, '7');
  std::string machine = writeFile("attributes.json", oneDeviceMachine(serial, "Bench adapter"));

  Outcome run(const std::vector<std::string>& args) {
    Outcome outcome = kestrelctl(args, machine);
    expectNothingOpen(outcome);
    return outcome;
  }
};

TEST_F(KestrelctlAttributes, GetByNameOrNumberAndByIdentifierOrLocation) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json value;
    const char* name;
  } cases[] = {
      {{"get", "0x0500", "serial-number"}, serial, "serial-number"},
      {{"get", "05:00.0", "serial-number"}, serial, "serial-number"},
      {{"get", "1280", "1"}, serial, "serial-number"},
      {{"get", "0000:05:00.0", "0x2"}, "Bench adapter", "model-name"},
      {{"get", "0x0500", "link-width"}, 16, "link-width"},
      {{"get", "0x0500", "7", "--u32"}, 16, "link-width"},
      {{"get", "0x0500", "77", "--text"}, nullptr, "77"},  // not in the catalogue: see below
  };
  for (const auto& c : cases) {
    if (c.value.is_null()) continue;
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Outcome outcome = run(args);
    ASSERT_EQ(outcome.exitStatus, 0) << args[1] << " " << args[2] << ": " << outcome.err;
    nlohmann::json result = outcome.json();
    EXPECT_EQ(result["value"], c.value) << args[2];
    EXPECT_EQ(result["attribute"]["name"], c.name);
    EXPECT_EQ(result["device"]["identifier"], "0x0500");
    EXPECT_EQ(result["device"]["location"], "05:00.0");
  }
  Outcome text = run({"get", "05:00.0", "serial-number"});
  EXPECT_EQ(text.out, "0x0500 (05:00.0) serial-number: " + serial + "\n");
  Outcome number = run({"get", "0x0500", "vendor-id"});
  EXPECT_EQ(number.out, "0x0500 (05:00.0) vendor-id: 7802 (0x00001e7a)\n");
}

TEST_F(KestrelctlAttributes, TypeFlagOverridesTheCatalogue) {
  // A text read as a number: the driver refuses the 4-byte buffer.
  Outcome outcome = run({"get", "0x0500", "serial-number", "--u32"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.err.find(std::to_string(simwin::driverStatus::kBufferTooSmall)), std::string::npos) << outcome.err;
}

TEST_F(KestrelctlAttributes, SetThenTheValueIsReported) {
  Outcome alias = run({"set", "0x0500", "alias", "bench-a", "--json"});
  ASSERT_EQ(alias.exitStatus, 0) << alias.err;
  EXPECT_EQ(alias.json()["value"], "bench-a");
  EXPECT_EQ(alias.json()["attribute"]["type"], "text");
  EXPECT_EQ(alias.json()["readBack"], "bench-a") << "read again in the same session";
  Outcome beacon = run({"set", "05:00.0", "beacon", "1"});
  ASSERT_EQ(beacon.exitStatus, 0) << beacon.err;
  EXPECT_EQ(beacon.out, "0x0500 (05:00.0) beacon set to 1 (0x00000001), reads back 1 (0x00000001)\n");
  Outcome text = run({"set", "0x0500", "10", "--text", "bench b"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(text.out, "0x0500 (05:00.0) alias set to \"bench b\", reads back \"bench b\"\n");
  Outcome empty = run({"set", "0x0500", "alias", ""});
  EXPECT_EQ(empty.exitStatus, 0) << "an empty text goes as one NUL: " << empty.err;
  EXPECT_EQ(empty.out, "0x0500 (05:00.0) alias set to \"\", reads back \"\"\n");
}

TEST_F(KestrelctlAttributes, FailuresAreOneLineWithStatusNameMeaningAndHint) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the start of the one line on standard error
  } cases[] = {
      {{"get", "0x7f00", "serial-number"},
       "kestrelctl: open device 0x7f00: -388839 KESTREL_E_UNKNOWN_DEVICE (device not in this session, or no longer "
       "present); try: device not in this session: run 'kestrelctl list'"},
      {{"get", "7f:00.0", "1", "--text"}, "kestrelctl: open device 7f:00.0: -388839 KESTREL_E_UNKNOWN_DEVICE"},
      {{"get", "0x0500", "77", "--u32"}, "kestrelctl: get 0x0500 77: -20001 driver code (error reported by the driver); try: "},
      {{"set", "0x0500", "serial-number", "X"}, "kestrelctl: set 0x0500 serial-number: -20002 driver code"},
      {{"set", "0x0500", "beacon", "2"}, "kestrelctl: set 0x0500 beacon: -20007 driver code"},
      {{"set", "0x0500", "alias", std::string(simwin::kMaxAliasLength + 1, 'a')},
       "kestrelctl: set 0x0500 alias: -20004 driver code"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exitStatus, 1) << c.line;
    EXPECT_EQ(outcome.err.rfind(c.line, 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  Outcome json = run({"get", "0x7f00", "serial-number", "--json"});
  EXPECT_EQ(json.json()["error"]["status"], -388839);
  EXPECT_EQ(json.json()["error"]["hint"], "device not in this session: run 'kestrelctl list'");
}

}  // namespace
}  // namespace kestrelctl_test
