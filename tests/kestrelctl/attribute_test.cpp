// kestrelctl get and set: by name (any case) or number, by identifier or location, the type from
// the catalogue or --u32/--text (--raw where they disagree), and the driver's codes by name.
#include <algorithm>

#include <gtest/gtest.h>

#include "machines.h"
#include "runKestrelctl.h"
#include "simwin/kestrelDriver.h"

namespace kestrelctl_test {
namespace {

// Runs the command against a machine description with one device, written to a file, so that
// expected values such as link width 16 or temperature 42 are known in advance.
class KestrelctlAttributes : public testing::Test {
 protected:
  // One device at 05:00.0 with a serial number of the longest length the driver keeps.
  std::string serial = std::string("KST-") + std::string(simwin::kMaxTextLength - 4, '7');
  // Built from serial, so it must be declared after it: members are initialised in order of
  // declaration.
  std::string machine = writeFile("attributes.json", oneDeviceMachine(serial, "Bench adapter"));

  // Tests here go through this wrapper so that expectNothingOpen is applied to failed commands as
  // well as to successful ones.
  Outcome run(const std::vector<std::string>& args) {
    Outcome outcome = kestrelctl(args, machine);
    expectNothingOpen(outcome);
    return outcome;
  }
};

// Different spellings must reach the same device and attribute. The result always carries the
// canonical forms, 0x0500, 05:00.0 and the lower-case catalogue name, whatever was typed.
TEST_F(KestrelctlAttributes, GetByNameOrNumberAndByIdentifierOrLocation) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json value;
    const char* name;
  } cases[] = {
      {{"get", "0x0500", "serial-number"}, serial, "serial-number"},
      {{"get", "05:00.0", "serial-number"}, serial, "serial-number"},
      {{"get", "0500", "1"}, serial, "serial-number"},
      {{"get", "500", "Serial-Number"}, serial, "serial-number"},
      {{"get", "0000:05:00.0", "0x2"}, "Bench adapter", "model-name"},
      {{"get", "0x0500", "LINK-WIDTH"}, 16, "link-width"},
      {{"get", "0x0500", "7", "--u32"}, 16, "link-width"},
  };
  for (const auto& c : cases) {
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
  // Without --json the catalogue also decides the format: vendor-id in hex, link-speed and
  // temperature with a unit. The degree sign is the two UTF-8 bytes c2 b0, and the literal is
  // split before the C because C is a hex digit and would otherwise be taken into the escape.
  struct Text {
    const char* attribute;
    std::string line;
  } texts[] = {
      {"serial-number", "0x0500 (05:00.0) serial-number: " + serial + "\n"},
      {"vendor-id", "0x0500 (05:00.0) vendor-id: 0x1e7a\n"},
      {"link-speed", "0x0500 (05:00.0) link-speed: 16 GT/s\n"},
      {"temperature", "0x0500 (05:00.0) temperature: 42 \xc2\xb0" "C\n"},
      {"9", "0x0500 (05:00.0) temperature: 42 \xc2\xb0" "C\n"},
  };
  for (const auto& t : texts) EXPECT_EQ(run({"get", "05:00.0", t.attribute}).out, t.line);
  // A number the catalogue does not know is shown both ways.
  EXPECT_EQ(run({"get", "0x0500", "9", "--u32", "--catalogue", writeFile("empty-catalogue.json", "[]")}).out,
            "0x0500 (05:00.0) 9: 42 (0x0000002a)\n");
}

// A contradicting flag is a usage error with status 2, found before any request reaches the
// driver. --raw lifts that check, and whatever then goes wrong is the driver's answer, with status
// 1.
TEST_F(KestrelctlAttributes, ATypeFlagThatContradictsTheCatalogueNeedsRaw) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"get", "0x0500", "temperature", "--text"}, "temperature is a number (u32) in catalogue"},
      {{"get", "0x0500", "serial-number", "--u32"}, "serial-number is a text in catalogue"},
      {{"set", "0x0500", "beacon", "--text", "1"}, "beacon is a number (u32) in catalogue"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exitStatus, 2) << c.args[2];
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("add --raw"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.requests, 0) << "nothing sent";
  }
  // With --raw the request goes as asked: the 4 bytes of 42 as a text, a text read into 4 bytes.
  Outcome text = run({"get", "0x0500", "temperature", "--text", "--raw", "--json"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  // 42 is 0x2a, stored low byte first as 2a 00 00 00. Read as text, that is an asterisk ended by
  // the zero byte after it.
  EXPECT_EQ(text.json()["value"], "*");
  // The serial number has the greatest length the driver keeps, so it cannot fit in the 4 bytes of
  // a number.
  Outcome number = run({"get", "0x0500", "serial-number", "--u32", "--raw"});
  EXPECT_EQ(number.exitStatus, 1);
  EXPECT_EQ(number.err.rfind("kestrelctl: get 0x0500 serial-number: -20005 BUFFER_TOO_SMALL (", 0), 0u) << number.err;
}

// set reports two values, the one it sent and the one it read afterwards, so a driver that accepts
// a value without keeping it would show up as a difference.
TEST_F(KestrelctlAttributes, SetThenTheValueIsReported) {
  Outcome alias = run({"set", "0x0500", "alias", "bench-a", "--json"});
  ASSERT_EQ(alias.exitStatus, 0) << alias.err;
  EXPECT_EQ(alias.json()["value"], "bench-a");
  EXPECT_EQ(alias.json()["attribute"]["type"], "text");
  EXPECT_EQ(alias.json()["readBack"], "bench-a") << "read again in the same session";
  Outcome beacon = run({"set", "05:00.0", "Beacon", "1"});
  ASSERT_EQ(beacon.exitStatus, 0) << beacon.err;
  EXPECT_EQ(beacon.out, "0x0500 (05:00.0) beacon set to 1, reads back 1\n");
  Outcome hex = run({"set", "05:00.0", "beacon", "0x1"});
  EXPECT_EQ(hex.exitStatus, 0) << hex.err;
  // Attribute 10 is alias, so naming it by number with a matching --text needs no --raw, and the
  // report still uses the name.
  Outcome text = run({"set", "0x0500", "10", "--text", "bench b"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(text.out, "0x0500 (05:00.0) alias set to \"bench b\", reads back \"bench b\"\n");
  Outcome empty = run({"set", "0x0500", "alias", ""});
  EXPECT_EQ(empty.exitStatus, 0) << "an empty text goes as one NUL: " << empty.err;
  EXPECT_EQ(empty.out, "0x0500 (05:00.0) alias set to \"\", reads back \"\"\n");
  // A value with a leading zero is neither guessed nor sent.
  Outcome zero = run({"set", "0x0500", "beacon", "01"});
  EXPECT_EQ(zero.exitStatus, 2);
  EXPECT_NE(zero.err.find("'01' has a leading zero: write 0x1 for hex or 1 for decimal"), std::string::npos) << zero.err;
  EXPECT_EQ(zero.requests, 0);
}

TEST_F(KestrelctlAttributes, AnEscapeSequenceInAnAliasIsShownEscaped) {
  // Printed as they are, these bytes would change the terminal's title. The text output therefore
  // shows each control byte as a visible \x escape, while the driver still receives the original
  // bytes.
  Outcome outcome = run({"set", "0x0500", "alias", "\x1b]0;pwned\x07"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "0x0500 (05:00.0) alias set to \"\\x1b]0;pwned\\x07\", reads back \"\\x1b]0;pwned\\x07\"\n");
  Outcome json = run({"set", "0x0500", "alias", "\x1b]0;pwned\x07", "--json"});
  // Parsing the JSON gives back the original bytes, so scripts lose nothing, although the raw
  // output holds no escape byte.
  EXPECT_EQ(json.json()["readBack"], "\x1b]0;pwned\x07");
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos) << "JSON escapes it: " << json.out;
}

// Every row is well formed, so the failure comes from opening the device or from the driver, and
// the status is 1 and not 2. The line names the step that failed, then the code, its name, its
// meaning and a hint. A device that cannot be opened is named as the user typed it, 7f:00.0 in the
// second row.
TEST_F(KestrelctlAttributes, DriverCodesComeWithTheirNamesMeaningsAndHints) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the start of the one line on standard error
  } cases[] = {
      {{"get", "0x7f00", "serial-number"},
       "kestrelctl: open device 0x7f00: -388839 KESTREL_E_UNKNOWN_DEVICE (device not in this session, or no longer "
       "present); try: device not in this session: run 'kestrelctl list'"},
      {{"get", "7f:00.0", "1", "--text"}, "kestrelctl: open device 7f:00.0: -388839 KESTREL_E_UNKNOWN_DEVICE"},
      {{"get", "0x0500", "77", "--u32"},
       "kestrelctl: get 0x0500 77: -20001 UNKNOWN_ATTRIBUTE (no attribute with that identifier); try: "},
      {{"set", "0x0500", "temperature", "50"},
       "kestrelctl: set 0x0500 temperature: -20002 ATTRIBUTE_READ_ONLY (the attribute cannot be written); try: only "
       "read-write attributes"},
      {{"set", "0x0500", "serial-number", "X"}, "kestrelctl: set 0x0500 serial-number: -20002 ATTRIBUTE_READ_ONLY"},
      {{"set", "0x0500", "beacon", "2"}, "kestrelctl: set 0x0500 beacon: -20007 INVALID_VALUE (the value is outside"},
      {{"set", "0x0500", "alias", std::string(simwin::kMaxAliasLength + 1, 'a')},
       "kestrelctl: set 0x0500 alias: -20004 TEXT_TOO_LONG (the text is longer than the attribute holds"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exitStatus, 1) << c.line;
    // Compares the start only, so rows can stop before the parts of the line they are not about.
    EXPECT_EQ(outcome.err.rfind(c.line, 0), 0u) << outcome.err;
    // The whole report has to be one line, so that scripts and logs can treat it as a single
    // record.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  Outcome json = run({"get", "0x7f00", "serial-number", "--json"});
  EXPECT_EQ(json.json()["error"]["status"], -388839);
  EXPECT_EQ(json.json()["error"]["hint"], "device not in this session: run 'kestrelctl list'");
  // The JSON error splits the same report into fields, so a caller can test status or name without
  // cutting up the text.
  nlohmann::json readOnly = run({"set", "0x0500", "temperature", "50", "--json"}).json()["error"];
  EXPECT_EQ(readOnly["status"], simwin::driverStatus::kReadOnly);
  EXPECT_EQ(readOnly["name"], "ATTRIBUTE_READ_ONLY");
  EXPECT_EQ(readOnly["meaning"], "the attribute cannot be written");
  EXPECT_EQ(readOnly["source"], "driver");
  // The hint for a read-only attribute lists the ones that can be written.
  EXPECT_NE(readOnly["hint"].get<std::string>().find("alias, beacon"), std::string::npos);
  // A catalogue that does not name the code: the code and a generic text.
  Outcome unnamed = run({"set", "0x0500", "2", "--text", "X", "--catalogue", writeFile("bare.json", "[]")});
  EXPECT_EQ(unnamed.err.rfind("kestrelctl: set 0x0500 2: -20002 driver code (error reported by the driver)", 0), 0u)
      << unnamed.err;
}

}  // namespace
}  // namespace kestrelctl_test
