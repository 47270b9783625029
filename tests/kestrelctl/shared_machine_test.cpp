// kestrelctl on a shared simulated machine (simwin serve) that each test starts on a socket of
// its own, driven from other processes as a user in another terminal would: a running watch
// shows an unplug and a plug, firmware goes on with the version alone (in one run or across two),
// driver codes come out with their names and the list stays within 100 columns.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "machines.h"
#include "runKestrelctl.h"
#include "simwin/kestrelDriver.h"
#include "tests/simwin/shared/processes.h"

namespace kestrelctl_test {
namespace {

using namespace std::chrono_literals;

// The kestrel devices of the built-in machine (doc/simwin-machine.md), in identifier order.
const std::vector<std::string> builtInDevices{"0x0010", "0x0100", "0x8011"};

// A machine server of the test's own in a private folder: the built-in machine, or the
// description given. Stopped, and the folder removed, however the test ends.
class SharedMachine {
 public:
  explicit SharedMachine(const std::string& description = "")
      : server_(folder_.file("machine.sock"), serveArgs(folder_, description)) {}

  bool ready() const { return server_.ready(); }
  std::string err() const { return server_.err(); }
  std::string file(const std::string& name) const { return folder_.file(name); }

  // kestrelctl's options for a process on this machine.
  RunOptions options() const {
    RunOptions options;
    options.env = {{"SIMWIN_SERVER", server_.socket()}};
    return options;
  }

  // One kestrelctl run on the machine, which must leave nothing open.
  Outcome kestrelctl(const std::vector<std::string>& args) const {
    Outcome outcome = kestrelctl_test::kestrelctl(args, options());
    expectNothingOpen(outcome);
    return outcome;
  }

  // A simwin command on the machine (unplug, plug, ...), from a process of its own.
  void simwin(std::vector<std::string> args) const {
    args.insert(args.end(), {"--socket", server_.socket()});
    simwin_test::Outcome outcome = simwin_test::simwinCommand(args);
    EXPECT_EQ(outcome.exitStatus, 0) << "simwin " << args[0] << ": " << outcome.err;
  }

 private:
  static std::vector<std::string> serveArgs(const simwin_test::TempFolder& folder, const std::string& description) {
    if (description.empty()) return {};
    std::string path = folder.file("machine.json");
    std::ofstream(path) << description;
    return {"--machine", path};
  }

  simwin_test::TempFolder folder_;
  simwin_test::Server server_;
};

// A watch line as "kind identifier serial" ("watching" for the JSON note); "" when it is not a
// line a watch writes.
std::string eventOf(const std::string& line, bool json) {
  if (json) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("time")) return "";
    if (!event.contains("device")) return event.value("event", "");
    return event["event"].get<std::string>() + " " + event["device"]["identifier"].get<std::string>() + " " +
           event["device"]["attributes"].value("serial-number", "?");
  }
  static const std::regex text(
      R"(\d\d:\d\d:\d\d\.\d\d\d  (present|arrived|removed)  (0x[0-9a-f]{4})  [0-9a-f]{2}:[0-9a-f]{2}\.[0-7]  \S+ +.*  (KS\S+)  \S+)");
  std::smatch match;
  if (!std::regex_match(line, match, text)) return "";
  return match[1].str() + " " + match[2].str() + " " + match[3].str();
}

// The next line of the watch, as an event; "" (and a failure) when none comes in time.
std::string nextEvent(Running& watch, bool json) {
  std::string line;
  if (!watch.readLine(line, 30s)) {
    ADD_FAILURE() << "no line from the watch in time";
    return "";
  }
  std::string event = eventOf(line, json);
  EXPECT_NE(event, "") << "not a watch line: " << line;
  return event;
}

TEST(KestrelctlSharedMachine, WatchShowsAnUnplugAndAPlugFromAnotherProcessThenEndsCleanly) {
  SharedMachine machine;
  ASSERT_TRUE(machine.ready()) << machine.err();
  nlohmann::json listed = machine.kestrelctl({"--json", "list"}).json();
  ASSERT_EQ(listed["devices"].size(), builtInDevices.size()) << listed;
  std::vector<std::string> present;
  for (const auto& device : listed["devices"]) {
    present.push_back("present " + device["identifier"].get<std::string>() + " " +
                      device["attributes"]["serial-number"].get<std::string>());
  }
  const std::string x8 = present[0].substr(std::string("present ").size());  // "0x0010 KST2419A00412"
  struct Case {
    bool json;
    int stop;
  } cases[] = {{false, SIGINT}, {true, SIGTERM}, {true, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json ? "--json" : "text") + ", stopped by signal " + std::to_string(c.stop));
    std::vector<std::string> args{"watch", "--interval", "20"};
    if (c.json) args.push_back("--json");
    Running watch(args, machine.options());
    // The first look: the devices present, and with --json the note that the watch is on.
    std::vector<std::string> first;
    for (std::size_t i = 0; i < present.size() + (c.json ? 1 : 0); ++i) first.push_back(nextEvent(watch, c.json));
    std::vector<std::string> expected = present;
    if (c.json) expected.push_back("watching");
    ASSERT_EQ(first, expected);

    machine.simwin({"unplug", "0x0010"});
    EXPECT_EQ(nextEvent(watch, c.json), "removed " + x8) << "named as it was seen";
    machine.simwin({"plug", "00:02.0"});
    EXPECT_EQ(nextEvent(watch, c.json), "arrived " + x8) << "read again from the device once it is back";

    watch.signal(c.stop);
    Outcome outcome = watch.finish();
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "") << "one line each, nothing more";
    EXPECT_EQ(outcome.err, c.json ? "" : "kestrelctl: watching every 20 ms; Ctrl-C stops\n");
    expectNothingOpen(outcome);
  }
}

TEST(KestrelctlSharedMachine, FirmwareWithTheVersionAloneInOneRunOrLoadedInOneAndAppliedInTheNext) {
  SharedMachine machine;
  ASSERT_TRUE(machine.ready()) << machine.err();
  std::string image = machine.file("image.bin");
  std::string content(4096, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(image, std::ios::binary) << content;

  struct Case {
    const char* device;
    std::vector<std::vector<std::string>> runs;  // each a process of its own; the last shows old -> new
  } cases[] = {
      {"0x0010", {{"firmware", "load", "0x0010", image, "--firmware-version", "2.5.0", "--apply"}}},
      {"0x0100",
       {{"firmware", "load", "01:00.0", image, "--firmware-version", "2.5.0"}, {"firmware", "apply", "0x0100"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    Outcome before = machine.kestrelctl({"get", c.device, "firmware-version", "--json"});
    ASSERT_EQ(before.exitStatus, 0) << before.err;
    const std::string old = before.json()["value"];
    ASSERT_NE(old, "2.5.0");
    std::vector<Outcome> runs;
    for (const auto& args : c.runs) {
      runs.push_back(machine.kestrelctl(args));
      ASSERT_EQ(runs.back().exitStatus, 0) << runs.back().err;
      EXPECT_EQ(runs.back().err, "");
    }
    EXPECT_NE(runs.front().out.find("loaded, 4096 bytes sent in "), std::string::npos) << runs.front().out;
    EXPECT_NE(runs.front().out.find(" with version 2.5.0 (0x00020500) and checksum "), std::string::npos)
        << "no --values: " << runs.front().out;
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      EXPECT_EQ(runs[i].out.find("firmware applied"), std::string::npos) << "the load alone: " << runs[i].out;
    }
    const std::string& shown = runs.back().out;
    EXPECT_NE(shown.find("firmware applied (value 0: install the staged image) in "), std::string::npos) << shown;
    EXPECT_NE(shown.find("; firmware-version " + old + " \xe2\x86\x92 2.5.0\n"), std::string::npos) << shown;
    Outcome after = machine.kestrelctl({"get", c.device, "firmware-version"});
    EXPECT_NE(after.out.find("firmware-version: 2.5.0\n"), std::string::npos) << "a later run reads it: " << after.out;
  }
}

TEST(KestrelctlSharedMachine, DriverCodesComeOutWithTheirNames) {
  SharedMachine machine;
  ASSERT_TRUE(machine.ready()) << machine.err();
  std::string image = machine.file("image.bin");
  std::ofstream(image, std::ios::binary) << std::string(1000, '\x5a');
  struct Case {
    std::vector<std::string> args;
    int32_t status;
    const char* name;
    std::string line;
  } cases[] = {
      {{"set", "0x0010", "temperature", "50"}, simwin::driverStatus::kReadOnly, "ATTRIBUTE_READ_ONLY",
       "kestrelctl: set 0x0010 temperature: -20002 ATTRIBUTE_READ_ONLY (the attribute cannot be written); try: "},
      // Nothing is staged on a fresh machine.
      {{"firmware", "apply", "0x0010"}, simwin::driverStatus::kNothingStaged, "NOTHING_STAGED",
       "kestrelctl: firmware apply 0x0010: -20008 NOTHING_STAGED (apply with no firmware image loaded); try: "},
      {{"firmware", "load", "0x0010", image, "--values", "1", "1"}, simwin::driverStatus::kChecksumMismatch,
       "CHECKSUM_MISMATCH", "kestrelctl: firmware load 0x0010: -20011 CHECKSUM_MISMATCH ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome text = machine.kestrelctl(c.args);
    EXPECT_EQ(text.exitStatus, 1);
    EXPECT_EQ(text.err.rfind(c.line, 0), 0u) << text.err;
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Outcome json = machine.kestrelctl(args);
    EXPECT_EQ(json.exitStatus, 1);
    nlohmann::json error = json.json()["error"];
    EXPECT_EQ(error["status"], c.status) << error;
    EXPECT_EQ(error["name"], c.name);
    EXPECT_EQ(error["source"], "driver");
    EXPECT_NE(text.err.find("(" + error.value("meaning", "?") + "); try: " + error.value("hint", "?") + "\n"),
              std::string::npos)
        << "the line and the object say the same: " << text.err << error;
  }
}

TEST(KestrelctlSharedMachine, ListFitsIn100ColumnsAndFollowsAnUnplug) {
  std::string model(simwin::kMaxTextLength, 'M'), serial(simwin::kMaxTextLength, 'S');
  SharedMachine machine(devicesMachine({{model, serial}, {"Short", "KST-1"}}));
  ASSERT_TRUE(machine.ready()) << machine.err();
  struct Case {
    std::vector<std::string> unplug;
    std::vector<std::string> devices;
  } cases[] = {
      {{}, {"0x0500", "0x0501"}},
      {{"unplug", "05:00.0"}, {"0x0501"}},
  };
  for (const auto& c : cases) {
    if (!c.unplug.empty()) machine.simwin(c.unplug);
    Outcome list = machine.kestrelctl({"list"});
    ASSERT_EQ(list.exitStatus, 0) << list.err;
    std::vector<std::string> rows = lines(list.out);
    ASSERT_EQ(rows.size(), c.devices.size() + 1) << list.out;
    EXPECT_EQ(rows[0].rfind("DEVICE  LOCATION  SLOT", 0), 0u) << rows[0];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(columns(rows[i]), 100u) << rows[i];
      if (i > 0) {
        EXPECT_EQ(rows[i].rfind(c.devices[i - 1] + "  ", 0), 0u) << rows[i];
      }
    }
  }
  nlohmann::json result = machine.kestrelctl({"list", "--json"}).json();
  EXPECT_EQ(result["devices"][0]["attributes"]["model-name"], "Short") << "the unplugged one is gone for every process";
  // The built-in machine's list too.
  SharedMachine builtIn;
  ASSERT_TRUE(builtIn.ready()) << builtIn.err();
  std::vector<std::string> rows = lines(builtIn.kestrelctl({"list"}).out);
  ASSERT_EQ(rows.size(), builtInDevices.size() + 1);
  for (const auto& row : rows) EXPECT_LE(columns(row), 100u) << row;
}

}  // namespace
}  // namespace kestrelctl_test
